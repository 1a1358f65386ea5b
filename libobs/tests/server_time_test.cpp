// The core's server clock: the reference the front end sets, the stamp the
// video thread puts on every output frame, the host's synchronizer, and a
// reference that never tears while readers run.
#include "frame_path_support.hpp"

#include <core_harness.h>
#include <gtest/gtest.h>
#include <util/platform.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Raw output frames with the core's clock when each one arrived.
struct StampedFrames {
	struct Frame {
		uint64_t server_timestamp;
		uint64_t received_ms;
	};
	std::mutex mutex;
	std::vector<Frame> frames;

	StampedFrames() { obs_add_raw_video_callback(nullptr, callback, this); }
	~StampedFrames() { obs_remove_raw_video_callback(callback, this); }

	static void callback(void *param, struct video_data *frame)
	{
		auto *self = static_cast<StampedFrames *>(param);
		std::lock_guard<std::mutex> lock(self->mutex);
		self->frames.push_back(
			{frame->server_timestamp, core_now_ms()});
	}

	std::vector<Frame> take()
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::vector<Frame> out;
		out.swap(frames);
		return out;
	}

	// Waits for frames of three downloads whose stamps pass `is_new`.
	// Frames stamped before may still lead (a busy video thread is late,
	// and repeats one download for the frames it missed); they are dropped.
	std::vector<Frame> collect(const std::function<bool(uint64_t)> &is_new)
	{
		std::vector<Frame> got;
		size_t downloads = 0;
		for (int wait = 0; wait < 100 && downloads < 3; wait++) {
			EXPECT_TRUE(core_harness_wait_frames(1, 5000));
			for (const Frame &f : take()) {
				if (got.empty() && !is_new(f.server_timestamp))
					continue;
				downloads += got.empty() ||
					     got.back().server_timestamp !=
						     f.server_timestamp;
				got.push_back(f);
			}
		}
		EXPECT_GE(downloads, 3u);
		return got;
	}
};

} // namespace

TEST(ServerTime, FramesCarryMonotonicMsUntilAReferenceIsSet)
{
	uint64_t before = core_now_ms();
	StampedFrames stamped;
	std::vector<StampedFrames::Frame> frames = stamped.collect(
		[&](uint64_t stamp) { return stamp >= before; });
	uint64_t prev = 0;
	for (const auto &f : frames) {
		// stamped on the video thread between `before` and delivery
		EXPECT_GE(f.server_timestamp, before);
		EXPECT_LE(f.server_timestamp, f.received_ms);
		EXPECT_GE(f.server_timestamp, prev);
		prev = f.server_timestamp;
	}

	uint64_t lo = core_now_ms();
	uint64_t now = obs_get_server_time_ms();
	EXPECT_GE(now, lo);
	EXPECT_LE(now, core_now_ms());
}

TEST(ServerTime, ReferenceIsFollowedByFramesAndReaders)
{
	// a large base, one that wraps past 2^64 within the test, and zero;
	// far apart, so that a frame stamped from the previous reference
	// never looks new
	const uint64_t bases[] = {1690000000000ull, UINT64_MAX - 30, 1ull << 62,
				  0};
	for (uint64_t base : bases) {
		SCOPED_TRACE("base " + std::to_string(base));
		StampedFrames stamped;
		uint64_t t0 = core_now_ms();
		obs_set_server_time_ms(base);
		uint64_t t1 = core_now_ms();

		// a reader 40 ms later sees the base plus the elapsed time
		std::this_thread::sleep_for(std::chrono::milliseconds(40));
		uint64_t r0 = core_now_ms();
		uint64_t got = obs_get_server_time_ms() - base; // wraps back
		uint64_t r1 = core_now_ms();
		EXPECT_GE(got, r0 - t1);
		EXPECT_LE(got, r1 - t0);
		EXPECT_GE(got, 40u);

		// frames downloaded after the call carry base + (then - local)
		const uint64_t kFromBefore = 600000; // more than the test takes
		std::vector<StampedFrames::Frame> frames;
		ASSERT_NO_FATAL_FAILURE(
			frames = stamped.collect([&](uint64_t st) {
				return st - base < kFromBefore;
			}));
		for (size_t i = 0; i < frames.size(); i++) {
			uint64_t elapsed = frames[i].server_timestamp - base;
			EXPECT_LE(elapsed, frames[i].received_ms - t0)
				<< "frame " << i;
			if (i > 0) {
				EXPECT_GE(frames[i].server_timestamp - base,
					  frames[i - 1].server_timestamp -
						  base);
			}
		}
	}
}

namespace {

std::atomic<int> synchronizer_calls{0};
int64_t synchronizer()
{
	synchronizer_calls++;
	return 1234567890123ll;
}

} // namespace

