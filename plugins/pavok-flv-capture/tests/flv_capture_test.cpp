// The capture plug-in in a headless core, driven as the front end drives
// it: the host's pipes, ffmpeg as the phone publishing over loopback, and
// the composited picture and mixed sound read back. Each test process has a
// network namespace of its own (the source listens on the fixed port 1935)
// and a pipe folder of its own.
#include "host_peer.hpp"

#include <core_harness.h>
#include <obs.h>
#include <util/base.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <peers/clip.h>
#include <peers/crowd.h>
#include <peers/files.h>
#include <peers/gate.h>
#include <peers/interpose.h>
#include <peers/netns.h>
#include <peers/process.h>
#include <peers/wait.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A failure bound for a state code (or a held picture) that follows what
// the test just did: the wait ends with the event, so only a busy machine's
// slowness and never a pass depends on its length.
constexpr int kCodeWaitMs = 30000;

long ms_since(Clock::time_point t) {
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// ---- the core's log, kept for checks -------------------------------------

std::mutex log_mutex;
std::vector<std::string> log_lines;

void log_handler(int level, const char* format, va_list args, void*) {
    char line[4096];
    vsnprintf(line, sizeof(line), format, args);
    if (level <= LOG_WARNING || getenv("FLV_CAPTURE_TEST_VERBOSE"))
        fprintf(stderr, "%s\n", line);
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.push_back(line);
}

bool log_has(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (auto& l : log_lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

size_t log_count(const std::string& text) {
    std::lock_guard<std::mutex> lock(log_mutex);
    return (size_t)std::count_if(log_lines.begin(), log_lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    });
}

// ---- sound of the core's mix ---------------------------------------------

struct ToneMeter {
    std::mutex mutex;
    std::vector<float> samples;  // channel 0 of mix 0
};
ToneMeter tone;

void raw_audio(void*, size_t, struct audio_data* data) {
    std::lock_guard<std::mutex> lock(tone.mutex);
    const float* s = (const float*)data->data[0];
    if (tone.samples.size() < 48000 * 20)
        tone.samples.insert(tone.samples.end(), s, s + data->frames);
}

// The strongest stretch of sound: RMS and frequency (from zero crossings)
// of the loudest 0.25 s window.
void loudest_window(double* rms, double* hz) {
    std::lock_guard<std::mutex> lock(tone.mutex);
    const size_t w = 12000;
    *rms = 0;
    *hz = 0;
    for (size_t at = 0; at + w <= tone.samples.size(); at += w) {
        double sum = 0;
        int crossings = 0;
        for (size_t i = at; i < at + w; i++) {
            sum += tone.samples[i] * tone.samples[i];
            if (i > at && (tone.samples[i - 1] < 0) != (tone.samples[i] < 0))
                crossings++;
        }
        double r = std::sqrt(sum / w);
        if (r > *rms) {
            *rms = r;
            *hz = crossings / 2.0 / 0.25;
        }
    }
}

// ---- ffmpeg as the phone ---------------------------------------------------

// SMPTE bars and a 1 kHz tone, published as a phone would.
peers::Process publish(int seconds) {
    peers::ClipOptions phone;
    phone.video = "smptebars=size=640x360:rate=30";
    phone.audio = "sine=frequency=1000:sample_rate=48000";
    phone.seconds = seconds;
    phone.realtime = true;
    phone.video_codec = {"-c:v",        "libx264", "-preset", "veryfast", "-tune",
                         "zerolatency", "-g",      "30",      "-pix_fmt", "yuv420p"};
    phone.audio_codec = {"-c:a", "aac", "-ar", "48000", "-ac", "2"};
    return peers::Process(peers::ClipCommand(phone, "rtmp://127.0.0.1:1935/live/phone"));
}

// The 75 % bars, left to right: white, yellow, cyan, green, magenta, red,
// blue.
const uint32_t kBars[7] = {0xbfbfbf, 0xbfbf00, 0x00bfbf, 0x00bf00, 0xbf00bf, 0xbf0000, 0x0000bf};

bool near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8) {
        int d = (int)((a >> shift) & 0xff) - (int)((b >> shift) & 0xff);
        if (d > tolerance || d < -tolerance)
            return false;
    }
    return true;
}

