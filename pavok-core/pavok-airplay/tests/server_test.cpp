// The receiver's front as the capture source uses it: start and stop with
// the announcement, refusals, and its log in the core's log.
#include "avahi_peer.hpp"
#include "logger.h"
#include "raop_receiver.h"
#include "raop_server.h"

#include <gtest/gtest.h>
#include <util/base.h>

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Collects every line the core log writes while an instance lives: the constructor installs
// handler with this object as its parameter and the destructor removes it, so each test keeps one
// CoreLog alive across the calls it checks. The mutex lets handler and matching run on different
// threads.
struct CoreLog {
	struct Line {
		int level;
		std::string text;
	};
	std::mutex lock;
	std::vector<Line> lines;

	static void handler(int level, const char *format, va_list args,
			    void *param)
	{
		// vsnprintf cuts a longer message to 8191 characters plus the terminator, so a checked
		// text must fit in that.
		char text[8192];
		vsnprintf(text, sizeof(text), format, args);
		auto *self = static_cast<CoreLog *>(param);
		std::lock_guard<std::mutex> guard(self->lock);
		self->lines.push_back({level, text});
	}
	CoreLog() { base_set_log_handler(handler, this); }
	~CoreLog() { base_set_log_handler(nullptr, nullptr); }

	// Returns copies of the stored lines whose text contains part anywhere, e.g. matching("raop =
	// NULL") picks out the five refusal lines.
	std::vector<Line> matching(const std::string &part)
	{
		std::lock_guard<std::mutex> guard(lock);
		std::vector<Line> out;
		for (auto &l : lines)
			if (l.text.find(part) != std::string::npos)
				out.push_back(l);
		return out;
	}
};

// Do-nothing callbacks that raop_server_init needs to accept a server; audio_init hands back
// nullptr as the audio context.
void *audio_init(void *)
{
	return nullptr;
}
void audio_set_volume(void *, void *, float) {}
void audio_process(void *, void *, const audio_frame_t *) {}
void audio_destroy(void *, void *) {}
// The only stub with work: it frees frame->data so a mirrored frame's buffer ends here.
void video_process(void *, mirror_frame_t *frame)
{
	free(frame->data);
}
void video_destroy(void *) {}

// Only its address matters: it is the opaque context, and raop_server_get_context must return the
// same pointer.
int context_value;

raop_server_t *make_server()
{
	return raop_server_init(&context_value, audio_init, audio_set_volume,
				audio_process, audio_destroy, video_process,
				video_destroy);
}

// True when something on loopback accepts a TCP connection on port, i.e. the server is listening
// there.
bool accepts_connections(uint16_t port)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bool ok = connect(fd, (sockaddr *)&addr, sizeof(addr)) == 0;
	close(fd);
	return ok;
}

// Six address bytes; the announced names are expected to show them as 0A0B0C0D0E0F before "@" in
// the RAOP name and as deviceid=0a:0b:0c:0d:0e:0f in the AirPlay TXT record.
const uint8_t kAddr[6] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

TEST(RaopServer, LifecycleWithAnnouncement)
{
	AvahiPeer avahi;
	std::string why;
	ASSERT_TRUE(avahi.start(&why)) << why;
	CoreLog log;

	raop_server_t *server = make_server();
	ASSERT_NE(server, nullptr);
	EXPECT_EQ(raop_server_get_context(server), &context_value);

	raop_server_stop(server); // before any start: nothing happens
	EXPECT_FALSE(raop_server_is_started(server));

	ASSERT_EQ(raop_server_start(server, "Pavok-Front", kAddr, 6), 0);
	uint16_t port = raop_server_get_port(server);
	EXPECT_NE(port, 0);
	EXPECT_TRUE(raop_server_is_started(server));
	EXPECT_TRUE(accepts_connections(port));

	// a second start changes nothing
	EXPECT_EQ(raop_server_start(server, "Other", kAddr, 6), 0);
	EXPECT_EQ(raop_server_get_port(server), port);

	BrowsedService raop, airplay;
	// The RAOP instance name is the uppercase hex address, "@", then the name given to the first
	// start; "Other" from the second start never appears.
	ASSERT_TRUE(avahi.wait_for("_raop._tcp", "0A0B0C0D0E0F@Pavok-Front",
				   true, &raop));
	EXPECT_EQ(raop.port, port);
	ASSERT_TRUE(
		avahi.wait_for("_airplay._tcp", "Pavok-Front", true, &airplay));
	// The AirPlay service is expected one port above the RAOP listening port.
	EXPECT_EQ(airplay.port, port + 1);
	ASSERT_FALSE(airplay.txt.empty());
	EXPECT_EQ(airplay.txt[0], "deviceid=0a:0b:0c:0d:0e:0f");
	EXPECT_EQ(avahi.browse("_raop._tcp").size(), 1u);

	raop_server_stop(server);
	EXPECT_FALSE(raop_server_is_started(server));
	EXPECT_FALSE(accepts_connections(port));
	EXPECT_TRUE(avahi.wait_for("_raop._tcp", "0A0B0C0D0E0F@Pavok-Front",
				   false));
	EXPECT_TRUE(avahi.wait_for("_airplay._tcp", "Pavok-Front", false));

	// started again, then freed while started: services withdrawn
	ASSERT_EQ(raop_server_start(server, "Pavok-Again", kAddr, 6), 0);
	ASSERT_TRUE(avahi.wait_for("_airplay._tcp", "Pavok-Again", true));
	raop_server_free(server);
	EXPECT_TRUE(avahi.wait_for("_airplay._tcp", "Pavok-Again", false));
	EXPECT_FALSE(log.matching("Initialized server socket(s)").empty());
}

