// The asynchronous frame cache against the core's real render thread: the
// caller's bounds, the partial free of a full queue, waiting for room in
// it, ageing of idle entries, resets on a new picture size or format, and
// the words a frame carries to the source's async filters; the memory of
// large frames.
#include "core_peek.h"
#include "frame_path_support.hpp"

#include <gtest/gtest.h>
extern "C" {
#include <media-io/video-frame.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kSourceId = "frame_path_async_source";
const char *const kFilterId = "frame_path_async_filter";

void *source_create(obs_data_t *, obs_source_t *source)
{
	return source;
}
// Runs in the source's destroy callback, where a real source joins the
// threads that hand it pictures.
std::function<void()> destroy_hook;
void source_destroy(void *)
{
	if (destroy_hook)
		destroy_hook();
}
const char *source_name(void *)
{
	return "frame path async source";
}

struct SeenWords {
	uint64_t timestamp;
	uint64_t reserved;
	uint64_t effect_flags;
};

std::mutex seen_mutex;
std::vector<SeenWords> seen;

void *filter_create(obs_data_t *, obs_source_t *source)
{
	return source;
}
struct obs_source_frame *filter_video(void *, struct obs_source_frame *frame)
{
	std::lock_guard<std::mutex> lock(seen_mutex);
	seen.push_back(
		{frame->timestamp, frame->reserved, frame->effect_flags});
	return frame;
}

void register_types()
{
	static bool done = false;
	if (done)
		return;
	done = true;

	auto add = [](const char *id, obs_source_type type,
		      void *(*create)(obs_data_t *, obs_source_t *),
		      obs_source_frame *(*video)(void *, obs_source_frame *)) {
		struct obs_source_info info = {};
		info.id = id;
		info.type = type;
		info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
		info.get_name = source_name;
		info.create = create;
		info.destroy = source_destroy;
		info.filter_video = video;
		obs_register_source(&info);
	};
	add(kSourceId, OBS_SOURCE_TYPE_INPUT, source_create, nullptr);
	add(kFilterId, OBS_SOURCE_TYPE_FILTER, filter_create, filter_video);
}

// A picture of one grey level; pixels live as long as the object.
struct Picture {
	Picture(uint32_t w, uint32_t h, video_format format = VIDEO_FORMAT_BGRA,
		uint8_t level = 0x40)
	{
		uint32_t bpp = format == VIDEO_FORMAT_Y800 ? 1 : 4;
		size_t size = (size_t)w * h * bpp;
		if (format == VIDEO_FORMAT_I420)
			size = (size_t)w * h * 3 / 2;
		pixels.assign(size, level);
		frame.width = w;
		frame.height = h;
		frame.format = format;
		frame.full_range = true;
		if (format == VIDEO_FORMAT_I420) {
			frame.data[0] = pixels.data();
			frame.data[1] = pixels.data() + (size_t)w * h;
			frame.data[2] = frame.data[1] + (size_t)w * h / 4;
			frame.linesize[0] = w;
			frame.linesize[1] = w / 2;
			frame.linesize[2] = w / 2;
			video_format_get_parameters(VIDEO_CS_709,
						    VIDEO_RANGE_FULL,
						    frame.color_matrix,
						    frame.color_range_min,
						    frame.color_range_max);
		} else {
			frame.data[0] = pixels.data();
			frame.linesize[0] = w * bpp;
		}
	}

	const obs_source_frame *at(uint64_t timestamp)
	{
		frame.timestamp = timestamp;
		return &frame;
	}

	std::vector<uint8_t> pixels;
	obs_source_frame frame = {};
};

std::vector<uint64_t> cache_timestamps(const peek_async &s)
{
	std::vector<uint64_t> ts;
	for (size_t i = 0; i < s.cached && i < PEEK_MAX_FRAMES; i++)
		ts.push_back(s.cache[i].timestamp);
	return ts;
}

std::vector<uint64_t> pending_timestamps(const peek_async &s)
{
	return {s.pending_ts,
		s.pending_ts + std::min(s.pending, (size_t)PEEK_MAX_FRAMES)};
}

peek_async state_of(obs_source_t *source)
{
	peek_async s;
	peek_async_state(source, &s);
	return s;
}

// The cache holds exactly these pictures (by timestamp), all pending.
void expect_all_pending(const peek_async &s, const std::vector<uint64_t> &ts)
{
	EXPECT_EQ(cache_timestamps(s), ts);
	EXPECT_EQ(pending_timestamps(s), ts);
}

const std::string kPlace = R"(\[warn\]\[obs-source\.c:\d+ cache_video\])";

std::string full_line(const char *name, int bound, int pending, int cached,
		      uint64_t ts)
{
	return kPlace + "obs_source_frame id " + kSourceId + " name " + name +
	       " free_async_cache when full : maxAsyncFrame=" +
	       std::to_string(bound) +
	       ",async_frames\\.num=" + std::to_string(pending) +
	       ",source->async_cache\\.num=" + std::to_string(cached) +
	       ",current frame timestamp=" + std::to_string(ts);
}

std::string change_line(const char *name, uint32_t ow, uint32_t oh, uint32_t nw,
			uint32_t nh)
{
	return kPlace + "obs_source_frame id " + kSourceId + " name " + name +
	       " free_async_cache when source change : old \\[" +
	       std::to_string(ow) + "\\*" + std::to_string(oh) +
	       "\\],new  \\[" + std::to_string(nw) + "\\*" +
	       std::to_string(nh) + "\\]";
}

class AsyncCache : public ::testing::Test {
      protected:
	void SetUp() override
	{
		register_types();
		CoreLog::install();
		CoreLog::clear();
		gate = std::make_unique<RenderGate>();
		source = obs_source_create(kSourceId, "cam", nullptr, nullptr);
		ASSERT_NE(source, nullptr);
		// the render thread then keeps only the newest pending frame
		obs_source_set_async_unbuffered(source, true);
	}

	void TearDown() override
	{
		gate.reset();
		obs_source_release(source);
	}

	// Lets the render thread run until every cache entry is idle.
	void drain(obs_source_t *which = nullptr)
	{
		if (!which)
			which = source;
		gate->release();
		for (int i = 0; i < 100; i++) {
			ASSERT_TRUE(gate->wait_ticks(1));
			peek_async s = state_of(which);
			bool idle = s.pending == 0;
			for (size_t e = 0; e < s.cached; e++)
				idle = idle && !s.cache[e].used;
			if (idle)
				break;
		}
		gate->hold();
		peek_async s = state_of(which);
		ASSERT_EQ(s.pending, 0u);
		for (size_t e = 0; e < s.cached; e++)
			ASSERT_FALSE(s.cache[e].used) << "entry " << e;
	}

	std::unique_ptr<RenderGate> gate;
	obs_source_t *source = nullptr;
};

} // namespace

