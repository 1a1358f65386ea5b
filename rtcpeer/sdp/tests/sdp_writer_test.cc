/*
 * Tests SdpProcess::GetSdp and its helpers by building descriptions in memory, writing them and
 * checking lines, counts and order with substring searches. One test compares a whole session
 * offer with fixed text; most others start from the two-media description BothMedia returns and
 * vary one group of fields at a time. Sections are told apart by slicing the text at the first
 * "m=video". Later tests cover CreateOfferSdp and SetOfferSdp, which prepare a description before
 * it is written, and a round trip through InitWithSdp.
 */
#include <gtest/gtest.h>

#include "base/tests/log_capture.h"
#include "sdp/sdp_info.h"
#include "sdp_test_support.h"

using namespace rtcpeer;
using rtcpeer_test::Crlf;
using rtcpeer_test::LogCapture;

namespace {

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Overlapping hits count: the search resumes one character after each hit, so "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        ++n;
    }
    return n;
}

// A description with both media, the way an offer fills one.
SdpProcess BothMedia() {
    // The same CreateOfferSdp arguments as the session offer give both media, bundle, rtcp-mux and
    // the secure profile. Kind 2 stores the video credentials, read back as video_ufrag in the
    // SetOfferSdp test.
    SdpProcess d(rtcpeer_test::SessionExtMaps(), rtcpeer_test::SessionCodecs());
    d.media_order = {kMediaAudio, kMediaVideo};
    d.CreateOfferSdp(1, 1, 1, 0, 0);
    d.bundle_tags = {BundleTag("0", kMediaAudio), BundleTag("1", kMediaVideo)};
    d.SetUserNameAndPwd("uf", "pw", 2);
    return d;
}

}  // namespace

// The offer of a fresh session, written exactly.
TEST(SdpWriter, SessionOfferIsTheGoldenText) {
    // Any change in line order, spacing or line ending fails this test. The empty candidate fields
    // show up as the doubled blanks, and a=extmap sits after a=recvonly in the audio section but
    // before a=fingerprint in the video section.
    const std::string golden = Crlf(
        "v=0\n"
        "o=- 0 0 IN IP4 127.0.0.1\n"
        "s=rtcpeer\n"
        "t=0 0\n"
        "a=group:BUNDLE 0 1\n"
        "a=msid-semantic: WMS pavok-stream-1\n"
        "m=audio 1 UDP/TLS/RTP/SAVPF 111\n"
        "c=IN IP4 0.0.0.0\n"
        "a=rtcp:1 IN IP4 0.0.0.0\n"
        "a=candidate: 1 udp 100  0 typ srflx raddr 127.0.0.1 rport 8000 generation 0\n"
        "a=ice-ufrag:3f9a0c12d4e5b6a7\n"
        "a=ice-pwd:0a1b2c3d4e5f60718293a4b5\n"
        "a=fingerprint:sha-256 5C:1E:92:0B:7A:33:D4:08:6F:E1:29:BA:47:C0:3D:88:12:F6:5A:9E:04:"
        "B7:63:2C:D1:8F:70:E5:1B:A9:36:4D\n"
        "a=setup:passive\n"
        "a=recvonly\n"
        "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n"
        "a=mid:0\n"
        "a=rtcp-mux\n"
        "a=rtpmap:111 opus/48000/2\n"
        "a=rtcp-fb:111 nack\n"
        "m=video 1 UDP/TLS/RTP/SAVPF 102\n"
        "c=IN IP4 0.0.0.0\n"
        "a=rtcp:1 IN IP4 0.0.0.0\n"
        "a=candidate: 1 udp 100  0 typ srflx raddr 127.0.0.1 rport 8000 generation 0\n"
        "a=ice-ufrag:3f9a0c12d4e5b6a7\n"
        "a=ice-pwd:0a1b2c3d4e5f60718293a4b5\n"
        "a=extmap:4 urn:3gpp:video-orientation\n"
        "a=fingerprint:sha-256 5C:1E:92:0B:7A:33:D4:08:6F:E1:29:BA:47:C0:3D:88:12:F6:5A:9E:04:"
        "B7:63:2C:D1:8F:70:E5:1B:A9:36:4D\n"
        "a=setup:passive\n"
        "a=recvonly\n"
        "a=mid:1\n"
        "a=rtcp-mux\n"
        "a=rtcp-rsize\n"
        "a=rtpmap:102 H264/90000\n"
        "a=rtcp-fb:102 nack\n"
        "a=rtcp-fb:102 nack pli\n"
        "a=rtcp-fb:102 ccm fir\n"
        "a=rtcp-fb:102 goog-remb\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\n");
    auto offer = rtcpeer_test::MakeSessionOffer(kSetupPassive, true);
    // GetStreamId afterwards returns the id handed to GetSdp.
    EXPECT_EQ(offer->GetSdp(rtcpeer_test::kOfferStreamId), golden);
    EXPECT_EQ(offer->GetStreamId(), rtcpeer_test::kOfferStreamId);
}

