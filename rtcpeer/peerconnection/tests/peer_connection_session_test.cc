// Two sessions of the library against each other over loopback UDP: a
// client-role session with the driver's parameters and no local track, and
// a server-role session with a video and an audio track that answers. The
// server is fed a libx264 clip and 20 ms Opus packets in real time; the
// client must hand out the same units with time stamps that differ as the
// capture times do. Runs with DTLS-SRTP (directly and through a relay that
// delays and drops), with SDES keys, and with plain RTP/AVPF dissected by
// tshark from a capture on lo.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "../../rtp/tests/h264_media.h"
#include "base/clock.h"
#include "base/text.h"
#include "rtp/rtp_header.h"
#include "support/session_support.h"

using namespace rtcpeer;
using rtcpeer_test::Bytes;
using rtcpeer_test::DriverParams;
using rtcpeer_test::ReceivedUnit;
using rtcpeer_test::Relay;
using rtcpeer_test::SessionPeer;

namespace {

constexpr uint32_t kVideoSsrc = 0x1234;
constexpr uint32_t kAudioSsrc = 0x5678;
constexpr int kVideoPt = 102;
constexpr int kAudioPt = 111;
constexpr int kRelayDelayMs = 30;

using Media = rtcpeer_test::ClipMedia;

uint64_t VideoCapture(uint64_t t0, size_t i) {
    return t0 + i * 100 / 3;
}
uint64_t AudioCapture(uint64_t t0, size_t i) {
    return t0 + i * 20;
}

// Steps between consecutive units whose time stamps differ from the capture
// times' difference by more than 5 ms.
int BadSteps(const std::vector<const ReceivedUnit*>& units, uint64_t t0, bool video) {
    int bad = 0;
    for (size_t k = 1; k < units.size(); ++k) {
        const int64_t got = static_cast<int64_t>(units[k]->timestamp - units[k - 1]->timestamp);
        const uint64_t c1 = video ? VideoCapture(t0, k) : AudioCapture(t0, k);
        const uint64_t c0 = video ? VideoCapture(t0, k - 1) : AudioCapture(t0, k - 1);
        const int64_t want = static_cast<int64_t>(c1 - c0);
        if (std::llabs(got - want) > 5) {
            ++bad;
        }
    }
    return bad;
}

// Annex B with a 4-byte start code before each NAL unit.
Bytes WithLongStartCodes(const Bytes& unit) {
    Bytes out;
    for (const auto& nal : rtcpeer_test::NalUnits(unit)) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

struct RunConfig {
    uint8_t use_sdes = 0;
    uint8_t use_avpf = 0;
    bool relay = false;
    size_t video_units = 90;
};

struct RunOutcome {
    std::string offer;
    std::string answer;
    uint32_t dropped = 0;
    uint32_t resends = 0;
    int32_t client_rtt = 0;
    int32_t server_rtt = 0;
    std::vector<std::pair<Bytes, NetAddr>> client_sent;
    std::vector<std::pair<Bytes, NetAddr>> server_sent;
    std::vector<uint16_t> ports;
};

// Connects the two sessions, feeds the media in real time and checks what
// the client hands out.
void RunSessions(const RunConfig& cfg, RunOutcome* outcome) {
    const Media& media = rtcpeer_test::SharedClipMedia(4);
    ASSERT_GE(media.video.size(), cfg.video_units + 1);
    const size_t video_count = cfg.video_units + 1;  // the last one flushes its predecessor
    const size_t audio_count = std::min(media.audio.size(), cfg.video_units * 100 / 3 / 20);
    ASSERT_GT(audio_count, 100u);

    SessionPeer client(0, "client", DriverParams(cfg.use_sdes, cfg.use_avpf));
    SessionPeer server(1, "server", DriverParams(cfg.use_sdes, cfg.use_avpf));
    ASSERT_EQ(server.session().AddLocalVideoTrack(kVideoSsrc, "video-label"), 0);
    ASSERT_EQ(server.session().AddLocalAudioTrack(kAudioSsrc, "audio-label"), 0);
    std::unique_ptr<Relay> relay;
    uint16_t answer_port = server.socket().port();
    outcome->ports = {client.socket().port(), server.socket().port()};
    if (cfg.relay) {
        relay = std::make_unique<Relay>(server.socket().port(), kRelayDelayMs,
                                        rtcpeer_test::SeededRtpDrop(kVideoPt, 0.02, 20261214));
        answer_port = relay->client_port();
        outcome->ports.push_back(relay->client_port());
    }
    ASSERT_EQ(rtcpeer_test::ExchangeDescriptions(client, server, answer_port, &outcome->offer,
                                                 &outcome->answer),
              "");
    std::vector<SessionPeer*> peers{&client, &server};
    ASSERT_TRUE(rtcpeer_test::DriveUntil(
        peers, [&] { return client.observer().Connected() && server.observer().Connected(); },
        30000))
        << "client states " << ::testing::PrintToString(client.observer().connection_states)
        << ", server states " << ::testing::PrintToString(server.observer().connection_states);
    EXPECT_EQ(client.session().GetState(), kSessionConnected);
    EXPECT_EQ(server.session().GetState(), kSessionConnected);

    // The client's observer saw both remote tracks.
    auto& seen = client.observer();
    ASSERT_EQ(seen.remote_video.size(), 1u);
    EXPECT_EQ(seen.remote_video[0].ssrc, kVideoSsrc);
    ASSERT_EQ(seen.remote_video[0].video.count(kVideoPt), 1u);
    EXPECT_EQ(seen.remote_video[0].video.at(kVideoPt).codec_type, kVideoCodecH264);
    EXPECT_EQ(seen.remote_video[0].video.at(kVideoPt).profile_level_id, "42001f");
    ASSERT_EQ(seen.remote_audio.size(), 1u);
    EXPECT_EQ(seen.remote_audio[0].ssrc, kAudioSsrc);
    ASSERT_EQ(seen.remote_audio[0].audio.count(kAudioPt), 1u);
    EXPECT_EQ(seen.remote_audio[0].audio.at(kAudioPt).sample_rate, 48000);
    EXPECT_EQ(seen.remote_audio[0].audio.at(kAudioPt).channels, 2);
    EXPECT_EQ(server.observer().local_video.size(), 1u);
    EXPECT_EQ(server.observer().local_audio.size(), 1u);

    // Real time, capture times from one clock.
    const uint64_t t0 = static_cast<uint64_t>(GetTimeMs()) + 20;
    size_t vi = 0;
    size_t ai = 0;
    auto feed_due = [&] {
        const auto now = static_cast<uint64_t>(GetTimeMs());
        while (vi < video_count && VideoCapture(t0, vi) <= now) {
            EXPECT_EQ(server.Feed(kMediaVideo, kVideoSsrc, kVideoPt, VideoCapture(t0, vi),
                                  media.video[vi]),
                      0);
            ++vi;
        }
        while (ai < audio_count && AudioCapture(t0, ai) <= now) {
            EXPECT_EQ(server.Feed(kMediaAudio, kAudioSsrc, kAudioPt, AudioCapture(t0, ai),
                                  media.audio[ai], 960),
                      0);
            ++ai;
        }
    };
    auto count = [&](int32_t kind) {
        size_t n = 0;
        for (const auto& u : seen.units) {
            n += u.kind == kind ? 1 : 0;
        }
        return n;
    };
    rtcpeer_test::DriveUntil(
        peers,
        [&] {
            return vi == video_count && ai == audio_count &&
                   count(kMediaVideo) >= cfg.video_units && count(kMediaAudio) >= audio_count;
        },
        static_cast<int>(cfg.video_units * 34 + 15000), feed_due);
    // Read while the media still flows: a sender report's time is that of the
    // last unit, so reports sent after the media stops all carry one time.
    const int32_t client_rtt = client.session().rtcp()->GetRtt();
    const int32_t server_rtt = server.session().rtcp()->GetRtt();

    std::vector<const ReceivedUnit*> video;
    std::vector<const ReceivedUnit*> audio;
    for (const auto& u : seen.units) {
        (u.kind == kMediaVideo ? video : audio).push_back(&u);
    }
    ASSERT_GE(video.size(), cfg.video_units);
    ASSERT_LE(video.size(), video_count);
    for (size_t k = 0; k < cfg.video_units; ++k) {
        SCOPED_TRACE("video unit " + std::to_string(k));
        ASSERT_EQ(video[k]->ssrc, kVideoSsrc);
        ASSERT_EQ(video[k]->data, WithLongStartCodes(media.video[k]));
    }
    ASSERT_EQ(audio.size(), audio_count);
    for (size_t k = 0; k < audio_count; ++k) {
        SCOPED_TRACE("audio unit " + std::to_string(k));
        ASSERT_EQ(audio[k]->ssrc, kAudioSsrc);
        ASSERT_EQ(audio[k]->payload_type, kAudioPt);
        ASSERT_EQ(audio[k]->data, media.audio[k]);
    }
    // One step at most, where the client lines the streams up once it
    // holds a sender report of each.
    const int video_bad = BadSteps(video, t0, true);
    const int audio_bad = BadSteps(audio, t0, false);
    EXPECT_LE(video_bad + audio_bad, 1) << "video " << video_bad << ", audio " << audio_bad;

    RtpSendStat stat;
    ASSERT_EQ(server.session().sender()->GetSendStat(kVideoSsrc, &stat), 0);
    outcome->resends = stat.resends;
    outcome->dropped = relay ? relay->dropped() : 0;
    outcome->client_rtt = client_rtt;
    outcome->server_rtt = server_rtt;
    std::printf(
        "video %zu audio %zu bad steps %d+%d dropped %u resends %u rtt client %d server %d\n",
        video.size(), audio.size(), video_bad, audio_bad, outcome->dropped, outcome->resends,
        outcome->client_rtt, outcome->server_rtt);
    outcome->client_sent = client.observer().sent;
    outcome->server_sent = server.observer().sent;
}

bool IsDtlsRecord(const Bytes& d) {
    return !d.empty() && d[0] >= 20 && d[0] <= 64;
}

}  // namespace

TEST(PeerSessions, DtlsSrtpOverLoopback) {
    RunOutcome out;
    RunSessions(RunConfig{}, &out);
    if (HasFatalFailure()) {
        return;
    }
    // The answering side is the DTLS client: its first record is a
    // ClientHello.
    const Bytes* first = nullptr;
    for (const auto& [d, addr] : out.server_sent) {
        if (IsDtlsRecord(d)) {
            first = &d;
            break;
        }
    }
    ASSERT_NE(first, nullptr);
    ASSERT_GT(first->size(), 13u);
    EXPECT_EQ((*first)[0], 22);
    EXPECT_EQ((*first)[13], 1);
    EXPECT_TRUE(out.answer.find("a=setup:active") != std::string::npos);
}

// Through a relay that delays each direction by 30 ms and drops 2% of the
// video RTP: the client's NACKs are answered from the server's history and
// every unit arrives; both round-trip times (the server's from receiver
// reports, the client's from extended reports) come to at least 60 ms.
TEST(PeerSessions, NacksAndRoundTripThroughALossyRelay) {
    RunConfig cfg;
    cfg.relay = true;
    cfg.video_units = 110;
    RunOutcome out;
    RunSessions(cfg, &out);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_GT(out.dropped, 0u);
    EXPECT_GE(out.resends, out.dropped);
    size_t nacks = 0;
    for (const auto& [d, addr] : out.client_sent) {
        nacks += d.size() > 1 && d[1] == 205 ? 1 : 0;
    }
    EXPECT_GT(nacks, 0u);
    // The relay holds each datagram at least 30 ms, so no round trip is
    // shorter than 60 ms (the library's figure with no samples, 50, fails
    // here). A busy machine only adds to it: the relay and both sessions'
    // threads wake late. The upper bound is far above that and far below
    // what a fault gives: the peer's hold time before it reported left in
    // (up to its report interval) or a unit slip (1/65536 s read as ms).
    const int least = 2 * kRelayDelayMs - 2;
    const int most = 2 * kRelayDelayMs + 190;
    EXPECT_GE(out.server_rtt, least);
    EXPECT_LE(out.server_rtt, most);
    EXPECT_GE(out.client_rtt, least);
    EXPECT_LE(out.client_rtt, most);
}

// With SDES keys on both sides: 40-character keys of 30 bytes in the
// offer, and no DTLS record at all.
TEST(PeerSessions, SdesKeys) {
    RunConfig cfg;
    cfg.use_sdes = 1;
    RunOutcome out;
    RunSessions(cfg, &out);
    if (HasFatalFailure()) {
        return;
    }
    for (const auto* sent : {&out.client_sent, &out.server_sent}) {
        for (const auto& [d, addr] : *sent) {
            ASSERT_FALSE(IsDtlsRecord(d));
        }
    }
    const std::string tag = "inline:";
    size_t keys = 0;
    for (size_t at = out.offer.find(tag); at != std::string::npos;
         at = out.offer.find(tag, at + 1), ++keys) {
        const std::string key = out.offer.substr(at + tag.size(), 40);
        EXPECT_EQ(out.offer.substr(at + tag.size() + 40, 2), "\r\n");
        auto decoded = Base64Decode(key.data(), key.size());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->size(), 30u);
    }
    EXPECT_EQ(keys, 2u);
}