// True once the composited canvas (640x360) shows the bars.
bool shows_bars(std::string* seen) {
    core_harness_frame f;
    if (!core_harness_last_frame(&f))
        return false;
    bool ok = f.width == 640 && f.height == 360;
    seen->clear();
    for (int i = 0; i < 7 && ok; i++) {
        uint32_t px = core_harness_pixel(&f, 640 * i / 7 + 45, 100) & 0xffffff;
        char b[16];
        snprintf(b, sizeof(b), "%06x ", px);
        *seen += b;
        ok = near(px, kBars[i], 24);
    }
    core_harness_frame_free(&f);
    return ok;
}

obs_source_t* create_source() {
    return obs_source_create("flv_capture_source", "phone", nullptr, nullptr);
}

// Takes the source off the output and releases it: destroy runs here. The
// release returns within a few milliseconds even on a loaded machine; the
// tests' bound of 3 s is there for one that waited for a stream or for the
// host's commands, which takes seconds to for ever.
long destroy_source_ms(obs_source_t* source) {
    obs_set_output_source(0, nullptr);
    auto t0 = Clock::now();
    obs_source_release(source);
    return ms_since(t0);
}

// ---- a target for the reverse connection ----------------------------------

class ReverseTarget {
public:
    bool listen_on(const char* address) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t len = sizeof(a);
        if (bind(fd_, (sockaddr*)&a, len) != 0 || listen(fd_, 4) != 0)
            return false;
        getsockname(fd_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        return true;
    }
    ~ReverseTarget() {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }
    // The first bytes a connecting client sends, within the time given.
    std::string greeting(int ms) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "";
        int c = accept(fd_, nullptr, nullptr);
        std::string got;
        auto t0 = Clock::now();
        while (got.size() < 25 && ms_since(t0) < ms) {
            pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, 200) != 1)
                continue;
            char b[64];
            ssize_t n = read(c, b, sizeof(b));
            if (n <= 0)
                break;
            got.append(b, (size_t)n);
        }
        close(c);
        return got;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// ---- clients that hold the server without publishing ----------------------------

int connection_threads() {
    auto names = peers::ThreadNames();
    return (int)std::count(names.begin(), names.end(), "rtmp_conn");
}

// ---- a picture held in its hand-over -------------------------------------------

// Held for the next picture (HoldNext), the next picture the module hands
// over waits in the core's reserve call until released: a picture in flight.
peers::Gate hand_over;

// The rule the host relies on: after 5 only 2 (a picture handed over again)
// or 6 follow, and nothing follows 6.
std::string BreachOfTheStateRule(const std::vector<int32_t>& codes) {
    for (size_t i = 1; i < codes.size(); i++) {
        if ((codes[i - 1] == 5 && codes[i] != 2 && codes[i] != 6) || codes[i - 1] == 6)
            return "code " + std::to_string(codes[i]) + " after " + std::to_string(codes[i - 1]) +
                   " (at " + std::to_string(i) + ")";
    }
    return "";
}

}  // namespace

extern "C" obs_source_frame* obs_source_reserve_video_max_async_frame(obs_source_t* source,
                                                                      const obs_source_frame* frame,
                                                                      int max_async,
                                                                      int max_unused) {
    static auto* real = peers::NextDefinition<decltype(obs_source_reserve_video_max_async_frame)>(
        "obs_source_reserve_video_max_async_frame");
    hand_over.Pass(std::chrono::seconds(30));
    return real(source, frame, max_async, max_unused);
}

