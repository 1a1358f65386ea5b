/*
 * Drives VideoRfc3984's packing side with synthetic access units and reads each packet back from
 * its bytes. Packer attaches a PackCollector, feeds NAL units behind start codes, and ShapeOf
 * classifies each collected packet as single, STAP-A or FU-A. Small units wait in the channel's
 * queue until a later access unit arrives. So most tests then feed kFlushUnit and check only the
 * packets before it.
 */
#include <gtest/gtest.h>

#include "base/tests/log_capture.h"
#include "rtp/rtp_h264.h"
#include "rtp/tests/rtp_test_support.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

// What one packet carries, read back from its bytes.
struct Shape {
    char form;  // 'S' single, 'A' STAP-A, 'F' FU-A
    int bytes;  // single: NAL unit length; STAP-A: unit count; FU-A: fragment bytes
    bool start = false, end = false;
    bool marker = false;
};

// For FU-A, the 2 header bytes are left out of bytes. For STAP-A the loop steps over each 2-byte
// size and its unit: sizes 700 and 600 give at = 1, 703, 1305, so the count is 2.
Shape ShapeOf(const Bytes& p) {
    const int extra = RtpHeaderExtraLength(p.data(), static_cast<int>(p.size()));
    const uint8_t* payload = p.data() + 12 + extra;
    const int length = static_cast<int>(p.size()) - 12 - extra;
    Shape s{'S', length};
    s.marker = RtpMarker(p.data());
    if ((payload[0] & 0x1F) == 28) {
        s.form = 'F';
        s.bytes = length - 2;
        s.start = payload[1] & 0x80;
        s.end = payload[1] & 0x40;
    } else if ((payload[0] & 0x1F) == 24) {
        s.form = 'A';
        s.bytes = 0;
        for (int at = 1; at + 2 <= length; at += 2 + ReadBe16(payload + at)) {
            ++s.bytes;
        }
    }
    return s;
}

struct Packer {
    // Feed passes ssrc 0x11223344, which must equal the param's chn_id or packing returns -1.
    explicit Packer(VideoChnParam param = PackParam()) {
        chn.SetPackObserver(&out);
        EXPECT_EQ(chn.InitChn(&param), 0);
    }
    // One access unit of the given NAL units.
    int Feed(std::initializer_list<Bytes> nals, uint32_t ts, int rotation = 0) {
        Bytes au;
        for (const auto& n : nals) {
            au.insert(au.end(), kStartCode.begin(), kStartCode.end());
            au.insert(au.end(), n.begin(), n.end());
        }
        return chn.VideoPackH264RawStm(au.data(), static_cast<int>(au.size()), ts, 0x11223344,
                                       rotation);
    }
    std::vector<Shape> Shapes() const {
        std::vector<Shape> v;
        for (const auto& p : out.packets) {
            v.push_back(ShapeOf(p.bytes));
        }
        return v;
    }
    VideoRfc3984 chn;
    PackCollector out;
};

// Larger than a packet's payload, so it leaves at once itself after pushing out what was queued.
const Bytes kFlushUnit = Nal(0x41, 1500);  // a next access unit that flushes the queue

}  // namespace

