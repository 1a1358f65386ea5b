// The phone-capture source on its live path, in a headless core:
//
// 1. A 20-s 1080p30 H.264 stream (B-frames, as libx264 makes them) published
//    by ffmpeg to the plug-in while three CPU-bound processes per processor
//    run: the share of its pictures that the core composites, and the
//    number of times the core's pending list ran full. Each picture carries
//    its number in a band of black and white blocks that is read back from
//    every composited canvas; beside it the source's own count of the
//    pictures it decoded and handed to the core (from its log line at the
//    stream's end), so that what the source loses and what the core drops
//    on a starved video thread are told apart.
// 2. The end of a short stream with B-frames on a quiet machine: the last
//    pictures are composited too.
// 3. The processor time of one 1080p picture's conversion and hand-over on
//    the live path (a source that the core's video thread ticks and
//    renders, so every frame is taken back out) against libyuv's
//    I420-to-RGBA of the same picture, measured on the same thread,
//    interleaved.
// 4. Ingest + decode: one publish of a 20-s 1080p30 clip teed to the source
//    and to `ffmpeg -threads 3 -listen 1 ... -f null -` (three frame
//    threads, as the source decodes with) at the same time on a quiet
//    machine: the processor time of the source's own threads (the process
//    less the threads the core had before the source came) against
//    ffmpeg's, and the whole process's beside it. The source also converts
//    every picture into the core's frame, which ffmpeg does not: the time
//    from a picture's reservation to its hand-over (the program's own
//    reserve and hand-over calls stand in front of the core's and pass each
//    call on) is taken out for a second ratio, decode alone, and the
//    source's time is split by thread (connection, decoder threads, picture
//    thread, sound thread) beside ffmpeg's (main thread, decoder threads).
//    The same publish goes to a second reference that does the source's
//    whole work, `ffmpeg ... -pix_fmt bgra -f null -` (decoded, then
//    converted to four bytes a pixel by swscale), for a third ratio. Both
//    references are compared once more over a steady window of the publish
//    (from 5 s in to 2 s before the end), each side's start-up left out.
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
#include <dirent.h>
#include <libyuv.h>
#include <obs.h>
#include <peers/clip.h>
#include <peers/files.h>
#include <peers/interpose.h>
#include <peers/netns.h>
#include <peers/ports.h>
#include <peers/process.h>
#include <peers/stats.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <util/base.h>
#include <util/platform.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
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

// The source's own count of a stream's pictures, from its log lines.
struct SourceCounts {
    unsigned decoded = 0, handed = 0, waited = 0, refused = 0, failed = 0;
    unsigned delivered = 0, paced_out = 0;  // the decode thread's
};
std::mutex source_counts_mutex;
SourceCounts source_counts;

void NoteSourceCounts(const char* line) {
    SourceCounts c;
    const char* found;
    std::lock_guard<std::mutex> lock(source_counts_mutex);
    if ((found = strstr(line, "stream ended: ")) &&
        sscanf(found,
               "stream ended: %u pictures decoded, %u handed to the core, %u waited for room "
               "in its pending list, %u refused by it (the list stayed full), %u not converted",
               &c.decoded, &c.handed, &c.waited, &c.refused, &c.failed) == 5) {
        source_counts.decoded = c.decoded;
        source_counts.handed = c.handed;
        source_counts.waited = c.waited;
        source_counts.refused = c.refused;
        source_counts.failed = c.failed;
    } else if ((found = strstr(line, "pictures: ")) &&
               sscanf(found, "pictures: %u delivered, %u paced out", &c.delivered, &c.paced_out) ==
                   2) {
        source_counts.delivered = c.delivered;
        source_counts.paced_out = c.paced_out;
    }
}

void LogHandler(int level, const char* format, va_list args, void*) {
    char line[1024];
    vsnprintf(line, sizeof(line), format, args);
    NoteSourceCounts(line);
    if (strstr(line, "free_async_cache when full"))
        overflow_events++;
    else if ((level <= LOG_ERROR && !strstr(line, "[RTMP]")) || getenv("FLV_CAPTURE_BENCH_LOG"))
        fprintf(stderr, "%s\n", line);
}

// ---- the picture thread's conversion and hand-over ---------------------------

double ThreadCpuNs() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
}