namespace {

// ---- tests -------------------------------------------------------------------

TEST(FlvCaptureModule, RegistersTheSourceWithItsName) {
    EXPECT_TRUE(log_has("flv_capture found, flv_capture source enabled"));
    const char* name = obs_source_get_display_name("flv_capture_source");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Phone capture");
    EXPECT_EQ(obs_get_source_output_flags("flv_capture_source"),
              (uint32_t)(OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC));
}

TEST(FlvCaptureSource, CreateNeedsTheHostsPhoneStreamPipe) {
    obs_source_t* source = create_source();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(obs_obj_get_data(source), nullptr);
    EXPECT_TRUE(
        log_has("[FLV-CAPTURE] open pipe PIPE_NAME_PHONE_STREAM  "
                "error!"));
    obs_source_release(source);

    // The failed create gave the capture pipe and the port back: with
    // the host's pipe the next one works, and a second one is refused.
    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    source = create_source();
    ASSERT_NE(obs_obj_get_data(source), nullptr);
    EXPECT_TRUE(host.connect_capture_pipe());
    obs_source_t* second = create_source();
    EXPECT_EQ(obs_obj_get_data(second), nullptr);
    obs_source_release(second);
    destroy_source_ms(source);
    EXPECT_EQ(host.wait_codes(2, kCodeWaitMs), (std::vector<int32_t>{5, 6}));
}

// The main road: pictures with their size and colours, the tone in the
// core's mix, and the state codes the host reads on the way.
TEST(FlvCaptureSource, PhonePublishingReachesPictureSoundAndHost) {
    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    obs_source_t* source = create_source();
    ASSERT_NE(obs_obj_get_data(source), nullptr);
    obs_set_output_source(0, source);
    obs_add_raw_audio_callback(0, nullptr, raw_audio, nullptr);

    peers::Process phone = publish(7);
    ASSERT_TRUE(phone.started());
    std::string seen;
    EXPECT_TRUE(peers::WaitUntil([&] { return shows_bars(&seen); }, std::chrono::seconds(20)))
        << "bars seen as " << seen;
    EXPECT_EQ(obs_source_get_width(source), 640u);
    EXPECT_EQ(obs_source_get_height(source), 360u);

    // Off the output and back: 5, then 2 with the next picture.
    size_t before = host.codes().size();
    obs_set_output_source(0, nullptr);
    EXPECT_TRUE(host.wait_code(5, before, kCodeWaitMs));
    EXPECT_TRUE(host.wait_code(2, before + 1, kCodeWaitMs));
    obs_set_output_source(0, source);

    // The stream ends: no picture (4).
    EXPECT_GE(phone.Wait(std::chrono::seconds(30)), 0) << "the stream ended";
    EXPECT_TRUE(host.wait_code(4, 0, 10000));
    obs_remove_raw_audio_callback(0, raw_audio, nullptr);

    double rms = 0, hz = 0;
    loudest_window(&rms, &hz);
    EXPECT_GT(rms, 0.02) << "the tone reached the core's mix";
    EXPECT_NEAR(hz, 1000, 60);

    EXPECT_LT(destroy_source_ms(source), 3000);
    EXPECT_EQ(host.wait_codes(7, kCodeWaitMs), (std::vector<int32_t>{2, 3, 5, 2, 4, 5, 6}));
    phone.Kill();
}

TEST(FlvCaptureSource, DestroyReturnsPromptlyWhileAPhonePublishes) {
    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    obs_source_t* source = create_source();
    ASSERT_NE(obs_obj_get_data(source), nullptr);
    obs_set_output_source(0, source);
    peers::Process phone = publish(60);
    ASSERT_TRUE(phone.started());
    // The first picture is announced with its size (3) after its 2.
    ASSERT_TRUE(host.wait_code(3, 0, 20000)) << "no picture arrived";
    EXPECT_LT(destroy_source_ms(source), 3000);
    // Off the output and gone: 5, then 6 and nothing else, though pictures
    // kept coming until the server stopped. The 6 comes within tens of
    // milliseconds on a loaded 2-core machine under ASan; a destroy that
    // waited for the 60-s stream would be far later: 5 s lies well between.
    ASSERT_TRUE(host.wait_code(6, 0, 5000));
    // A picture that reaches the source between its hide and its release
    // says 2, and the destroy then says 5 again before its 6.
    const std::vector<int32_t> codes = host.codes();
    const std::vector<int32_t> hidden_then_gone{2, 3, 5, 6};
    const std::vector<int32_t> picture_between{2, 3, 5, 2, 5, 6};
    EXPECT_TRUE(codes == hidden_then_gone || codes == picture_between)
        << testing::PrintToString(codes);
    EXPECT_EQ(BreachOfTheStateRule(codes), "");
    phone.Kill();
}

// A picture held in its hand-over while the source is hidden, and another
// while it is destroyed: its codes keep the rule (after 5 only 2 or 6).
TEST(FlvCaptureSource, APictureInFlightKeepsTheStateRule) {
    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    obs_source_t* source = create_source();
    ASSERT_NE(obs_obj_get_data(source), nullptr);
    obs_set_output_source(0, source);
    hand_over.HoldNext();
    peers::Process phone = publish(60);
    ASSERT_TRUE(phone.started());

    // The first (landscape) picture wrote its 2 and waits; the source is
    // hidden meanwhile (5); then the picture goes on.
    ASSERT_TRUE(hand_over.WaitForWaiting(1, std::chrono::milliseconds(20000)))
        << "no picture arrived";
    ASSERT_TRUE(host.wait_code(2, 0, kCodeWaitMs));
    obs_set_output_source(0, nullptr);
    EXPECT_TRUE(host.wait_code(5, 1, kCodeWaitMs));
    hand_over.Release();
    ASSERT_TRUE(host.wait_code(3, 2, kCodeWaitMs));
    EXPECT_EQ(host.codes(), (std::vector<int32_t>{2, 5, 2, 3}));

    // Shown again, and destroyed while the next picture is in flight.
    obs_set_output_source(0, source);
    hand_over.HoldNext();
    ASSERT_TRUE(hand_over.WaitForWaiting(1, std::chrono::milliseconds(kCodeWaitMs)));
    size_t before = host.codes().size();
    obs_set_output_source(0, nullptr);
    obs_source_release(source);
    EXPECT_TRUE(host.wait_code(5, before, kCodeWaitMs));
    hand_over.Release();
    ASSERT_TRUE(host.wait_code(6, before, kCodeWaitMs));
    auto codes = host.wait_codes(100, kCodeWaitMs);  // until the pipe ends
    EXPECT_EQ(BreachOfTheStateRule(codes), "");
    EXPECT_EQ(std::vector<int32_t>(codes.begin() + (long)before, codes.end()),
              (std::vector<int32_t>{5, 6}));
    phone.Kill();
}

// Bytes that are no RTMP, and a port scan, before any phone: the host reads
// no "stream ended" (4) for them, and a phone after them works as ever.
TEST(FlvCaptureSource, ConnectionsWithoutPicturesEndNoStream) {
    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    obs_source_t* source = create_source();
    ASSERT_NE(obs_obj_get_data(source), nullptr);
    obs_set_output_source(0, source);
    for (const std::string& bytes : {std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                                     std::string(3000, '\x03'), std::string()}) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(1935);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof(a)), 0);
        if (!bytes.empty()) {
            EXPECT_GT(write(fd, bytes.data(), bytes.size()), 0);
        }
        close(fd);
    }
    // Whether the server is still done with them or not, the phone's
    // pictures come through, and the host reads one stream's codes.
    peers::Process phone = publish(2);
    ASSERT_TRUE(phone.started());
    EXPECT_GE(phone.Wait(std::chrono::seconds(30)), 0);
    EXPECT_TRUE(host.wait_code(4, 0, 10000));
    destroy_source_ms(source);
    EXPECT_EQ(host.wait_codes(5, kCodeWaitMs), (std::vector<int32_t>{2, 3, 4, 5, 6}));
}

