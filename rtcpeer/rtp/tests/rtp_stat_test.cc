/*
 * Tests RtpChnRecvState, the receive statistics of one SSRC. Each test builds packets with
 * MakeRtp, feeds them through HandleRevRtpPacket and then reads GetStat at a given time. The cases
 * cover the extended highest sequence number across wraps and reordering, loss and its smoothed
 * fraction per GetStat interval, and payload bit rate. They also cover the return codes for
 * refused packets, the tie rules of IsNewerSeq and the interarrival jitter.
 */
#include "rtp/stat.h"

#include <gtest/gtest.h>

#include "rtp/tests/rtp_test_support.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

constexpr uint32_t kSsrc = 0x11223344;

// The same t goes in as both send and arrival time. A zero ts is replaced by seq * 10. The result
// is HandleRevRtpPacket's return value, 0 when the packet is accepted.
int Feed(RtpChnRecvState& s, uint16_t seq, uint64_t t, size_t payload = 100, uint32_t ts = 0) {
    RtpFields f;
    f.seq = seq;
    f.ts = ts == 0 ? seq * 10u : ts;
    f.ssrc = kSsrc;
    Bytes p = MakeRtp(f, Bytes(payload, 1));
    return s.HandleRevRtpPacket(p.data(), static_cast<int>(p.size()), t, t, 0);
}

}  // namespace

TEST(RtpStat, SequenceNumbersCyclesAndReordering) {
    struct Case {
        const char* name;
        std::vector<uint16_t> seqs;
        uint32_t extended;
        uint16_t cycles;
    };
    // In the last case 65535 to 0 is the first wrap, then 0, 30000, 60000 and 65535 are forward
    // steps, and 65535 to 3 is the second wrap: 2 * 65536 + 3.
    const Case cases[] = {
        {"wrap: 65534, 65535, 0, 1", {65534, 65535, 0, 1}, 65537, 1},
        {"a reordered older packet does not lower the highest", {98, 99, 100, 98}, 100, 0},
        {"two wraps in steps below 32768", {65535, 0, 30000, 60000, 65535, 3}, 2 * 65536 + 3, 2},
    };
    for (const auto& c : cases) {
        RtpChnRecvState s(kSsrc);
        uint64_t t = 1000;
        for (uint16_t seq : c.seqs) {
            EXPECT_EQ(Feed(s, seq, t++), 0) << c.name;
        }
        RtpRecvStat stat;
        s.GetStat(&stat, t);
        EXPECT_EQ(stat.extended_highest_seq, c.extended) << c.name;
        EXPECT_EQ(stat.cycles, c.cycles) << c.name;
    }
}

TEST(RtpStat, LossSmoothingFractionAndBitRate) {
    RtpChnRecvState s(kSsrc);
    // 100 expected (1..100), 90 received.
    uint64_t t = 10000;
    for (uint16_t seq = 1; seq <= 100; ++seq) {
        // Skips 5, 15, ..., 95: ten of the hundred sequence numbers.
        if (seq % 10 != 5) {
            Feed(s, seq, t);
        }
    }
    RtpRecvStat stat;
    s.GetStat(&stat, t + 1000);
    EXPECT_EQ(stat.lost_interval, 10u);
    EXPECT_EQ(stat.received_interval, 90u);
    // Across the three intervals the expected smoothed value falls from 300 to 210, seven tenths,
    // after an interval without loss, and to 0 once nothing is expected.
    EXPECT_EQ(s.interval().smoothed_loss, 300u);
    EXPECT_EQ(stat.fraction_lost, 7);
    // No loss in the next interval: 210, fraction 5.
    for (uint16_t seq = 101; seq <= 110; ++seq) {
        Feed(s, seq, t + 1500);
    }
    s.GetStat(&stat, t + 2000);
    EXPECT_EQ(s.interval().smoothed_loss, 210u);
    EXPECT_EQ(stat.fraction_lost, 5);
    // An interval with nothing expected: 0.
    s.GetStat(&stat, t + 3000);
    EXPECT_EQ(s.interval().smoothed_loss, 0u);
    EXPECT_EQ(stat.fraction_lost, 0);
    EXPECT_EQ(stat.bit_rate, 0u);
    // 1000 payload bytes over 1000 ms: 8000 bit/s.
    for (uint16_t seq = 111; seq <= 120; ++seq) {
        Feed(s, seq, t + 3500);
    }
    s.GetStat(&stat, t + 4000);
    // The byte count is cumulative: 90 + 10 + 10 packets of 100 payload bytes each.
    EXPECT_EQ(stat.payload_bytes, 110u * 100);
    EXPECT_EQ(stat.bit_rate, 8000u);
}

