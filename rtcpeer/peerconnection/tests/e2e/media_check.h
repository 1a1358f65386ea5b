// Checks of what the host received against what the peer sent: H.264 units
// placed in the sender's own byte stream by their slice bytes, pictures
// decoded by libavcodec against ffmpeg's decode of that stream (MD5 of each
// picture), and Opus packets decoded by FFmpeg's decoder into a tone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtcpeer_e2e {

using Bytes = std::vector<uint8_t>;

// NAL units of an Annex B unit (start codes of 3 or 4 bytes).
std::vector<Bytes> NalUnitsOf(const Bytes& unit);
// Slice NAL units (types 1 and 5) and their count.
size_t SliceCount(const Bytes& unit);
bool IsIdrUnit(const Bytes& unit);

// The access units of the sender's byte stream, keyed by their slice bytes.
class SentStream {
public:
    explicit SentStream(const Bytes& annex_b);
    size_t size() const { return keys_.size(); }
    // Positions of received units in the stream: each searched from after
    // the previous one's; -1 for a unit not found.
    std::vector<long> Place(const std::vector<Bytes>& units) const;
    bool IsIdr(size_t index) const { return idr_[index]; }

private:
    std::vector<std::string> keys_;
    std::vector<bool> idr_;
};

// MD5 (hex) of each picture ffmpeg decodes from an H.264 file, in order
// (framemd5, passthrough timing); empty when ffmpeg failed.
std::vector<std::string> FfmpegPictureHashes(const std::string& h264_path,
                                             const std::string& work_dir);

struct UnitDecode {
    std::vector<std::string> hashes;  // one per picture, in order
    std::vector<size_t> pictures_per_unit;
    long first_error_unit = -1;  // the first unit at which libavcodec reported an error
};
// Decodes the units one by one with libavcodec.
UnitDecode DecodeUnits(const std::vector<Bytes>& units);

struct ToneCheck {
    bool decode_error = false;
    size_t samples = 0;    // per channel, 48 kHz
    double frequency = 0;  // from zero crossings of the first channel
    double rms = 0;        // of the first channel, full scale 1.0
};
// Decodes Opus packets (48 kHz, stereo output) with FFmpeg's decoder; the
// first skip_ms of sound (the encoder's start) are not measured.
ToneCheck DecodeOpusTone(const std::vector<Bytes>& packets, int skip_ms);

}  // namespace rtcpeer_e2e
