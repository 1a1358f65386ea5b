/*
 * Unit tests of RtcpHandler cover the walk over a received datagram, the NACK and key-frame
 * callbacks, and the static packet builders. They also cover RTT from RRs and XRs, PLI pacing,
 * periodic reports, and RTP timestamp unwrapping and mapping to local time. Each test builds a
 * Handler, which resets g_clock and wraps a new RtcpHandler around an Observer. The Observer
 * stores every packet handed out and answers statistics with fixed values. The handler sees time
 * in two ways: g_clock, read through TestClock, and the time passed to OnTime. Tests set both
 * before the call they check.
 */
#include "rtcp/rtcp_process.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/tests/log_capture.h"
#include "rtp/rtp_header.h"

using namespace rtcpeer;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kT0 = 1700000000000;
uint64_t g_clock = kT0;
int64_t TestClock() {
    return static_cast<int64_t>(g_clock);
}

struct Sent {
    Bytes bytes;
    uint32_t local;
    uint32_t remote;
};

class Observer : public RtcpObserver {
public:
    int OnSendOutRtcp(const uint8_t* buffer, int length, uint32_t local, uint32_t remote) override {
        sent.push_back({Bytes(buffer, buffer + length), local, remote});
        return 0;
    }
    void OnRemoteNack(const std::vector<uint16_t>& seqs, uint32_t ssrc) override {
        nacks.push_back(seqs);
        nack_ssrc = ssrc;
    }
    void OnRemoteIdrReq(uint32_t ssrc) override { idr.push_back(ssrc); }
    int GetClockRateKhz(uint32_t) override { return clock_khz; }
    int GetSendReportStat(SendReportStat* s, uint32_t) override {
        s->packets_sent = 10;
        s->octets_sent = 12345;
        return 0;
    }
    // Chosen to show the RR encoding: only the low 24 bits of lost_interval fit (0x234567), and
    // jitter 12.7 is written as 12.
    int GetRecvReportStat(RtpRecvStat* s, uint32_t) override {
        s->fraction_lost = 7;
        s->lost_interval = 0x1234567;
        s->extended_highest_seq = 65537;
        s->jitter = 12.7;
        return 0;
    }
    std::vector<Sent> sent;
    std::vector<std::vector<uint16_t>> nacks;
    uint32_t nack_ssrc = 0;
    std::vector<uint32_t> idr;
    int clock_khz = 90;
};

struct Handler {
    // g_clock is global, so constructing a Handler also resets the time that every other live
    // Handler in the same test reads.
    explicit Handler(uint64_t start = kT0) {
        g_clock = start;
        h.reset(new RtcpHandler(&obs, &TestClock));
    }
    int Feed(const Bytes& d) {
        return h->HandleRtcpPkg(d.empty() ? nullptr : d.data(), static_cast<int>(d.size()));
    }
    Observer obs;
    std::unique_ptr<RtcpHandler> h;
};

Bytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes Sr(uint32_t ssrc, uint64_t ntp, uint32_t rtp) {
    // 28 bytes: length 6, SSRC, the NTP high word then the low word, RTP timestamp, packet count 1
    // and octet count 2.
    return Cat({{0x80, 200, 0, 6},
                Be32(ssrc),
                Be32(static_cast<uint32_t>(ntp >> 32)),
                Be32(static_cast<uint32_t>(ntp)),
                Be32(rtp),
                Be32(1),
                Be32(2)});
}

Bytes Rr(uint32_t lsr, uint32_t dlsr) {
    // 32 bytes: 0x81 announces one report block. Then come reporter 5 and source 9, zero loss,
    // sequence and jitter, and finally the given LSR and DLSR.
    return Cat(
        {{0x81, 201, 0, 7}, Be32(5), Be32(9), Be32(0), Be32(0), Be32(0), Be32(lsr), Be32(dlsr)});
}

}  // namespace

