// The phone-capture source on its live path, in a headless core:
//
// 1. A 20-s 1080p30 H.264 stream (B-frames, as libx264 makes them) published
//    by ffmpeg to the plug-in while three CPU-bound processes per processor
//    run: the share of its pictures that the core composites, and the
//    number of times the core's pending list ran full. Each picture carries
//    its number in a band of black and white blocks that is read back from
//    every composited canvas.
// 2. The end of a short stream with B-frames on a quiet machine: the last
//    pictures are composited too.
// 3. The processor time of one 1080p picture's conversion and hand-over on
//    the live path (a source that the core's video thread ticks and
//    renders, so every frame is taken back out) against libyuv's
//    I420-to-RGBA of the same picture, measured on the same thread,
//    interleaved.
//
// Each measurement is repeated; the median and the spread (lowest to
// highest) are printed. Needs root: the plug-in listens on the fixed port
// 1935, so the program keeps to a network namespace of its own.
#include "flv_capture_output.h"
#include "host_peer.hpp"

#include <core_harness.h>
extern "C" {
#include <libavutil/frame.h>
}
#include <libyuv.h>
#include <obs.h>
#include <peers/clip.h>
#include <peers/files.h>
#include <peers/netns.h>
#include <peers/process.h>
#include <peers/stats.h>
#include <sched.h>
#include <util/base.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kLoadSeconds = 20;
constexpr int kLoadRuns = 3;
constexpr int kBusyPerProcessor = 3;
constexpr int kEndFrames = 90;
constexpr int kEndRuns = 3;
constexpr int kEndTail = 3;
constexpr int kCostRounds = 7;
constexpr int kCostPictures = 60;
constexpr uint32_t kCanvasWidth = 640;
constexpr uint32_t kCanvasHeight = 360;

// The number band: 16 blocks of 40x20 pixels at the picture's top left, the
// bits of the picture number (lowest first) in the first row and their
// complement in the second, so that a block read wrong is seen.
constexpr int kBits = 16;
constexpr int kBlockWidth = 40;
constexpr int kBlockHeight = 20;

const char kNumberedVideo[] =
    "testsrc2=size=1920x1080:rate=30[picture];"
    "nullsrc=size=16x2:rate=30,"
    "geq=lum='255*mod(floor(N/pow(2\\,X))+Y\\,2)':cb=128:cr=128,"
    "scale=640:40:flags=neighbor[band];"
    "[picture][band]overlay=0:0";

// ---- what the core composites ----------------------------------------------

struct Composited {
    std::mutex mutex;
    std::vector<bool> seen;
};
Composited composited;

int ReadNumber(const uint8_t* bgra, uint32_t linesize) {
    int number = 0;
    for (int bit = 0; bit < kBits; bit++) {
        uint32_t x = (uint32_t)(bit * kBlockWidth + kBlockWidth / 2);
        const uint8_t* top = bgra + (size_t)(kBlockHeight / 2) * linesize + x * 4;
        const uint8_t* bottom = top + (size_t)kBlockHeight * linesize;
        int a = top[1], b = bottom[1];  // green
        if ((a > 160) == (b > 160) || (a < 96) == (b < 96))
            return -1;  // no band, or a block read wrong
        if (a > 160)
            number |= 1 << bit;
    }
    return number;
}

void RawVideo(void*, struct video_data* frame) {
    int number = ReadNumber(frame->data[0], frame->linesize[0]);
    std::lock_guard<std::mutex> lock(composited.mutex);
    if (number >= 0 && (size_t)number < composited.seen.size())
        composited.seen[(size_t)number] = true;
}

// ---- the core's log --------------------------------------------------------

std::atomic<int> overflow_events{0};

void LogHandler(int level, const char* format, va_list args, void*) {
    char line[1024];
    vsnprintf(line, sizeof(line), format, args);
    if (strstr(line, "free_async_cache when full"))
        overflow_events++;
    else if ((level <= LOG_ERROR && !strstr(line, "[RTMP]")) || getenv("FLV_CAPTURE_BENCH_LOG"))
        fprintf(stderr, "%s\n", line);
}

// ---- load ------------------------------------------------------------------

int ProcessorsWeMayUse() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return (int)std::thread::hardware_concurrency();
    return CPU_COUNT(&set);
}

// CPU-bound processes at nice 0, killed and reaped by their pids when the
// holder goes.
class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        for (int i = 0; i < count; i++)
            children_.push_back(peers::Process::Fork([] {
                volatile uint64_t spin = 0;
                for (;;)
                    spin = spin + 1;
                return 0;
            }));
    }

private:
    std::vector<peers::Process> children_;
};

// ---- figures ---------------------------------------------------------------

