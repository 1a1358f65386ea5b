// The source's output path without a running core: stamps on an injected
// clock, conversion and the state codes that pictures write to the host.
#include "flv_capture_output.h"
#include "flv_capture_pipe.h"

extern "C" {
#include <libavutil/frame.h>
}
#include <gtest/gtest.h>
#include <peers/files.h>
#include <util/base.h>
#include <winobj_pipe.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t T = 1000000 * kMs;  // a monotonic time well after boot

// Each step: presentation time, arrival on the clock, expected stamp.
struct StampStep {
    const char* what;
    int64_t pts_ms;
    uint64_t now_ns;
    uint64_t stamp_ns;
};

TEST(FlvCaptureStamp, FollowsTheStreamAndReanchors) {
    const StampStep steps[] = {
        {"first picture: 50 ms in the past", 5000, T, T - 50 * kMs},
        {"40 ms later in the stream, 0.3 s later in time", 5040, T + 300 * kMs, T - 10 * kMs},
        // a thread that keeps up: each picture on time
        {"on time, within the second", 5600, T + 600 * kMs, T + 550 * kMs},
        {"a second on, on time: re-anchored, still 50 ms in the past", 6100, T + 1100 * kMs,
         T + 1050 * kMs},
        {"within the new second", 6200, T + 1200 * kMs, T + 1150 * kMs},
        // A publisher that reconnected within the second starts again
        // from a smaller presentation time.
        {"backwards by less than the anchor", 6150, T + 1300 * kMs, T + 1250 * kMs},
        {"backwards past the anchor and the clock", 20, T + 1400 * kMs, T + 1350 * kMs},
        {"and on from there", 60, T + 1420 * kMs, T + 1390 * kMs},
    };
    flv_capture_anchor anchor = {};
    for (const auto& s : steps)
        EXPECT_EQ(flv_capture_stamp(&anchor, s.pts_ms, s.now_ns), s.stamp_ns) << s.what;
}

// A decode thread that falls behind hands pictures over late; their stamps
// keep the stream's own spacing instead of moving with the delay, which
// would hold the following pictures in the core until its list overflows.
TEST(FlvCaptureStamp, TheDelayOfAThreadThatFallsBehindStaysOutOfTheStamps) {
    const StampStep steps[] = {
        {"first picture", 0, T, T - 50 * kMs},
        {"300 ms late", 500, T + 800 * kMs, T + 450 * kMs},
        {"370 ms late a second on: forward by 20 ms, not by the delay", 1001, T + 1371 * kMs,
         T + 971 * kMs},
        {"on time against the moved timeline", 1500, T + 1520 * kMs, T + 1470 * kMs},
        {"70 ms early", 2000, T + 1950 * kMs, T + 1970 * kMs},
        {"a second on: back by all of the 70 ms", 2600, T + 2600 * kMs, T + 2500 * kMs},
        {"more than a second late", 2610, T + 3580 * kMs, T + 2510 * kMs},
        {"so for a whole second: the timeline starts afresh", 2800, T + 4000 * kMs, T + 3950 * kMs},
        {"and on from there", 2833, T + 4033 * kMs, T + 3983 * kMs},
    };
    flv_capture_anchor anchor = {};
    for (const auto& s : steps)
        EXPECT_EQ(flv_capture_stamp(&anchor, s.pts_ms, s.now_ns), s.stamp_ns) << s.what;
}

// ---- through the callbacks, with the host's pipe -------------------------

// The core's cache, as the RTMP road writes into it: the program's own
// reserve and hand-over calls are linked in place of the core's.
struct FakeCache {
    std::vector<uint8_t> pixels;
    obs_source_frame frame = {};
    bool full = false;            // the core drops the next picture
    bool room_comes = false;      // a wait on a full list sees the video thread take pictures
    std::vector<uint64_t> waits;  // the time-outs of the waits for room
    std::function<void()> while_writing;  // runs while a picture is written
    std::vector<obs_source_frame> handed;
    std::vector<std::vector<uint8_t>> handed_pixels;
    int released = 0;
};
FakeCache cache;
// each row ends in room the converter must leave alone
constexpr uint32_t kRowSlack = 32;

}  // namespace