// Which of the source's threads converts and hands over pictures and which
// hands over sound, and the processor time the picture thread spent from
// each reservation of a cache frame to its hand-over (or its release): the
// conversion into the core's frame, first writes into fresh cache frames
// included.
struct HandOverUse {
    std::atomic<pid_t> picture_thread{0};
    std::atomic<pid_t> sound_thread{0};
    std::atomic<int64_t> converting_ns{0};
    // minor page faults meanwhile: a frame the core's cache freshly
    // allocated faults on its first writes (a few times on huge pages)
    std::atomic<int64_t> converting_faults{0};
    std::atomic<uint32_t> pictures{0};
};
HandOverUse hand_over_use;
thread_local double reserved_at_ns;
thread_local int64_t reserved_at_faults;

int64_t ThreadFaults() {
    struct rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

void EndConversion() {
    hand_over_use.converting_ns += (int64_t)(ThreadCpuNs() - reserved_at_ns);
    hand_over_use.converting_faults += ThreadFaults() - reserved_at_faults;
    hand_over_use.pictures++;
}

}  // namespace

// The plug-in's calls into the core come here first (exported with
// --export-dynamic-symbol) and are passed on.
extern "C" obs_source_frame* obs_source_reserve_video_max_async_frame(obs_source_t* source,
                                                                      const obs_source_frame* frame,
                                                                      int max_async,
                                                                      int max_unused) {
    static auto* real = peers::NextDefinition<decltype(obs_source_reserve_video_max_async_frame)>(
        "obs_source_reserve_video_max_async_frame");
    hand_over_use.picture_thread = gettid();
    reserved_at_faults = ThreadFaults();
    reserved_at_ns = ThreadCpuNs();
    obs_source_frame* reserved = real(source, frame, max_async, max_unused);
    if (!reserved)
        EndConversion();
    return reserved;
}

extern "C" void obs_source_output_reserved_video(obs_source_t* source, obs_source_frame* frame) {
    static auto* real = peers::NextDefinition<decltype(obs_source_output_reserved_video)>(
        "obs_source_output_reserved_video");
    real(source, frame);
    EndConversion();
}

extern "C" void obs_source_release_reserved_video(obs_source_t* source, obs_source_frame* frame) {
    static auto* real = peers::NextDefinition<decltype(obs_source_release_reserved_video)>(
        "obs_source_release_reserved_video");
    real(source, frame);
    EndConversion();
}

extern "C" void obs_source_output_audio(obs_source_t* source, const obs_source_audio* audio) {
    static auto* real =
        peers::NextDefinition<decltype(obs_source_output_audio)>("obs_source_output_audio");
    hand_over_use.sound_thread = gettid();
    real(source, audio);
}

namespace {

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

// The processor time (s) of the source's threads by what they do, and of
// ffmpeg's; each thread as last seen (every 0.1 s while the stream runs).
struct ThreadSplit {
    double connection = 0;         // RTMP reading and queueing
    double decoder = 0;            // the decoder's frame threads
    double picture = 0;            // feeding the decoder, conversion, hand-over
    double converting = 0;         // of which conversion into the core's frame
    double converting_faults = 0;  // page faults meanwhile
    double sound = 0;              // demuxing and decoding the sound, hand-over
    double other = 0;              // the server's other threads, and what ended unseen
    double ffmpeg_main = 0;        // RTMP reading, demuxing, feeding the decoder
    double ffmpeg_decoder = 0;     // its other threads
};

struct PublishResult {
    int composited = 0;
    int frames = 0;
    int overflows = 0;
    int rendered = 0;  // canvases the core's graphics thread drew
    int lagged = 0;    // ticks it missed
    int output = 0;    // canvases read back
    SourceCounts source;
    double process_cpu_s = 0;      // the whole process during the publish
    double source_cpu_s = 0;       // less the threads the core had before
    double ffmpeg_cpu_s = 0;       // the teed reference, when there is one
    double ffmpeg_bgra_cpu_s = 0;  // the teed reference that converts too
    // the same three over the steady window of the publish: each side's
    // start-up (the decoder's tables and picture pools, the core's cache
    // frames filling) and end left out
    double steady_source_cpu_s = 0, steady_ffmpeg_cpu_s = 0, steady_ffmpeg_bgra_cpu_s = 0;
    double end_lag_s = 0;      // from the publisher's end to the stream's end (4)
    double source_faults = 0;  // minor page faults of the source's threads
    ThreadSplit split;         // with the teed reference
    std::vector<bool> seen;
};

// ---- processor time by thread ------------------------------------------------

// What one of our threads used so far: processor seconds (utime +
// stime) and minor page faults; nothing once it is gone.
struct TaskUse {
    double cpu_s = 0;
    double faults = 0;
};
TaskUse TaskUsedAt(const std::string& task) {
    TaskUse use;
    FILE* f = fopen((task + "/stat").c_str(), "r");
    if (!f)
        return use;
    char text[1024];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* p = strrchr(text, ')');  // the name may hold blanks
    unsigned long long minflt = 0, utime = 0, stime = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %llu %*u %*u %*u %llu %llu", &minflt,
                     &utime, &stime) != 3)
        return use;
    use.cpu_s = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    use.faults = (double)minflt;
    return use;
}

