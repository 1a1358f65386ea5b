// The SDK runtime against named references, each figure the median of
// several repeats with their range (peers/stats.h), the two taking turns,
// and the ratio of each repeat:
// - lines a second through zvf_log into the packed daily file, 1 and 4
//   threads, against spdlog's synchronous basic file sink (above 1: more
//   lines a second than spdlog);
// - a call filtered by the minimum level against an empty function call
//   (above 1: slower than the empty call);
// - post-to-run latency of the message loop against a plain mutex and
//   condition variable queue (above 1: slower);
// - MB/s of 4 KiB writes through the TCP stream client (sent from the
//   caller's thread while the socket takes them, else handed to the
//   network thread and waited for) into a local discarding server, against
//   a plain blocking socket writing the same bytes (below 1: fewer MB/s);
// - MB/s of 64 KiB video messages through RTMP_SendPacket (chunked into
//   128-byte chunks, gathered into 4 KiB writes of the TCP stream client)
//   into a local discarding server, against one plain socket write of the
//   same bytes per message (below 1: fewer MB/s);
// - MB/s of 64 MiB in 64 KiB writes through the QUIC stream client into
//   the repository's QUIC relay (which hands it to a discarding TCP
//   server), against the TCP stream client into that server and against
//   gtlsclient fetching a 64 MiB file from gtlsserver, the file it saved
//   checked each repeat (below 1: fewer MB/s).
// The TCP, RTMP and QUIC cases check each repeat (every write taken, the
// bytes the servers received or saved); one that failed says why and the
// benchmark exits 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/ZVCMessageLoopEx.h"
#include "basic/log/zvlog.h"
#include "basic/log/zvlog_appender.h"
#include "basic/networks/ZVCSyncNetClientWrapper.h"
#include "network/librtmp/rtmp.h"
#include "peers/files.h"
#include "peers/process.h"
#include "peers/quicserver.h"
#include "peers/stats.h"
#include "peers/task_queue.h"
#include "peers/tcpserve.h"
#include "peers/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 7;

// One figure of ours and of the reference per repeat.
void Print(const peers::Comparison& samples, const char* what, const char* reference, int decimals,
           const char* unit) {
    std::printf("%s, %zu repeats:\n", what, samples.Count());
    samples.Print("brindo", reference, "brindo / reference", decimals, unit);
}

// Seconds for `threads` threads to log `lines` lines each through `log`.
double TimeLines(int threads, int lines, const std::function<void(int, int)>& log) {
    Clock::time_point start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < lines; ++i)
                log(t, i);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BenchLines(const std::string& folder, int threads) {
    constexpr int kLinesPerRepeat = 200000;
    int lines = kLinesPerRepeat / threads;
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        folder + "/spdlog-" + std::to_string(threads) + ".log", true);
    spdlog::logger logger("bench", sink);
    logger.set_pattern("[%L][%Y-%m-%d %H:%M:%S.%e][%P, %t][][%s, %!, %#][%v");
    auto ours = [&] {
        double seconds = TimeLines(threads, lines, [](int t, int i) {
            zvf_log(ZVLOG_INFO, "src\\ZVLivePusherImpl", 120, "ZVLivePusherImpl::startPush",
                    "push status tick %d of thread %d, bitrate %d kbps", i, t, 1800 + i % 7);
        });
        // Let the writer move what is buffered before the next run.
        zvclogger_appender_flush();
        return threads * lines / seconds / 1e3;
    };
    auto theirs = [&] {
        double seconds = TimeLines(threads, lines, [&logger](int t, int i) {
            logger.log(
                spdlog::source_loc{"src\\ZVLivePusherImpl", 120, "ZVLivePusherImpl::startPush"},
                spdlog::level::info, "push status tick {} of thread {}, bitrate {} kbps", i, t,
                1800 + i % 7);
        });
        logger.flush();
        return threads * lines / seconds / 1e3;
    };
    peers::Comparison samples;
    for (int r = 0; r < kRepeats; ++r) {
        if (r % 2) {
            double their = theirs();
            samples.Add(ours(), their);
        } else {
            double our = ours();
            samples.Add(our, theirs());
        }
    }
    char what[80];
    std::snprintf(what, sizeof(what), "lines a second through the log, %d thread%s", threads,
                  threads > 1 ? "s" : "");
    Print(samples, what, "spdlog basic_file_sink_mt", 1, "k lines/s");
}

__attribute__((noinline)) void EmptyCall(int level, const char* text) {
    asm volatile("" : : "r"(level), "r"(text) : "memory");
}