TEST(RtpStat, FirstIntervalMeasuresFromTheFirstPacket) {
    RtpChnRecvState s(kSsrc);
    Feed(s, 7, 5000, 500);
    Feed(s, 8, 5100, 500);
    RtpRecvStat stat;
    s.GetStat(&stat, 5500);
    // The interval runs from the first packet at 5000 to 5500, so 1000 payload bytes over 500 ms
    // give 16000 bit/s.
    EXPECT_EQ(stat.bit_rate, 1000u * 8000 / 500);
}

TEST(RtpStat, RefusedPackets) {
    RtpChnRecvState s(kSsrc);
    Bytes twelve(12, 0);
    twelve[0] = 0x80;
    // A header with nothing after it returns -1, and a packet with a foreign SSRC returns -2.
    EXPECT_EQ(s.HandleRevRtpPacket(twelve.data(), 12, 0, 0, 0), -1);
    RtpFields other;
    other.ssrc = 5;
    Bytes p = MakeRtp(other, Bytes(10, 0));
    EXPECT_EQ(s.HandleRevRtpPacket(p.data(), static_cast<int>(p.size()), 0, 0, 0), -2);
    // An extension whose length runs past the packet: not counted, no wrap.
    RtpFields f;
    f.ssrc = kSsrc;
    // The length field 50 counts 32-bit words, 200 bytes, while only 10 bytes follow the extension
    // header.
    f.extension = {0xBE, 0xDE, 0, 50};
    p = MakeRtp(f, Bytes(10, 0));
    EXPECT_EQ(s.HandleRevRtpPacket(p.data(), static_cast<int>(p.size()), 0, 0, 0), -1);
    EXPECT_EQ(s.received(), 0u);
    RtpRecvStat stat;
    s.GetStat(&stat, 100);
    EXPECT_EQ(stat.payload_bytes, 0u);
}

TEST(RtpStat, IsNewerSeqTies) {
    // The expected results mean IsNewerSeq(a, b) holds when b is ahead of a by 1 to 32767 modulo
    // 65536. At a distance of exactly 32768 neither value is newer, and equal values are never
    // newer.
    EXPECT_TRUE(IsNewerSeq(65535, 0));
    EXPECT_FALSE(IsNewerSeq(0, 65535));
    EXPECT_FALSE(IsNewerSeq(0, 32768));
    EXPECT_FALSE(IsNewerSeq(32768, 0));
    EXPECT_TRUE(IsNewerSeq(0, 32767));
    EXPECT_TRUE(IsNewerSeq(32769, 0));
    EXPECT_FALSE(IsNewerSeq(7, 7));
}

TEST(RtpStat, JitterFromSendAndArrivalTimes) {
    RtpChnRecvState s(kSsrc);
    RtpFields f;
    f.ssrc = kSsrc;
    const uint64_t sends[] = {0, 20, 40, 60};
    const uint64_t arrivals[] = {100, 130, 140, 170};  // transits 100, 110, 100, 110
    for (int i = 0; i < 4; ++i) {
        f.seq = static_cast<uint16_t>(i + 1);
        // RTP timestamps advance by 1800 per packet while send times advance by 20.
        f.ts = static_cast<uint32_t>((i + 1) * 1800);
        Bytes p = MakeRtp(f, Bytes(10, 0));
        s.HandleRevRtpPacket(p.data(), static_cast<int>(p.size()), sends[i], arrivals[i], 0);
    }
    RtpRecvStat stat;
    s.GetStat(&stat, 200);
    // 0 + (10 - 0)/16 = 0.625, + (10 - 0.625)/16, + (10 - ...)/16.
    double j = 0;
    // Recomputes the expected value with a gain of 1/16 for each of the three later packets, each
    // with a transit difference of 10.
    for (int i = 0; i < 3; ++i) {
        j += (10 - j) * 0.0625;
    }
    EXPECT_DOUBLE_EQ(stat.jitter, j);
}
