// The AirPlay road's pacing and playback on a clock the test sets: which
// pictures are handed over and when, the mapping of the phone's clock, and
// what the SDL callback plays. The core is not running: this program's own
// obs_source_output_video_max_async_frame (linked in place of the core's)
// records what the road hands over.
#include "flv_capture_airplay.h"
#include "flv_capture_output.h"

extern "C" {
#include <libavutil/frame.h>
}
#include <gtest/gtest.h>
#include <obs.h>
#include <peers/wait.h>
#include <util/base.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMs = 1000;               // microseconds
constexpr uint64_t T = 5000000000ull;        // the fake clock's start, us
constexpr uint64_t P = 3900000000000000ull;  // a phone's presentation time

std::atomic<uint64_t> g_now_us{T};
std::atomic<int> g_clock_reads{0};  // how often the road looked at the clock
uint64_t fake_clock() {
    g_clock_reads++;
    return g_now_us.load() * 1000;
}

// The road's log lines, kept for checks.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

void keep_log(int, const char* format, va_list args, void*) {
    char line[1024];
    vsnprintf(line, sizeof(line), format, args);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(line);
}

bool log_has(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    for (auto& l : g_log)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

struct Handed {
    uint64_t timestamp_ns;
};
peers::Notifier g_changes;
std::vector<Handed> g_handed;  // under g_changes.Lock()

}  // namespace

extern "C" void obs_source_output_video_max_async_frame(obs_source_t*,
                                                        const obs_source_frame* frame, int, int) {
    auto lock = g_changes.Lock();
    g_handed.push_back({frame->timestamp});
    g_changes.Notify();
}

namespace {

// An x264 clip of a few pictures, cut into access units (parameter sets
// and SEI go with the picture that follows them).
std::vector<std::vector<uint8_t>> clip_access_units() {
    std::vector<std::vector<uint8_t>> aus;
    FILE* p = popen(
        "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=30 -frames:v 4 "
        "-c:v libx264 -bf 0 -g 30 -pix_fmt yuv420p -f h264 -",
        "r");
    if (!p)
        return aus;
    std::vector<uint8_t> s;
    uint8_t b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof(b), p)) > 0)
        s.insert(s.end(), b, b + n);
    pclose(p);
    std::vector<size_t> starts;  // offsets of 00 00 01
    for (size_t i = 0; i + 3 < s.size(); i++)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1)
            starts.push_back(i);
    size_t au_start = 0;
    for (size_t k = 0; k < starts.size(); k++) {
        int type = s[starts[k] + 3] & 0x1f;
        if (type != 1 && type != 5)
            continue;
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        if (k + 1 < starts.size() && end > 0 && s[end - 1] == 0)
            end--;  // the leading zero of a four-byte start code
        aus.emplace_back(s.begin() + (long)au_start, s.begin() + (long)end);
        au_start = end;
    }
    return aus;
}

AVFrame* picture(int64_t due_us) {
    AVFrame* f = av_frame_alloc();
    f->width = 32;
    f->height = 16;
    f->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(f, 32);
    for (int p = 0; p < 3; p++)
        memset(f->data[p], 90 + p, (size_t)f->linesize[p] * (p ? 8 : 16));
    f->pts = due_us;
    return f;
}

class AirPlayRoad : public ::testing::Test {
protected:
    void SetUp() override {
        g_now_us = T;
        g_clock_reads = 0;
        {
            auto lock = g_changes.Lock();
            g_handed.clear();
        }
        {
            std::lock_guard<std::mutex> lock(g_log_mutex);
            g_log.clear();
        }
        ctx_.clock_ns = fake_clock;
        pthread_mutex_init(&ctx_.state_mutex, nullptr);
        ASSERT_TRUE(flv_capture_airplay_start(&ctx_));
    }
    void TearDown() override {
        flv_capture_airplay_stop(&ctx_);
        flv_capture_free_conversion(&ctx_);
        pthread_mutex_destroy(&ctx_.state_mutex);
    }

    std::vector<Handed> wait_handed(size_t count, int timeout_ms = 10000) {
        g_changes.WaitUntil([&] { return g_handed.size() >= count; },
                            std::chrono::milliseconds(timeout_ms));
        auto lock = g_changes.Lock();
        return g_handed;
    }

