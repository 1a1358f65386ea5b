// The audio copy tap on sine sources that feed the running core's audio
// like a capture source does: listener order, switching sources, removing
// pairs, and sources that go away while tapped.
#include "log_capture.hpp"

#include <obs-audio-controls.h>
#include <obs.h>
#include <util/platform.h>

#include <gtest/gtest.h>
#include <peers/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// "test_sine": 10 ms packets of a sine of the given amplitude, mono float,
// from its own thread in real time.
struct Sine {
	obs_source_t *source;
	float amplitude;
	// Set by destroy before the join; run() checks it once per packet, so the thread ends within
	// about one 10 ms period.
	std::atomic<bool> stop{false};
	std::thread thread;

	void run()
	{
		// 480 frames at 48000 Hz make one 10 ms packet.
		std::vector<float> samples(480);
		double phase = 0;
		uint64_t ts = os_gettime_ns();
		auto next = std::chrono::steady_clock::now();
		while (!stop) {
			for (float &s : samples) {
				s = amplitude * (float)std::sin(phase);
				// 1000 Hz at 48000 Hz is 48 samples per period, 7.5° per step, so some sample lies
				// within 3.75° of the crest and a packet's peak is at least cos(3.75°) ≈ 0.998 of
				// the amplitude, well inside the tests' 0.01 tolerance.
				phase += 2 * M_PI * 1000.0 / 48000.0;
			}
			obs_source_audio a = {};
			a.data[0] = reinterpret_cast<uint8_t *>(samples.data());
			a.frames = (uint32_t)samples.size();
			a.speakers = SPEAKERS_MONO;
			a.format = AUDIO_FORMAT_FLOAT;
			a.samples_per_sec = 48000;
			a.timestamp = ts;
			obs_source_output_audio(source, &a);
			// Timestamps advance by exactly one packet's length, so they stay contiguous however
			// late the thread wakes.
			ts += 10000000;
			next += std::chrono::milliseconds(10);
			// Sleeping to an absolute deadline keeps the loop's own run time from adding drift.
			std::this_thread::sleep_until(next);
		}
	}
};

void register_sine()
{
	// Registration happens once per process, because every test's SetUp creates sines.
	static bool done = false;
	if (done)
		return;
	done = true;
	obs_source_info info = {};
	info.id = "test_sine";
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_AUDIO;
	info.get_name = [](void *) { return "sine"; };
	info.create = [](obs_data_t *settings, obs_source_t *source) -> void * {
		Sine *s = new Sine;
		s->source = source;
		s->amplitude =
			(float)obs_data_get_double(settings, "amplitude");
		// Audio starts flowing as soon as the source is created.
		s->thread = std::thread([s] { s->run(); });
		return s;
	};
	info.destroy = [](void *data) {
		Sine *s = static_cast<Sine *>(data);
		s->stop = true;
		// Joining before the delete keeps run() from touching a freed Sine.
		s->thread.join();
		delete s;
	};
	obs_register_source(&info);
}

obs_source_t *create_sine(const char *name, double amplitude)
{
	register_sine();
	obs_data_t *settings = obs_data_create();
	obs_data_set_double(settings, "amplitude", amplitude);
	obs_source_t *s =
		obs_source_create("test_sine", name, settings, nullptr);
	obs_data_release(settings);
	return s;
}

// One listener invocation as recorded by listen().
struct Call {
	int listener;
	float peak;
	float volume;
	bool muted;
	uint64_t timestamp; // of the packet
};

// The listeners called for each packet, in call order; the first and the
// last packet are left out, as a collection may start or end inside one.
std::vector<std::vector<int>> per_packet(const std::vector<Call> &calls)
{
	// Consecutive calls with the same packet timestamp form one group, e.g. timestamps
	// t0,t1,t1,t1,t2,t2,t2,t3 give [1],[3],[3],[1] listeners, trimmed to the middle two.
	std::vector<std::vector<int>> packets;
	for (size_t i = 0; i < calls.size(); i++) {
		if (i == 0 || calls[i].timestamp != calls[i - 1].timestamp)
			packets.emplace_back();
		packets.back().push_back(calls[i].listener);
	}
	// With fewer than three groups nothing remains after trimming, and begin()+1 would pass
	// end()-1.
	if (packets.size() < 3)
		return {};
	return std::vector<std::vector<int>>(packets.begin() + 1,
					     packets.end() - 1);
}