// FLV_CAPTURE_BENCH_RUNS overrides the number of runs of the publishing parts.
int Runs(int runs) {
    const char* wanted = getenv("FLV_CAPTURE_BENCH_RUNS");
    return wanted && atoi(wanted) > 0 ? atoi(wanted) : runs;
}

// ---- a phone publishing to the plug-in --------------------------------------

struct PublishResult {
    int composited = 0;
    int frames = 0;
    int overflows = 0;
    int rendered = 0;  // canvases the core's graphics thread drew
    int lagged = 0;    // ticks it missed
    int output = 0;    // canvases read back
    std::vector<bool> seen;
};

PublishResult Publish(const std::string& clip, int frames, int busy) {
    {
        std::lock_guard<std::mutex> lock(composited.mutex);
        composited.seen.assign((size_t)frames, false);
    }
    overflow_events = 0;

    HostPipes host;
    PublishResult result;
    result.frames = frames;
    if (!host.create_phone_stream_pipe()) {
        fprintf(stderr, "cannot create the host's pipe\n");
        return result;
    }
    // The previous run's source may still be on its way out (the core
    // destroys sources on its own thread), holding the port and the pipes.
    obs_source_t* source = nullptr;
    for (int attempt = 0; attempt < 50 && !source; attempt++) {
        source = obs_source_create("flv_capture_source", "phone", nullptr, nullptr);
        if (!obs_obj_get_data(source)) {
            obs_source_release(source);
            source = nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    if (!source) {
        fprintf(stderr, "the source was not created\n");
        return result;
    }
    obs_set_output_source(0, source);
    uint32_t total0 = obs_get_total_frames(), lagged0 = obs_get_lagged_frames();
    uint64_t out0 = core_harness_frame_count();
    {
        BusyProcesses load(busy);
        peers::Process phone({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip,
                              "-c", "copy", "-f", "flv", "rtmp://127.0.0.1:1935/live/phone"});
        if (phone.Wait(std::chrono::seconds(frames / kFps + 60)) != 0)
            fprintf(stderr, "the publisher did not end well\n");
        // the stream's end (4) comes once the last picture is handed over;
        // the core shows what it still holds within a second or so
        host.wait_code(4, 0, 20000);
        size_t shown = 0;
        for (int still = 0; still < kFps;) {
            core_harness_wait_frames(1, 1000);
            std::lock_guard<std::mutex> lock(composited.mutex);
            size_t now = (size_t)std::count(composited.seen.begin(), composited.seen.end(), true);
            still = now == shown ? still + 1 : 0;
            shown = now;
        }
    }
    result.rendered = (int)(obs_get_total_frames() - total0);
    result.lagged = (int)(obs_get_lagged_frames() - lagged0);
    result.output = (int)(core_harness_frame_count() - out0);
    obs_set_output_source(0, nullptr);
    obs_source_release(source);
    host.wait_code(6, 0, 10000);
    // the rest of the destroy (the server's stop) follows the 6
    std::this_thread::sleep_for(std::chrono::seconds(2));

    std::lock_guard<std::mutex> lock(composited.mutex);
    result.seen = composited.seen;
    result.composited = (int)std::count(result.seen.begin(), result.seen.end(), true);
    result.overflows = overflow_events;
    return result;
}

bool MakeNumberedClip(const std::string& path, int frames) {
    peers::ClipOptions clip;
    clip.video = kNumberedVideo;
    clip.audio = "sine=frequency=1000:sample_rate=48000";
    // by length, not by count: cut by picture count the sound runs on and
    // ffmpeg -re holds the last pictures back for it, then sends them in
    // one burst
    clip.seconds = (double)frames / kFps;
    // a phone's stream: a key picture a second, B-frames as libx264 makes
    // them at this preset
    clip.video_codec = {"-c:v", "libx264",  "-preset", "veryfast", "-g", "30",       "-b:v",
                        "6M",   "-maxrate", "8M",      "-bufsize", "8M", "-pix_fmt", "yuv420p"};
    clip.audio_codec = {"-c:a", "aac", "-ar", "48000", "-ac", "2"};
    std::string errors;
    if (!peers::MakeClip(clip, path, &errors)) {
        fprintf(stderr, "ffmpeg: %s\n", errors.c_str());
        return false;
    }
    return true;
}

// Per processor we may use: busy and all jiffies so far (/proc/stat).
void ProcessorTimes(std::vector<std::pair<uint64_t, uint64_t>>* times) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    times->clear();
    FILE* f = fopen("/proc/stat", "r");
    if (!f)
        return;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
        int cpu;
        unsigned long long v[8] = {0};
        if (sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2],
                   &v[3], &v[4], &v[5], &v[6], &v[7]) != 9 ||
            !CPU_ISSET(cpu, &set))
            continue;
        uint64_t all = 0;
        for (unsigned long long x : v)
            all += x;
        times->push_back({all - v[3] - v[4], all});  // less idle and iowait
    }
    fclose(f);
}