TEST(RtcpHandler, NotRtcpAndTheWalk) {
    Handler t;
    struct Case {
        const char* name;
        Bytes datagram;
        int result;
        size_t idr_requests;
    };
    const Bytes pli = Cat({{0x81, 206, 0, 2}, Be32(1), Be32(77)});
    const Case cases[] = {
        {"FIR of RFC 2032 first", Cat({{0x80, 192, 0, 1}, Be32(1)}), -1, 0},
        {"NACK of RFC 2032 first", Cat({{0x80, 193, 0, 1}, Be32(1)}), -1, 0},
        {"empty", {}, -1, 0},
        {"SR then a type-192 packet: the first handled, the second skipped",
         Cat({Sr(42, NtpFromMs(kT0), 9000), {0x80, 192, 0, 1}, Be32(1), pli}), 0, 1},
        {"a PLI shorter than 12 bytes is skipped", Cat({{0x81, 206, 0, 0}, pli}), 0, 1},
        {"a length past the datagram ends the walk", Cat({pli, {0x81, 206, 0, 9}, Be32(1)}), 0, 1},
        {"three bytes left are no packet header", Cat({pli, {0x81, 206, 0}}), 0, 1},
        {"a 4-byte SR and an 4-byte XR are skipped",
         Cat({{0x80, 200, 0, 0}, {0x80, 207, 0, 0}, pli}), 0, 1},
    };
    // One handler takes every case in order, so the SR from the fourth case is still stored after
    // the loop.
    for (const auto& c : cases) {
        t.obs.idr.clear();
        EXPECT_EQ(t.Feed(c.datagram), c.result) << c.name;
        EXPECT_EQ(t.obs.idr.size(), c.idr_requests) << c.name;
    }
    ASSERT_NE(t.h->send_report_info(42), nullptr) << "the SR was kept";
    EXPECT_EQ(t.h->send_report_info(42)->first_sr.rtp_timestamp, 9000u);
}

TEST(RtcpHandler, ReceivedNacksAndKeyFrameRequests) {
    Handler t;
    // BLP 0x0003 adds PID + 1 and PID + 2, which wrap to 0 and 1; the callback gets the media SSRC
    // 0xABCD.
    t.Feed(Cat({{0x81, 205, 0, 3}, Be32(1), Be32(0xABCD), {0xFF, 0xFF, 0x00, 0x03}}));
    ASSERT_EQ(t.obs.nacks.size(), 1u);
    EXPECT_EQ(t.obs.nacks[0], (std::vector<uint16_t>{65535, 0, 1}));
    EXPECT_EQ(t.obs.nack_ssrc, 0xABCDu);
    t.Feed(Cat({{0x81, 205, 0, 2}, Be32(1), Be32(5)}));
    ASSERT_EQ(t.obs.nacks.size(), 2u);
    EXPECT_TRUE(t.obs.nacks[1].empty()) << "called with an empty list too";
    for (uint8_t fmt : {1, 2, 4}) {
        // The media SSRC is set to the FMT, so the idr list shows which FMTs counted as requests.
        t.Feed(Cat({{static_cast<uint8_t>(0x80 | fmt), 206, 0, 2}, Be32(1), Be32(fmt)}));
    }
    t.Feed(Cat({{0x83, 206, 0, 2}, Be32(1), Be32(3)}));  // FMT 3: not a key-frame request
    EXPECT_EQ(t.obs.idr, (std::vector<uint32_t>{1, 2, 4}));
}

TEST(RtcpHandler, BuildersAndNackItems) {
    uint8_t out[RtcpHandler::kBufferSize];
    std::vector<uint16_t> seqs = {10, 11, 30, 27};
    ASSERT_EQ(RtcpHandler::CreatNack(out, sizeof(out), 1, 2, seqs), 20);
    EXPECT_EQ(seqs, (std::vector<uint16_t>{10, 11, 27, 30})) << "sorted in place";
    EXPECT_EQ(Bytes(out, out + 20),
              Cat({{0x81, 205, 0, 4}, Be32(1), Be32(2), {0, 10, 0, 1}, {0, 27, 0, 4}}));
    std::vector<uint16_t> dup = {5, 5, 21, 22};
    // Trace: 5 opens an item and the duplicate 5 adds nothing. 21 = 5 + 16 sets bit 15 (0x8000).
    // 22 = 5 + 17 lies past the 16 bits, so it opens a second item with BLP 0.
    ASSERT_EQ(RtcpHandler::CreatNack(out, sizeof(out), 1, 2, dup), 20);
    EXPECT_EQ(Bytes(out + 12, out + 20), Cat({{0, 5, 0x80, 0}, {0, 22, 0, 0}}));
    // 509 items fit the buffer; the 510th does not.
    std::vector<uint16_t> many;
    for (int i = 0; i < 510; ++i) {
        // Seqs 20 apart never share an item, so n of them need 12 + 4n bytes: 509 give 2048, which
        // fits, and 510 give 2052.
        many.push_back(static_cast<uint16_t>(i * 20));
    }
    rtcpeer_test::LogCapture log;
    EXPECT_EQ(RtcpHandler::CreatNack(out, sizeof(out), 1, 2, many), -1);
    EXPECT_TRUE(log.Has(kLogError, "pkg len > rtcp_out_len"));
    many.pop_back();
    EXPECT_EQ(RtcpHandler::CreatNack(out, sizeof(out), 1, 2, many), 12 + 4 * 509);

    struct Remb {
        uint64_t bitrate;
        int exponent;
        uint32_t mantissa;
    };
    // The mantissa field has 18 bits. 262143 already moves to exponent 1 and is sent as 131071 <<
    // 1 = 262142.
    for (const Remb& r : {Remb{0, 0, 0}, Remb{262142, 0, 262142}, Remb{262143, 1, 131071},
                          Remb{1000000, 2, 250000}}) {
        ASSERT_EQ(RtcpHandler::CreatRemb(out, sizeof(out), 1, 2, r.bitrate), 24);
        // Byte 17 carries the 6-bit exponent above the top 2 mantissa bits; bytes 18-19 hold the
        // rest of the mantissa.
        EXPECT_EQ(out[17] >> 2, r.exponent) << r.bitrate;
        EXPECT_EQ((out[17] & 3u) << 16 | ReadBe16(out + 18), r.mantissa) << r.bitrate;
        EXPECT_EQ(std::memcmp(out + 12, "REMB", 4), 0);
        EXPECT_EQ(out[0], 0x8F);
    }
    // A PLI needs 12 bytes and an SR without report blocks needs 28, so one byte less gives -1.
    EXPECT_EQ(RtcpHandler::CreatPli(out, 11, 1, 2), -1);
    EXPECT_EQ(RtcpHandler::CreatSr(out, 27, 1, 0, 0, 0, 0), -1);
}