TEST_F(AsyncCache, FullQueueDropsPictureAndFreesEvenEntriesThenAcceptsNext)
{
	Picture pic(64, 64);
	gate->hold();

	for (uint64_t ts = 1; ts <= 16; ts++)
		obs_source_output_video_max_async_frame(source, pic.at(ts), 16,
							8);
	peek_async s = state_of(source);
	ASSERT_EQ(s.pending, 16u);
	ASSERT_EQ(s.cached, 16u);

	// the 17th is dropped; entries 0, 2, ... 14 (pictures 1, 3, ... 15) go
	obs_source_output_video_max_async_frame(source, pic.at(17), 16, 8);
	std::vector<uint64_t> odd = {2, 4, 6, 8, 10, 12, 14, 16};
	s = state_of(source);
	expect_all_pending(s, odd);
	EXPECT_EQ(CoreLog::matching(full_line("cam", 16, 16, 16, 17)).size(),
		  1u);

	obs_source_output_video_max_async_frame(source, pic.at(18), 16, 8);
	s = state_of(source);
	std::vector<uint64_t> next = odd;
	next.push_back(18);
	expect_all_pending(s, next);
	EXPECT_TRUE(s.active);

	// the real render thread then consumes what is left
	drain();
	EXPECT_EQ(state_of(source).cached, 9u) << "buffers are kept for reuse";
}