// A client that speaks and never publishes holds its connection, alone or
// with two hundred more from another address that dawdle over their
// handshakes: the phone's pictures arrive while it does. The server holds
// no more of the crowd than its cap from one address, and its connection
// threads and descriptors go when the clients do.
TEST(FlvCaptureSource, APhoneGetsThroughWhileSlowClientsHoldTheServer) {
    for (bool crowded : {false, true}) {
        SCOPED_TRACE(crowded ? "and two hundred dawdlers" : "one slow client");
        HostPipes host;
        ASSERT_TRUE(host.create_phone_stream_pipe());
        obs_source_t* source = create_source();
        ASSERT_NE(obs_obj_get_data(source), nullptr);
        obs_set_output_source(0, source);
        // Counted once the host holds its end of the phone-stream pipe and
        // no connection of an earlier test is still ending.
        ASSERT_TRUE(host.wait_connected(30000));
        ASSERT_TRUE(
            peers::WaitUntil([] { return connection_threads() == 0; }, std::chrono::seconds(30)));
        const int descriptors = peers::OpenDescriptorCount();

        auto slow =
            std::make_unique<peers::ClientCrowd>(1935, peers::RtmpClientThatNeverPublishes());
        // handshake and connect answered: S0, S1, S2 and the result
        ASSERT_TRUE(peers::WaitUntil([&] { return slow->Received(0) > 1 + 2 * 1536; },
                                     std::chrono::seconds(30)))
            << slow->Received(0);
        std::unique_ptr<peers::ClientCrowd> crowd;
        int most_threads = 0;
        if (crowded) {
            // their address holds at most 8 of these: each one taken up
            // beyond that drops one (a few connects the kernel may lose in
            // the listen backlog)
            const size_t before = log_count("accepted connection from");
            peers::CrowdOptions dawdlers = peers::RtmpDawdlers(200);
            dawdlers.addresses = {"127.0.0.2"};
            crowd = std::make_unique<peers::ClientCrowd>(1935, dawdlers);
            ASSERT_EQ(crowd->size(), 200u);
            EXPECT_TRUE(peers::WaitUntil(
                [&] {
                    most_threads = std::max(most_threads, connection_threads());
                    const int taken = (int)(log_count("accepted connection from") - before);
                    return taken >= 100 && crowd->ClosedByServer() >= taken - 8;
                },
                std::chrono::seconds(60)))
                << crowd->ClosedByServer();
            // dropped ones' threads may still be ending beside them, never
            // more than the server's slots (32 pending, a publisher, 32
            // ending)
            EXPECT_LE(most_threads, 65);
            // the slow client and 8 of the crowd
            EXPECT_TRUE(peers::WaitUntil([] { return connection_threads() <= 9; },
                                         std::chrono::seconds(30)))
                << connection_threads();
        }

        peers::Process phone = publish(60);
        ASSERT_TRUE(phone.started());
        EXPECT_TRUE(host.wait_code(2, 0, 30000)) << "the phone was kept out";
        EXPECT_FALSE(slow->ClosedByServer(0)) << "the slow client was dropped";

        phone.Kill();
        slow.reset();
        crowd.reset();
        EXPECT_TRUE(
            peers::WaitUntil([] { return connection_threads() == 0; }, std::chrono::seconds(30)))
            << connection_threads();
        EXPECT_TRUE(peers::WaitUntil([&] { return peers::OpenDescriptorCount() <= descriptors; },
                                     std::chrono::seconds(30)))
            << peers::OpenDescriptorCount() << " against " << descriptors;
        EXPECT_TRUE(host.wait_code(4, 0, 10000)) << "the stream ended";
        destroy_source_ms(source);
        auto codes = host.wait_codes(5, kCodeWaitMs);
        EXPECT_EQ(codes, (std::vector<int32_t>{2, 3, 4, 5, 6}));
    }
}

