// The capture plug-in's AirPlay road in a headless core: the host starts the
// receiver through its capture pipe (announced by an avahi-daemon of the
// test's own), and a python phone (airplay_phone.py, written from the byte
// tables with python3-cryptography) mirrors an ffmpeg/libx264 clip and sends
// AAC-ELD sound. What the plug-in hands on is watched where it leaves it:
// this program puts its own obs_source_output_video_max_async_frame and
// sws_scale in front of the core's and FFmpeg's (the module binds to them;
// both pass every call on), and SDL's disk driver writes what is played.
#include "avahi_peer.hpp"
#include "host_peer.hpp"

#include <core_harness.h>
#include <obs.h>
#include <util/base.h>
#include <util/platform.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>
#include <peers/files.h>
#include <peers/interpose.h>
#include <peers/netns.h>
#include <peers/process.h>
#include <peers/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPictures = 45;  // 1.5 s at 30 a second
constexpr int kChunks = 100;   // 480 sample frames each, about 1.1 s
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr size_t kChunkBytes = 1920;
constexpr int64_t kWindowNs = 200000000;

std::string g_dir;  // this process's scratch folder
AvahiPeer* g_avahi = nullptr;

uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Hash of a picture's planes, row by row (strides do not count).
uint64_t plane_hash(const uint8_t* const data[], const int linesize[], int planes,
                    const int widths[], const int heights[]) {
    uint64_t h = 1469598103934665603ull;
    for (int p = 0; p < planes; p++)
        for (int y = 0; y < heights[p]; y++)
            h = fnv(h, data[p] + (size_t)y * linesize[p], (size_t)widths[p]);
    return h;
}

uint64_t yuv420_hash(const uint8_t* const data[], const int linesize[], int w, int h) {
    const int widths[3] = {w, (w + 1) / 2, (w + 1) / 2};
    const int heights[3] = {h, (h + 1) / 2, (h + 1) / 2};
    return plane_hash(data, linesize, 3, widths, heights);
}

uint64_t rgba_hash(const uint8_t* data, int linesize, int w, int h) {
    const uint8_t* const planes[1] = {data};
    const int widths[1] = {w * 4}, heights[1] = {h}, lines[1] = {linesize};
    return plane_hash(planes, lines, 1, widths, heights);
}

// ---- what the plug-in hands on --------------------------------------------

struct Handed {
    uint64_t timestamp_ns;  // the frame's stamp
    uint64_t at_ns;         // when it was handed over (os_gettime_ns)
    uint64_t judged_ns;     // the source's last look at its clock before
                            // it (os_gettime_ns as well)
    uint32_t width, height;
    video_format format;
    uint64_t hash;
};

// What the core was handed and what was converted, under g_changes.Lock().
peers::Notifier g_changes;
std::vector<Handed> g_handed;
std::vector<uint64_t> g_converted;  // hashes of the decoded pictures scaled

// The last reading of the clock on each thread: the source judges a
// picture by the core's clock (os_gettime_ns, which this program puts in
// front of the core's and passes on), and the reading its pacing thread
// took last before a hand-over is the one the picture was judged by.
thread_local uint64_t t_last_clock_ns = 0;

// The source's own report of each picture it dropped: due time -> how late
// it was by its clock, in microseconds, under g_changes.Lock().
std::map<int64_t, int64_t> g_dropped;
// How many pictures the source held while early (its debug line for each).
size_t g_held = 0;

using OutputFn = void (*)(obs_source_t*, const obs_source_frame*, int, int);
using ClockFn = uint64_t (*)();
using ScaleFn = int (*)(SwsContext*, const uint8_t* const[], const int[], int, int,
                        uint8_t* const[], const int[]);

ScaleFn real_sws_scale() {
    static ScaleFn fn = peers::NextDefinition<decltype(sws_scale)>("sws_scale");
    return fn;
}

}  // namespace

