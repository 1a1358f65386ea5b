// Publishing's processor time against ffmpeg's: 20 s of a prerecorded
// 1080p30 6 Mbit/s H.264 + AAC clip fed in real time through the stream
// uploader to nginx's RTMP module, against `ffmpeg -re -i clip.flv -c copy
// -f flv rtmp://...` publishing the same clip to the same nginx. Each
// figure is the processor time over the same steady window of the push,
// from 4 s to 16 s of the clip (connection, start-up and ending left out
// of both; the clip is read and turned into encoder-shaped packets before):
// this process's for ours, ffmpeg's process's for the reference. Each the
// median of a few repeats with their range (peers/stats.h), the two taking
// turns, and the ratio of each repeat. nginx records every stream, and each
// repeat's recordings are checked to hold every picture and sound frame of
// the clip, byte for byte (the uploader may hold back and drop at its stop
// the sound after the last picture): a repeat that failed ends the benchmark with
// status 1. `brindo_publish_bench REPEATS` takes fewer repeats (one checks
// that it runs).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "network/ZVCStreamUploader.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/stats.h"
#include "peers/wait.h"

namespace {

constexpr int kSeconds = 20;
constexpr int kRepeats = 3;
// The steady window, ms into the clip.
constexpr uint64_t kWindowStart = 4000;
constexpr uint64_t kWindowEnd = 16000;

struct Packet {
    bool video;
    uint64_t at;  // ms from the clip's start
    ZVSNALPacket nal;
    std::string aac;
};

uint32_t Be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The clip's tags as the encoders and the audio engine hand them on:
// Annex-B access units with SPS and PPS in front of key frames, raw AAC.
std::vector<Packet> Packets(const std::vector<peers::FlvTag>& tags) {
    std::vector<Packet> out;
    std::string parameterSets;
    const std::string code("\0\0\0\1", 4);
    for (const auto& tag : tags) {
        const auto* b = tag.body.data();
        size_t n = tag.body.size();
        if (tag.type == peers::kFlvVideo && n > 5 && (b[0] & 0x0F) == 7) {
            if (b[1] == 0 && n > 11) {
                // AVCDecoderConfigurationRecord: one SPS and one PPS.
                size_t at = 11;
                uint32_t spsLength = Be(b + at, 2);
                parameterSets = code + std::string((const char*)b + at + 2, spsLength);
                at += 2 + spsLength + 1;
                uint32_t ppsLength = Be(b + at, 2);
                parameterSets += code + std::string((const char*)b + at + 2, ppsLength);
                continue;
            }
            if (b[1] != 1)
                continue;
            Packet p{true, tag.timestamp, {}, {}};
            bool key = (b[0] >> 4) == 1;
            p.nal.nalType = key ? 0 : 1;
            if (key)
                p.nal.nalData = parameterSets;
            int32_t composition = (int32_t)(Be(b + 2, 3) << 8) >> 8;
            for (size_t at = 5; at + 4 <= n;) {
                uint32_t length = Be(b + at, 4);
                if (at + 4 + length > n)
                    break;
                p.nal.nalData += code + std::string((const char*)b + at + 4, length);
                at += 4 + length;
            }
            p.nal.dts = 10000 + tag.timestamp;
            p.nal.pts = p.nal.dts + composition;
            out.push_back(std::move(p));
        } else if (tag.type == peers::kFlvAudio && n > 2 && b[1] == 1) {
            Packet p{false, tag.timestamp, {}, std::string((const char*)b + 2, n - 2)};
            out.push_back(std::move(p));
        }
    }
    return out;
}

// What a push must deliver: the clip's coded pictures (the slices of each
// tag's AVC NAL units) and raw AAC frames, in order.
struct Media {
    std::vector<std::string> pictures;
    std::vector<std::string> sounds;
    std::vector<uint32_t> sound_at;  // each sound frame's time, ms
    uint32_t last_picture_at = 0;
};

// A picture's NAL units (4-byte lengths) without parameter sets and
// delimiters, which a publisher may repeat in front of key frames or not.
std::string CodedSlices(const uint8_t* units, size_t size) {
    std::string slices;
    for (size_t at = 0; at + 4 <= size;) {
        const uint32_t length = Be(units + at, 4);
        if (length == 0 || length > size - at - 4)
            return std::string(reinterpret_cast<const char*>(units), size);
        const int type = units[at + 4] & 0x1F;
        if (type != 7 && type != 8 && type != 9)
            slices.append(reinterpret_cast<const char*>(units) + at, 4 + length);
        at += 4 + length;
    }
    return slices;
}

Media MediaOf(const std::vector<peers::FlvTag>& tags) {
    Media media;
    for (const auto& tag : tags) {
        const auto* b = tag.body.data();
        const size_t n = tag.body.size();
        if (tag.type == peers::kFlvVideo && n > 5 && (b[0] & 0x0F) == 7 && b[1] == 1) {
            media.pictures.push_back(CodedSlices(b + 5, n - 5));
            media.last_picture_at = std::max(media.last_picture_at, tag.timestamp);
        } else if (tag.type == peers::kFlvAudio && n > 2 && b[1] == 1) {
            media.sounds.emplace_back(reinterpret_cast<const char*>(b) + 2, n - 2);
            media.sound_at.push_back(tag.timestamp);
        }
    }
    return media;
}

// The first of `expected` that `got` lacks or holds otherwise, as "frame
// N of M", or "" when they are equal.
std::string FirstDifference(const std::vector<std::string>& got,
                            const std::vector<std::string>& expected) {
    const auto at = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (at.first == got.end() && at.second == expected.end())
        return "";
    return std::to_string(got.size()) + " of " + std::to_string(expected.size()) +
           ", the first missing or different: number " +
           std::to_string(at.second - expected.begin() + 1);
}

// Whose push a recording holds. The uploader's send thread sends a sound
// frame only once a picture as late or later is queued (so that the stream
// goes out in time order), and drops what it holds when stopped: the sound
// after the clip's last picture may be missing from its recording.
enum class Publisher { kUploader, kFfmpeg };

// What is wrong with nginx's recording of a push of `clip`, or "".
std::string RecordingFault(const Media& clip, const std::string& recording, Publisher publisher) {
    const Media got = MediaOf(peers::ReadFlvTags(recording));
    const std::string pictures = FirstDifference(got.pictures, clip.pictures);
    if (!pictures.empty())
        return "pictures: " + pictures;
    std::vector<std::string> sounds = clip.sounds;
    if (publisher == Publisher::kUploader && got.sounds.size() < sounds.size() &&
        clip.sound_at[got.sounds.size()] > clip.last_picture_at)
        sounds.resize(got.sounds.size());
    const std::string fault = FirstDifference(got.sounds, sounds);
    return fault.empty() ? "" : "sound frames: " + fault;
}

// nginx writes the recording as the media comes: waits until it holds the
// whole clip, or says what it lacks.
std::string CheckedRecording(const Media& clip, const std::string& recording, Publisher publisher) {
    std::string fault;
    peers::WaitUntil([&] { return (fault = RecordingFault(clip, recording, publisher)).empty(); },
                     std::chrono::seconds(10), std::chrono::milliseconds(250));
    return fault;
}

// `delivered` says when everything handed over has reached the server: the
// uploader is stopped then (or after a while), as a host ends a push.
double Ours(const std::vector<Packet>& packets, const std::string& url,
            const std::function<bool()>& delivered) {
    ZVSUploadConfig config;
    config.fps = 30;
    auto uploader = std::make_shared<ZVCStreamUploader>(config);
    uploader->start(url);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    double windowStart = -1, windowEnd = -1;
    for (const auto& p : packets) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(p.at));
        if (windowStart < 0 && p.at >= kWindowStart)
            windowStart = peers::ProcessCpuSeconds();
        if (windowEnd < 0 && p.at >= kWindowEnd)
            windowEnd = peers::ProcessCpuSeconds();
        if (p.video)
            uploader->sendVideoPacket(p.nal);
        else
            uploader->sendAudioPacket(10000 + p.at, p.aac);
    }
    peers::WaitUntil(delivered, std::chrono::seconds(5), std::chrono::milliseconds(250));
    uploader->stop();
    uploader.reset();
    return windowStart < 0 || windowEnd < 0 ? -1 : windowEnd - windowStart;
}