TEST(ServerTime, SynchronizerIsCalledOnceWhenSetAndLogged)
{
	CoreLog::install();
	CoreLog::clear();
	EXPECT_EQ(obs_get_svr_time(), 0) << "no synchronizer yet";

	obs_set_time_synchronizer(synchronizer);
	EXPECT_EQ(synchronizer_calls.load(), 1);
	const std::string place =
		R"(\[info\]\[obs-server-time\.c:\d+ obs_set_time_synchronizer\])";
	EXPECT_EQ(CoreLog::matching(place +
				    "obs_set_time_synchronizer 1234567890123")
			  .size(),
		  1u);

	EXPECT_EQ(obs_get_svr_time(), 1234567890123ll);
	EXPECT_EQ(synchronizer_calls.load(), 2);

	obs_set_time_synchronizer(nullptr);
	EXPECT_EQ(obs_get_svr_time(), 0);
	EXPECT_EQ(
		CoreLog::matching(place + "obs_set_time_synchronizer 0").size(),
		1u);
	EXPECT_EQ(synchronizer_calls.load(), 2);
}

// One thread sets reference after reference while two readers and the
// video thread read. Reference i is server time (i + 1) * 10^9, so a value
// names the reference it came from; its distance from that base must be
// explained by that reference's own local time, which the writer brackets
// with the clock. A reader that took the local time of one reference and
// the server time of another is off by the time between them.
TEST(ServerTime, ReadersNeverMixTwoReferences)
{
	constexpr uint64_t kStep = 1000000000ull;
	constexpr size_t kMaxRefs = 600000;
	struct Bracket {
		std::atomic<uint64_t> before{0};
		std::atomic<uint64_t> after{0};
	};
	auto brackets = std::make_unique<Bracket[]>(kMaxRefs);
	std::atomic<size_t> written{0};
	std::atomic<bool> stop{false};

	auto set_reference = [&](size_t i) {
		brackets[i].before.store(core_now_ms(),
					 std::memory_order_release);
		obs_set_server_time_ms((i + 1) * kStep);
		brackets[i].after.store(core_now_ms(),
					std::memory_order_release);
		written.store(i + 1, std::memory_order_release);
	};
	set_reference(0);

	// A value read between `lo` and `hi` (core ms): which reference, and is
	// it consistent with that reference's bracket?
	auto check = [&](uint64_t value, uint64_t lo, uint64_t hi,
			 std::string *why) {
		size_t i = (size_t)(value / kStep) - 1;
		if (value < kStep ||
		    i >= written.load(std::memory_order_acquire) + 1 ||
		    i >= kMaxRefs) {
			*why = "value " + std::to_string(value) +
			       " names no reference";
			return false;
		}
		uint64_t offset = value - (i + 1) * kStep;
		uint64_t before =
			brackets[i].before.load(std::memory_order_acquire);
		uint64_t after =
			brackets[i].after.load(std::memory_order_acquire);
		if (!after)
			after = hi; // still inside the call: local time <= hi
		// offset = read time - local time, local time in [before, after]
		if (offset > hi - before || offset + after < lo) {
			*why = "reference " + std::to_string(i) + " offset " +
			       std::to_string(offset) + " outside [" +
			       std::to_string((int64_t)(lo - after)) + ", " +
			       std::to_string(hi - before) + "]";
			return false;
		}
		return true;
	};

	std::atomic<uint64_t> reads{0};
	std::mutex bad_mutex;
	std::vector<std::string> bad;
	auto record_bad = [&](const std::string &why) {
		std::lock_guard<std::mutex> lock(bad_mutex);
		if (bad.size() < 10)
			bad.push_back(why);
	};

	std::vector<std::thread> readers;
	for (int r = 0; r < 2; r++) {
		readers.emplace_back([&] {
			uint64_t n = 0;
			std::string why;
			while (!stop.load(std::memory_order_relaxed)) {
				uint64_t lo = core_now_ms();
				uint64_t v = obs_get_server_time_ms();
				uint64_t hi = core_now_ms();
				if (!check(v, lo, hi, &why))
					record_bad("reader: " + why);
				n++;
			}
			reads += n;
		});
	}

	// frames stamped before the first reference are not checked
	StampedFrames stamped;
	stamped.collect([&](uint64_t stamp) { return stamp / kStep == 1; });

	// about 400 references a ms for 1.5 s: many of them on both sides of
	// a ms boundary, where a torn read would show
	std::thread writer([&] {
		uint64_t start = os_gettime_ns();
		for (size_t i = 1; i < kMaxRefs; i++) {
			set_reference(i);
			while (os_gettime_ns() - start < i * 2500)
				;
		}
	});
	writer.join();
	stop = true;
	for (std::thread &t : readers)
		t.join();

	// the video thread's stamps: stamped before delivery
	std::vector<StampedFrames::Frame> frames = stamped.take();
	EXPECT_GE(frames.size(), 10u);
	std::string why;
	for (const auto &f : frames) {
		if (!check(f.server_timestamp, 0, f.received_ms, &why))
			record_bad("video thread: " + why);
	}

	EXPECT_GT(written.load(), 1000u) << "the writer barely ran";
	EXPECT_GT(reads.load(), 10000u) << "the readers barely ran";
	std::lock_guard<std::mutex> lock(bad_mutex);
	EXPECT_TRUE(bad.empty()) << bad.size() << " inconsistent reads, first: "
				 << (bad.empty() ? "" : bad.front());
}