extern "C" obs_source_frame* obs_source_reserve_video_max_async_frame(obs_source_t*,
                                                                      const obs_source_frame* d,
                                                                      int max_async,
                                                                      int max_unused) {
    EXPECT_EQ(max_async, 16);
    EXPECT_EQ(max_unused, 8);
    if (cache.while_writing)
        cache.while_writing();
    if (cache.full)
        return nullptr;
    cache.frame = *d;
    cache.frame.linesize[0] = d->width * 4 + kRowSlack;
    cache.pixels.assign((size_t)cache.frame.linesize[0] * d->height, 0xEE);
    cache.frame.data[0] = cache.pixels.data();
    return &cache.frame;
}

extern "C" bool obs_source_wait_async_room(obs_source_t*, int max_async, uint64_t timeout_ns) {
    EXPECT_EQ(max_async, 16);
    cache.waits.push_back(timeout_ns);
    if (cache.full && cache.room_comes && timeout_ns > 0)
        cache.full = false;
    return !cache.full;
}

extern "C" void obs_source_output_reserved_video(obs_source_t*, obs_source_frame* frame) {
    EXPECT_EQ(frame, &cache.frame);
    cache.handed.push_back(*frame);
    cache.handed_pixels.push_back(cache.pixels);
}

extern "C" void obs_source_release_reserved_video(obs_source_t*, obs_source_frame*) {
    cache.released++;
}

namespace {

uint64_t fake_now;
uint64_t fake_clock() {
    return fake_now;
}

class FlvCaptureOutput : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("WINOBJ_DIR", dir_.path().c_str(), 1);
        char name[PIPE_NAME_SIZE];
        pipe_build_name(name, PIPE_NAME_PHONE_STREAM);
        ASSERT_EQ(winobj_pipe_create(name, &host_), 0);
        ctx_.clock_ns = fake_clock;
        pthread_mutex_init(&ctx_.state_mutex, nullptr);
        ASSERT_TRUE(pipe_client_open(&ctx_.phone_pipe, PIPE_NAME_PHONE_STREAM));
        ASSERT_EQ(winobj_pipe_accept(host_, 5000), 0);
    }
    void TearDown() override {
        cache = FakeCache();
        flv_capture_free_conversion(&ctx_);
        winobj_pipe_close(ctx_.phone_pipe);
        winobj_pipe_close(host_);
        pthread_mutex_destroy(&ctx_.state_mutex);
        for (AVFrame* f : frames_)
            av_frame_free(&f);
    }

    AVFrame* picture(int width, int height) {
        AVFrame* f = av_frame_alloc();
        f->width = width;
        f->height = height;
        f->format = AV_PIX_FMT_YUV420P;
        if (width > 0 && height > 0) {
            EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
            for (int p = 0; p < 3; p++)
                memset(f->data[p], p ? 128 : 100,
                       (size_t)f->linesize[p] * (p ? (height + 1) / 2 : height));
        }
        frames_.push_back(f);
        return f;
    }

    std::vector<int32_t> codes() {
        std::vector<int32_t> out;
        for (;;) {
            uint8_t b[8];
            size_t n = 0;
            if (winobj_pipe_read(host_, b, sizeof(b), &n, 0) != 0)
                return out;
            EXPECT_EQ(n, 4u);
            out.push_back((int32_t)(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24));
        }
    }

    flv_capture_context ctx_ = {};
    bool changed_ = false;
    winobj_pipe* host_ = nullptr;
    peers::TempDir dir_{"flv-output"};
    std::vector<AVFrame*> frames_;
};

TEST_F(FlvCaptureOutput, PicturesWriteCodesOnceAndLandscapeOnce) {
    fake_now = T;
    flv_capture_onVideoFrame(&ctx_, picture(360, 640), 1000);
    ASSERT_EQ(cache.handed.size(), 1u);
    EXPECT_EQ(cache.handed.back().timestamp, T - 50 * kMs);
    flv_capture_onVideoFrame(&ctx_, picture(360, 640), 1033);
    EXPECT_EQ(codes(), (std::vector<int32_t>{2})) << "portrait: no 3";
    ASSERT_EQ(cache.handed.size(), 2u);
    EXPECT_EQ(cache.handed.back().width, 360u);
    EXPECT_EQ(cache.handed.back().height, 640u);
    EXPECT_EQ(cache.handed.back().format, VIDEO_FORMAT_RGBA);
    EXPECT_EQ(cache.handed.back().timestamp, T - 17 * kMs);

    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1066);
    flv_capture_onVideoFrame(&ctx_, picture(360, 640), 1100);
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1133);
    EXPECT_EQ(codes(), (std::vector<int32_t>{3}))
        << "the first landscape picture, once in the source's life";
    EXPECT_EQ(cache.handed.back().width, 640u);

    flv_capture_onVideoFrame(&ctx_, nullptr, 0);
    flv_capture_onVideoFrame(&ctx_, nullptr, 0);
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 2000);
    EXPECT_EQ(codes(), (std::vector<int32_t>{4, 2}));
}

