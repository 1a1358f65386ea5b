/*
 * Compares received media with what the sender produced. H.264 access units are split into NAL
 * units at Annex B start codes. The bytes of each unit's slice NAL units form a key. SentStream
 * records that key for every access unit of the sender's stream, and Place finds received units in
 * that list in order. DecodeUnits decodes the received units with one libavcodec decoder and
 * hashes each picture with MD5, to compare with the hashes FfmpegPictureHashes reads from ffmpeg's
 * framemd5 output for the sender's file. DecodeOpusTone decodes Opus packets and measures the
 * first channel's frequency and RMS.
 */
#include "media_check.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "peers/process.h"
#include "rtp/tests/h264_media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/md5.h>
}

namespace rtcpeer_e2e {

namespace {

// Lowercase hex of the 16-byte digest, high nibble first, 32 characters, so pictures can be
// compared as strings with the hashes FfmpegPictureHashes returns.
std::string Md5Hex(const Bytes& data) {
    uint8_t digest[16];
    av_md5_sum(digest, data.data(), data.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Concatenates the bytes of every slice NAL unit (type 1, non-IDR, or 5, IDR), each followed by
// '|', so NAL units of other types do not change the key; a unit with no slice gives an empty key.
std::string SliceKey(const Bytes& unit) {
    std::string key;
    for (const auto& nal : NalUnitsOf(unit)) {
        // The low five bits of the NAL header byte are its type; an empty NAL gets 0, which counts
        // as no slice.
        const int type = nal.empty() ? 0 : nal[0] & 0x1F;
        if (type == 1 || type == 5) {
            key.append(reinterpret_cast<const char*>(nal.data()), nal.size());
            key += '|';
        }
    }
    return key;
}

}  // namespace

// Scans for 00 00 01. Each NAL runs from after one start code to the next, with the zero bytes
// just before the next start code removed, so a 4-byte start code leaves no zero on the previous
// NAL. Bytes before the first start code are dropped. Example: 00 00 00 01 AA BB 00 00 01 CC
// matches at 1 and 6 and gives AA BB and CC.
std::vector<Bytes> NalUnitsOf(const Bytes& unit) {
    std::vector<Bytes> nals;
    size_t i = 0;
    size_t start = std::string::npos;
    const size_t n = unit.size();
    while (i + 2 < n) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                // Stops at start, so a NAL made only of zeros becomes an empty entry rather than
                // reaching back before its own start.
                while (end > start && unit[end - 1] == 0) {
                    --end;  // the leading zero of a 4-byte start code
                }
                nals.emplace_back(unit.begin() + static_cast<long>(start),
                                  unit.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last NAL runs to the end of the unit; a start code in the final bytes adds nothing.
    if (start != std::string::npos && start < n) {
        nals.emplace_back(unit.begin() + static_cast<long>(start), unit.end());
    }
    return nals;
}

// Counts NAL units of type 1 and 5, so a picture sent as several slices counts more than once.
size_t SliceCount(const Bytes& unit) {
    size_t count = 0;
    for (const auto& nal : NalUnitsOf(unit)) {
        const int type = nal.empty() ? 0 : nal[0] & 0x1F;
        count += type == 1 || type == 5 ? 1 : 0;
    }
    return count;
}

bool IsIdrUnit(const Bytes& unit) {
    for (const auto& nal : NalUnitsOf(unit)) {
        if (!nal.empty() && (nal[0] & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

// keys_ and idr_ are filled together, one entry per access unit in stream order, so the same index
// names the same access unit in both.
SentStream::SentStream(const Bytes& annex_b) {
    for (const auto& au : rtcpeer_test::SplitAccessUnits(annex_b)) {
        keys_.push_back(SliceKey(au));
        idr_.push_back(IsIdrUnit(au));
    }
}

// Greedy in-order match: each unit is searched from just after the previous match, so a repeated
// key maps to its next occurrence. A unit placed before the previous one is not found. A unit not
// found (-1) leaves the search start unchanged. Example: keys A B A with units A A give 0, then 2.
std::vector<long> SentStream::Place(const std::vector<Bytes>& units) const {
    std::vector<long> at;
    size_t from = 0;
    for (const auto& u : units) {
        const std::string key = SliceKey(u);
        long found = -1;
        for (size_t i = from; i < keys_.size(); ++i) {
            if (keys_[i] == key) {
                found = static_cast<long>(i);
                from = i + 1;
                break;
            }
        }
        at.push_back(found);
    }
    return at;
}

// Runs ffmpeg for up to 120 s and writes framemd5 into work_dir, with passthrough timing so
// pictures are neither duplicated nor dropped; a non-zero result gives an empty list. Lines
// starting with '#' are headers. The hash is the last comma-separated field with its leading
// spaces removed.
std::vector<std::string> FfmpegPictureHashes(const std::string& h264_path,
                                             const std::string& work_dir) {
    const std::string out = work_dir + "/sent.framemd5";
    if (peers::Run(
            {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "h264", "-i",
             h264_path, "-fps_mode", "passthrough", "-pix_fmt", "yuv420p", "-f", "framemd5", out},
            std::chrono::seconds(120)) != 0) {
        return {};
    }
    std::vector<std::string> hashes;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // stream, dts, pts, duration, size, hash
        size_t comma = line.rfind(',');
        if (comma == std::string::npos) {
            continue;
        }
        std::string hash = line.substr(comma + 1);
        hash.erase(0, hash.find_first_not_of(' '));
        hashes.push_back(hash);
    }
    return hashes;
}

// One decoder serves all units, so each unit decodes with the references of the units before it.
// pictures_per_unit has one entry per unit and hashes one per picture, so a unit's hashes start at
// the sum of the earlier counts.
UnitDecode DecodeUnits(const std::vector<Bytes>& units) {
    UnitDecode d;
    rtcpeer_test::Decoder decoder;
    for (size_t i = 0; i < units.size(); ++i) {
        auto pictures = decoder.Decode(units[i]);
        // Keeps only the first unit after which the decoder reports an error.
        if (decoder.error() && d.first_error_unit < 0) {
            d.first_error_unit = static_cast<long>(i);
        }
        d.pictures_per_unit.push_back(pictures.size());
        for (const auto& p : pictures) {
            d.hashes.push_back(Md5Hex(p));
        }
    }
    return d;
}

ToneCheck DecodeOpusTone(const std::vector<Bytes>& packets, int skip_ms) {
    ToneCheck t;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
    AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx == nullptr) {
        t.decode_error = true;
        return t;
    }
    // Set before avcodec_open2: 48 kHz stereo output.
    ctx->sample_rate = 48000;
    av_channel_layout_default(&ctx->ch_layout, 2);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> samples;
    // On failure the packet loop stops at once; with no samples, frequency and rms stay 0.
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        t.decode_error = true;
    }
    for (const auto& p : packets) {
        if (t.decode_error) {
            break;
        }
        packet->data = const_cast<uint8_t*>(p.data());
        packet->size = static_cast<int>(p.size());
        if (avcodec_send_packet(ctx, packet) < 0) {
            t.decode_error = true;
            break;
        }
        while (avcodec_receive_frame(ctx, frame) == 0) {
            // FFmpeg's Opus decoder gives planar float.
            if (frame->format != AV_SAMPLE_FMT_FLTP) {
                t.decode_error = true;
            } else {
                // Planar layout: data[0] holds only the first channel, so samples is one channel
                // at 48 kHz.
                const float* left = reinterpret_cast<const float*>(frame->data[0]);
                samples.insert(samples.end(), left, left + frame->nb_samples);
            }
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);

    t.samples = samples.size();
    // 48 samples per ms, so skip_ms 200 skips 9600 samples. More than one second must remain past
    // the skip, otherwise frequency and rms stay 0.
    const size_t skip = static_cast<size_t>(skip_ms) * 48;
    if (samples.size() <= skip + 48000) {
        return t;
    }
    size_t crossings = 0;
    double energy = 0;
    // A sine crosses zero twice per period: a 440 Hz tone over one measured second gives about 880
    // sign changes, and 880 / 2 / 1 s = 440 Hz.
    for (size_t i = skip + 1; i < samples.size(); ++i) {
        if ((samples[i - 1] < 0) != (samples[i] < 0)) {
            ++crossings;
        }
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    const double seconds = static_cast<double>(samples.size() - skip - 1) / 48000.0;
    t.frequency = static_cast<double>(crossings) / 2.0 / seconds;
    t.rms = std::sqrt(energy / static_cast<double>(samples.size() - skip - 1));
    return t;
}

}  // namespace rtcpeer_e2e
