// A real stream through the whole receive path: GStreamer's rtph264pay
// packets of a libx264 clip go through our send history (with RTX
// wrapping), a seeded lossy channel that reorders, our receive queue (its
// NACKs answered from the history) and the unpack channel; the access units
// are decoded by libavcodec and compared with ffmpeg's own decode.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"
#include "rtp/tests/h264_media.h"
#include "rtp/tests/rtp_test_support.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

constexpr uint32_t kSsrc = 287454020;  // rtph264pay's, as RtpH264Pay sets it
constexpr uint32_t kRtxSsrc = 0x0BADCAFE;
constexpr int kRtxPt = 103;

// Drops a share of the packets (never the first) and holds up to `window`
// of them, releasing a random one each step.
class LossyChannel {
public:
    LossyChannel(uint32_t seed, double loss, size_t window)
        : rng_(seed), loss_(loss), window_(window) {}
    void Push(std::unique_ptr<RtpPacketHeap> packet) {
        if (pushed_++ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
            ++dropped_;
            return;
        }
        held_.push_back(std::move(packet));
    }
    // One packet out when the window is full (or when draining).
    std::unique_ptr<RtpPacketHeap> Pop(bool drain) {
        if (held_.empty() || (!drain && held_.size() < window_)) {
            return nullptr;
        }
        const size_t pick = std::uniform_int_distribution<size_t>(0, held_.size() - 1)(rng_);
        std::unique_ptr<RtpPacketHeap> out = std::move(held_[pick]);
        held_.erase(held_.begin() + static_cast<long>(pick));
        return out;
    }
    bool empty() const { return held_.empty(); }
    int dropped() const { return dropped_; }

private:
    std::mt19937 rng_;
    double loss_;
    size_t window_;
    std::deque<std::unique_ptr<RtpPacketHeap>> held_;
    int pushed_ = 0;
    int dropped_ = 0;
};

struct Path : RtpSendChannelObserver, RtpRecvChannelObserver {
    Path(bool nacks_answered, uint32_t seed)
        : net(seed, 0.03, 10), sender(this), receiver(this), answer_nacks(nacks_answered) {
        SendChnParam sp;
        sp.ssrc = kSsrc;
        sp.rtx_ssrc = kRtxSsrc;
        sp.history_length = 8192;
        EXPECT_EQ(sender.AddSendChn(sp), 0);
        RecvChnParam rp;
        rp.media_kind = 0;
        rp.ssrc = kSsrc;
        rp.queue_length = 8192;
        rp.max_wait_ms = 2000;
        rp.max_nack = 10;
        EXPECT_EQ(receiver.AddRecvChn(rp), 0);
    }
    // Sender side.
    void OnSendOutRtp(uint64_t, std::unique_ptr<RtpPacketHeap> packet) override {
        net.Push(std::move(packet));
    }
    // Receiver side.
    void OnRequestIdr(uint64_t) override { ++idr_requests; }
    void OnSendOutRawData(uint64_t, std::unique_ptr<PcMeidaData> unit) override {
        units.push_back({Bytes(unit->data, unit->data + unit->length), unit->timestamp, unit->ssrc,
                         unit->payload_type, unit->extra});
    }
    void OnSendNack(uint64_t ssrc, const std::vector<uint16_t>& seqs) override {
        nacked += seqs.size();
        if (answer_nacks) {
            sender.HandleRemoteNack(seqs, static_cast<uint32_t>(ssrc));
        }
    }
    int32_t UpdateRtt() override { return 30; }
    void OnDumpRtp(std::unique_ptr<Packet>) override {}
    void OnRembBitrateChange(const std::vector<uint32_t>&, uint32_t) override {}

    void Send(const Bytes& bytes, uint64_t now) {
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        sender.FeedRtp(
            std::make_unique<RtpPacketHeap>(std::move(data), static_cast<int32_t>(bytes.size()),
                                            RtpTimestamp(bytes.data())),
            now, kSsrc, kRtxPt);
        Deliver(now, false);
    }
    // Releases packets while the window is full (resends add to it), or
    // all of them when draining.
    void Deliver(uint64_t now, bool drain) {
        while (auto packet = net.Pop(drain)) {
            const bool rtx = RtpSsrc(packet->data) == kRtxSsrc;
            receiver.FeedRtp(std::move(packet), now, rtx ? 1 : 0, kSsrc);
        }
    }
    // Runs the clip's packets, then padding-only packets so that the last
    // holes are NACKed and filled (or time out).
    void Run(const std::vector<Bytes>& packets) {
        uint64_t now = 100000;
        for (const auto& p : packets) {
            Send(p, now += 3);
        }
        RtpFields filler;
        filler.ssrc = kSsrc;
        filler.pt = 102;
        filler.padding = 4;
        filler.seq = static_cast<uint16_t>(RtpSequence(packets.back().data()) + 1);
        filler.ts = RtpTimestamp(packets.back().data()) + 90000;
        for (int i = 0; i < 400; ++i, ++filler.seq) {
            Send(MakeRtp(filler, {}), now += 10);
        }
        Deliver(now += 10, true);
    }

