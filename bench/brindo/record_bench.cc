// The local recorder's processor time against FFmpeg's MP4 muxer: 60 s of
// a 1280x720 30 fps H.264 + AAC clip written through MP4Encoder, against
// the library calls `ffmpeg -i rec.flv -c copy out.mp4` makes for its
// output (the mp4 muxer's header, every packet interleaved, the trailer)
// run in this process on the same packets. Both sides have their frames in
// memory before the clock starts, so neither program start-up nor reading
// the input is in either figure. Medians of a few repeats, the two taking
// turns, and the ratio of each repeat.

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

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

constexpr int kSeconds = 60;
constexpr int kFps = 30;
constexpr int kRepeats = 5;

bool Extract(const std::string& clip, const std::vector<std::string>& what,
             const std::string& out) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", clip};
    argv.insert(argv.end(), what.begin(), what.end());
    argv.push_back(out);
    return peers::Run(argv, std::chrono::seconds(120)) == 0;
}

double Ours(const std::vector<peers::H264AccessUnit>& pictures,
            const std::vector<peers::Bytes>& frames, const std::string& path) {
    uint64_t now = 1000;
    MP4Encoder encoder([&now] { return now; });
    double before = peers::ProcessCpuSeconds();
    if (!encoder.open(path.c_str(), 0))
        return -1;
    size_t next_audio = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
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

// The clip's packets, read once; each repeat muxes copies of them.
struct Demuxed {
    AVFormatContext* input = nullptr;
    std::vector<AVPacket*> packets;
    ~Demuxed() {
        for (AVPacket* packet : packets)
            av_packet_free(&packet);
        avformat_close_input(&input);
    }
};

bool Demux(const std::string& clip, Demuxed* out) {
    if (avformat_open_input(&out->input, clip.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(out->input, nullptr) < 0)
        return false;
    for (;;) {
        AVPacket* packet = av_packet_alloc();
        if (av_read_frame(out->input, packet) < 0) {
            av_packet_free(&packet);
            return !out->packets.empty();
        }
        out->packets.push_back(packet);
    }
}

// Processor seconds of muxing every packet into an MP4 file, as ffmpeg's
// -c copy does after reading them; -1 on a failure.
double FfmpegMuxer(const Demuxed& clip, const std::string& path) {
    double before = peers::ProcessCpuSeconds();
    AVFormatContext* output = nullptr;
    if (avformat_alloc_output_context2(&output, nullptr, "mp4", path.c_str()) < 0)
        return -1;
    bool ok = true;
    for (unsigned i = 0; ok && i < clip.input->nb_streams; ++i) {
        AVStream* stream = avformat_new_stream(output, nullptr);
        ok = stream &&
             avcodec_parameters_copy(stream->codecpar, clip.input->streams[i]->codecpar) >= 0;
        if (ok) {
            stream->codecpar->codec_tag = 0;
            stream->time_base = clip.input->streams[i]->time_base;
        }
    }
    ok = ok && avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(output, nullptr) >= 0;
    AVPacket* copy = av_packet_alloc();
    for (size_t i = 0; ok && i < clip.packets.size(); ++i) {
        const AVPacket* packet = clip.packets[i];
        ok = av_packet_ref(copy, packet) >= 0;
        if (!ok)
            break;
        av_packet_rescale_ts(copy, clip.input->streams[packet->stream_index]->time_base,
                             output->streams[packet->stream_index]->time_base);
        ok = av_interleaved_write_frame(output, copy) >= 0;
    }
    av_packet_free(&copy);
    ok = ok && av_write_trailer(output) >= 0;
    avio_closep(&output->pb);
    avformat_free_context(output);
    double used = peers::ProcessCpuSeconds() - before;
    return ok ? used : -1;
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
    Demuxed demuxed;
    if (!Demux(clip, &demuxed)) {
        std::fprintf(stderr, "FFmpeg cannot read the clip back\n");
        return 1;
    }
    peers::Comparison samples;
    for (int i = 0; i < kRepeats; ++i) {
        double our = Ours(pictures, frames, dir.File("ours" + std::to_string(i) + ".mp4"));
        double their = FfmpegMuxer(demuxed, dir.File("ffmpeg" + std::to_string(i) + ".mp4"));
        if (our < 0 || their <= 0) {
            std::fprintf(stderr, "a recording failed\n");
            return 1;
        }
        samples.Add(our, their);
    }
    std::printf(
        "processor seconds to record %d s of 720p30 H.264 + AAC to MP4, %zu pictures, "
        "%zu audio frames, %d repeats:\n",
        kSeconds, pictures.size(), frames.size(), kRepeats);
    samples.Print("brindo MP4Encoder", "FFmpeg's mp4 muxer (ffmpeg -c copy's calls)",
                  "brindo / FFmpeg", 3, "s");
    return 0;
}
