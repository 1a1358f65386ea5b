/*
 * Checks the H.264 unpack channel (VideoRfc3984) end to end: RTP packets built by MakeRtp go
 * through VideoUnPackRtp, and the UnpackCollector observer records each Annex B access unit and
 * each key-frame request. The Unpacker helper owns one channel with its collector and wraps packet
 * building, so each test only gives sequence number, timestamp, marker and payload. The tests
 * cover STAP-A and FU-A reassembly, marker-driven unit boundaries, loss handling with waiting for
 * a key unit, stored parameter sets, invalid packets and key-unit flag analysis.
 */
#include <gtest/gtest.h>

#include "base/tests/log_capture.h"
#include "rtp/rtp_h264.h"
#include "rtp/tests/rtp_test_support.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

// The sizes show up again in kParamSetLengths, so changing them changes the expected packed value
// in the first test.
const Bytes kSps = Nal(0x67, 12);
const Bytes kPps = Nal(0x68, 5);
const Bytes kIdr = Nal(0x65, 300);

// Builds the expected unit bytes by putting kStartCode in front of each NAL in the given order, as
// the channel emits them.
Bytes AnnexB(std::initializer_list<Bytes> nals) {
    Bytes out;
    for (const auto& n : nals) {
        out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

struct Unpacker {
    // The observer is registered before InitChn and before any packet is fed, so every unit and
    // IDR request the channel produces is recorded in `out`.
    Unpacker() {
        chn.SetUnpackObserver(&out);
        VideoChnParam p = UnpackParam();
        EXPECT_EQ(chn.InitChn(&p), 0);
    }
    // Only seq, ts and marker are overwritten in the caller's RtpFields, so padding or extension
    // set by a test stay in place; the return value is VideoUnPackRtp's result code unchanged.
    int Feed(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload, RtpFields f = {}) {
        f.seq = seq;
        f.ts = ts;
        f.marker = marker;
        Bytes packet = MakeRtp(f, payload);
        return chn.VideoUnPackRtp(packet.data(), static_cast<int>(packet.size()));
    }
    // A key picture as STAP-A(SPS, PPS) then the IDR slice alone.
    void Start(uint16_t seq, uint32_t ts) {
        EXPECT_EQ(Feed(seq, ts, false, StapA({kSps, kPps})), 0);
        EXPECT_EQ(Feed(seq + 1, ts, true, kIdr), 0);
    }
    // Test code reads counters through word[] and Get64 by H264ChnStat index constants.
    const H264ChnStat& stat() const { return chn.statistics(); }
    VideoRfc3984 chn;
    UnpackCollector out;
};

}  // namespace

TEST(H264Unpack, StapAOfParameterSetsAndIdrIsOneUnitWithItsTimestamp) {
    Unpacker u;
    EXPECT_EQ(u.Feed(500, 9000, true, StapA({kSps, kPps, kIdr})), 0);
    ASSERT_EQ(u.out.units.size(), 1u);
    EXPECT_EQ(u.out.units[0].bytes, AnnexB({kSps, kPps, kIdr}));
    EXPECT_EQ(u.out.units[0].timestamp, 9000u);
    EXPECT_EQ(u.out.units[0].ssrc, 0x11223344u);
    EXPECT_EQ(u.out.units[0].payload_type, 102);
    // The STAP-A already carried SPS and PPS, so nothing is prepended and the counter stays at
    // zero.
    EXPECT_EQ(u.stat().word[H264ChnStat::kParamSetsPrepended], 0u) << "in-band sets not repeated";
    // SPS length in the high byte, PPS length in the low byte: (12 << 8) | 5 = 3072 + 5 = 3077.
    EXPECT_EQ(u.stat().word[H264ChnStat::kParamSetLengths], (12u << 8) | 5u);
    // The next IDR slice opening a unit gets the stored sets in front.
    EXPECT_EQ(u.Feed(501, 12000, true, kIdr), 0);
    ASSERT_EQ(u.out.units.size(), 2u);
    EXPECT_EQ(u.out.units[1].bytes, AnnexB({kSps, kPps, kIdr}));
    EXPECT_EQ(u.out.units[1].timestamp, 12000u);
    EXPECT_EQ(u.stat().word[H264ChnStat::kParamSetsPrepended], 1u);
    EXPECT_EQ(u.stat().Get64(H264ChnStat::kUnitsOut), 2u);
    EXPECT_EQ(u.stat().word[H264ChnStat::kStapTakenApart], 1u);
}

TEST(H264Unpack, EachUnitIsOnePictureCompletedByItsMarker) {
    Unpacker u;
    u.Start(1, 3000);
    // A picture of four slices: the unit leaves with the marker packet, at
    // once, with its own time stamp.
    const Bytes s1 = Nal(0x41, 80), s2 = Nal(0x41, 90), s3 = Nal(0x41, 70);
    EXPECT_EQ(u.Feed(3, 6000, false, s1), 0);
    EXPECT_EQ(u.Feed(4, 6000, false, s2), 0);
    // FU-A start and end fragments of one P slice; the FU header 0x41 is rebuilt as the NAL header
    // in front of the 50 + 40 fragment bytes, giving the 91-byte `fu` expected below.
    EXPECT_EQ(u.Feed(5, 6000, false, FuA(0x41, true, false, Bytes(50, 1))), 0);
    EXPECT_EQ(u.Feed(6, 6000, false, FuA(0x41, false, true, Bytes(40, 2))), 0);
    EXPECT_EQ(u.out.units.size(), 1u) << "nothing leaves before the marker";
    EXPECT_EQ(u.Feed(7, 6000, true, s3), 0);
    ASSERT_EQ(u.out.units.size(), 2u);
    Bytes fu = {0x41};
    fu.insert(fu.end(), 50, 1);
    fu.insert(fu.end(), 40, 2);
    EXPECT_EQ(u.out.units[1].bytes, AnnexB({s1, s2, fu, s3}));
    EXPECT_EQ(u.out.units[1].timestamp, 6000u);
    EXPECT_EQ(u.stat().word[H264ChnStat::kFuCompleted], 1u);
}

TEST(H264Unpack, LossWaitsForAKeyUnitAndAnIdrInFuAEndsIt) {
    LogCapture log;
    Unpacker u;
    u.Start(8, 1000);
    ASSERT_EQ(u.out.units.size(), 1u);
    // Seq 9 was the IDR of Start, so 10 follows without a gap and its unit leaves at once.
    EXPECT_EQ(u.Feed(10, 2000, true, Nal(0x41, 60)), 0);
    EXPECT_EQ(u.Feed(11, 3000, false, Nal(0x41, 60)), 0);  // opens a unit that 12 would close
    // 12 lost; 13 is a P slice: one lost packet, a key-frame request, dropped.
    EXPECT_EQ(u.Feed(13, 4000, true, Nal(0x41, 60)), -2);
    // pre_seq_num is the last received sequence number and CurSeqNum the current one; 13 - 11 - 1
    // = 1 lost.
    EXPECT_TRUE(log.Has(kLogInfo, "lost 1 packets, pre_seq_num(11), CurSeqNum(13)"));
    EXPECT_EQ(u.out.idr_requests, 1);
    EXPECT_TRUE(u.chn.waiting_for_key_frame());
    EXPECT_EQ(u.stat().word[H264ChnStat::kLostTotal], 1u);
    EXPECT_EQ(u.stat().word[H264ChnStat::kWaitStarts], 1u);
    EXPECT_EQ(u.stat().word[H264ChnStat::kKeyFrameRequests], 1u);
    // A P slice while waiting is dropped without a further request.
    EXPECT_EQ(u.Feed(14, 5000, true, Nal(0x41, 60)), -2);
    EXPECT_EQ(u.out.idr_requests, 1);
    // An IDR slice in FU-A ends the waiting at its start fragment.
    const Bytes idr = Nal(0x65, 201);
    // The 201-byte IDR is split after its header byte: bytes 1 to 100 in the start fragment, bytes
    // 101 to 200 in the end fragment.
    EXPECT_EQ(
        u.Feed(15, 6000, false, FuA(0x65, true, false, Bytes(idr.begin() + 1, idr.begin() + 101))),
        0);
    EXPECT_FALSE(u.chn.waiting_for_key_frame());
    EXPECT_EQ(u.Feed(16, 6000, true, FuA(0x65, false, true, Bytes(idr.begin() + 101, idr.end()))),
              0);
    ASSERT_EQ(u.out.units.size(), 3u) << "the unit open at the loss is discarded";
    // The unit of timestamp 3000 opened by seq 11 never reaches the collector; the one before it
    // is still the 2000 unit.
    EXPECT_EQ(u.out.units[1].timestamp, 2000u);
    EXPECT_EQ(u.out.units[2].bytes, AnnexB({kSps, kPps, idr}));
    EXPECT_EQ(u.out.units[2].timestamp, 6000u);
}

TEST(H264Unpack, FragmentFaults) {
    struct Step {
        uint16_t seq;
        bool marker;
        Bytes payload;
        int result;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int idr_requests;
        bool waiting;
        std::vector<Bytes> units;  // after the key picture of Start()
    };
    const Bytes a = Nal(0x41, 41), b = Nal(0x41, 31);
    // Copies bytes [from, to) of a NAL; callers start at 1 because FuA supplies the NAL header
    // byte itself.
    auto frag = [](const Bytes& nal, size_t from, size_t to) {
        return Bytes(nal.begin() + static_cast<long>(from), nal.begin() + static_cast<long>(to));
    };
    const Case cases[] = {
        {"an end fragment without its start: -20, request, waiting",
         {{3, true, FuA(0x41, false, true, Bytes(10, 3)), -20}},
         1,
         true,
         {}},
        {"a start while another unit is open abandons the old one",
         {{3, false, FuA(0x41, true, false, frag(b, 1, 11)), 0},
          {4, false, FuA(0x41, true, false, frag(a, 1, 21)), 0},
          {5, true, FuA(0x41, false, true, frag(a, 21, 41)), 0}},
         0,
         false,
         {a}},
        {"loss inside an open unit: -1 and waiting",
         {{3, false, FuA(0x41, true, false, frag(a, 1, 21)), 0},
          {5, true, FuA(0x41, false, true, frag(a, 21, 41)), -2}},
         1,
         true,
         {}},
        {"an IDR middle fragment without its start still waits again",
         {{4, false, FuA(0x65, false, false, Bytes(30, 5)), -20},
          {5, true, FuA(0x41, false, true, Bytes(10, 6)), -2}},
         2,
         true,
         {}},
        {"an empty fragment: -5 and a request",
         {{3, true, FuA(0x41, true, true, {}), -5}},
         1,
         false,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh channel per case; Start uses seq 1 and 2, so a step at seq 3 continues without
        // loss and a first step at seq 4 leaves seq 3 missing.
        Unpacker u;
        u.Start(1, 1000);
        for (const auto& s : c.steps) {
            EXPECT_EQ(u.Feed(s.seq, 2000, s.marker, s.payload), s.result) << "seq " << s.seq;
        }
        EXPECT_EQ(u.out.idr_requests, c.idr_requests);
        EXPECT_EQ(u.chn.waiting_for_key_frame(), c.waiting);
        // The first recorded unit is always the key picture from Start, so case units are compared
        // from index 1.
        ASSERT_EQ(u.out.units.size(), 1 + c.units.size());
        for (size_t i = 0; i < c.units.size(); ++i) {
            EXPECT_EQ(u.out.units[1 + i].bytes, AnnexB({c.units[i]}));
        }
    }
}

TEST(H264Unpack, StoredParameterSetsAndInvalidPackets) {
    LogCapture log;
    Unpacker u;
    // The second key-picture packet lands on 65535, so the next seq 0 checks that the 16-bit wrap
    // is not counted as loss.
    u.Start(65534, 1000);  // 65534, 65535
    // 65535 then 0: no loss. A large SPS is passed on but not stored.
    const Bytes big_sps = Nal(0x67, 100);
    EXPECT_EQ(u.Feed(0, 2000, false, big_sps), 0);
    EXPECT_EQ(u.Feed(1, 2000, true, kIdr), 0);
    EXPECT_EQ(u.stat().word[H264ChnStat::kLostTotal], 0u);
    ASSERT_EQ(u.out.units.size(), 2u);
    EXPECT_EQ(u.out.units[1].bytes, AnnexB({big_sps, kIdr}));
    EXPECT_EQ(u.Feed(2, 3000, true, kIdr), 0);
    // The stored SPS is still the 12-byte kSps from Start, so the 100-byte SPS was not stored.
    EXPECT_EQ(u.out.units[2].bytes, AnnexB({kSps, kPps, kIdr})) << "the stored SPS stays in use";

    // Header and padding only: invalid, without a log line.
    log.Clear();
    RtpFields padded;
    padded.padding = 4;
    // The payload is empty and only the 4 padding bytes follow the header.
    EXPECT_EQ(u.Feed(3, 4000, true, {}, padded), -3);
    EXPECT_FALSE(log.Has(kLogError, "unknow rtp"));
    EXPECT_EQ(u.stat().word[H264ChnStat::kInvalidPackets], 1u);
    // One payload byte: invalid, with its line.
    EXPECT_EQ(u.Feed(4, 4000, true, {0x41}), -3);
    EXPECT_TRUE(log.Has(kLogError, "unknow rtp with padding"));
    // An extension running past the packet: invalid, nothing read past it.
    RtpFields long_ext;
    long_ext.extension = {0xBE, 0xDE, 0, 40};
    EXPECT_EQ(u.Feed(5, 4000, true, Nal(0x41, 20), long_ext), -3);
    // One count each for the padding-only packet, the one-byte payload and the overlong extension.
    EXPECT_EQ(u.stat().word[H264ChnStat::kInvalidPackets], 3u);
    EXPECT_EQ(u.out.units.size(), 3u);
}

TEST(H264Unpack, StapASizePastThePacketKeepsTheUnitsBefore) {
    Unpacker u;
    u.Start(1, 1000);
    const Bytes s1 = Nal(0x06, 10);  // SEI
    Bytes stap = StapA({s1, Nal(0x41, 20)});
    // Cutting 5 bytes leaves the second aggregated NAL shorter than its size field says.
    stap.resize(stap.size() - 5);  // the second unit's size now runs past the end
    // The SEI before the bad size stays in the open unit, and seq 4 with the marker completes that
    // unit with its own slice.
    EXPECT_EQ(u.Feed(3, 2000, false, stap), -2);
    EXPECT_EQ(u.out.idr_requests, 1);
    EXPECT_EQ(u.stat().word[H264ChnStat::kKeyFrameRequests], 1u);
    EXPECT_EQ(u.Feed(4, 2000, true, Nal(0x41, 20)), 0);
    ASSERT_EQ(u.out.units.size(), 2u);
    EXPECT_EQ(u.out.units[1].bytes, AnnexB({s1, Nal(0x41, 20)}));

    // The key-unit analysis stops there too.
    Bytes packet = MakeRtp({}, StapA({kSps, kPps}));
    uint8_t flags = 0;
    u.chn.H264AnalyseKeyNal(packet.data(), static_cast<int>(packet.size()), &flags);
    // H264AnalyseKeyNal assigns the flags rather than OR-ing them, so the second call below starts
    // from a fresh result.
    EXPECT_EQ(flags, kKeySps | kKeyPps);
    // Dropping the last byte cuts the PPS, so analysis stops at its size field and only the SPS
    // flag remains.
    packet.resize(packet.size() - 1);
    u.chn.H264AnalyseKeyNal(packet.data(), static_cast<int>(packet.size()), &flags);
    EXPECT_EQ(flags, kKeySps);
}

TEST(H264Unpack, KeyUnitFlags) {
    struct Case {
        const char* name;
        Bytes payload;
        uint8_t flags;
    };
    const Case cases[] = {
        {"SPS", kSps, kKeySps},
        {"PPS", kPps, kKeyPps},
        {"IDR", kIdr, kKeyIdr},
        {"delimiter of an I picture", {0x09, 0x10}, kKeyIdr},
        {"delimiter of a P picture", {0x09, 0x30}, 0},
        {"P slice", Nal(0x41, 30), 0},
        {"STAP-A of SPS, PPS, IDR", StapA({kSps, kPps, kIdr}), kKeyAll},
        {"FU-A of an IDR slice, middle", FuA(0x65, false, false, {1, 2}), kKeyIdr},
        {"FU-A of a P slice", FuA(0x41, true, false, {1, 2}), 0},
        {"one byte", {0x67}, 0},
    };
    VideoRfc3984 chn;
    for (const auto& c : cases) {
        Bytes packet = MakeRtp({}, c.payload);
        // 0xFF makes a case that expects 0 fail unless the call writes every flag bit.
        uint8_t flags = 0xFF;
        chn.H264AnalyseKeyNal(packet.data(), static_cast<int>(packet.size()), &flags);
        EXPECT_EQ(flags, c.flags) << c.name;
    }
}

TEST(H264Unpack, OrientationExtensionGoesWithTheUnit) {
    Unpacker u;
    RtpFields f;
    f.extension = {0xBE, 0xDE, 0, 1, 0x40, 0x01, 0, 0};  // own id 4 (identity), 90 degrees
    EXPECT_EQ(u.Feed(1, 1000, true, StapA({kSps, kPps, kIdr}), f), 0);
    ASSERT_EQ(u.out.units.size(), 1u);
    EXPECT_EQ(u.out.units[0].extra, 1);
    EXPECT_EQ(u.stat().word[H264ChnStat::kRotation], 1u);
}

TEST(H264Unpack, StartUpWithoutParameterSetsStillAssembles) {
    // The receive queue holds a video stream until it has seen SPS, PPS and
    // IDR; the channel itself starts with no waiting.
    Unpacker u;
    // A P slice with no earlier SPS, PPS or loss leaves as its own unit, without a key-frame
    // request step in front.
    EXPECT_EQ(u.Feed(7, 1000, true, Nal(0x41, 30)), 0);
    ASSERT_EQ(u.out.units.size(), 1u);
    EXPECT_EQ(u.out.units[0].bytes, AnnexB({Nal(0x41, 30)}));
}