    LossyChannel net;
    RtpSender sender;
    RtpReceiver receiver;
    bool answer_nacks;
    std::vector<Unit> units;
    int idr_requests = 0;
    size_t nacked = 0;
};

struct Media {
    Media() {
        if (!MakeClip(dir, "clip", 1, &clip)) {
            return;
        }
        packets = RtpH264Pay(dir, clip.mp4, {"mtu=1200"});
        reference = SplitFrames(peers::ReadFile(clip.yuv), clip.FrameBytes());
    }
    peers::TempDir dir;
    Clip clip;
    std::vector<Bytes> packets;
    std::vector<Bytes> reference;
};

}  // namespace

TEST(RtpReceivePath, LossAndReorderRepairedByNacksAndRtx) {
    Media m;
    ASSERT_GT(m.packets.size(), 300u);
    ASSERT_EQ(m.reference.size(), 300u);
    Path path(true, 20240119);
    path.Run(m.packets);
    EXPECT_GT(path.net.dropped(), 10);
    EXPECT_GT(path.nacked, 10u);
    RtpSendStat send_stat;
    path.sender.GetSendStat(kSsrc, &send_stat);
    EXPECT_GT(send_stat.resends, 10u);
    RtpRecvChannel* chn = path.receiver.channel(kSsrc);
    EXPECT_EQ(chn->timeouts(), 0u);

    ASSERT_EQ(path.units.size(), 300u) << "every access unit arrives";
    Decoder decoder;
    const auto first_ts = static_cast<uint32_t>(path.units[0].timestamp);
    for (size_t i = 0; i < path.units.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        const auto elapsed = static_cast<uint32_t>(path.units[i].timestamp) - first_ts;
        EXPECT_EQ((elapsed + 1500) / 3000, i) << "in order";
        const auto pictures = decoder.Decode(path.units[i].bytes);
        ASSERT_EQ(pictures.size(), 1u);
        ASSERT_TRUE(pictures[0] == m.reference[i]);
    }
    EXPECT_FALSE(decoder.error());
}

TEST(RtpReceivePath, WithoutResendsHolesTimeOutAndTheChannelWaitsForAKeyUnit) {
    Media m;
    ASSERT_GT(m.packets.size(), 300u);
    Path path(false, 20240119);
    path.Run(m.packets);
    RtpRecvChannel* chn = path.receiver.channel(kSsrc);
    EXPECT_GT(chn->timeouts(), 10u);
    EXPECT_GT(path.idr_requests, 0);
    ASSERT_GT(path.units.size(), 20u);
    EXPECT_LT(path.units.size(), 300u);
    H264ChnStat h264;
    RtpRecvStat stat;
    uint8_t loss = 0;
    ASSERT_EQ(path.receiver.GetRecvStat(&stat, &h264, kSsrc, &loss, nullptr, nullptr), 0);
    EXPECT_GT(h264.word[H264ChnStat::kWaitStarts], 0u);
    EXPECT_GT(stat.nacks, 0u);
    EXPECT_GT(loss, 0) << "loss before the queue";

    Decoder decoder;
    // Picture 0 itself may be lost: count from the clip's first packet.
    const auto first_ts = RtpTimestamp(m.packets[0].data());
    uint32_t previous = 0;
    for (size_t i = 0; i < path.units.size(); ++i) {
        const uint32_t index =
            (static_cast<uint32_t>(path.units[i].timestamp) - first_ts + 1500) / 3000;
        SCOPED_TRACE("picture " + std::to_string(index));
        if (i > 0 && index != previous + 1) {
            EXPECT_TRUE(HasIdrSlice(path.units[i].bytes)) << "after a gap only a key unit";
        }
        previous = index;
        const auto pictures = decoder.Decode(path.units[i].bytes);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_TRUE(pictures[0] == m.reference[index]);
    }
    EXPECT_FALSE(decoder.error());
}