    // One mirrored picture through video_process, as the receiver hands it.
    void mirror(const std::vector<uint8_t>& au, uint64_t pts_us) {
        mirror_frame_t f = {};
        f.data = (uint8_t*)malloc(au.size());
        memcpy(f.data, au.data(), au.size());
        f.data_len = (int32_t)au.size();
        f.nal_type = 5;
        f.pts = pts_us;
        video_process(&ctx_, &f);
        EXPECT_EQ(f.data, nullptr) << "the callback owns the data";
    }

    // Until the pacing thread has looked at the clock `count` times in all.
    bool wait_clock_reads(int count) {
        return peers::WaitUntil([&] { return g_clock_reads >= count; }, std::chrono::seconds(10));
    }

    bool wait_unmapped() {
        return peers::WaitUntil(
            [&] {
                uint64_t base, first;
                return !flv_capture_airplay_clock_mapping(&ctx_, &base, &first);
            },
            std::chrono::seconds(5));
    }

    // One chunk of 480 stereo sample frames of the given values through
    // audio_process.
    void sound(float* volume, uint64_t pts_us, std::vector<int16_t> values) {
        values.resize(960, values.empty() ? 0 : values.back());
        audio_frame_t f = {values.data(), 960, pts_us};
        audio_process(&ctx_, volume, &f);
    }

    std::vector<int16_t> play() {
        std::vector<int16_t> block(960, 0x5555);
        flv_capture_airplay_playback(&ctx_, (uint8_t*)block.data(), 1920);
        return block;
    }

    flv_capture_context ctx_ = {};
};

const std::vector<int16_t> kSilence(960, 0);

TEST_F(AirPlayRoad, PicturesAreShownHeldOrDroppedByTheirDueTime) {
    flv_capture_airplay_queue_picture(&ctx_, picture((int64_t)(T - 150 * kMs)));  // at once
    flv_capture_airplay_queue_picture(&ctx_, picture((int64_t)(T - 250 * kMs)));  // dropped
    flv_capture_airplay_queue_picture(&ctx_, picture((int64_t)(T + 300 * kMs)));  // held
    flv_capture_airplay_queue_picture(&ctx_, picture((int64_t)(T + 199 * kMs)));  // then at once
    // One look each for the first two, then the held one is judged, waited
    // for and looked at again: still early by the clock, so still held.
    ASSERT_TRUE(wait_clock_reads(4));
    auto handed = wait_handed(1);
    ASSERT_EQ(handed.size(), 1u) << "held while the clock says it is early";
    EXPECT_EQ(handed[0].timestamp_ns, (T - 150 * kMs) * 1000);
    EXPECT_TRUE(log_has("airplay picture due at " + std::to_string(T - 250 * kMs) +
                        " us dropped, 250000 us late"));

    // Due: handed over, and the next one (now 101 ms late) at once.
    g_now_us = T + 300 * kMs;
    handed = wait_handed(3);
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed[1].timestamp_ns, (T + 300 * kMs) * 1000);
    EXPECT_EQ(handed[2].timestamp_ns, (T + 199 * kMs) * 1000);
    EXPECT_EQ(ctx_.video_frame.format, VIDEO_FORMAT_RGBA);
    EXPECT_EQ(ctx_.video_frame.width, 32u);
}

// The pacing thread itself came late to a held picture (a busy machine):
// once it is more than 200 ms late by the clock it is stale, and dropped
// like any late one; the next picture is handed over as usual.
// A held picture is shown once its wait ends, even when the wait overslept
// its due time by more than the window: only a picture that is late when
// first looked at is dropped.
TEST_F(AirPlayRoad, AHeldPictureIsShownWhenItsWaitEndsHoweverLate) {
    flv_capture_airplay_queue_picture(&ctx_, picture((int64_t)(T + 300 * kMs)));
    ASSERT_TRUE(wait_clock_reads(1));  // judged early: held
    g_now_us = T + 501 * kMs;
    flv_capture_airplay_queue_picture(&ctx_, picture((int64_t)(T + 600 * kMs)));
    auto handed = wait_handed(2);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].timestamp_ns, (T + 300 * kMs) * 1000);
    EXPECT_EQ(handed[1].timestamp_ns, (T + 600 * kMs) * 1000);
    EXPECT_TRUE(log_has("early start airplay_capture_onVideoFrame"));
    EXPECT_FALSE(log_has("dropped"));
}