// 199 other machines (127.0.0.2 to .200) each keep a client that trickles
// its handshake, closed and opened again in turn 200 times a second, so
// that the server drops one for every newcomer: the phone, from
// 127.0.0.1, still gets its stream through, and the server's threads and
// descriptors stay within its slots and go when the crowd does.
TEST(FlvCaptureSource, APhoneGetsThroughWhileACrowdFromManyAddressesComesBack) {
    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    obs_source_t* source = create_source();
    ASSERT_NE(obs_obj_get_data(source), nullptr);
    obs_set_output_source(0, source);
    ASSERT_TRUE(host.wait_connected(30000));
    ASSERT_TRUE(
        peers::WaitUntil([] { return connection_threads() == 0; }, std::chrono::seconds(30)));
    const int descriptors = peers::OpenDescriptorCount();

    peers::CrowdOptions options = peers::RtmpSlowHandshakes(199);
    options.addresses = peers::LoopbackAddresses(2, 200);
    options.reopen_per_second = 200;
    options.reopen_for = std::chrono::seconds(60);  // longer than any wait here
    auto crowd = std::make_unique<peers::ClientCrowd>(1935, options);
    ASSERT_EQ(crowd->size(), 199u);
    int most_threads = 0;
    const auto watch_threads = [&] { most_threads = std::max(most_threads, connection_threads()); };
    // in full swing: the server at its cap, the crowd back for a second
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            watch_threads();
            return connection_threads() >= 32 && crowd->Reopened() >= 200;
        },
        std::chrono::seconds(30)))
        << connection_threads() << " threads, " << crowd->Reopened() << " came back";

    peers::Process phone = publish(60);
    ASSERT_TRUE(phone.started());
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            watch_threads();
            return host.codes().size() > 0;
        },
        std::chrono::milliseconds(kCodeWaitMs)));
    EXPECT_TRUE(host.wait_code(2, 0, kCodeWaitMs)) << "the phone was kept out";
    EXPECT_FALSE(crowd->DoneReopening()) << "the crowd stopped coming back too soon";
    // 32 pending, a publisher, 32 dropped ones ending; a listing of the
    // threads is no snapshot (one that ended while it was read and one
    // started after may both be in it)
    EXPECT_LE(most_threads, 65 + 4);

    phone.Kill();
    crowd.reset();
    EXPECT_TRUE(
        peers::WaitUntil([] { return connection_threads() == 0; }, std::chrono::seconds(30)))
        << connection_threads();
    EXPECT_TRUE(peers::WaitUntil([&] { return peers::OpenDescriptorCount() <= descriptors; },
                                 std::chrono::seconds(30)))
        << peers::OpenDescriptorCount() << " against " << descriptors;
    EXPECT_TRUE(host.wait_code(4, 0, 10000)) << "the stream ended";
    destroy_source_ms(source);
    EXPECT_EQ(host.wait_codes(5, kCodeWaitMs), (std::vector<int32_t>{2, 3, 4, 5, 6}));
}