// Nanoseconds a call, filtered (the log not open yet: every level is below
// the minimum) against an empty call.
void BenchFiltered() {
    constexpr int kCalls = 20000000;
    peers::Comparison samples;
    for (int r = 0; r < kRepeats; ++r) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            zvf_log(i & 3, "src\\ZVCCaptureAndEnc", 42, "ZVCCaptureAndEnc::onFrame", "frame %d", i);
        double ours =
            std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
        start = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            EmptyCall(i & 3, "frame");
        double theirs =
            std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
        samples.Add(ours, theirs);
    }
    Print(samples, "a call filtered by the minimum level", "empty function call", 2, "ns");
}

class LoopQueue {
public:
    ~LoopQueue() {
        loop_.quit();
        loop_.join();
    }
    void post(std::function<void()> task) { loop_.postTask(std::move(task)); }

private:
    ZVCMessageLoopEx loop_;
};

// Median microseconds from post to the start of the task, the runner idle
// in between.
template <typename Queue>
double MedianLatencyUs(int rounds) {
    Queue queue;
    peers::Latch latch;
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        samples.push_back(peers::PostToRunNs(queue, latch) / 1000.0);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return peers::Summarize(std::move(samples)).median;
}

void BenchLatency() {
    constexpr int kRounds = 2000;
    peers::Comparison samples;
    for (int r = 0; r < kRepeats; ++r) {
        if (r % 2) {
            double plain = MedianLatencyUs<peers::PlainTaskQueue>(kRounds);
            samples.Add(MedianLatencyUs<LoopQueue>(kRounds), plain);
        } else {
            double loop = MedianLatencyUs<LoopQueue>(kRounds);
            samples.Add(loop, MedianLatencyUs<peers::PlainTaskQueue>(kRounds));
        }
    }
    Print(samples, "post-to-run latency (median of 2,000 posts each)", "plain mutex+condvar queue",
          1, "us");
}

}  // namespace

