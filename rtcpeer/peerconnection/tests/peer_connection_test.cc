// The session object without a network: offers and answers between two
// sessions, the remote description's refusals, the choice of encryption,
// tracks and their channels, datagram classification and the receive
// path's counters, the ICE time-out and the audio send path.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>

#include "../../sdp/tests/sdp_test_support.h"
#include "base/tests/log_capture.h"
#include "base/text.h"
#include "rtp/rtp_header.h"
#include "stun_test_util.h"
#include "support/session_support.h"

using namespace rtcpeer;
using rtcpeer_test::Bytes;
using rtcpeer_test::DriverOfferOptions;
using rtcpeer_test::DriverParams;
using rtcpeer_test::LogCapture;
using rtcpeer_test::SessionPeer;

namespace {

constexpr uint32_t kVideoSsrc = 1000;
constexpr uint32_t kAudioSsrc = 2000;

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// The text without the lines that start with prefix.
std::string DropLines(const std::string& text, const std::string& prefix) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        if (line.rfind(prefix, 0) != 0) {
            out += line;
        }
        pos = end;
    }
    return out;
}

NetAddr Loopback() {
    NetAddr a;
    a.ip = "127.0.0.1";
    a.port = htons(5000);
    return a;
}

// Hands a copy of bytes to the session as one datagram.
int32_t Deliver(PeerConnection& session, const Bytes& bytes, const NetAddr& from = Loopback()) {
    auto* data = new uint8_t[2048];
    std::copy(bytes.begin(), bytes.end(), data);
    return session.ProcessRemoteData(
        std::make_unique<RtpPacketHeap>(data, static_cast<int32_t>(bytes.size()), 0), from);
}

Bytes Rtp(uint32_t ssrc, uint16_t seq, int pt, size_t payload, int csrc = 0) {
    Bytes p(12 + payload, 0x5A);
    p[0] = static_cast<uint8_t>(0x80 | csrc);
    p[1] = static_cast<uint8_t>(pt);
    SetRtpSequence(p.data(), seq);
    SetRtpTimestamp(p.data(), 90000u + seq);
    SetRtpSsrc(p.data(), ssrc);
    return p;
}

// A client and a server session whose descriptions were exchanged; the
// server has a video and an audio track. No datagram moves.
struct Pair {
    Pair(uint8_t client_sdes = 0, uint8_t client_avpf = 0, uint8_t server_sdes = 0,
         uint8_t server_avpf = 0)
        : client(0, "client", DriverParams(client_sdes, client_avpf)),
          server(1, "server", DriverParams(server_sdes, server_avpf)) {
        server.session().AddLocalVideoTrack(kVideoSsrc, "video-label");
        server.session().AddLocalAudioTrack(kAudioSsrc, "audio-label");
    }
    std::string Exchange() {
        return rtcpeer_test::ExchangeDescriptions(client, server, 9000, &offer, &answer);
    }
    SessionPeer client;
    SessionPeer server;
    std::string offer;
    std::string answer;
};

// A random 30-byte master key and salt as base64 text.
std::string RandomKey() {
    uint8_t key[30];
    for (auto& b : key) {
        b = static_cast<uint8_t>(std::rand());
    }
    std::string text = Base64Encode(key, sizeof(key));
    text.pop_back();
    return text;
}

}  // namespace

// The offer of a session with the driver's parameters and offer options is
// the golden offer once its random values are replaced.
TEST(PeerConnectionOffer, DriverOfferIsTheGoldenOffer) {
    SessionPeer client(0, rtcpeer_test::kOfferStreamId, DriverParams());
    std::string offer;
    ASSERT_EQ(client.session().CreateOffer(&offer, DriverOfferOptions()), 0);
    EXPECT_EQ(client.session().GetState(), kSessionSdp);
    Ice* ice = client.session().ice();
    std::string fingerprint = client.session().local_description().fingerprint;
    ASSERT_EQ(fingerprint.size(), 95u);
    offer = ReplaceAll(offer, ice->GetLocalUfrag(), rtcpeer_test::kOfferUfrag);
    offer = ReplaceAll(offer, ice->GetLocalPwd(), rtcpeer_test::kOfferPwd);
    offer = ReplaceAll(offer, fingerprint, rtcpeer_test::kOfferFingerprint);
    auto golden = rtcpeer_test::MakeSessionOffer(kSetupPassive, true);
    EXPECT_EQ(offer, golden->GetSdp(rtcpeer_test::kOfferStreamId));
    EXPECT_EQ(client.session().GetLocalUserName(), ice->GetLocalUfrag());
}