TEST(RtcpHandler, RttFromReceiverReports) {
    Handler t;
    t.h->UpdateLocSendReportInfo(5, 1000, kT0 - 40);
    t.h->OnTime(kT0);  // SR sent: its compact NTP is remembered with now
    ASSERT_EQ(t.obs.sent.size(), 1u);
    const uint32_t lsr = CompactNtp(NtpFromMs(kT0 - 40));
    // 150 ms later, DLSR 500 ms: 150 - 500 < 5 gives 5.
    g_clock = kT0 + 150;
    // 32768 units of 1/65536 s are the 500 ms of DLSR. The 150 ms count from kT0, when the SR went
    // out, not from the kT0 - 40 in its NTP field.
    t.Feed(Rr(lsr, 32768));
    EXPECT_EQ(t.h->GetRtt(), 5);
    // A fresh handler: one sample of 120 ms, then 10 s later the history.
    Handler u;
    u.h->UpdateLocSendReportInfo(5, 1000, kT0);
    u.h->OnTime(kT0);
    g_clock = kT0 + 220;
    // 220 ms have passed since the SR went out at kT0; less the 100 ms held, that gives 120.
    u.Feed(Rr(CompactNtp(NtpFromMs(kT0)), 6554));  // 100 ms held
    EXPECT_EQ(u.h->GetRtt(), 120);
    u.h->OnTime(kT0 + 10500);
    EXPECT_EQ(u.h->GetRtt(), 120);
    // An unknown LSR gives no sample; without any sample the answer is 50.
    Handler v;
    v.Feed(Rr(0, 0));
    EXPECT_EQ(v.h->GetRtt(), 50);
}

