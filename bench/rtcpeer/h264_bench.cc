// CPU time of the H.264 channel against GStreamer on the same data: 20 s of
// 1080p30 H.264 at 6 Mbit/s made by ffmpeg (libx264), packetised by
// rtph264pay (mtu 1200). Depacketising and assembling those packets is
// timed against rtph264depay fed the same buffers from an appsrc;
// packetising the stream's access units against rtph264pay. Ours and
// GStreamer take turns over several rounds; each figure and ratio (ours /
// GStreamer; below 1 means we use less CPU) is the median and range over
// the rounds.
#include <cstdio>
#include <vector>

#include "gst_bench_support.h"
#include "rtp/rtp_h264.h"
#include "rtp/tests/h264_media.h"

using namespace rtcpeer;
using namespace rtcpeer_test;
using namespace rtcpeer_bench;

namespace {

// Both timed passes report here: count goes up once per frame handed out while unpacking and once
// per RTP packet while packing. Each of our runs resets it before its clock starts, so after an
// InTurn it holds the counts of that pass's last round only.
class Sink : public H264RtpUnpackObserver, public H264RtpPackObserver {
public:
    void OnUnpackRequestIdr(uint64_t) override {}
    void OnUnpackFrame(uint64_t, std::unique_ptr<PcMeidaData>) override { ++count; }
    void OnH264RtpPacked(uint64_t, std::unique_ptr<RtpPacketHeap>) override { ++count; }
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
    // The raw .h264 stream is split into access units. 600 is 20 s at 30 frames per second; any
    // other count stops the run before timing.
    const std::vector<Bytes> units = SplitAccessUnits(peers::ReadFile(clip.h264));
    if (units.size() != 600) {
        std::fprintf(stderr, "%zu access units\n", units.size());
        return 1;
    }
    const int kRounds = 7;

    Sink sink;
    long gst_units = 0;
    const InTurn unpack(
        kRounds,
        [&] {
            // A new channel is made and initialised every round, so no state from an earlier round
            // carries over. Its setup stays outside the timed span.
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
                // Only the VideoUnPackRtp calls fall between the two CPU readings.
                chn.VideoUnPackRtp(packet.data(), static_cast<int>(packet.size()));
            }
            return ProcessCpuMs() - start;
        },
        [&] {
            // The reference gets the same packet bytes, stamped 1,000,000 ns (1 ms) apart.
            return RunGst(
                "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                "payload=102",
                "rtph264depay", packets, 1000000, &gst_units);
        });
    // This is read right after the unpack pass, before the pack pass reuses the same sink and
    // resets count.
    const long our_units = sink.count;
    // ok() is false when any run reported a negative time or a reference took no time. The program
    // then exits with 1 and prints no figures.
    if (!unpack.ok()) {
        return 1;
    }
    std::printf(
        "depacketise %zu packets, %d rounds (rtcpeer %ld units, rtph264depay %ld buffers)\n",
        packets.size(), kRounds, our_units, gst_units);
    std::printf("  rtcpeer                  %s\n", Figure(unpack.ours, 1, "ms CPU").c_str());
    std::printf("  GStreamer rtph264depay   %s\n", Figure(unpack.reference, 1, "ms CPU").c_str());
    std::printf("  ratio                    %s\n", Figure(unpack.ratio, 2).c_str());

    long gst_packets = 0;
    const InTurn pack(
        kRounds,
        [&] {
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
            // The RTP time advances 3000 per access unit: a 90 kHz clock over 30 frames per
            // second. For example, the third unit goes out at 6000, which is about 66.7 ms.
            uint32_t ts = 0;
            for (const auto& unit : units) {
                chn.VideoPackH264RawStm(unit.data(), static_cast<int>(unit.size()), ts, p.chn_id,
                                        0);
                ts += 3000;
            }
            return ProcessCpuMs() - start;
        },
        [&] {
            return RunGst(
                "video/x-h264,stream-format=byte-stream,alignment=au,width=1920,"
                "height=1080,framerate=30/1",
                "rtph264pay mtu=1200 pt=102 config-interval=-1", units, 33333333, &gst_packets);
        });
    // These are the packets of the last pack round of ours, counted the same way as our_units
    // above.
    const long our_packets = sink.count;
    if (!pack.ok()) {
        return 1;
    }
    std::printf("packetise %zu access units, %d rounds (rtcpeer %ld packets, rtph264pay %ld)\n",
                units.size(), kRounds, our_packets, gst_packets);
    std::printf("  rtcpeer                  %s\n", Figure(pack.ours, 1, "ms CPU").c_str());
    std::printf("  GStreamer rtph264pay     %s\n", Figure(pack.reference, 1, "ms CPU").c_str());
    std::printf("  ratio                    %s\n", Figure(pack.ratio, 2).c_str());
    return 0;
}