TEST(PeerConnectionOffer, MediaOrderAndDirections) {
    struct Case {
        const char* name;
        bool video_track;
        bool audio_track;
        int32_t receive_video;
        int32_t receive_audio;
        std::vector<int32_t> order;
        int32_t video_direction;  // -1: no video section
        int32_t audio_direction;
    };
    const Case cases[] = {
        {"receive only", false, false, 1, 1, {kMediaAudio, kMediaVideo}, kRecvOnly, kRecvOnly},
        {"video track, no receive", true, false, 0, 0, {kMediaVideo}, kSendOnly, -1},
        {"video track, receive", true, false, 1, 0, {kMediaVideo}, kSendRecv, -1},
        {"both tracks and receive audio",
         true,
         true,
         0,
         1,
         {kMediaAudio, kMediaVideo},
         kSendOnly,
         kSendRecv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPeer peer(0, "s", DriverParams());
        if (c.video_track) {
            ASSERT_EQ(peer.session().AddLocalVideoTrack(kVideoSsrc, "v"), 0);
        }
        if (c.audio_track) {
            ASSERT_EQ(peer.session().AddLocalAudioTrack(kAudioSsrc, "a"), 0);
        }
        OfferOptions options = DriverOfferOptions();
        options.receive_video = c.receive_video;
        options.receive_audio = c.receive_audio;
        std::string offer;
        ASSERT_EQ(peer.session().CreateOffer(&offer, options), 0);
        EXPECT_EQ(peer.session().local_description().media_order, c.order);
        EXPECT_EQ(Has(offer, "m=video"), c.video_direction >= 0);
        EXPECT_EQ(Has(offer, "m=audio"), c.audio_direction >= 0);
        if (c.video_direction >= 0) {
            EXPECT_EQ(peer.session().video_direction(), c.video_direction);
        }
        if (c.audio_direction >= 0) {
            EXPECT_EQ(peer.session().audio_direction(), c.audio_direction);
        }
        if (c.video_track) {
            // The track's SSRC and its retransmission SSRC under its label.
            const auto& labels = peer.session().local_description().video_labels;
            ASSERT_EQ(labels.count("v"), 1u);
            EXPECT_EQ(labels.at("v").front(), kVideoSsrc);
            EXPECT_TRUE(Has(offer, "a=ssrc:1000 label:v"));
        }
    }
}

// The offer's candidate carries the address only as raddr and rport; the
// answer's in both places, with a foundation.
TEST(PeerConnectionOffer, CandidatesOfOfferAndAnswer) {
    Pair pair;
    ASSERT_EQ(pair.Exchange(), "");
    EXPECT_TRUE(
        Has(pair.offer,
            "a=candidate: 1 udp 100  0 typ srflx raddr 127.0.0.1 rport 8000 generation 0\r\n"));
    EXPECT_TRUE(Has(pair.answer,
                    "a=candidate:foundation 1 udp 100 127.0.0.1 9000 typ srflx raddr "
                    "127.0.0.1 rport 9000 generation 0\r\n"));
    // The client sends to the answer's raddr and rport.
    EXPECT_EQ(pair.client.session().remote_addr().ip, "127.0.0.1");
    EXPECT_EQ(ntohs(static_cast<uint16_t>(pair.client.session().remote_addr().port)), 9000);
    // The server learns its peer from binding messages only.
    EXPECT_TRUE(pair.server.session().remote_addr().ip.empty());
    // DTLS runs with the answering side as client.
    EXPECT_FALSE(pair.server.session().IsDtlsServer());
    EXPECT_TRUE(pair.client.session().IsDtlsServer());
    EXPECT_TRUE(Has(pair.answer, "a=setup:active"));
    // Each medium of the answer mirrors the offer's receive-only.
    EXPECT_EQ(pair.server.session().audio_direction(), kSendOnly);
    EXPECT_EQ(pair.server.session().video_direction(), kSendOnly);
}

// Refusals of the remote description leave the session state as it was,
// though the description has been read.
TEST(PeerConnectionRemote, RefusedDescriptionsLeaveTheState) {
    Pair pair;
    ASSERT_EQ(pair.Exchange(), "");
    struct Case {
        const char* name;
        int32_t is_srv;
        std::string text;
        int32_t result;
    };
    const std::string no_candidate = DropLines(pair.answer, "a=candidate");
    const std::string crypto =
        "a=mid:1\r\na=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(40, 'A') + "\r\n";
    const std::string with_key = ReplaceAll(pair.answer, "a=mid:1\r\n", crypto);
    const Case cases[] = {
        {"no candidate", 0, no_candidate, -2},
        {"other suite", 0,
         ReplaceAll(with_key, "AES_CM_128_HMAC_SHA1_80", "AES_CM_128_HMAC_SHA1_32"), -1},
        {"short key", 0, ReplaceAll(with_key, std::string(40, 'A'), std::string(29, 'A')), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPeer fresh(c.is_srv, "s", DriverParams());
        LogCapture log;
        EXPECT_EQ(fresh.session().SetRemoteDescription(c.text), c.result);
        EXPECT_EQ(fresh.session().GetState(), kSessionInit);
        EXPECT_EQ(fresh.session().remote_description().has_video, 1);
        EXPECT_FALSE(fresh.session().GetRemoteUserName().empty());
        EXPECT_TRUE(log.Has(kLogError,
                            c.result == -2 ? "s Candidate not in sdp" : "crypto_info_map  size:1"));
    }
    // A server needs no candidate.
    SessionPeer server(1, "s", DriverParams());
    EXPECT_EQ(server.session().SetRemoteDescription(DropLines(pair.offer, "a=candidate")), 0);
    EXPECT_EQ(server.session().GetState(), kSessionCandidate);
    // A key of 30 characters or more is taken.
    SessionPeer client(0, "s", DriverParams(1));
    EXPECT_EQ(client.session().SetRemoteDescription(with_key), 0);
    EXPECT_EQ(client.session().remote_sdes_key(), std::string(40, 'A'));
}

TEST(PeerConnectionRemote, EncryptionChoice) {
    struct Case {
        const char* name;
        uint8_t client_sdes, client_avpf, server_sdes, server_avpf;
        const char* server_log;
        bool srtp;       // both sides hold an SRTP channel after the exchange
        bool plain_rtp;  // the answer offers no encryption
    };
    const Case cases[] = {
        {"AVPF on both", 0, 1, 0, 1, "Use AVPF!", false, true},
        {"AVPF only offered", 0, 1, 0, 0, "Remote use kavpf,local not support!", false, false},
        {"SDES on both", 1, 0, 1, 0, "Use SDES!", true, false},
        {"SDES only offered", 1, 0, 0, 0, "Remote use SDES, local not support!", false, false},
        {"DTLS-SRTP", 0, 0, 0, 0, "Use DTLS-SRTP!", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(c.client_sdes, c.client_avpf, c.server_sdes, c.server_avpf);
        LogCapture log;  // after the sessions, which set the threshold
        ASSERT_EQ(pair.Exchange(), "");
        EXPECT_TRUE(log.Has(kLogNotice, c.server_log) || log.Has(kLogError, c.server_log));
        EXPECT_EQ(pair.client.session().srtp() != nullptr, c.srtp);
        EXPECT_EQ(pair.server.session().srtp() != nullptr, c.srtp);
        EXPECT_EQ(Has(pair.answer, "m=video 1 RTP/AVPF"), c.plain_rtp);
        EXPECT_EQ(pair.client.session().use_avpf(), c.plain_rtp ? 1 : 0);
        EXPECT_EQ(pair.server.session().use_avpf(), c.plain_rtp ? 1 : 0);
        EXPECT_EQ(Has(pair.answer, "a=crypto:"), c.srtp);
        // Without SDES no key of the peer's is taken.
        if (!c.srtp && !c.plain_rtp) {
            EXPECT_EQ(pair.server.session().use_sdes(), 0);
        }
    }
}

// Each SDES key is the base64 text of a 30-byte master key and salt.
TEST(PeerConnectionRemote, SdesKeysDecodeToThirtyBytes) {
    Pair pair(1, 0, 1, 0);
    ASSERT_EQ(pair.Exchange(), "");
    std::regex crypto("a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:(\\S+)\r\n");
    for (const std::string* text : {&pair.offer, &pair.answer}) {
        int count = 0;
        for (auto it = std::sregex_iterator(text->begin(), text->end(), crypto);
             it != std::sregex_iterator(); ++it, ++count) {
            const std::string key = (*it)[1];
            EXPECT_EQ(key.size(), 40u);
            auto decoded = Base64Decode(key.data(), key.size());
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(decoded->size(), 30u);
        }
        EXPECT_EQ(count, 2);  // one for each medium
    }
    EXPECT_EQ(pair.client.session().remote_sdes_key(), pair.server.session().local_sdes_key());
    EXPECT_EQ(pair.server.session().remote_sdes_key(), pair.client.session().local_sdes_key());
    EXPECT_NE(pair.client.session().local_sdes_key(), pair.server.session().local_sdes_key());
}

// A second CreateSrtp keeps the first channel and its keys.
TEST(PeerConnectionRemote, CreateSrtpTwiceKeepsTheFirstKeys) {
    SessionPeer peer(0, "s", DriverParams());
    const std::string first_local = RandomKey();
    const std::string first_remote = RandomKey();
    ASSERT_EQ(peer.session().CreateSrtp(first_local, first_remote), 0);
    SrtpChannel* channel = peer.session().srtp();
    ASSERT_EQ(peer.session().CreateSrtp(RandomKey(), RandomKey()), 0);
    EXPECT_EQ(peer.session().srtp(), channel);
    // What the session protects, a channel keyed with the first keys reads.
    SrtpChannel reader;
    ASSERT_TRUE(reader.SetSrtpKeys(first_remote, first_local));
    Bytes packet = Rtp(5, 1, 102, 100);
    packet.resize(packet.size() + 16);
    int32_t length = 112;
    ASSERT_EQ(channel->ProtectRtp(packet.data(), &length), 0);
    EXPECT_EQ(reader.UnprotectRtp(packet.data(), &length), 0);
    EXPECT_EQ(length, 112);
    // Refused keys leave no channel.
    SessionPeer other(0, "s", DriverParams());
    EXPECT_EQ(other.session().CreateSrtp("", ""), -1);
    EXPECT_EQ(other.session().srtp(), nullptr);
}

// ------------------------------------------------------------------ tracks

TEST(PeerConnectionTracks, LocalTrackDeclarations) {
    SessionPeer peer(0, "s", DriverParams());
    PeerConnection& s = peer.session();
    EXPECT_EQ(s.AddLocalAudioTrack(0, "a"), -1);
    EXPECT_EQ(s.AddLocalAudioTrack(7, ""), -1);
    EXPECT_EQ(s.AddLocalVideoTrack(0, "v"), -1);
    EXPECT_EQ(s.AddLocalAudioTrack(7, "first"), 0);
    EXPECT_EQ(s.AddLocalAudioTrack(7, "second"), 0);
    EXPECT_EQ(s.local_audio_tracks().at(7).label, "first");
    EXPECT_EQ(s.local_audio_tracks().at(7).origin_ssrc, 1u);
    EXPECT_EQ(s.AddLocalVideoTrack(8, "v1"), 0);
    EXPECT_EQ(s.AddLocalVideoTrack(8, "v2"), 0);
    EXPECT_EQ(s.local_video_tracks().at(8).label, "v1");
    EXPECT_LE(s.local_video_tracks().at(8).local_rtx_ssrc, 0xFFFFFFu);
    EXPECT_EQ(s.DoAddLocalAudioTrack(0, {}), -1);
    EXPECT_EQ(s.DoAddLocalAudioTrack(99, {}), -2);
    EXPECT_EQ(s.DoAddLocalVideoTrack(99, {}), -2);
    EXPECT_EQ(s.ReservedOperation1(5), 0);
    EXPECT_EQ(s.ReservedOperation2(5), 0);
    EXPECT_EQ(s.DelLocalAudioTrack(7), 0);
    EXPECT_TRUE(s.local_audio_tracks().empty());
}

// The answer's video SSRCs 1000 and 1001 make one track; 1001 finds it
// through the retransmission map, also for a received packet.
TEST(PeerConnectionTracks, RetransmissionSsrcFindsItsTrack) {
    Pair pair(0, 1, 0, 1);
    ASSERT_EQ(
        rtcpeer_test::ExchangeDescriptions(pair.client, pair.server, 9000, nullptr, &pair.answer),
        "");
    const uint32_t rtx = pair.server.session().local_video_tracks().at(kVideoSsrc).local_rtx_ssrc;
    ASSERT_NE(rtx, 0u);
    const std::string answer = ReplaceAll(pair.answer, std::to_string(rtx), "1001");
    ASSERT_TRUE(Has(answer, "a=ssrc-group:FID 1000 1001"));
    SessionPeer client(0, "c", DriverParams(0, 1));
    ASSERT_EQ(client.session().CreateOffer(nullptr, DriverOfferOptions()), 0);
    ASSERT_EQ(client.session().SetRemoteDescription(answer), 0);
    ASSERT_EQ(client.session().remote_video_tracks().size(), 1u);
    const VideoTrackInfo& track = client.session().remote_video_tracks().at(1000);
    EXPECT_EQ(track.remote_rtx_ssrc, 1001u);
    EXPECT_EQ(track.origin_ssrc, 1000u);
    EXPECT_LE(track.ssrc, 0xFFFFFFu);
    EXPECT_EQ(client.session().GetRemoteVideoTrack(1001),
              client.session().GetRemoteVideoTrack(1000));
    EXPECT_EQ(client.observer().remote_video.size(), 1u);
    EXPECT_EQ(client.observer().remote_audio.size(), 1u);
    EXPECT_EQ(client.observer().remote_audio[0].ssrc, kAudioSsrc);
    EXPECT_EQ(client.session().remote_audio_tracks().at(kAudioSsrc).ssrc & 0xFF000000u,
              0x01000000u);
    ASSERT_NE(client.session().receiver()->channel(1000), nullptr);

    ASSERT_TRUE(rtcpeer_test::PassIceCheck(client, Loopback()));
    Deliver(client.session(), Rtp(1001, 7, 102, 100));
    EXPECT_EQ(client.session().counters().unknown_ssrc, 0u);
    EXPECT_EQ(client.session().remote_video_tracks().at(1000).network_bits, 112u * 8);
    Deliver(client.session(), Rtp(4242, 7, 102, 100));
    EXPECT_EQ(client.session().counters().unknown_ssrc, 1u);
}

// Without an observer the tracks are completed, but no send channel exists;
// remote tracks still get receive channels.
TEST(PeerConnectionTracks, WithoutObserver) {
    PeerConnectionFactoryInterface factory;
    std::unique_ptr<PeerConnection> server(
        factory.CreatePeerConnection(nullptr, 1, "server", DriverParams()));
    std::unique_ptr<PeerConnection> client(
        factory.CreatePeerConnection(nullptr, 0, "client", DriverParams()));
    server->AddLocalVideoTrack(kVideoSsrc, "v");
    server->AddLocalAudioTrack(kAudioSsrc, "a");
    std::string offer;
    std::string answer;
    ASSERT_EQ(client->CreateOffer(&offer, DriverOfferOptions()), 0);
    ASSERT_EQ(server->SetRemoteDescription(offer), 0);
    ASSERT_EQ(server->CreateAnswer(&answer, rtcpeer_test::AnswerOptions("127.0.0.1", 9000)), 0);
    ASSERT_EQ(client->SetRemoteDescription(answer), 0);
    EXPECT_FALSE(server->local_video_tracks().at(kVideoSsrc).codecs.empty());
    EXPECT_FALSE(server->local_audio_tracks().at(kAudioSsrc).codecs.empty());
    EXPECT_EQ(server->local_audio_tracks().at(kAudioSsrc).origin_ssrc & 0xFF000000u, 0x01000000u);
    EXPECT_EQ(server->sender(), nullptr);
    ASSERT_NE(client->receiver(), nullptr);
    EXPECT_NE(client->receiver()->channel(kVideoSsrc), nullptr);
    EXPECT_NE(client->receiver()->channel(kAudioSsrc), nullptr);
}

TEST(PeerConnectionTracks, CodecMapsForTheOwner) {
    std::map<uint32_t, RtpMap> codecs;
    codecs[102] = RtpMap(102, "H264", 90000, kMediaVideo, 2);
    codecs[102].format_params["profile-level-id"] = "42001f";
    codecs[103] = RtpMap(103, "rtx", 90000, kMediaVideo, 2);
    codecs[104] = RtpMap(104, "red", 90000, kMediaVideo, 2);
    codecs[96] = RtpMap(96, "vp8", 90000, kMediaVideo, 2);
    std::map<uint32_t, VideoCodeInfo> out;
    PeerConnection::SetVideoCodecMap(out, codecs);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at(102).codec_type, kVideoCodecH264);
    EXPECT_EQ(out.at(102).profile_level_id, "42001f");
    EXPECT_EQ(out.at(96).codec_type, kVideoCodecVp8);
    EXPECT_EQ(out.at(96).profile_level_id, "");

    SessionPeer peer(0, "s", DriverParams());
    std::map<uint32_t, RtpMap> audio;
    audio[111] = RtpMap(111, "OPUS", 48000, kMediaAudio, 2);
    LogCapture log;
    EXPECT_EQ(peer.session().AddRemoteAudioTrack(55, "first", audio), 0);
    EXPECT_EQ(peer.session().AddRemoteAudioTrack(55, "second", audio), 0);
    EXPECT_EQ(peer.session().AddRemoteAudioTrack(0, "x", audio), -1);
    EXPECT_EQ(peer.session().AddRemoteVideoTrack(56, "", codecs, 0), -1);
    EXPECT_TRUE(log.Has(kLogError, "1 AddRemoteAudioTrack label second"));
    EXPECT_EQ(peer.session().remote_audio_tracks().at(55).label, "first");
    ASSERT_EQ(peer.observer().remote_audio.size(), 1u);
    EXPECT_EQ(peer.observer().remote_audio[0].audio.at(111).codec_type, kAudioCodecOpus);
    EXPECT_EQ(peer.session().DelRemoteAudioTrack(55), 0);
    EXPECT_EQ(peer.session().receiver()->channel(55), nullptr);
}

// The payload type of the first packet fixes the track's clock, feedback
// flags and retransmission payload type; an "apt" that is no number is
// left out.
TEST(PeerConnectionTracks, FirstPacketFixesThePayloadType) {
    struct Case {
        const char* apt;
        int32_t rtx_pt;
    };
    const Case cases[] = {
        {"102", 103}, {"10x", 102}, {"-102", 102}, {"", 102}, {"99999999999", 102}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.apt);
        SessionPeer peer(0, "s", DriverParams(0, 1));
        std::map<uint32_t, RtpMap> codecs;
        codecs[102] = RtpMap(102, "H264", 90000, kMediaVideo, 2);
        codecs[102].feedback = {"nack", "goog-remb", "transport-cc"};
        codecs[103] = RtpMap(103, "RTX", 90000, kMediaVideo, 2);
        codecs[103].format_params["apt"] = c.apt;
        ASSERT_EQ(peer.session().AddRemoteVideoTrack(77, "v", codecs, 0), 0);
        ASSERT_TRUE(rtcpeer_test::PassIceCheck(peer, Loopback()));
        // A payload type the track does not know fixes nothing.
        Deliver(peer.session(), Rtp(77, 1, 100, 50));
        EXPECT_EQ(peer.session().remote_video_tracks().at(77).payload_type, 0);
        Deliver(peer.session(), Rtp(77, 2, 102, 50));
        const VideoTrackInfo& track = peer.session().remote_video_tracks().at(77);
        EXPECT_EQ(track.payload_type, 102);
        EXPECT_EQ(track.rtx_payload_type, c.rtx_pt);
        EXPECT_EQ(track.clock, 90u);
        EXPECT_EQ(track.nack, 1);
        EXPECT_EQ(track.remb, 1);
        EXPECT_EQ(track.transport_cc, 1);
        EXPECT_EQ(peer.session().GetState(), kSessionRunning);
    }
}

// ------------------------------------------------------------ remote data

TEST(PeerConnectionData, DatagramKinds) {
    struct Case {
        Bytes bytes;
        int32_t kind;
    };
    const Case cases[] = {
        {{0x00, 0x01}, kDatagramStun},
        {{0x01, 0x01}, kDatagramStun},
        {{0x02, 0x00}, kDatagramUnknown},
        {{19, 0}, kDatagramUnknown},
        {{20, 0}, kDatagramDtls},
        {{64, 0}, kDatagramDtls},
        {{65, 0}, kDatagramUnknown},
        {{127, 0}, kDatagramUnknown},
        {{0x80, 0xC8, 0, 1}, kDatagramRtcp},
        {{0x80, 0xC3, 0, 1}, kDatagramRtcp},
        {{0x80, 0xC0, 0, 1}, kDatagramRtcp},
        {{0x80, 0xC1, 0, 1}, kDatagramRtcp},
        {{0x80, 0xCF, 0, 1}, kDatagramRtcp},
        {{0x80, 0xC2, 0, 1}, kDatagramRtp},
        {{0x80, 0xC4, 0, 1}, kDatagramRtp},
        {{0x80, 0xD0, 0, 1}, kDatagramRtp},
        {{0x80, 0x66, 0, 1}, kDatagramRtp},
        {{0xBF, 0xC8, 0, 1}, kDatagramRtcp},
        {{0xC0, 0xC8, 0, 1}, kDatagramUnknown},
        {{0x80, 0xC8, 0}, kDatagramUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(ClassifyDatagram(c.bytes.data(), static_cast<int32_t>(c.bytes.size())), c.kind);
    }
}

TEST(PeerConnectionData, CountersOfTheReceivePath) {
    SessionPeer peer(0, "s", DriverParams());
    PeerConnection& s = peer.session();
    ASSERT_TRUE(rtcpeer_test::PassIceCheck(peer, Loopback()));
    NetAddr nobody;
    EXPECT_EQ(Deliver(s, {0x80}), -1);
    EXPECT_EQ(Deliver(s, {0x80, 0x60, 0, 1}, nobody), -1);
    EXPECT_EQ(s.counters().illegal, 2u);
    EXPECT_EQ(s.counters().total_received, 0u);
    // Two bytes that look like STUN reach ICE, which refuses them.
    EXPECT_EQ(Deliver(s, {0x00, 0x01}), 0);
    EXPECT_EQ(s.counters().unknown, 0u);
    EXPECT_EQ(Deliver(s, {0xFF, 0xFF}), 0);
    EXPECT_EQ(s.counters().unknown, 1u);
    // DTLS before any DTLS object.
    EXPECT_EQ(Deliver(s, {22, 0xFE, 0xFD}), 0);
    EXPECT_EQ(s.counters().unknown, 2u);
    // RTP of 4 to 11 bytes: illegal, no SSRC read, but the session runs.
    EXPECT_EQ(Deliver(s, {0x80, 0x66, 0, 1, 0, 0, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(s.counters().illegal, 3u);
    EXPECT_EQ(s.counters().unknown_ssrc, 0u);
    EXPECT_EQ(s.GetState(), kSessionRunning);
    // RTP and RTCP before any SRTP channel.
    EXPECT_EQ(Deliver(s, Rtp(9, 1, 102, 20)), 0);
    EXPECT_EQ(s.counters().rtp_unprotect_errors, 1u);
    EXPECT_EQ(s.counters().unknown_ssrc, 1u);
    EXPECT_EQ(Deliver(s, {0x81, 0xC9, 0, 7, 0, 0, 0, 1}), 0);
    EXPECT_EQ(s.counters().rtcp_unprotect_errors, 1u);
    EXPECT_EQ(s.counters().total_received, 6u);
    EXPECT_EQ(s.received_bits(), 8u * (2 + 2 + 3 + 11 + 32 + 8));
}

// Replays are dropped without a count; a damaged packet is counted.
TEST(PeerConnectionData, SrtpReplaysAndDamage) {
    SessionPeer peer(0, "s", DriverParams());
    ASSERT_TRUE(rtcpeer_test::PassIceCheck(peer, Loopback()));
    const std::string ours = RandomKey();
    const std::string theirs = RandomKey();
    ASSERT_EQ(peer.session().CreateSrtp(ours, theirs), 0);
    SrtpChannel sender;
    ASSERT_TRUE(sender.SetSrtpKeys(theirs, ours));
    Bytes packet = Rtp(9, 1, 102, 100);
    packet.resize(packet.size() + 16);
    int32_t length = 112;
    ASSERT_EQ(sender.ProtectRtp(packet.data(), &length), 0);
    packet.resize(static_cast<size_t>(length));
    Deliver(peer.session(), packet);
    Deliver(peer.session(), packet);
    EXPECT_EQ(peer.session().counters().rtp_unprotect_errors, 0u);
    Bytes damaged = Rtp(9, 2, 102, 100);
    damaged.resize(damaged.size() + 16);
    length = 112;
    ASSERT_EQ(sender.ProtectRtp(damaged.data(), &length), 0);
    damaged.resize(static_cast<size_t>(length));
    damaged[20] ^= 1;
    Deliver(peer.session(), damaged);
    EXPECT_EQ(peer.session().counters().rtp_unprotect_errors, 1u);
}

// A CSRC list or header extension that runs past the packet is illegal and
// never reaches the receive queue.
TEST(PeerConnectionData, HeaderPastThePacketIsIllegal) {
    SessionPeer peer(0, "s", DriverParams(0, 1));
    std::map<uint32_t, RtpMap> codecs;
    codecs[102] = RtpMap(102, "H264", 90000, kMediaVideo, 2);
    ASSERT_EQ(peer.session().AddRemoteVideoTrack(77, "v", codecs, 0), 0);
    ASSERT_TRUE(rtcpeer_test::PassIceCheck(peer, Loopback()));
    Bytes csrc = Rtp(77, 1, 102, 8, 15);  // 60 bytes of CSRCs announced, 8 there
    Bytes extension = Rtp(77, 2, 102, 8);
    extension[0] |= 0x10;
    extension[12] = 0xBE;
    extension[13] = 0xDE;
    extension[14] = 0;
    extension[15] = 9;  // 36 bytes announced
    Deliver(peer.session(), csrc);
    Deliver(peer.session(), extension);
    EXPECT_EQ(peer.session().counters().illegal, 2u);
    EXPECT_EQ(peer.session().receiver()->channel(77)->stored_count(), 0);
    Deliver(peer.session(), Rtp(77, 3, 102, 8, 1));
    EXPECT_EQ(peer.session().counters().illegal, 2u);
}

// The ICE failure test on the OnTime clock: not at the time-out, at one
// millisecond past it and on every later call, until a datagram comes.
TEST(PeerConnectionData, IceTimeoutBoundary) {
    SessionPeer peer(0, "s", DriverParams());
    PeerConnection& s = peer.session();
    ASSERT_TRUE(rtcpeer_test::PassIceCheck(peer, Loopback()));
    auto& ice = peer.observer().ice_states;
    auto& conn = peer.observer().connection_states;
    s.OnTime(5000);
    Deliver(s, {0xFF, 0xFF});
    s.OnTime(15000);
    EXPECT_TRUE(ice.empty());
    s.OnTime(15001);
    EXPECT_EQ(ice, (std::vector<int32_t>{kIceFailed}));
    EXPECT_EQ(conn, (std::vector<int32_t>{kConnectionFailed}));
    s.OnTime(15002);
    EXPECT_EQ(ice.size(), 2u);
    EXPECT_EQ(conn.size(), 2u);
    EXPECT_EQ(s.GetState(), kSessionInit);
    Deliver(s, {0xFF, 0xFF});
    s.OnTime(15003);
    EXPECT_EQ(ice.size(), 2u);
}

// Past STUN, only an address ICE has checked gets in: DTLS, RTP, RTCP and
// unknown datagrams of a stranger are counted as such and dropped before
// anything reads them; they neither count as received nor make the session
// run, nor keep it alive. STUN of a stranger still reaches ICE: a request
// with the password makes its address a checked one.
TEST(PeerConnectionData, OnlyCheckedAddressesGetPastStun) {
    SessionPeer peer(0, "s", DriverParams());
    PeerConnection& s = peer.session();
    ASSERT_EQ(s.CreateDtls(), 0);
    ASSERT_TRUE(s.IsDtlsServer());
    NetAddr stranger = Loopback();
    stranger.port = htons(6000);
    ASSERT_TRUE(rtcpeer_test::PassIceCheck(peer, Loopback()));
    s.OnTime(5000);
    Deliver(s, {0xFF, 0xFF});

    struct Case {
        const char* name;
        Bytes datagram;
    };
    const Case cases[] = {
        {"a fatal DTLS alert", {21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 40}},
        {"a DTLS handshake record", {22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"RTP", Rtp(9, 1, 102, 20)},
        {"RTCP", {0x81, 0xC9, 0, 7, 0, 0, 0, 1}},
        {"unknown", {0xFF, 0xFF}},
    };
    s.OnTime(14000);
    const SessionCounters before = s.counters();
    const uint64_t bits_before = s.received_bits();
    uint32_t dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Deliver(s, c.datagram, stranger), 0);
        EXPECT_EQ(s.counters().unchecked_source, ++dropped);
        EXPECT_EQ(s.counters().total_received, before.total_received);
        EXPECT_EQ(s.counters().unknown, before.unknown);
        EXPECT_EQ(s.counters().rtp_unprotect_errors, 0u);
        EXPECT_EQ(s.counters().rtcp_unprotect_errors, 0u);
        EXPECT_EQ(s.received_bits(), bits_before);
        EXPECT_EQ(s.GetState(), kSessionInit);
        EXPECT_FALSE(s.GetDtls()->started());
    }
    // Ten seconds after the checked peer's last datagram the session fails,
    // whatever the stranger sent since.
    s.OnTime(15001);
    EXPECT_EQ(peer.observer().ice_states, (std::vector<int32_t>{kIceFailed}));

    // The same datagrams from the checked address are read.
    Deliver(s, cases[1].datagram);
    EXPECT_TRUE(s.GetDtls()->started());
    Deliver(s, cases[2].datagram);
    EXPECT_EQ(s.GetState(), kSessionRunning);
    EXPECT_EQ(s.counters().rtp_unprotect_errors, 1u);
    EXPECT_EQ(s.counters().unchecked_source, dropped);

    // A stranger's request keyed with the wrong password leaves it a
    // stranger; one with the password makes it a checked address.
    rtcpeer_test::StunRequestSpec spec;
    spec.username = s.ice()->GetLocalUfrag() + ":x";
    Deliver(s, rtcpeer_test::MakeBindingRequest(spec, "not the password"), stranger);
    Deliver(s, cases[2].datagram, stranger);
    EXPECT_EQ(s.counters().unchecked_source, dropped + 1);
    Deliver(s, rtcpeer_test::MakeBindingRequest(spec, s.ice()->GetLocalPwd()), stranger);
    Deliver(s, cases[2].datagram, stranger);
    EXPECT_EQ(s.counters().unchecked_source, dropped + 1);
    EXPECT_EQ(s.counters().rtp_unprotect_errors, 2u);
}

// The audio send path: RTP time stamps continue by the frame length while
// units come 20 ms apart, and restart from 48 x the unit's time at the
// first unit, after a second's gap, after a step back and for units that
// carry no frame length.
TEST(PeerConnectionData, AudioTimeStamps) {
    Pair pair;
    ASSERT_EQ(pair.Exchange(), "");
    PeerConnection& s = pair.server.session();
    auto& sent = pair.server.observer().sent;
    EXPECT_EQ(pair.server.Feed(kMediaAudio, kAudioSsrc, 111, 1000, Bytes(10, 1), 960), -2);
    s.SetState(kSessionConnected);
    ASSERT_EQ(s.CreateSrtp(RandomKey(), RandomKey()), 0);
    EXPECT_EQ(pair.server.Feed(kMediaAudio, 4242, 111, 1000, Bytes(10, 1), 960), -1);
    sent.clear();

    struct Step {
        uint64_t time;
        bool reset;
    };
    const uint64_t t0 = 1700000000000ull;
    const Step steps[] = {{t0, true},        {t0 + 20, false},  {t0 + 40, false},
                          {t0 + 60, false},  {t0 + 1060, true}, {t0 + 1080, false},
                          {t0 - 1000, true}, {t0 - 980, false}};
    uint32_t expected = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        LogCapture log;
        ASSERT_EQ(pair.server.Feed(kMediaAudio, kAudioSsrc, 111, steps[i].time, Bytes(60, 7), 960),
                  0);
        expected = steps[i].reset ? static_cast<uint32_t>(48 * steps[i].time) : expected + 960;
        EXPECT_EQ(log.Has(kLogInfo, "Reset audio ts"), steps[i].reset);
        ASSERT_EQ(sent.size(), i + 1);
        const Bytes& packet = sent.back().first;
        EXPECT_EQ(RtpTimestamp(packet.data()), expected);
        EXPECT_EQ(RtpSsrc(packet.data()), kAudioSsrc);
        EXPECT_EQ(RtpSequence(packet.data()), i);
        EXPECT_EQ(RtpPayloadType(packet.data()), 111);
        EXPECT_EQ(packet.size(), 12u + 60 + 10);  // the SRTP tag
    }
    // The largest unit that fits the packet buffer is sent; one byte more is
    // dropped with a line.
    LogCapture log;
    sent.clear();
    ASSERT_EQ(pair.server.Feed(kMediaAudio, kAudioSsrc, 111, t0 - 960, Bytes(2026, 7), 960), 0);
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_EQ(pair.server.Feed(kMediaAudio, kAudioSsrc, 111, t0 - 940, Bytes(2027, 7), 960), 0);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_TRUE(log.Has(kLogError, "audio unit of 2027 bytes dropped"));
    // Without a frame length every unit restarts the time stamps.
    ASSERT_EQ(pair.server.Feed(kMediaAudio, kAudioSsrc, 111, t0 - 920, Bytes(20, 7), 0), 0);
    EXPECT_EQ(RtpTimestamp(sent.back().first.data()), static_cast<uint32_t>(48 * (t0 - 920)));
    const AudioTrackInfo& track = s.local_audio_tracks().at(kAudioSsrc);
    EXPECT_EQ(track.delivered_packets, 10u);
    EXPECT_EQ(track.frames, 11u);
    EXPECT_GE(track.timestamp_reversals, 1u);
}