TEST(SdpWriter, SessionLinesGroupAndSectionOrder) {
    SdpProcess d = BothMedia();
    std::string text = d.GetSdp("sid");
    const std::string head = Crlf(
        "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=rtcpeer\nt=0 0\n"
        "a=group:BUNDLE 0 1\na=msid-semantic: WMS sid\nm=audio 1");
    // rfind with position 0 matches only at the start, so the text must begin with exactly these
    // lines.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_LT(text.find("m=audio"), text.find("m=video"));
    EXPECT_FALSE(Has(text, "a=ice-lite"));

    // 7 is no media kind and writes no section; listing video first makes the video section lead.
    d.media_order = {kMediaVideo, kMediaAudio, 7};
    d.bundle_flag = 0;
    d.ice_lite_flag = 1;
    text = d.GetSdp("sid");
    // Bundle off drops both the group line and the msid-semantic line, and ice_lite_flag puts
    // a=ice-lite right after t=.
    EXPECT_FALSE(Has(text, "a=group"));
    EXPECT_FALSE(Has(text, "msid-semantic"));
    EXPECT_TRUE(Has(text, "t=0 0\r\na=ice-lite\r\nm=video 1"));
    EXPECT_LT(text.find("m=video"), text.find("m=audio"));

    // has_audio decides whether the section is written, although media_order still lists audio.
    d.has_audio = 0;
    EXPECT_FALSE(Has(d.GetSdp("sid"), "m=audio"));
}