double Ffmpeg(const std::string& clip, const std::string& url) {
    peers::ProcessOptions quiet;
    quiet.out = peers::Sink::Discard();
    quiet.err = peers::Sink::Discard();
    auto start = std::chrono::steady_clock::now();
    peers::Process ffmpeg({"ffmpeg", "-nostdin", "-re", "-i", clip, "-c", "copy", "-f", "flv", url},
                          quiet);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kWindowStart));
    const double before = peers::ProcessCpuSecondsOf(ffmpeg.pid());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kWindowEnd));
    const double after = peers::ProcessCpuSecondsOf(ffmpeg.pid());
    if (ffmpeg.Wait(std::chrono::seconds(kSeconds * 4)) != 0 || before < 0 || after <= before)
        return -1;
    return after - before;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : kRepeats;
    if (repeats <= 0) {
        std::fprintf(stderr, "usage: brindo_publish_bench [REPEATS]\n");
        return 2;
    }
    peers::TempDir dir;
    peers::ClipOptions options;
    options.video = "testsrc2=size=1920x1080:rate=30";
    options.seconds = kSeconds;
    options.video_codec = {"-c:v", "libx264",  "-preset",  "veryfast", "-b:v",
                           "6M",   "-maxrate", "6M",       "-bufsize", "6M",
                           "-g",   "60",       "-pix_fmt", "yuv420p"};
    std::string clip = dir.File("clip.flv");
    std::string errors;
    if (!peers::MakeClip(options, clip, &errors)) {
        std::fprintf(stderr, "clip: %s\n", errors.c_str());
        return 1;
    }
    const std::vector<peers::FlvTag> tags = peers::ReadFlvTags(clip);
    const std::vector<Packet> packets = Packets(tags);
    const Media media = MediaOf(tags);
    peers::NginxRtmp nginx(peers::NginxRtmp::kRecordAll);
    if (!nginx.ready() || packets.empty() || media.pictures.empty() || media.sounds.empty()) {
        std::fprintf(stderr, "nginx did not start, or the clip holds no media\n");
        return 1;
    }
    peers::Comparison samples;
    for (int i = 0; i < repeats; ++i) {
        const std::string ours = "ours" + std::to_string(i);
        const std::string theirs = "ffmpeg" + std::to_string(i);
        const std::string recording = nginx.recording_folder() + "/" + ours + ".flv";
        double our = Ours(packets, nginx.Url("live", ours), [&] {
            return RecordingFault(media, recording, Publisher::kUploader).empty();
        });
        std::string fault = CheckedRecording(media, recording, Publisher::kUploader);
        if (our <= 0 || !fault.empty()) {
            std::fprintf(stderr, "repeat %d: our publish failed: %s\n", i + 1,
                         our <= 0 ? "no processor time over the window" : fault.c_str());
            return 1;
        }
        double their = Ffmpeg(clip, nginx.Url("live", theirs));
        fault = CheckedRecording(media, nginx.recording_folder() + "/" + theirs + ".flv",
                                 Publisher::kFfmpeg);
        if (their <= 0 || !fault.empty()) {
            std::fprintf(stderr, "repeat %d: ffmpeg's publish failed: %s\n", i + 1,
                         their <= 0 ? "it failed or used no processor time" : fault.c_str());
            return 1;
        }
        samples.Add(our, their);
    }
    std::printf(
        "processor seconds over %d s of publishing 1080p30 6 Mbit/s H.264 + AAC to nginx "
        "(%zu packets in the clip), %d repeats:\n",
        static_cast<int>((kWindowEnd - kWindowStart) / 1000), packets.size(), repeats);
    samples.Print("brindo uploader", "ffmpeg -re -c copy", "brindo / ffmpeg", 3, "s");
    return 0;
}