// A picture written in place goes the way of a copied one: its entry is
// taken (used) while it is written, queued by the hand-over or given back
// by the release; a full list refuses it and thins the cache; an entry
// that a new picture size freed while it was written is never queued.
TEST_F(AsyncCache, ReservedFramesAreWrittenInPlaceUnderTheSameBounds)
{
	Picture pic(64, 64);
	gate->hold();
	obs_source_frame *f = obs_source_reserve_video_max_async_frame(
		source, pic.at(1), 16, 8);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->width, 64u);
	EXPECT_EQ(f->format, VIDEO_FORMAT_BGRA);
	EXPECT_EQ(f->timestamp, 1u);
	peek_async s = state_of(source);
	EXPECT_EQ(s.pending, 0u) << "nothing queued while it is written";
	ASSERT_EQ(s.cached, 1u);
	EXPECT_TRUE(s.cache[0].used);
	memset(f->data[0], 0x77, (size_t)f->linesize[0] * f->height);
	obs_source_output_reserved_video(source, f);
	s = state_of(source);
	expect_all_pending(s, {1});
	EXPECT_TRUE(s.active);
	uint8_t px[4];
	enum video_format format;
	ASSERT_TRUE(peek_cached_pixels(source, 0, px, sizeof(px), &format));
	EXPECT_EQ(px[0], 0x77) << "the pixels written in place are shown";

	// given back unused: the entry is idle again, nothing queued
	f = obs_source_reserve_video_max_async_frame(source, pic.at(2), 16, 8);
	ASSERT_NE(f, nullptr);
	obs_source_release_reserved_video(source, f);
	s = state_of(source);
	ASSERT_EQ(s.cached, 2u);
	EXPECT_FALSE(s.cache[1].used);
	EXPECT_EQ(pending_timestamps(s), (std::vector<uint64_t>{1}));

	// the full list refuses the 17th and frees the even entries
	for (uint64_t ts = 2; ts <= 16; ts++) {
		f = obs_source_reserve_video_max_async_frame(source, pic.at(ts),
							     16, 8);
		ASSERT_NE(f, nullptr) << ts;
		obs_source_output_reserved_video(source, f);
	}
	EXPECT_EQ(obs_source_reserve_video_max_async_frame(source, pic.at(17),
							   16, 8),
		  nullptr);
	expect_all_pending(state_of(source),
			   (std::vector<uint64_t>{2, 4, 6, 8, 10, 12, 14, 16}));
	EXPECT_EQ(CoreLog::matching(full_line("cam", 16, 16, 16, 17)).size(),
		  1u);

	// a picture of another size while one is written: the written one
	// lost its entry and is not queued
	f = obs_source_reserve_video_max_async_frame(source, pic.at(18), 16, 8);
	ASSERT_NE(f, nullptr);
	Picture wide(128, 32);
	obs_source_output_video_max_async_frame(source, wide.at(19), 16, 8);
	obs_source_output_reserved_video(source, f);
	expect_all_pending(state_of(source), {19});
	drain();
}

// A source whose pictures must not be lost waits for room in a full list
// instead: the wait answers at once while there is room, ends once the
// render thread took pending frames, and ends when the source goes (before
// its destroy callback joins the waiting thread). A wait that never ended
// would hang here; no time-out decides.
TEST_F(AsyncCache, WaitForRoomEndsWhenTheRenderThreadTakesFramesOrTheSourceGoes)
{
	const uint64_t forever = 3600ULL * 1000000000ULL;
	Picture pic(64, 64);
	gate->hold();
	EXPECT_TRUE(obs_source_wait_async_room(source, 16, 0)) << "empty";
	for (uint64_t ts = 1; ts <= 16; ts++)
		obs_source_output_video_max_async_frame(source, pic.at(ts), 16,
							8);
	EXPECT_FALSE(obs_source_wait_async_room(source, 16, 0)) << "full";
	EXPECT_TRUE(obs_source_wait_async_room(source, 17, 0));
	EXPECT_EQ(CoreLog::matching("free_async_cache when full").size(), 0u)
		<< "waiting thins nothing";

	std::future<bool> room = std::async(std::launch::async, [&] {
		return obs_source_wait_async_room(source, 16, forever);
	});
	gate->release();
	EXPECT_TRUE(room.get());
	EXPECT_LT(state_of(source).pending, 16u);
	drain();

	// a second source, full, whose waiter is woken by the destroy
	obs_source_t *other =
		obs_source_create(kSourceId, "phone", nullptr, nullptr);
	ASSERT_NE(other, nullptr);
	gate->hold();
	for (uint64_t ts = 1; ts <= 16; ts++)
		obs_source_output_video_max_async_frame(other, pic.at(ts), 16,
							8);
	std::promise<bool> woken;
	std::thread waiter([&] {
		woken.set_value(obs_source_wait_async_room(other, 16, forever));
	});
	std::promise<void> destroyed;
	destroy_hook = [&] {
		waiter.join();
		destroyed.set_value();
	};
	obs_source_release(other);
	EXPECT_FALSE(woken.get_future().get()) << "no room: the source went";
	destroyed.get_future().wait(); // on the core's destruction thread
	destroy_hook = nullptr;
	gate->release();
}

