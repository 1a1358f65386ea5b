/*
 * Tests RtpSender through an observer that records every packet handed out, with its SSRC. Each
 * test feeds packets with FeedRtp, clears the record, replays sequence numbers through
 * HandleRemoteNack, then checks what went out and the counters from GetSendStat. The expected
 * values show three paths. A plain resend repeats the stored bytes. A wrapped resend goes out on
 * the retransmission SSRC with its own sequence counter. Some packets are sent but never stored. A
 * channel must be added with AddSendChn before its packets are kept.
 */
#include "rtp/rtp_sender.h"

#include <gtest/gtest.h>

#include <memory>

#include "rtp/tests/rtp_test_support.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

constexpr uint32_t kSsrc = 1000;
constexpr uint32_t kRtxSsrc = 2000;

class Observer : public RtpSendChannelObserver {
public:
    // The packet is destroyed when this call returns, so its bytes are copied out.
    void OnSendOutRtp(uint64_t ssrc, std::unique_ptr<RtpPacketHeap> packet) override {
        sent.push_back({ssrc, Bytes(packet->data, packet->data + packet->length)});
    }
    std::vector<std::pair<uint64_t, Bytes>> sent;
};

// Timestamps step by 3000 per sequence number and every payload byte is the low byte of seq, so a
// resend's first payload byte tells which packet it came from.
std::unique_ptr<RtpPacketHeap> SendPacket(uint16_t seq, size_t payload = 20, int pt = 102,
                                          uint32_t ssrc = kSsrc) {
    RtpFields f;
    f.seq = seq;
    f.ts = seq * 3000u;
    f.ssrc = ssrc;
    f.pt = pt;
    Bytes b = MakeRtp(f, Bytes(payload, static_cast<uint8_t>(seq)));
    std::unique_ptr<uint8_t[]> data(new uint8_t[b.size()]);
    std::copy(b.begin(), b.end(), data.get());
    return std::make_unique<RtpPacketHeap>(std::move(data), static_cast<int32_t>(b.size()), f.ts);
}

struct Tx {
    explicit Tx(int32_t history = 1024) : tx(&obs) {
        SendChnParam p;
        p.ssrc = kSsrc;
        p.rtx_ssrc = kRtxSsrc;
        p.history_length = history;
        EXPECT_EQ(tx.AddSendChn(p), 0);
    }
    // Declared before tx, so it is built first and destroyed after the sender that points at it.
    Observer obs;
    RtpSender tx;
};

}  // namespace

TEST(RtpSender, HistoryKeepsTheLatestPacketOfEachSlot) {
    Tx t;
    // With a history of 1024, sequence 1524 lands in the same slot as 500 and overwrites it, so
    // only 977 to 2000 stay retrievable.
    for (uint16_t s = 0; s <= 2000; ++s) {
        t.tx.FeedRtp(SendPacket(s), 1000 + s, kSsrc, 0);
    }
    ASSERT_EQ(t.obs.sent.size(), 2001u);
    t.obs.sent.clear();
    // Sequence 500 finds 1524 in its slot and counts as a miss; a repeated number is resent once
    // per occurrence.
    t.tx.HandleRemoteNack({500, 1524, 1524}, kSsrc);
    ASSERT_EQ(t.obs.sent.size(), 2u) << "500 is a miss; 1524 twice";
    for (const auto& [ssrc, bytes] : t.obs.sent) {
        EXPECT_EQ(ssrc, kSsrc);
        EXPECT_EQ(RtpSequence(bytes.data()), 1524) << "plain resends keep their number";
        EXPECT_EQ(RtpPayloadType(bytes.data()), 102);
    }
    RtpSendStat stat;
    ASSERT_EQ(t.tx.GetSendStat(kSsrc, &stat), 0);
    EXPECT_EQ(stat.nack_misses, 1u);
    EXPECT_EQ(stat.resends, 2u);
    // The spans cover the kept packets 977 to 2000: 1024 packets and (2000 - 977) * 3000 of
    // timestamp.
    EXPECT_EQ(stat.history_span, 1024u);
    EXPECT_EQ(stat.timestamp_span, 1023u * 3000);
    // An SSRC with no channel returns -1.
    EXPECT_EQ(t.tx.GetSendStat(7, &stat), -1);
}