TEST(RaopServer, WithoutDaemonNothingListens)
{
	AvahiPeer nobody; // never started: no bus
	nobody.use_in_this_process();
	CoreLog log;

	raop_server_t *server = make_server();
	ASSERT_NE(server, nullptr);
	// With no bus reachable the start is expected to return 1002 and leave neither the server nor
	// its receiver running.
	EXPECT_EQ(raop_server_start(server, "tv", kAddr, 6), 1002);
	EXPECT_FALSE(raop_server_is_started(server));
	raop_receiver_t *receiver = raop_server_get_receiver(server);
	EXPECT_FALSE(raop_receiver_is_running(receiver));
	// The port getter still answers after a failed start, but nothing may accept connections on
	// it.
	EXPECT_FALSE(accepts_connections(raop_server_get_port(server)));
	// a later try fails the same way, cleanly
	EXPECT_EQ(raop_server_start(server, "tv", kAddr, 6), 1002);
	raop_server_free(server);
}

// Runs in a child: with no descriptor left the listening socket cannot be
// made, so start fails with 1004 and announces nothing.
void start_without_descriptors()
{
	AvahiPeer nobody;
	nobody.use_in_this_process();
	// The server is made before the limit drops, so only start meets the missing descriptors; exit
	// code 10 marks a failed init instead.
	raop_server_t *server = make_server();
	if (!server)
		_exit(10);
	// dup returns the lowest free descriptor number; with a limit equal to it every lower number
	// is taken, so no new descriptor can open. E.g. with 0 to 4 open, dup gives 5 and the limit
	// becomes 5.
	int lowest = dup(0);
	close(lowest);
	rlimit lim;
	lim.rlim_cur = lim.rlim_max = (rlim_t)lowest;
	setrlimit(RLIMIT_NOFILE, &lim);
	int result = raop_server_start(server, "tv", kAddr, 6);
	int started = raop_server_is_started(server);
	// _exit leaves the child without running destructors or atexit handlers; the exit code 0 means
	// the expected 1004 and no started state.
	_exit(result == 1004 && !started ? 0 : 1);
}

TEST(RaopServer, CannotListen)
{
	// The threadsafe style starts the death test in a fresh run of the test binary instead of
	// forking the current process as it stands.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(start_without_descriptors(), ::testing::ExitedWithCode(0),
		    "");
}

TEST(RaopServer, MissingCallbackIsRefused)
{
	CoreLog log;
	using Vp = decltype(&video_process);
	// Each case drops exactly one required callback, named for the trace; audio_set_volume is
	// always passed and the context is always set.
	struct Case {
		const char *name;
		bool audio_init, audio_process, audio_destroy, video_process,
			video_destroy;
	} cases[] = {
		{"audio_init", false, true, true, true, true},
		{"audio_process", true, false, true, true, true},
		{"audio_destroy", true, true, false, true, true},
		{"video_process", true, true, true, false, true},
		{"video_destroy", true, true, true, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		raop_server_t *server = raop_server_init(
			&context_value, c.audio_init ? audio_init : nullptr,
			audio_set_volume,
			c.audio_process ? audio_process : nullptr,
			c.audio_destroy ? audio_destroy : nullptr,
			c.video_process ? video_process : (Vp) nullptr,
			c.video_destroy ? video_destroy : nullptr);
		EXPECT_EQ(server, nullptr);
	}
	auto lines = log.matching("raop = NULL");
	// Each of the five refused inits must log one error line, and its exact text carries the core
	// prefix, tag, source position and message.
	ASSERT_EQ(lines.size(), 5u);
	EXPECT_EQ(lines[0].level, LOG_ERROR);
	EXPECT_EQ(lines[0].text, "[error][[airplay]][raop_server.c:113 "
				 "raop_server_init]raop = NULL");
	// the volume callback is optional
	raop_server_t *server = raop_server_init(&context_value, audio_init,
						 nullptr, audio_process,
						 audio_destroy, video_process,
						 video_destroy);
	EXPECT_NE(server, nullptr);
	raop_server_free(server);
}

TEST(RaopServer, LogLevelsReachTheCore)
{
	CoreLog log;
	raop_server_t *server = make_server();
	ASSERT_NE(server, nullptr);
	// Messages go straight into the receiver's logger, so the test sees only how the server
	// forwards levels to the core.
	raop_logger_t *logger = raop_server_get_receiver(server)->logger;
	struct Case {
		int level;
		const char *text;
		int core_level; // 0: not written
		const char *line;
	} cases[] = {
		{RAOP_LOG_ERR, "m-err", LOG_ERROR,
		 "[error][[airplay]][raop_server.c:75 log_callback]m-err"},
		{RAOP_LOG_WARNING, "m-warn", LOG_WARNING,
		 "[warn][[airplay]][raop_server.c:67 log_callback]m-warn"},
		{RAOP_LOG_INFO, "m-info", LOG_INFO,
		 "[info][[airplay]][raop_server.c:71 log_callback]m-info"},
		{RAOP_LOG_DEBUG, "m-debug", 0, nullptr},
		{5, "m-five", 0, nullptr},
	};
	// ERR, WARNING and INFO map to the core's error, warn and info levels; DEBUG and the unnamed
	// level 5 must write nothing.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		raop_logger_log(logger, c.level, "%s", c.text);
		auto lines = log.matching(c.text);
		if (!c.core_level) {
			EXPECT_TRUE(lines.empty());
			continue;
		}
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].level, c.core_level);
		EXPECT_EQ(lines[0].text, c.line);
	}
	raop_server_free(server);
}

} // namespace