// The core destroys a source on its own thread, and the destroy goes on
// after its 6 (the server stops, the capture pipe closes): a source created
// meanwhile waits for it instead of failing and, failing, stopping the
// server that the old one was still stopping.
TEST(FlvCaptureSource, ASourceCreatedWhileThePreviousIsDestroyedWaitsForIt) {
    auto first_host = std::make_unique<HostPipes>();
    ASSERT_TRUE(first_host->create_phone_stream_pipe());
    obs_source_t* first = create_source();
    ASSERT_NE(obs_obj_get_data(first), nullptr);
    obs_set_output_source(0, first);
    // A picture held in its hand-over keeps the first destroy after its 6
    // (it waits for the media callback to return before it stops the
    // server).
    hand_over.HoldNext();
    peers::Process first_phone = publish(60);
    ASSERT_TRUE(hand_over.WaitForWaiting(1, std::chrono::milliseconds(20000)))
        << "no picture arrived";
    destroy_source_ms(first);
    ASSERT_TRUE(first_host->wait_code(6, 0, kCodeWaitMs));
    first_host.reset();

    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    obs_source_t* source = nullptr;
    // The create waits for the held destroy (it says so), and goes on once
    // the destroy is let go.
    const char* waits = "create waits for the previous source's destroy";
    const size_t waited_before = log_count(waits);
    std::thread create([&] { source = create_source(); });
    EXPECT_TRUE(peers::WaitUntil([&] { return log_count(waits) > waited_before; },
                                 std::chrono::seconds(30)));
    hand_over.Release();
    create.join();
    ASSERT_NE(obs_obj_get_data(source), nullptr) << "refused while the first one went";
    obs_set_output_source(0, source);
    first_phone.Kill();
    peers::Process phone = publish(3);
    EXPECT_TRUE(host.wait_code(2, 0, 20000)) << "the new source's server takes phones";
    EXPECT_GE(phone.Wait(std::chrono::seconds(30)), 0);
    destroy_source_ms(source);
    EXPECT_TRUE(host.wait_code(6, 0, kCodeWaitMs));
}

// Commands 1 and 3 move the reverse connection, which greets whatever it
// reaches with the token; an oversized command does not end the link.
TEST(FlvCaptureSource, PipeCommandsRetargetTheReverseConnection) {
    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    obs_source_t* source = create_source();
    ASSERT_NE(obs_obj_get_data(source), nullptr);
    ASSERT_TRUE(host.connect_capture_pipe());

    ReverseTarget target;
    ASSERT_TRUE(target.listen_on("127.0.0.2"));
    ASSERT_TRUE(host.send_raw(std::string(1500, 'x')));
    ASSERT_TRUE(host.send_command(1, target.port()));
    std::string address = "127.0.0.2";
    ASSERT_TRUE(host.send_command(3, 0, &address));
    EXPECT_EQ(target.greeting(10000), "====PAVOK-PHONE-TOKEN====");
    EXPECT_TRUE(log_has("pipe command longer than 1024 bytes ignored"));

    // A port alone moves it too.
    ReverseTarget second;
    ASSERT_TRUE(second.listen_on("127.0.0.2"));
    ASSERT_TRUE(host.send_command(1, second.port()));
    EXPECT_EQ(second.greeting(10000), "====PAVOK-PHONE-TOKEN====");
    destroy_source_ms(source);
}

