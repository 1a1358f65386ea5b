/*
 * Exercises RtpReceiver and its per-SSRC RtpRecvChannel through FeedRtp with hand-built packets,
 * and watches the results through an observer that records delivered units, NACK lists, IDR
 * requests and RTT queries. The Rx helper adds one channel for kSsrc with fixed wait and NACK
 * limits, so each test sets only the queue length and media kind. Audio packets carry their own
 * sequence number as payload, so Delivered reads the delivery order back from the unit bytes. The
 * tests cover queue length limits, reordering across the 16-bit wrap, hole NACKs and timeouts,
 * duplicates, queue overflow, RTX unwrapping, malformed headers, RTT clamping and video start-up
 * gating on SPS, PPS and IDR.
 */
#include "rtp/rtp_receiver.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/tests/log_capture.h"
#include "rtp/tests/rtp_test_support.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

constexpr uint32_t kSsrc = 0x11223344;

class Observer : public RtpRecvChannelObserver {
public:
    void OnRequestIdr(uint64_t) override { ++idr_requests; }
    void OnSendOutRawData(uint64_t, std::unique_ptr<PcMeidaData> unit) override {
        units.push_back({Bytes(unit->data, unit->data + unit->length), unit->timestamp, unit->ssrc,
                         unit->payload_type, unit->extra});
    }
    void OnSendNack(uint64_t, const std::vector<uint16_t>& seqs) override { nacks.push_back(seqs); }
    // Counts the calls and returns the RTT a test has set, which the channel then clamps.
    int32_t UpdateRtt() override {
        ++rtt_calls;
        return rtt;
    }
    void OnDumpRtp(std::unique_ptr<Packet>) override {}
    void OnRembBitrateChange(const std::vector<uint32_t>&, uint32_t) override {}

    std::vector<Unit> units;
    std::vector<std::vector<uint16_t>> nacks;
    int idr_requests = 0;
    int32_t rtt = 100;
    int rtt_calls = 0;
};

// Copies the packet into a new heap array handed to RtpPacketHeap, with timestamp argument 0.
std::unique_ptr<RtpPacketHeap> Heap(const Bytes& b) {
    auto* data = new uint8_t[b.size()];
    std::copy(b.begin(), b.end(), data);
    return std::make_unique<RtpPacketHeap>(data, static_cast<int32_t>(b.size()), 0);
}

// Audio packets carry their sequence number as payload, so the delivery
// order can be read back.
Bytes AudioPacket(uint16_t seq, uint32_t ssrc = kSsrc) {
    RtpFields f;
    f.seq = seq;
    // 960 timestamp units per packet, so timestamps rise with sequence number: seq 2 gives 1920.
    f.ts = seq * 960u;
    f.ssrc = ssrc;
    f.pt = 111;
    return MakeRtp(f, {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)});
}

struct Rx {
    // Kind 1 is used for the audio tests; kind 0 switches on the video start-up hold.
    // creation_time 1000 is the channel's start reference.
    explicit Rx(int32_t queue_length, int32_t kind = 1) : rx(&obs) {
        RecvChnParam p;
        p.media_kind = kind;
        p.ssrc = kSsrc;
        p.queue_length = queue_length;
        p.max_wait_ms = 2000;
        p.max_nack = 10;
        p.creation_time = 1000;
        EXPECT_EQ(rx.AddRecvChn(p), 0);
    }
    void Feed(const Bytes& b, uint64_t t, int rtx = 0) { rx.FeedRtp(Heap(b), t, rtx, kSsrc); }
    std::vector<uint16_t> Delivered() const {
        std::vector<uint16_t> out;
        for (const auto& u : obs.units) {
            // Rebuilds the sequence number from the two payload bytes AudioPacket wrote, high byte
            // first.
            out.push_back(static_cast<uint16_t>(u.bytes[0] << 8 | u.bytes[1]));
        }
        return out;
    }
    RtpRecvChannel& chn() { return *rx.channel(kSsrc); }
    Observer obs;
    RtpReceiver rx;
};

using Seqs = std::vector<uint16_t>;

}  // namespace