TEST_F(AirPlayRoad, StopWakesAPictureHeldForItsDueTime) {
    flv_capture_airplay_queue_picture(&ctx_, picture((int64_t)(T + 3600000 * kMs)));
    ASSERT_TRUE(wait_clock_reads(1));  // judged an hour early: held
    auto t0 = Clock::now();
    flv_capture_airplay_stop(&ctx_);
    // A stop that did not wake it would wait out the hour: 5 s is a bound
    // no stall of a busy machine reaches, and far below the fault.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(wait_handed(1, 0).empty()) << "not shown after the stop";
    ASSERT_TRUE(flv_capture_airplay_start(&ctx_));
}

TEST_F(AirPlayRoad, EachStreamMapsThePhonesClockAfresh) {
    auto aus = clip_access_units();
    ASSERT_GE(aus.size(), 4u);
    // The first picture maps the phone's clock to now; the next one keeps
    // its own spacing.
    mirror(aus[0], P);
    g_now_us = T + 10 * kMs;
    mirror(aus[1], P + 33 * kMs);
    auto handed = wait_handed(2);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].timestamp_ns, T * 1000);
    EXPECT_EQ(handed[1].timestamp_ns, (T + 33 * kMs) * 1000);
    uint64_t base, first;
    ASSERT_TRUE(flv_capture_airplay_clock_mapping(&ctx_, &base, &first));
    EXPECT_EQ(base, T);
    EXPECT_EQ(first, P);

    // The stream ends; the next one starts later on the phone's clock but
    // is due now, not 5 s on.
    video_destroy(&ctx_);
    ASSERT_TRUE(wait_unmapped());
    g_now_us = T + 1000 * kMs;
    mirror(aus[0], P + 5000 * kMs);
    handed = wait_handed(3);
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed[2].timestamp_ns, (T + 1000 * kMs) * 1000);

    // The phone's clock goes back: mapped afresh as well.
    g_now_us = T + 1100 * kMs;
    mirror(aus[1], P + 100 * kMs);
    handed = wait_handed(4);
    ASSERT_EQ(handed.size(), 4u);
    EXPECT_EQ(handed[3].timestamp_ns, (T + 1100 * kMs) * 1000);
}

TEST_F(AirPlayRoad, BrokenPicturesLeaveTheRoadWorking) {
    auto aus = clip_access_units();
    ASSERT_GE(aus.size(), 2u);
    std::vector<uint8_t> noise(300);
    for (size_t i = 0; i < noise.size(); i++)
        noise[i] = (uint8_t)(i * 73 + 11);
    std::vector<uint8_t> cut(aus[0].begin(), aus[0].begin() + (long)aus[0].size() / 3);
    std::vector<std::vector<uint8_t>> broken = {
        noise,                        // no start code at all
        {0, 0, 0, 1, 0x65},           // a slice with no body
        {0, 0, 0, 1},                 // a start code alone
        cut,                          // parameter sets and part of a slice
        {0, 0, 1, 0x41, 0xff, 0xff},  // a slice without parameter sets
    };
    for (auto& b : broken)
        mirror(b, P);
    mirror_frame_t empty = {};
    video_process(&ctx_, &empty);
    // a whole picture after them decodes and is shown
    mirror(aus[0], P + 40 * kMs);
    auto handed = wait_handed(1);
    for (int i = 0; i < 100 && handed.back().timestamp_ns != (T + 40 * kMs) * 1000; i++)
        handed = wait_handed(handed.size() + 1, 100);
    EXPECT_EQ(handed.back().timestamp_ns, (T + 40 * kMs) * 1000);
}

float* volume_holder() {
    float* v = (float*)malloc(sizeof(float));
    *v = 1.0f;
    return v;
}