extern "C" uint64_t os_gettime_ns(void) {
    static ClockFn real = peers::NextDefinition<decltype(os_gettime_ns)>("os_gettime_ns");
    t_last_clock_ns = real();
    return t_last_clock_ns;
}

extern "C" void obs_source_output_video_max_async_frame(obs_source_t* source,
                                                        const obs_source_frame* frame,
                                                        int max_async, int max_unused) {
    static OutputFn real = peers::NextDefinition<decltype(obs_source_output_video_max_async_frame)>(
        "obs_source_output_video_max_async_frame");
    if (frame && frame->format == VIDEO_FORMAT_RGBA) {
        const uint64_t judged_ns = t_last_clock_ns;
        Handed h = {frame->timestamp,
                    os_gettime_ns(),
                    judged_ns,
                    frame->width,
                    frame->height,
                    frame->format,
                    rgba_hash(frame->data[0], (int)frame->linesize[0], (int)frame->width,
                              (int)frame->height)};
        auto lock = g_changes.Lock();
        g_handed.push_back(h);
        g_changes.Notify();
    }
    real(source, frame, max_async, max_unused);
}

extern "C" __attribute__((visibility("default"))) int sws_scale(SwsContext* c,
                                                                const uint8_t* const src[],
                                                                const int src_stride[], int y,
                                                                int h, uint8_t* const dst[],
                                                                const int dst_stride[]) {
    int64_t w = 0, height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    av_opt_get_int(c, "srcw", 0, &w);
    av_opt_get_int(c, "srch", 0, &height);
    av_opt_get_pixel_fmt(c, "src_format", 0, &format);
    if (format == AV_PIX_FMT_YUV420P && y == 0 && h == height) {
        uint64_t hash = yuv420_hash(src, src_stride, (int)w, (int)height);
        auto lock = g_changes.Lock();
        g_converted.push_back(hash);
    }
    return real_sws_scale()(c, src, src_stride, y, h, dst, dst_stride);
}

namespace {

size_t handed_count() {
    auto lock = g_changes.Lock();
    return g_handed.size();
}

bool wait_handed(size_t count, int timeout_ms) {
    return g_changes.WaitUntil([&] { return g_handed.size() >= count; },
                               std::chrono::milliseconds(timeout_ms));
}

// ---- the python phone ------------------------------------------------------

// The python phone: mirrors the clip, says "PICTURES SENT", sends the sound
// on a line from the test, says "SOUND SENT", and tears its streams down
// when its input ends.
class Phone {
public:
    bool start(int port) {
        peers::ProcessOptions options;
        options.input_pipe = true;
        options.out = peers::Sink::Pipe();
        return process_.Start(
            {"/usr/bin/python3", AIRPLAY_PHONE_SCRIPT, AIRPLAY_TESTS_DIR, ELD_TOOL,
             std::to_string(port), g_dir, std::to_string(kPictures), std::to_string(kChunks)},
            options);
    }
    // The next line the phone prints, or "" after timeout_ms.
    std::string line(int timeout_ms) {
        std::string l;
        return process_.ReadLine(&l, std::chrono::milliseconds(timeout_ms)) ? l : "";
    }
    void go() { process_.Write("\n"); }
    // Ends its input: it tears the streams down and exits; its status, or
    // -1 when it goes on.
    int finish(int timeout_ms) {
        process_.CloseInput();
        return process_.Wait(std::chrono::milliseconds(timeout_ms));
    }

private:
    peers::Process process_;
};

std::vector<int64_t> read_numbers(const std::string& path) {
    std::vector<int64_t> out;
    std::ifstream in(path);
    long long v;
    while (in >> v)
        out.push_back(v);
    return out;
}

// The receiver's port, as DNS-SD announces it.
int announced_port() {
    int port = 0;
    peers::WaitUntil(
        [&] {
            for (auto& s : g_avahi->browse("_raop._tcp"))
                port = s.port > 0 ? s.port : port;
            return port > 0;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(100));
    return port;
}

// ---- references ------------------------------------------------------------

struct Reference {
    std::vector<uint64_t> yuv;   // ffmpeg's decode of the clip
    std::vector<uint64_t> rgba;  // the same, scaled bilinear to RGBA
};

bool make_reference(Reference* ref) {
    std::string yuv_path = g_dir + "/clip.yuv";
    if (peers::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", g_dir + "/clip.h264",
                    "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", yuv_path},
                   std::chrono::seconds(120)) != 0)
        return false;
    std::string raw = peers::ReadText(yuv_path);
    const size_t frame_bytes = (size_t)kWidth * kHeight * 3 / 2;
    // The pictures as the plug-in holds them: buffers aligned to 32 bytes,
    // converted by a bilinear context of the same size into RGBA rows
    // aligned to 1.
    AVFrame* f = av_frame_alloc();
    f->width = kWidth;
    f->height = kHeight;
    f->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(f, 32);
    uint8_t* rgba[4];
    int rgba_line[4];
    av_image_alloc(rgba, rgba_line, kWidth, kHeight, AV_PIX_FMT_RGBA, 1);
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth, kHeight,
                                     AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    for (size_t at = 0; at + frame_bytes <= raw.size(); at += frame_bytes) {
        const uint8_t* p = (const uint8_t*)raw.data() + at;
        const uint8_t* planes[3] = {p, p + kWidth * kHeight, p + kWidth * kHeight * 5 / 4};
        const int lines[3] = {kWidth, kWidth / 2, kWidth / 2};
        ref->yuv.push_back(yuv420_hash(planes, lines, kWidth, kHeight));
        av_image_copy(f->data, f->linesize, planes, lines, AV_PIX_FMT_YUV420P, kWidth, kHeight);
        real_sws_scale()(sws, f->data, f->linesize, 0, kHeight, rgba, rgba_line);
        ref->rgba.push_back(rgba_hash(rgba[0], rgba_line[0], kWidth, kHeight));
    }
    sws_freeContext(sws);
    av_freep(&rgba[0]);
    av_frame_free(&f);
    return true;
}

