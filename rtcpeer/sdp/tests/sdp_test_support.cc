/*
 * Supplies the fixed session parameters shared by the SDP tests, builds an offer description
 * filled the way the session fills one, and checks a peer's answer against a second, regex-based
 * reading of the same text. MakeSessionOffer feeds SessionExtMaps and SessionCodecs into an
 * SdpProcess and then sets directions, bundle tags, DTLS role, fingerprint, ICE credentials and an
 * optional candidate. CheckPeerAnswer parses the answer with InitWithSdp, cuts the same text into
 * media sections with CutSections, and compares the two readings field by field. FeedbackOf
 * derives the expected feedback list from the answer itself. Crlf lets test literals use bare
 * newlines.
 */
#include "sdp_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace rtcpeer;

namespace rtcpeer_test {

// The writer tests embed these values verbatim in their expected offer text, so changing one means
// changing that text too.
const char kOfferStreamId[] = "pavok-stream-1";
const char kOfferUfrag[] = "3f9a0c12d4e5b6a7";
const char kOfferPwd[] = "0a1b2c3d4e5f60718293a4b5";
const char kOfferFingerprint[] =
    "5C:1E:92:0B:7A:33:D4:08:6F:E1:29:BA:47:C0:3D:88:12:F6:5A:9E:04:B7:63:2C:D1:8F:70:E5:1B:"
    "A9:36:4D";

// Inserts a carriage return before every newline, so "a\nb\n" becomes "a\r\nb\r\n"; an existing
// "\r\n" would become "\r\r\n", so inputs must use bare newlines only.
std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// The expected offer writes id 1 in the audio section and id 4 in the video section, following the
// kind given here.
std::vector<ExtMap> SessionExtMaps() {
    return {ExtMap(1, "urn:ietf:params:rtp-hdrext:ssrc-audio-level", kMediaAudio),
            ExtMap(4, "urn:3gpp:video-orientation", kMediaVideo)};
}

// The written offer shows opus as opus/48000/2 and H264 as H264/90000, so the trailing 2 of the
// video entry is never printed. The fmtp parameters, listed here out of key order, come out
// sorted: level-asymmetry-allowed first.
std::vector<RtpMap> SessionCodecs() {
    RtpMap opus(111, "opus", 48000, kMediaAudio, 2);
    opus.feedback = {"nack"};
    RtpMap h264(102, "H264", 90000, kMediaVideo, 2);
    h264.feedback = {"nack", "nack pli", "ccm fir", "goog-remb"};
    h264.format_params = {{"packetization-mode", "1"},
                          {"level-asymmetry-allowed", "1"},
                          {"profile-level-id", "42001f"}};
    return {opus, h264};
}

std::shared_ptr<SdpProcess> MakeSessionOffer(int32_t dtls_role, bool with_candidate) {
    // The result holds no random values, so its GetSdp output can be compared with fixed text.
    auto offer = std::make_shared<SdpProcess>(SessionExtMaps(), SessionCodecs());
    // No local tracks, both media wanted: audio first, then video, both
    // receive-only.
    offer->media_order = {kMediaAudio, kMediaVideo};
    offer->audio_direction = kRecvOnly;
    offer->video_direction = kRecvOnly;
    // With these arguments the written offer has both sections, the BUNDLE group, rtcp-mux, the
    // UDP/TLS/RTP/SAVPF profile and no ice-lite line.
    offer->CreateOfferSdp(1, 1, 1, 0, 0);
    // 0 gives the IPv4 o=, c= and a=rtcp lines; the writer tests show 1 switching them to IPv6.
    offer->network_type = 0;
    offer->dtls_role = dtls_role;
    // These tags become the a=group:BUNDLE list and the a=mid lines of the audio and the video
    // section.
    offer->bundle_tags = {BundleTag("0", kMediaAudio), BundleTag("1", kMediaVideo)};
    // The flag turns on the a=fingerprint line, written with the sha-256 hash name in each
    // section.
    offer->fingerprint_flag = 1;
    offer->fingerprint = kOfferFingerprint;
    // Both kinds get the same pair, so each section carries the same ufrag and pwd.
    offer->SetUserNameAndPwd(kOfferUfrag, kOfferPwd, kMediaVideo);
    offer->SetUserNameAndPwd(kOfferUfrag, kOfferPwd, kMediaAudio);
    // The candidate sets no foundation or host address, so its line reads "a=candidate: 1 udp 100
    // 0 typ srflx ..." with empty fields; with bundle on it is written in both sections.
    if (with_candidate) {
        CandidateInfo own;
        own.bundle_flag = 1;
        own.priority = 100;
        own.component = 1;
        own.related_address = "127.0.0.1";
        own.related_port = 8000;
        own.transport = "udp";
        own.type = kCandidateSrflx;
        offer->AddCandidate(own);
    }
    return offer;
}

// Copies the bundle tags into plain pairs so a whole list can be compared in one EXPECT_EQ and
// printed on failure.
TagList Tags(const SdpProcess& description) {
    TagList tags;
    for (const auto& t : description.bundle_tags) {
        tags.emplace_back(t.tag, t.media_type);
    }
    return tags;
}

namespace {

// The answer cut into its media sections, read with regular expressions:
// an independent reading to compare the reader with.
struct Section {
    // Stays kMediaNone only for a default-built Section; CutSections sets it to audio or video
    // when it creates one.
    int32_t kind = kMediaNone;
    std::string ufrag, pwd;
    std::vector<std::string> candidate_lines;
};

// Lines before the first m=audio or m=video line are skipped, so session-level attributes never
// land in a section; any other m= line starts no section, and its attributes join the preceding
// one. getline drops the "\n" but keeps the "\r", which is why the patterns end in \r. A second
// ice-ufrag in one section overwrites the first.
std::vector<Section> CutSections(const std::string& text) {
    std::vector<Section> sections;
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (line.rfind("m=audio", 0) == 0 || line.rfind("m=video", 0) == 0) {
            Section s;
            // line[2] is the first letter after "m="; the prefix check above means it is 'a' or
            // 'v'.
            s.kind = line[2] == 'a' ? kMediaAudio : kMediaVideo;
            sections.push_back(s);
        }
        if (sections.empty()) {
            continue;
        }
        Section& s = sections.back();
        // regex_match must cover the whole line, so a value with a blank or without the carriage
        // return leaves ufrag empty.
        if (std::regex_match(line, m, std::regex("a=ice-ufrag:(\\S+)\r"))) {
            s.ufrag = m[1];
        } else if (std::regex_match(line, m, std::regex("a=ice-pwd:(\\S+)\r"))) {
            s.pwd = m[1];
        } else if (line.rfind("a=candidate:", 0) == 0) {
            s.candidate_lines.push_back(line);
        }
    }
    return sections;
}

// Collects the values of every a=rtcp-fb line for one payload type across the whole answer, in
// text order. For pt 102, "a=rtcp-fb:102 nack pli\r\n" yields "nack pli"; a line for 1020 does not
// match, since a blank must follow the number.
std::vector<std::string> FeedbackOf(const std::string& text, int pt) {
    std::vector<std::string> values;
    std::regex re("a=rtcp-fb:" + std::to_string(pt) + " ([^\r]+)\r\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        values.push_back((*it)[1]);
    }
    return values;
}

}  // namespace

