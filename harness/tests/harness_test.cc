// The harness's test source, probe filter and records in a headless core:
// frames against ffmpeg's decoding of the same pictures, probes on either
// side of a filter that changes and drops frames, and the report hook and
// log as the core's callers use them.
#include <core_harness.h>
#include <core_test_environment.hpp>
#include <obs.h>

#include <gtest/gtest.h>
#include <peers/clip.h>
#include <peers/files.h>
#include <peers/wait.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Milliseconds on the same realtime clock the frame timestamps are compared against.
uint64_t wall_ms()
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}

// A frames source on output channel 0 with a probe behind it.
struct Rig {
	obs_source_t *frames = nullptr;
	obs_source_t *probe = nullptr;

	// The frames source is put on output channel 0, and the probe is added as its only filter. The
	// Rig holds one reference to each.
	explicit Rig(obs_data_t *settings)
	{
		frames = core_harness_show_source("harness_frames_source",
						  "frames", settings);
		probe = obs_source_create("harness_probe_filter", "probe",
					  nullptr, nullptr);
		obs_source_filter_add(frames, probe);
	}
	// The source comes off the output channel before its filter is removed and both references are
	// released.
	~Rig()
	{
		obs_set_output_source(0, nullptr);
		obs_source_filter_remove(frames, probe);
		obs_source_release(probe);
		obs_source_release(frames);
	}
	// Waits up to 20 s for count frames, then copies frames 0 to count-1. Any index the probe has
	// already evicted is skipped, so the result can be shorter than count, which callers assert
	// against. The copies belong to the caller and must go through free_frames.
	std::vector<core_harness_probed_frame> frames_seen(uint64_t count)
	{
		std::vector<core_harness_probed_frame> out;
		EXPECT_TRUE(core_harness_probe_wait(probe, count, 20000));
		for (uint64_t i = 0; i < count; i++) {
			core_harness_probed_frame f;
			if (core_harness_probe_frame(probe, i, &f))
				out.push_back(f);
		}
		return out;
	}
};

void free_frames(std::vector<core_harness_probed_frame> &frames)
{
	for (auto &f : frames)
		core_harness_probed_frame_free(&f);
	frames.clear();
}

// An absent plane has a null pointer and size 0, which gives an empty vector.
std::vector<uint8_t> plane(const core_harness_probed_frame &f, int i)
{
	return std::vector<uint8_t>(f.data[i], f.data[i] + f.size[i]);
}

// An ffmpeg filter graph is rendered to a PNG in dir. A failure is reported with ffmpeg's errors,
// but the path is returned anyway.
std::string make_png(const peers::TempDir &dir, const std::string &name,
		     const std::string &source)
{
	std::string errors;
	const std::string path = dir.File(name);
	EXPECT_TRUE(peers::MakePng(source, path, "rgba", &errors)) << errors;
	return path;
}

TEST(FramesSource, FramesCarryThePictureTheirNumberFlagsAndAWallClockStamp)
{
	peers::TempDir dir;
	const std::string png = make_png(dir, "bars.png", "testsrc=size=64x48");
	const peers::Bytes expected = peers::DecodePicture(png, "bgra");
	ASSERT_EQ(expected.size(), 64u * 48 * 4);

	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "paths", png.c_str());
	// A value above 32 bits, to show the whole 64-bit field reaches the frame.
	obs_data_set_int(settings, "effect_flags", 0x1000000013LL);
	// Frames are stamped 40 ms in the past, so each stamp must fall between before - 40 and after
	// - 40.
	obs_data_set_int(settings, "past_ms", 40);
	obs_data_set_bool(settings, "flip", true);
	const uint64_t before = wall_ms();
	Rig rig(settings);
	obs_data_release(settings);
	std::vector<core_harness_probed_frame> seen = rig.frames_seen(5);
	const uint64_t after = wall_ms();
	ASSERT_EQ(seen.size(), 5u);
	uint64_t last_number = 0;
	for (const auto &f : seen) {
		EXPECT_EQ(f.format, VIDEO_FORMAT_BGRA);
		EXPECT_EQ(f.width, 64u);
		EXPECT_EQ(f.height, 48u);
		EXPECT_TRUE(f.flip);
		EXPECT_EQ(f.effect_flags, 0x1000000013ULL);
		// reserved carries the frame's number. It must rise from one probed frame to the next, but
		// gaps are allowed.
		EXPECT_GT(f.reserved, last_number) << "numbered upwards";
		last_number = f.reserved;
		EXPECT_GE(f.timestamp, before - 40);
		EXPECT_LE(f.timestamp, after - 40);
		EXPECT_EQ(f.linesize[0], 64u * 4);
		EXPECT_TRUE(
			plane(f, 0) ==
			std::vector<uint8_t>(expected.begin(), expected.end()));
	}
	// The source has sent at least as many frames as the highest number the probe saw.
	EXPECT_GE(core_harness_frames_sent(rig.frames), last_number);
	free_frames(seen);
}