TEST_F(AirPlayRoad, SoundPlaysWhenDueAtTheVolumeAndTheCallbackNeverWaits) {
    auto aus = clip_access_units();
    ASSERT_GE(aus.size(), 1u);
    mirror(aus[0], P);  // maps the phone's clock P to T
    float* volume = volume_holder();
    audio_set_volume(&ctx_, volume, -20.0f);
    sound(volume, P + 10000 * kMs, {1000, -1000, 32767, -32768, 15, -15, 9, -9, 0});
    sound(volume, P + 10010 * kMs, {500});

    // due in 10 s: silence now, and at once (a callback that waited for
    // the chunk would wait for ever on this clock, or 10 s on the real one:
    // 5 s is a bound no stall of a busy machine reaches)
    auto t0 = Clock::now();
    EXPECT_EQ(play(), kSilence);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    g_now_us = T + 9799 * kMs;
    EXPECT_EQ(play(), kSilence) << "201 ms ahead";

    // within 200 ms of its due time: a tenth of every sample, truncated
    // toward zero
    g_now_us = T + 9801 * kMs;
    std::vector<int16_t> want = {100, -100, 3276, -3276, 1, -1, 0, 0, 0};
    want.resize(960, 0);
    EXPECT_EQ(play(), want);
    EXPECT_EQ(play(), kSilence) << "the next chunk is 209 ms ahead";
    g_now_us = T + 9811 * kMs;
    EXPECT_EQ(play(), std::vector<int16_t>(960, 50));
    EXPECT_EQ(play(), kSilence) << "nothing left";
    audio_destroy(&ctx_, volume);

    // 0 dB leaves the samples as they are
    volume = volume_holder();
    audio_set_volume(&ctx_, volume, 0.0f);
    sound(volume, P + 9801 * kMs, {-32768, 32767, 7});
    want = {-32768, 32767, 7};
    want.resize(960, 7);
    EXPECT_EQ(play(), want);
    audio_destroy(&ctx_, volume);
}

TEST_F(AirPlayRoad, LateSoundIsPassedOverTogether) {
    auto aus = clip_access_units();
    ASSERT_GE(aus.size(), 1u);
    mirror(aus[0], P);
    float* volume = volume_holder();
    g_now_us = T + 1000 * kMs;
    sound(volume, P + 500 * kMs, {1});
    sound(volume, P + 799 * kMs, {2});  // 201 ms late
    sound(volume, P + 801 * kMs, {3});  // 199 ms late: played
    sound(volume, P + 1100 * kMs, {4});
    EXPECT_EQ(play(), std::vector<int16_t>(960, 3));
    EXPECT_EQ(play(), std::vector<int16_t>(960, 4));
    // the end of a stream is never played; the next stream's sound is
    audio_destroy(&ctx_, volume);
    volume = volume_holder();
    sound(volume, P + 1000 * kMs, {5});
    EXPECT_EQ(play(), std::vector<int16_t>(960, 5));
    audio_destroy(&ctx_, volume);
}

TEST_F(AirPlayRoad, SoundWithoutMirroringPlaysAsItComes) {
    float* volume = volume_holder();
    sound(volume, 123456789, {700});
    sound(volume, 1, {701});
    EXPECT_EQ(play(), std::vector<int16_t>(960, 700));
    EXPECT_EQ(play(), std::vector<int16_t>(960, 701));
    audio_destroy(&ctx_, volume);
}

TEST_F(AirPlayRoad, MissingSoundDeviceIsReportedAndPicturesGoOn) {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    char path[] = "/tmp/flv-airplay-stdout-XXXXXX";
    int out = mkstemp(path);
    ASSERT_GE(out, 0);
    fflush(stdout);
    int saved = dup(1);
    dup2(out, 1);
    void* handle = audio_init(&ctx_);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(out);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    unlink(path);
    EXPECT_NE(text.find("SDL_OpenAudio err="), std::string::npos) << text;
    EXPECT_GT(text.size(), strlen("SDL_OpenAudio err=\n")) << "with the reason";
    ASSERT_NE(handle, nullptr);

    flv_capture_airplay_queue_picture(&ctx_, picture((int64_t)T));
    EXPECT_EQ(wait_handed(1).size(), 1u);
    audio_destroy(&ctx_, handle);
}

}  // namespace

int main(int argc, char** argv) {
    // No D-Bus here: SDL's look for one ends at once.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session-bus", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system-bus", 1);
    base_set_log_handler(keep_log, nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