// peer is not read. ASSERT_* failures only return from this function, so a caller keeps running
// after one unless it checks for a fatal failure.
void CheckPeerAnswer(const std::string& answer, Peer peer, const std::string& host_address) {
    SCOPED_TRACE("webrtcbin answer");
    (void)peer;
    ASSERT_FALSE(answer.empty());
    SdpProcess remote(SessionExtMaps(), SessionCodecs());
    ASSERT_TRUE(remote.InitWithSdp(answer, ""));

    EXPECT_EQ(remote.bundle_flag, 1);
    // The answer must keep the offer's tags and media order, audio before video.
    EXPECT_EQ(Tags(remote), (TagList{{"0", kMediaAudio}, {"1", kMediaVideo}}));
    EXPECT_EQ(remote.media_order, (std::vector<int32_t>{kMediaAudio, kMediaVideo}));
    EXPECT_EQ(remote.has_audio, 1);
    EXPECT_EQ(remote.has_video, 1);
    EXPECT_EQ(remote.secure_profile, 1);
    EXPECT_EQ(remote.rtcp_mux_flag, 1);
    EXPECT_EQ(remote.network_type, 0);

    // The regex cut below is compared with what InitWithSdp stored from the same text.
    auto sections = CutSections(answer);
    ASSERT_EQ(sections.size(), 2u);
    ASSERT_EQ(sections[0].kind, kMediaAudio);
    ASSERT_EQ(sections[1].kind, kMediaVideo);
    EXPECT_FALSE(sections[0].ufrag.empty());
    EXPECT_EQ(remote.audio_ufrag, sections[0].ufrag);
    EXPECT_EQ(remote.audio_pwd, sections[0].pwd);
    EXPECT_EQ(remote.video_ufrag, sections[1].ufrag);
    EXPECT_EQ(remote.video_pwd, sections[1].pwd);
    // GetUserName(0) must match the ufrag of the video section.
    EXPECT_EQ(remote.GetUserName(0), sections[1].ufrag);

    std::smatch m;
    // m[1] is the hash name and m[2] the value; regex_search stops at the first fingerprint line
    // in the text.
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("a=fingerprint:(\\S+) (\\S+)\r\n")));
    EXPECT_EQ(remote.fingerprint_flag, 1);
    EXPECT_EQ(remote.fingerprint_hash, "sha-256");
    EXPECT_EQ(remote.fingerprint_hash, m[1].str());
    // The value keeps the line's carriage return.
    EXPECT_EQ(remote.fingerprint, m[2].str() + "\r");
    // The answer to this offer must take the active DTLS role.
    EXPECT_EQ(remote.dtls_role, kSetupActive);

    // Host candidates, field by field.
    std::regex candidate_re("a=candidate:(\\S+) (\\d+) (\\S+) (\\d+) (\\S+) (\\d+) typ host(.*)\r");
    // index walks remote.candidates in step with the candidate lines, so the reader must store
    // candidates in text order, audio section first.
    size_t index = 0;
    size_t expected_count = 0;
    for (const auto& section : sections) {
        for (const auto& line : section.candidate_lines) {
            ++expected_count;
            // The pattern accepts host candidates only; any other type fails this assertion
            // instead of being skipped.
            ASSERT_TRUE(std::regex_match(line, m, candidate_re)) << line;
            ASSERT_LT(index, remote.candidates.size());
            const CandidateInfo& c = remote.candidates[index++];
            SCOPED_TRACE(line);
            EXPECT_EQ(c.foundation, m[1].str());
            EXPECT_EQ(c.component, static_cast<uint32_t>(std::stoul(m[2])));
            EXPECT_EQ(c.transport, m[3].str());
            EXPECT_EQ(c.priority, static_cast<uint32_t>(std::stoul(m[4])));
            EXPECT_EQ(c.host_address, m[5].str());
            EXPECT_EQ(c.host_address, host_address);
            EXPECT_EQ(c.host_port, std::stoi(m[6]));
            EXPECT_EQ(c.type, kCandidateHost);
            EXPECT_EQ(c.media_index, section.kind);
            EXPECT_EQ(c.ufrag, section.ufrag);
            EXPECT_EQ(c.pwd, section.pwd);
            EXPECT_EQ(c.bundle_flag, 1);
            EXPECT_TRUE(c.related_address.empty());
            EXPECT_EQ(c.attribute_text, line);
        }
    }
    // At least one candidate line must appear, and the reader must have stored exactly as many as
    // the text holds.
    EXPECT_GE(expected_count, 1u);
    EXPECT_EQ(remote.candidates.size(), expected_count);

    // a=ssrc cname and msid lines are not label lines.
    EXPECT_TRUE(remote.audio_labels.empty());
    EXPECT_TRUE(remote.video_labels.empty());
    EXPECT_TRUE(remote.media_stream_label.empty());

    // Negotiated payload types, in the order of the local codecs.
    std::vector<std::string> local_fb = {"nack", "nack pli", "ccm fir", "goog-remb"};
    // Our H264 feedback values that the answer also lists for 102, in our order; a value the
    // answer repeats is pushed once per repetition.
    std::vector<std::string> expected_fb;
    for (const auto& ours : local_fb) {
        for (const auto& theirs : FeedbackOf(answer, 102)) {
            if (ours == theirs) {
                expected_fb.push_back(ours);
            }
        }
    }
    // The answer's fmtp line names level-asymmetry-allowed twice, yet one entry is expected.
    const std::map<std::string, std::string> h264_params = {{"level-asymmetry-allowed", "1"},
                                                            {"packetization-mode", "1"},
                                                            {"profile-level-id", "42001f"}};
    const RtpMap* h264 = nullptr;
    const RtpMap* opus = nullptr;
    // Looks up 102 and 111 by payload type, since the order in payloads is not checked.
    for (const auto& entry : remote.payloads) {
        if (entry.payload_type == 102) {
            h264 = &entry;
        } else if (entry.payload_type == 111) {
            opus = &entry;
        }
    }
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(h264->encoding_name, "H264");
    EXPECT_EQ(h264->clock_rate, 90000u);
    EXPECT_EQ(h264->media_kind, kMediaVideo);
    EXPECT_EQ(h264->format_params, h264_params);
    EXPECT_EQ(h264->feedback, expected_fb);
    EXPECT_EQ(remote.video_payload_count, 1);
    // 102 maps to itself in both directions.
    EXPECT_EQ(remote.local_to_remote_pt.at(102), 102u);
    EXPECT_EQ(remote.remote_to_local_pt.at(102), 102u);

    // webrtcbin names it "OPUS": the match is case-sensitive.
    ASSERT_EQ(remote.payloads.size(), 1u);
    EXPECT_EQ(opus, nullptr);
    // parsed_payloads keeps every rtpmap read from the text, while payloads and the pt maps hold
    // only the entries matched to a local codec.
    ASSERT_EQ(remote.parsed_payloads.count(111), 1u);
    EXPECT_EQ(remote.parsed_payloads.at(111).encoding_name, "OPUS");
    EXPECT_EQ(remote.audio_payload_count, 0);
    EXPECT_EQ(remote.local_to_remote_pt.count(111), 0u);
    // Its fmtp line names level-asymmetry-allowed twice.
    std::regex fmtp(
        "a=fmtp:102 [^\r]*level-asymmetry-allowed=1[^\r]*"
        "level-asymmetry-allowed=1");
    EXPECT_TRUE(std::regex_search(answer, fmtp));
}

}  // namespace rtcpeer_test