// ---- the clip as sent --------------------------------------------------------

// What the phone sent, and ffmpeg's decode of it.
struct Clip {
    std::vector<int64_t> pictures;  // presentation times, microseconds
    std::vector<int64_t> sounds;    // the same for each sound chunk
    Reference ref;
    std::map<uint64_t, int> index_of;  // an RGBA picture's hash -> its place
};

void load_clip(Clip* clip) {
    clip->pictures = read_numbers(g_dir + "/pictures.txt");
    clip->sounds = read_numbers(g_dir + "/sound.txt");
    ASSERT_EQ(clip->pictures.size(), (size_t)kPictures);
    ASSERT_EQ(clip->sounds.size(), (size_t)kChunks);
    ASSERT_TRUE(make_reference(&clip->ref));
    ASSERT_EQ(clip->ref.rgba.size(), (size_t)kPictures) << "ffmpeg's decode of the clip";
    for (int i = 0; i < kPictures; i++)
        clip->index_of[clip->ref.rgba[i]] = i;
    ASSERT_EQ(clip->index_of.size(), (size_t)kPictures) << "every picture of the clip differs";
}

// ---- the test ----------------------------------------------------------------

// The handlers of SIGINT and SIGTERM as they are now.
std::vector<void (*)(int)> stop_signal_handlers() {
    std::vector<void (*)(int)> handlers;
    for (int number : {SIGINT, SIGTERM}) {
        struct sigaction current = {};
        sigaction(number, nullptr, &current);
        handlers.push_back(current.sa_handler);
    }
    return handlers;
}

