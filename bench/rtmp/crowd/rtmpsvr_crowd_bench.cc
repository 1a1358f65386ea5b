// The time from the start of a publishing ffmpeg to the server's first
// picture, with nobody else connected and with a client that never
// publishes and two hundred dawdlers from 127.0.0.1 (half silent, half
// trickling their handshake) holding the server. The two take turns over
// a few rounds; each figure is the median and range over the rounds, the
// ratio that of the crowded round to the quiet one beside it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "peers/clip.h"
#include "peers/crowd.h"
#include "peers/files.h"
#include "peers/ports.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "peers/wait.h"
#include "rtmpsvr.h"

#include <util/base.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRounds = 5;

std::atomic<bool> pictured{false};
Clock::time_point first_picture;

void on_picture(void*, struct AVFrame* frame, int64_t) {
    if (frame && !pictured.exchange(true))
        first_picture = Clock::now();
}

// The server logs every message and every dropped connection; none is
// wanted here.
void quiet_log(int, const char*, va_list, void*) {}

int connection_threads() {
    auto names = peers::ThreadNames();
    return static_cast<int>(std::count(names.begin(), names.end(), "rtmp_conn"));
}

// Milliseconds from ffmpeg's start to the first picture; negative when
// none came.
double one_round(const std::string& clip, bool crowded) {
    rtmp_server_settings s;
    rtmp_server_default_settings(&s);
    rtmp_server_apply_settings(&s);
    const int port = peers::FreeTcpPort();
    if (startRtmpSvr(port) != 0)
        return -1;
    pictured = false;
    setFlvMediaCallback(on_picture, nullptr, nullptr, nullptr);

    std::unique_ptr<peers::ClientCrowd> slow, crowd;
    if (crowded) {
        slow = std::make_unique<peers::ClientCrowd>(port, peers::RtmpClientThatNeverPublishes());
        peers::WaitUntil([&] { return slow->Received(0) > 1 + 2 * 1536; }, 30s);
        crowd = std::make_unique<peers::ClientCrowd>(port, peers::RtmpDawdlers(200));
        // the server holds its cap from the address: the slow one and 7
        peers::WaitUntil(
            [] { return connection_threads() == RTMPSVR_DEFAULT_MAX_PENDING_PER_ADDRESS; }, 30s);
    }

    peers::ProcessOptions quiet;
    quiet.out = quiet.err = peers::Sink::Discard();
    const auto start = Clock::now();
    peers::Process ffmpeg(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv",
         "rtmp://127.0.0.1:" + std::to_string(port) + "/live/phone"},
        quiet);
    const bool got = peers::WaitUntil([] { return pictured.load(); }, 30s, 1ms);
    ffmpeg.Kill();
    crowd.reset();
    slow.reset();
    setFlvMediaCallback(nullptr, nullptr, nullptr, nullptr);
    stopSvr();
    if (!got)
        return -1;
    return std::chrono::duration<double, std::milli>(first_picture - start).count();
}

}  // namespace

int main() {
    base_set_log_handler(quiet_log, nullptr);
    initRtmpSvr();
    peers::TempDir dir;
    peers::ClipOptions options;
    options.seconds = 10;
    options.video = "testsrc=size=640x360:rate=30";
    options.video_codec.insert(options.video_codec.end(), {"-tune", "zerolatency", "-g", "30"});
    const std::string clip = dir.File("phone.flv");
    std::string errors;
    if (!peers::MakeClip(options, clip, &errors)) {
        std::fprintf(stderr, "no clip: %s\n", errors.c_str());
        return 1;
    }

    peers::Comparison compare;
    for (int round = 0; round < kRounds; round++) {
        const double quiet = one_round(clip, false);
        const double crowded = one_round(clip, true);
        if (quiet < 0 || crowded < 0) {
            std::fprintf(stderr, "round %d: no picture (%s)\n", round,
                         quiet < 0 ? "quiet" : "crowded");
            return 1;
        }
        compare.Add(crowded, quiet);
    }
    std::printf("time from ffmpeg's start to the first picture (640x360, key picture a second):\n");
    compare.Print("with a slow client and 200 dawdlers", "with nobody else", "crowded/quiet", 0,
                  " ms");
    return 0;
}
