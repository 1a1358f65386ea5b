// The H.264 channel against independent references: our packets depayloaded
// and decoded by GStreamer (rtph264depay, avdec_h264) and dissected by
// tshark; GStreamer's rtph264pay packets assembled by our channel and decoded
// by libavcodec; both compared picture by picture with ffmpeg's own decode
// of the clip.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "peers/process.h"
#include "rtp/rtp_h264.h"
#include "rtp/tests/h264_media.h"
#include "rtp/tests/rtp_test_support.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

// The destination UDP port in the pcap; GStreamer's pcapparse and tshark's decode-as both select
// packets by it.
constexpr uint16_t kPort = 5004;

// tshark's output of a command, or "" when it failed.
std::string Tshark(const peers::TempDir& dir, std::vector<std::string> args) {
    // stdout goes to a file in dir and is read back whole, and stderr is dropped. Any nonzero
    // status from Run yields "", which the caller asserts against.
    const std::string out = dir.File("tshark.txt");
    args.insert(args.begin(), "/usr/bin/tshark");
    peers::ProcessOptions to_file;
    to_file.out = peers::Sink::File(out);
    to_file.err = peers::Sink::Discard();
    if (peers::Run(args, std::chrono::seconds(120), to_file) != 0) {
        return "";
    }
    Bytes text = peers::ReadFile(out);
    return std::string(text.begin(), text.end());
}

struct PackCase {
    const char* name;
    int slices;
    bool extensions;
};

// Lets gtest name a case by its name alone.
void PrintTo(const PackCase& c, std::ostream* os) {
    *os << c.name;
}

class OurPackets : public ::testing::TestWithParam<PackCase> {};

