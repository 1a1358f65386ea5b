// Status queries of a session's tracks, its network figures and the state
// report, on the OnTime clock and without a network.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/tests/log_capture.h"
#include "rtp/rtp_header.h"
#include "support/session_support.h"

using namespace rtcpeer;
using rtcpeer_test::Bytes;
using rtcpeer_test::DriverParams;
using rtcpeer_test::LogCapture;
using rtcpeer_test::SessionPeer;

namespace {

constexpr uint32_t kVideoSsrc = 1000;
constexpr uint32_t kAudioSsrc = 2000;

// Builds a minimal RTP packet: a 12-byte header with version 2 and no padding, extension or CSRCs,
// then the payload filled with 0x5A; for example Rtp(55, 1, 111, 40) is 52 bytes with time stamp
// 90001.
Bytes Rtp(uint32_t ssrc, uint16_t seq, int pt, size_t payload) {
    Bytes p(12 + payload, 0x5A);
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>(pt);
    SetRtpSequence(p.data(), seq);
    SetRtpTimestamp(p.data(), 90000u + seq);
    SetRtpSsrc(p.data(), ssrc);
    return p;
}

// The peer's address, once checked by ICE.
NetAddr PeerAddress() {
    NetAddr from;
    from.ip = "127.0.0.1";
    from.port = 5000;
    return from;
}

// The packet goes into a fresh 2,048-byte array, so it must be no longer than that; the length
// passed is the packet's, and it always claims to come from PeerAddress.
void Deliver(PeerConnection& session, const Bytes& bytes) {
    auto* data = new uint8_t[2048];
    std::copy(bytes.begin(), bytes.end(), data);
    session.ProcessRemoteData(
        std::make_unique<RtpPacketHeap>(data, static_cast<int32_t>(bytes.size()), 0),
        PeerAddress());
}

std::map<uint32_t, RtpMap> AudioCodecs() {
    std::map<uint32_t, RtpMap> codecs;
    codecs[111] = RtpMap(111, "opus", 48000, kMediaAudio, 2);
    return codecs;
}

// Payload type 103 is a retransmission codec whose "apt" names 102, the H264 entry with profile
// 42001f.
std::map<uint32_t, RtpMap> VideoCodecs() {
    std::map<uint32_t, RtpMap> codecs;
    codecs[102] = RtpMap(102, "H264", 90000, kMediaVideo, 2);
    codecs[102].format_params["profile-level-id"] = "42001f";
    codecs[103] = RtpMap(103, "rtx", 90000, kMediaVideo, 2);
    codecs[103].format_params["apt"] = "102";
    return codecs;
}

// The state reports among the records.
std::vector<std::string> Reports(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records()) {
        // Only notices logged by StateLogFlush count, so other notices in the capture do not add
        // reports.
        if (r.level == kLogNotice && r.function == "rtcpeer::PeerConnection::StateLogFlush") {
            out.push_back(r.message);
        }
    }
    return out;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// Remote queries search video (also by retransmission SSRC), then audio;
// the record's kind decides what is filled. A miss leaves the record alone.
TEST(PeerConnectionStatus, QueriesOfRemoteAndLocalTracks) {
    SessionPeer peer(0, "s", DriverParams(0, 1));  // plain RTP: packets count at once
    PeerConnection& s = peer.session();
    ASSERT_EQ(s.AddRemoteAudioTrack(55, "mic", AudioCodecs()), 0);
    ASSERT_EQ(s.AddRemoteVideoTrack(56, "cam", VideoCodecs(), 57), 0);
    ASSERT_EQ(s.AddLocalAudioTrack(3000, "out"), 0);
    ASSERT_EQ(s.DoAddLocalAudioTrack(3000, AudioCodecs()), 0);

    AudioTrackStatus audio;
    audio.origin_ssrc = 99;
    audio.label = "host";
    VideoTrackStatus video;
    video.origin_ssrc = 98;
    video.profile_level_id = "host";
    // None of these is a remote SSRC: 0 is never a track, 58 is unused, and 3000 is local only.
    for (uint32_t ssrc : {0u, 58u, 3000u}) {
        SCOPED_TRACE(ssrc);
        EXPECT_EQ(s.GetRemoteAudioTrackStatus(ssrc, &audio), -1);
        EXPECT_EQ(s.GetRemoteVideoTrackStatus(ssrc, &video), -1);
    }
    // Local queries do not find remote SSRCs 55 and 56.
    EXPECT_EQ(s.GetLocalAudioTrackStatus(55, &audio), -1);
    EXPECT_EQ(s.GetLocalVideoTrackStatus(56, &video), -1);
    EXPECT_EQ(audio.origin_ssrc, 99u);
    EXPECT_EQ(audio.label, "host");
    EXPECT_EQ(video.origin_ssrc, 98u);
    EXPECT_EQ(video.profile_level_id, "host");
    // A null record is refused even for a known track.
    EXPECT_EQ(s.GetRemoteAudioTrackStatus(55, nullptr), -1);
    EXPECT_EQ(s.QueryNetStat(nullptr), -1);

    // Before a packet fixes the payload type: no codec.
    ASSERT_EQ(s.GetRemoteAudioTrackStatus(55, &audio), 0);
    EXPECT_EQ(audio.origin_ssrc, 55u);
    EXPECT_EQ(audio.label, "mic");
    EXPECT_EQ(audio.payload_type, 0);
    EXPECT_EQ(audio.codec_type, kAudioCodecOther);
    EXPECT_EQ(audio.sample_rate, 0);
    EXPECT_EQ(audio.channels, 0);
    // With no RTCP exchanged, the round-trip figure already reads 50.
    EXPECT_EQ(audio.rtt, 50);
    // Queried by 57, the retransmission SSRC, the record still reports the track's own SSRC 56.
    ASSERT_EQ(s.GetRemoteVideoTrackStatus(57, &video), 0);
    EXPECT_EQ(video.origin_ssrc, 56u);
    EXPECT_EQ(video.codec_type, kVideoCodecUnknown);
    EXPECT_EQ(video.profile_level_id, "");

    // Datagrams from PeerAddress are read only after this ICE check has passed.
    ASSERT_TRUE(rtcpeer_test::PassIceCheck(peer, PeerAddress()));
    Deliver(s, Rtp(55, 1, 111, 40));
    Deliver(s, Rtp(56, 1, 102, 40));
    ASSERT_EQ(s.GetRemoteAudioTrackStatus(55, &audio), 0);
    EXPECT_EQ(audio.payload_type, 111);
    EXPECT_EQ(audio.codec_type, kAudioCodecOpus);
    EXPECT_EQ(audio.sample_rate, 48000);
    EXPECT_EQ(audio.channels, 2);
    ASSERT_EQ(s.GetRemoteVideoTrackStatus(56, &video), 0);
    EXPECT_EQ(video.payload_type, 102);
    EXPECT_EQ(video.codec_type, kVideoCodecH264);
    EXPECT_EQ(video.profile_level_id, "42001f");
    // A video track read into an audio record: its codec is no audio codec.
    ASSERT_EQ(s.GetRemoteAudioTrackStatus(56, &audio), 0);
    EXPECT_EQ(audio.origin_ssrc, 56u);
    EXPECT_EQ(audio.codec_type, kAudioCodecOther);
    // The sample rate is the video codec's 90,000 clock.
    EXPECT_EQ(audio.sample_rate, 90000);

    // Local: audio first, then video, whatever the record.
    ASSERT_EQ(s.GetLocalVideoTrackStatus(3000, &video), 0);
    EXPECT_EQ(video.codec_type, kVideoCodecUnknown);

    NetStat net;
    ASSERT_EQ(s.QueryNetStat(&net), 0);
    ASSERT_NE(net.stream_id, nullptr);
    EXPECT_EQ(*net.stream_id, "s");
    EXPECT_EQ(net.rtt, 50);
}

// The report comes at the first OnTime and then once 2,000 ms of OnTime
// time have passed, never sooner; its window figures feed the queries.
TEST(PeerConnectionStatus, StateReportEveryTwoSecondsOfOnTime) {
    SessionPeer peer(1, "server", DriverParams(0, 1));
    PeerConnection& s = peer.session();
    ASSERT_EQ(s.AddLocalAudioTrack(kAudioSsrc, "out"), 0);
    ASSERT_EQ(s.DoAddLocalAudioTrack(kAudioSsrc, AudioCodecs()), 0);
    s.SetState(kSessionConnected);
    const uint64_t t0 = 1700000000000ull;
    for (int i = 0; i < 10; ++i) {
        // Ten 60-byte audio units, 20 ms apart, each with a frame length of 960.
        ASSERT_EQ(peer.Feed(kMediaAudio, kAudioSsrc, 111, t0 + 20 * i, Bytes(60, 7), 960), 0);
    }

    LogCapture log;
    // The first OnTime always reports, whatever the time.
    s.OnTime(t0 + 200);
    auto reports = Reports(log);
    ASSERT_EQ(reports.size(), 1u);
    const std::string& text = reports[0];
    EXPECT_TRUE(Has(text, "\r\n stream[server]\r\n state:Connected SDES:N AVPF:Y heart[enter:"))
        << text;
    EXPECT_TRUE(Has(text, " total_recv:0 illegal:0 illegal_ssrc:0 unprotect_err[rtp:0|rtcp:0]"));
    EXPECT_TRUE(Has(text, "------Local Audio-----\r\n <opus> ts:"));
    EXPECT_TRUE(Has(text, "origin[ssrc :2000 pt:111]"));
    // 10 frames, 4,800 media bits and 5,760 bits of RTP over the 2 s window.
    EXPECT_TRUE(Has(text, "network  [fr:5 bitrate:2->2kbps loss:0.00%]")) << text;
    EXPECT_TRUE(Has(text, " flow     [rtp:10 pop_frame:10]"));
    EXPECT_TRUE(Has(text, " nack     [ok:0 bad:0 len:10 hold:180ms]")) << text;
    EXPECT_FALSE(Has(text, "Remote"));
    EXPECT_FALSE(Has(text, "Local Video"));

    AudioTrackStatus status;
    ASSERT_EQ(s.GetLocalAudioTrackStatus(kAudioSsrc, &status), 0);
    EXPECT_EQ(status.frame_rate, 5);
    // 10 units of 60 bytes is 4,800 bits, and 4,800 / 2 s = 2,400 bps. Each RTP packet is 72 bytes
    // (12 + 60), so 5,760 bits / 2 s = 2,880 bps. The frame rate is 10 / 2 s = 5.
    EXPECT_EQ(status.window_bit_rate, 2400u);
    EXPECT_EQ(status.report_bit_rate, 2880u);
    EXPECT_EQ(status.packets_sent, 10u);
    EXPECT_EQ(status.frames, 10u);

    s.OnTime(t0 + 1000);
    // 2,199 is 1,999 ms after the first report, one short of the interval.
    s.OnTime(t0 + 2199);
    EXPECT_EQ(Reports(log).size(), 1u);
    // Exactly 2,000 ms after the first report, so a second report follows.
    s.OnTime(t0 + 2200);
    reports = Reports(log);
    ASSERT_EQ(reports.size(), 2u);
    // No units were fed in the second window, so its rates fall to zero.
    EXPECT_TRUE(Has(reports[1], "network  [fr:0 bitrate:0->0kbps"));
    ASSERT_EQ(s.GetLocalAudioTrackStatus(kAudioSsrc, &status), 0);
    EXPECT_EQ(status.frame_rate, 0);
    // The frame count accumulates over the session and does not reset with the window.
    EXPECT_EQ(status.frames, 10u);
}

// A report longer than the 3,072-byte buffer goes out in several records,
// each cut at a line, none longer than the buffer.
TEST(PeerConnectionStatus, LongReportIsSplitAtLines) {
    SessionPeer peer(0, "s", DriverParams());
    PeerConnection& s = peer.session();
    // 48 remote tracks make the report far longer than one 3,072-byte buffer.
    for (uint32_t i = 0; i < 24; ++i) {
        ASSERT_EQ(s.AddRemoteAudioTrack(100 + i, "a" + std::to_string(i), AudioCodecs()), 0);
        ASSERT_EQ(s.AddRemoteVideoTrack(200 + i, "v" + std::to_string(i), VideoCodecs(), 0), 0);
    }
    LogCapture log;
    s.OnTime(1700000000000ull);
    const auto reports = Reports(log);
    ASSERT_GE(reports.size(), 3u);
    std::string all;
    for (const auto& r : reports) {
        // Each record stays strictly below the buffer size and ends at a line break.
        EXPECT_LT(r.size(), 3072u);
        ASSERT_GE(r.size(), 2u);
        EXPECT_EQ(r.substr(r.size() - 2), "\r\n");
        all += r;
    }
    size_t audio = 0, video = 0;
    // "origin[ssrc :" appears once for each audio track's section, so the count checks that no
    // track is lost or repeated across the split.
    for (size_t at = all.find("origin[ssrc :"); at != std::string::npos;
         at = all.find("origin[ssrc :", at + 1)) {
        ++audio;
    }
    // The zeroed flow line is the one each remote video track prints, since no packets arrived.
    for (size_t at = all.find(" flow     [recv:0 pop:0 drop:0"); at != std::string::npos;
         at = all.find(" flow     [recv:0 pop:0 drop:0", at + 1)) {
        ++video;
    }
    EXPECT_EQ(audio, 24u);
    EXPECT_EQ(video, 24u);
    // The section heading appears only once, so later records carry on without repeating it.
    EXPECT_EQ(all.find("------Remote Audio-----"), all.rfind("------Remote Audio-----"));
}