TEST(RtpSender, WrappedResendsCarryTheOsnAndTheirOwnCounter) {
    Tx t;
    for (uint16_t s = 40; s < 50; ++s) {
        // The last argument, 103, differs from the packets' payload type 102, which selects the
        // wrapped form in the history.
        t.tx.FeedRtp(SendPacket(s), 1000 + s, kSsrc, 103);
    }
    // The packets themselves go out unchanged.
    EXPECT_EQ(RtpSsrc(t.obs.sent[0].second.data()), kSsrc);
    t.obs.sent.clear();
    // Each NACKed number gets its own wrapped copy, in request order, numbered from the RTX
    // counter.
    t.tx.HandleRemoteNack({45, 41, 45}, kSsrc);
    ASSERT_EQ(t.obs.sent.size(), 3u);
    const uint16_t osns[] = {45, 41, 45};
    for (int i = 0; i < 3; ++i) {
        const Bytes& b = t.obs.sent[i].second;
        SCOPED_TRACE(i);
        EXPECT_EQ(t.obs.sent[i].first, kSsrc) << "protected with the media stream's context";
        EXPECT_EQ(RtpSsrc(b.data()), kRtxSsrc);
        EXPECT_EQ(RtpPayloadType(b.data()), 103);
        EXPECT_EQ(RtpSequence(b.data()), i) << "RTX counter 0, 1, 2";
        // The original sequence number sits in the two bytes right after the 12-byte header,
        // followed by the 20 payload bytes.
        EXPECT_EQ(ReadBe16(b.data() + 12), osns[i]);
        EXPECT_EQ(b.size(), 12u + 2 + 20);
        EXPECT_EQ(b[14], static_cast<uint8_t>(osns[i]));
    }
    // An RTX payload type equal to the packet's stores the plain bytes.
    Tx plain;
    plain.tx.FeedRtp(SendPacket(7), 1000, kSsrc, 102);
    plain.obs.sent.clear();
    plain.tx.HandleRemoteNack({7}, kSsrc);
    ASSERT_EQ(plain.obs.sent.size(), 1u);
    EXPECT_EQ(RtpSsrc(plain.obs.sent[0].second.data()), kSsrc);
    EXPECT_EQ(RtpSequence(plain.obs.sent[0].second.data()), 7);
}

TEST(RtpSender, UnknownSsrcSentAndLongPacketsNotStored) {
    Tx t;
    // A packet for SSRC 99, which has no channel, still goes out under its own SSRC.
    t.tx.FeedRtp(SendPacket(1, 20, 102, 99), 1000, 99, 0);
    ASSERT_EQ(t.obs.sent.size(), 1u);
    EXPECT_EQ(t.obs.sent[0].first, 99u);
    // A wrapped copy of 2,047 bytes would pass 2,048: sent, not stored.
    t.tx.FeedRtp(SendPacket(2, 2047 - 12), 1000, kSsrc, 103);
    ASSERT_EQ(t.obs.sent.size(), 2u);
    EXPECT_EQ(t.obs.sent[1].second.size(), 2047u);
    // Sequence 2 was never stored, so this NACK sends nothing and counts one miss.
    t.tx.HandleRemoteNack({2}, kSsrc);
    EXPECT_EQ(t.obs.sent.size(), 2u);
    RtpSendStat stat;
    t.tx.GetSendStat(kSsrc, &stat);
    EXPECT_EQ(stat.nack_misses, 1u);
    RtpSender refuse(nullptr);
    SendChnParam p;
    // Both a history of 16384 and a history of 0 are refused with -1.
    p.history_length = 16384;
    EXPECT_EQ(refuse.AddSendChn(p), -1);
    p.history_length = 0;
    EXPECT_EQ(refuse.AddSendChn(p), -1);
    refuse.FeedRtp(SendPacket(1), 0, 1, 0);  // no observer: dropped
}
