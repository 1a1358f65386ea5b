// A whole push's processor time against ffmpeg's publish of the same
// pictures with the same encoder settings, 15 pictures a second with the
// audio engine stand-in's 1 kHz tone, through the exported pusher
// (capture, H.264 and AAC encoding, the uploader) to nginx's RTMP module.
// Two roads:
// - the camera: the synthetic camera's moving bars at 640x360 and
//   1280x720 (the largest 16:9 sizes the pusher encodes a camera at), with
//   the preview (the host's picture and the preprocessor), against
//     ffmpeg -re -f lavfi -i pal100bars,scroll (the same eight bars moving
//            four pixels a picture, drawn in memory as the camera draws
//            them, in I420)
//            -f lavfi -i sine=frequency=1000:sample_rate=48000
//            <the SDK encoder's settings: peers::BrindoX264Options>
//            -c:a aac -ar 48000 -ac 1 -b:a 64k -f flv rtmp://...
// - the screen: the whole screen of a private Xvfb at 1280x720 and
//   1920x1080 (the screen decides the encode size, so this is the road that
//   publishes 1080p), on which ffplay shows a moving test picture
//   (testsrc2; ffplay's time is in neither figure), against ffmpeg taking
//   the same screen with -f x11grab and the same encoder and sound options.
// Both sides make their pictures in memory (neither reads a file: a raw
// file ffmpeg read spent a sixth of its time in the kernel) or take them
// from the same X server. Both send to the same nginx, which records the
// streams: the x264 settings each stream carries are compared and printed,
// and ffmpeg is given the rate and key interval our stream carries. Each
// repeat's recordings are checked (x264's settings in them, sound, at least
// half the pictures over the window, decoding without error): a repeat that
// failed ends the benchmark with status 1. The quality
// controller is off, so both encode at the same bitrate cap throughout. Each figure is the
// processor time over the same steady window of the push (start-up and ending left out of both;
// ours includes the synthetic camera's drawing and conversion), the two
// taking turns, the median of a few repeats with their range
// (peers/stats.h), and the ratio of each repeat. The pictures each side
// encoded a second, counted alike in both recordings, are printed beside
// them (ffmpeg is not asked for progress reports: writing ten a second
// cost it a few hundredths of its time).
// `brindo_pusher_bench [--repeats N] [CASE...]`: one repeat checks that it
// runs.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZVLivePusher.h"
#include "peers/brindo.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "peers/wait.h"
#include "peers/xvfb.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSeconds = 20;
constexpr auto kWarmUp = 4s;
constexpr auto kWindow = 12s;
constexpr int kRepeats = 3;
int repeats = kRepeats;
constexpr int kFps = 15;
constexpr int kGopSeconds = 3;  // the standard preset's
constexpr int kVideoKbps = 500;

enum class Road { kCamera, kScreen };

struct Size {
    int width;
    int height;
    ZVEVideoResolution resolution;  // the camera road's
};

// What ffmpeg is given to encode as we did.
struct Encoding {
    int kbps = kVideoKbps;
    int keyint = kFps * kGopSeconds;
};

// Counts what the SDK hands back, so that the host's part costs what a
// host's would, and keeps the encoded rate the status reports.
class Host : public ZVLivePusherCallback {
public:
    void onEventCallback(int eventId, int count, const char** keys, const char** values,
                         void*) override {
        if (eventId == ZVE_PUSH_EVT_PUSH_BEGIN)
            ++published;
        if (eventId != ZVE_PUSH_EVT_STATUS)
            return;
        for (int i = 0; i < count; ++i) {
            if (std::string(keys[i]) == "VIDEO_FPS")
                fps = std::atoi(values[i]);
        }
    }
    int onVideoDataCallback(const unsigned char*, int, int, int, void*) override { return 0; }
    int onAudioDataCallback(const unsigned char*, int, int, int, int, int, void*) override {
        return 0;
    }
    std::atomic<int> published{0};
    std::atomic<int> fps{0};
};

// Processor seconds of each thread of process `pid` (0: this one), by
// thread id, with the thread's name.
struct ThreadTime {
    std::string name;
    double seconds = 0;
};
using ThreadTimes = std::map<long, ThreadTime>;