TEST(RtcpHandler, RttFromExtendedReports) {
    Handler t;
    // DLRR: now - LRR - DLRR = 80 ms.
    const uint32_t now_c = CompactNtp(NtpFromMs(kT0));
    // 100 ms and 20 ms truncate to 6553 and 1310 units of 1/65536 s, so the result may miss 80 by
    // one.
    const uint32_t lrr = now_c - (100 * 65536 / 1000);
    const uint32_t dlrr = 20 * 65536 / 1000;
    // A 24-byte XR: SSRC 3, then one block of type 5 with length 3, holding sub-block SSRC 1, LRR
    // and DLRR.
    t.Feed(Cat({{0x80, 207, 0, 5}, Be32(3), {5, 0, 0, 3}, Be32(1), Be32(lrr), Be32(dlrr)}));
    EXPECT_NEAR(t.h->GetRtt(), 80, 1);
    // A block length that is not a multiple of 3 ends the packet.
    Handler u;
    u.Feed(Cat({{0x80, 207, 0, 4}, Be32(3), {5, 0, 0, 2}, Be32(1), Be32(lrr)}));
    EXPECT_EQ(u.h->GetRtt(), 50);
    // RRTR: the next SR carries a DLRR block for it.
    Handler w;
    // In the next SR's DLRR, the LRR is the middle 32 bits of this NTP time, 0x22223333, and the
    // DLRR is the 500 ms since arrival, about 32768 units.
    w.Feed(Cat({{0x80, 207, 0, 4}, Be32(0x77), {4, 0, 0, 2}, Be32(0x11112222), Be32(0x33334444)}));
    w.h->UpdateLocSendReportInfo(5, 1000, kT0);
    g_clock = kT0 + 500;
    w.h->OnTime(kT0 + 500);
    ASSERT_EQ(w.obs.sent.size(), 1u);
    const Bytes& sr = w.obs.sent[0].bytes;
    // A 28-byte SR is followed by a 24-byte XR: 8 bytes of header and SSRC, 4 of block header and
    // 12 of sub-block.
    ASSERT_EQ(sr.size(), 28u + 24);
    EXPECT_EQ(sr[29], 207);
    EXPECT_EQ(ReadBe32(sr.data() + 28 + 12), 0x77u);
    EXPECT_EQ(ReadBe32(sr.data() + 28 + 16), 0x22223333u);
    EXPECT_NEAR(ReadBe32(sr.data() + 28 + 20), 500 * 65536 / 1000, 2);
}

TEST(RtcpHandler, KeyFrameRequestsMergeIntoOnePliASecond) {
    Handler t;
    std::vector<uint64_t> pli_times;
    auto step = [&](uint64_t at) {
        t.h->OnTime(at);
        for (const auto& s : t.obs.sent) {
            if (s.bytes.size() == 12 && s.bytes[1] == 206) {
                pli_times.push_back(at);
                EXPECT_EQ(ReadBe32(s.bytes.data() + 4), 1u);
                EXPECT_EQ(ReadBe32(s.bytes.data() + 8), 2u);
            }
        }
        t.obs.sent.clear();
    };
    t.h->AddIdrReq(1, 2);
    // Requests come at 0, 300 and 1200 ms. The one at 300 ms waits until 1000, and the one at 1200
    // ms waits until 2000.
    for (uint64_t at = kT0; at < kT0 + 3000; at += 50) {
        if (at == kT0 + 300 || at == kT0 + 1200) {
            t.h->AddIdrReq(1, 2);
        }
        step(at);
    }
    EXPECT_EQ(pli_times, (std::vector<uint64_t>{kT0, kT0 + 1000, kT0 + 2000}));
    // 3 for the pair that had requests, 0 for a pair that never had any.
    EXPECT_EQ(t.h->CheckIdrReq(1, 2), 3);
    EXPECT_EQ(t.h->CheckIdrReq(1, 3), 0);
}

TEST(RtcpHandler, PeriodicReports) {
    Handler t;
    t.h->UpdateRembReportInfo(1, 0, 5000);  // no remote SSRC: ignored
    t.h->UpdateRembReportInfo(1, 2, 1000000);
    t.h->GetTimeStamps(9, 2, 3000);
    t.h->OnTime(kT0);
    // RR + XR RRTR for the mapped stream; REMB.
    ASSERT_EQ(t.obs.sent.size(), 2u);
    const Bytes& rr = t.obs.sent[0].bytes;
    ASSERT_EQ(rr.size(), 32u + 20);
    EXPECT_EQ(rr[0], 0x81);
    EXPECT_EQ(ReadBe32(rr.data() + 4), 9u) << "reporter: the local SSRC of the mapping";
    // Fraction lost 7 sits in the top byte over the low 24 bits of lost_interval; then come
    // highest sequence 65537 and jitter 12.
    EXPECT_EQ(ReadBe32(rr.data() + 12), 7u << 24 | 0x234567);
    EXPECT_EQ(ReadBe32(rr.data() + 16), 65537u);
    EXPECT_EQ(ReadBe32(rr.data() + 20), 12u);
    EXPECT_EQ(ReadBe32(rr.data() + 24), 0u) << "no SR yet";
    // The XR starts right after the 32-byte RR.
    EXPECT_EQ(rr[33], 207);
    EXPECT_EQ(t.obs.sent[1].bytes.size(), 24u);
    t.obs.sent.clear();
    // Nothing at 500 ms and both packets again at 1000 ms: reports are due once a second.
    t.h->OnTime(kT0 + 500);
    EXPECT_TRUE(t.obs.sent.empty());
    t.h->OnTime(kT0 + 1000);
    EXPECT_EQ(t.obs.sent.size(), 2u);
}

