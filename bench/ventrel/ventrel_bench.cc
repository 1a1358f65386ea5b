// Round trip of a 50 KB package (the test "VQDPkg" with a 12,500-sample
// "Bulk" body) through both rings of a channel: the host sends, a game
// thread in this program echoes the slot into the incoming ring, and the
// dispatcher hands it to the host's callback. The reference is the same
// wire bytes sent to an echoing thread and back over a Unix socketpair;
// the ratio says how many socketpair round trips one channel round trip
// costs (packing, scrambling, unpacking and the callback included). The two
// take turns over several rounds; each figure and the ratio are the median
// and range over the rounds.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VentrelClient.h"
#include "kdx_test_layout.h"
#include "peers/files.h"
#include "peers/stats.h"
#include "vqd_channel.h"
#include "vqd_handshake.h"
#include "vqd_ring.h"
#include "winobj.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ventrel::VQDHandshakeRecord;
using Ventrel::VQDRing;

double seconds(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::mutex g_lock;
std::condition_variable g_arrived;
int g_count = 0;

int onPackage(void*) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_count++;
    g_arrived.notify_all();
    return 1;
}

// The game: answers one handshake, then echoes every package back.
class EchoGame {
public:
    void start() {
        winobj_mapping_create(Ventrel::kHandshakeMappingName, sizeof(VQDHandshakeRecord), &map_);
        record_ = static_cast<VQDHandshakeRecord*>(winobj_mapping_map(map_));
        winobj_event_create(Ventrel::kRequestEventName, 1, 0, &request_);
        winobj_event_create(Ventrel::kResponseEventName, 0, 0, &response_);
        thread_ = std::thread([this] { run(); });
    }
    void channelOpen() { open_ = true; }
    void stop() {
        stop_ = true;
        thread_.join();
        winobj_event_close(request_);
        winobj_event_close(response_);
        winobj_event_close(fromClient_);
        winobj_event_close(toClient_);
        winobj_mapping_close(map_);
    }
    std::atomic<uint32_t> echoed{0};  // written by the game thread

private:
    void run() {
        if (winobj_event_wait(request_, 5000) != WINOBJ_WAIT_OBJECT_0)
            return;
        VQDHandshakeRecord req = *record_;
        record_->status = 1;
        winobj_event_set(response_);
        while (!open_)
            std::this_thread::yield();
        std::string out =
            Ventrel::VQDChannel::ringName(req.connectionId, req.processId, (uint32_t)req.outRingId);
        std::string in = Ventrel::VQDChannel::ringName(req.connectionId, (uint32_t)req.peerId,
                                                       (uint32_t)req.inRingId);
        // the client started both rings empty; opening them again as the
        // game does is harmless while nothing was sent
        fromClientRing_.open(out, req.slotSize, 8);
        toClientRing_.open(in, req.slotSize, 8);
        winobj_event_create((out + "_event").c_str(), 0, 0, &fromClient_);
        winobj_event_create((in + "_event").c_str(), 0, 0, &toClient_);
        ready_ = true;
        std::vector<uint8_t> slot(req.slotSize);
        auto touched = Clock::now();
        while (!stop_) {
            // keeps the channel alive: the client checks once a second
            if (seconds(touched) > 0.2) {
                *fromClientRing_.heartbeatWord() = 0;
                *toClientRing_.heartbeatWord() = 0;
                touched = Clock::now();
            }
            int n = fromClientRing_.read(slot.data(), (uint32_t)slot.size());
            if (n < 0) {
                winobj_event_wait(fromClient_, 20);
                continue;
            }
            while (!toClientRing_.write(slot.data(), (uint32_t)n))
                std::this_thread::yield();
            winobj_event_set(toClient_);
            echoed = (uint32_t)n;
        }
    }

public:
    std::atomic<bool> ready_{false};

private:
    winobj_mapping* map_ = nullptr;
    VQDHandshakeRecord* record_ = nullptr;
    winobj_event *request_ = nullptr, *response_ = nullptr;
    winobj_event *fromClient_ = nullptr, *toClient_ = nullptr;
    VQDRing fromClientRing_, toClientRing_;
    std::atomic<bool> open_{false}, stop_{false};
    std::thread thread_;
};