// The host keeps sending commands (ports, addresses, the receiver on and
// off) while the source goes: destroy must not wait on them nor let one
// reach a freed context (ASan and TSan watch).
TEST(FlvCaptureSource, DestroyReturnsPromptlyWhileCommandsArrive) {
    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    obs_source_t* source = create_source();
    ASSERT_NE(obs_obj_get_data(source), nullptr);
    ASSERT_TRUE(host.connect_capture_pipe());
    std::atomic<bool> go{true};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        std::string address = "127.0.0.3";
        for (int i = 0; go; i++) {
            bool ok = i % 3 == 0   ? host.send_command(1, 2000 + i % 50)
                      : i % 3 == 1 ? host.send_command(3, 1)
                                   : host.send_command(3, 0, &address);
            if (!ok)
                break;
            sent++;
        }
    });
    peers::WaitUntil([&] { return sent > 30; }, std::chrono::seconds(5));
    EXPECT_LT(destroy_source_ms(source), 3000);
    go = false;
    sender.join();
    EXPECT_GT(sent.load(), 30);
}

// A source whose destroy holds the core's destruction thread until the gate
// opens: what a busy machine does to the destroys the core defers.
struct DestroyGate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void Open() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        changed.notify_all();
    }
};

DestroyGate destroy_gate;

void register_destroy_gate() {
    static const bool registered = [] {
        obs_source_info gate = {};
        gate.id = "flv_capture_test_destroy_gate";
        gate.type = OBS_SOURCE_TYPE_INPUT;
        gate.get_name = [](void*) { return "destroy gate"; };
        gate.create = [](obs_data_t*, obs_source_t*) -> void* { return &destroy_gate; };
        gate.destroy = [](void* data) {
            auto* held = static_cast<DestroyGate*>(data);
            std::unique_lock<std::mutex> guard(held->lock);
            held->entered = true;
            held->changed.notify_all();
            held->changed.wait(guard, [&] { return held->open; });
        };
        obs_register_source(&gate);
        return true;
    }();
    (void)registered;
}

// The core destroys a released source later, on a thread of its own: a
// create that comes first (a host replacing the source) waits for that
// destroy instead of failing as a second source.
TEST(FlvCaptureSource, ACreateRightAfterAReleaseWaitsForTheDeferredDestroy) {
    register_destroy_gate();
    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    obs_source_t* first = create_source();
    ASSERT_NE(obs_obj_get_data(first), nullptr);
    // The gate is opened however the test ends, or the core could not stop.
    std::unique_ptr<DestroyGate, void (*)(DestroyGate*)> opener(&destroy_gate,
                                                                [](DestroyGate* g) { g->Open(); });
    obs_source_release(
        obs_source_create("flv_capture_test_destroy_gate", "gate", nullptr, nullptr));
    {
        std::unique_lock<std::mutex> guard(destroy_gate.lock);
        ASSERT_TRUE(destroy_gate.changed.wait_for(guard, std::chrono::seconds(60),
                                                  [] { return destroy_gate.entered; }));
    }
    // The first source's destroy now waits behind the gate.
    destroy_source_ms(first);
    const std::string waits = "create waits for the previous source's destroy";
    const size_t waited_before = log_count(waits);
    obs_source_t* second = nullptr;
    std::thread creator([&] { second = create_source(); });
    const bool waited = peers::WaitUntil([&] { return log_count(waits) > waited_before; },
                                         std::chrono::seconds(60));
    destroy_gate.Open();
    creator.join();
    EXPECT_TRUE(waited);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(obs_obj_get_data(second), nullptr);
    destroy_source_ms(second);
}

}  // namespace

class FlvCaptureEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!peers::EnterPrivateNetwork()) {
            fprintf(stderr, "no private network (needs root)\n");
            abort();
        }
        setenv("WINOBJ_DIR", pipe_dir_.path().c_str(), 1);
        // no DNS-SD daemon here: the receiver's start fails at once
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        setenv("AVAHI_COMPAT_NOWARN", "1", 1);
        base_set_log_handler(log_handler, nullptr);
        core_harness_config cfg = {640, 360, 30, true};
        if (!core_harness_start(&cfg) ||
            !core_harness_load_module(FLV_CAPTURE_MODULE, FLV_CAPTURE_DATA)) {
            fprintf(stderr, "the core or the plug-in did not start\n");
            abort();
        }
    }
    void TearDown() override { EXPECT_EQ(core_harness_stop(), 0) << "leaked core allocations"; }

private:
    peers::TempDir pipe_dir_{"flv-capture-pipes"};
};

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new FlvCaptureEnvironment);
    return RUN_ALL_TESTS();
}