// How many of our processors other work keeps busy, over one second: the
// benchmark's own busy processes come on top of it.
double ProcessorsBusyElsewhere() {
    std::vector<std::pair<uint64_t, uint64_t>> a, b;
    ProcessorTimes(&a);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ProcessorTimes(&b);
    double busy = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        uint64_t all = b[i].second - a[i].second;
        if (all)
            busy += (double)(b[i].first - a[i].first) / (double)all;
    }
    return busy;
}

void BusyMachine(const peers::TempDir& dir) {
    std::string clip = dir.File("load.flv");
    if (!MakeNumberedClip(clip, kLoadSeconds * kFps))
        return;
    int busy = kBusyPerProcessor * ProcessorsWeMayUse();
    std::vector<double> shares;
    std::vector<double> overflows;
    for (int run = 0; run < Runs(kLoadRuns); run++) {
        // the load is ours to set: wait (a minute at most) for other work
        // to leave the processors to us
        double elsewhere = ProcessorsBusyElsewhere();
        for (int waited = 1; elsewhere >= 1.0 && waited < 60; waited++)
            elsewhere = ProcessorsBusyElsewhere();
        PublishResult r = Publish(clip, kLoadSeconds * kFps, busy);
        shares.push_back((double)r.composited / r.frames);
        overflows.push_back(r.overflows);
        printf(
            "  run %d: %d of %d pictures composited, %d overflow events; the core drew %d "
            "canvases and missed %d ticks; other work kept %.1f processors busy before it\n",
            run + 1, r.composited, r.frames, r.overflows, r.rendered, r.lagged, elsewhere);
        fflush(stdout);
    }
    peers::Summary share = peers::Summarize(shares);
    peers::Summary full = peers::Summarize(overflows);
    printf(
        "busy machine (%d CPU-bound processes on %d processors), %d-s 1080p30 publish, %d "
        "runs:\n",
        busy, ProcessorsWeMayUse(), kLoadSeconds, Runs(kLoadRuns));
    printf("  composited share: median %.3f (%.3f .. %.3f), goal >= 0.95\n", share.median,
           share.low, share.high);
    printf("  overflow events: median %.0f (%.0f .. %.0f), goal 0\n", full.median, full.low,
           full.high);
}

void EndOfStream(const peers::TempDir& dir) {
    std::string clip = dir.File("end.flv");
    if (!MakeNumberedClip(clip, kEndFrames))
        return;
    std::vector<double> tails;
    std::vector<double> all;
    for (int run = 0; run < Runs(kEndRuns); run++) {
        PublishResult r = Publish(clip, kEndFrames, 0);
        int tail = (int)std::count(r.seen.end() - kEndTail, r.seen.end(), true);
        std::string missed;
        for (size_t i = 0; i < r.seen.size(); i++)
            if (!r.seen[i])
                missed += " " + std::to_string(i);
        printf("  run %d: %d of %d composited; not composited:%s\n", run + 1, r.composited,
               r.frames, missed.empty() ? " none" : missed.c_str());
        tails.push_back(tail);
        all.push_back(r.composited);
    }
    peers::Summary tail = peers::Summarize(tails);
    peers::Summary total = peers::Summarize(all);
    printf("end of a B-frame stream (%d pictures, quiet machine, %d runs):\n", kEndFrames,
           Runs(kEndRuns));
    printf("  last %d pictures composited: median %.0f (%.0f .. %.0f), goal %d\n", kEndTail,
           tail.median, tail.low, tail.high, kEndTail);
    printf("  all pictures composited: median %.0f (%.0f .. %.0f) of %d\n", total.median, total.low,
           total.high, kEndFrames);
}

// ---- cost of conversion and hand-over ----------------------------------------

const char* BenchName(void*) {
    return "bench async source";
}
void* BenchCreate(obs_data_t*, obs_source_t* source) {
    return source;
}
void BenchDestroy(void*) {}

double ThreadCpuNs() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

AVFrame* MakePicture() {
    AVFrame* picture = av_frame_alloc();
    picture->width = kWidth;
    picture->height = kHeight;
    picture->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(picture, 0);
    for (int p = 0; p < 3; p++) {
        int rows = p ? kHeight / 2 : kHeight;
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < picture->linesize[p]; x++)
                picture->data[p][y * picture->linesize[p] + x] = (uint8_t)(x * 7 + y * 3 + p * 50);
    }
    return picture;
}

using HandOver = void (*)(struct flv_capture_context*, const struct AVFrame*, uint64_t, bool*);