// Writes `total` bytes in pieces of up to 4 KiB through `write` (which
// returns the bytes taken, maybe fewer than given, or a negative code);
// MB/s, or 0 on a failure.
double WriteRate(size_t total, const std::function<int(const char*, int)>& write) {
    static const std::vector<char> piece(4096, 'w');
    Clock::time_point start = Clock::now();
    for (size_t sent = 0; sent < total;) {
        int n = write(piece.data(), static_cast<int>(std::min(piece.size(), total - sent)));
        if (n <= 0)
            return 0;
        sent += static_cast<size_t>(n);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return total / seconds / 1e6;
}

// A plain blocking socket to the local port; -1 when it cannot connect.
// `send_buffer` above 0 sets its send buffer as the stream client does.
int PlainSocket(uint16_t port, int send_buffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (send_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes the discarding server got on connections that ended after it had
// `before`, once `expected` came (or it stopped waiting: a writer that
// lost bytes, or a connection still open).
long long ReceivedSince(peers::TcpServe& sink, long long before, size_t expected) {
    peers::WaitUntil([&] { return sink.discarded() - before >= (long long)expected; },
                     std::chrono::seconds(30), std::chrono::milliseconds(20));
    return sink.discarded() - before;
}

double PlainRate(uint16_t port, int send_buffer, size_t bytes) {
    int fd = PlainSocket(port, send_buffer);
    if (fd < 0)
        return 0;
    double rate = WriteRate(bytes, [&](const char* data, int length) {
        return static_cast<int>(send(fd, data, length, MSG_NOSIGNAL));
    });
    close(fd);
    return rate;
}

// Against a blocking socket with the system's buffers, and against one
// with the 48 KiB send buffer the stream client keeps (so that the
// client's own cost shows apart from the smaller buffer's).
bool BenchTcpWrites() {
    constexpr size_t kBytes = 32u << 20;
    constexpr int kClientSendBuffer = 49152;
    peers::TcpServe sink("discard");
    if (!sink.ok()) {
        std::fprintf(stderr, "TCP writes: the discarding server did not start\n");
        return false;
    }
    peers::Comparison samples, same_buffer;
    // The server's first connection runs several times slower than the
    // next ones, whoever makes it: an unmeasured one goes first.
    PlainRate(sink.port(), 0, kBytes);
    // Its count is in before the repeats count theirs.
    ReceivedSince(sink, 0, kBytes);
    for (int r = 0; r < kRepeats; ++r) {
        const long long before = sink.discarded();
        CZVSyncNetClientWrapper client(false);
        if (!client.connect("127.0.0.1", sink.port(), 5000)) {
            std::fprintf(stderr, "TCP writes: the stream client did not connect\n");
            return false;
        }
        double ours = WriteRate(
            kBytes, [&](const char* data, int length) { return client.send(data, length); });
        client.close();
        double theirs = PlainRate(sink.port(), 0, kBytes);
        double small = PlainRate(sink.port(), kClientSendBuffer, kBytes);
        const long long received = ReceivedSince(sink, before, 3 * kBytes);
        if (ours <= 0 || theirs <= 0 || small <= 0 || received != 3 * (long long)kBytes) {
            std::fprintf(stderr,
                         "TCP writes: a repeat failed (%.1f, %.1f, %.1f MB/s; the server got "
                         "%lld of %zu bytes)\n",
                         ours, theirs, small, received, 3 * kBytes);
            return false;
        }
        samples.Add(ours, theirs);
        same_buffer.Add(ours, small);
    }
    Print(samples, "MB/s of 4 KiB writes into a local discarding server", "blocking socket", 1,
          "MB/s");
    Print(same_buffer, "MB/s of 4 KiB writes into a local discarding server",
          "blocking socket, 48 KiB send buffer", 1, "MB/s");
    return true;
}

bool BenchRtmpSend() {
    constexpr int kMessages = 400;
    constexpr uint32_t kBody = 64 * 1024;
    peers::TcpServe sink("discard");
    if (!sink.ok()) {
        std::fprintf(stderr, "RTMP sends: the discarding server did not start\n");
        return false;
    }
    std::vector<char> body(kBody, 'v');
    // What one message is on the wire: the 12-byte header, the body and a
    // 1-byte header before each further chunk.
    std::vector<char> wire(12 + kBody + (kBody - 1) / 128, 'w');
    peers::Comparison samples;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
        RTMP* r = RTMP_Alloc();
        auto* client = new CZVSyncNetClientWrapper(false);
        RTMP_Init(r, client, true, nullptr);
        if (!client->connect("127.0.0.1", sink.port(), 5000)) {
            RTMP_Free(r);
            std::fprintf(stderr, "RTMP sends: the stream client did not connect\n");
            return false;
        }
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kMessages; ++i) {
            RTMPPacket packet = {};
            RTMPPacket_Alloc(&packet, kBody);
            std::memcpy(packet.body, body.data(), kBody);
            packet.bodySize = kBody;
            packet.m_nChannel = 4;
            packet.headerType = RTMP_PACKET_SIZE_LARGE;
            packet.packetType = RTMP_PACKET_TYPE_VIDEO;
            packet.timeStamp = (uint32_t)i * 40;
            packet.streamId = 1;
            bool sent = RTMP_SendPacket(r, &packet, false);
            RTMPPacket_Free(&packet);
            if (!sent) {
                RTMP_Free(r);
                std::fprintf(stderr, "RTMP sends: message %d of a repeat was not sent\n", i);
                return false;
            }
        }
        double ours = kMessages * (double)kBody /
                      std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
        RTMP_Free(r);

        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(sink.port());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            std::fprintf(stderr, "RTMP sends: the plain socket did not connect\n");
            return false;
        }
        start = Clock::now();
        for (int i = 0; i < kMessages; ++i) {
            for (size_t sent = 0; sent < wire.size();) {
                ssize_t n = send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    close(fd);
                    std::fprintf(stderr, "RTMP sends: a plain socket write failed\n");
                    return false;
                }
                sent += static_cast<size_t>(n);
            }
        }
        double theirs = kMessages * (double)kBody /
                        std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
        close(fd);
        samples.Add(ours, theirs);
    }
    Print(samples, "MB/s of 64 KiB RTMP video messages into a local discarding server",
          "one socket write a message", 1, "MB/s");
    return true;
}