TEST(FramesSource, BgrxKeepsTheFourthByteAndI420FollowsFfmpegsConversion)
{
	peers::TempDir dir;
	// Smooth gradients, half transparent: chroma subsampling leaves
	// nothing to tell two converters apart but their matrices.
	const std::string png = make_png(
		dir, "translucent.png",
		"color=size=64x48,format=rgba,geq=r='X*3':g='Y*4':b='200-X':a=128");
	const peers::Bytes bgra = peers::DecodePicture(png, "bgra");
	const peers::Bytes yuv = peers::DecodePicture(png, "yuv420p");
	ASSERT_EQ(bgra.size(), 64u * 48 * 4);
	ASSERT_EQ(yuv.size(), 64u * 48 * 3 / 2);
	ASSERT_EQ(bgra[3], 128) << "the picture is half transparent";

	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "paths", png.c_str());
	// BGRX must keep the picture's alpha byte of 128 as it is, so the whole plane still equals
	// ffmpeg's BGRA decoding.
	obs_data_set_int(settings, "format", VIDEO_FORMAT_BGRX);
	Rig rig(settings);
	std::vector<core_harness_probed_frame> seen = rig.frames_seen(2);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[1].format, VIDEO_FORMAT_BGRX);
	EXPECT_TRUE(plane(seen[1], 0) ==
		    std::vector<uint8_t>(bgra.begin(), bgra.end()));
	free_frames(seen);

	// settings is still held here, and it is released only after the update has been handed over.
	obs_data_set_int(settings, "format", VIDEO_FORMAT_I420);
	obs_source_update(rig.frames, settings);
	obs_data_release(settings);
	// Frames sent before the update are still in the probe's ring, so the wait polls the newest
	// one until it is I420. Copies in other formats are freed. The I420 copy is kept in seen so it
	// is freed along with the rest.
	ASSERT_TRUE(peers::WaitUntil(
		[&] {
			uint64_t n = core_harness_probe_count(rig.probe);
			core_harness_probed_frame f;
			if (n == 0 ||
			    !core_harness_probe_frame(rig.probe, n - 1, &f))
				return false;
			bool i420 = f.format == VIDEO_FORMAT_I420;
			if (i420) {
				seen.push_back(f);
			} else {
				core_harness_probed_frame_free(&f);
			}
			return i420;
		},
		20s));
	const core_harness_probed_frame &f = seen.back();
	ASSERT_EQ(f.linesize[0], 64u);
	ASSERT_EQ(f.linesize[1], 32u);
	ASSERT_EQ(f.linesize[2], 32u);
	// ffmpeg's yuv420p buffer is packed: 64 * 48 = 3072 bytes of Y, then 32 * 24 = 768 bytes each
	// of U and V.
	const size_t offsets[3] = {0, 64 * 48, 64 * 48 + 32 * 24};
	int largest = 0;
	for (int p = 0; p < 3; p++) {
		ASSERT_EQ(f.size[p], p == 0 ? 64u * 48 : 32u * 24);
		for (size_t i = 0; i < f.size[p]; i++)
			largest = std::max(largest,
					   std::abs(int(f.data[p][i]) -
						    int(yuv[offsets[p] + i])));
	}
	// The largest absolute byte difference over all three planes must be at most 2.
	EXPECT_LE(largest, 2) << "against ffmpeg's BT.601 limited range";
	free_frames(seen);
}