TEST(RtpReceiver, QueueLengthsAndOrderAcrossTheWrap) {
    RtpReceiver rx(nullptr);
    RecvChnParam p;
    p.ssrc = 1;
    // Length 0, negative lengths and 16384 are rejected; lengths from 1 to 16383 are accepted
    // below.
    for (int32_t bad : {0, 16384, -1}) {
        p.queue_length = bad;
        EXPECT_EQ(rx.AddRecvChn(p), -1) << bad;
    }
    for (int32_t length : {1, 1000, 1024, 16383}) {
        SCOPED_TRACE(length);
        Rx r(length);
        // Reordered pairs across the wrap: every packet out once, in order.
        Seqs sent = {65515}, expected = {65515};
        for (uint32_t i = 0; i < 40; i += 2) {
            const auto a = static_cast<uint16_t>(65516 + i), b = static_cast<uint16_t>(65517 + i);
            // With length 1 the pairs are sent in order; longer queues get each pair swapped and
            // must restore the order. 20 pairs run from 65516 to 65555, which wraps to 19.
            sent.push_back(length == 1 ? a : b);
            sent.push_back(length == 1 ? b : a);
            expected.push_back(a);
            expected.push_back(b);
        }
        uint64_t t = 5000;
        for (uint16_t s : sent) {
            r.Feed(AudioPacket(s), t++);
        }
        EXPECT_EQ(r.Delivered(), expected);
    }
}

TEST(RtpReceiver, HoleNackedThenFilledInOrder) {
    Rx r(1024);
    r.Feed(AudioPacket(100), 5000);
    // Seq 102 after 100 both stores 102 and NACKs 101 in the same call, before any later packet.
    r.Feed(AudioPacket(102), 5020);
    EXPECT_EQ(r.Delivered(), (Seqs{100}));
    ASSERT_EQ(r.obs.nacks.size(), 1u);
    EXPECT_EQ(r.obs.nacks[0], (Seqs{101}));
    r.Feed(AudioPacket(101), 5040);
    EXPECT_EQ(r.Delivered(), (Seqs{100, 101, 102}));
    // Late: equal to or older than the last delivered.
    r.Feed(AudioPacket(102), 5050);
    r.Feed(AudioPacket(90), 5060);
    // One late drop for the repeated 102 and one for 90, which is older than the last delivered
    // 102.
    EXPECT_EQ(r.chn().late_drops(), 2u);
    EXPECT_EQ(r.Delivered().size(), 3u);
}

TEST(RtpReceiver, DuplicateStoredOnceAndOverflowForcesDelivery) {
    Rx r(8192);
    r.Feed(AudioPacket(10), 5000);
    r.Feed(AudioPacket(12), 5001);
    r.Feed(AudioPacket(12), 5002);  // stored once
    EXPECT_EQ(r.chn().stored_count(), 1);
    // 8192 or more ahead of the last delivered one: delivery over the hole.
    r.Feed(AudioPacket(10 + 8192), 5003);
    EXPECT_EQ(r.Delivered(), (Seqs{10, 12, 8202}));
    r.Feed(AudioPacket(8203), 5004);
    EXPECT_EQ(r.Delivered().back(), 8203);
}

TEST(RtpReceiver, RetransmissionFillsTheHoleWithTheMediaSsrc) {
    Rx r(1024);
    r.Feed(AudioPacket(100), 5000);
    r.Feed(AudioPacket(102), 5001);
    // RFC 4588: other SSRC, payload type and sequence number; the OSN first.
    RtpFields f;
    f.seq = 7;
    f.ts = 101 * 960;
    f.ssrc = 0xABCDEF;
    f.pt = 112;
    f.extension = {0xBE, 0xDE, 0, 1, 0x10, 0x22, 0, 0};
    // Payload is the original sequence number 101 as two bytes, then the original payload; the
    // delivered unit keeps only the last 2 bytes and takes kSsrc, while the RTX extension is
    // skipped.
    r.Feed(MakeRtp(f, {0, 101, 0, 101}), 5002, 1);
    EXPECT_EQ(r.Delivered(), (Seqs{100, 101, 102}));
    EXPECT_EQ(r.obs.units[1].ssrc, kSsrc);
    EXPECT_EQ(r.obs.units[1].bytes.size(), 2u);
    EXPECT_EQ(r.obs.units[1].payload_type, 112) << "the payload type stays as received";
}

