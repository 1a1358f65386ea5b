/*
 * Test helpers that build H.264 material with external tools and check it. ffmpeg makes a raw
 * stream, an MP4 and its decoded YUV. libavcodec splits streams into access units and decodes them
 * to packed pictures that compare byte for byte with the YUV frames. GStreamer's rtph264pay gives
 * reference RTP packets, read back from its framed output, and WritePcap wraps packets in an
 * Ethernet/IPv4/UDP capture. Clip files live in a caller's TempDir, and each tool run has a
 * timeout.
 */
#include "rtp/tests/h264_media.h"

#include <arpa/inet.h>
#include <peers/clip.h>
#include <peers/process.h>

#include <chrono>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

namespace rtcpeer_test {

namespace {

const char kFfmpeg[] = "/usr/bin/ffmpeg";

}  // namespace

bool MakeH264Stream(const std::string& path, int slices, int frames, int width, int height,
                    int bitrate_kbps, bool constant_frames) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    peers::ClipOptions clip;
    // A synthetic test pattern at 30 fps with no audio.
    clip.video = "testsrc2=size=" + size + ":rate=30";
    clip.audio.clear();
    clip.frames = frames;
    clip.video_codec = {"-c:v",     "libx264", "-profile:v", "baseline", "-preset",
                        "veryfast", "-g",      "60",         "-pix_fmt", "yuv420p"};
    // A fixed 60-frame GOP with scene cuts off, so IDR frames fall every 60 frames.
    std::string params = "keyint=60:min-keyint=60:scenecut=0";
    if (slices > 1) {
        params += ":slices=" + std::to_string(slices);
    }
    if (bitrate_kbps > 0 && constant_frames) {
        // A buffer of one frame, filled up with filler data where the picture
        // needs less.
        params += ":nal-hrd=cbr";
    }
    clip.video_codec.insert(clip.video_codec.end(), {"-x264-params", params});
    if (bitrate_kbps > 0) {
        const std::string rate = std::to_string(bitrate_kbps) + "k";
        // With constant frames the buffer holds one frame's bits, e.g. 600 kbps gives 20000;
        // otherwise it holds one second.
        const std::string buffer =
            constant_frames ? std::to_string(bitrate_kbps * 1000 / 30) : rate;
        clip.video_codec.insert(clip.video_codec.end(),
                                {"-b:v", rate, "-maxrate", rate, "-bufsize", buffer});
    }
    clip.format = "h264";
    return peers::MakeClip(clip, path);
}

bool MakeClip(const peers::TempDir& dir, const std::string& name, int slices, Clip* clip,
              int frames, int width, int height, int bitrate_kbps) {
    clip->h264 = dir.File(name + ".h264");
    clip->mp4 = dir.File(name + ".mp4");
    clip->yuv = dir.File(name + ".yuv");
    clip->width = width;
    clip->height = height;
    clip->frames = frames;
    if (!MakeH264Stream(clip->h264, slices, frames, width, height, bitrate_kbps)) {
        return false;
    }
    // Raw H.264 carries no timestamps, so the input rate is given before -i for the MP4 remux.
    if (peers::Run({kFfmpeg, "-nostdin", "-loglevel", "error", "-y", "-r", "30", "-i", clip->h264,
                    "-c", "copy", clip->mp4},
                   std::chrono::seconds(60)) != 0) {
        return false;
    }
    // Decodes the same stream to yuv420p frames laid end to end, the reference for SplitFrames and
    // Decoder.
    return peers::Run({kFfmpeg, "-nostdin", "-loglevel", "error", "-y", "-i", clip->h264, "-f",
                       "rawvideo", "-pix_fmt", "yuv420p", clip->yuv},
                      std::chrono::seconds(120)) == 0;
}