ThreadTimes ReadThreadTimes(int pid) {
    ThreadTimes times;
    const std::string tasks =
        "/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (!folder)
        return times;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The name in parentheses may hold spaces: fields count from the
        // last ')'; utime and stime are fields 14 and 15.
        const size_t open = stat.find('(');
        const size_t close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        unsigned long long ticks = 0;
        for (int index = 3; fields >> field && index <= 15; ++index) {
            if (index >= 14)
                ticks += std::stoull(field);
        }
        times[std::atol(entry->d_name)] = {
            stat.substr(open + 1, close - open - 1),
            static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK))};
    }
    closedir(folder);
    return times;
}

// The window's processor time by thread name, largest first: "name 1.23 s".
std::string ThreadSplit(const ThreadTimes& before, const ThreadTimes& after) {
    std::map<std::string, double> by_name;
    for (const auto& [tid, time] : after) {
        const auto earlier = before.find(tid);
        by_name[time.name] +=
            time.seconds - (earlier == before.end() ? 0 : earlier->second.seconds);
    }
    std::vector<std::pair<std::string, double>> sorted(by_name.begin(), by_name.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    char item[96];
    for (const auto& [name, seconds] : sorted) {
        if (seconds < 0.005)
            continue;
        std::snprintf(item, sizeof(item), "%s%s %.2f", text.empty() ? "" : ", ", name.c_str(),
                      seconds);
        text += item;
    }
    return text;
}

// The options line x264 writes into the first picture of a stream
// ("cabac=0 ref=1 ..."), read from nginx's recording of it: empty when
// there is none.
std::string X264Options(const std::string& recording) {
    std::ifstream in(recording, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t core = bytes.find("x264 - core");
    const size_t options = core == std::string::npos ? core : bytes.find("options: ", core);
    if (options == std::string::npos)
        return "";
    const size_t start = options + std::strlen("options: ");
    return bytes.substr(start, bytes.find('\0', start) - start);
}

// Pictures a second in a recorded stream over the window's span of its
// time line, counted from its first picture (the push started shortly
// before): the status's figure is a whole number.
double RecordedFps(const std::string& recording) {
    const std::vector<peers::FlvTag> tags = peers::ReadFlvTags(recording);
    const auto first = std::find_if(tags.begin(), tags.end(), [](const peers::FlvTag& tag) {
        return tag.type == peers::kFlvVideo;
    });
    if (first == tags.end())
        return 0;
    const auto from = first->timestamp + std::chrono::milliseconds(kWarmUp).count();
    const auto to = from + std::chrono::milliseconds(kWindow).count();
    const auto pictures = std::count_if(first, tags.end(), [&](const peers::FlvTag& tag) {
        return tag.type == peers::kFlvVideo && tag.timestamp >= from && tag.timestamp < to &&
               tag.body.size() > 1 && tag.body[1] == 1;  // AVC NAL units, not the header
    });
    return static_cast<double>(pictures) / std::chrono::duration<double>(kWindow).count();
}

// The settings in which two options lines differ ("name=ours/theirs"), or
// "equal".
std::string CompareOptions(const std::string& ours, const std::string& theirs) {
    auto split = [](const std::string& line) {
        std::map<std::string, std::string> values;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            const size_t equals = word.find('=');
            values[word.substr(0, equals)] =
                equals == std::string::npos ? "" : word.substr(equals + 1);
        }
        return values;
    };
    const auto a = split(ours), b = split(theirs);
    std::string differences;
    for (const auto& [name, value] : a) {
        const auto other = b.find(name);
        const std::string their = other == b.end() ? "-" : other->second;
        if (their != value)
            differences += " " + name + "=" + value + "/" + their;
    }
    for (const auto& [name, value] : b) {
        if (a.count(name) == 0)
            differences += " " + name + "=-/" + value;
    }
    return differences.empty() ? "equal" : "differ (ours/ffmpeg):" + differences;
}

// What is wrong with a finished recording of `side`'s push, or "" when
// nothing is: it carries x264's settings and sound, at least half the
// pictures over the window, and decodes without an error.
std::string RecordingFault(const std::string& side, const std::string& recording) {
    const std::vector<peers::FlvTag> tags = peers::ReadFlvTags(recording);
    const bool sound = std::any_of(tags.begin(), tags.end(), [](const peers::FlvTag& tag) {
        return tag.type == peers::kFlvAudio;
    });
    const double fps = RecordedFps(recording);
    std::string output;
    const int decoded = peers::RunForOutput(
        {"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", recording, "-f", "null", "-"},
        std::chrono::seconds(120), &output);
    char fault[200] = "";
    if (X264Options(recording).empty())
        std::snprintf(fault, sizeof(fault), "no x264 settings in it");
    else if (!sound)
        std::snprintf(fault, sizeof(fault), "no sound in it");
    else if (fps < kFps / 2.0)
        std::snprintf(fault, sizeof(fault), "%.1f pictures a second over the window", fps);
    else if (decoded != 0)
        std::snprintf(fault, sizeof(fault), "ffmpeg could not decode it (status %d): %.120s",
                      decoded, output.c_str());
    return fault[0] ? side + "'s recording " + recording + ": " + fault : "";
}

// Waits a little for nginx to close the recording the push ended.
std::string CheckedRecording(const std::string& side, const std::string& recording) {
    std::string fault;
    peers::WaitUntil([&] { return (fault = RecordingFault(side, recording)).empty(); },
                     std::chrono::seconds(5), std::chrono::milliseconds(500));
    return fault;
}

struct Figures {
    double cpu = -1;
    double fps = 0;
    std::string threads;  // the window's time by thread
};

// The value of `name` in an x264 options line ("vbv_maxrate=500"), or
// `otherwise`.
int OptionValue(const std::string& options, const std::string& name, int otherwise) {
    const size_t at = (" " + options).find(" " + name + "=");
    return at == std::string::npos ? otherwise : std::atoi(options.c_str() + at + name.size() + 1);
}

Figures Ours(Road road, const Size& size, const std::string& url) {
    Host host;
    Figures figures;
    {
        ZVLivePusher pusher;
        pusher.setCallback(&host, nullptr);
        pusher.setNearestIP(false);
        pusher.setVideoQualityParamPreset(ZVE_VIDEO_QUALITY_PRESET_STANDARD, ZVE_VIDEO_RATIO_16_9);
        pusher.setAutoAdjustStrategy(ZVE_AUTO_ADJUST_NONE);
        pusher.setVideoResolution(size.resolution);
        pusher.setVideoBitRate(kVideoKbps);
        if (road == Road::kCamera) {
            RECT rect = {0, 0, size.width, size.height};
            pusher.startPreview(0, rect, 0);
        } else {
            // The whole screen, its size deciding the encode size.
            RECT everything = {0, 0, 0, 0};
            pusher.setScreenCaptureParam(0, everything, false, true);
            pusher.startPreview(ZVE_VIDEO_CAPTURE_SRC_SCREEN, 0, everything,
                                ZVE_VIDEO_USER_DATA_FORMAT_DEFAULT);
        }
        pusher.startAudioCapture(ZVE_AUDIO_CAPTURE_SRC_MIC);
        pusher.startPush(url.c_str());
        std::this_thread::sleep_for(kWarmUp);
        const ThreadTimes threads = ReadThreadTimes(0);
        const double before = peers::ProcessCpuSeconds();
        std::this_thread::sleep_for(kWindow);
        figures.cpu = peers::ProcessCpuSeconds() - before;
        figures.threads = ThreadSplit(threads, ReadThreadTimes(0));
        figures.fps = host.fps.load();
        pusher.stopPush();
        pusher.stopAudioCapture();
        pusher.stopPreview();
        pusher.setCallback(nullptr, nullptr);
    }
    if (host.published.load() == 0)
        figures.cpu = -1;
    return figures;
}

// The synthetic camera's picture as a lavfi graph: eight flat bars (white,
// yellow, cyan, green, magenta, red, blue, black) across the picture,
// moving four pixels a picture, in I420.
std::string CameraBars(const Size& size) {
    const std::string dimensions = std::to_string(size.width) + "x" + std::to_string(size.height);
    return "pal100bars=size=" + dimensions + ":rate=" + std::to_string(kFps) +
           ",scroll=h=" + std::to_string(-4.0 / size.width) + ",format=yuv420p";
}

// `display`: the X display the screen road takes.
Figures Ffmpeg(Road road, const Size& size, const std::string& display, const Encoding& encoding,
               const std::string& url) {
    const std::string dimensions = std::to_string(size.width) + "x" + std::to_string(size.height);
    std::vector<std::string> argv = {"ffmpeg", "-nostdin"};
    if (road == Road::kCamera)
        argv.insert(argv.end(), {"-re", "-f", "lavfi", "-i", CameraBars(size)});
    else
        argv.insert(argv.end(), {"-f", "x11grab", "-framerate", std::to_string(kFps), "-video_size",
                                 dimensions, "-i", display});
    argv.insert(argv.end(), {"-re", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000",
                             "-t", std::to_string(kSeconds)});
    for (const std::string& option : peers::BrindoX264Options(encoding.kbps, encoding.keyint))
        argv.push_back(option);
    argv.insert(argv.end(),
                {"-c:a", "aac", "-ar", "48000", "-ac", "1", "-b:a", "64k", "-f", "flv", url});
    peers::ProcessOptions quiet;
    quiet.out = peers::Sink::Discard();
    quiet.err = peers::Sink::Discard();
    peers::Process ffmpeg(argv, quiet);
    std::this_thread::sleep_for(kWarmUp);
    const ThreadTimes threads = ReadThreadTimes(ffmpeg.pid());
    const double before = peers::ProcessCpuSecondsOf(ffmpeg.pid());
    std::this_thread::sleep_for(kWindow);
    const double after = peers::ProcessCpuSecondsOf(ffmpeg.pid());
    Figures figures;
    figures.threads = ThreadSplit(threads, ReadThreadTimes(ffmpeg.pid()));
    const int status = ffmpeg.Wait(std::chrono::seconds(kSeconds * 3));
    if (status != 0)
        std::fprintf(stderr, "ffmpeg's push ended with status %d\n", status);
    if (status == 0 && before >= 0 && after > before)
        figures.cpu = after - before;
    return figures;
}

}  // namespace

