// The RTCP handler against independent references: every packet it builds
// dissected by tshark, and the compound RTCP of GStreamer's rtpbin walked.
#include <gtest/gtest.h>

#include <sstream>

#include "peers/process.h"
#include "rtcp/rtcp_process.h"
#include "rtp/rtp_header.h"
#include "rtp/tests/h264_media.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

// Fixed start time in ms; g_clock is what the handler reads as now through TestClock, so tests
// move time by assigning it.
constexpr uint64_t kT0 = 1700000000000;
uint64_t g_clock = kT0;
int64_t TestClock() {
    return static_cast<int64_t>(g_clock);
}

// Records every packet handed out and counts NACK and key-frame callbacks; the fixed statistics
// answers give the built reports known fields.
class Observer : public RtcpObserver {
public:
    int OnSendOutRtcp(const uint8_t* buffer, int length, uint32_t, uint32_t) override {
        sent.emplace_back(buffer, buffer + length);
        return 0;
    }
    void OnRemoteNack(const std::vector<uint16_t>&, uint32_t) override { ++nacks; }
    void OnRemoteIdrReq(uint32_t) override { ++idr; }
    int GetClockRateKhz(uint32_t) override { return 90; }
    int GetSendReportStat(SendReportStat* s, uint32_t) override {
        s->packets_sent = 300;
        s->octets_sent = 360000;
        return 0;
    }
    int GetRecvReportStat(RtpRecvStat* s, uint32_t) override {
        s->fraction_lost = 12;
        s->lost_interval = 3;
        s->extended_highest_seq = 70000;
        return 0;
    }
    std::vector<Bytes> sent;
    int nacks = 0;
    int idr = 0;
};

// Runs tshark on the capture with UDP port 5005 decoded as RTCP and returns one row per frame,
// with the requested fields in order. A field that occurs several times in one frame comes back
// comma-joined, as the expected "200,207" shows. A non-zero result from Run gives no rows.
std::vector<std::vector<std::string>> TsharkFields(const peers::TempDir& dir,
                                                   const std::string& pcap,
                                                   const std::vector<std::string>& fields) {
    std::vector<std::string> argv = {"/usr/bin/tshark",     "-r", pcap,     "-d",
                                     "udp.port==5005,rtcp", "-T", "fields", "-E",
                                     "separator=;"};
    for (const auto& f : fields) {
        argv.insert(argv.end(), {"-e", f});
    }
    const std::string out = dir.File("tshark.txt");
    peers::ProcessOptions to_file;
    to_file.out = peers::Sink::File(out);
    to_file.err = peers::Sink::Discard();
    std::vector<std::vector<std::string>> rows;
    if (peers::Run(argv, std::chrono::seconds(60), to_file) != 0) {
        return rows;
    }
    Bytes text = peers::ReadFile(out);
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        std::stringstream ss(line);
        std::string item;
        while (std::getline(ss, item, ';')) {
            row.push_back(item);
        }
        // Splitting on ';' loses trailing empty fields, so each row is padded back to one entry
        // per requested field and indexing by field position stays valid.
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

Bytes Be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

}  // namespace