// The RTMP road writes each picture once, straight into the core's cache
// frame, with the colours the copying road (swscale) gives, within rounding;
// the cache's row padding is left alone. (swscale's fast path rounds to
// fewer bits, hence a few steps apart.)
TEST_F(FlvCaptureOutput, PicturesAreConvertedIntoTheCoresCache) {
    for (int format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P}) {
        AVFrame* f = picture(96, 50);
        f->format = format;
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < (p ? 25 : 50); y++)
                for (int x = 0; x < (p ? 48 : 96); x++)
                    f->data[p][y * f->linesize[p] + x] = (uint8_t)(x * 5 + y * 3 + p * 70);
        fake_now = T;
        flv_capture_output_picture_in_place(&ctx_, f, 1234, &changed_);
        ASSERT_EQ(cache.handed.size(), 1u) << format;
        EXPECT_EQ(cache.handed[0].timestamp, 1234u);
        const std::vector<uint8_t>& got = cache.handed_pixels[0];
        const uint32_t stride = cache.frame.linesize[0];

        flv_capture_output_picture(&ctx_, f, 1234, &changed_);  // swscale, into the context
        int worst = 0;
        for (int y = 0; y < 50; y++) {
            for (int x = 0; x < 96 * 4; x++) {
                int d = (int)got[(size_t)y * stride + x] -
                        (int)ctx_.rgba_data[0][y * ctx_.rgba_linesize[0] + x];
                worst = std::max(worst, std::abs(d));
            }
            for (uint32_t x = 96 * 4; x < stride; x++)
                ASSERT_EQ(got[(size_t)y * stride + x], 0xEE) << "row padding written";
        }
        EXPECT_LE(worst, 4) << "format " << format;
        cache = FakeCache();
    }
}

TEST_F(FlvCaptureOutput, PictureThatCannotBeConvertedIsDropped) {
    fake_now = T;
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1000);
    ASSERT_EQ(cache.handed.size(), 1u);
    flv_capture_onVideoFrame(&ctx_, picture(0, 360), 1033);
    EXPECT_EQ(cache.handed.size(), 1u) << "nothing handed over";
    EXPECT_EQ(ctx_.sws, nullptr);
    // a picture the core's full list drops is not written
    cache.full = true;
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1066);
    EXPECT_EQ(cache.handed.size(), 1u);
    cache.full = false;
    flv_capture_onVideoFrame(&ctx_, picture(320, 180), 1100);
    ASSERT_EQ(cache.handed.size(), 2u);
    EXPECT_EQ(cache.handed.back().width, 320u);
    EXPECT_EQ(cache.released, 0);
}

// The core's video thread, starved on a busy machine, leaves its pending
// list full for a moment: the decode thread waits for room (bounded) rather
// than lose the picture; a list that stays full leaves it to the core's
// rule. The stream's end logs what became of its pictures.
std::vector<std::string> log_lines;
void KeepLog(int, const char* format, va_list args, void*) {
    char line[512];
    vsnprintf(line, sizeof(line), format, args);
    log_lines.push_back(line);
}

TEST_F(FlvCaptureOutput, APictureWaitsForRoomInAFullListAndTheStreamsEndSaysWhatBecameOfIt) {
    fake_now = T;
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1000);
    EXPECT_EQ(cache.waits, (std::vector<uint64_t>{0})) << "room at once: no waiting";

    cache.full = true;
    cache.room_comes = true;
    cache.waits.clear();
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1033);
    EXPECT_EQ(cache.waits, (std::vector<uint64_t>{0, FLV_CAPTURE_ROOM_WAIT_NS}));
    ASSERT_EQ(cache.handed.size(), 2u) << "handed over once the video thread made room";

    cache.full = true;
    cache.room_comes = false;
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1066);
    EXPECT_EQ(cache.handed.size(), 2u) << "a list that stays full drops it";
    cache.full = false;
    flv_capture_onVideoFrame(&ctx_, picture(0, 360), 1100);  // cannot be converted

    log_lines.clear();
    base_set_log_handler(KeepLog, nullptr);
    flv_capture_onVideoFrame(&ctx_, nullptr, 0);
    base_set_log_handler(nullptr, nullptr);
    const std::string expected =
        "[FLV-CAPTURE] stream ended: 4 pictures decoded, 2 handed to the core, 2 waited for room "
        "in its pending list, 1 refused by it (the list stayed full), 1 not converted";
    bool logged = false;
    for (const std::string& line : log_lines)
        logged = logged || line.find(expected) != std::string::npos;
    EXPECT_TRUE(logged) << "no line with: " << expected;
    EXPECT_EQ(ctx_.video_counts.decoded, 0u) << "the next stream counts afresh";
}