// One road at one size, both sides taking turns; prints the figures.
bool Compare(Road road, const Size& size, const std::string& display, peers::NginxRtmp& nginx) {
    const std::string name = std::string(road == Road::kCamera ? "camera-" : "screen-") +
                             std::to_string(size.width) + "x" + std::to_string(size.height);
    peers::Comparison samples;
    std::vector<double> our_fps, their_fps, our_cpu, their_cpu;
    std::string our_threads, their_threads, our_options, their_options;
    for (int i = 0; i < repeats; ++i) {
        const std::string stream = name + "-" + std::to_string(i);
        const Figures our = Ours(road, size, nginx.Url("live", "ours-" + stream));
        // ffmpeg encodes at the rate and key interval our stream carries
        // (the screen road's rate follows the screen's size).
        const std::string recording = nginx.recording_folder() + "/ours-" + stream + ".flv";
        our_options = X264Options(recording);
        Encoding encoding;
        encoding.kbps = OptionValue(our_options, "vbv_maxrate", encoding.kbps);
        encoding.keyint = OptionValue(our_options, "keyint", encoding.keyint);
        const Figures their =
            Ffmpeg(road, size, display, encoding, nginx.Url("live", "ffmpeg-" + stream));
        if (our.cpu <= 0 || their.cpu <= 0) {
            std::fprintf(stderr, "%s: repeat %d: %s's publish failed\n", name.c_str(), i + 1,
                         our.cpu <= 0 ? "the SDK" : "ffmpeg");
            return false;
        }
        const std::string their_recording = nginx.recording_folder() + "/ffmpeg-" + stream + ".flv";
        for (const std::string& fault : {CheckedRecording("the SDK", recording),
                                         CheckedRecording("ffmpeg", their_recording)}) {
            if (!fault.empty()) {
                std::fprintf(stderr, "%s: repeat %d: %s\n", name.c_str(), i + 1, fault.c_str());
                return false;
            }
        }
        their_options = X264Options(their_recording);
        samples.Add(our.cpu, their.cpu);
        our_cpu.push_back(our.cpu);
        their_cpu.push_back(their.cpu);
        our_fps.push_back(RecordedFps(recording));
        their_fps.push_back(RecordedFps(their_recording));
        our_threads = our.threads;
        their_threads = their.threads;
    }
    std::printf(
        "processor seconds over %lld s of a push of %s at %d fps, %d kbit/s, and a 1 kHz tone "
        "to nginx, %d repeats:\n",
        static_cast<long long>(std::chrono::seconds(kWindow).count()), name.c_str(), kFps,
        OptionValue(our_options, "vbv_maxrate", kVideoKbps), repeats);
    samples.Print("brindo pusher", "ffmpeg, same pictures and x264 settings", "brindo / ffmpeg", 3,
                  "s");
    std::printf("  pictures encoded a second: ours %s, ffmpeg %s\n",
                peers::Describe(peers::Summarize(our_fps), 1).c_str(),
                peers::Describe(peers::Summarize(their_fps), 1).c_str());
    // A side that fell behind encoded fewer pictures and spent less: the
    // cost of a picture (sound included) puts both on the same count.
    const double window = std::chrono::duration<double>(kWindow).count();
    std::printf(
        "  milliseconds a picture: ours %.1f, ffmpeg %.1f\n",
        1000 * peers::Summarize(our_cpu).median / (peers::Summarize(our_fps).median * window),
        1000 * peers::Summarize(their_cpu).median / (peers::Summarize(their_fps).median * window));
    std::printf("  the last repeat's seconds by thread: ours %s; ffmpeg %s\n", our_threads.c_str(),
                their_threads.c_str());
    std::printf("  x264 settings as written in the streams: %s\n    %s\n",
                CompareOptions(our_options, their_options).c_str(), our_options.c_str());
    std::fflush(stdout);
    return true;
}

