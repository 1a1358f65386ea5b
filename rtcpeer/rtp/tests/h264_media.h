// Test helper for the H.264 channel against real references, over the
// shared helpers (folders, files, ffmpeg clips, processes: harness/peers):
// baseline H.264 clips, access units split by libavcodec's parser, pictures
// decoded by libavcodec, GStreamer pipelines run by gst-launch-1.0, and RTP
// packets written to or read from files (pcap, RFC 4571 framing).
#pragma once

#include <peers/files.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtcpeer_test {

using Bytes = peers::Bytes;

struct Clip {
    std::string h264;  // Annex B elementary stream
    std::string mp4;   // the same stream in MP4, 30 frames a second
    std::string yuv;   // ffmpeg's own decode, I420
    int width = 640;
    int height = 360;
    int frames = 300;
    size_t FrameBytes() const { return static_cast<size_t>(width * height * 3 / 2); }
};

// Baseline libx264 over testsrc2 at 30 frames a second, key frames every
// 60, as an Annex B stream in `path`; slices > 1 asks x264 for that many
// slices a picture, a bit rate holds it to that rate (over a second, or with
// constant_frames every frame, key frames included, the same size). false
// when ffmpeg failed.
bool MakeH264Stream(const std::string& path, int slices, int frames, int width, int height,
                    int bitrate_kbps = 0, bool constant_frames = false);
// The same stream as MakeClip's h264, with its MP4 and decoded forms.
bool MakeClip(const peers::TempDir& dir, const std::string& name, int slices, Clip* clip,
              int frames = 300, int width = 640, int height = 360, int bitrate_kbps = 0);

// The access units of an Annex B stream, in order (libavcodec's parser).
std::vector<Bytes> SplitAccessUnits(const Bytes& stream);

// Decodes units one by one. Each call returns the pictures it produced
// (I420, tightly packed); error is set when libavcodec reported one.
class Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    std::vector<Bytes> Decode(const Bytes& unit);
    std::vector<Bytes> Flush();
    bool error() const { return error_; }

private:
    std::vector<Bytes> Receive();
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool error_ = false;
};

// An Annex B unit holds an IDR slice.
bool HasIdrSlice(const Bytes& unit);

// Pictures of a raw I420 file.
std::vector<Bytes> SplitFrames(const Bytes& yuv, size_t frame_bytes);

// RTP packets as UDP datagrams from 127.0.0.1:40000 to 127.0.0.1:port in a
// pcap file (Ethernet link type), one every 1 ms.
bool WritePcap(const std::string& path, const std::vector<Bytes>& packets, uint16_t port);
// Packets of an RFC 4571 stream (16-bit length before each), as
// rtpstreampay writes them.
std::vector<Bytes> ReadFramedPackets(const std::string& path);

// gst-launch-1.0 with the given pipeline words; its exit status.
int RunGstLaunch(const std::vector<std::string>& pipeline, int timeout_s);
// The RTP packets GStreamer's rtph264pay makes of an MP4 clip (through
// qtdemux and h264parse), with the given extra pay properties.
std::vector<Bytes> RtpH264Pay(const peers::TempDir& dir, const std::string& mp4,
                              const std::vector<std::string>& pay_properties);

}  // namespace rtcpeer_test
