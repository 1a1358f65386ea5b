// CPU time of the H.264 channel against GStreamer on the same data: 20 s of
// 1080p30 H.264 at 6 Mbit/s made by ffmpeg (libx264), packetised by
// rtph264pay (mtu 1200). Depacketising and assembling those packets is
// timed against rtph264depay fed the same buffers from an appsrc;
// packetising the stream's access units against rtph264pay. Each line
// prints a ratio (ours / GStreamer; below 1 means we use less CPU).
#include <cstdio>
#include <vector>

#include "gst_bench_support.h"
#include "rtp/rtp_h264.h"
#include "rtp/tests/h264_media.h"

using namespace rtcpeer;
using namespace rtcpeer_test;
using namespace rtcpeer_bench;

namespace {

class Sink : public H264RtpUnpackObserver, public H264RtpPackObserver {
public:
    void OnUnpackRequestIdr(uint64_t) override {}
    void OnUnpackFrame(uint64_t, PcMeidaData* unit) override {
        ++count;
        delete unit;
    }
    void OnH264RtpPacked(uint64_t, RtpPacketHeap* packet) override {
        ++count;
        delete packet;
    }
    long count = 0;
};

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    peers::TempDir dir;
    Clip clip;
    std::vector<Bytes> packets;
    if (!MakeBenchStream(dir, &clip, &packets)) {
        return 1;
    }
    const std::vector<Bytes> units = SplitAccessUnits(peers::ReadFile(clip.h264));
    if (units.size() != 600) {
        std::fprintf(stderr, "%zu access units\n", units.size());
        return 1;
    }
    const int kRounds = 5;

    Sink sink;
    const double ours_unpack = Best(kRounds, [&] {
        VideoRfc3984 chn;
        chn.SetUnpackObserver(&sink);
        VideoChnParam p;
        p.chn_id = 287454020;
        p.chn_type = kChnTypeUnpack;
        p.input_kind = kInputRtpPacket;
        chn.InitChn(&p);
        sink.count = 0;
        const double start = ProcessCpuMs();
        for (const auto& packet : packets) {
            chn.VideoUnPackRtp(packet.data(), static_cast<int>(packet.size()));
        }
        return ProcessCpuMs() - start;
    });
    const long our_units = sink.count;
    long gst_units = 0;
    const double gst_unpack = Best(kRounds, [&] {
        return RunGst(
            "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
            "payload=102",
            "rtph264depay", packets, 1000000, &gst_units);
    });
    std::printf(
        "depacketise %zu packets: rtcpeer %.1f ms CPU (%ld units), GStreamer "
        "rtph264depay %.1f ms CPU (%ld buffers); ratio %.2f\n",
        packets.size(), ours_unpack, our_units, gst_unpack, gst_units, ours_unpack / gst_unpack);

    const double ours_pack = Best(kRounds, [&] {
        VideoRfc3984 chn;
        chn.SetPackObserver(&sink);
        VideoChnParam p;
        p.chn_id = 287454020;
        p.chn_type = kChnTypePack;
        p.max_pack_size = 1200;
        p.payload_type = 102;
        chn.InitChn(&p);
        sink.count = 0;
        const double start = ProcessCpuMs();
        uint32_t ts = 0;
        for (const auto& unit : units) {
            chn.VideoPackH264RawStm(unit.data(), static_cast<int>(unit.size()), ts, p.chn_id, 0);
            ts += 3000;
        }
        return ProcessCpuMs() - start;
    });
    const long our_packets = sink.count;
    long gst_packets = 0;
    const double gst_pack = Best(kRounds, [&] {
        return RunGst(
            "video/x-h264,stream-format=byte-stream,alignment=au,width=1920,"
            "height=1080,framerate=30/1",
            "rtph264pay mtu=1200 pt=102 config-interval=-1", units, 33333333, &gst_packets);
    });
    std::printf(
        "packetise %zu access units: rtcpeer %.1f ms CPU (%ld packets), GStreamer "
        "rtph264pay %.1f ms CPU (%ld packets); ratio %.2f\n",
        units.size(), ours_pack, our_packets, gst_pack, gst_packets, ours_pack / gst_pack);
    return 0;
}