// Plain RTP/AVPF on both sides through the lossy relay, captured on lo: tshark
// decodes the H.264 and Opus RTP, and the client's receiver reports and NACKs.
TEST(PeerSessions, PlainRtpWithFeedbackSeenByTshark) {
    peers::TempDir dir;
    const std::string pcap = dir.File("lo.pcapng");
    // The ports are known only once the sessions exist: capture every UDP
    // datagram on lo and pick ours afterwards.
    rtcpeer_test::LoCapture capture;
    ASSERT_TRUE(capture.Start(pcap)) << capture.output();
    RunConfig cfg;
    cfg.use_avpf = 1;
    cfg.relay = true;
    RunOutcome out;
    RunSessions(cfg, &out);
    capture.Stop();
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_NE(out.offer.find("m=video 1 RTP/AVPF 102"), std::string::npos);
    for (const auto& [d, addr] : out.server_sent) {
        ASSERT_FALSE(IsDtlsRecord(d));
    }
    std::string text;
    const auto rows = rtcpeer_test::TsharkFields(
        pcap, out.ports, {"udp.srcport", "rtp.p_type", "rtp.ssrc", "rtcp.pt", "rtcp.rtpfb.fmt"},
        &text);
    size_t video = 0;
    size_t audio = 0;
    size_t rr = 0;
    size_t nack = 0;
    const std::string client_port = std::to_string(out.ports[0]);
    for (const auto& f : rows) {
        video += f[1] == "102" ? 1 : 0;
        audio += f[1] == "111" ? 1 : 0;
        if (f[0] == client_port) {
            rr += f[3].find("201") != std::string::npos ? 1 : 0;
            nack += f[3].find("205") != std::string::npos && f[4].find('1') != std::string::npos;
        }
    }
    EXPECT_GT(video, 300u) << text.substr(0, 2000);
    EXPECT_GT(audio, 100u);
    EXPECT_GT(rr, 2u);
    EXPECT_GT(nack, 0u);
}

