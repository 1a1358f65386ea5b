// The source's output path without a running core: stamps on an injected
// clock, conversion and the state codes that pictures write to the host.
#include "flv_capture_output.h"
#include "flv_capture_pipe.h"

extern "C" {
#include <libavutil/frame.h>
}
#include <gtest/gtest.h>
#include <peers/files.h>
#include <winobj_pipe.h>

#include <cstdlib>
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
        {"1.2 s after the anchor: re-anchored on arrival", 5100, T + 1200 * kMs, T + 1150 * kMs},
        {"within the new second", 5200, T + 1250 * kMs, T + 1250 * kMs},
        // A publisher that reconnected within the second starts again
        // from a smaller presentation time.
        {"backwards by less than the anchor", 5150, T + 1300 * kMs, T + 1250 * kMs},
        {"backwards past the anchor and the clock", 20, T + 1400 * kMs, T + 1350 * kMs},
        {"and on from there", 60, T + 1420 * kMs, T + 1390 * kMs},
    };
    flv_capture_anchor anchor = {};
    for (const auto& s : steps)
        EXPECT_EQ(flv_capture_stamp(&anchor, s.pts_ms, s.now_ns), s.stamp_ns) << s.what;
}

// ---- through the callbacks, with the host's pipe -------------------------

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
    winobj_pipe* host_ = nullptr;
    peers::TempDir dir_{"flv-output"};
    std::vector<AVFrame*> frames_;
};

TEST_F(FlvCaptureOutput, PicturesWriteCodesOnceAndLandscapeOnce) {
    fake_now = T;
    flv_capture_onVideoFrame(&ctx_, picture(360, 640), 1000);
    EXPECT_EQ(ctx_.video_frame.timestamp, T - 50 * kMs);
    flv_capture_onVideoFrame(&ctx_, picture(360, 640), 1033);
    EXPECT_EQ(codes(), (std::vector<int32_t>{2})) << "portrait: no 3";
    EXPECT_EQ(ctx_.video_frame.width, 360u);
    EXPECT_EQ(ctx_.video_frame.format, VIDEO_FORMAT_RGBA);
    EXPECT_EQ(ctx_.video_frame.timestamp, T - 17 * kMs);

    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1066);
    flv_capture_onVideoFrame(&ctx_, picture(360, 640), 1100);
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1133);
    EXPECT_EQ(codes(), (std::vector<int32_t>{3}))
        << "the first landscape picture, once in the source's life";
    EXPECT_EQ(ctx_.video_frame.width, 640u);
    EXPECT_EQ(ctx_.video_frame.linesize[0], 640u * 4);

    flv_capture_onVideoFrame(&ctx_, nullptr, 0);
    flv_capture_onVideoFrame(&ctx_, nullptr, 0);
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 2000);
    EXPECT_EQ(codes(), (std::vector<int32_t>{4, 2}));
}

TEST_F(FlvCaptureOutput, PictureThatCannotBeConvertedIsDropped) {
    fake_now = T;
    flv_capture_onVideoFrame(&ctx_, picture(640, 360), 1000);
    uint8_t* before = ctx_.video_frame.data[0];
    ASSERT_NE(before, nullptr);
    ctx_.video_frame.timestamp = 0;
    flv_capture_onVideoFrame(&ctx_, picture(0, 360), 1033);
    EXPECT_EQ(ctx_.video_frame.timestamp, 0u) << "nothing handed over";
    EXPECT_EQ(ctx_.sws, nullptr);
    EXPECT_EQ(ctx_.conv_width, 0);
    // the next good picture configures afresh
    flv_capture_onVideoFrame(&ctx_, picture(320, 180), 1066);
    EXPECT_EQ(ctx_.video_frame.width, 320u);
    EXPECT_NE(ctx_.video_frame.timestamp, 0u);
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