TaskUse TaskUsed(const std::string& tid) {
    return TaskUsedAt("/proc/self/task/" + tid);
}

std::string TaskName(const std::string& task) {
    char name[32] = "";
    if (FILE* f = fopen((task + "/comm").c_str(), "r")) {
        if (!fgets(name, sizeof(name), f))
            name[0] = '\0';
        fclose(f);
    }
    name[strcspn(name, "\n")] = '\0';
    return name;
}

// The threads of a process (`proc`: "/proc/self" or "/proc/<pid>") that
// are not in `skip`, as last seen: name and processor seconds by thread id.
struct SeenThread {
    std::string name;
    double cpu_s = 0;
};
using SeenThreads = std::map<long, SeenThread>;
void SeeThreads(const std::string& proc, const std::vector<std::pair<std::string, TaskUse>>& skip,
                SeenThreads* seen) {
    DIR* dir = opendir((proc + "/task").c_str());
    if (!dir)
        return;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::any_of(skip.begin(), skip.end(),
                                               [&](const auto& t) { return t.first == e->d_name; }))
            continue;
        const std::string task = proc + "/task/" + e->d_name;
        TaskUse use = TaskUsedAt(task);
        SeenThread& thread = (*seen)[atol(e->d_name)];
        if (thread.name.empty())
            thread.name = TaskName(task);
        thread.cpu_s = std::max(thread.cpu_s, use.cpu_s);
    }
    closedir(dir);
}

// The source's threads by what they do: the connection thread is the first
// "rtmp_conn", the picture and sound threads are those that handed over
// pictures and sound, and the decoder's frame threads are the other
// "rtmp_video" ones (started by the picture thread, they take its name).
ThreadSplit SplitSource(const SeenThreads& source, double source_cpu_s) {
    ThreadSplit split;
    const long picture = hand_over_use.picture_thread, sound = hand_over_use.sound_thread;
    long connection = -1;
    for (const auto& [tid, thread] : source)
        if (thread.name == "rtmp_conn" && tid != picture && tid != sound) {
            connection = tid;
            break;
        }
    double seen = 0;
    for (const auto& [tid, thread] : source) {
        seen += thread.cpu_s;
        if (tid == picture)
            split.picture += thread.cpu_s;
        else if (tid == sound)
            split.sound += thread.cpu_s;
        else if (tid == connection)
            split.connection += thread.cpu_s;
        else if (thread.name == "rtmp_video")
            split.decoder += thread.cpu_s;
        else
            split.other += thread.cpu_s;
    }
    split.other += std::max(0.0, source_cpu_s - seen);
    split.converting = (double)hand_over_use.converting_ns / 1e9;
    split.converting_faults = (double)hand_over_use.converting_faults;
    return split;
}

// What the threads alive now used, by id.
std::vector<std::pair<std::string, TaskUse>> ThreadUses() {
    std::vector<std::pair<std::string, TaskUse>> uses;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                uses.push_back({e->d_name, TaskUsed(e->d_name)});
        closedir(dir);
    }
    return uses;
}

// What the threads of `before` used since (the core's threads, which
// outlive a source).
TaskUse SinceFor(const std::vector<std::pair<std::string, TaskUse>>& before) {
    TaskUse used;
    for (const auto& t : before) {
        TaskUse now = TaskUsed(t.first);
        used.cpu_s += now.cpu_s - t.second.cpu_s;
        used.faults += now.faults - t.second.faults;
    }
    return used;
}

double ProcessFaults() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_minflt;
}

