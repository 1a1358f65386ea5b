// The face-effects filter in the core's chain, as a host runs it: a camera
// source at 1280x720 and 30 frames a second, the filter "glimr_filter", a
// probe after it, and the core compositing its 1280x720 canvas, all on
// Mesa's llvmpipe. Two settings of the same filter take turns in one run:
//   smoothing  "simplebeautytype_smooth_blur_strenth" 100: the skin
//              smoothing's passes, then the display pass and the read-back;
//   plain pass the smoothing at 0: the SDK draws the display pass alone, one
//              plain full-size GL pass between the same upload and
//              read-back, through the same hand-over to its render thread.
// Each round measures the process's processor time (every thread: the
// core's, the SDK's render thread and the rasteriser threads of both GL
// contexts) over five seconds, per frame period (1/30 s), and counts the
// camera's frames and those the filter handed back (the core passes over a
// frame that waits while the one before is filtered), and the same time per
// frame the filter handed back (which charges the chain's own work, the
// compositing at 30 frames a second, to fewer frames when the filter keeps
// fewer). Figures: median and range over the rounds, their ratio round by
// round, and for the first round the time by thread.
//   glimr_effects_chain_bench [--only smoothing|plain]
// With --only, one setting runs for ten seconds and the figures of that
// stretch are printed: for a profiler attached to the run.
#include <core_harness.h>
#include <obs.h>
#include <peers/files.h>
#include <peers/stats.h>
#include <unistd.h>
#include <util/base.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr int kFps = 30;
constexpr int kRounds = 7;
// Wall-clock time before a round is measured (the new setting reaches the
// SDK with the next frame), and measured.
constexpr std::chrono::seconds kSettle(1);
constexpr std::chrono::seconds kMeasured(5);
constexpr std::chrono::seconds kProfiled(10);
constexpr int kSmoothing = 100;

const char kSmoothKey[] = "simplebeautytype_smooth_blur_strenth";

void quietLog(int level, const char* format, va_list args, void*) {
    if (level > LOG_WARNING)
        return;
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

// A grainy skin-tone picture with one sharp edge, in raw BGRA.
std::string writePicture(const peers::TempDir& dir) {
    std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int grain = int(noise >> 28) - 8;
            const bool dark = x > kWidth * 2 / 3;
            uint8_t* p = &bgra[(size_t(y) * kWidth + x) * 4];
            p[0] = uint8_t((dark ? 60 : 150) + grain);
            p[1] = uint8_t((dark ? 70 : 170) + grain);
            p[2] = uint8_t((dark ? 90 : 215) + grain);
            p[3] = 255;
        }
    }
    const std::string path = dir.File("skin.bgra");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bgra.data()), std::streamsize(bgra.size()));
    return path;
}

// Processor seconds of the process's threads so far, by name with the
// digits left out (llvmpipe's "llvmpipe-0", "llvmpipe-1", ... count as one).
// The rasteriser threads of the SDK's context start after the SDK's first
// "RenderThread" (it makes the context), the core's before it: they count
// as "llvmpipe (SDK)" and "llvmpipe (core)".
std::map<std::string, double> threadCpuSeconds() {
    const double tick = double(sysconf(_SC_CLK_TCK));
    std::map<std::string, double> seconds;
    std::map<long, std::string> names;
    long sdkRenderThread = -1;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        const long tid = std::atol(task.path().filename().c_str());
        names[tid] = comm;
        if (comm == "RenderThread" && (sdkRenderThread < 0 || tid < sdkRenderThread))
            sdkRenderThread = tid;
    }
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const long tid = std::atol(task.path().filename().c_str());
        std::string comm = names[tid];
        comm.erase(std::remove_if(comm.begin(), comm.end(),
                                  [](unsigned char c) { return std::isdigit(c) != 0; }),
                   comm.end());
        if (comm == "llvmpipe-")
            comm = sdkRenderThread >= 0 && tid > sdkRenderThread ? "llvmpipe (SDK)"
                                                                 : "llvmpipe (core)";
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size())
            continue;
        // After the name: the state, then utime and stime as the 12th and
        // 13th numbers.
        unsigned long utime = 0, stime = 0;
        if (std::sscanf(stat.c_str() + nameEnd + 2,
                        "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
            seconds[comm] += double(utime + stime) / tick;
    }
    return seconds;
}