TEST(FramesSource, PicturesFollowEachOtherAndRawFilesAreRead)
{
	peers::TempDir dir;
	const std::string png = make_png(dir, "big.png", "testsrc=size=80x60");
	// A 32x16 BGRA picture whose bytes are i * 7 modulo 256, so it is unlike the PNG and easy to
	// recognise.
	std::vector<uint8_t> raw(32 * 16 * 4);
	for (size_t i = 0; i < raw.size(); i++)
		raw[i] = (uint8_t)(i * 7);
	ASSERT_TRUE(peers::WriteFile(dir.File("small.bgra"),
				     peers::Bytes(raw.begin(), raw.end())));

	obs_data_t *settings = obs_data_create();
	// The paths are separated by newlines and shown in the order given.
	obs_data_set_string(settings, "paths",
			    (dir.File("small.bgra") + "\n" + png).c_str());
	obs_data_set_int(settings, "raw_width", 32);
	obs_data_set_int(settings, "raw_height", 16);
	// The loop below expects the raw picture for frame numbers 1 to 3 and the PNG for every later
	// number up to the limit of 8.
	obs_data_set_int(settings, "frames_per_picture", 3);
	obs_data_set_int(settings, "limit", 8);
	Rig rig(settings);
	obs_data_release(settings);
	ASSERT_TRUE(peers::WaitUntil(
		[&] { return core_harness_frames_sent(rig.frames) == 8; },
		20s));
	// After the limit is reached, the source must send nothing more, even after 200 ms.
	std::this_thread::sleep_for(200ms);
	EXPECT_EQ(core_harness_frames_sent(rig.frames), 8u) << "the limit";

	// The unbuffered core may pass over a frame, but it shows the last one
	// sent at its next tick, however late that tick comes on a busy machine.
	const auto probed_last = [&] {
		const uint64_t n = core_harness_probe_count(rig.probe);
		core_harness_probed_frame f;
		if (n == 0 || !core_harness_probe_frame(rig.probe, n - 1, &f))
			return false;
		const bool last = f.reserved == 8;
		core_harness_probed_frame_free(&f);
		return last;
	};
	ASSERT_TRUE(peers::WaitUntil(probed_last, 20s));
	// Every frame that came through shows the picture its number asks for.
	const uint64_t count = core_harness_probe_count(rig.probe);
	// Every index the probe counted must still be kept, or the assert stops the test.
	for (uint64_t i = 0; i < count; i++) {
		core_harness_probed_frame f;
		ASSERT_TRUE(core_harness_probe_frame(rig.probe, i, &f));
		if (f.reserved <= 3) {
			EXPECT_EQ(f.width, 32u);
			EXPECT_TRUE(plane(f, 0) == raw);
		} else {
			EXPECT_EQ(f.width, 80u) << "frame " << f.reserved;
			EXPECT_EQ(f.height, 60u);
		}
		core_harness_probed_frame_free(&f);
	}
}

TEST(FramesSource, HoldsWhileInactiveAndWarnsOfAnUnreadablePicture)
{
	peers::TempDir dir;
	const std::string png = make_png(dir, "p.png", "testsrc=size=16x16");
	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "paths", png.c_str());
	// While inactive, the source must send nothing; this is checked 300 ms after the Rig is built.
	obs_data_set_bool(settings, "active", false);
	Rig rig(settings);
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(core_harness_frames_sent(rig.frames), 0u);
	obs_data_set_bool(settings, "active", true);
	obs_source_update(rig.frames, settings);
	EXPECT_TRUE(core_harness_probe_wait(rig.probe, 1, 20000));

	// The log count is taken before the bad path is set, so only lines written after it are
	// searched.
	const uint64_t lines = core_harness_log_count();
	obs_data_set_string(settings, "paths", dir.File("missing.png").c_str());
	obs_source_update(rig.frames, settings);
	obs_data_release(settings);
	const std::string warning = "harness_frames_source: cannot read the "
				    "picture " +
				    dir.File("missing.png");
	// Looks for a warning-level line whose text equals the expected message exactly.
	bool warned = peers::WaitUntil(
		[&] {
			for (uint64_t i = lines; i < core_harness_log_count();
			     i++) {
				char text[CORE_HARNESS_LOG_LINE_MAX];
				int level = 0;
				if (core_harness_log_line(i, &level, text,
							  sizeof(text)) &&
				    level == LOG_WARNING && warning == text)
					return true;
			}
			return false;
		},
		20s);
	EXPECT_TRUE(warned);
	// After an unreadable picture, the source sends nothing more for the next 300 ms.
	const uint64_t sent = core_harness_frames_sent(rig.frames);
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(core_harness_frames_sent(rig.frames), sent);
}

// A filter for the probes to stand around: drops the frames with odd
// numbers (handing them back to the source, as a dropping filter must) and
// inverts the bytes of the others.
obs_source_frame *drop_odd_video(void *data, obs_source_frame *frame)
{
	// data is the filter's own source, because its create callback returns it.
	obs_source_t *filter = static_cast<obs_source_t *>(data);
	// An odd frame is handed back to the parent source and nullptr is returned, which drops it
	// before any later filter sees it.
	if (frame->reserved % 2 == 1) {
		obs_source_release_frame(obs_filter_get_parent(filter), frame);
		return nullptr;
	}
	// Only plane 0 is inverted, linesize * height bytes, which covers the whole BGRA picture.
	size_t size = (size_t)frame->linesize[0] * frame->height;
	for (size_t i = 0; i < size; i++)
		frame->data[0][i] = (uint8_t)~frame->data[0][i];
	return frame;
}