// ffmpeg decoding what the phone publishes, as the reference for ingest +
// decode, and another that also converts every picture to four bytes a
// pixel as the source does for the core (BGRA costs swscale what RGBA
// does); started before the phone so that they listen.
constexpr int kReferencePort = 1936;
// The steady part of a publish starts this long after the publisher and
// ends this long before the clip's end.
constexpr auto kSteadyAfter = std::chrono::seconds(5);
constexpr auto kSteadyBeforeEnd = std::chrono::seconds(2);
// (1937 is where the server itself connects out for its reverse connection)
constexpr int kConvertingReferencePort = 1938;
peers::Process StartReference(int port, bool converting) {
    std::vector<std::string> args = {"ffmpeg",
                                     "-nostdin",
                                     "-hide_banner",
                                     "-loglevel",
                                     "error",
                                     "-threads",
                                     "3",
                                     "-listen",
                                     "1",
                                     "-timeout",
                                     "30",
                                     "-i",
                                     "rtmp://127.0.0.1:" + std::to_string(port) + "/live/phone",
                                     "-map",
                                     "0"};
    if (converting)
        args.insert(args.end(), {"-pix_fmt", "bgra"});
    args.insert(args.end(), {"-f", "null", "-"});
    return peers::Process(args);
}

// Publishes `clip` (to the source, and with `teed` to the reference too).
peers::Process StartPhone(const std::string& clip, bool teed) {
    const std::string source = "rtmp://127.0.0.1:1935/live/phone";
    if (!teed)
        return peers::Process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip,
                               "-c", "copy", "-f", "flv", source});
    auto reference = [](int port) {
        return "|[f=flv:onfail=ignore]rtmp://127.0.0.1:" + std::to_string(port) + "/live/phone";
    };
    return peers::Process({"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip,
                           "-map", "0", "-c", "copy", "-f", "tee",
                           "[f=flv:onfail=ignore]" + source + reference(kReferencePort) +
                               reference(kConvertingReferencePort)});
}

// ---- one publish, step by step ---------------------------------------------

// How often the threads are looked at while a publish runs.
constexpr auto kSeeEvery = std::chrono::milliseconds(100);

// Clears what the log, the core's canvases and the hand-over calls recorded
// for the previous publish.
void ClearRecords(int frames) {
    {
        std::lock_guard<std::mutex> lock(composited.mutex);
        composited.seen.assign((size_t)frames, false);
    }
    {
        std::lock_guard<std::mutex> lock(source_counts_mutex);
        source_counts = SourceCounts();
    }
    overflow_events = 0;
    hand_over_use.picture_thread = 0;
    hand_over_use.sound_thread = 0;
    hand_over_use.converting_ns = 0;
    hand_over_use.converting_faults = 0;
    hand_over_use.pictures = 0;
}

// What the process had used before the source came, and the threads the
// core already had: the source's share is what came on top.
struct PublishBaseline {
    std::vector<std::pair<std::string, TaskUse>> core_threads;
    double process_cpu_s = 0;
    double process_faults = 0;
};

PublishBaseline BaselineNow() {
    PublishBaseline now;
    now.core_threads = ThreadUses();
    now.process_cpu_s = peers::ProcessCpuSeconds();
    now.process_faults = ProcessFaults();
    return now;
}

// What the steps of one publish share while it runs: the ffmpeg references
// of a teed publish, and the threads of the source and of the decoding
// reference as last seen.
struct PublishWatch {
    PublishWatch(bool teed_publish, const PublishBaseline& baseline)
        : teed(teed_publish), before(baseline) {}
    const bool teed;
    const PublishBaseline& before;
    peers::Process reference, converting_reference;
    pid_t reference_pid = -1;
    SeenThreads source_threads, ffmpeg_threads;
};

// The processor seconds of a publish so far: the source's threads and the
// two references.
struct UsedSoFar {
    double source = 0, ffmpeg = 0, ffmpeg_bgra = 0;
};

UsedSoFar UsedNow(const PublishWatch& watch) {
    UsedSoFar used;
    used.source = peers::ProcessCpuSeconds() - watch.before.process_cpu_s -
                  SinceFor(watch.before.core_threads).cpu_s;
    used.ffmpeg = peers::ProcessCpuSecondsOf(watch.reference.pid());
    used.ffmpeg_bgra = peers::ProcessCpuSecondsOf(watch.converting_reference.pid());
    return used;
}

