/*
 * Tests the SDP reader: the text splitting and number helpers, the random alphanumeric string, and
 * a table of small SDP fragments. Each fragment is read by a fresh SdpProcess and checked by a
 * lambda that sees the reader's fields and the captured log. Most fragments pass through Crlf; one
 * body is kept LF-only to show what changes without carriage returns. The last tests cover when
 * ProcessSdp reports failure and how a second reading adds to the tables of the first.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/tests/log_capture.h"
#include "sdp/sdp_info.h"
#include "sdp/sdp_util.h"
#include "sdp_test_support.h"

using namespace rtcpeer;
using rtcpeer_test::Crlf;
using rtcpeer_test::LogCapture;
using rtcpeer_test::TagList;
using rtcpeer_test::Tags;

// Split breaks at any delimiter character and keeps empty fields between and before delimiters,
// but drops a trailing one. A nonzero max limits the number of splits and leaves the rest whole;
// zero means no limit.
TEST(SdpSplit, Table) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text, delimiters;
        uint32_t max;
        V fields;
    };
    const Case cases[] = {
        {"a b c", " ", 0, V{"a", "b", "c"}},
        {"a  b", " ", 0, V{"a", "", "b"}},
        {"a b ", " ", 0, V{"a", "b"}},
        {" a", " ", 0, V{"", "a"}},
        {"a:b c:d", " :", 2, V{"a", "b", "c:d"}},
        {"a=rtcp-fb:96 nack pli\r", " :", 2, V{"a=rtcp-fb", "96", "nack pli\r"}},
        {"abc", "", 0, V{"abc"}},
        {"", " ", 0, V{}},
        {"abc", " ", 0, V{"abc"}},
        {"a b c", " ", 1, V{"a", "b c"}},
        {"x=1\r", "\r\n", 1, V{"x=1"}},
        {"\r", "\r\n", 1, V{""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Split(c.text, c.delimiters, c.max), c.fields)
            << "'" << c.text << "' by '" << c.delimiters << "' max " << c.max;
    }
}

// Leading spaces are skipped and reading stops at the first non-digit, so "2/recvonly" and "2\r"
// give 2 and "*" or "" give 0.
TEST(SdpSplit, NumbersReadLikeStrtoulAndAtoi) {
    struct Case {
        const char* text;
        uint32_t u;
        int32_t i;
    };
    const Case cases[] = {
        {"96", 96, 96},
        {"2/recvonly", 2, 2},
        {"*", 0, 0},
        {"", 0, 0},
        {" 7x", 7, 7},
        {"4294967295", 4294967295u, INT32_MAX},
        {"99999999999", UINT32_MAX, INT32_MAX},
        {"-1", UINT32_MAX, -1},
        {"2\r", 2, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SdpReadU32(c.text), c.u) << c.text;
        EXPECT_EQ(SdpReadI32(c.text), c.i) << c.text;
    }
}

TEST(SdpSplit, RandomAlnumString) {
    // Checks both the length and that every character is an ASCII letter or digit.
    std::string s = RandomAlnumString(500);
    EXPECT_EQ(s.size(), 500u);
    EXPECT_EQ(s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
}

namespace {

// One fragment case; media_name is passed as the second ProcessSdp argument and defaults to empty.
struct ReaderCase {
    const char* name;
    std::string text;  // read as it stands
    std::function<void(const SdpProcess&, const LogCapture&)> check;
    const char* media_name = "";
};

// A missing payload type returns a static sentinel entry, so a check fails on its fields instead
// of dereferencing an end iterator.
const RtpMap& Parsed(const SdpProcess& d, uint32_t pt) {
    static const RtpMap missing(-1, "<missing>", 0, -1, -1);
    auto it = d.parsed_payloads.find(pt);
    return it == d.parsed_payloads.end() ? missing : it->second;
}

// Most fragments carry a ufrag, so that the reader does not refuse them.
#define UFRAG "a=ice-ufrag:uf\n"

using S = std::vector<std::string>;

const std::string kLfBody =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\n"
    "a=ice-ufrag:abcd\n"
    "a=ice-pwd:secretsecret\n"
    "a=extmap:3 urn:3gpp:video-orientation\n"
    "a=rtpmap:96 H264/90000\n"
    "a=rtcp-fb:96 nack pli\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42001f\n"
    "a=setup:active\n";

// What LF-only and CRLF line ends read alike.
void ExpectSameEitherWay(const SdpProcess& d) {
    // These fields read the same with either line end because none of their values is cut at the
    // end of its line.
    ASSERT_EQ(d.ext_maps.size(), 1u);
    EXPECT_EQ(d.ext_maps[0].id, 3);
    EXPECT_EQ(d.ext_maps[0].media_kind, kMediaVideo);
    EXPECT_EQ(Parsed(d, 96).format_params.at("packetization-mode"), "1");
    EXPECT_EQ(Parsed(d, 96).encoding_name, "H264");
    EXPECT_EQ(Parsed(d, 96).clock_rate, 90000u);
    EXPECT_EQ(d.video_ufrag, "abcd");
    EXPECT_EQ(d.video_pwd, "secretsecret");
    EXPECT_EQ(d.dtls_role, kSetupActive);
}

// Small SDP fragments and the description fields they must give.
const ReaderCase kFragmentCases[] = {
    {"LF-only lines: extmap uri, rtcp-fb value and last fmtp parameter lose a character", kLfBody,
     [](const SdpProcess& d, const LogCapture&) {
         // The reader drops one trailing character from these values; with CRLF that is the
         // carriage return, without it the last real character goes.
         ExpectSameEitherWay(d);
         EXPECT_EQ(d.ext_maps[0].uri, "urn:3gpp:video-orientatio");
         EXPECT_EQ(Parsed(d, 96).feedback, S{"nack pl"});
         EXPECT_EQ(Parsed(d, 96).format_params.at("profile-level-id"), "42001");
     }},
    {"the same lines with CRLF keep every character", Crlf(kLfBody),
     [](const SdpProcess& d, const LogCapture&) {
         ExpectSameEitherWay(d);
         EXPECT_EQ(d.ext_maps[0].uri, "urn:3gpp:video-orientation");
         EXPECT_EQ(Parsed(d, 96).feedback, S{"nack pli"});
         EXPECT_EQ(Parsed(d, 96).format_params.at("profile-level-id"), "42001f");
     }},
    {"fingerprint keeps the carriage return, hash name kept apart",
     Crlf("a=fingerprint:sha-256 AB:CD:EF\na=ice-ufrag:u\n"),
     [](const SdpProcess& d, const LogCapture&) {
         // The fingerprint value keeps the carriage return, and the fingerprint flag is set to 1.
         EXPECT_EQ(d.fingerprint, "AB:CD:EF\r");
         EXPECT_EQ(d.fingerprint_hash, "sha-256");
         EXPECT_EQ(d.fingerprint_flag, 1);
     }},
    {"ufrag before any m= line fills the video one", Crlf("a=ice-ufrag:early\na=ice-pwd:pw\n"),
     [](const SdpProcess& d, const LogCapture& log) {
         // With no section open yet, credentials fill the video slot; the audio copy comes from
         // post-processing.
         EXPECT_EQ(d.video_ufrag, "early");
         EXPECT_EQ(d.video_pwd, "pw");
         // Post-processing copies it to audio.
         EXPECT_EQ(d.audio_ufrag, "early");
         EXPECT_TRUE(log.Has(kLogDebug, "looks like Firefox"));
     }},
    {"BUNDLE group with mids",
     Crlf("a=group:BUNDLE audio video\nm=audio 9 RTP/SAVPF 111\na=mid:audio\n"
          "m=video 9 RTP/SAVPF 96\na=mid:video\n" UFRAG),
     [](const SdpProcess& d, const LogCapture& log) {
         // Each group tag takes its kind from the section whose mid names it; media_order records
         // one entry per audio or video section in order.
         EXPECT_EQ(d.bundle_flag, 1);
         EXPECT_EQ(Tags(d), (TagList{{"audio", kMediaAudio}, {"video", kMediaVideo}}));
         EXPECT_EQ(d.media_order, (std::vector<int32_t>{1, 0}));
         EXPECT_EQ(d.audio_mline_index, 0);
         EXPECT_EQ(d.video_mline_index, 1);
         EXPECT_FALSE(log.Has(kLogWarning, "Unexpected size of a=mid element"));
     }},
    {"LS group adds its tags without the bundle flag; a later mid is refused",
     Crlf("a=group:LS a b\nm=audio 9 RTP/SAVPF 111\na=mid:a\n" UFRAG),
     [](const SdpProcess& d, const LogCapture& log) {
         // An LS group adds tags with no kind and leaves the bundle flag at 0, and the later mid
         // line draws the warning.
         EXPECT_EQ(d.bundle_flag, 0);
         EXPECT_EQ(Tags(d), (TagList{{"a", kMediaNone}, {"b", kMediaNone}}));
         EXPECT_TRUE(log.Has(kLogWarning, "Unexpected size of a=mid element"));
     }},
    {"mid before the group is refused with a warning",
     Crlf("m=audio 9 RTP/SAVPF 111\na=mid:0\na=group:BUNDLE 0\n" UFRAG),
     [](const SdpProcess& d, const LogCapture& log) {
         // The mid is read while the tag list is still empty, so it is refused and the group's tag
         // keeps no kind.
         EXPECT_TRUE(log.Has(kLogWarning, "Unexpected size of a=mid element"));
         EXPECT_EQ(Tags(d), (TagList{{"0", kMediaNone}}));
         EXPECT_EQ(d.bundle_flag, 1);
     }},
    {"rtpmap with and without a channel count",
     Crlf("m=audio 9 RTP/SAVPF 111 0\na=rtpmap:111 opus/48000/1\na=rtpmap:0 PCMU/8000\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         // An explicit channel count of 1 is kept, and a missing count reads as 2.
         EXPECT_EQ(Parsed(d, 111).channels, 1);
         EXPECT_EQ(Parsed(d, 111).media_kind, kMediaAudio);
         EXPECT_EQ(Parsed(d, 0).channels, 2);
         EXPECT_EQ(Parsed(d, 0).encoding_name, "PCMU");
         EXPECT_EQ(Parsed(d, 0).clock_rate, 8000u);
     }},
    {"rtcp-fb before rtpmap creates the entry, rtpmap completes it",
     Crlf("m=video 9 RTP/SAVPF 100\na=rtcp-fb:100 nack\na=rtcp-fb:100 goog-remb\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         // rtcp-fb alone creates an entry with no kind, no name and the default channel count 2.
         EXPECT_EQ(Parsed(d, 100).media_kind, kMediaNone);
         EXPECT_EQ(Parsed(d, 100).encoding_name, "");
         EXPECT_EQ(Parsed(d, 100).channels, 2);
         EXPECT_EQ(Parsed(d, 100).feedback, (S{"nack", "goog-remb"}));
     }},
    {"... and a later rtpmap keeps the feedback",
     Crlf("m=video 9 RTP/SAVPF 100\na=rtcp-fb:100 nack\na=fmtp:100 apt=96\n"
          "a=rtpmap:100 VP8/90000\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         // A later rtpmap fills name, clock rate and kind, and keeps the feedback and fmtp already
         // stored.
         EXPECT_EQ(Parsed(d, 100).media_kind, kMediaVideo);
         EXPECT_EQ(Parsed(d, 100).encoding_name, "VP8");
         EXPECT_EQ(Parsed(d, 100).clock_rate, 90000u);
         EXPECT_EQ(Parsed(d, 100).feedback, S{"nack"});
         EXPECT_EQ(Parsed(d, 100).format_params.at("apt"), "96");
     }},
    {"fmtp: a bare parameter is named none; a value holding = stops the line",
     Crlf("m=audio 9 RTP/SAVPF 101 102\na=fmtp:101 0-15\n"
          "a=fmtp:102 a=1;b=x=y;c=3\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         // A parameter without '=' is stored under the name "none"; in "b=x=y" the extra '=' ends
         // the line, so only a survives.
         EXPECT_EQ(Parsed(d, 101).format_params,
                   (std::map<std::string, std::string>{{"none", "0-15"}}));
         EXPECT_EQ(Parsed(d, 102).format_params, (std::map<std::string, std::string>{{"a", "1"}}));
     }},
    {"an fmtp line that stops early skips the ssrc handler; one that does not, runs it",
     Crlf("m=audio 9 RTP/SAVPF 101\na=fmtp:101 x=1;;y=2\na=ssrc:a=fmtp:label x=y=z\n"
          "a=ssrc:a=fmtp:label ok\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         // The empty parameter ends the fmtp line after x. Of the two ssrc lines, only the one
         // whose fmtp value reads cleanly records its label; its ssrc "a" reads as 0.
         EXPECT_EQ(Parsed(d, 101).format_params, (std::map<std::string, std::string>{{"x", "1"}}));
         EXPECT_EQ(d.audio_labels, (std::map<std::string, uint32_t>{{"ok\r", 0}}));
     }},
    {"TCP and IPv6 candidates are dropped, UDP kept",
     Crlf("m=audio 9 RTP/SAVPF 111\n"
          "a=candidate:1 1 TCP 2105524479 10.0.0.2 9 typ host tcptype active\n"
          "a=candidate:2 1 udp 2122262783 2001:db8::1 54321 typ host\n"
          "a=candidate:3 1 UDP 2122260223 10.0.0.2 50000 typ host\n" UFRAG),
     [](const SdpProcess& d, const LogCapture& log) {
         // Only the IPv4 UDP candidate stays; transport is matched whatever its case, since "UDP"
         // in capitals is kept.
         ASSERT_EQ(d.candidates.size(), 1u);
         EXPECT_EQ(d.candidates[0].foundation, "3");
         EXPECT_TRUE(log.Has(kLogDebug, "candidate.netProtocol=TCP"));
     }},
    {"srflx gives raddr and rport from fields 10 and 12",
     Crlf("a=group:BUNDLE 0\nm=audio 9 RTP/SAVPF 111\n"
          "a=candidate:842163049 1 udp 1677729535 203.0.113.9 61665 typ srflx raddr "
          "192.168.1.5 rport 61665 generation 0\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         ASSERT_EQ(d.candidates.size(), 1u);
         const CandidateInfo& c = d.candidates[0];
         EXPECT_EQ(c.type, kCandidateSrflx);
         EXPECT_EQ(c.foundation, "842163049");
         EXPECT_EQ(c.component, 1u);
         EXPECT_EQ(c.transport, "udp");
         EXPECT_EQ(c.priority, 1677729535u);
         EXPECT_EQ(c.host_address, "203.0.113.9");
         EXPECT_EQ(c.host_port, 61665);
         EXPECT_EQ(c.related_address, "192.168.1.5");
         EXPECT_EQ(c.related_port, 61665);
         // The bundle group sets the candidate's bundle flag, and the candidate belongs to the
         // audio section it follows.
         EXPECT_EQ(c.bundle_flag, 1);
         EXPECT_EQ(c.media_index, kMediaAudio);
         // The stored attribute text keeps the carriage return of its line.
         EXPECT_EQ(c.attribute_text.back(), '\r');
     }},
    {"a type ending a CRLF line carries the carriage return and stays host",
     Crlf("m=video 9 RTP/SAVPF 96\na=candidate:1 1 udp 5 10.0.0.2 4000 typ relay\n"
          "a=candidate:2 1 udp 5 10.0.0.2 4001 typ prflx generation 0\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         ASSERT_EQ(d.candidates.size(), 2u);
         // "relay\r" at the end of the line does not match relay, so the type stays host; prflx is
         // followed by more fields and matches.
         EXPECT_EQ(d.candidates[0].type, kCandidateHost);
         EXPECT_EQ(d.candidates[1].type, kCandidatePrflx);
         EXPECT_EQ(d.candidates[0].media_index, kMediaVideo);
     }},
    {"label lines before m=video go to the audio table",
     Crlf("m=audio 9 RTP/SAVPF 111\na=ssrc:11 mslabel:stream\na=ssrc:11 label:cam\n"
          "a=ssrc:11 cname:x\na=ssrc:11 msid:stream track\n"
          "m=video 9 RTP/SAVPF 96\na=ssrc:22 label:cam\na=ssrc:23 label:cam\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         // The mslabel value keeps its carriage return; cname and msid lines add no label.
         EXPECT_EQ(d.media_stream_label, "stream\r");
         ASSERT_EQ(d.audio_labels.size(), 1u);
         // Audio keeps one ssrc per label, while video collects every ssrc that carries the same
         // label.
         EXPECT_EQ(d.audio_labels.at("cam\r"), 11u);
         ASSERT_EQ(d.video_labels.size(), 1u);
         EXPECT_EQ(d.video_labels.at("cam\r"), (std::vector<uint32_t>{22, 23}));
     }},
    {"an m=application section counts for the section before it",
     Crlf("m=audio 9 RTP/SAVPF 111\na=ice-ufrag:au\nm=video 9 RTP/SAVPF 96\na=ice-ufrag:vi\n"
          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=ice-ufrag:app\n"
          "a=candidate:1 1 udp 5 10.0.0.2 4000 typ host generation 0\n"),
     [](const SdpProcess& d, const LogCapture&) {
         // The application section's ufrag replaces the video one, and its candidate is filed
         // under video with that ufrag.
         EXPECT_EQ(d.video_ufrag, "app");
         EXPECT_EQ(d.audio_ufrag, "au");
         // The application section adds nothing to media_order.
         EXPECT_EQ(d.media_order, (std::vector<int32_t>{1, 0}));
         ASSERT_EQ(d.candidates.size(), 1u);
         EXPECT_EQ(d.candidates[0].media_index, kMediaVideo);
         EXPECT_EQ(d.candidates[0].ufrag, "app");
     }},
    {"wildcard rtcp-fb reads as payload type 0",
     Crlf("m=video 9 RTP/SAVPF 96\na=rtcp-fb:* transport-cc\na=rtcp-fb:0 nack\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         // "*" reads as 0, so wildcard feedback and payload type 0 share one entry.
         EXPECT_EQ(Parsed(d, 0).feedback, (S{"transport-cc", "nack"}));
     }},
    {"stereo=1 and sprop-stereo=0 reach the origin handler harmlessly",
     Crlf("o=- 1 2 IN IP6 ::1\nm=audio 9 RTP/SAVPF 111\n"
          "a=fmtp:111 minptime=10;stereo=1;sprop-stereo=0\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         // IP6 in the origin line gives network type 1 and IP4 gives 0; the stereo parameters are
         // stored as plain fmtp values.
         EXPECT_EQ(d.network_type, 1);
         EXPECT_EQ(Parsed(d, 111).format_params.at("stereo"), "1");
         EXPECT_EQ(Parsed(d, 111).format_params.at("sprop-stereo"), "0");
     }},
    {"origin line sets the network type", Crlf("o=- 5 5 IN IP4 10.0.0.1\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) { EXPECT_EQ(d.network_type, 0); }},
    {"directions per section, last profile wins",
     Crlf("a=sendonly\nm=audio 9 RTP/AVPF 111\na=recvonly\nm=video 9 UDP/TLS/RTP/SAVPF 96\n"
          "a=inactive\n" UFRAG),
     [](const SdpProcess& d, const LogCapture& log) {
         // The session-level sendonly lands in the video slot, as an early ufrag does, and the
         // video section's inactive leaves it unchanged.
         EXPECT_EQ(d.audio_direction, kRecvOnly);
         EXPECT_EQ(d.video_direction, kSendOnly);
         // The secure profile is taken from the last m= line, whose SAVPF sets it to 1.
         EXPECT_EQ(d.secure_profile, 1);
         EXPECT_TRUE(log.Has(kLogNotice, "PROFILE (avpf)"));
         EXPECT_TRUE(log.Has(kLogNotice, "PROFILE SAVPF 96\r (SAVPF)"));
     }},
    {"setup roles", Crlf("a=setup:actpass\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) { EXPECT_EQ(d.dtls_role, kSetupActpass); }},
    {"passive role", Crlf("a=setup:passive\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) { EXPECT_EQ(d.dtls_role, kSetupPassive); }},
    {"crypto lines keep their section and the key's carriage return",
     Crlf("m=audio 9 RTP/SAVPF 111\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
          "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         ASSERT_EQ(d.crypto_keys.size(), 1u);
         EXPECT_EQ(d.crypto_keys[0].cipher_suite, "AES_CM_128_HMAC_SHA1_80");
         // The key parameters are the text after "inline:", carriage return included, and the
         // entry is filed under the audio section.
         EXPECT_EQ(d.crypto_keys[0].key_params, "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r");
         EXPECT_EQ(d.crypto_keys[0].tag, 0);
         EXPECT_EQ(d.crypto_keys[0].media_index, kMediaAudio);
     }},
    {"b=AS counts in the video section only",
     Crlf("m=audio 9 RTP/SAVPF 111\nb=AS:64\nm=video 9 RTP/SAVPF 96\nb=AS:2500\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) { EXPECT_EQ(d.video_bandwidth, 2500u); }},
    {"rid lines of the video section",
     Crlf("m=audio 9 RTP/SAVPF 111\na=rid:a send\nm=video 9 RTP/SAVPF 96\na=rid:hi send\n"
          "a=rid:lo RECV\na=rid:bad\na=rid:x sideways\n" UFRAG),
     [](const SdpProcess& d, const LogCapture& log) {
         // Only the video section's rids are kept; "RECV" in capitals is accepted, while a missing
         // direction or an unknown one is refused with a debug line.
         ASSERT_EQ(d.rids.size(), 2u);
         EXPECT_EQ(d.rids[0].id, "hi");
         EXPECT_EQ(d.rids[0].direction, kRidSend);
         EXPECT_EQ(d.rids[1].id, "lo");
         EXPECT_EQ(d.rids[1].direction, kRidRecv);
         EXPECT_TRUE(log.Has(kLogDebug, "audio shouldn't have simulcast rid!"));
         EXPECT_TRUE(log.Has(kLogDebug, "missing delimiter"));
         EXPECT_TRUE(log.Has(kLogDebug, "unknown direction side length: 4"));
     }},
    {"lines too short for their handler are ignored by it",
     Crlf("o=x\na=candidate:1 1 udp\na=candidate:1 1 udp 5 10.0.0.2 4000 typ srflx raddr\n"
          "a=crypto:1 X\na=ice-ufrag\na=fingerprint:sha-256\na=setup\na=group:\n"
          "a=rid\na=rtcp-fb:96\na=rtpmap:96 H264\na=extmap:1\nm=video 9 RTP/SAVPF 96\n"
          "a=rid\nb=AS\na=ssrc:1\n" UFRAG),
     [](const SdpProcess& d, const LogCapture&) {
         // Each handler ignores a line with too few fields, leaving defaults such as the actpass
         // role and zero bandwidth.
         EXPECT_TRUE(d.candidates.empty());
         EXPECT_TRUE(d.crypto_keys.empty());
         EXPECT_EQ(d.fingerprint_flag, 0);
         EXPECT_EQ(d.dtls_role, kSetupActpass);
         EXPECT_TRUE(d.bundle_tags.empty());
         EXPECT_TRUE(d.parsed_payloads.empty());
         EXPECT_TRUE(d.ext_maps.empty());
         EXPECT_TRUE(d.rids.empty());
         EXPECT_EQ(d.video_bandwidth, 0u);
         // The empty "a=ice-ufrag" line sets nothing, and the final ufrag line supplies the value.
         EXPECT_EQ(d.video_ufrag, "uf");
     }},
    {"media name decides the type before the first m= line",
     Crlf("a=ice-ufrag:named\na=candidate:1 1 udp 5 10.0.0.2 4000 typ host generation 0\n"),
     [](const SdpProcess& d, const LogCapture&) {
         // With the media name "AUDIO" and no m= line, the ufrag and the candidate go to the audio
         // section.
         EXPECT_EQ(d.audio_ufrag, "named");
         ASSERT_EQ(d.candidates.size(), 1u);
         EXPECT_EQ(d.candidates[0].media_index, kMediaAudio);
     },
     "AUDIO"},
};

}  // namespace

TEST(SdpReader, FragmentTable) {
    for (const auto& c : kFragmentCases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        SdpProcess d({}, {});
        // The return value is ignored here; the result rule has its own test.
        d.ProcessSdp(c.text, c.media_name);
        c.check(d, log);
    }
}

TEST(SdpReader, ResultIsFalseOnlyWithoutAnyUfrag) {
    LogCapture log;
    SdpProcess none({}, {});
    // A password without any ufrag is not enough, so the result is false.
    EXPECT_FALSE(none.ProcessSdp(Crlf("v=0\nm=audio 9 RTP/SAVPF 111\na=ice-pwd:pw\n"), ""));
    EXPECT_TRUE(log.Has(kLogError, "No valid credentials for ICE"));
    SdpProcess audio_only({}, {});
    // A ufrag in the audio section alone is enough for success.
    EXPECT_TRUE(audio_only.ProcessSdp(Crlf("m=audio 9 RTP/SAVPF 111\na=ice-ufrag:a\n"), ""));
    SdpProcess empty({}, {});
    // Empty text fails through InitWithSdp as well.
    EXPECT_FALSE(empty.InitWithSdp("", ""));
}

TEST(SdpReader, ASecondTextAddsToTheFirst) {
    const std::string text = Crlf(
        "a=group:BUNDLE 0 1\nm=audio 9 RTP/SAVPF 111\na=ice-ufrag:u\n"
        "a=candidate:1 1 udp 5 10.0.0.2 4000 typ host generation 0\n"
        "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\n");
    SdpProcess d(rtcpeer_test::SessionExtMaps(), {});
    ASSERT_TRUE(d.InitWithSdp(text, ""));
    // The second reading of the same text adds to the tables instead of replacing them.
    ASSERT_TRUE(d.InitWithSdp(text, ""));
    EXPECT_EQ(d.candidates.size(), 2u);
    // Each reading adds both group tags again, giving four.
    EXPECT_EQ(d.bundle_tags.size(), 4u);
    // The constructor's two entries, then one parsed entry per reading.
    EXPECT_EQ(d.ext_maps.size(), 4u);
    // Index 2 is the first parsed entry, placed after the constructor's two and filed under audio.
    EXPECT_EQ(d.ext_maps[2].uri, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
    EXPECT_EQ(d.ext_maps[2].media_kind, kMediaAudio);
    EXPECT_EQ(d.media_order, (std::vector<int32_t>{1, 1}));
    // supported_ext_maps keeps the constructor's two entries however many times text is read.
    EXPECT_EQ(d.supported_ext_maps.size(), 2u);
}