double socketpairRoundTrip(size_t size, int rounds) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return -1;
    auto moveAll = [](int fd, uint8_t* p, size_t n, bool out) {
        while (n) {
            ssize_t k = out ? write(fd, p, n) : read(fd, p, n);
            if (k <= 0)
                return false;
            p += k;
            n -= (size_t)k;
        }
        return true;
    };
    std::thread echo([&] {
        std::vector<uint8_t> buf(size);
        for (int r = 0; r < rounds; r++) {
            if (!moveAll(sv[1], buf.data(), size, false) || !moveAll(sv[1], buf.data(), size, true))
                return;
        }
    });
    std::vector<uint8_t> msg(size, 0x5A), back(size);
    auto t = Clock::now();
    for (int r = 0; r < rounds; r++) {
        moveAll(sv[0], msg.data(), size, true);
        moveAll(sv[0], back.data(), size, false);
    }
    double s = seconds(t) / rounds;
    echo.join();
    close(sv[0]);
    close(sv[1]);
    return s;
}

}  // namespace

int main() {
    peers::TempDir dir("ventrel-bench");
    setenv("WINOBJ_DIR", dir.File("objects").c_str(), 1);

    EchoGame game;
    game.start();
    VQDManagerTable* table = nullptr;
    if (VQD_manager(&table) != 0) {
        fprintf(stderr, "VQD_manager failed (is VQDOpenProtocol.kdx beside the library?)\n");
        return 1;
    }
    VQDChannelAddress a{1, 0};
    if (table->connect("bench", onPackage, &a, nullptr) != 0) {
        fprintf(stderr, "connect failed\n");
        return 1;
    }
    game.channelOpen();
    while (!game.ready_)
        std::this_thread::yield();

    std::vector<uint8_t> pkg(53377);
    int32_t cmd = 200, count = 12500;
    memcpy(pkg.data() + KDXT_VQDPkg_cmdId, &cmd, 4);
    memcpy(pkg.data() + KDXT_VQDPkg_body + KDXT_Bulk_count, &count, 4);
    for (int32_t i = 0; i < count; i++) {
        int32_t v = (int32_t)(i * 2654435761u);
        memcpy(pkg.data() + KDXT_VQDPkg_body + KDXT_Bulk_samples + 4 * i, &v, 4);
    }
    // ackSeq 1: a package that awaits no reply
    int32_t ack = 1;
    memcpy(pkg.data() + KDXT_VQDPkg_ackSeq, &ack, 4);

    constexpr int kRounds = 9;
    constexpr int kTrips = 2000;
    auto roundTrip = [&] {
        int want;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            want = g_count + 1;
        }
        if (table->send(pkg.data(), &a, nullptr, 1000) != 0)
            return false;
        std::unique_lock<std::mutex> hold(g_lock);
        return g_arrived.wait_for(hold, std::chrono::seconds(5), [&] { return g_count >= want; });
    };
    for (int r = 0; r < 50; r++)
        roundTrip();  // warm up
    const uint32_t wire = game.echoed;
    std::vector<double> channel, pair, ratio;
    for (int round = 0; round < kRounds; round++) {
        auto t = Clock::now();
        for (int r = 0; r < kTrips; r++) {
            if (!roundTrip()) {
                fprintf(stderr, "round trip %d failed\n", r);
                return 1;
            }
        }
        channel.push_back(seconds(t) / kTrips * 1e6);
        pair.push_back(socketpairRoundTrip(wire, kTrips) * 1e6);
        ratio.push_back(channel.back() / pair.back());
    }

    destroy(table);
    game.stop();
    printf("%d rounds of %d round trips\n", kRounds, kTrips);
    printf(
        "  channel round trip of a %u-byte package (pack, scramble, both rings, unpack, "
        "callback): %s\n",
        wire, peers::Describe(peers::Summarize(channel), 1, "us").c_str());
    printf("  socketpair round trip of the same %u bytes: %s\n", wire,
           peers::Describe(peers::Summarize(pair), 1, "us").c_str());
    printf("  ratio channel / socketpair: %s\n", peers::Describe(peers::Summarize(ratio)).c_str());
    return 0;
}