std::vector<Bytes> SplitAccessUnits(const Bytes& stream) {
    std::vector<Bytes> units;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (parser == nullptr || ctx == nullptr) {
        return units;
    }
    const uint8_t* data = stream.data();
    int left = static_cast<int>(stream.size());
    // Feeds the whole buffer, then keeps calling with empty input so the parser flushes the unit
    // it still holds. The loop ends only when an empty call yields nothing.
    while (true) {
        uint8_t* out = nullptr;
        int out_size = 0;
        const int used = av_parser_parse2(parser, ctx, &out, &out_size, data, left, AV_NOPTS_VALUE,
                                          AV_NOPTS_VALUE, 0);
        if (out_size > 0) {
            units.emplace_back(out, out + out_size);
        }
        if (left == 0) {
            if (out_size == 0) {
                break;
            }
            continue;
        }
        data += used;
        left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&ctx);
    return units;
}

struct Decoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

Decoder::Decoder() : impl_(new Impl) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    impl_->ctx = avcodec_alloc_context3(codec);
    // Low-delay mode and a single thread keep frame threading from holding pictures back, so
    // output follows input closely.
    impl_->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    impl_->ctx->thread_count = 1;
    if (avcodec_open2(impl_->ctx, codec, nullptr) < 0) {
        error_ = true;
    }
    impl_->packet = av_packet_alloc();
    impl_->frame = av_frame_alloc();
}

Decoder::~Decoder() {
    av_frame_free(&impl_->frame);
    av_packet_free(&impl_->packet);
    avcodec_free_context(&impl_->ctx);
}

std::vector<Bytes> Decoder::Receive() {
    std::vector<Bytes> pictures;
    while (avcodec_receive_frame(impl_->ctx, impl_->frame) == 0) {
        AVFrame* f = impl_->frame;
        // A picture decoded with errors still comes out, but it marks the decoder failed.
        if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT)) {
            error_ = true;
        }
        // Alignment 1 packs the planes without padding, matching one frame of the rawvideo file.
        const int size =
            av_image_get_buffer_size(static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
        Bytes picture(static_cast<size_t>(size));
        av_image_copy_to_buffer(picture.data(), size, f->data, f->linesize,
                                static_cast<AVPixelFormat>(f->format), f->width, f->height, 1);
        pictures.push_back(std::move(picture));
        av_frame_unref(f);
    }
    return pictures;
}

std::vector<Bytes> Decoder::Decode(const Bytes& unit) {
    // The packet borrows unit's bytes without taking a reference.
    impl_->packet->data = const_cast<uint8_t*>(unit.data());
    impl_->packet->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(impl_->ctx, impl_->packet) < 0) {
        error_ = true;
    }
    return Receive();
}

std::vector<Bytes> Decoder::Flush() {
    // A null packet puts the decoder into draining, which releases the pictures it still holds.
    avcodec_send_packet(impl_->ctx, nullptr);
    return Receive();
}

bool HasIdrSlice(const Bytes& unit) {
    for (size_t i = 0; i + 4 < unit.size(); ++i) {
        // Matches a three-byte start code before a NAL of type 5 (IDR slice). Four-byte start
        // codes contain one, and at least one byte must follow the NAL header.
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
            return true;
        }
    }
    return false;
}

std::vector<Bytes> SplitFrames(const Bytes& yuv, size_t frame_bytes) {
    std::vector<Bytes> frames;
    // A trailing partial frame is dropped; for yuv420p frame_bytes is width*height*3/2, e.g.
    // 115200 at 320x240.
    for (size_t at = 0; at + frame_bytes <= yuv.size(); at += frame_bytes) {
        frames.emplace_back(yuv.begin() + static_cast<long>(at),
                            yuv.begin() + static_cast<long>(at + frame_bytes));
    }
    return frames;
}

namespace {

void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void PutLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

}  // namespace