// MB/s of `bytes` written in 64 KiB pieces through a stream client
// wrapper; 0 when it failed.
double WrapperRate(bool use_quic, uint16_t port, size_t bytes) {
    CZVSyncNetClientWrapper client(use_quic);
    if (!client.connect("127.0.0.1", port, 5000))
        return 0;
    std::vector<char> piece(64 * 1024, 'q');
    Clock::time_point start = Clock::now();
    // send() may take fewer bytes than given: the rest goes again.
    for (size_t sent = 0; sent < bytes;) {
        const int n =
            client.send(piece.data(), static_cast<int>(std::min(piece.size(), bytes - sent)));
        if (n <= 0)
            return 0;
        sent += static_cast<size_t>(n);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    client.close();
    return bytes / seconds / 1e6;
}

// 64 MiB one way through the QUIC stream client into the repository's relay
// (which writes it to a discarding TCP server), against the TCP stream
// client straight into that server, and against gtlsclient fetching a
// 64 MiB file from gtlsserver.
bool BenchQuicWrites(const std::string& folder) {
    constexpr size_t kBytes = 64u << 20;
    const char kName[] = "quic.pavok.test";
    peers::TcpServe sink("discard");
    peers::QuicRelay relay(folder + "/relay", kName, sink.ok() ? sink.port() : 0);
    std::string htdocs = folder + "/htdocs";
    peers::MakeFolders(htdocs);
    peers::WriteText(htdocs + "/big.bin", std::string(kBytes, 'q'));
    peers::QuicServer server(folder + "/server", kName, peers::QuicServer::Certificate::kForName,
                             {"-q", "-d", htdocs});
    if (!sink.ok() || !relay.ok() || !server.ok()) {
        std::fprintf(stderr, "QUIC writes: a peer did not start\n");
        return false;
    }
    // The relay speaks the client's default ALPN.
    peers::UseQuicSettings(folder + "/store.reg", kName, relay.ca_file());
    // gtlsclient saves into a folder that must exist; each repeat's file is
    // checked whole, or the reference timed a failed fetch.
    const std::string downloads = folder + "/download";
    const std::string saved = downloads + "/big.bin";
    peers::MakeFolders(downloads);
    peers::Comparison against_tcp, against_gtlsclient;
    bool failed = false;
    for (int r = 0; r < kRepeats && !failed; ++r) {
        // What the relay handed on to the server, and what the TCP stream
        // client wrote into it, counted by the server.
        long long before = sink.discarded();
        double quic = WrapperRate(true, relay.port(), kBytes);
        const long long relayed = ReceivedSince(sink, before, kBytes);
        before = sink.discarded();
        double tcp = WrapperRate(false, sink.port(), kBytes);
        const long long written = ReceivedSince(sink, before, kBytes);
        std::remove(saved.c_str());
        Clock::time_point start = Clock::now();
        int status = peers::Run(
            {"gtlsclient", "-q", "--exit-on-all-streams-close", "--download", downloads,
             "127.0.0.1", std::to_string(server.port()),
             "https://" + std::string(kName) + ":" + std::to_string(server.port()) + "/big.bin"},
            std::chrono::seconds(120), peers::ProcessOptions());
        double fetch = kBytes / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
        const size_t got = peers::ReadFile(saved).size();
        failed = quic <= 0 || tcp <= 0 || relayed != (long long)kBytes ||
                 written != (long long)kBytes || status != 0 || got != kBytes;
        if (failed) {
            std::fprintf(stderr,
                         "QUIC writes: repeat %d failed (QUIC %.1f MB/s, %lld bytes relayed; "
                         "TCP %.1f MB/s, %lld bytes received; gtlsclient status %d, %zu "
                         "bytes saved; of %zu each)\n",
                         r + 1, quic, relayed, tcp, written, status, got, kBytes);
            continue;
        }
        against_tcp.Add(quic, tcp);
        against_gtlsclient.Add(quic, fetch);
    }
    unsetenv("PAVOK_REGISTRY_FILE");
    if (failed)
        return false;
    Print(against_tcp, "MB/s of 64 MiB through the QUIC stream client into the QUIC relay",
          "TCP stream client into a discarding server", 1, "MB/s");
    Print(against_gtlsclient, "MB/s of 64 MiB through the QUIC stream client into the QUIC relay",
          "gtlsclient fetching 64 MiB from gtlsserver", 1, "MB/s");
    return true;
}

int main(int argc, char** argv) {
    // A name picks one case: filtered, log, latency, tcp, rtmp, quic.
    const std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const char* name) { return only.empty() || only == name; };
    peers::TempDir folder("brindo-bench");
    // Before the opening every call is filtered.
    if (wanted("filtered"))
        BenchFiltered();
    setenv("PAVOK_BRINDO_LOG_DIR", folder.File("log").c_str(), 1);
    zvInitLog();
    if (wanted("log")) {
        BenchLines(folder.path(), 1);
        BenchLines(folder.path(), 4);
    }
    if (wanted("latency"))
        BenchLatency();
    bool ok = true;
    if (wanted("tcp"))
        ok = BenchTcpWrites() && ok;
    if (wanted("rtmp"))
        ok = BenchRtmpSend() && ok;
    if (wanted("quic"))
        ok = BenchQuicWrites(folder.path()) && ok;
    return ok ? 0 : 1;
}