// The previous run's source may still be on its way out (the core destroys
// sources on its own thread), holding the port and the pipes.
obs_source_t* CreatePhoneSource() {
    for (int attempt = 0; attempt < 50; attempt++) {
        obs_source_t* source = obs_source_create("flv_capture_source", "phone", nullptr, nullptr);
        if (obs_obj_get_data(source))
            return source;
        obs_source_release(source);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return nullptr;
}

// The core's counts of canvases drawn, ticks missed and canvases read back.
struct CoreFrameCounts {
    uint32_t total = 0;
    uint32_t lagged = 0;
    uint64_t output = 0;
};

CoreFrameCounts CoreFramesNow() {
    CoreFrameCounts now;
    now.total = obs_get_total_frames();
    now.lagged = obs_get_lagged_frames();
    now.output = core_harness_frame_count();
    return now;
}

void StartReferences(PublishWatch* watch) {
    watch->reference = StartReference(kReferencePort, false);
    watch->converting_reference = StartReference(kConvertingReferencePort, true);
    watch->reference_pid = watch->reference.pid();
    // a probe connection would use up a one-shot listener: the kernel's
    // table says when both listen
    const auto listen_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (
        !(peers::TcpListening(kReferencePort) && peers::TcpListening(kConvertingReferencePort)) &&
        std::chrono::steady_clock::now() < listen_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The source's threads and ffmpeg's, as last seen, while they run.
void SeeThreadsNow(PublishWatch* watch) {
    if (!watch->teed)
        return;
    SeeThreads("/proc/self", watch->before.core_threads, &watch->source_threads);
    if (watch->reference.running())
        SeeThreads("/proc/" + std::to_string(watch->reference_pid), {}, &watch->ffmpeg_threads);
}

// Waits for the publisher to end, looking at the threads meanwhile, and
// (teed) takes each side's processor time over the steady window.
void WatchPublisher(PublishWatch* watch, peers::Process* phone, int frames, PublishResult* result) {
    const auto phone_started = std::chrono::steady_clock::now();
    const auto publish_deadline = phone_started + std::chrono::seconds(frames / kFps + 60);
    int published_status = -1;
    // the steady window ends before the publisher does, while every side
    // still runs
    const auto steady_until = std::chrono::seconds(frames / kFps) - kSteadyBeforeEnd;
    UsedSoFar steady_from;
    enum { kBefore, kIn, kAfter } steady_window = kBefore;
    while (published_status < 0 && std::chrono::steady_clock::now() < publish_deadline) {
        SeeThreadsNow(watch);
        const auto into = std::chrono::steady_clock::now() - phone_started;
        if (watch->teed && steady_window == kBefore && into >= kSteadyAfter) {
            steady_from = UsedNow(*watch);
            steady_window = kIn;
        } else if (steady_window == kIn && into >= steady_until) {
            const UsedSoFar steady_to = UsedNow(*watch);
            result->steady_source_cpu_s = steady_to.source - steady_from.source;
            result->steady_ffmpeg_cpu_s = steady_to.ffmpeg - steady_from.ffmpeg;
            result->steady_ffmpeg_bgra_cpu_s = steady_to.ffmpeg_bgra - steady_from.ffmpeg_bgra;
            steady_window = kAfter;
        }
        published_status = phone->Wait(kSeeEvery);
    }
    if (published_status != 0)
        fprintf(stderr, "the publisher did not end well\n");
}

// The stream's end (4) comes once the last picture is handed over, which on
// a busy machine can be long after the publisher ended (the server's queue
// holds up to a minute of pictures); the core shows what it still holds
// within a second or so.
void AwaitStreamEnd(PublishWatch* watch, HostPipes* host, PublishResult* result) {
    const auto published = std::chrono::steady_clock::now();
    const auto end_deadline = published + std::chrono::seconds(180);
    do
        SeeThreadsNow(watch);
    while (!host->wait_code(4, 0, (int)kSeeEvery.count()) &&
           std::chrono::steady_clock::now() < end_deadline);
    result->end_lag_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - published).count();
}

// The whole process's processor time and the source's share of it.
void MeasureProcessUse(const PublishBaseline& before, PublishResult* result) {
    result->process_cpu_s = peers::ProcessCpuSeconds() - before.process_cpu_s;
    const TaskUse core_used = SinceFor(before.core_threads);
    result->source_cpu_s = result->process_cpu_s - core_used.cpu_s;
    result->source_faults = ProcessFaults() - before.process_faults - core_used.faults;
}

// The references' processor time once they end, and each side's by thread.
void CollectReferences(PublishWatch* watch, PublishResult* result) {
    if (watch->reference.Wait(std::chrono::seconds(60)) != 0)
        fprintf(stderr, "the ffmpeg reference did not end well\n");
    result->ffmpeg_cpu_s = watch->reference.cpu_seconds();
    if (watch->converting_reference.Wait(std::chrono::seconds(60)) != 0)
        fprintf(stderr, "the converting ffmpeg reference did not end well\n");
    result->ffmpeg_bgra_cpu_s = watch->converting_reference.cpu_seconds();
    result->split = SplitSource(watch->source_threads, result->source_cpu_s);
    for (const auto& [tid, thread] : watch->ffmpeg_threads)
        (tid == watch->reference_pid ? result->split.ffmpeg_main : result->split.ffmpeg_decoder) +=
            thread.cpu_s;
}

// Waits until a second of canvases shows no picture it had not shown.
void AwaitCompositingSettled() {
    size_t shown = 0;
    for (int still = 0; still < kFps;) {
        core_harness_wait_frames(1, 1000);
        std::lock_guard<std::mutex> lock(composited.mutex);
        size_t now = (size_t)std::count(composited.seen.begin(), composited.seen.end(), true);
        still = now == shown ? still + 1 : 0;
        shown = now;
    }
}

// The publish proper, with `busy` CPU-bound processes running: the phone,
// the references when teed, and what they used.
void RunPublish(const std::string& clip, int frames, int busy, const PublishBaseline& before,
                bool teed, HostPipes* host, PublishResult* result) {
    BusyProcesses load(busy);
    PublishWatch watch(teed, before);
    if (teed)
        StartReferences(&watch);
    peers::Process phone = StartPhone(clip, teed);
    WatchPublisher(&watch, &phone, frames, result);
    AwaitStreamEnd(&watch, host, result);
    MeasureProcessUse(before, result);
    if (teed)
        CollectReferences(&watch, result);
    AwaitCompositingSettled();
}

void StopPhoneSource(obs_source_t* source, HostPipes* host) {
    obs_set_output_source(0, nullptr);
    obs_source_release(source);
    host->wait_code(6, 0, 10000);
    // the rest of the destroy (the server's stop) follows the 6
    std::this_thread::sleep_for(std::chrono::seconds(2));
}

// What the core composited and the source counted, from the records.
void CollectRecords(PublishResult* result) {
    std::lock_guard<std::mutex> lock(composited.mutex);
    result->seen = composited.seen;
    result->composited = (int)std::count(result->seen.begin(), result->seen.end(), true);
    result->overflows = overflow_events;
    std::lock_guard<std::mutex> counts_lock(source_counts_mutex);
    result->source = source_counts;
}

PublishResult Publish(const std::string& clip, int frames, int busy, bool teed = false) {
    ClearRecords(frames);
    const PublishBaseline before = BaselineNow();

    HostPipes host;
    PublishResult result;
    result.frames = frames;
    if (!host.create_phone_stream_pipe()) {
        fprintf(stderr, "cannot create the host's pipe\n");
        return result;
    }
    obs_source_t* source = CreatePhoneSource();
    if (!source) {
        fprintf(stderr, "the source was not created\n");
        return result;
    }
    obs_set_output_source(0, source);
    const CoreFrameCounts start = CoreFramesNow();
    RunPublish(clip, frames, busy, before, teed, &host, &result);
    const CoreFrameCounts end = CoreFramesNow();
    result.rendered = (int)(end.total - start.total);
    result.lagged = (int)(end.lagged - start.lagged);
    result.output = (int)(end.output - start.output);
    StopPhoneSource(source, &host);
    CollectRecords(&result);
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
    std::vector<double> shares, handed_shares;
    std::vector<double> overflows, waits, refused, paced;
    for (int run = 0; run < Runs(kLoadRuns); run++) {
        // the load is ours to set: wait (a minute at most) for other work
        // to leave the processors to us
        double elsewhere = ProcessorsBusyElsewhere();
        for (int waited = 1; elsewhere >= 1.0 && waited < 60; waited++)
            elsewhere = ProcessorsBusyElsewhere();
        PublishResult r = Publish(clip, kLoadSeconds * kFps, busy);
        shares.push_back((double)r.composited / r.frames);
        handed_shares.push_back((double)r.source.handed / r.frames);
        overflows.push_back(r.overflows);
        waits.push_back(r.source.waited);
        refused.push_back(r.source.refused);
        paced.push_back(r.source.paced_out);
        printf(
            "  run %d: the source decoded %u and handed %u of %d pictures to the core (%u "
            "waited for room, %u refused, %u paced out); the core composited %d, ran full %d "
            "times, drew %d canvases and missed %d ticks; the last picture was handed over "
            "%.1f s after the publisher ended; %.0f page faults a picture in the source's "
            "threads; other work kept %.1f processors busy before it\n",
            run + 1, r.source.decoded, r.source.handed, r.frames, r.source.waited, r.source.refused,
            r.source.paced_out, r.composited, r.overflows, r.rendered, r.lagged, r.end_lag_s,
            r.source.handed ? r.source_faults / r.source.handed : 0.0, elsewhere);
        fflush(stdout);
    }
    printf(
        "busy machine (%d CPU-bound processes on %d processors), %d-s 1080p30 publish, %d "
        "runs:\n",
        busy, ProcessorsWeMayUse(), kLoadSeconds, Runs(kLoadRuns));
    printf("  handed to the core by the source: share %s, goal >= 0.95\n",
           peers::Describe(peers::Summarize(handed_shares), 3).c_str());
    printf("    pictures that waited for room %s, refused %s, paced out %s\n",
           peers::Describe(peers::Summarize(waits), 0).c_str(),
           peers::Describe(peers::Summarize(refused), 0).c_str(),
           peers::Describe(peers::Summarize(paced), 0).c_str());
    printf("  composited by the core (software GL, starved): share %s\n",
           peers::Describe(peers::Summarize(shares), 3).c_str());
    printf("  core's pending list ran full: %s times\n",
           peers::Describe(peers::Summarize(overflows), 0).c_str());
}

void IngestCost(const peers::TempDir& dir) {
    std::string clip = dir.File("load.flv");
    if (access(clip.c_str(), R_OK) != 0 && !MakeNumberedClip(clip, kLoadSeconds * kFps))
        return;
    peers::Comparison cpu, decode, converting_cpu, steady, steady_converting;
    std::vector<double> whole, faults;
    std::vector<double> connection, decoder, picture, converting, sound, other;
    std::vector<double> ffmpeg_main, ffmpeg_decoder, converting_ms, converting_faults;
    for (int run = 0; run < Runs(kLoadRuns); run++) {
        PublishResult r = Publish(clip, kLoadSeconds * kFps, 0, true);
        if (r.ffmpeg_cpu_s <= 0 || r.ffmpeg_bgra_cpu_s <= 0 || r.source.handed == 0) {
            fprintf(stderr,
                    "run %d: no figure (ffmpeg %.2f s, converting ffmpeg %.2f s, %u pictures "
                    "handed)\n",
                    run + 1, r.ffmpeg_cpu_s, r.ffmpeg_bgra_cpu_s, r.source.handed);
            continue;
        }
        const ThreadSplit& t = r.split;
        cpu.Add(r.source_cpu_s, r.ffmpeg_cpu_s);
        converting_cpu.Add(r.source_cpu_s, r.ffmpeg_bgra_cpu_s);
        if (r.steady_ffmpeg_cpu_s > 0 && r.steady_ffmpeg_bgra_cpu_s > 0) {
            steady.Add(r.steady_source_cpu_s, r.steady_ffmpeg_cpu_s);
            steady_converting.Add(r.steady_source_cpu_s, r.steady_ffmpeg_bgra_cpu_s);
        }
        decode.Add(r.source_cpu_s - t.converting, r.ffmpeg_cpu_s);
        whole.push_back(r.process_cpu_s);
        faults.push_back(r.source_faults / r.source.handed);
        connection.push_back(t.connection);
        decoder.push_back(t.decoder);
        picture.push_back(t.picture);
        converting.push_back(t.converting);
        converting_ms.push_back(t.converting * 1e3 / r.source.handed);
        converting_faults.push_back(t.converting_faults / r.source.handed);
        sound.push_back(t.sound);
        other.push_back(t.other);
        ffmpeg_main.push_back(t.ffmpeg_main);
        ffmpeg_decoder.push_back(t.ffmpeg_decoder);
        printf(
            "  run %d: source %.2f s (connection %.2f, decoder threads %.2f, picture thread %.2f "
            "of which conversion into the core's frame %.2f, sound %.2f, other %.2f), ffmpeg "
            "%.2f s (main thread %.2f, decoder threads %.2f), ffmpeg -pix_fmt bgra %.2f s, "
            "whole process %.2f s; %u pictures handed (%u waited for room), %.0f page faults a "
            "picture in the source's threads (%.2f while converting)\n",
            run + 1, r.source_cpu_s, t.connection, t.decoder, t.picture, t.converting, t.sound,
            t.other, r.ffmpeg_cpu_s, t.ffmpeg_main, t.ffmpeg_decoder, r.ffmpeg_bgra_cpu_s,
            r.process_cpu_s, r.source.handed, r.source.waited, r.source_faults / r.source.handed,
            t.converting_faults / r.source.handed);
    }
    printf(
        "ingest + decode of one %d-s 1080p30 publish teed to the source, to ffmpeg -threads 3 "
        "-listen and to the same with -pix_fmt bgra (no busy processes, %zu runs), processor "
        "time:\n",
        kLoadSeconds, cpu.Count());
    cpu.Print("source's threads (server, decode, conversion, hand-over)",
              "ffmpeg -threads 3 -listen -f null", "source / ffmpeg (goal <= 0.8)", 2, "s");
    // ffmpeg's reference decodes only: without the conversion into the
    // core's frame, the same work on both sides
    decode.Print("source's threads less conversion into the core's frame",
                 "ffmpeg -threads 3 -listen -f null", "decode alone: source / ffmpeg", 2, "s");
    // the same work on both sides the other way round: ffmpeg converts too
    converting_cpu.Print("source's threads (server, decode, conversion, hand-over)",
                         "ffmpeg -threads 3 -listen -pix_fmt bgra -f null",
                         "source / converting ffmpeg", 2, "s");
    const std::string window =
        "from " + std::to_string(kSteadyAfter.count()) + " s into the publish to " +
        std::to_string(kSteadyBeforeEnd.count()) + " s before its end, start-ups left out";
    printf("  steady state (%s):\n", window.c_str());
    steady.Print("source's threads", "ffmpeg -threads 3 -listen -f null", "steady: source / ffmpeg",
                 2, "s");
    steady_converting.Print("source's threads", "ffmpeg -threads 3 -listen -pix_fmt bgra -f null",
                            "steady: source / converting ffmpeg", 2, "s");
    printf(
        "  by thread: connection %s, decoder threads %s, picture thread %s (conversion %s, "
        "%s ms a picture), sound %s, other %s\n",
        peers::Describe(peers::Summarize(connection), 2, "s").c_str(),
        peers::Describe(peers::Summarize(decoder), 2, "s").c_str(),
        peers::Describe(peers::Summarize(picture), 2, "s").c_str(),
        peers::Describe(peers::Summarize(converting), 2, "s").c_str(),
        peers::Describe(peers::Summarize(converting_ms), 2).c_str(),
        peers::Describe(peers::Summarize(sound), 2, "s").c_str(),
        peers::Describe(peers::Summarize(other), 2, "s").c_str());
    printf("  ffmpeg by thread: main %s, decoder threads %s\n",
           peers::Describe(peers::Summarize(ffmpeg_main), 2, "s").c_str(),
           peers::Describe(peers::Summarize(ffmpeg_decoder), 2, "s").c_str());
    printf("  whole process (core, llvmpipe, source)  %s\n",
           peers::Describe(peers::Summarize(whole), 2, "s").c_str());
    // a 1080p RGBA cache frame is 2,025 small pages or 4 huge ones: the
    // faults while converting are those of cache frames the core freshly
    // allocated; most of the others are the decoder's start-up
    printf("  page faults a picture in the source's threads  %s, while converting %s\n",
           peers::Describe(peers::Summarize(faults), 0).c_str(),
           peers::Describe(peers::Summarize(converting_faults), 2).c_str());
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
    peers::Summary copied = peers::Summarize(CostRatios(
        source, picture,
        [](struct flv_capture_context* ctx, const struct AVFrame* frame, uint64_t stamp,
           bool* changed) { flv_capture_output_picture(ctx, frame, stamp, changed); },
        &copied_ms));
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
    // Parts by name: "load", "end", "cost", "ingest" (all by default).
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
    if (wanted("ingest"))
        IngestCost(dir);

    obs_remove_raw_video_callback(RawVideo, nullptr);
    return core_harness_stop() == 0 ? 0 : 1;
}