struct Chain {
    obs_source_t* camera = nullptr;
    obs_source_t* filter = nullptr;
    obs_source_t* after = nullptr;
};

Chain makeChain(const std::string& picture) {
    Chain chain;
    obs_data_t* data = obs_data_create();
    obs_data_set_string(data, "paths", picture.c_str());
    obs_data_set_int(data, "raw_width", kWidth);
    obs_data_set_int(data, "raw_height", kHeight);
    obs_data_set_int(data, "fps", kFps);
    obs_data_set_int(data, "effect_flags", 1);
    chain.camera = core_harness_show_source("harness_frames_source", "camera", data);
    obs_data_release(data);
    chain.filter = obs_source_create("glimr_filter", "effects", nullptr, nullptr);
    chain.after = obs_source_create("harness_probe_filter", "after", nullptr, nullptr);
    obs_source_filter_add(chain.camera, chain.filter);
    obs_source_filter_add(chain.camera, chain.after);
    return chain;
}

void endChain(Chain& chain) {
    obs_set_output_source(0, nullptr);
    for (obs_source_t* f : {chain.after, chain.filter}) {
        obs_source_filter_remove(chain.camera, f);
        obs_source_release(f);
    }
    obs_source_release(chain.camera);
    obs_wait_for_destroy_queue();
}

void setSmoothing(const Chain& chain, int value) {
    obs_data_t* settings = obs_data_create();
    obs_data_set_int(settings, kSmoothKey, value);
    obs_source_update(chain.filter, settings);
    obs_data_release(settings);
}

struct Round {
    double cpuMs = 0;          // process processor time per frame period
    double perReturnedMs = 0;  // the same per frame the filter handed back
    double renderMs = 0;       // the SDK's render thread's, per frame period
    uint64_t sent = 0;         // camera frames in the round
    uint64_t returned = 0;     // frames the filter handed back
    uint64_t composited = 0;   // canvas frames the core composited
    double seconds = 0;
    std::map<std::string, double> threads;  // processor seconds by thread name
};

// One setting over a stretch of wall-clock time.
bool measure(const Chain& chain, int smoothing, Round* round,
             std::chrono::seconds stretch = kMeasured) {
    setSmoothing(chain, smoothing);
    std::this_thread::sleep_for(kSettle);
    const uint64_t sent0 = core_harness_frames_sent(chain.camera);
    const uint64_t returned0 = core_harness_probe_count(chain.after);
    const uint64_t composited0 = core_harness_frame_count();
    const std::map<std::string, double> threads0 = threadCpuSeconds();
    const double cpu0 = peers::ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(stretch);
    const double cpu = peers::ProcessCpuSeconds() - cpu0;
    round->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    round->threads = threadCpuSeconds();
    for (auto& entry : round->threads) {
        auto before = threads0.find(entry.first);
        if (before != threads0.end())
            entry.second -= before->second;
    }
    round->sent = core_harness_frames_sent(chain.camera) - sent0;
    round->returned = core_harness_probe_count(chain.after) - returned0;
    round->composited = core_harness_frame_count() - composited0;
    const double periods = round->seconds * kFps;
    round->cpuMs = cpu * 1e3 / periods;
    round->renderMs = round->threads["RenderThread"] * 1e3 / periods;
    round->perReturnedMs = round->returned > 0 ? cpu * 1e3 / double(round->returned) : 0;
    return round->sent > 0;
}

void printThreads(const char* label, const Round& round) {
    std::printf("  %s, processor ms a frame period by thread:", label);
    const double periods = round.seconds * kFps;
    for (const auto& entry : round.threads)
        if (entry.second * 1e3 / periods >= 0.5)
            std::printf(" %s %.1f;", entry.first.c_str(), entry.second * 1e3 / periods);
    std::printf("\n");
}