bool WritePcap(const std::string& path, const std::vector<Bytes>& packets, uint16_t port) {
    Bytes out;
    // Written little-endian, so readers see microsecond timestamps in little-endian byte order.
    PutLe32(out, 0xA1B2C3D4);
    out.insert(out.end(), {2, 0, 4, 0});  // version 2.4
    PutLe32(out, 0);
    PutLe32(out, 0);
    PutLe32(out, 65535);
    PutLe32(out, 1);  // Ethernet
    uint32_t usec = 0;
    for (const auto& p : packets) {
        // Destination MAC ending in 02, source ending in 01, EtherType IPv4.
        Bytes frame = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0x08, 0x00};
        const uint16_t udp_length = static_cast<uint16_t>(8 + p.size());
        Bytes ip = {0x45, 0};
        Put16(ip, static_cast<uint16_t>(20 + udp_length));
        // ID 0, the don't-fragment flag, TTL 64, protocol UDP, a checksum of zero for now, and
        // loopback as both source and destination.
        ip.insert(ip.end(), {0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
        uint32_t sum = 0;
        // The header checksum is the ten 16-bit words summed, with carries folded twice, then
        // complemented into bytes 10 and 11.
        for (size_t i = 0; i < 20; i += 2) {
            sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
        }
        sum = (sum & 0xFFFF) + (sum >> 16);
        sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<uint8_t>(~sum >> 8);
        ip[11] = static_cast<uint8_t>(~sum);
        frame.insert(frame.end(), ip.begin(), ip.end());
        Put16(frame, 40000);
        Put16(frame, port);
        Put16(frame, udp_length);
        Put16(frame, 0);  // no UDP checksum
        frame.insert(frame.end(), p.begin(), p.end());
        // Records are spaced 1 ms apart, so the packet at index 1500 sits at 1 s 500000 us.
        PutLe32(out, usec / 1000000);
        PutLe32(out, usec % 1000000);
        PutLe32(out, static_cast<uint32_t>(frame.size()));
        PutLe32(out, static_cast<uint32_t>(frame.size()));
        out.insert(out.end(), frame.begin(), frame.end());
        usec += 1000;
    }
    return peers::WriteFile(path, out);
}

std::vector<Bytes> ReadFramedPackets(const std::string& path) {
    Bytes all = peers::ReadFile(path);
    std::vector<Bytes> packets;
    size_t at = 0;
    while (at + 2 <= all.size()) {
        // Each packet follows a big-endian 16-bit length, the RFC 4571 framing rtpstreampay
        // writes; a truncated last packet ends the read.
        const size_t length = static_cast<size_t>(all[at] << 8 | all[at + 1]);
        at += 2;
        if (length > all.size() - at) {
            break;
        }
        packets.emplace_back(all.begin() + static_cast<long>(at),
                             all.begin() + static_cast<long>(at + length));
        at += length;
    }
    return packets;
}

int RunGstLaunch(const std::vector<std::string>& pipeline, int timeout_s) {
    // -q keeps gst-launch from printing progress information.
    std::vector<std::string> argv = {"/usr/bin/gst-launch-1.0", "-q"};
    argv.insert(argv.end(), pipeline.begin(), pipeline.end());
    return peers::Run(argv, std::chrono::seconds(timeout_s));
}

std::vector<Bytes> RtpH264Pay(const peers::TempDir& dir, const std::string& mp4,
                              const std::vector<std::string>& pay_properties) {
    const std::string out = dir.File("rtph264pay.rtp");
    // Fixed payload type and SSRC; config-interval=-1 sends SPS and PPS with every IDR frame. The
    // offsets sit near the top of both counters, so sequence numbers wrap after 536 packets and
    // timestamps after 967296 ticks.
    std::vector<std::string> pipeline = {"filesrc",
                                         "location=" + mp4,
                                         "!",
                                         "qtdemux",
                                         "!",
                                         "h264parse",
                                         "!",
                                         "rtph264pay",
                                         "pt=102",
                                         "config-interval=-1",
                                         "ssrc=287454020",
                                         "seqnum-offset=65000",
                                         "timestamp-offset=4294000000"};
    // Extra properties come after the defaults, so a property named twice takes its later value.
    pipeline.insert(pipeline.end(), pay_properties.begin(), pay_properties.end());
    pipeline.insert(pipeline.end(), {"!", "rtpstreampay", "!", "filesink", "location=" + out});
    if (RunGstLaunch(pipeline, 120) != 0) {
        return {};
    }
    return ReadFramedPackets(out);
}

}  // namespace rtcpeer_test