void register_drop_odd_filter()
{
	static obs_source_info info = {};
	info.id = "test_drop_odd_filter";
	info.type = OBS_SOURCE_TYPE_FILTER;
	info.output_flags = OBS_SOURCE_ASYNC_VIDEO;
	info.get_name = [](void *) { return "drop odd"; };
	// The filter's source is its data, so drop_odd_video can find its parent without any state of
	// its own.
	info.create = [](obs_data_t *, obs_source_t *source) -> void * {
		return source;
	};
	info.destroy = [](void *) {};
	info.filter_video = drop_odd_video;
	obs_register_source(&info);
}

TEST(ProbeFilter, ProbesBeforeAndAfterAFilterSeeWhatItIsGivenAndWhatItReturns)
{
	register_drop_odd_filter();
	peers::TempDir dir;
	const std::string png = make_png(dir, "p.png", "testsrc=size=32x32");
	const peers::Bytes picture = peers::DecodePicture(png, "bgra");
	obs_data_t *settings = obs_data_create();
	obs_data_set_string(settings, "paths", png.c_str());
	obs_data_set_int(settings, "limit", 12);
	// The source starts inactive, so no frame is sent before all three filters are in place.
	obs_data_set_bool(settings, "active", false);
	obs_source_t *frames = core_harness_show_source("harness_frames_source",
							"frames", settings);
	obs_source_t *before = obs_source_create("harness_probe_filter",
						 "before", nullptr, nullptr);
	obs_source_t *dropper = obs_source_create("test_drop_odd_filter",
						  "dropper", nullptr, nullptr);
	obs_source_t *after = obs_source_create("harness_probe_filter", "after",
						nullptr, nullptr);
	// Filters run in the order added: the first probe, then the dropper, then the second probe.
	obs_source_filter_add(frames, before);
	obs_source_filter_add(frames, dropper);
	obs_source_filter_add(frames, after);
	obs_data_set_bool(settings, "active", true);
	obs_source_update(frames, settings);
	obs_data_release(settings);
	ASSERT_TRUE(peers::WaitUntil(
		[&] { return core_harness_frames_sent(frames) == 12; }, 20s));
	// Gives the last frames time to pass all three filters before the probes are read.
	std::this_thread::sleep_for(300ms);

	const uint64_t given = core_harness_probe_count(before);
	ASSERT_GT(given, 1u);
	uint64_t returned = 0;
	// Each even-numbered frame the first probe saw is paired with the next frame in the second
	// probe's sequence.
	for (uint64_t i = 0; i < given; i++) {
		core_harness_probed_frame in;
		ASSERT_TRUE(core_harness_probe_frame(before, i, &in));
		EXPECT_TRUE(
			std::vector<uint8_t>(in.data[0],
					     in.data[0] + in.size[0]) ==
			std::vector<uint8_t>(picture.begin(), picture.end()))
			<< "the probe before saw the frame untouched";
		if (in.reserved % 2 == 0) {
			core_harness_probed_frame out;
			ASSERT_TRUE(core_harness_probe_frame(after, returned,
							     &out));
			EXPECT_EQ(out.reserved, in.reserved);
			// The second probe's copy draws a later number from the shared order counter.
			EXPECT_GT(out.order, in.order);
			// The dropper inverted the bytes, so the first byte is the complement of the one
			// before it.
			EXPECT_EQ(out.data[0][0], (uint8_t)~in.data[0][0]);
			returned++;
			core_harness_probed_frame_free(&out);
		}
		core_harness_probed_frame_free(&in);
	}
	EXPECT_EQ(core_harness_probe_count(after), returned)
		<< "the probe after saw no dropped frame";
	core_harness_probed_frame none;
	// One past the last frame the second probe caught is not kept.
	EXPECT_FALSE(core_harness_probe_frame(after, returned, &none));
	// A source that is not a probe yields false rather than some other filter's data.
	EXPECT_FALSE(core_harness_probe_frame(frames, 0, &none))
		<< "not a probe";

	// The source comes off the output channel before each filter is removed and released.
	obs_set_output_source(0, nullptr);
	for (obs_source_t *filter : {before, dropper, after}) {
		obs_source_filter_remove(frames, filter);
		obs_source_release(filter);
	}
	obs_source_release(frames);
}

// Writes the length of the report's data, read while the report is still in progress.
bool peek_length(const char *, const char *data, int, int, int, int, char *text,
		 size_t size)
{
	snprintf(text, size, "%zu", strlen(data));
	return true;
}