// Packs ffmpeg's 300 access units 3000 ticks of 90 kHz apart (30 frames a second) and writes them
// to a pcap. GStreamer's depayload and decode must match ffmpeg's decode byte for byte, picture by
// picture.
TEST_P(OurPackets, DecodeInGStreamerAndDissectInTshark) {
    const PackCase& c = GetParam();
    peers::TempDir dir;
    Clip clip;
    ASSERT_TRUE(MakeClip(dir, "clip", c.slices, &clip));
    const std::vector<Bytes> units = SplitAccessUnits(peers::ReadFile(clip.h264));
    ASSERT_EQ(units.size(), 300u);

    VideoChnParam param = PackParam();
    // The distinct peer ids 5 and 3 let tshark's listing below tell the two elements apart.
    if (c.extensions) {
        param.ext_flags = (1u << RtpExtTransportSeq) | (1u << RtpExtVideoRotation);
        param.ext_ids[RtpExtTransportSeq] = 5;
        param.ext_ids[RtpExtVideoRotation] = 3;
    }
    VideoRfc3984 chn;
    PackCollector out;
    chn.SetPackObserver(&out);
    ASSERT_EQ(chn.InitChn(&param), 0);
    uint32_t ts = 123456;
    for (const auto& unit : units) {
        ASSERT_EQ(chn.VideoPackH264RawStm(unit.data(), static_cast<int>(unit.size()), ts,
                                          param.chn_id, 0),
                  0);
        ts += 3000;
    }
    // Small queued units leave only with the next access unit: an access
    // unit delimiter, which decodes to nothing.
    const uint8_t delimiter[] = {0, 0, 0, 1, 0x09, 0xF0};
    chn.VideoPackH264RawStm(delimiter, sizeof(delimiter), ts, param.chn_id, 0);
    std::vector<Bytes> packets;
    for (const auto& p : out.packets) {
        packets.push_back(p.bytes);
    }
    const std::string pcap = dir.File("ours.pcap");
    ASSERT_TRUE(WritePcap(pcap, packets, kPort));

    const std::string decoded = dir.File("gst.yuv");
    ASSERT_EQ(RunGstLaunch({"filesrc", "location=" + pcap, "!", "pcapparse",
                            "dst-port=" + std::to_string(kPort), "!",
                            "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
                            "payload=102",
                            "!", "rtph264depay", "!", "avdec_h264", "!", "video/x-raw,format=I420",
                            "!", "filesink", "location=" + decoded},
                           120),
              0);
    // Pictures are split at 640 × 360 × 3 / 2 = 345600 bytes.
    const auto ours = SplitFrames(peers::ReadFile(decoded), clip.FrameBytes());
    const auto reference = SplitFrames(peers::ReadFile(clip.yuv), clip.FrameBytes());
    ASSERT_EQ(reference.size(), 300u);
    ASSERT_EQ(ours.size(), 300u);
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_TRUE(ours[i] == reference[i]) << "picture " << i;
    }

    // tshark: every packet RTP with H.264 inside, none malformed or in error; all three
    // packet forms present; the extension as laid out.
    const std::string decode_as = "udp.port==" + std::to_string(kPort) + ",rtp";
    const std::string fields = Tshark(dir, {"-r", pcap,
                                            "-d", decode_as,
                                            "-d", "rtp.pt==102,h264",
                                            "-T", "fields",
                                            "-E", "separator=;",
                                            "-e", "rtp.seq",
                                            "-e", "h264.nal_unit_hdr",
                                            "-e", "rtp.ext.profile",
                                            "-e", "rtp.ext.rfc5285.id",
                                            "-e", "rtp.ext.rfc5285.len",
                                            "-e", "_ws.malformed",
                                            "-e", "_ws.expert.severity"});
    ASSERT_FALSE(fields.empty());
    std::istringstream lines(fields);
    std::string line;
    size_t count = 0;
    std::set<int> forms;
    int with_orientation = 0;
    while (std::getline(lines, line)) {
        ++count;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string item;
        while (std::getline(ss, item, ';')) {
            f.push_back(item);
        }
        // Padding to seven fields turns missing trailing fields into empty strings.
        f.resize(7);
        SCOPED_TRACE(line);
        EXPECT_TRUE(f[5].empty()) << "malformed";
        // Slice data is "not decoded yet" (a warning); nothing may be an error.
        EXPECT_EQ(f[6].find("8388608"), std::string::npos) << "expert error";
        ASSERT_FALSE(f[1].empty());
        // A single NAL unit packet lists the unit's own type, so every type other than 24 or 28 is
        // recorded as 1.
        const int first_type = std::stoi(f[1]);  // the first NAL unit type tshark lists
        forms.insert(first_type == 24 || first_type == 28 ? first_type : 1);
        if (c.extensions) {
            EXPECT_EQ(f[2], "0xbede");
            // Transport sequence (id 5, 2 data bytes) always; the
            // orientation (id 3, 1 data byte) on key units. tshark lists
            // data lengths (the length field + 1).
            EXPECT_EQ(f[3].substr(0, 1), "5");
            EXPECT_EQ(f[4].substr(0, 1), "2");
            // A second id means orientation is present too, and only exactly "5,3" with lengths
            // "2,1" passes.
            if (f[3].size() > 1) {
                EXPECT_EQ(f[3], "5,3");
                EXPECT_EQ(f[4], "2,1");
                ++with_orientation;
            }
        } else {
            EXPECT_TRUE(f[2].empty());
        }
    }
    // One output line per written packet shows tshark read every packet.
    EXPECT_EQ(count, packets.size());
    EXPECT_TRUE(forms.count(24) && forms.count(28)) << "STAP-A and FU-A packets";
    // Whole pictures of one slice are larger than a packet; slices of a
    // quarter picture often fit one.
    if (c.slices > 1) {
        EXPECT_EQ(forms.count(1), 1u) << "single NAL unit packets";
    }
    if (c.extensions) {
        // 300 pictures with a key frame every 60 give five IDR pictures; the bound expects at
        // least two orientation-bearing packets from each.
        EXPECT_GE(with_orientation, 5 * 2) << "every fragment of the five IDR pictures";
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, OurPackets,
                         ::testing::Values(PackCase{"OneSlice", 1, false},
                                           PackCase{"FourSlicesWithExtensions", 4, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct PayCase {
    const char* name;
    int slices;
    std::vector<std::string> properties;
};

void PrintTo(const PayCase& c, std::ostream* os) {
    *os << c.name;
}

class GstPackets : public ::testing::TestWithParam<PayCase> {};

// Every rtph264pay packet goes to the unpack side, which must assemble exactly one access unit per
// picture, in order. Each unit must decode to ffmpeg's picture.
TEST_P(GstPackets, AssembleIntoOneAccessUnitPerPicture) {
    const PayCase& c = GetParam();
    peers::TempDir dir;
    Clip clip;
    ASSERT_TRUE(MakeClip(dir, "clip", c.slices, &clip));
    const auto packets = RtpH264Pay(dir, clip.mp4, c.properties);
    ASSERT_GT(packets.size(), 300u);
    const auto reference = SplitFrames(peers::ReadFile(clip.yuv), clip.FrameBytes());
    ASSERT_EQ(reference.size(), 300u);

    VideoRfc3984 chn;
    UnpackCollector out;
    chn.SetUnpackObserver(&out);
    VideoChnParam param = UnpackParam();
    ASSERT_EQ(chn.InitChn(&param), 0);
    int fua = 0;
    for (const auto& p : packets) {
        // Byte 12 is the payload's first byte only when rtph264pay adds no CSRCs or extension;
        // type 28 marks FU-A.
        fua += (p[12] & 0x1F) == 28;
        ASSERT_GE(chn.VideoUnPackRtp(p.data(), static_cast<int>(p.size())), 0);
    }
    // No packet is lost, so the channel must never request a key unit.
    EXPECT_EQ(out.idr_requests, 0);
    ASSERT_EQ(out.units.size(), 300u);
    if (c.properties[0] == "mtu=600") {
        EXPECT_GT(fua, 300) << "most pictures go as FU-A";
    }

    Decoder decoder;
    const auto first_ts = static_cast<uint32_t>(out.units[0].timestamp);
    for (size_t i = 0; i < out.units.size(); ++i) {
        SCOPED_TRACE("unit " + std::to_string(i));
        const Unit& u = out.units[i];
        ASSERT_GE(u.bytes.size(), 5u);
        EXPECT_EQ(Bytes(u.bytes.begin(), u.bytes.begin() + 4), kStartCode);
        // rtph264pay derives time stamps from 33.3 ms picture times: 3000
        // ticks a picture, give or take one.
        const auto elapsed = static_cast<int64_t>(static_cast<uint32_t>(u.timestamp) - first_ts);
        EXPECT_NEAR(static_cast<double>(elapsed), 3000.0 * static_cast<double>(i), 1.0);
        // 0x11223344 in decimal.
        EXPECT_EQ(u.ssrc, 287454020u);
        // Key frames every 60 pictures: units 0, 60, 120, 180 and 240 hold IDR slices, and no
        // others.
        EXPECT_EQ(HasIdrSlice(u.bytes), i % 60 == 0);
        // The decoder keeps state across calls, so units go in order, and each must yield its
        // picture at once.
        const auto pictures = decoder.Decode(u.bytes);
        ASSERT_EQ(pictures.size(), 1u);
        ASSERT_TRUE(pictures[0] == reference[i]);
    }
    EXPECT_FALSE(decoder.error());
}

INSTANTIATE_TEST_SUITE_P(
    Clips, GstPackets,
    ::testing::Values(PayCase{"OneSliceMtu600", 1, {"mtu=600"}},
                      PayCase{"FourSlicesMtu600", 4, {"mtu=600"}},
                      PayCase{"OneSliceZeroLatency", 1, {"aggregate-mode=zero-latency"}},
                      PayCase{"FourSlicesZeroLatency", 4, {"aggregate-mode=zero-latency"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Drops packets 49, 99, 149 and so on. The channel must request a key unit after each gap and
// deliver nothing until a unit holding an IDR slice. What it delivers must still decode to
// ffmpeg's pictures.
TEST(GstPacketsWithLoss, EveryFiftiethPacketDropped) {
    peers::TempDir dir;
    Clip clip;
    ASSERT_TRUE(MakeClip(dir, "clip", 1, &clip));
    const auto packets = RtpH264Pay(dir, clip.mp4, {"mtu=1000"});
    ASSERT_GT(packets.size(), 500u);
    const auto reference = SplitFrames(peers::ReadFile(clip.yuv), clip.FrameBytes());

    VideoRfc3984 chn;
    UnpackCollector out;
    chn.SetUnpackObserver(&out);
    VideoChnParam param = UnpackParam();
    ASSERT_EQ(chn.InitChn(&param), 0);
    const auto first_ts = RtpTimestamp(packets[0].data());
    bool after_loss = false;
    int losses = 0, requests_checked = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i % 50 == 49) {
            after_loss = true;
            ++losses;
            continue;
        }
        const Bytes& p = packets[i];
        uint8_t flags = 0;
        // Flags come from the packet before unpacking; they exempt packets carrying an SPS or PPS
        // from the request check.
        chn.H264AnalyseKeyNal(p.data(), static_cast<int>(p.size()), &flags);
        const int requests_before = out.idr_requests;
        const size_t units_before = out.units.size();
        chn.VideoUnPackRtp(p.data(), static_cast<int>(p.size()));
        // Packet i with i % 50 == 0 is the first after a drop, and handling it must raise the
        // request count. i > 0 skips packet 0, which follows no drop.
        if (i % 50 == 0 && i > 0 && (flags & (kKeySps | kKeyPps)) == 0) {
            EXPECT_GT(out.idr_requests, requests_before) << "packet " << i;
            ++requests_checked;
        }
        // after_loss stays set until a unit completes, so only the first unit after each gap is
        // checked.
        if (out.units.size() > units_before && after_loss) {
            EXPECT_TRUE(HasIdrSlice(out.units[units_before].bytes))
                << "the first unit after the loss before packet " << i << " is a key unit";
            after_loss = false;
        }
    }
    EXPECT_GT(losses, 10);
    EXPECT_GT(requests_checked, 5);
    ASSERT_GT(out.units.size(), 20u);
    EXPECT_LT(out.units.size(), 300u);

    Decoder decoder;
    for (const auto& u : out.units) {
        // The index is the time stamp rounded to the nearest picture: 5999 ticks after the first
        // gives (5999 + 1500) / 3000 = 2.
        const uint32_t index = (static_cast<uint32_t>(u.timestamp) - first_ts + 1500) / 3000;
        SCOPED_TRACE("picture " + std::to_string(index));
        ASSERT_LT(index, reference.size());
        // One decoder serves all surviving units. Each run after a gap starts at a key unit, so
        // every picture must match exactly.
        const auto pictures = decoder.Decode(u.bytes);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_TRUE(pictures[0] == reference[index]);
    }
    EXPECT_FALSE(decoder.error());
}

}  // namespace