// The phone mirrors the clip, then sends the sound, which the receiver
// plays.
void mirror_and_play(Phone* phone, int port, const std::vector<void (*)(int)>& host_handlers) {
    ASSERT_TRUE(phone->start(port));
    ASSERT_EQ(phone->line(120000), "PICTURES SENT");
    // The sound goes out once pictures flow, so the mirror's mapping of
    // the phone's clock is there when it arrives.
    ASSERT_TRUE(wait_handed(1, 30000)) << "no mirrored picture reached the core";
    phone->go();
    ASSERT_EQ(phone->line(30000), "SOUND SENT");
    // SDL came up for the sound (its device has played some) without
    // taking the host's SIGINT and SIGTERM: the core's host still stops on
    // them.
    ASSERT_TRUE(peers::WaitUntil([] { return !peers::ReadText(g_dir + "/played.raw").empty(); },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(stop_signal_handlers(), host_handlers);
}

// Waits until all the clip is due and the phone has torn its streams down;
// base_ns is where the phone's clock starts on the core's.
void wait_all_judged(const Clip& clip, Phone* phone, int64_t* base_ns) {
    // The first picture handed over ties the phone's clock to the core's.
    Handed first;
    {
        auto lock = g_changes.Lock();
        first = g_handed[0];
    }
    ASSERT_EQ(clip.index_of.count(first.hash), 1u) << "the first picture is one of the clip's";
    *base_ns =
        (int64_t)first.timestamp_ns - clip.pictures[(size_t)clip.index_of.at(first.hash)] * 1000;
    const int64_t last_due_ns =
        std::max(clip.pictures.back(), clip.sounds.back()) * 1000 + *base_ns;
    // All is due by then; everything sent is in the queues.
    peers::WaitUntil([&] { return (int64_t)os_gettime_ns() >= last_due_ns + 1000000000; },
                     std::chrono::seconds(30), std::chrono::milliseconds(50));
    EXPECT_EQ(phone->finish(30000), 0) << "the phone tore the streams down";
    // The pacing thread has judged every picture: handed over or dropped.
    EXPECT_TRUE(g_changes.WaitUntil([&] { return g_handed.size() + g_dropped.size() >= kPictures; },
                                    std::chrono::seconds(30)))
        << "pictures neither handed over nor dropped";
}

// What the plug-in handed on and the source said, taken at once.
struct Seen {
    std::vector<Handed> handed;
    std::vector<uint64_t> converted;
    std::map<int64_t, int64_t> dropped_late;
    size_t held = 0;
};

Seen take_seen() {
    Seen seen;
    auto lock = g_changes.Lock();
    seen.handed = g_handed;
    seen.converted = g_converted;
    seen.dropped_late = g_dropped;
    seen.held = g_held;
    return seen;
}

// Pictures: each one is one of ffmpeg's pictures of the clip, converted
// as swscale converts it, in the clip's order, stamped with its own
// presentation time on the core's clock, and handed over when due by
// the source's clock. How many a busy machine decodes in time is no
// matter here: only those more than 200 ms late by that clock may be
// dropped, and the source says which it dropped and how late.
void expect_pictures_paced(const Clip& clip, int64_t base_ns, const Seen& seen) {
    const std::vector<Handed>& handed = seen.handed;
    ASSERT_EQ(seen.converted.size(), handed.size());
    std::vector<bool> shown(kPictures, false);
    int previous = -1;
    size_t overslept = 0;
    for (size_t i = 0; i < handed.size(); i++) {
        const Handed& h = handed[i];
        ASSERT_EQ(clip.index_of.count(h.hash), 1u)
            << "picture " << i << " is not one of the clip's";
        int k = clip.index_of.at(h.hash);
        EXPECT_GT(k, previous) << "pictures in order";
        previous = k;
        shown[(size_t)k] = true;
        EXPECT_EQ(seen.converted[i], clip.ref.yuv[(size_t)k]) << "decoded picture " << k;
        EXPECT_EQ(h.width, (uint32_t)kWidth);
        EXPECT_EQ(h.height, (uint32_t)kHeight);
        const int64_t due = base_ns + clip.pictures[(size_t)k] * 1000;
        EXPECT_EQ((int64_t)h.timestamp_ns, due) << "picture " << k;
        // judged within the window of its due time, by the source's clock
        // at its last look before the hand-over (neither bound moves with
        // how busy the machine is: a picture the source came to late is
        // dropped, not handed over), except a picture it held while early,
        // which is shown when its wait ends, however late that is
        EXPECT_GE((int64_t)h.judged_ns, due - kWindowNs) << "picture " << k << " early";
        if ((int64_t)h.judged_ns > due + kWindowNs)
            ++overslept;
        // and never handed over before the window (load only delays)
        EXPECT_GE((int64_t)h.at_ns, due - kWindowNs) << "picture " << k << " early";
    }
    for (int k = 0; k < kPictures; k++) {
        if (shown[(size_t)k])
            continue;
        const int64_t due_us = base_ns / 1000 + clip.pictures[(size_t)k];
        ASSERT_EQ(seen.dropped_late.count(due_us), 1u) << "picture " << k << " lost without a word";
        EXPECT_GT(seen.dropped_late.at(due_us), kWindowNs / 1000)
            << "picture " << k << " dropped in time";
    }
    EXPECT_EQ(handed.size() + seen.dropped_late.size(), (size_t)kPictures)
        << "each picture judged once";
    EXPECT_LE(overslept, seen.held) << "pictures shown late that were never held";
    // sent in one burst, the pictures reached the core over the clip's
    // length (less the window at either end): the last one handed over no
    // earlier than its window, the first judged no later than its own
    const int64_t span = clip.pictures[(size_t)clip.index_of.at(handed.back().hash)] -
                         clip.pictures[(size_t)clip.index_of.at(handed.front().hash)];
    EXPECT_GE((int64_t)(handed.back().at_ns - handed.front().judged_ns),
              span * 1000 - 2 * kWindowNs);
}

// The decoded chunks at -20 dB (a tenth, truncated toward zero), as the
// player should play them.
void expected_chunks(std::vector<std::string>* expected) {
    std::string decoded = peers::ReadText(g_dir + "/sound.pcm");
    ASSERT_EQ(decoded.size(), kChunkBytes * kChunks);
    bool any_sound = false;
    for (int k = 0; k < kChunks; k++) {
        std::string chunk = decoded.substr(k * kChunkBytes, kChunkBytes);
        for (size_t i = 0; i < chunk.size(); i += 2) {
            int16_t s;
            memcpy(&s, &chunk[i], 2);
            s = (int16_t)(s / 10);
            any_sound = any_sound || s != 0;
            memcpy(&chunk[i], &s, 2);
        }
        expected->push_back(chunk);
    }
    ASSERT_TRUE(any_sound);
}

// Sound: the played blocks hold the decoded chunks at -20 dB, in order,
// with silence between while a chunk is not yet due.
void expect_sound_played() {
    std::vector<std::string> expected;
    ASSERT_NO_FATAL_FAILURE(expected_chunks(&expected));
    std::string played = peers::ReadText(g_dir + "/played.raw");
    const std::string silence(kChunkBytes, '\0');
    size_t next = 0, matched = 0, dropped = 0;
    for (size_t at = 0; at + kChunkBytes <= played.size(); at += kChunkBytes) {
        std::string block = played.substr(at, kChunkBytes);
        size_t k = next;
        while (k < expected.size() && expected[k] != block)
            k++;
        if (k < expected.size()) {
            dropped += k - next;
            matched++;
            next = k + 1;
        } else {
            ASSERT_EQ(block, silence) << "block " << at / kChunkBytes << " is no chunk";
        }
    }
    EXPECT_EQ(played.size() % kChunkBytes, 0u);
    // SDL's own thread asks for each block at the device's pace, and a
    // chunk it asks for more than 200 ms late is passed over: this bound
    // still leans on that thread. The chunks are queued well ahead (they
    // fall due after the phone's pause), and ten may go, each only through
    // a stall of that thread of more than 200 ms at its own due time.
    EXPECT_GE(matched, (size_t)kChunks * 9 / 10)
        << "only chunks more than 200 ms late may be dropped (" << dropped << " were)";
}

TEST(FlvCaptureAirPlay, MirroredPicturesArePacedAndSoundIsPlayed) {
    const std::vector<void (*)(int)> host_handlers = stop_signal_handlers();
    HostPipes host;
    ASSERT_TRUE(host.create_phone_stream_pipe());
    obs_source_t* source = obs_source_create("flv_capture_source", "phone", nullptr, nullptr);
    ASSERT_NE(obs_obj_get_data(source), nullptr);
    obs_set_output_source(0, source);
    ASSERT_TRUE(host.connect_capture_pipe());
    ASSERT_TRUE(host.send_command(3, 1));  // the receiver on
    int port = announced_port();
    ASSERT_GT(port, 0) << "the receiver was not announced";

    Phone phone;
    ASSERT_NO_FATAL_FAILURE(mirror_and_play(&phone, port, host_handlers));
    Clip clip;
    ASSERT_NO_FATAL_FAILURE(load_clip(&clip));
    int64_t base_ns = 0;
    ASSERT_NO_FATAL_FAILURE(wait_all_judged(clip, &phone, &base_ns));
    const Seen seen = take_seen();
    ASSERT_NO_FATAL_FAILURE(expect_pictures_paced(clip, base_ns, seen));
    ASSERT_NO_FATAL_FAILURE(expect_sound_played());

    obs_set_output_source(0, nullptr);
    obs_source_release(source);
    auto codes = host.wait_codes(4, 5000);
    ASSERT_GE(codes.size(), 4u);
    EXPECT_EQ(std::vector<int32_t>(codes.begin(), codes.begin() + 2), (std::vector<int32_t>{2, 3}))
        << "pictures, then the first landscape picture";
    EXPECT_EQ(std::vector<int32_t>(codes.end() - 2, codes.end()), (std::vector<int32_t>{5, 6}));
}

void log_handler(int level, const char* format, va_list args, void*) {
    char line[4096];
    vsnprintf(line, sizeof(line), format, args);
    if (level <= LOG_WARNING || getenv("FLV_CAPTURE_TEST_VERBOSE"))
        fprintf(stderr, "%s\n", line);
    if (strstr(line, "early start airplay_capture_onVideoFrame")) {
        auto lock = g_changes.Lock();
        ++g_held;
    }
    const char* drop = strstr(line, "airplay picture due at ");
    long long due_us = 0, late_us = 0;
    if (drop && sscanf(drop, "airplay picture due at %lld us dropped, %lld us late", &due_us,
                       &late_us) == 2) {
        auto lock = g_changes.Lock();
        g_dropped[due_us] = late_us;
        g_changes.Notify();
    }
}

class AirPlayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!peers::EnterPrivateNetwork()) {
            fprintf(stderr, "no private network (needs root)\n");
            abort();
        }
        g_dir = dir_.path();
        setenv("WINOBJ_DIR", g_dir.c_str(), 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (g_dir + "/played.raw").c_str(), 1);
        // No session bus here: SDL asks for one, and without an address
        // libdbus tries to start one through X11 (and leaks on the way).
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + g_dir + "/no-session-bus").c_str(), 1);
        avahi_ = new AvahiPeer();
        std::string why;
        if (!avahi_->start(&why)) {
            fprintf(stderr, "%s\n", why.c_str());
            abort();
        }
        g_avahi = avahi_;
        base_set_log_handler(log_handler, nullptr);
        core_harness_config cfg = {kWidth, kHeight, 30, false};
        if (!core_harness_start(&cfg) ||
            !core_harness_load_module(FLV_CAPTURE_MODULE, FLV_CAPTURE_DATA)) {
            fprintf(stderr, "the core or the plug-in did not start\n");
            abort();
        }
    }
    void TearDown() override {
        EXPECT_EQ(core_harness_stop(), 0) << "leaked core allocations";
        delete avahi_;
        g_avahi = nullptr;
    }

private:
    peers::TempDir dir_{"flv-airplay"};
    AvahiPeer* avahi_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new AirPlayEnvironment);
    return RUN_ALL_TESTS();
}