TEST(ReportHook, RecordsEveryReportInOrderWithWhatItsPeekRead)
{
	// Each peek is keyed by event name, and registering it returns true when a slot was found.
	ASSERT_TRUE(
		core_harness_set_report_peek("text", core_harness_report_text));
	ASSERT_TRUE(core_harness_set_report_peek("length", peek_length));
	const uint64_t start = core_harness_report_count();
	// The string is overwritten after the report, so the recorded text proves the peek read it
	// during the call.
	std::string volatile_text = "said once";
	obs_user_report("text", volatile_text.c_str(), 1, 2, 3, 4);
	volatile_text = "overwritten";
	obs_user_report("length", "12345", 0, 0, 0, 0);
	// No peek is set for "plain", and its null data is recorded as it is.
	obs_user_report("plain", nullptr, -1, 0, 0, 7);

	// Four threads send 100 reports each at once; the count must come out exact at 400.
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([] {
			for (int i = 0; i < 100; i++)
				obs_user_report("threaded", nullptr, i, 0, 0,
						0);
		});
	for (auto &t : threads)
		t.join();
	ASSERT_EQ(core_harness_report_count(), start + 3 + 400);

	core_harness_report r;
	ASSERT_TRUE(core_harness_report_get(start, &r));
	EXPECT_STREQ(r.event, "text");
	EXPECT_TRUE(r.peeked);
	EXPECT_STREQ(r.text, "said once") << "read while the report ran";
	EXPECT_EQ(r.kind, 1);
	EXPECT_EQ(r.value, 2);
	EXPECT_EQ(r.value2, 3);
	EXPECT_EQ(r.value3, 4);
	const uint64_t first_order = r.order;
	ASSERT_TRUE(core_harness_report_get(start + 1, &r));
	EXPECT_STREQ(r.text, "5");
	EXPECT_GT(r.order, first_order);
	ASSERT_TRUE(core_harness_report_get(start + 2, &r));
	EXPECT_STREQ(r.event, "plain");
	EXPECT_FALSE(r.peeked);
	EXPECT_EQ(r.data, nullptr);
	EXPECT_EQ(r.kind, -1);
	EXPECT_EQ(r.value3, 7);
	int threaded = 0;
	// The 400 indices after the first three each hold a threaded report, in whatever order the
	// threads ran.
	for (uint64_t i = start + 3; i < start + 403; i++) {
		ASSERT_TRUE(core_harness_report_get(i, &r));
		threaded += std::string(r.event) == "threaded";
	}
	EXPECT_EQ(threaded, 400);
	// No report has that index yet.
	EXPECT_FALSE(core_harness_report_get(start + 403, &r));

	// Clearing a peek with nullptr succeeds, and the next report under that event is recorded
	// unpeeked, at index start+403.
	ASSERT_TRUE(core_harness_set_report_peek("text", nullptr));
	obs_user_report("text", "not peeked", 0, 0, 0, 0);
	ASSERT_TRUE(core_harness_report_get(start + 403, &r));
	EXPECT_FALSE(r.peeked);
}

TEST(CoreLog, KeepsEveryLineWithItsLevel)
{
	const uint64_t start = core_harness_log_count();
	// A debug line is kept with its level even though it is not printed unless verbose output is
	// asked for.
	blog(LOG_INFO, "harness line %d", 1);
	blog(LOG_DEBUG, "harness line %d", 2);
	// The 3000-character line is cut by vsnprintf to CORE_HARNESS_LOG_LINE_MAX - 1 characters plus
	// its terminator.
	blog(LOG_ERROR, "%s", std::string(3000, 'x').c_str());
	ASSERT_EQ(core_harness_log_count(), start + 3);
	char text[CORE_HARNESS_LOG_LINE_MAX];
	int level = 0;
	ASSERT_TRUE(core_harness_log_line(start, &level, text, sizeof(text)));
	EXPECT_STREQ(text, "harness line 1");
	EXPECT_EQ(level, LOG_INFO);
	ASSERT_TRUE(
		core_harness_log_line(start + 1, &level, text, sizeof(text)));
	EXPECT_EQ(level, LOG_DEBUG);
	ASSERT_TRUE(
		core_harness_log_line(start + 2, &level, text, sizeof(text)));
	EXPECT_EQ(strlen(text), (size_t)CORE_HARNESS_LOG_LINE_MAX - 1) << "cut";
	EXPECT_FALSE(
		core_harness_log_line(start + 3, &level, text, sizeof(text)));
}

} // namespace

// The core test environment is registered globally, and GoogleTest takes ownership of it, so it
// wraps every test in this program.
int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	::testing::AddGlobalTestEnvironment(new CoreTestEnvironment);
	return RUN_ALL_TESTS();
}