TEST(RtcpHandler, TimestampUnwrapBothWays) {
    // 0x10 after 0xFFFFFF00 wraps forward into the next 2^32 cycle. 0xFFFFFF00 after cycle 1's
    // 0x10 steps back into cycle 0. Otherwise the previous value's cycle is kept.
    EXPECT_EQ(TimestampUnwrap(0xFFFFFF00ULL, 0x10), 1ULL << 32 | 0x10);
    EXPECT_EQ(TimestampUnwrap(1ULL << 32 | 0x10, 0xFFFFFF00u), 0xFFFFFF00ULL);
    EXPECT_EQ(TimestampUnwrap(0, 77), 77u);
    EXPECT_EQ(TimestampUnwrap(5ULL << 32 | 1000, 2000), 5ULL << 32 | 2000);
}

TEST(RtcpHandler, TimestampMapping) {
    // No SR: the time of the first packet plus the RTP time since.
    {
        Handler t;
        EXPECT_EQ(t.h->GetTimeStamps(1, 2, 90000), kT0);
        g_clock = kT0 + 7;
        t.Feed({0x80, 192});  // only moves the handler's clock
        // 9000 ticks at 90 kHz are 100 ms after the first packet; the 7 ms that passed on the
        // clock do not enter the result.
        EXPECT_EQ(t.h->GetTimeStamps(1, 2, 90000 + 9000), kT0 + 100);
        // Across the 32-bit wrap.
        Handler u;
        u.h->GetTimeStamps(1, 2, 0xFFFFF000u);
        // 0xFFFFF000 to 0x1000 is 0x2000 ticks forward across the wrap: 8192 / 90 = 91 ms.
        EXPECT_EQ(u.h->GetTimeStamps(1, 2, 0x1000u), kT0 + 0x2000 / 90);
        // A jump of more than 60 s of ticks maps to now.
        g_clock = kT0 + 50;
        u.Feed({0x80, 192});
        // 60 s at 90 kHz is 5,400,000 ticks; one tick more counts as a jump.
        EXPECT_EQ(u.h->GetTimeStamps(1, 2, 0x1000u + 5400001), kT0 + 50);
    }
    // With SRs: the drift between two SRs corrects the time line.
    {
        Handler t;
        t.h->GetTimeStamps(1, 2, 90000);
        t.Feed(Sr(2, NtpFromMs(kT0 - 100), 90000 - 9000));
        g_clock = kT0 + 1000;
        // 1000 ms of sender time, 990 ms of RTP time: drift 10 ms.
        t.Feed(Sr(2, NtpFromMs(kT0 + 900), 90000 - 9000 + 89100));
        EXPECT_EQ(t.h->send_report_info(2)->drift, 10);
        // 90000 ticks after the first packet are 1000 ms, plus the 10 ms of drift.
        EXPECT_EQ(t.h->GetTimeStamps(1, 2, 90000 + 90000), kT0 + 1000 + 10);
    }
    // Two streams of one sender: the later one is aligned on the earlier.
    {
        Handler t;
        t.obs.clock_khz = 0;  // unknown: 90
        // Video: first packet at T0, sender time T0 - 200 for it.
        t.h->GetTimeStamps(1, 10, 9000);
        t.Feed(Sr(10, NtpFromMs(kT0 - 200), 9000));
        // Audio arrives 50 ms later for the same sender time: net diff 250.
        g_clock = kT0 + 50;
        t.Feed({0x80, 192});  // only moves the handler's clock
        t.h->GetTimeStamps(1, 11, 48000);
        t.Feed(Sr(11, NtpFromMs(kT0 - 200), 48000));
        t.Feed(Sr(11, NtpFromMs(kT0 - 100), 48000 + 9000));
        // Each net_diff is the arrival of the stream's first packet less the sender time its SR
        // gives for it: kT0 - (kT0 - 200) = 200 and kT0 + 50 - (kT0 - 200) = 250.
        EXPECT_EQ(t.h->send_report_info(10)->net_diff, 200);
        EXPECT_EQ(t.h->send_report_info(11)->net_diff, 250);
        // The later stream keeps 0; the earlier one gets 200 - 250 = -50.
        EXPECT_EQ(t.h->send_report_info(10)->adjustment, -50);
        EXPECT_EQ(t.h->send_report_info(11)->adjustment, 0);
        // Video is delayed by 50 ms so both line up.
        EXPECT_EQ(t.h->GetTimeStamps(1, 10, 9000 + 900), kT0 + 50 + 10);
    }
}