TEST(SdpWriter, MediaLines) {
    struct Case {
        const char* name;
        std::vector<int32_t> audio_pts;
        int32_t count;
        int32_t secure;
        std::string expected;
    };
    // Each case builds an audio-only description; the extra video payload 96 must stay out of the
    // audio m= line, and secure 0 switches the profile to RTP/AVPF.
    const Case cases[] = {
        {"two payload types", {111, 103}, 2, 1, "m=audio 1 UDP/TLS/RTP/SAVPF 111 103\r\nc=IN IP4"},
        {"none", {}, 0, 1, "m=audio 1 UDP/TLS/RTP/SAVPF \r\nc=IN IP4"},
        {"plain profile", {0}, 1, 0, "m=audio 1 RTP/AVPF 0\r\nc=IN IP4"},
        {"count above the entries leaves a trailing blank",
         {111},
         2,
         1,
         "m=audio 1 UDP/TLS/RTP/SAVPF 111 \r\nc="},
        // The numbers never run together, whatever the count says.
        {"more entries than the count",
         {111, 103, 9},
         1,
         1,
         "m=audio 1 UDP/TLS/RTP/SAVPF 111 103 9\r\nc="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty extension and codec lists, so only the payloads added here are written.
        SdpProcess d({}, {});
        d.has_audio = 1;
        d.media_order = {kMediaAudio};
        d.secure_profile = c.secure;
        d.audio_payload_count = c.count;
        for (int32_t pt : c.audio_pts) {
            d.payloads.emplace_back(pt, "x", 8000, kMediaAudio, 1);
        }
        d.payloads.emplace_back(96, "v", 90000, kMediaVideo, 0);
        std::string text = d.GetSdp("s");
        EXPECT_TRUE(Has(text, c.expected)) << text;
    }
}

TEST(SdpWriter, PayloadLines) {
    // A channel count is appended only when above 1: 2 gives opus/48000/2, while 1 and 0 give
    // none. Feedback lines follow the rtpmap line in list order, and the fmtp parameters come out
    // sorted by key although set in another order.
    SdpProcess d({}, {});
    d.has_audio = d.has_video = 1;
    d.media_order = {kMediaAudio, kMediaVideo};
    RtpMap h264(102, "H264", 90000, kMediaVideo, 2);
    h264.feedback = {"nack", "nack pli"};
    h264.format_params = {{"profile-level-id", "42001f"},
                          {"packetization-mode", "1"},
                          {"level-asymmetry-allowed", "1"}};
    RtpMap stereo(111, "opus", 48000, kMediaAudio, 2);
    RtpMap mono(0, "PCMU", 8000, kMediaAudio, 1);
    RtpMap none(9, "G722", 8000, kMediaAudio, 0);
    RtpMap events(101, "telephone-event", 8000, kMediaAudio, 1);
    events.format_params = {{"none", "0-15"}};
    RtpMap unassigned(120, "red", 90000, kMediaNone, 2);
    d.payloads = {h264, stereo, mono, none, events, unassigned};
    std::string text = d.GetSdp("s");
    EXPECT_TRUE(Has(text, Crlf("a=rtpmap:102 H264/90000\na=rtcp-fb:102 nack\n"
                               "a=rtcp-fb:102 nack pli\na=fmtp:102 level-asymmetry-allowed=1;"
                               "packetization-mode=1;profile-level-id=42001f\n")))
        << text;
    EXPECT_TRUE(Has(text, "a=rtpmap:111 opus/48000/2\r\n"));
    EXPECT_TRUE(Has(text, "a=rtpmap:0 PCMU/8000\r\n"));
    EXPECT_TRUE(Has(text, "a=rtpmap:9 G722/8000\r\n"));
    // A parameter named "none" writes its value alone, without a key.
    EXPECT_TRUE(Has(text, "a=fmtp:101 0-15\r\n"));
    // Media kind 2 is written in the video section, never with a channel count.
    EXPECT_TRUE(Has(text, "a=rtpmap:120 red/90000\r\n"));
    EXPECT_GT(text.find("a=rtpmap:120"), text.find("m=video"));
    // An entry without format parameters gets no fmtp line.
    EXPECT_FALSE(Has(text, "a=fmtp:111"));
    // Negative payload types print signed in attribute lines, unsigned on the m= line.
    d.payloads = {RtpMap(-1, "x", 8000, kMediaAudio, 1)};
    // The count of 1 puts the entry on the m= line, where -1 read as a 32-bit unsigned value is
    // 4294967295.
    d.audio_payload_count = 1;
    text = d.GetSdp("s");
    EXPECT_TRUE(Has(text, "SAVPF 4294967295\r\n"));
    EXPECT_TRUE(Has(text, "a=rtpmap:-1 x/8000\r\n"));
}

TEST(SdpWriter, CandidateLines) {
    struct Case {
        int32_t type;
        std::string expected;
    };
    // Only srflx (1) and relay (3) write raddr and rport; host (0) and prflx (2) write neither,
    // and an unknown type such as 9 is written as host. AddCandidate returns the line and stores
    // the candidate.
    const Case cases[] = {
        {0, "a=candidate:f 1 udp 7 10.0.0.1 5000 typ host generation 0"},
        {1,
         "a=candidate:f 1 udp 7 10.0.0.1 5000 typ srflx raddr 192.0.2.1 rport 6000 generation 0"},
        {2, "a=candidate:f 1 udp 7 10.0.0.1 5000 typ prflx generation 0"},
        {3,
         "a=candidate:f 1 udp 7 10.0.0.1 5000 typ relay raddr 192.0.2.1 rport 6000 generation 0"},
        {9, "a=candidate:f 1 udp 7 10.0.0.1 5000 typ host generation 0"},
    };
    for (const auto& c : cases) {
        SdpProcess d({}, {});
        CandidateInfo cand;
        cand.foundation = "f";
        cand.component = 1;
        cand.transport = "udp";
        cand.priority = 7;
        cand.host_address = "10.0.0.1";
        cand.host_port = 5000;
        cand.related_address = "192.0.2.1";
        cand.related_port = 6000;
        cand.type = c.type;
        EXPECT_EQ(d.AddCandidate(cand), c.expected);
        EXPECT_EQ(d.candidates.size(), 1u);
    }
    CandidateInfo big;
    big.priority = 4294967295u;
    big.component = 4294967295u;
    big.host_port = -1;
    big.type = 0;
    // Unsigned fields print unsigned and host_port signed, so 4294967295 stays as is while port -1
    // prints as -1; the empty foundation, transport and address leave doubled blanks.
    EXPECT_EQ(SdpProcess::CandidateLine(big),
              "a=candidate: 4294967295  4294967295  -1 typ host generation 0");
}

TEST(SdpWriter, TransportAndMuxLines) {
    // With bundle on, media_index is ignored and every section carries every candidate; a=rtcp and
    // a=rtcp-mux appear in each section, while a=rtcp-rsize appears once, in the video section.
    SdpProcess d = BothMedia();
    CandidateInfo audio_cand;
    audio_cand.media_index = kMediaAudio;
    audio_cand.type = 0;
    audio_cand.foundation = "A";
    CandidateInfo video_cand = audio_cand;
    video_cand.media_index = kMediaVideo;
    video_cand.foundation = "V";
    d.AddCandidate(audio_cand);
    d.AddCandidate(video_cand);
    std::string text = d.GetSdp("s");
    // Bundled: every section carries every candidate.
    EXPECT_EQ(Count(text, "a=candidate:A"), 2u);
    EXPECT_EQ(Count(text, "a=candidate:V"), 2u);
    EXPECT_EQ(Count(text, "a=rtcp:1 IN IP4 0.0.0.0\r\n"), 2u);
    EXPECT_EQ(Count(text, "a=rtcp-mux\r\n"), 2u);
    EXPECT_EQ(Count(text, "a=rtcp-rsize\r\n"), 1u);
    EXPECT_GT(text.find("a=rtcp-rsize"), text.find("m=video"));

    // Bundle off writes each candidate only in the section of its media_index; network_type 1
    // switches o=, c= and a=rtcp to IPv6 addresses, and rtcp-rsize stays regardless of the mux
    // flag.
    d.bundle_flag = 0;
    d.rtcp_mux_flag = 0;
    d.network_type = 1;
    text = d.GetSdp("s");
    EXPECT_EQ(Count(text, "a=candidate:A"), 1u);
    EXPECT_EQ(Count(text, "a=candidate:V"), 1u);
    EXPECT_LT(text.find("a=candidate:A"), text.find("m=video"));
    EXPECT_GT(text.find("a=candidate:V"), text.find("m=video"));
    EXPECT_FALSE(Has(text, "a=rtcp:"));
    EXPECT_FALSE(Has(text, "a=rtcp-mux"));
    EXPECT_EQ(Count(text, "a=rtcp-rsize\r\n"), 1u);
    EXPECT_TRUE(Has(text, "o=- 0 0 IN IP6 ::1\r\n"));
    EXPECT_EQ(Count(text, "c=IN IP6 ::\r\n"), 2u);
    d.rtcp_mux_flag = 1;
    EXPECT_EQ(Count(d.GetSdp("s"), "a=rtcp:1 IN IP6 ::\r\n"), 2u);
}

TEST(SdpWriter, SourceLines) {
    // Each ssrc gets four lines (cname, msid, mslabel, label), so three ssrcs give 12; a label
    // with two ssrcs gets an FID group line first, and one with a single ssrc gets none.
    SdpProcess d = BothMedia();
    d.video_labels["cam"] = {1000, 2000};
    d.audio_labels["mic"] = 3000;
    std::string text = d.GetSdp("sid");
    EXPECT_TRUE(Has(text, Crlf("a=ssrc-group:FID 1000 2000\n"
                               "a=ssrc:1000 cname:rtcpeer\na=ssrc:1000 msid:sid cam\n"
                               "a=ssrc:1000 mslabel:sid\na=ssrc:1000 label:cam\n"
                               "a=ssrc:2000 cname:rtcpeer\na=ssrc:2000 msid:sid cam\n"
                               "a=ssrc:2000 mslabel:sid\na=ssrc:2000 label:cam\n")))
        << text;
    EXPECT_TRUE(Has(text, Crlf("a=ssrc:3000 cname:rtcpeer\na=ssrc:3000 msid:sid mic\n"
                               "a=ssrc:3000 mslabel:sid\na=ssrc:3000 label:mic\n")));
    EXPECT_EQ(Count(text, "a=ssrc:"), 12u);

    d.video_labels = {{"cam", {1000}}};
    text = d.GetSdp("sid");
    EXPECT_FALSE(Has(text, "ssrc-group"));
    EXPECT_EQ(Count(text, "a=ssrc:1000 "), 4u);
    // Across labels the group line lists every ssrc in label order.
    d.video_labels = {{"b", {7}}, {"a", {5}}};
    EXPECT_TRUE(Has(d.GetSdp("sid"), "a=ssrc-group:FID 5 7\r\n"));
}

TEST(SdpWriter, CredentialsFingerprintSetupAndDirections) {
    struct Case {
        int32_t role, audio_dir, video_dir;
        const char* setup;
        const char* audio_line;
        const char* video_line;
    };
    // Roles 0, 1 and 2 give actpass, active and passive, and directions 0, 1 and 2 give sendrecv,
    // sendonly and recvonly; out-of-range values such as 5 and 9 drop the setup and direction
    // lines altogether. BothMedia leaves fingerprint_flag at 0, so no case writes a fingerprint.
    const Case cases[] = {
        {0, 0, 1, "a=setup:actpass", "a=sendrecv", "a=sendonly"},
        {1, 2, 0, "a=setup:active", "a=recvonly", "a=sendrecv"},
        {2, 1, 2, "a=setup:passive", "a=sendonly", "a=recvonly"},
        {5, 9, 9, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SdpProcess d = BothMedia();
        d.dtls_role = c.role;
        d.audio_direction = c.audio_dir;
        d.video_direction = c.video_dir;
        std::string text = d.GetSdp("s");
        // BothMedia writes audio first, so the first half is the audio section plus the session
        // lines and the second is the video section.
        std::string audio = text.substr(0, text.find("m=video"));
        std::string video = text.substr(text.find("m=video"));
        if (c.setup) {
            EXPECT_EQ(Count(text, std::string(c.setup) + "\r\n"), 2u);
            EXPECT_TRUE(Has(audio, std::string(c.audio_line) + "\r\n"));
            EXPECT_TRUE(Has(video, std::string(c.video_line) + "\r\n"));
        } else {
            EXPECT_FALSE(Has(text, "a=setup"));
            EXPECT_FALSE(Has(text, "a=sendrecv") || Has(text, "a=sendonly") ||
                         Has(text, "a=recvonly"));
        }
        EXPECT_FALSE(Has(text, "a=fingerprint"));
    }

    SdpProcess d = BothMedia();
    d.SetUserNameAndPwd("videouf", "videopw", kMediaVideo);
    d.SetUserNameAndPwd("", "", kMediaAudio);
    d.fingerprint_flag = 1;
    d.fingerprint = "AA:BB";
    std::string text = d.GetSdp("s");
    // An empty audio ufrag: the audio section carries the video credentials.
    EXPECT_EQ(Count(text, "a=ice-ufrag:videouf\r\na=ice-pwd:videopw\r\n"), 2u);
    EXPECT_EQ(Count(text, "a=fingerprint:sha-256 AA:BB\r\n"), 2u);
    // Once audio has its own pair, each section carries its own credentials.
    d.SetUserNameAndPwd("audiouf", "audiopw", kMediaAudio);
    text = d.GetSdp("s");
    EXPECT_LT(text.find("a=ice-ufrag:audiouf"), text.find("m=video"));
    EXPECT_GT(text.find("a=ice-ufrag:videouf"), text.find("m=video"));
}

TEST(SdpWriter, ExtensionsCryptoAndRids) {
    // Extensions are kept by uri against the supported list from the constructor:
    // urn:not-supported is dropped, and id 2 with a video uri stays in audio. Crypto lines go to
    // the section of their media_index right after a=rtcp-mux, with the tag printed signed; the
    // first key, whose tag is not set, prints 0.
    SdpProcess d = BothMedia();
    d.ext_maps.emplace_back(9, "urn:not-supported", kMediaVideo);
    d.ext_maps.emplace_back(2, "urn:3gpp:video-orientation", kMediaAudio);
    CryptoInfo key;
    key.cipher_suite = "AES_CM_128_HMAC_SHA1_80";
    key.key_params = "KEY";
    key.media_index = kMediaVideo;
    d.AddCrypto(key);
    key.media_index = kMediaAudio;
    key.tag = -2;
    d.AddCrypto(key);
    d.rids = {Rid("hi", kRidRecv), Rid("lo", kRidSend), Rid("odd", 7)};
    std::string text = d.GetSdp("s");
    std::string audio = text.substr(0, text.find("m=video"));
    std::string video = text.substr(text.find("m=video"));
    EXPECT_FALSE(Has(text, "urn:not-supported"));
    // Supported by its uri, whatever the kind it was offered for.
    EXPECT_TRUE(Has(audio, "a=extmap:2 urn:3gpp:video-orientation\r\n"));
    EXPECT_TRUE(Has(audio, "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"));
    EXPECT_TRUE(Has(video, "a=extmap:4 urn:3gpp:video-orientation\r\n"));
    EXPECT_TRUE(Has(audio, "a=rtcp-mux\r\na=crypto:-2 AES_CM_128_HMAC_SHA1_80 inline:KEY\r\n"));
    EXPECT_TRUE(Has(video, "a=crypto:0 AES_CM_128_HMAC_SHA1_80 inline:KEY\r\n"));
    // rids are written in the video section before its payload lines; kRidRecv and kRidSend print
    // recv and send, 7 prints nothing, and the simulcast line lists every rid after "recv".
    EXPECT_TRUE(Has(video, "a=rid:hi recv\r\na=rid:lo send\r\na=rid:odd \r\na=rtpmap:102"));
    EXPECT_TRUE(Has(video, "a=simulcast: recv rid=hi;lo;odd\r\n"));
    // GetExtMaps returns the kept entries per kind: ids 1 and 2 for audio, 4 for video.
    EXPECT_EQ(d.GetExtMaps(kMediaAudio).size(), 2u);
    EXPECT_EQ(d.GetExtMaps(kMediaVideo).size(), 1u);
}

TEST(SdpWriter, EveryBundleTagAndExtensionIsWrittenHoweverMany) {
    // 300 tags and 300 extensions are all written even though a warning about too many bundle tags
    // is logged. SetSupportedExtMaps replaces the constructor's list; every supported entry says
    // video, yet each urn:x:i is written once in its own kind's section, matched by uri.
    LogCapture log;
    SdpProcess d = BothMedia();
    d.bundle_tags.clear();
    d.ext_maps.clear();
    std::vector<ExtMap> supported;
    for (int i = 0; i < 300; ++i) {
        d.bundle_tags.emplace_back("t" + std::to_string(i), i % 2 ? kMediaVideo : kMediaAudio);
        d.ext_maps.emplace_back(i, "urn:x:" + std::to_string(i), i % 2 ? kMediaVideo : kMediaAudio);
        supported.emplace_back(i, "urn:x:" + std::to_string(i), kMediaVideo);
    }
    d.SetSupportedExtMaps(supported);
    std::string text = d.GetSdp("s");
    EXPECT_EQ(Count(text, "a=mid:t"), 300u);
    EXPECT_EQ(Count(text, "a=extmap:"), 300u);
    EXPECT_TRUE(Has(text, " t299\r\na=msid-semantic"));
    EXPECT_TRUE(Has(text, "a=mid:t299\r\n"));
    EXPECT_TRUE(Has(text, "a=extmap:299 urn:x:299\r\n"));
    EXPECT_TRUE(log.Has(kLogWarning, "More bundleTags than supported"));
}

TEST(SdpWriter, CreateOfferSdpPreparesTheDescription) {
    SdpProcess d(rtcpeer_test::SessionExtMaps(), rtcpeer_test::SessionCodecs());
    // With no payload list set, the constructor's codecs are taken and counted; with no audio
    // section the audio index is -1 and video takes index 0.
    d.CreateOfferSdp(1, 0, 1, 1, 1);
    EXPECT_EQ(d.payloads.size(), 2u);
    EXPECT_EQ(d.video_payload_count, 1);
    EXPECT_EQ(d.audio_payload_count, 1);
    EXPECT_EQ(d.has_video, 1);
    EXPECT_EQ(d.has_audio, 0);
    EXPECT_EQ(d.bundle_flag, 1);
    EXPECT_EQ(d.ice_lite_flag, 1);
    EXPECT_EQ(d.secure_profile, 0);
    EXPECT_EQ(d.rtcp_mux_flag, 1);
    EXPECT_EQ(d.video_mline_index, 0);
    EXPECT_EQ(d.audio_mline_index, -1);

    // A list already set is kept and recounted; other kinds are not counted.
    SdpProcess e({}, rtcpeer_test::SessionCodecs());
    e.SetRtpMaps({RtpMap(96, "VP8", 90000, kMediaVideo, 0),
                  RtpMap(97, "VP9", 90000, kMediaVideo, 0), RtpMap(98, "x", 1, kMediaNone, 0)});
    e.CreateOfferSdp(1, 1, 0, 0, 0);
    EXPECT_EQ(e.payloads.size(), 3u);
    EXPECT_EQ(e.video_payload_count, 2);
    EXPECT_EQ(e.audio_payload_count, 0);
    EXPECT_EQ(e.secure_profile, 1);
    EXPECT_EQ(e.video_mline_index, 0);
    EXPECT_EQ(e.audio_mline_index, 0);
}

TEST(SdpWriter, SetOfferSdpTakesOverWhatAnAnswerNeeds) {
    // The remote offer is parsed first; SetOfferSdp takes over payloads, pt maps, extensions,
    // bundle and mux state, media presence and order, and mirrors directions: remote sendonly
    // audio becomes recvonly, recvonly video becomes sendonly, and rid send and recv swap.
    auto remote =
        std::make_shared<SdpProcess>(rtcpeer_test::SessionExtMaps(), rtcpeer_test::SessionCodecs());
    ASSERT_TRUE(remote->InitWithSdp(
        Crlf("o=- 1 1 IN IP6 ::1\na=group:BUNDLE 0 1\n"
             "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:0\na=sendonly\na=ice-ufrag:ru\na=ice-pwd:rp\n"
             "a=fingerprint:sha-256 AA\na=setup:active\na=rtcp-mux\na=rtpmap:111 opus/48000/2\n"
             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:K\n"
             "a=candidate:1 1 udp 5 10.0.0.2 4000 typ host generation 0\n"
             "m=video 9 UDP/TLS/RTP/SAVPF 102\na=mid:1\na=recvonly\na=rid:r1 send\n"
             "a=rid:r2 recv\na=ssrc:5 label:L\n"),
        ""));
    SdpProcess local(rtcpeer_test::SessionExtMaps(), rtcpeer_test::SessionCodecs());
    local.SetUserNameAndPwd("lu", "lp", 2);
    local.SetOfferSdp(remote);
    EXPECT_EQ(local.payloads.size(), remote->payloads.size());
    EXPECT_EQ(local.audio_payload_count, 1);
    EXPECT_EQ(local.bundle_flag, 1);
    EXPECT_EQ(local.rtcp_mux_flag, 1);
    EXPECT_EQ(local.has_audio, 1);
    EXPECT_EQ(local.has_video, 1);
    EXPECT_EQ(local.audio_mline_index, 0);
    EXPECT_EQ(local.video_mline_index, 1);
    EXPECT_EQ(local.media_order, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(local.bundle_tags.size(), 2u);
    EXPECT_EQ(local.local_to_remote_pt, remote->local_to_remote_pt);
    EXPECT_EQ(local.ext_maps.size(), remote->ext_maps.size());
    ASSERT_EQ(local.rids.size(), 2u);
    EXPECT_EQ(local.rids[0].direction, kRidRecv);
    EXPECT_EQ(local.rids[1].direction, kRidSend);
    EXPECT_EQ(remote->rids[0].direction, kRidSend);
    EXPECT_EQ(local.audio_direction, kRecvOnly);
    EXPECT_EQ(local.video_direction, kSendOnly);
    // What the session supplies itself is not taken over.
    EXPECT_EQ(local.video_ufrag, "lu");
    EXPECT_EQ(local.fingerprint_flag, 0);
    EXPECT_EQ(local.dtls_role, kSetupActpass);
    EXPECT_EQ(local.network_type, 0);
    EXPECT_TRUE(local.candidates.empty());
    EXPECT_TRUE(local.crypto_keys.empty());
    EXPECT_TRUE(local.video_labels.empty() && local.audio_labels.empty());

    // sendrecv stays sendrecv, and the unknown value 5 also yields sendrecv.
    remote->audio_direction = kSendRecv;
    remote->video_direction = 5;
    local.SetOfferSdp(remote);
    EXPECT_EQ(local.audio_direction, kSendRecv);
    EXPECT_EQ(local.video_direction, kSendRecv);

    // CopyInfoFromSdp takes payloads, extensions and pt maps but not the bundle flag, which stays
    // 0.
    SdpProcess copy({}, {});
    copy.CopyInfoFromSdp(remote);
    EXPECT_EQ(copy.payloads.size(), remote->payloads.size());
    EXPECT_EQ(copy.ext_maps.size(), remote->ext_maps.size());
    EXPECT_EQ(copy.remote_to_local_pt, remote->remote_to_local_pt);
    EXPECT_EQ(copy.bundle_flag, 0);
}

// What the writer writes, the reader reads back.
TEST(SdpWriter, ReaderReadsTheWrittenOfferBack) {
    // The reader keeps the trailing carriage return of values read up to line end: the
    // fingerprint, the label key "cam\r" and the media stream label "sid\r". The one offer
    // candidate comes back twice because bundle wrote it in both sections.
    auto offer = rtcpeer_test::MakeSessionOffer(kSetupActive, true);
    offer->video_labels["cam"] = {1000, 2000};
    std::string text = offer->GetSdp("sid");
    SdpProcess back(rtcpeer_test::SessionExtMaps(), rtcpeer_test::SessionCodecs());
    ASSERT_TRUE(back.InitWithSdp(text, ""));
    EXPECT_EQ(back.bundle_flag, 1);
    EXPECT_EQ(back.media_order, offer->media_order);
    EXPECT_EQ(back.audio_ufrag, rtcpeer_test::kOfferUfrag);
    EXPECT_EQ(back.video_pwd, rtcpeer_test::kOfferPwd);
    EXPECT_EQ(back.fingerprint, std::string(rtcpeer_test::kOfferFingerprint) + "\r");
    EXPECT_EQ(back.dtls_role, kSetupActive);
    EXPECT_EQ(back.audio_direction, kRecvOnly);
    ASSERT_EQ(back.candidates.size(), 2u);
    EXPECT_EQ(back.candidates[0].related_address, "127.0.0.1");
    EXPECT_EQ(back.candidates[0].related_port, 8000);
    EXPECT_EQ(back.candidates[0].type, kCandidateSrflx);
    ASSERT_EQ(back.payloads.size(), 2u);
    EXPECT_EQ(back.payloads[1].format_params, offer->payloads[1].format_params);
    EXPECT_EQ(back.payloads[1].feedback, offer->payloads[1].feedback);
    EXPECT_EQ(back.video_labels.at("cam\r"), (std::vector<uint32_t>{1000, 2000}));
    EXPECT_EQ(back.media_stream_label, "sid\r");
}
