// Per-packet CPU time of the receive queue (store, deliver, NACK scan,
// statistics) against GStreamer's rtpjitterbuffer fed the same packets from
// an appsrc: 20 s of 1080p30 H.264 at 6 Mbit/s (rtph264pay, mtu 1200), with
// 1% of the packets swapped with their successor. The two take turns over
// several rounds; prints the median and range of each and of the ratio
// (ours / GStreamer; below 1 means we use less CPU).
#include <cstdio>
#include <random>
#include <vector>

#include "gst_bench_support.h"
#include "rtp/rtp_receiver.h"
#include "rtp/tests/h264_media.h"

using namespace rtcpeer;
using namespace rtcpeer_test;
using namespace rtcpeer_bench;

namespace {

class Observer : public RtpRecvChannelObserver {
public:
    void OnRequestIdr(uint64_t) override {}
    void OnSendOutRawData(uint64_t, std::unique_ptr<PcMeidaData>) override { ++units; }
    void OnSendNack(uint64_t, const std::vector<uint16_t>& seqs) override { nacked += seqs.size(); }
    int32_t UpdateRtt() override { return 40; }
    void OnDumpRtp(std::unique_ptr<Packet>) override {}
    void OnRembBitrateChange(const std::vector<uint32_t>&, uint32_t) override {}
    long units = 0;
    size_t nacked = 0;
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
    std::mt19937 rng(7);
    int swapped = 0;
    for (size_t i = 0; i + 1 < packets.size(); ++i) {
        if (std::uniform_int_distribution<int>(0, 99)(rng) == 0) {
            std::swap(packets[i], packets[i + 1]);
            ++swapped;
            ++i;
        }
    }
    const double ms_per_packet = 20000.0 / static_cast<double>(packets.size());
    const uint32_t ssrc = RtpSsrc(packets[0].data());
    const int kRounds = 7;

    Observer obs;
    long gst_out = 0;
    const InTurn run(
        kRounds,
        [&] {
            RtpReceiver rx(&obs);
            RecvChnParam p;
            p.media_kind = 0;
            p.ssrc = ssrc;
            p.queue_length = 8192;
            rx.AddRecvChn(p);
            // Packets are made before the clock starts; the receiver owns them.
            std::vector<std::unique_ptr<RtpPacketHeap>> heaps;
            for (const auto& b : packets) {
                auto* data = new uint8_t[b.size()];
                std::copy(b.begin(), b.end(), data);
                heaps.push_back(
                    std::make_unique<RtpPacketHeap>(data, static_cast<int32_t>(b.size()), 0));
            }
            obs.units = 0;
            const double start = ProcessCpuMs();
            for (size_t i = 0; i < heaps.size(); ++i) {
                const auto t =
                    static_cast<uint64_t>(100000 + static_cast<double>(i) * ms_per_packet);
                rx.FeedRtp(std::move(heaps[i]), t, 0, ssrc);
                if (i % 100 == 0) {
                    RtpRecvStat stat;
                    uint8_t loss = 0;
                    rx.GetRecvStat(&stat, nullptr, ssrc, &loss, nullptr, nullptr);
                }
            }
            return ProcessCpuMs() - start;
        },
        [&] {
            return RunGst(
                "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                "payload=102",
                "rtpjitterbuffer", packets, static_cast<uint64_t>(ms_per_packet * 1e6), &gst_out);
        });
    if (!run.ok()) {
        return 1;
    }
    // Microseconds a packet.
    const double n = static_cast<double>(packets.size());
    std::vector<double> ours_us, gst_us;
    for (size_t i = 0; i < run.ours.size(); ++i) {
        ours_us.push_back(run.ours[i] * 1000 / n);
        gst_us.push_back(run.reference[i] * 1000 / n);
    }
    std::printf("receive queue, %zu packets (%d pairs swapped), %d rounds\n", packets.size(),
                swapped, kRounds);
    std::printf("  rtcpeer (%ld units out, depacketising included)\n", obs.units);
    std::printf("                              %s\n", Figure(ours_us, 3, "us a packet").c_str());
    std::printf("  GStreamer rtpjitterbuffer (%ld out)\n", gst_out);
    std::printf("                              %s\n", Figure(gst_us, 3, "us a packet").c_str());
    std::printf("  ratio                       %s\n", Figure(run.ratio, 2).c_str());
    return 0;
}