void printRound(const char* label, const Round& round) {
    std::printf("%s: %.1f ms a frame period, %llu of %llu camera frames back, %llu composited\n",
                label, round.cpuMs, (unsigned long long)round.returned,
                (unsigned long long)round.sent, (unsigned long long)round.composited);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc == 3 && std::string(argv[1]) == "--only" ? argv[2] : "";
    if (argc != 1 && only != "smoothing" && only != "plain") {
        std::fprintf(stderr, "usage: %s [--only smoothing|plain]\n", argv[0]);
        return 2;
    }
    base_set_log_handler(quietLog, nullptr);
    // The filter finds the SDK's resources under the working folder.
    peers::TempDir work("glimr-effects-bench");
    std::filesystem::create_directory_symlink(GLIMR_BENCH_RESOURCES, work.File("GlimrResource"));
    peers::WorkingFolder folder(work.path());
    const std::string picture = writePicture(work);

    core_harness_config config = {};
    config.width = kWidth;
    config.height = kHeight;
    config.fps = kFps;
    config.audio = true;  // the core waits for its destruction queue only then
    if (!core_harness_start(&config))
        return 1;
    core_harness_register_frames_source();
    core_harness_register_probe_filter();
    if (!core_harness_load_module(PAVOK_GLIMR_MODULE, PAVOK_GLIMR_DATA)) {
        core_harness_stop();
        return 1;
    }

    Chain chain = makeChain(picture);
    int status = 0;
    // The SDK starts on its own thread; its first frames pass untouched.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (!only.empty()) {
        Round round;
        if (measure(chain, only == "smoothing" ? kSmoothing : 0, &round, kProfiled)) {
            printRound(only.c_str(), round);
            printThreads(only.c_str(), round);
        } else {
            status = 1;
        }
    }
    peers::Comparison cpu, perReturned, render;
    std::vector<double> smoothKept, plainKept;
    for (int i = 0; i < kRounds && status == 0 && only.empty(); ++i) {
        Round smooth, plain;
        if (!measure(chain, kSmoothing, &smooth) || !measure(chain, 0, &plain)) {
            std::fprintf(stderr, "round %d: the camera stopped\n", i);
            status = 1;
            break;
        }
        cpu.Add(smooth.cpuMs, plain.cpuMs);
        perReturned.Add(smooth.perReturnedMs, plain.perReturnedMs);
        render.Add(smooth.renderMs, plain.renderMs);
        smoothKept.push_back(double(smooth.returned) / double(smooth.sent));
        plainKept.push_back(double(plain.returned) / double(plain.sent));
        std::printf("round %d\n", i);
        printRound("  smoothing", smooth);
        printRound("  plain pass", plain);
        if (i == 0) {
            printThreads("smoothing", smooth);
            printThreads("plain pass", plain);
        }
        std::fflush(stdout);
    }
    if (status == 0 && only.empty()) {
        const char* threads = std::getenv("LP_NUM_THREADS");
        std::printf(
            "1280x720 camera at %d fps through the effects filter, %d rounds of %lld s "
            "(LP_NUM_THREADS %s):\n",
            kFps, kRounds, (long long)kMeasured.count(), threads != nullptr ? threads : "unset");
        std::printf("processor time of the whole process a frame period (1/%d s):\n", kFps);
        cpu.Print("smoothing 100", "plain pass (smoothing 0)", "smoothing / plain pass", 2, "ms");
        std::printf("processor time of the whole process per frame the filter handed back:\n");
        perReturned.Print("smoothing 100", "plain pass (smoothing 0)", "smoothing / plain pass", 2,
                          "ms");
        std::printf("of which the SDK's render thread (upload, draw calls, read-back):\n");
        render.Print("smoothing 100", "plain pass (smoothing 0)", "smoothing / plain pass", 2,
                     "ms");
        std::printf("share of the camera's frames the filter handed back: smoothing %s, plain %s\n",
                    peers::Describe(peers::Summarize(smoothKept), 3).c_str(),
                    peers::Describe(peers::Summarize(plainKept), 3).c_str());
    }
    endChain(chain);
    const long leaked = core_harness_stop();
    return status != 0 ? status : leaked != 0 ? 1 : 0;
}