TEST(H264Pack, PacketFormsByUnitSize) {
    struct Case {
        const char* name;
        int max_pack_size;
        int mode;
        std::vector<int> units;       // NAL unit lengths of one access unit (P slices)
        std::vector<Shape> expected;  // before the flushing access unit's packets
    };
    // L is max_pack_size less the 12-byte RTP header, 1388. A unit of exactly L leaves at once;
    // smaller ones wait. 1390 bytes lose the 1-byte NAL header and split 1389 as 695 + 694. A
    // ninth queued unit flushes the first eight.
    const Case cases[] = {
        {"1388 = L: single at once", 1400, 2, {1388}, {{'S', 1388, 0, 0, true}}},
        {"1389 = L + 1: FU-A path, one fragment, goes single",
         1400,
         2,
         {1389},
         {{'S', 1389, 0, 0, true}}},
        {"1390: two FU-A fragments of 695 and 694",
         1400,
         2,
         {1390},
         {{'F', 695, true, false, false}, {'F', 694, false, true, true}}},
        {"1387: queued, leaves single with the next access unit",
         1400,
         2,
         {1387},
         {{'S', 1387, 0, 0, true}}},
        {"700 + 700: the second flushes, 13+700+700 > 1360: two singles",
         1400,
         2,
         {700, 700},
         {{'S', 700, 0, 0, false}, {'S', 700, 0, 0, true}}},
        {"700 + 600: one STAP-A", 1400, 2, {700, 600}, {{'A', 2, 0, 0, true}}},
        {"nine small units: the ninth flushes the first eight",
         1400,
         2,
         {50, 50, 50, 50, 50, 50, 50, 50, 50},
         {{'A', 8, 0, 0, false}, {'S', 50, 0, 0, true}}},
        {"mode 0: every unit single however long",
         1400,
         0,
         {1500, 30},
         {{'S', 1500, 0, 0, false}, {'S', 30, 0, 0, true}}},
    };
    for (const auto& c : cases) {
        Packer p(PackParam(c.max_pack_size, c.mode));
        std::vector<Bytes> nals;
        Bytes au;
        for (int n : c.units) {
            Bytes nal = Nal(0x41, static_cast<size_t>(n));
            au.insert(au.end(), kStartCode.begin(), kStartCode.end());
            au.insert(au.end(), nal.begin(), nal.end());
        }
        ASSERT_EQ(
            p.chn.VideoPackH264RawStm(au.data(), static_cast<int>(au.size()), 3000, 0x11223344, 0),
            0)
            << c.name;
        // Only the packets before the flushing unit's own are checked; they all carry the first
        // unit's time stamp, 3000.
        p.Feed({kFlushUnit}, 6000);
        auto shapes = p.Shapes();
        // The flushing unit itself is last (one or two packets).
        ASSERT_GE(shapes.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            SCOPED_TRACE(std::string(c.name) + " packet " + std::to_string(i));
            EXPECT_EQ(shapes[i].form, c.expected[i].form);
            EXPECT_EQ(shapes[i].bytes, c.expected[i].bytes);
            EXPECT_EQ(shapes[i].start, c.expected[i].start);
            EXPECT_EQ(shapes[i].end, c.expected[i].end);
            EXPECT_EQ(shapes[i].marker, c.expected[i].marker);
            EXPECT_EQ(p.out.packets[i].timestamp, 3000u);
            EXPECT_EQ(RtpTimestamp(p.out.packets[i].bytes.data()), 3000u);
            EXPECT_LE(p.out.packets[i].bytes.size(), c.mode == 2 ? 1401u + 12 : 2048u);
        }
    }
}

// The slice loses its 1-byte header, and 2999 bytes split as 1000, 1000 and 999. That header byte
// followed by each fragment's data rebuilds the unit exactly.
TEST(H264Pack, IdrSliceOf3000BytesInThreeFragments) {
    Packer p;
    const Bytes idr = Nal(0x65, 3000);
    p.Feed({idr}, 90000);
    ASSERT_EQ(p.out.packets.size(), 3u);
    Bytes rebuilt = {idr[0]};
    const int sizes[] = {1000, 1000, 999};
    for (int i = 0; i < 3; ++i) {
        const Bytes& pkt = p.out.packets[i].bytes;
        Shape s = ShapeOf(pkt);
        EXPECT_EQ(s.form, 'F');
        EXPECT_EQ(s.bytes, sizes[i]);
        EXPECT_EQ(s.start, i == 0);
        EXPECT_EQ(s.end, i == 2);
        EXPECT_EQ(s.marker, i == 2);
        EXPECT_EQ(pkt[12], 0x60 | 28);  // NRI of the IDR slice, F = 0
        EXPECT_EQ(pkt[13] & 0x1F, 5);
        rebuilt.insert(rebuilt.end(), pkt.begin() + 14, pkt.end());
    }
    EXPECT_EQ(rebuilt, idr);
}