TEST(RtcpPeers, TsharkDissectsEveryPacketBuilt) {
    g_clock = kT0;
    Observer obs;
    RtcpHandler h(&obs, &TestClock);
    // An RRTR from the peer (so the SR carries a DLRR) and an SR of the
    // remote stream (so the RR carries LSR and DLSR).
    Bytes rrtr = {0x80, 207, 0, 4};
    // A 20-byte XR (length 4): peer SSRC 0x77, then one block of type 4 with block length 2, which
    // holds two NTP words.
    for (const auto& part : {Be32(0x77), Bytes{4, 0, 0, 2}, Be32(0xE8F2C100), Be32(0x40000000)}) {
        rrtr.insert(rrtr.end(), part.begin(), part.end());
    }
    h.HandleRtcpPkg(rrtr.data(), static_cast<int>(rrtr.size()));
    // The SR arrives at T0 with sender time T0 - 300, so at T0 + 250 the RR's DLSR should read 250
    // ms.
    const uint64_t remote_ntp = NtpFromMs(kT0 - 300);
    Bytes sr = {0x80, 200, 0, 6};
    for (const auto& part :
         {Be32(0x3333), Be32(static_cast<uint32_t>(remote_ntp >> 32)),
          Be32(static_cast<uint32_t>(remote_ntp)), Be32(90000), Be32(5), Be32(6)}) {
        sr.insert(sr.end(), part.begin(), part.end());
    }
    h.HandleRtcpPkg(sr.data(), static_cast<int>(sr.size()));
    // Registers local 0x2222 for remote 0x3333, so the periodic RR goes out with 0x2222 as its
    // reporter.
    h.GetTimeStamps(0x2222, 0x3333, 90000);
    h.UpdateLocSendReportInfo(0x1111, 9000, kT0 - 40);
    h.AddIdrReq(0x2222, 0x3333);
    h.UpdateRembReportInfo(0x2222, 0x3333, 1000000);
    g_clock = kT0 + 250;
    h.OnTime(kT0 + 250);
    // Sorted, these become 10, 11, 27, 30 and pack into two items: PID 10 with bit 0 for 11, and
    // PID 27 with bit 2 for 30.
    std::vector<uint16_t> seqs = {10, 11, 30, 27};
    h.SendNack(seqs, 0x2222, 0x3333);
    ASSERT_EQ(obs.sent.size(), 5u);  // SR+DLRR, RR+RRTR, PLI, REMB, NACK

    peers::TempDir dir;
    const std::string pcap = dir.File("rtcp.pcap");
    // Each sent packet becomes one UDP frame to port 5005, so the rows follow the send order.
    ASSERT_TRUE(WritePcap(pcap, obs.sent, 5005));
    const auto rows = TsharkFields(
        dir, pcap,
        {"rtcp.pt", "rtcp.ssrc.lsr", "rtcp.ssrc.dlsr", "rtcp.xr.bt", "rtcp.rtpfb.nack_pid",
         "rtcp.rtpfb.nack_blp", "rtcp.psfb.remb.fci.br_exp", "rtcp.psfb.remb.fci.br_mantissa",
         "_ws.malformed", "_ws.expert.severity", "rtcp.xr.lrr", "rtcp.xr.dlrr"});
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& r : rows) {
        EXPECT_TRUE(r[8].empty()) << "malformed: " << r[0];
        EXPECT_EQ(r[9].find("8388608"), std::string::npos) << "expert error: " << r[0];
    }
    // SR with DLRR.
    EXPECT_EQ(rows[0][0], "200,207");
    EXPECT_EQ(rows[0][3], "5");
    // The SR has no report blocks and ends at byte 28. In the XR, 8 bytes of header and SSRC, 4 of
    // block header and 4 of sub-block SSRC put LRR at +16 and DLRR at +20.
    EXPECT_EQ(std::stoul(rows[0][10]), ReadBe32(obs.sent[0].data() + 28 + 16));
    EXPECT_EQ(std::stoul(rows[0][11]), ReadBe32(obs.sent[0].data() + 28 + 20));
    // RR with RRTR, LSR and DLSR as built.
    EXPECT_EQ(rows[1][0], "201,207");
    EXPECT_EQ(rows[1][3], "4");
    // Base 0 lets stoul parse a 0x-prefixed value as hex.
    EXPECT_EQ(std::stoul(rows[1][1], nullptr, 0), CompactNtp(remote_ntp));
    // In the RR, the header and reporter SSRC come first; the source SSRC, loss, highest sequence
    // and jitter follow, which puts LSR at 24 and DLSR at 28.
    EXPECT_EQ(std::stoul(rows[1][1], nullptr, 0), ReadBe32(obs.sent[1].data() + 24));
    EXPECT_EQ(std::stoul(rows[1][2]), ReadBe32(obs.sent[1].data() + 28));
    // 250 ms in units of 1/65536 s is 16384; the tolerance covers rounding.
    EXPECT_NEAR(static_cast<double>(std::stoul(rows[1][2])), 250 * 65536 / 1000.0, 2);
    // PLI, REMB, NACK.
    EXPECT_EQ(rows[2][0], "206");
    EXPECT_EQ(rows[3][0], "206");
    EXPECT_EQ(rows[3][6], "2");
    // Exponent 2 with mantissa 250000 gives 250000 << 2 = 1000000 bit/s.
    EXPECT_EQ(rows[3][7], "250000");
    EXPECT_EQ(rows[4][0], "205");
    EXPECT_EQ(rows[4][4], "10,11,27,30");
    // BLP bit i marks PID + i + 1.
    EXPECT_EQ(rows[4][5], "0x0001,0x0004");
}

TEST(RtcpPeers, RtpbinCompoundPacketsWalked) {
    peers::TempDir dir;
    const std::string out = dir.File("rtpbin.rtcp");
    const std::vector<std::string> peer = {
        "/usr/bin/python3", std::string(RTCPEER_RTCP_PEER_SCRIPTS) + "/rtpbin_rtcp.py", out};
    // ReadFramedPackets reads the script's compound RTCP packets back from out; the 90 s limit
    // bounds the run.
    ASSERT_EQ(peers::Run(peer, std::chrono::seconds(90)), 0);
    const auto compounds = ReadFramedPackets(out);
    ASSERT_GE(compounds.size(), 5u);
    Observer obs;
    RtcpHandler h(&obs, &TestClock);
    uint32_t last_sr_rtp = 0;
    int byes = 0;
    for (const auto& c : compounds) {
        ASSERT_EQ(c[1], 200) << "an SR leads every compound packet";
        // Offset 16 of an SR (header 4, SSRC 4, NTP 8) is its RTP timestamp.
        last_sr_rtp = ReadBe32(c.data() + 16);
        // Steps through the compound by each packet's length field, (words + 1) * 4 bytes, and
        // counts packets of type 203 (BYE).
        for (size_t at = 0; at + 4 <= c.size(); at += (ReadBe16(c.data() + at + 2) + 1) * 4) {
            byes += c[at + 1] == 203;
        }
        EXPECT_EQ(h.HandleRtcpPkg(c.data(), static_cast<int>(c.size())), 0);
    }
    EXPECT_EQ(byes, 1) << "BYE at the end of the stream";
    // Keyed by the rtpbin sender SSRC; with one SR per compound, the count equals the number of
    // compounds.
    const SendReportInfo* info = h.send_report_info(305419896);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->latest_sr.rtp_timestamp, last_sr_rtp);
    EXPECT_EQ(info->latest_sr.count, compounds.size());
    EXPECT_EQ(obs.nacks + obs.idr, 0) << "SDES and BYE are skipped";
}
