// The receiver's logger: length cut, level filter, standard error fallback
// and use from several threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"

namespace {

// Holds the level and text of each callback call. The mutex is needed because the threading test
// calls capture from several writers at once.
struct Captured {
	std::mutex lock;
	std::vector<std::pair<int, std::string>> lines;
};

void capture(void *context, int level, const char *text)
{
	auto *c = static_cast<Captured *>(context);
	std::lock_guard<std::mutex> guard(c->lock);
	c->lines.emplace_back(level, text);
}

// Owns one logger for the scope of a test and destroys it on exit, including when an ASSERT
// returns early.
struct Logger {
	raop_logger_t *logger = raop_logger_init();
	~Logger() { raop_logger_destroy(logger); }
};

// Runs fn with standard error sent to a temporary file; returns what was
// written.
template <typename Fn> std::string stderr_of(Fn fn)
{
	// The temporary file is unlinked right away, so it disappears once fd is closed. Standard
	// error is saved with dup, pointed at the file for fn, then restored. The offset is rewound
	// before reading, because fn's writes left it at the end.
	char path[] = "/tmp/airplay-logger-XXXXXX";
	int fd = mkstemp(path);
	unlink(path);
	int saved = dup(STDERR_FILENO);
	dup2(fd, STDERR_FILENO);
	fn();
	dup2(saved, STDERR_FILENO);
	close(saved);
	std::string out;
	char buf[8192];
	lseek(fd, 0, SEEK_SET);
	for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;)
		out.append(buf, (size_t)n);
	close(fd);
	return out;
}

// The cases sit on both sides of the 4094 limit: 4094 characters pass whole, while 4095 and 10000
// keep only their first 4094. The leading 'a' makes sure the kept part is the start of the text.
TEST(RaopLogger, PassesUpTo4094CharactersAndCutsTheRest)
{
	Logger l;
	Captured c;
	ASSERT_NE(nullptr, l.logger);
	raop_logger_set_callback(l.logger, capture, &c);

	struct {
		size_t length, expect;
	} cases[] = {{0, 0},
		     {4093, 4093},
		     {4094, 4094},
		     {4095, 4094},
		     {10000, 4094}};
	for (const auto &k : cases) {
		std::string text(k.length, 'x');
		if (k.length)
			text[0] = 'a';
		raop_logger_log(l.logger, RAOP_LOG_ERR, "%s", text.c_str());
		ASSERT_FALSE(c.lines.empty());
		EXPECT_EQ(text.substr(0, k.expect), c.lines.back().second)
			<< k.length;
		EXPECT_EQ(RAOP_LOG_ERR, c.lines.back().first);
	}
	// Formatting happens before the cut.
	raop_logger_log(l.logger, RAOP_LOG_ERR, "%s=%d", "port", 7000);
	EXPECT_EQ("port=7000", c.lines.back().second);

	// The same cut on standard error, followed by a line feed.
	raop_logger_set_callback(l.logger, nullptr, nullptr);
	std::string err = stderr_of([&] {
		raop_logger_log(l.logger, RAOP_LOG_ERR, "%s",
				std::string(5000, 'y').c_str());
	});
	EXPECT_EQ(std::string(4094, 'y') + "\n", err);
}

TEST(RaopLogger, DropsMessagesAboveItsLevel)
{
	// In these cases, level 0 keeps the default. That default passes ERR and WARNING but drops
	// INFO and DEBUG.
	struct {
		int logger_level; // 0: the default
		int message_level;
		bool passes;
		// clang-format off
	} cases[] = {
		{0, RAOP_LOG_ERR, true},      {0, RAOP_LOG_WARNING, true},
		{0, RAOP_LOG_INFO, false},    {0, RAOP_LOG_DEBUG, false},
		{7, RAOP_LOG_DEBUG, true},    {6, RAOP_LOG_INFO, true},
		{6, RAOP_LOG_DEBUG, false},   {3, RAOP_LOG_WARNING, false},
		{3, RAOP_LOG_ERR, true},
	};
	// clang-format on
	for (const auto &k : cases) {
		// Every case is run once through a callback and once on standard error. Standard error is
		// captured in both runs, so the callback run can show that nothing leaks there.
		for (bool with_callback : {true, false}) {
			Logger l;
			Captured c;
			if (k.logger_level)
				raop_logger_set_level(l.logger, k.logger_level);
			if (with_callback)
				raop_logger_set_callback(l.logger, capture, &c);
			std::string err = stderr_of([&] {
				raop_logger_log(l.logger, k.message_level,
						"message");
			});
			size_t seen = with_callback ? c.lines.size()
						    : (err.empty() ? 0 : 1);
			EXPECT_EQ(k.passes ? 1u : 0u, seen)
				<< "logger " << k.logger_level << " message "
				<< k.message_level
				<< (with_callback ? " callback" : " stderr");
			if (with_callback) {
				EXPECT_EQ("", err); // a callback replaces
						    // standard error
			}
		}
	}
}

TEST(RaopLogger, WritesUtf8ToStandardErrorAsItIs)
{
	Logger l;
	std::string err = stderr_of([&] {
		raop_logger_log(l.logger, RAOP_LOG_WARNING,
				"Wohnzimmer \xe2\x80\x94 %s",
				"\xe5\xae\xa2\xe5\x8e\x85");
	});
	// The expected bytes are the format and its argument joined unchanged, followed by the line
	// feed.
	EXPECT_EQ("Wohnzimmer \xe2\x80\x94 \xe5\xae\xa2\xe5\x8e\x85\n", err);
}

// While four writers each log 500 INFO messages, a changer keeps swapping the callback between a
// and b and the level between DEBUG and INFO. INFO passes at both levels, so all 2000 lines must
// arrive, split between a and b.
TEST(RaopLogger, ServesSeveralThreadsWhileItIsReconfigured)
{
	Logger l;
	Captured a, b;
	raop_logger_set_level(l.logger, RAOP_LOG_DEBUG);
	raop_logger_set_callback(l.logger, capture, &a);

	constexpr int kThreads = 4, kMessages = 500;
	std::atomic<bool> done{false};
	std::thread changer([&] {
		for (int i = 0; !done; i++) {
			raop_logger_set_callback(l.logger, capture,
						 i % 2 ? &b : &a);
			raop_logger_set_level(l.logger, i % 2 ? RAOP_LOG_DEBUG
							      : RAOP_LOG_INFO);
		}
	});
	std::vector<std::thread> writers;
	for (int t = 0; t < kThreads; t++)
		writers.emplace_back([&, t] {
			for (int i = 0; i < kMessages; i++)
				raop_logger_log(l.logger, RAOP_LOG_INFO,
						"thread %d message %d", t, i);
		});
	for (auto &w : writers)
		w.join();
	// done is set only after every writer has joined, so the reconfiguring overlaps all of the
	// writes.
	done = true;
	changer.join();

	// Level 6 passes at both levels: every message reached one of the
	// two callbacks, whole.
	EXPECT_EQ((size_t)kThreads * kMessages,
		  a.lines.size() + b.lines.size());
	// rfind with position 0 returns 0 only when the line starts with "thread ", so a torn or mixed
	// line fails.
	for (const auto *c : {&a, &b})
		for (const auto &line : c->lines)
			EXPECT_EQ(0u, line.second.rfind("thread ", 0));
}

} // namespace