TEST(H264Pack, ParameterSetsAndSliceLeaveAsOneStapAWithTheNextAccessUnit) {
    Packer p;
    const Bytes sps = Nal(0x67, 10), pps = Nal(0x68, 4), slice = Nal(0x21, 500);
    // All three fit one STAP-A, so nothing leaves until the next access unit. The STAP-A keeps the
    // time stamp 1000; the flushing unit has 4000.
    p.Feed({sps, pps, slice}, 1000);
    EXPECT_TRUE(p.out.packets.empty()) << "all three wait in the queue";
    p.Feed({kFlushUnit}, 4000);
    ASSERT_GE(p.out.packets.size(), 2u);
    const Bytes& stap = p.out.packets[0].bytes;
    EXPECT_TRUE(RtpMarker(stap.data())) << "the marker of the P slice";
    EXPECT_EQ(stap[12], 0x60 | 24) << "NRI the highest of the three";
    EXPECT_EQ(Bytes(stap.begin() + 12, stap.end()), StapA({sps, pps, slice}));
    EXPECT_EQ(RtpTimestamp(stap.data()), 1000u);
    EXPECT_EQ(RtpTimestamp(p.out.packets[1].bytes.data()), 4000u);
}

TEST(H264Pack, HeaderFieldsAndSequenceNumbersAcrossTheWrap) {
    // In mode 0 each 20-byte unit leaves at once as one single packet. So 65538 units give 65538
    // packets, and the sequence runs 65535, 0, 1.
    Packer p(PackParam(1400, 0));
    const Bytes unit = Nal(0x41, 20);
    for (uint32_t i = 0; i < 65538; ++i) {
        p.Feed({unit}, i * 3000);
    }
    ASSERT_EQ(p.out.packets.size(), 65538u);
    EXPECT_EQ(RtpSequence(p.out.packets[0].bytes.data()), 0);
    EXPECT_EQ(RtpSequence(p.out.packets[65535].bytes.data()), 65535);
    EXPECT_EQ(RtpSequence(p.out.packets[65536].bytes.data()), 0);
    EXPECT_EQ(RtpSequence(p.out.packets[65537].bytes.data()), 1);
    const Bytes& first = p.out.packets[0].bytes;
    EXPECT_EQ(first[0], 0x80) << "version 2, no padding, extension or CSRC";
    EXPECT_EQ(first[1], 0x80 | 102);
    EXPECT_EQ(RtpSsrc(first.data()), 0x11223344u);
    EXPECT_EQ(p.out.last_chn_id, 0x11223344u);
    H264ChnStat stat;
    p.chn.GetStatistics(&stat);
    // kMarkerSent is a 64-bit running total. Each GetStatistics clears the since-read word, so the
    // second read gives 0.
    EXPECT_EQ(stat.Get64(H264ChnStat::kMarkerSent), 65538u);
    EXPECT_EQ(stat.word[H264ChnStat::kMarkerSentSinceRead], 65538u);
    p.chn.GetStatistics(&stat);
    EXPECT_EQ(stat.word[H264ChnStat::kMarkerSentSinceRead], 0u);
}

// With transport sequence as peer id 2 and orientation as peer id 3, the STAP-A led by the SPS and
// both IDR fragments carry 4 + (3 + 2 padded to 8) = 12 bytes. The P slice carries 4 + (3 + 1
// padding) = 8.
TEST(H264Pack, NegotiatedExtensionsInEveryForm) {
    VideoChnParam param = PackParam();
    param.ext_flags = (1u << RtpExtTransportSeq) | (1u << RtpExtVideoRotation);
    param.ext_ids[RtpExtTransportSeq] = 2;
    param.ext_ids[RtpExtVideoRotation] = 3;
    Packer p(param);
    const Bytes sps = Nal(0x67, 10), pps = Nal(0x68, 4);
    p.Feed({sps, pps, Nal(0x65, 2000)}, 1000);  // STAP-A (SPS first), then two fragments
    p.Feed({Nal(0x41, 1388)}, 2000);            // single P slice: no orientation element
    // SPS and PPS leave as a STAP-A ahead of the IDR fragments within the same call, and the
    // 1388-byte slice leaves at once, so four packets come out with no flushing unit.
    ASSERT_EQ(p.out.packets.size(), 4u);
    const int expected_ext[] = {12, 12, 12, 8};
    for (size_t i = 0; i < 4; ++i) {
        const Bytes& pkt = p.out.packets[i].bytes;
        SCOPED_TRACE(i);
        EXPECT_TRUE(RtpHasExtension(pkt.data()));
        EXPECT_EQ(RtpHeaderExtraLength(pkt.data(), static_cast<int>(pkt.size())), expected_ext[i]);
        EXPECT_EQ(ReadBe16(pkt.data() + 12), 0xBEDE);
        EXPECT_EQ(pkt[16], 0x21);  // transport sequence, peer id 2
        // The 0xBEDE header at 12 is followed at 16 by element header 0x21 (id 2, length field 1)
        // and its 2-byte value at 17.
        EXPECT_EQ(ReadBe16(pkt.data() + 17), RtpSequence(pkt.data()));
        if (expected_ext[i] == 12) {
            EXPECT_EQ(pkt[19], 0x30);  // orientation, peer id 3
        }
    }
    EXPECT_EQ(ShapeOf(p.out.packets[0].bytes).form, 'A');
    EXPECT_EQ(ShapeOf(p.out.packets[1].bytes).form, 'F');
}