// A connection that closes without a picture (a port scan, bytes that are
// no RTMP) ended no stream the host saw: 4 only after a picture.
TEST_F(FlvCaptureOutput, StreamEndIsWrittenOnlyAfterAPicture) {
    fake_now = T;
    flv_capture_onVideoFrame(&ctx_, nullptr, 0);
    EXPECT_TRUE(codes().empty()) << "the first connection showed nothing";
    flv_capture_onVideoFrame(&ctx_, picture(360, 640), 1000);
    flv_capture_onVideoFrame(&ctx_, nullptr, 0);
    EXPECT_EQ(codes(), (std::vector<int32_t>{2, 4}));
    flv_capture_write_state(&ctx_, FLV_CAPTURE_STATE_DEACTIVATED);
    flv_capture_onVideoFrame(&ctx_, nullptr, 0);
    EXPECT_EQ(codes(), (std::vector<int32_t>{5})) << "a later empty connection neither";
}

// After 5 only 2 (a picture handed over again) or 6 follow: a picture whose
// hand-over a deactivation or the destroy overtakes must not write its 3
// right after the 5.
TEST_F(FlvCaptureOutput, APictureInFlightKeepsTheStateRule) {
    fake_now = T;
    cache.while_writing = [&] { flv_capture_write_state(&ctx_, FLV_CAPTURE_STATE_DEACTIVATED); };
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1000);
    EXPECT_EQ(codes(), (std::vector<int32_t>{2, 5, 2, 3})) << "hidden while handed over";

    ctx_.landscape_reported = false;
    cache.while_writing = [&] { flv_capture_write_closing(&ctx_); };
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1033);
    cache.while_writing = nullptr;
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1066);
    flv_capture_onVideoFrame(&ctx_, nullptr, 0);
    flv_capture_write_state(&ctx_, FLV_CAPTURE_STATE_DESTROYED);
    EXPECT_EQ(codes(), (std::vector<int32_t>{5, 6})) << "destroyed while handed over";
}

TEST_F(FlvCaptureOutput, SoundIsStampedOnItsOwnAnchors) {
    AVFrame* f = av_frame_alloc();
    frames_.push_back(f);
    f->format = AV_SAMPLE_FMT_FLTP;
    f->nb_samples = 1024;
    f->sample_rate = 48000;
    av_channel_layout_default(&f->ch_layout, 2);
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);

    fake_now = T;
    flv_capture_onAudioFrame(&ctx_, f, 7000);
    EXPECT_EQ(ctx_.audio_out.timestamp, T - 50 * kMs);
    EXPECT_EQ(ctx_.audio_out.speakers, SPEAKERS_STEREO);
    EXPECT_EQ(ctx_.audio_out.format, AUDIO_FORMAT_FLOAT_PLANAR);
    EXPECT_EQ(ctx_.audio_out.frames, 1024u);
    EXPECT_EQ(ctx_.audio_out.samples_per_sec, 48000u);
    EXPECT_EQ(ctx_.audio_out.data[1], f->data[1]);
    fake_now = T + 100 * kMs;
    flv_capture_onAudioFrame(&ctx_, f, 100);  // reconnected publisher
    EXPECT_EQ(ctx_.audio_out.timestamp, T + 50 * kMs);
    EXPECT_EQ(ctx_.video_anchor.wall_base_ns, 0u) << "pictures untouched";

    // a layout the core has no name for is refused
    av_channel_layout_uninit(&f->ch_layout);
    av_channel_layout_default(&f->ch_layout, 7);
    ctx_.audio_out.timestamp = 0;
    flv_capture_onAudioFrame(&ctx_, f, 200);
    EXPECT_EQ(ctx_.audio_out.timestamp, 0u);
    EXPECT_TRUE(codes().empty()) << "sound writes no codes";
}

}  // namespace