TEST_F(AsyncCache, ZeroBoundDropsEveryPictureAndThinsTheCacheEachTime)
{
	Picture pic(32, 32);
	gate->hold();
	for (uint64_t ts = 1; ts <= 5; ts++)
		obs_source_output_video_max_async_frame(source, pic.at(ts), 16,
							8);

	// one row per call with bound 0: what stays, cache and pending alike
	const std::vector<std::vector<uint64_t>> after = {{2, 4}, {4}, {}, {}};
	uint64_t ts = 100;
	for (const auto &expected : after) {
		SCOPED_TRACE("picture " + std::to_string(ts));
		obs_source_output_video_max_async_frame(source, pic.at(ts), 0,
							8);
		peek_async s = state_of(source);
		expect_all_pending(s, expected);
		ts++;
	}
	EXPECT_EQ(
		CoreLog::matching(kPlace + ".* when full : maxAsyncFrame=0,.*")
			.size(),
		after.size());
	EXPECT_TRUE(state_of(source).active)
		<< "a drop leaves the source active";
}

TEST_F(AsyncCache, IdleEntriesAgeOutOnlyForPositiveBounds)
{
	// Four entries go idle; then each round caches one picture (which
	// takes the first idle entry and ages the other three) and lets the
	// render thread consume it.
	struct Case {
		int max_unused;
		int rounds;
		size_t cached_after;
	};
	const Case cases[] = {
		{0, 9, 4}, {-1, 9, 4}, {5, 4, 4}, {5, 5, 1}, {1, 1, 1},
	};

	Picture pic(16, 16);
	uint64_t ts = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE("maxUnusedCount " + std::to_string(c.max_unused) +
			     ", rounds " + std::to_string(c.rounds));
		clear_async_source_cache(source, false);
		gate->hold();
		for (int i = 0; i < 4; i++)
			obs_source_output_video_max_async_frame(
				source, pic.at(ts++), 16, c.max_unused);
		ASSERT_NO_FATAL_FAILURE(drain());
		ASSERT_EQ(state_of(source).cached, 4u);

		for (int r = 0; r < c.rounds; r++) {
			obs_source_output_video_max_async_frame(
				source, pic.at(ts++), 16, c.max_unused);
			ASSERT_NO_FATAL_FAILURE(drain());
		}
		peek_async s = state_of(source);
		EXPECT_EQ(s.cached, c.cached_after);
		if (c.max_unused <= 0) {
			EXPECT_EQ(s.cache[3].unused_count, c.rounds);
		}
		gate->release();
	}
}

TEST_F(AsyncCache, NewSizeOrFormatFreesEveryEntryAndIsLogged)
{
	struct Case {
		uint32_t w, h;
		video_format format;
	};
	// each picture differs from the one before in size or in format
	const Case cases[] = {
		{64, 48, VIDEO_FORMAT_BGRA}, {32, 16, VIDEO_FORMAT_BGRA},
		{32, 16, VIDEO_FORMAT_I420}, {64, 16, VIDEO_FORMAT_I420},
		{64, 16, VIDEO_FORMAT_BGRA},
	};
	gate->hold();
	uint32_t old_w = 0, old_h = 0;
	uint64_t ts = 1;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) +
			     " format " + std::to_string(c.format));
		Picture pic(c.w, c.h, c.format);
		CoreLog::clear();
		for (int i = 0; i < 3; i++)
			obs_source_output_video_max_async_frame(
				source, pic.at(ts++), 16, 8);
		peek_async s = state_of(source);
		// the three earlier pictures of the old kind are gone
		expect_all_pending(
			s, (std::vector<uint64_t>{ts - 3, ts - 2, ts - 1}));
		EXPECT_EQ(CoreLog::matching(
				  change_line("cam", old_w, old_h, c.w, c.h))
				  .size(),
			  1u);
		EXPECT_EQ(CoreLog::matching(kPlace + ".*").size(), 1u)
			<< "only the first picture of a kind resets";
		old_w = c.w;
		old_h = c.h;
	}
}

