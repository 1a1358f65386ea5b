// The local recorder's processor time against ffmpeg's remux: a 1280x720
// 30 fps H.264 + AAC clip written through MP4Encoder (the frames read into
// memory before), against `ffmpeg -i rec.flv -c copy out.mp4` on the same
// frames. Each side records the first 30 s and the whole 60 s; the figure
// is the difference, the steady cost of 30 s of recording with opening,
// start-up and closing cancelled out of both. Medians of a few repeats,
// the two taking turns, and the ratio of each repeat.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "peers/audio.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/h264.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "recorder/MP4Encoder.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kShortSeconds = 30;
constexpr int kFps = 30;
constexpr int kRepeats = 5;

bool Extract(const std::string& clip, const std::vector<std::string>& what,
             const std::string& out) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip};
    argv.insert(argv.end(), what.begin(), what.end());
    argv.push_back(out);
    return peers::Run(argv, std::chrono::seconds(120)) == 0;
}

// The first `count` pictures and the sound up to them.
double Ours(const std::vector<peers::H264AccessUnit>& pictures,
            const std::vector<peers::Bytes>& frames, size_t count, const std::string& path) {
    uint64_t now = 1000;
    MP4Encoder encoder([&now] { return now; });
    double before = peers::ProcessCpuSeconds();
    if (!encoder.open(path.c_str(), 0))
        return -1;
    size_t next_audio = 0;
    for (size_t i = 0; i < count && i < pictures.size(); ++i) {
        int64_t pts = 1000 + static_cast<int64_t>(i) * 1000 / kFps;
        const auto& picture = pictures[i];
        encoder.writeH264Nalu(picture.bytes.data(), static_cast<int>(picture.bytes.size()),
                              picture.idr, pts);
        for (;;) {
            int64_t stamp = 1000 + static_cast<int64_t>(next_audio) * 1024 * 1000 / 48000;
            if (next_audio >= frames.size() || stamp > pts)
                break;
            const auto& frame = frames[next_audio++];
            encoder.writeAACSample(frame.data(), static_cast<int>(frame.size()), stamp);
        }
        now = static_cast<uint64_t>(pts);
    }
    encoder.close();
    return peers::ProcessCpuSeconds() - before;
}

double Ffmpeg(const std::string& clip, const std::string& out) {
    peers::ProcessOptions options;
    options.out = peers::Sink::Discard();
    options.err = peers::Sink::Discard();
    peers::Process ffmpeg({"ffmpeg", "-nostdin", "-y", "-i", clip, "-c", "copy", out}, options);
    if (ffmpeg.Wait(std::chrono::seconds(120)) != 0)
        return -1;
    return ffmpeg.cpu_seconds();
}

}  // namespace

int main() {
    peers::TempDir dir;
    peers::ClipOptions options;
    options.video = "testsrc2=size=1280x720:rate=30";
    options.seconds = kSeconds;
    options.video_codec = {
        "-c:v", "libx264", "-preset", "veryfast", "-b:v",    "3M",           "-bf",
        "0",    "-g",      "60",      "-pix_fmt", "yuv420p", "-x264-params", "repeat-headers=1"};
    options.audio_codec = {"-c:a", "aac", "-ac", "1", "-ar", "48000"};
    std::string clip = dir.File("rec.flv");
    std::string errors;
    if (!peers::MakeClip(options, clip, &errors)) {
        std::fprintf(stderr, "clip: %s\n", errors.c_str());
        return 1;
    }
    if (!Extract(clip, {"-an", "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264"},
                 dir.File("v.h264")) ||
        !Extract(clip, {"-vn", "-c", "copy", "-f", "adts"}, dir.File("a.aac")))
        return 1;
    auto pictures = peers::SplitH264AccessUnits(peers::ReadFile(dir.File("v.h264")));
    auto frames = peers::SplitAdts(peers::ReadFile(dir.File("a.aac")));
    if (pictures.empty() || frames.empty())
        return 1;
    std::string shortClip = dir.File("rec-short.flv");
    if (!Extract(clip, {"-t", std::to_string(kShortSeconds), "-c", "copy"}, shortClip))
        return 1;
    const size_t shortCount = static_cast<size_t>(kShortSeconds) * kFps;
    peers::Comparison samples;
    for (int i = 0; i < kRepeats; ++i) {
        const std::string n = std::to_string(i);
        double ourShort = Ours(pictures, frames, shortCount, dir.File("ours-short" + n + ".mp4"));
        double theirShort = Ffmpeg(shortClip, dir.File("ffmpeg-short" + n + ".mp4"));
        double our = Ours(pictures, frames, pictures.size(), dir.File("ours" + n + ".mp4"));
        double their = Ffmpeg(clip, dir.File("ffmpeg" + n + ".mp4"));
        if (ourShort < 0 || our < 0 || theirShort <= 0 || their <= 0 || our <= ourShort ||
            their <= theirShort) {
            std::fprintf(stderr, "a recording failed\n");
            return 1;
        }
        samples.Add(our - ourShort, their - theirShort);
    }
    std::printf(
        "processor seconds to record %d s of 720p30 H.264 + AAC to MP4 (60 s less 30 s), "
        "%zu pictures, %zu audio frames in all, %d repeats:\n",
        kSeconds - kShortSeconds, pictures.size(), frames.size(), kRepeats);
    samples.Print("brindo MP4Encoder", "ffmpeg -c copy", "brindo / ffmpeg", 3, "s");
    return 0;
}