// Every listener call, in order.
class Calls {
      public:
	void add(const Call &c)
	{
		auto lock = changes_.Lock();
		calls_.push_back(c);
		// Wakes wait_for so it can recheck the count.
		changes_.Notify();
	}
	void clear()
	{
		auto lock = changes_.Lock();
		calls_.clear();
	}
	std::vector<Call> get()
	{
		auto lock = changes_.Lock();
		return calls_;
	}
	// Counts every call since the last clear(); false when the timeout passes first.
	bool wait_for(size_t count, int timeout_ms = 5000)
	{
		return changes_.WaitUntil(
			[&] { return calls_.size() >= count; },
			std::chrono::milliseconds(timeout_ms));
	}

      private:
	peers::Notifier changes_;
	std::vector<Call> calls_; // under changes_.Lock()
};

// The param handed to the tap; `id` tells the listeners apart in the recorded order.
struct Listener {
	Calls *calls;
	int id;
};

void listen(void *param, const struct audio_data *data, float volume,
	    bool muted)
{
	Listener *l = static_cast<Listener *>(param);
	float peak = 0;
	const float *samples = reinterpret_cast<const float *>(data->data[0]);
	// A null plane ends the loop at once, so the peak stays 0.
	for (uint32_t i = 0; samples && i < data->frames; i++)
		peak = std::max(peak, std::fabs(samples[i]));
	l->calls->add({l->id, peak, volume, muted, data->timestamp});
}

// A second function address with the same behaviour, so (other_listener, p) is a different pair
// from (listen, p).
void other_listener(void *param, const struct audio_data *data, float volume,
		    bool muted)
{
	listen(param, data, volume, muted);
}

class AudioCopy : public ::testing::Test {
      protected:
	void SetUp() override
	{
		quiet = create_sine("quiet sine", 0.2);
		loud = create_sine("loud sine", 0.8);
		ASSERT_NE(quiet, nullptr);
		ASSERT_NE(loud, nullptr);
		copy = obs_copy_create();
		ASSERT_NE(copy, nullptr);
	}
	void TearDown() override
	{
		// The tap goes before the sources it may still be attached to.
		obs_copy_destroy(copy);
		obs_source_release(quiet);
		obs_source_release(loud);
	}

	// Calls made after this returns, up to `count`.
	std::vector<Call> collect(size_t count)
	{
		// Clearing first counts only calls made from now on.
		calls.clear();
		// A non-fatal check, so a timeout still returns whatever arrived.
		EXPECT_TRUE(calls.wait_for(count))
			<< "no audio reached the listeners";
		std::vector<Call> got = calls.get();
		// Calls that arrive between the wait and get() are cut off at `count`.
		got.resize(std::min(got.size(), count));
		return got;
	}

	obs_source_t *quiet = nullptr, *loud = nullptr;
	obs_copy_t *copy = nullptr;
	Calls calls;
	// All three listeners share one Calls, so their interleaving is recorded.
	Listener a{&calls, 1}, b{&calls, 2}, c{&calls, 3};
};

TEST_F(AudioCopy, ListenersHearEachPacketNewestFirst)
{
	obs_copy_add_callback(copy, listen, &a);
	obs_copy_add_callback(copy, listen, &b);
	// Added a, b, c; the expected order 3, 2, 1 is the reverse of adding.
	obs_copy_add_callback(copy, other_listener, &c);
	ASSERT_TRUE(obs_copy_attach_source(copy, quiet));

	std::vector<Call> got = collect(30);
	std::vector<std::vector<int>> packets = per_packet(got);
	// 30 calls at three per packet is about 10 packets, at least 5 of them whole after trimming.
	ASSERT_GE(packets.size(), 5u);
	for (const std::vector<int> &p : packets)
		EXPECT_EQ(p, (std::vector<int>{3, 2, 1}));
	for (const Call &call : got) {
		EXPECT_NEAR(call.peak, 0.2, 0.01)
			<< "the quiet sine's own samples";
		EXPECT_FLOAT_EQ(call.volume, 1.0f);
		EXPECT_FALSE(call.muted);
	}
}