TEST_F(AsyncCache, OutputVideoIsTheCallWithThirtyAndFive)
{
	// One script, run through both entry points on two sources; the
	// caches must go through the same states.
	obs_source_t *other =
		obs_source_create(kSourceId, "other", nullptr, nullptr);
	ASSERT_NE(other, nullptr);
	obs_source_set_async_unbuffered(other, true);

	using Offer =
		std::function<void(obs_source_t *, const obs_source_frame *)>;
	Offer plain = [](obs_source_t *s, const obs_source_frame *f) {
		obs_source_output_video(s, f);
	};
	Offer bounded = [](obs_source_t *s, const obs_source_frame *f) {
		obs_source_output_video_max_async_frame(s, f, 30, 5);
	};

	Picture pic(16, 16);
	auto run = [&](obs_source_t *s, const Offer &offer) {
		std::vector<std::vector<uint64_t>> states;
		auto snap = [&] {
			peek_async p = state_of(s);
			states.push_back(cache_timestamps(p));
			states.push_back(pending_timestamps(p));
		};
		gate->hold();
		for (uint64_t ts = 1; ts <= 31; ts++) // the 31st overflows
			offer(s, pic.at(ts));
		snap();
		offer(s, pic.at(32));
		snap();
		drain(s);
		for (uint64_t ts = 40; ts < 46; ts++) { // idle entries age out
			offer(s, pic.at(ts));
			drain(s);
			snap();
		}
		gate->release();
		return states;
	};

	std::vector<std::vector<uint64_t>> a = run(source, plain);
	std::vector<std::vector<uint64_t>> b = run(other, bounded);
	EXPECT_EQ(a, b);
	ASSERT_GE(a.size(), 2u);
	EXPECT_EQ(a[0].size(), 15u) << "30 pending, the 31st thins the cache";
	EXPECT_EQ(CoreLog::matching(full_line("cam", 30, 30, 30, 31)).size(),
		  1u);
	EXPECT_EQ(CoreLog::matching(full_line("other", 30, 30, 30, 31)).size(),
		  1u);
	// 16 idle entries; each round takes the first and ages the rest, which
	// go after their fifth idle call
	ASSERT_EQ(a.size(), 16u);
	auto cache_after_round = [&](int round) {
		return a[4 + 2 * (round - 1)];
	};
	EXPECT_EQ(cache_after_round(4).size(), 16u);
	EXPECT_EQ(cache_after_round(5).size(), 1u);
	obs_source_release(other);
}