TEST(RtpReceiver, PacketsWhoseHeaderRunsPastThemAreDropped) {
    LogCapture log;
    Rx r(1024);
    RtpFields f;
    f.seq = 5;
    // The extension's stated length runs past the 2-byte payload, so the header parse fails.
    f.extension = {0xBE, 0xDE, 0, 9};
    r.Feed(MakeRtp(f, {1, 2}), 5000);
    f.extension.clear();
    f.csrc_count = 0;
    // A retransmission leaving fewer than 2 bytes after its header.
    r.Feed(MakeRtp(f, {1}), 5001, 1);
    // Eleven bytes are fewer than the 12-byte fixed RTP header.
    Bytes eleven(11, 0x80);
    r.Feed(eleven, 5002);
    EXPECT_EQ(r.chn().stored_count(), 0);
    EXPECT_TRUE(r.Delivered().empty());
    RtpRecvStat stat;
    uint8_t loss = 0;
    EXPECT_EQ(r.rx.GetRecvStat(&stat, nullptr, kSsrc, &loss, nullptr, nullptr), 0);
    // None of the three packets is counted, so the receive statistics stay at zero.
    EXPECT_EQ(stat.packets_received, 0u);
    EXPECT_EQ(stat.payload_bytes, 0u);
    EXPECT_TRUE(log.Has(kLogDebug, "header past the packet"));
    EXPECT_EQ(r.rx.GetRecvStat(&stat, nullptr, 99, &loss, nullptr, nullptr), -1);
}

TEST(RtpReceiver, RttClampsAndNackRhythm) {
    struct Case {
        int32_t reported;
        int32_t used;
    };
    // Reported 0 gives 50, 800 gives 500, 5 gives 20 and 120 stays 120.
    for (const Case& c : {Case{0, 50}, Case{800, 500}, Case{5, 20}, Case{120, 120}}) {
        Rx r(1024);
        r.obs.rtt = c.reported;
        r.Feed(AudioPacket(1), 5000);
        EXPECT_EQ(r.chn().rtt(), c.used) << c.reported;
    }
    // RTT 100: a hole is NACKed at once and again every 150 ms while packets
    // keep coming, at most 11 times.
    Rx r(1024);
    r.Feed(AudioPacket(1), 10000);
    r.Feed(AudioPacket(3), 10001);  // hole 2
    uint64_t t = 10001;
    std::vector<uint64_t> nack_times = {t};
    size_t seen = r.obs.nacks.size();
    // One packet every 10 ms for at most 1800 ms, so re-NACKs of hole 2 can only be seen on 10 ms
    // steps, hence the 150 to 160 ms spacing checked below.
    for (uint16_t s = 4; s < 1000 && t < 10001 + 1800; ++s) {
        t += 10;
        r.Feed(AudioPacket(s), t);
        if (r.obs.nacks.size() > seen) {
            seen = r.obs.nacks.size();
            nack_times.push_back(t);
        }
    }
    ASSERT_GE(nack_times.size(), 2u);
    for (size_t i = 1; i < nack_times.size(); ++i) {
        EXPECT_GE(nack_times[i] - nack_times[i - 1], 150u);
        EXPECT_LE(nack_times[i] - nack_times[i - 1], 160u);
    }
    EXPECT_EQ(r.chn().nack_total(), nack_times.size());
    EXPECT_LE(r.chn().nack_total(), 11u);
}