TEST(H264Pack, InputsAndSettingsRefused) {
    LogCapture log;
    VideoRfc3984 chn;
    VideoChnParam param = PackParam();
    param.chn_type = 3;
    // Initialization returns -1 for an unknown chn_type or a null param, and -3 for max_pack_size
    // 13 or 2049. 2048 is accepted with an info-level note.
    EXPECT_EQ(chn.InitChn(&param), -1);
    EXPECT_EQ(chn.InitChn(nullptr), -1);
    param = PackParam(13);
    EXPECT_EQ(chn.InitChn(&param), -3);
    param = PackParam(2049);
    EXPECT_EQ(chn.InitChn(&param), -3);
    param = PackParam(2048);
    EXPECT_EQ(chn.InitChn(&param), 0);
    EXPECT_TRUE(log.Has(kLogInfo, "max_pack_size 2048 is too big"));

    Packer p;
    const uint8_t au[] = {0, 0, 0, 1, 0x41, 1, 2, 3};
    // Packing returns -1 for an ssrc other than the channel's, and -2 for input that holds only a
    // start code.
    EXPECT_EQ(p.chn.VideoPackH264RawStm(au, sizeof(au), 1, 0x999, 0), -1);
    EXPECT_EQ(p.chn.VideoPackH264RawStm(au, 4, 1, 0x11223344, 0), -2);
    // Without any start code the whole input is one NAL unit.
    const uint8_t bare[] = {0x41, 9, 8, 7, 6, 5};
    EXPECT_EQ(p.chn.VideoPackH264RawStm(bare, sizeof(bare), 1, 0x11223344, 0), 0);
    p.Feed({kFlushUnit}, 2);
    ASSERT_FALSE(p.out.packets.empty());
    EXPECT_EQ(Bytes(p.out.packets[0].bytes.begin() + 12, p.out.packets[0].bytes.end()),
              Bytes(bare, bare + sizeof(bare)));
    // A 3-byte start code inside the access unit.
    const uint8_t three[] = {0, 0, 1, 0x41, 5, 5, 0, 0, 1, 0x41, 6, 6};
    Packer q;
    // 3-byte start codes split two 3-byte units, which leave together as one STAP-A.
    q.chn.VideoPackH264RawStm(three, sizeof(three), 1, 0x11223344, 0);
    q.Feed({kFlushUnit}, 2);
    ASSERT_FALSE(q.out.packets.empty());
    EXPECT_EQ(Bytes(q.out.packets[0].bytes.begin() + 12, q.out.packets[0].bytes.end()),
              StapA({{0x41, 5, 5}, {0x41, 6, 6}}));

    // No payload type: nothing can be packed.
    VideoChnParam no_pt = PackParam();
    no_pt.payload_type = 0;
    Packer r(no_pt);
    // The channel initializes with payload type 0, but VideoRtpProcess then refuses with -11.
    EXPECT_EQ(r.chn.VideoRtpProcess(bare, sizeof(bare), 1, 1, 0), -11);
}
