// The play processor's codec against ffmpeg: seconds to decode and
// resample 60 s of 44.1 kHz stereo AAC to 48 kHz mono, through
// ZVCAudioCodec (frame by frame, as the play processor hands them) and
// through `ffmpeg -i in.aac -ar 48000 -ac 1 -f null -` on the same input
// (a process of its own, its start included). Each figure is the median of
// several repeats with their range, the two taking turns; above 1: slower
// than ffmpeg.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/ZVAudioEngine/core/ZVCAudioCodec.h"
#include "peers/audio.h"
#include "peers/files.h"
#include "peers/process.h"
#include "peers/stats.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRepeats = 5;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Decodes the whole stream through one codec; the seconds it took, or a
// negative figure when it gave no sound.
double OurDecode(const uint8_t config[2], const std::vector<peers::Bytes>& frames) {
    const auto start = Clock::now();
    ZVCAudioCodec codec(ZVSAudioFrame::kAac);
    codec.setFormat(48000.0, 1, 16);
    std::vector<uint8_t> pcm;
    ZVSAudioFrame out;
    ZVSAudioFrame header;
    header.data = config;
    header.length = 2;
    header.frame_kind = ZVSAudioFrame::kSequenceHeader;
    header.codec_type = ZVSAudioFrame::kAac;
    codec.decode(header, &out, &pcm);
    size_t bytes = 0;
    for (const auto& aac : frames) {
        ZVSAudioFrame frame;
        frame.data = aac.data();
        frame.length = static_cast<int>(aac.size());
        frame.codec_type = ZVSAudioFrame::kAac;
        codec.decode(frame, &out, &pcm);
        bytes += pcm.size();
    }
    return bytes > 0 ? Seconds(start) : -1.0;
}

double FfmpegDecode(const std::string& path) {
    const auto start = Clock::now();
    const int status = peers::Run(
        {"ffmpeg", "-v", "error", "-i", path, "-ar", "48000", "-ac", "1", "-f", "null", "-"},
        std::chrono::seconds(120));
    return status == 0 ? Seconds(start) : -1.0;
}

}  // namespace

int main() {
    peers::TempDir dir;
    const std::string path = dir.File("in.aac");
    if (peers::Run({"ffmpeg",
                    "-v",
                    "error",
                    "-y",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=440:sample_rate=44100:duration=60",
                    "-f",
                    "lavfi",
                    "-i",
                    "sine=frequency=660:sample_rate=44100:duration=60",
                    "-filter_complex",
                    "amerge=inputs=2",
                    "-ac",
                    "2",
                    "-c:a",
                    "aac",
                    "-b:a",
                    "128k",
                    "-f",
                    "adts",
                    path},
                   std::chrono::seconds(120)) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the input\n");
        return 1;
    }
    const peers::Bytes stream = peers::ReadFile(path);
    uint8_t config[2] = {};
    if (!peers::AdtsConfig(stream, config)) {
        std::fprintf(stderr, "the input is not ADTS\n");
        return 1;
    }
    const auto frames = peers::SplitAdts(stream);
    peers::Comparison samples;
    for (int r = 0; r < kRepeats; ++r) {
        double ours = 0;
        double theirs = 0;
        if (r % 2) {
            theirs = FfmpegDecode(path);
            ours = OurDecode(config, frames);
        } else {
            ours = OurDecode(config, frames);
            theirs = FfmpegDecode(path);
        }
        if (ours < 0 || theirs < 0) {
            std::fprintf(stderr, "a decode gave no sound\n");
            return 1;
        }
        samples.Add(ours, theirs);
    }
    std::printf("60 s of 44.1 kHz stereo AAC to 48 kHz mono, %zu repeats:\n", samples.Count());
    samples.Print("ZVCAudioCodec", "ffmpeg -ar 48000 -ac 1", "codec / ffmpeg", 3, "s");
    return 0;
}