TEST(RtpReceiver, HolesTimeOut) {
    // After max NACKs counted, the head gives the hole up.
    {
        Rx r(1024);
        r.obs.rtt = 20;
        r.Feed(AudioPacket(1), 10000);
        uint64_t t = 10000;
        for (uint16_t s = 3; s < 200 && r.Delivered().size() < 2; ++s) {
            // 31 ms exceeds 1.5 x 20 = 30 ms, so each new packet triggers a fresh NACK of hole 2
            // until the count reaches max_nack.
            t += 31;  // beyond 1.5 RTT between scans
            r.Feed(AudioPacket(s), t);
        }
        EXPECT_EQ(r.chn().nack_total(), 10u) << "NACK count 10 reaches max NACK";
        EXPECT_EQ(r.chn().timeouts(), 1u);
        // Seq 3 is delivered once hole 2 times out, and the loop stops there.
        EXPECT_EQ(r.Delivered()[1], 3);
    }
    // With a long RTT the wait since the last NACK gives up first.
    {
        Rx r(1024);
        r.obs.rtt = 500;
        r.Feed(AudioPacket(1), 10000);
        r.Feed(AudioPacket(3), 10010);
        r.Feed(AudioPacket(4), 10020);
        EXPECT_EQ(r.chn().nack_total(), 1u);
        r.Feed(AudioPacket(5), 10010 + 1400);         // 1400 + 750 > 2000: no second NACK
        r.Feed(AudioPacket(6), 10010 + 1400 + 1501);  // 1501 + 500 > 2000
        EXPECT_EQ(r.chn().timeouts(), 1u);
        EXPECT_EQ(r.Delivered(), (Seqs{1, 3, 4, 5, 6}));
    }
}

TEST(RtpReceiver, VideoStartUpHoldsPacketsAndRequestsKeyFrames) {
    Rx r(4096, 0);
    RtpFields f;
    f.ssrc = kSsrc;
    const Bytes slice = Nal(0x41, 50);
    uint64_t t = 20000;
    // Four P slices 400 ms apart, t = 20400 to 21600, with timestamps 3000 apart.
    for (uint16_t s = 1; s <= 4; ++s) {
        f.seq = s;
        f.ts = s * 3000;
        f.marker = true;
        r.Feed(MakeRtp(f, slice), t += 400);
    }
    EXPECT_EQ(r.obs.idr_requests, 4 + 1) << "one per stored packet, one more from 1000 ms on";
    EXPECT_TRUE(r.obs.units.empty()) << "nothing before SPS, PPS and IDR";
    f.seq = 5;
    f.ts = 15000;
    r.Feed(MakeRtp(f, StapA({Nal(0x67, 10), Nal(0x68, 4), Nal(0x65, 80)})), t += 10);
    // The single STAP-A carries all three key NAL types, so key_flags holds every flag.
    EXPECT_EQ(r.chn().key_flags(), kKeyAll);
    ASSERT_EQ(r.obs.units.size(), 5u) << "held slices go out first, then the key picture";
    EXPECT_EQ(r.obs.units[4].timestamp, 15000u);
}

TEST(RtpReceiver, StartUpKeepsOrderWhereverTheNumbersStart) {
    for (uint16_t base : {100, 30000, 65530}) {
        SCOPED_TRACE(base);
        Rx r(1024, 0);
        RtpFields f;
        f.ssrc = kSsrc;
        f.ts = 9000;
        const Bytes sps = Nal(0x67, 10), pps = Nal(0x68, 4), idr = Nal(0x65, 60);
        // PPS (base + 1) arrives before SPS (base); the expected unit is in sequence order, SPS,
        // PPS, IDR, so the held packets are sorted before unpacking.
        f.seq = static_cast<uint16_t>(base + 1);
        r.Feed(MakeRtp(f, pps), 5000);
        f.seq = base;
        r.Feed(MakeRtp(f, sps), 5001);
        f.seq = static_cast<uint16_t>(base + 2);
        f.marker = true;
        r.Feed(MakeRtp(f, idr), 5002);
        ASSERT_EQ(r.obs.units.size(), 1u);
        Bytes expected;
        for (const Bytes* n : {&sps, &pps, &idr}) {
            expected.insert(expected.end(), kStartCode.begin(), kStartCode.end());
            expected.insert(expected.end(), n->begin(), n->end());
        }
        EXPECT_EQ(r.obs.units[0].bytes, expected);
    }
}
