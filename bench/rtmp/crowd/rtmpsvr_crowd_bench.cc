// The time from the start of a publishing ffmpeg (from 127.0.0.1) to the
// server's first picture, with nobody else connected and with each of
// these crowds holding the server:
// - a client that never publishes and two hundred dawdlers from 127.0.0.1
//   (half silent, half trickling their handshake);
// - 199 addresses (127.0.0.2 to .200) each with one client that trickles
//   its handshake, closed and opened again in turn at 50, 200 or 1000
//   connections a second;
// - 199 addresses each with one client idle past its handshake, coming
//   back in the same way at 200 a second;
// - 1,592 idle clients, eight from each of those addresses, connecting all
//   at once.
// The quiet round and the crowded ones take turns over a few rounds; each
// figure is the median and range over the rounds, the ratio that of the
// crowded round to the quiet one beside it. A publisher kept out for 30 s
// is counted, not timed.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

constexpr int kRounds = 3;
constexpr auto kKeptOut = 30s;
// the crowds from many machines: 127.0.0.2 to 127.0.0.200
constexpr int kFirstAddress = 2;
constexpr int kLastAddress = 200;
constexpr int kAddresses = kLastAddress - kFirstAddress + 1;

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

// A crowd, started on the server's port, and in full swing when this
// returns.
using CrowdStart = std::function<std::vector<std::unique_ptr<peers::ClientCrowd>>(int port)>;

struct CrowdKind {
    const char* label;
    CrowdStart start;  // null: nobody else
};

std::vector<std::unique_ptr<peers::ClientCrowd>> slow_client_and_dawdlers(int port) {
    std::vector<std::unique_ptr<peers::ClientCrowd>> crowd;
    crowd.push_back(
        std::make_unique<peers::ClientCrowd>(port, peers::RtmpClientThatNeverPublishes()));
    peers::WaitUntil([&] { return crowd[0]->Received(0) > 1 + 2 * 1536; }, 30s);
    crowd.push_back(std::make_unique<peers::ClientCrowd>(port, peers::RtmpDawdlers(200)));
    // the server holds its cap from the address: the slow one and 7
    peers::WaitUntil([] { return connection_threads() == RTMPSVR_DEFAULT_MAX_PENDING_PER_ADDRESS; },
                     30s);
    return crowd;
}

// One client from each address, coming back in turn at the rate for as long
// as a round may take; a second of it before the publisher starts.
CrowdStart coming_back(peers::CrowdOptions options, int per_second) {
    return [options, per_second](int port) {
        peers::CrowdOptions o = options;
        o.addresses = peers::LoopbackAddresses(kFirstAddress, kLastAddress);
        o.reopen_per_second = per_second;
        o.reopen_for = kKeptOut + 5s;
        std::vector<std::unique_ptr<peers::ClientCrowd>> crowd;
        crowd.push_back(std::make_unique<peers::ClientCrowd>(port, o));
        std::this_thread::sleep_for(1s);
        return crowd;
    };
}

std::vector<std::unique_ptr<peers::ClientCrowd>> many_idle(int port) {
    peers::CrowdOptions o;
    o.idle = 8 * kAddresses;
    o.addresses = peers::LoopbackAddresses(kFirstAddress, kLastAddress);
    std::vector<std::unique_ptr<peers::ClientCrowd>> crowd;
    // all at once: those the listen backlog has no room for come again a
    // second later, then three, seven..., while the publisher starts
    crowd.push_back(std::make_unique<peers::ClientCrowd>(port, o));
    peers::WaitUntil([] { return connection_threads() >= RTMPSVR_DEFAULT_MAX_PENDING; }, 10s);
    return crowd;
}

// Milliseconds from ffmpeg's start to the first picture; negative when
// none came.
double one_round(const std::string& clip, const CrowdKind& kind) {
    rtmp_server_settings s;
    rtmp_server_default_settings(&s);
    rtmp_server_apply_settings(&s);
    const int port = peers::FreeTcpPort();
    if (startRtmpSvr(port) != 0)
        return -1;
    pictured = false;
    setFlvMediaCallback(on_picture, nullptr, nullptr, nullptr);

    std::vector<std::unique_ptr<peers::ClientCrowd>> crowd;
    if (kind.start)
        crowd = kind.start(port);

    peers::ProcessOptions quiet;
    quiet.out = quiet.err = peers::Sink::Discard();
    const auto start = Clock::now();
    peers::Process ffmpeg(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", clip, "-c", "copy", "-f", "flv",
         "rtmp://127.0.0.1:" + std::to_string(port) + "/live/phone"},
        quiet);
    const bool got = peers::WaitUntil([] { return pictured.load(); }, kKeptOut, 1ms);
    ffmpeg.Kill();
    crowd.clear();
    setFlvMediaCallback(nullptr, nullptr, nullptr, nullptr);
    stopSvr();
    if (!got)
        return -1;
    return std::chrono::duration<double, std::milli>(first_picture - start).count();
}

// Room for the crowd's descriptors beside the server's.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main() {
    base_set_log_handler(quiet_log, nullptr);
    raise_descriptor_limit();
    initRtmpSvr();
    peers::TempDir dir;
    peers::ClipOptions options;
    options.seconds = 40;
    options.video = "testsrc=size=640x360:rate=30";
    options.video_codec.insert(options.video_codec.end(), {"-tune", "zerolatency", "-g", "30"});
    const std::string clip = dir.File("phone.flv");
    std::string errors;
    if (!peers::MakeClip(options, clip, &errors)) {
        std::fprintf(stderr, "no clip: %s\n", errors.c_str());
        return 1;
    }

    const CrowdKind quiet = {"nobody else", nullptr};
    const std::vector<CrowdKind> crowds = {
        {"a slow client and 200 dawdlers from 127.0.0.1", slow_client_and_dawdlers},
        {"199 slow handshakes coming back at 50/s",
         coming_back(peers::RtmpSlowHandshakes(kAddresses), 50)},
        {"199 slow handshakes coming back at 200/s",
         coming_back(peers::RtmpSlowHandshakes(kAddresses), 200)},
        {"199 slow handshakes coming back at 1000/s",
         coming_back(peers::RtmpSlowHandshakes(kAddresses), 1000)},
        {"199 idle past the handshake coming back at 200/s",
         coming_back(peers::RtmpIdleAfterHandshake(kAddresses), 200)},
        {"1592 idle, 8 from each of 199 addresses", many_idle},
    };

    std::vector<peers::Comparison> compare(crowds.size());
    std::vector<int> kept_out(crowds.size(), 0);
    for (int round = 0; round < kRounds; round++) {
        for (size_t k = 0; k < crowds.size(); k++) {
            const double alone = one_round(clip, quiet);
            const double crowded = one_round(clip, crowds[k]);
            if (alone < 0) {
                std::fprintf(stderr, "round %d: no picture with nobody else\n", round);
                return 1;
            }
            if (crowded < 0)
                kept_out[k]++;
            else
                compare[k].Add(crowded, alone);
        }
    }
    std::printf("time from ffmpeg's start to the first picture (640x360, key picture a second):\n");
    for (size_t k = 0; k < crowds.size(); k++) {
        std::printf("%s: kept out %d of %d\n", crowds[k].label, kept_out[k], kRounds);
        if (compare[k].Count() > 0)
            compare[k].Print("crowded", "with nobody else", "crowded/quiet", 0, " ms");
    }
    return 0;
}