// Arguments: "--repeats N", then the cases to run ("camera-640x360",
// "screen-1920x1080"...); none: all.
int main(int argc, char** argv) {
    std::vector<std::string> wanted(argv + 1, argv + argc);
    if (wanted.size() >= 2 && wanted[0] == "--repeats") {
        repeats = std::atoi(wanted[1].c_str());
        wanted.erase(wanted.begin(), wanted.begin() + 2);
    }
    if (repeats <= 0) {
        std::fprintf(stderr, "usage: brindo_pusher_bench [--repeats N] [CASE...]\n");
        return 2;
    }
    auto runs = [&](const std::string& name) {
        return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    };
    peers::TempDir dir;
    peers::BrindoStandIns standins(dir.path(), QUOR_LIBRARY);
    // Recorded, so that both sides' x264 settings can be read back.
    peers::NginxRtmp nginx(peers::NginxRtmp::kRecordAll);
    if (!nginx.ready())
        return 1;
    // The engine's mix goes to a file, so no sound device is opened.
    if (!standins.AudioEngine("mic tone=1000\nplayout wav=" + dir.File("playout.wav") + "\n")) {
        std::fprintf(stderr, "stand-ins: cannot write their scripts\n");
        return 1;
    }
    const Size cameras[] = {{640, 360, ZVE_VIDEO_RESOLUTION_640x360},
                            {1280, 720, ZVE_VIDEO_RESOLUTION_1280x720}};
    for (const Size& size : cameras) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        if (!runs("camera-" + name))
            continue;
        // The camera offers the encode size itself.
        if (!standins.Cameras({{200, name}})) {
            std::fprintf(stderr, "stand-ins: cannot write their scripts\n");
            return 1;
        }
        if (!Compare(Road::kCamera, size, "", nginx))
            return 1;
    }
    const Size screens[] = {{1280, 720, ZVE_VIDEO_RESOLUTION_1280x720},
                            {1920, 1080, ZVE_VIDEO_RESOLUTION_1280x720}};
    for (const Size& size : screens) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height);
        if (!runs("screen-" + name))
            continue;
        peers::Xvfb server(static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height));
        if (!server.ok())
            return 1;
        setenv("DISPLAY", server.display().c_str(), 1);
        // The moving picture, drawn by a program of its own across the
        // screen, without a window manager's frame.
        peers::ProcessOptions quiet;
        quiet.out = peers::Sink::Discard();
        quiet.err = peers::Sink::Discard();
        // Drawn by SDL's software renderer, not through Mesa's GL, which
        // would take far more time than the two pushes.
        quiet.env = {"SDL_RENDER_DRIVER=software", "SDL_FRAMEBUFFER_ACCELERATION=0",
                     "SDL_AUDIODRIVER=dummy"};
        peers::Process player(
            {"ffplay", "-nostats", "-noborder", "-left", "0", "-top", "0", "-x",
             std::to_string(size.width), "-y", std::to_string(size.height), "-an", "-f", "lavfi",
             "-i", "testsrc2=size=" + name + ":rate=" + std::to_string(kFps)},
            quiet);
        std::this_thread::sleep_for(2s);
        const bool compared = Compare(Road::kScreen, size, server.display(), nginx);
        player.Stop();
        unsetenv("DISPLAY");
        if (!compared)
            return 1;
    }
    return 0;
}