// The client checks the server's certificate against the fingerprint of the
// answer: one changed digit and the handshake fails.
TEST(PeerSessions, ForeignCertificateIsRefused) {
    SessionPeer client(0, "client", DriverParams());
    SessionPeer server(1, "server", DriverParams());
    ASSERT_EQ(server.session().AddLocalVideoTrack(kVideoSsrc, "video-label"), 0);
    std::string offer;
    std::string answer;
    ASSERT_EQ(client.session().CreateOffer(&offer, rtcpeer_test::DriverOfferOptions()), 0);
    ASSERT_EQ(server.session().SetRemoteDescription(offer), 0);
    ASSERT_EQ(server.session().CreateAnswer(
                  &answer, rtcpeer_test::AnswerOptions("127.0.0.1", server.socket().port())),
              0);
    // Every section carries the fingerprint; change it in each.
    const std::string tag = "a=fingerprint:sha-256 ";
    int changed = 0;
    for (size_t at = answer.find(tag); at != std::string::npos; at = answer.find(tag, at + 1)) {
        char& digit = answer[at + tag.size()];
        digit = digit == '0' ? '1' : '0';
        ++changed;
    }
    ASSERT_EQ(changed, 2);
    ASSERT_EQ(client.session().SetRemoteDescription(answer), 0);
    std::vector<SessionPeer*> peers{&client, &server};
    auto failed = [&] {
        for (int32_t s : client.observer().connection_states) {
            if (s == kConnectionFailed) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(rtcpeer_test::DriveUntil(peers, failed, 30000));
    EXPECT_FALSE(client.observer().Connected());
    EXPECT_EQ(client.session().srtp(), nullptr);
}