// Ratios (ours / libyuv) of `rounds` rounds; the pictures are handed over at
// the canvas rate to a source on the output, which the video thread takes
// back out.
std::vector<double> CostRatios(obs_source_t* source, AVFrame* picture, HandOver hand_over,
                               std::vector<double>* ours_ms) {
    std::vector<uint8_t> rgba((size_t)kWidth * kHeight * 4);
    struct flv_capture_context ctx = {};
    ctx.source = source;
    bool changed = false;
    std::vector<double> ratios;
    const auto period = std::chrono::nanoseconds(1000000000 / kFps);
    hand_over(&ctx, picture, os_gettime_ns(), &changed);  // as a running stream has
    for (int round = 0; round < kCostRounds; round++) {
        double ours = 0, reference = 0;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kCostPictures; i++) {
            next += period;
            std::this_thread::sleep_until(next);
            double t0 = ThreadCpuNs();
            hand_over(&ctx, picture, os_gettime_ns(), &changed);
            double t1 = ThreadCpuNs();
            libyuv::I420ToABGR(picture->data[0], picture->linesize[0], picture->data[1],
                               picture->linesize[1], picture->data[2], picture->linesize[2],
                               rgba.data(), kWidth * 4, kWidth, kHeight);
            __asm__ volatile("" : : "r"(rgba.data()) : "memory");
            double t2 = ThreadCpuNs();
            ours += t1 - t0;
            reference += t2 - t1;
        }
        ratios.push_back(ours / reference);
        ours_ms->push_back(ours / kCostPictures / 1e6);
    }
    flv_capture_free_conversion(&ctx);
    return ratios;
}

void HandOverCost() {
    static struct obs_source_info bench_source = {};
    bench_source.id = "flv_capture_bench_source";
    bench_source.type = OBS_SOURCE_TYPE_INPUT;
    bench_source.output_flags = OBS_SOURCE_ASYNC_VIDEO;
    bench_source.get_name = BenchName;
    bench_source.create = BenchCreate;
    bench_source.destroy = BenchDestroy;
    obs_register_source(&bench_source);
    obs_source_t* source = obs_source_create("flv_capture_bench_source", "bench", nullptr, nullptr);
    obs_set_output_source(0, source);
    AVFrame* picture = MakePicture();

    overflow_events = 0;
    std::vector<double> live_ms, copied_ms;
    peers::Summary live = peers::Summarize(
        CostRatios(source, picture, flv_capture_output_picture_in_place, &live_ms));
    int live_overflows = overflow_events;
    peers::Summary copied =
        peers::Summarize(CostRatios(source, picture, flv_capture_output_picture, &copied_ms));
    peers::Summary live_time = peers::Summarize(live_ms);
    peers::Summary copied_time = peers::Summarize(copied_ms);

    printf(
        "conversion and hand-over of a 1080p picture on the live path, processor time "
        "against libyuv I420ToABGR of the same picture (%d rounds of %d pictures at %d/s, "
        "quiet machine):\n",
        kCostRounds, kCostPictures, kFps);
    printf(
        "  RTMP road (libyuv into the core's cache): ratio median %.2f (%.2f .. %.2f), "
        "%.2f ms a picture, goal <= 1.5; %d overflow events\n",
        live.median, live.low, live.high, live_time.median, live_overflows);
    printf(
        "  AirPlay road (swscale, copied by the core): ratio median %.2f (%.2f .. %.2f), "
        "%.2f ms a picture\n",
        copied.median, copied.low, copied.high, copied_time.median);

    obs_set_output_source(0, nullptr);
    av_frame_free(&picture);
    obs_source_release(source);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Parts by name: "load", "end", "cost" (all by default).
    auto wanted = [&](const char* part) {
        if (argc < 2)
            return true;
        for (int i = 1; i < argc; i++)
            if (strcmp(argv[i], part) == 0)
                return true;
        return false;
    };
    if (!peers::EnterPrivateNetwork()) {
        fprintf(stderr, "no private network namespace (needs root)\n");
        return 1;
    }
    peers::TempDir dir("flv-capture-bench");
    setenv("WINOBJ_DIR", dir.path().c_str(), 1);
    // no DNS-SD daemon here: the AirPlay receiver is never started
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    base_set_log_handler(LogHandler, nullptr);

    // another build of the plug-in, to compare with
    const char* module = getenv("FLV_CAPTURE_BENCH_MODULE");
    core_harness_config cfg = {kCanvasWidth, kCanvasHeight, kFps, true};
    if (!core_harness_start(&cfg) ||
        !core_harness_load_module(module ? module : FLV_CAPTURE_MODULE, FLV_CAPTURE_DATA)) {
        fprintf(stderr, "the core or the plug-in did not start\n");
        return 1;
    }
    obs_add_raw_video_callback(nullptr, RawVideo, nullptr);

    if (wanted("cost"))
        HandOverCost();
    if (wanted("end"))
        EndOfStream(dir);
    if (wanted("load"))
        BusyMachine(dir);

    obs_remove_raw_video_callback(RawVideo, nullptr);
    return core_harness_stop() == 0 ? 0 : 1;
}