TEST_F(AudioCopy, ListenersSeeThePresentationVolumeAndMute)
{
	// the core applies volume changes to sources it mixes
	obs_set_output_source(1, quiet);
	obs_copy_add_callback(copy, listen, &a);
	ASSERT_TRUE(obs_copy_attach_source(copy, quiet));
	// Confirms audio is reaching the listener before the volume changes.
	ASSERT_TRUE(calls.wait_for(1));

	obs_source_set_volume(quiet, 0.25f);
	bool seen = false;
	// Packets already in flight still carry volume 1, so this polls up to 100 batches of five
	// calls; the exact comparison is sound because 0.25 is exact in float.
	for (int i = 0; i < 100 && !seen; i++) {
		std::vector<Call> got = collect(5);
		seen = !got.empty() && got.back().volume == 0.25f;
	}
	EXPECT_TRUE(seen) << "the volume never reached the listener";

	obs_source_set_muted(quiet, true);
	std::vector<Call> got = collect(5);
	ASSERT_FALSE(got.empty());
	EXPECT_TRUE(got.back().muted);
	// Takes the source out of channel 1 again.
	obs_set_output_source(1, nullptr);
}

TEST_F(AudioCopy, AttachingASecondSourceDetachesTheFirst)
{
	obs_copy_add_callback(copy, listen, &a);
	ASSERT_TRUE(obs_copy_attach_source(copy, quiet));
	for (const Call &call : collect(10))
		EXPECT_NEAR(call.peak, 0.2, 0.01);

	ASSERT_TRUE(obs_copy_attach_source(copy, loud));
	// 0.8 is far outside 0.2 ± 0.01, so any packet of the quiet source still reaching the listener
	// after the switch fails here.
	for (const Call &call : collect(20))
		EXPECT_NEAR(call.peak, 0.8, 0.01)
			<< "a packet of the first source";

	obs_copy_detach_source(copy);
	calls.clear();
	// 100 ms covers about ten packets.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_TRUE(calls.get().empty()) << "heard after detaching";
}

TEST_F(AudioCopy, RemovingAPairRemovesOneEqualPair)
{
	struct Case {
		const char *name;
		std::vector<std::pair<bool, Listener *>> ops; // add or remove
		std::vector<int> order;                       // per packet
	};
	// Listeners are called newest first: a, b, a gives 1, 2, 1, and the expected 1, 2 after
	// removing a shows that the earliest-added a goes.
	const Case cases[] = {
		{"added_twice_removed_once",
		 {{true, &a}, {true, &a}, {true, &b}, {false, &a}},
		 {2, 1}},
		{"first_of_two_equal_goes",
		 {{true, &a}, {true, &b}, {true, &a}, {false, &a}},
		 {1, 2}},
		{"removed_twice",
		 {{true, &a}, {true, &a}, {true, &b}, {false, &a}, {false, &a}},
		 {2}},
		{"absent_pair_changes_nothing",
		 {{true, &a}, {true, &b}, {false, &c}},
		 {2, 1}},
		{"all_removed", {{true, &a}, {false, &a}}, {}},
	};
	// The source stays attached while the callback list changes between cases.
	ASSERT_TRUE(obs_copy_attach_source(copy, quiet));
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		for (const auto &op : k.ops) {
			if (op.first)
				obs_copy_add_callback(copy, listen, op.second);
			else
				obs_copy_remove_callback(copy, listen,
							 op.second);
		}
		// With no listener left, silence over about ten packets is the check.
		if (k.order.empty()) {
			calls.clear();
			std::this_thread::sleep_for(
				std::chrono::milliseconds(100));
			EXPECT_TRUE(calls.get().empty());
		} else {
			std::vector<std::vector<int>> packets =
				per_packet(collect(k.order.size() * 6));
			ASSERT_GE(packets.size(), 3u);
			for (const std::vector<int> &p : packets)
				EXPECT_EQ(p, k.order);
		}
		// empty the list for the next case
		for (Listener *l : {&a, &b, &c})
			for (int n = 0; n < 3; n++)
				obs_copy_remove_callback(copy, listen, l);
	}

	// the same function with another parameter is another pair
	obs_copy_add_callback(copy, listen, &a);
	// Neither removal matches (listen, &a), so it stays and three calls arrive.
	obs_copy_remove_callback(copy, other_listener, &a);
	obs_copy_remove_callback(copy, listen, &b);
	EXPECT_EQ(collect(3).size(), 3u);
}