TEST_F(AsyncCache, NullPictureOnlyDeactivates)
{
	Picture pic(16, 16);
	gate->hold();
	obs_source_output_video(source, pic.at(1));
	obs_source_output_video(source, pic.at(2));
	ASSERT_TRUE(state_of(source).active);

	obs_source_output_video(source, nullptr);
	peek_async s = state_of(source);
	EXPECT_FALSE(s.active);
	EXPECT_EQ(pending_timestamps(s), (std::vector<uint64_t>{1, 2}));
	EXPECT_EQ(s.cached, 2u);

	obs_source_output_video(source, pic.at(3));
	s = state_of(source);
	EXPECT_TRUE(s.active);
	EXPECT_EQ(pending_timestamps(s), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(AsyncCache, ClearOnRequestFreesAllOrEveryOtherEntry)
{
	Picture pic(16, 16);
	gate->hold();
	for (uint64_t ts = 1; ts <= 5; ts++)
		obs_source_output_video(source, pic.at(ts));

	clear_async_source_cache(nullptr, true); // ignored
	clear_async_source_cache(source, true);
	peek_async s = state_of(source);
	expect_all_pending(s, (std::vector<uint64_t>{2, 4}));

	clear_async_source_cache(source, false);
	s = state_of(source);
	EXPECT_EQ(s.cached, 0u);
	EXPECT_EQ(s.pending, 0u);

	obs_source_output_video(source, pic.at(6));
	EXPECT_EQ(pending_timestamps(state_of(source)),
		  (std::vector<uint64_t>{6}));
}

TEST_F(AsyncCache, GreyPicturesAreCachedAsBgrx)
{
	Picture grey(4, 2, VIDEO_FORMAT_Y800);
	for (size_t i = 0; i < grey.pixels.size(); i++)
		grey.pixels[i] = (uint8_t)(0x10 * i + 1);
	gate->hold();
	obs_source_output_video(source, grey.at(1));

	uint8_t pixels[4 * 4 * 2];
	video_format format = VIDEO_FORMAT_NONE;
	ASSERT_TRUE(
		peek_cached_pixels(source, 0, pixels, sizeof(pixels), &format));
	EXPECT_EQ(format, VIDEO_FORMAT_BGRX);
	for (size_t i = 0; i < grey.pixels.size(); i++) {
		const uint8_t g = grey.pixels[i];
		EXPECT_EQ(std::vector<uint8_t>(pixels + 4 * i,
					       pixels + 4 * i + 4),
			  (std::vector<uint8_t>{g, g, g, 0xFF}))
			<< "pixel " << i;
	}
}

TEST_F(AsyncCache, FrameWordsReachTheAsyncFilter)
{
	obs_source_t *filter =
		obs_source_create_private(kFilterId, "words", nullptr);
	ASSERT_NE(filter, nullptr);
	obs_source_filter_add(source, filter);

	struct Words {
		uint64_t reserved;
		uint64_t effect_flags;
	};
	// a cache entry is reused for later pictures: its words must follow
	const Words cases[] = {{0x1122334455667788ull, 0x1F},
			       {0, 4},
			       {UINT64_MAX, 0},
			       {7, 0x8000000000000010ull}};

	Picture pic(16, 16);
	uint64_t ts = 1000;
	for (const Words &w : cases) {
		SCOPED_TRACE("flags " + std::to_string(w.effect_flags));
		{
			std::lock_guard<std::mutex> lock(seen_mutex);
			seen.clear();
		}
		pic.frame.reserved = w.reserved;
		pic.frame.effect_flags = w.effect_flags;
		obs_source_output_video(source, pic.at(++ts));
		ASSERT_NO_FATAL_FAILURE(drain());
		gate->release();

		std::lock_guard<std::mutex> lock(seen_mutex);
		ASSERT_EQ(seen.size(), 1u);
		EXPECT_EQ(seen[0].timestamp, ts);
		EXPECT_EQ(seen[0].reserved, w.reserved);
		EXPECT_EQ(seen[0].effect_flags, w.effect_flags);
	}
	EXPECT_EQ(state_of(source).cached, 1u)
		<< "one entry served every picture";

	obs_source_filter_remove(source, filter);
	obs_source_release(filter);
}

namespace {

// The transparent-huge-page line of the mapping that holds `address`, as
// /proc/self/smaps reports it; -1 when not found.
int thp_eligible_at(const void *address)
{
	FILE *smaps = fopen("/proc/self/smaps", "r");
	if (!smaps)
		return -1;
	const auto at = (uintptr_t)address;
	char line[512];
	bool inside = false;
	int eligible = -1;
	while (fgets(line, sizeof(line), smaps)) {
		unsigned long start, end;
		if (sscanf(line, "%lx-%lx ", &start, &end) == 2)
			inside = start <= at && at < end;
		else if (inside &&
			 sscanf(line, "THPeligible: %d", &eligible) == 1)
			break;
	}
	fclose(smaps);
	return eligible;
}

bool huge_pages_offered()
{
	FILE *mode = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
	if (!mode)
		return false;
	char text[128] = "";
	bool offered = fgets(text, sizeof(text), mode) &&
		       !strstr(text, "[never]");
	fclose(mode);
	return offered;
}

} // namespace

// Every first write into a fresh frame used to fault once per 4 kB (2,025
// times for a 1080p RGBA frame, each dear under a hypervisor): large frames
// lie on 2 MB pages the kernel may back with huge pages, and go with bfree
// like any other block.
TEST(VideoFrameMemory, LargeFramesLieOnHugePageBlocksAndGoWithBfree)
{
	struct Case {
		enum video_format format;
		uint32_t width, height;
		size_t bytes; // what the planes take
		bool large;   // starts a 2 MB page
	};
	const Case cases[] = {
		{VIDEO_FORMAT_RGBA, 1920, 1080, 1920 * 1080 * 4, true},
		{VIDEO_FORMAT_I420, 1920, 1080, 1920 * 1080 * 3 / 2, true},
		{VIDEO_FORMAT_RGBA, 3840, 2160, 3840 * 2160 * 4, true},
		{VIDEO_FORMAT_RGBA, 64, 64, 64 * 64 * 4, false},
	};
	const uintptr_t page = (uintptr_t)2 << 20;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.width) + "x" +
			     std::to_string(c.height) + " format " +
			     std::to_string((int)c.format));
		struct video_frame frame;
		video_frame_init(&frame, c.format, c.width, c.height);
		ASSERT_NE(frame.data[0], nullptr);
		// the whole frame is ours to write, and bfree gives back the
		// block the allocator made (AddressSanitizer watches both)
		memset(frame.data[0], 0x5a, c.bytes);
		const auto block = (uintptr_t)frame.data[0] -
				   (uintptr_t)base_get_alignment();
		if (c.large) {
			EXPECT_EQ(block % page, 0u);
			if (huge_pages_offered())
				EXPECT_EQ(thp_eligible_at(frame.data[0]), 1);
		}
		video_frame_free(&frame);
	}
}