TEST_F(AudioCopy, NullArguments)
{
	LogCapture log;
	EXPECT_FALSE(obs_copy_attach_source(nullptr, quiet));
	EXPECT_FALSE(obs_copy_attach_source(copy, nullptr));
	obs_copy_add_callback(nullptr, listen, &a);
	obs_copy_remove_callback(nullptr, listen, &a);
	obs_copy_detach_source(nullptr);
	obs_copy_destroy(nullptr);
	// Detaching with nothing attached must be harmless; only the two callback calls with a null
	// tap are checked in the log.
	obs_copy_detach_source(copy); // nothing attached
	EXPECT_TRUE(log.has(LOG_DEBUG,
			    "obs_copy_add_callback: Null 'copy' parameter"));
	EXPECT_TRUE(log.has(LOG_DEBUG,
			    "obs_copy_remove_callback: Null 'copy' parameter"));
}

// The tap holds no reference on its source; when the source goes, the tap
// must let go of it rather than touch it later.
TEST_F(AudioCopy, SourceDestroyedWhileTappedIsSafe)
{
	struct Case {
		const char *name;
		int after; // 0: detach, 1: destroy the tap, 2: attach elsewhere
	};
	for (Case k : {Case{"then_detach", 0}, Case{"then_destroy_tap", 1},
		       Case{"then_attach_another", 2}}) {
		SCOPED_TRACE(k.name);
		// A tap of its own in each case, separate from the fixture's copy.
		obs_copy_t *tap = obs_copy_create();
		obs_copy_add_callback(tap, listen, &a);
		obs_source_t *doomed = create_sine("doomed", 0.5);
		ASSERT_TRUE(obs_copy_attach_source(tap, doomed));
		ASSERT_TRUE(calls.wait_for(3));

		obs_source_release(doomed);
		// After the destroy queue drains, the sine's destroy has run and its thread has been
		// joined.
		obs_wait_for_destroy_queue();
		calls.clear();
		// 50 ms is about five packets.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_TRUE(calls.get().empty()) << "heard a destroyed source";

		if (k.after == 0) {
			obs_copy_detach_source(tap);
		} else if (k.after == 2) {
			// Reattaching after the old source died must work and deliver the loud sine's 0.8
			// peaks.
			ASSERT_TRUE(obs_copy_attach_source(tap, loud));
			for (const Call &call : collect(5))
				EXPECT_NEAR(call.peak, 0.8, 0.01);
		}
		obs_copy_destroy(tap);
	}
}

// A source may reach its end on another thread while the front end
// detaches or destroys the tap.
TEST_F(AudioCopy, DetachRacingTheSourcesDestructionIsSafe)
{
	// Sleeps of 0, 5, 10 and 15 ms, with a detach only on odd i, so the 5 and 15 ms runs detach
	// and the 0 and 10 ms runs go straight to destroy, ten runs each.
	for (int i = 0; i < 40; i++) {
		obs_copy_t *tap = obs_copy_create();
		obs_copy_add_callback(tap, listen, &a);
		obs_source_t *doomed = create_sine("racing", 0.5);
		ASSERT_TRUE(obs_copy_attach_source(tap, doomed));
		std::this_thread::sleep_for(
			std::chrono::milliseconds(i % 4 * 5));

		// Drops the last reference on another thread while this one detaches or destroys the tap.
		std::thread releaser([doomed] { obs_source_release(doomed); });
		if (i % 2)
			obs_copy_detach_source(tap);
		obs_copy_destroy(tap);
		releaser.join();
	}
	// Lets every racing source finish destruction before TearDown.
	obs_wait_for_destroy_queue();
}

TEST_F(AudioCopy, TapDestroyedBeforeItsSourceLeavesTheSourceWorking)
{
	obs_copy_add_callback(copy, listen, &a);
	ASSERT_TRUE(obs_copy_attach_source(copy, quiet));
	ASSERT_TRUE(calls.wait_for(3));
	obs_copy_destroy(copy);
	// TearDown then passes null to obs_copy_destroy, which NullArguments shows is tolerated.
	copy = nullptr;

	// the source keeps its other capture callbacks and keeps running
	std::atomic<int> heard{0};
	auto capture = [](void *p, obs_source_t *, const struct audio_data *,
			  bool) { ++*static_cast<std::atomic<int> *>(p); };
	obs_source_add_audio_capture_callback(quiet, capture, &heard);
	calls.clear();
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	// 100 ms is about ten packets, so more than 3 captures shows the source still runs, while the
	// destroyed tap's listener hears nothing.
	EXPECT_GT(heard, 3);
	EXPECT_TRUE(calls.get().empty());
	// Removed before `heard` goes out of scope.
	obs_source_remove_audio_capture_callback(quiet, capture, &heard);
}

} // namespace
