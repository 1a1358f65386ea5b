/*
 * Tests the step that runs after ProcessSdp has read a remote description. In that step each
 * parsed remote payload is matched against the local codec list. The result is the negotiated
 * payloads list, the two payload-type maps, per-kind counts and ICE credentials shared between
 * sections. Helpers build RtpMap entries, wrap rtpmap and fmtp lines in a minimal bundled video
 * answer, and list negotiated payload types in order. Most tests build a fresh SdpProcess, feed it
 * CRLF text and compare its public fields; a few call NegotiateFeedback, MaybeCopyFormatParameters
 * and the lookup methods directly.
 */
#include <gtest/gtest.h>

#include "base/tests/log_capture.h"
#include "sdp/sdp_info.h"
#include "sdp_test_support.h"

using namespace rtcpeer;
using rtcpeer_test::Crlf;
using rtcpeer_test::LogCapture;

namespace {

using Params = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// Builds a local or expected entry; the last constructor argument is 2 for audio and 0 for any
// other kind, and feedback and fmtp maps are moved in after construction.
RtpMap Codec(int32_t pt, const char* name, uint32_t clock, int32_t kind, Strings fb = {},
             Params params = {}) {
    RtpMap m(pt, name, clock, kind, kind == kMediaAudio ? 2 : 0);
    m.feedback = std::move(fb);
    m.format_params = std::move(params);
    return m;
}

// The exact fmtp set the accepted cases must reproduce; order in the map is by name, not by the
// order in the fmtp line.
const Params kH264Params = {
    {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42001f"}};

// Prefixes a bundle group, a video m= line, a mid and ICE credentials so that ProcessSdp succeeds;
// both parts pass through Crlf because the reader needs CRLF line ends to keep the last character
// of each value.
std::string VideoAnswer(const std::string& rtpmap_and_fmtp) {
    return Crlf(
               "a=group:BUNDLE 0\nm=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:0\na=ice-ufrag:vu\n"
               "a=ice-pwd:vp\n") +
           Crlf(rtpmap_and_fmtp);
}

// Collects payload types in list order so that ordering rules can be checked with one vector
// comparison.
std::vector<int32_t> PayloadTypes(const SdpProcess& d) {
    std::vector<int32_t> pts;
    for (const auto& p : d.payloads) {
        pts.push_back(p.payload_type);
    }
    return pts;
}

}  // namespace

TEST(SdpPostProcess, OpusTakesTheRemoteEntryWithTheAgreedFeedbackOnly) {
    // The first constructor argument holds the session header extensions and the second the local
    // codecs; both tests here need no extensions.
    SdpProcess d({}, {Codec(111, "opus", 48000, kMediaAudio, {"nack"})});
    // The second ProcessSdp argument is the media name used before any m= line; empty means none.
    ASSERT_TRUE(d.ProcessSdp(Crlf("m=audio 9 UDP/TLS/RTP/SAVPF 111\na=ice-ufrag:u\n"
                                  "a=rtpmap:111 opus/48000/2\na=rtcp-fb:111 transport-cc\n"),
                             ""));
    ASSERT_EQ(d.payloads.size(), 1u);
    const RtpMap& p = d.payloads[0];
    EXPECT_EQ(p.payload_type, 111);
    EXPECT_EQ(p.encoding_name, "opus");
    EXPECT_EQ(p.clock_rate, 48000u);
    EXPECT_EQ(p.media_kind, kMediaAudio);
    EXPECT_EQ(p.channels, 2);
    // Local nack and remote transport-cc have nothing in common, so the negotiated entry carries
    // no feedback rather than either side's list.
    EXPECT_TRUE(p.feedback.empty());
    EXPECT_TRUE(p.format_params.empty());
    // The remote numbering is kept in the list, and both maps record the pair even when the
    // numbers are equal.
    EXPECT_EQ(d.remote_to_local_pt, (std::map<uint32_t, uint32_t>{{111, 111}}));
    EXPECT_EQ(d.local_to_remote_pt, (std::map<uint32_t, uint32_t>{{111, 111}}));
    EXPECT_EQ(d.audio_payload_count, 1);
    EXPECT_EQ(d.video_payload_count, 0);
}

TEST(SdpPostProcess, FormatParametersMustMatchExactly) {
    // Each case feeds one remote H264 entry against a local H264 at 102 carrying kH264Params; only
    // an equal name, equal clock rate and an identical parameter map are accepted.
    struct Case {
        const char* name;
        std::string lines;
        bool accepted;
    };
    const Case cases[] = {
        {"same names and values",
         "a=rtpmap:96 H264/90000\na=fmtp:96 "
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\n",
         true},
        {"same set in another order",
         "a=rtpmap:96 H264/90000\na=fmtp:96 "
         "profile-level-id=42001f;packetization-mode=1;level-asymmetry-allowed=1\n",
         true},
        {"profile-level-id differs",
         "a=rtpmap:96 H264/90000\na=fmtp:96 "
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\n",
         false},
        {"one parameter more",
         "a=rtpmap:96 H264/90000\na=fmtp:96 "
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f;x=1\n",
         false},
        {"one parameter less",
         "a=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1;profile-level-id=42001f\n", false},
        {"names compare case-sensitively",
         "a=rtpmap:96 h264/90000\na=fmtp:96 "
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\n",
         false},
        {"clock rates must be equal",
         "a=rtpmap:96 H264/9000\na=fmtp:96 "
         "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh SdpProcess per case keeps maps and counts from leaking into the next case.
        SdpProcess d({}, {Codec(102, "H264", 90000, kMediaVideo, {}, kH264Params)});
        // ProcessSdp still returns true on a refused codec, because its result depends only on
        // finding a ufrag.
        ASSERT_TRUE(d.ProcessSdp(VideoAnswer(c.lines), ""));
        if (c.accepted) {
            ASSERT_EQ(d.payloads.size(), 1u);
            EXPECT_EQ(d.payloads[0].payload_type, 96);
            EXPECT_EQ(d.payloads[0].format_params, kH264Params);
            EXPECT_EQ(d.video_payload_count, 1);
            // The accepted remote 96 maps to local 102 and back, while the list entry keeps 96.
            EXPECT_EQ(d.remote_to_local_pt.at(96), 102u);
            EXPECT_EQ(d.local_to_remote_pt.at(102), 96u);
        } else {
            // A refused codec leaves no list entry, no count and no map entry.
            EXPECT_TRUE(d.payloads.empty());
            EXPECT_EQ(d.video_payload_count, 0);
            EXPECT_TRUE(d.remote_to_local_pt.empty());
        }
    }
}

TEST(SdpPostProcess, RetransmissionEntriesFollowTheirApt) {
    // Local rtx 103 repairs local 102; remote rtx 97 repairs remote 96, which matched 102, so 97
    // pairs with 103.
    std::vector<RtpMap> local = {
        Codec(102, "H264", 90000, kMediaVideo, {"nack"}, {}),
        Codec(103, "rtx", 90000, kMediaVideo, {}, {{"apt", "102"}}),
        Codec(111, "opus", 48000, kMediaAudio),
    };
    SdpProcess d({}, local);
    ASSERT_TRUE(d.ProcessSdp(VideoAnswer("a=rtpmap:96 H264/90000\na=rtcp-fb:96 nack\n"
                                         "a=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n"
                                         "a=rtpmap:99 rtx/90000\na=fmtp:99 apt=98\n"
                                         "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
                                         "a=rtpmap:111 opus/48000/2\n"),
                             ""));
    // rtx comes after every other entry; 99 repairs nothing we negotiated.
    EXPECT_EQ(PayloadTypes(d), (std::vector<int32_t>{96, 111, 97}));
    // The pairing goes through the apt values: 97 names 96, 96 maps to 102, and local 103 names
    // 102.
    EXPECT_EQ(d.remote_to_local_pt.at(97), 103u);
    EXPECT_EQ(d.local_to_remote_pt.at(103), 97u);
    // Remote 99 names 98, which no matched entry uses, so it gets no map entry.
    EXPECT_EQ(d.remote_to_local_pt.count(99), 0u);
    // The rtx entry counts as video, giving H264 plus rtx equals 2.
    EXPECT_EQ(d.video_payload_count, 2);
    EXPECT_EQ(d.audio_payload_count, 1);
    // Appended unchanged: apt in remote numbering.
    EXPECT_EQ(d.payloads[2].format_params.at("apt"), "96");
    // nack appears on both sides, so it survives negotiation.
    EXPECT_EQ(d.payloads[0].feedback, Strings{"nack"});
}

TEST(SdpPostProcess, RtxTestIgnoresCaseAfterAnExactNameMatch) {
    // The local rtx entry is spelled in capitals to show that the exact name match comes first and
    // only the retransmission test ignores case.
    std::vector<RtpMap> local = {
        Codec(102, "H264", 90000, kMediaVideo),
        Codec(103, "RTX", 90000, kMediaVideo, {}, {{"apt", "102"}}),
    };
    SdpProcess d({}, local);
    ASSERT_TRUE(d.ProcessSdp(VideoAnswer("a=rtpmap:96 H264/90000\n"
                                         "a=rtpmap:97 RTX/90000\na=fmtp:97 apt=96\n"
                                         "a=rtpmap:98 rtx/90000\na=fmtp:98 apt=96\n"),
                             ""));
    // 98 ("rtx") does not match the local "RTX" by name at all.
    EXPECT_EQ(PayloadTypes(d), (std::vector<int32_t>{96, 97}));
    // 97 matches local "RTX" by name, then pairs through apt=96 as in the lower-case test.
    EXPECT_EQ(d.remote_to_local_pt.at(97), 103u);
}

TEST(SdpPostProcess, AptThatIsNotA32BitNumberSkipsOnlyItsEntry) {
    // None of these reads fully as a 32-bit unsigned number: letters, one past the largest value,
    // a sign, nothing, and trailing letters.
    const char* bad_values[] = {"abc", "4294967296", "-1", "", "9x"};
    for (const char* bad : bad_values) {
        SCOPED_TRACE(bad);
        LogCapture log;
        std::vector<RtpMap> local = {
            Codec(102, "H264", 90000, kMediaVideo),
            Codec(103, "rtx", 90000, kMediaVideo, {}, {{"apt", "102"}}),
        };
        SdpProcess d({}, local);
        std::string lines = std::string("a=rtpmap:96 H264/90000\na=rtpmap:95 rtx/90000\n") +
                            "a=fmtp:95 apt=" + bad + "\n" +
                            "a=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n";
        ASSERT_TRUE(d.ProcessSdp(VideoAnswer(lines), ""));
        // Only the broken entry 95 is skipped; 97 still pairs with local 103 through apt=96.
        EXPECT_EQ(PayloadTypes(d), (std::vector<int32_t>{96, 97}));
        // For the empty value the test asserts only the skip, not the log line.
        if (*bad) {
            EXPECT_TRUE(log.Has(kLogError, "rtx apt is not a 32-bit unsigned number"));
        }
    }
    // A broken local apt skips the pair too.
    LogCapture log;
    // The local apt contains a letter, so local 103 cannot be paired and remote 97 is dropped
    // while 96 stays.
    SdpProcess d({}, {Codec(102, "H264", 90000, kMediaVideo),
                      Codec(103, "rtx", 90000, kMediaVideo, {}, {{"apt", "1o2"}})});
    ASSERT_TRUE(d.ProcessSdp(VideoAnswer("a=rtpmap:96 H264/90000\na=rtpmap:97 rtx/90000\n"
                                         "a=fmtp:97 apt=96\n"),
                             ""));
    EXPECT_EQ(PayloadTypes(d), (std::vector<int32_t>{96}));
    EXPECT_TRUE(log.Has(kLogError, "rtx apt is not a 32-bit unsigned number"));
}

TEST(SdpPostProcess, ListFollowsLocalCodecOrderThenRemotePayloadOrder) {
    // Two local H264 entries with equal name and clock rate each match every remote H264.
    std::vector<RtpMap> local = {
        Codec(111, "opus", 48000, kMediaAudio), Codec(102, "H264", 90000, kMediaVideo),
        Codec(104, "H264", 90000, kMediaVideo),  // a second local H264
    };
    SdpProcess d({}, local);
    ASSERT_TRUE(d.ProcessSdp(VideoAnswer("a=rtpmap:125 H264/90000\na=rtpmap:100 H264/90000\n"
                                         "m=audio 9 UDP/TLS/RTP/SAVPF 63\n"
                                         "a=rtpmap:63 opus/48000/2\n"),
                             ""));
    // The outer walk is over local codecs and the inner over remote payloads by ascending type:
    // opus gives 63, then 102 gives 100 and 125, then 104 gives 100 and 125 again.
    EXPECT_EQ(PayloadTypes(d), (std::vector<int32_t>{63, 100, 125, 100, 125}));
    // Duplicated entries are counted each time, so four video entries from two remote payloads.
    EXPECT_EQ(d.video_payload_count, 4);
    // Later writes replace earlier ones: 102 was set to 100 then 125, and remote 100 last pointed
    // to 104.
    EXPECT_EQ(d.local_to_remote_pt.at(102), 125u);
    EXPECT_EQ(d.local_to_remote_pt.at(104), 125u);
    EXPECT_EQ(d.remote_to_local_pt.at(100), 104u);
    EXPECT_EQ(d.remote_to_local_pt.at(63), 111u);
}

TEST(SdpPostProcess, FeedbackInLocalOrderTakenAsOftenAsBothList) {
    SdpProcess d({}, {});
    // The remote list repeats nack and has ccm fir, which the local list lacks.
    RtpMap parsed = Codec(96, "H264", 90000, kMediaVideo, {"goog-remb", "nack", "nack", "ccm fir"});
    RtpMap local = Codec(102, "H264", 90000, kMediaVideo, {"nack", "transport-cc", "goog-remb"});
    // For each local value in local order, every equal remote value is taken: one local nack meets
    // two remote ones and gives two; transport-cc finds none; goog-remb gives one.
    EXPECT_EQ(d.NegotiateFeedback(parsed, local), (Strings{"nack", "nack", "goog-remb"}));
    // An empty list on either side gives an empty result.
    EXPECT_TRUE(d.NegotiateFeedback(Codec(1, "x", 0, 0), local).empty());
    EXPECT_TRUE(d.NegotiateFeedback(parsed, Codec(1, "x", 0, 0)).empty());
    // Values compare case-sensitively.
    EXPECT_TRUE(d.NegotiateFeedback(Codec(1, "x", 0, 0, {"NACK"}), local).empty());

    RtpMap p2 = Codec(96, "H264", 90000, 0, {}, {{"a", "1"}, {"b", "2"}});
    RtpMap l2 = Codec(96, "H264", 90000, 0, {}, {{"a", "1"}, {"b", "3"}});
    // Only pairs equal in both name and value are copied: a=1 matches, b differs.
    EXPECT_EQ(d.MaybeCopyFormatParameters(p2, l2), (Params{{"a", "1"}}));
    // a=1 is in both maps, yet nothing is copied because the two entries differ in name and clock
    // rate.
    EXPECT_TRUE(d.MaybeCopyFormatParameters(Codec(1, "x", 0, 0, {}, {{"a", "1"}}), l2).empty());
}

TEST(SdpPostProcess, CredentialsOfOneSectionServeBoth) {
    SdpProcess d({}, {});
    // Only the audio section carries credentials; the video section and both candidates must take
    // them.
    ASSERT_TRUE(d.ProcessSdp(
        Crlf("a=group:BUNDLE 0 1\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=ice-ufrag:au\na=ice-pwd:ap\n"
             "a=candidate:1 1 udp 9 10.0.0.2 4000 typ host generation 0\n"
             "m=video 9 UDP/TLS/RTP/SAVPF 96\n"
             "a=candidate:2 1 udp 9 10.0.0.2 4002 typ host generation 0\n"),
        ""));
    EXPECT_EQ(d.video_ufrag, "au");
    EXPECT_EQ(d.video_pwd, "ap");
    ASSERT_EQ(d.candidates.size(), 2u);
    for (const auto& c : d.candidates) {
        EXPECT_EQ(c.ufrag, "au");
        EXPECT_EQ(c.pwd, "ap");
        // The bundle group gives every candidate a bundle flag of 1 after post-processing.
        EXPECT_EQ(c.bundle_flag, 1);
        EXPECT_TRUE(c.spare.empty());
    }

    SdpProcess v({}, {});
    // Video has a ufrag and password, audio only a password.
    ASSERT_TRUE(v.ProcessSdp(Crlf("m=video 9 RTP/SAVPF 96\na=ice-ufrag:vu\na=ice-pwd:vp\n"
                                  "m=audio 9 RTP/SAVPF 111\na=ice-pwd:only-pwd\n"),
                             ""));
    // Only ufrags are tested; the password follows its ufrag.
    EXPECT_EQ(v.audio_ufrag, "vu");
    // The audio password "only-pwd" is replaced because audio had no ufrag.
    EXPECT_EQ(v.audio_pwd, "vp");
}

TEST(SdpPostProcess, WithoutUfragNothingIsMappedAndCandidatesKeepTheirFlags) {
    LogCapture log;
    SdpProcess d({}, {Codec(111, "opus", 48000, kMediaAudio)});
    // The text has a bundle group and a candidate but no ufrag anywhere, so ProcessSdp fails.
    EXPECT_FALSE(
        d.ProcessSdp(Crlf("a=group:BUNDLE 0\nm=audio 9 RTP/SAVPF 111\na=rtpmap:111 opus/48000/2\n"
                          "a=candidate:1 1 udp 9 10.0.0.2 4000 typ host generation 0\n"),
                     ""));
    EXPECT_TRUE(log.Has(kLogError, "No valid credentials for ICE"));
    // Matching is not run when credentials are missing, so the payload list and maps stay empty.
    EXPECT_TRUE(d.payloads.empty());
    EXPECT_TRUE(d.local_to_remote_pt.empty());
    ASSERT_EQ(d.candidates.size(), 1u);
    EXPECT_EQ(d.candidates[0].bundle_flag, 0);  // a host candidate gets none from the reader
}

TEST(SdpPostProcess, ASecondReadingKeepsTheTablesOfTheFirst) {
    // Both local codecs are present from the start; the two readings each offer one of them.
    SdpProcess d({}, {Codec(111, "opus", 48000, kMediaAudio), Codec(0, "PCMU", 8000, kMediaAudio)});
    ASSERT_TRUE(d.ProcessSdp(Crlf("m=audio 9 RTP/SAVPF 111\na=ice-ufrag:u\n"
                                  "a=rtpmap:111 opus/48000/2\n"),
                             ""));
    // The caller clears the parsed table between readings; without this the second reading would
    // see opus too.
    d.parsed_payloads.clear();
    // The second text has no ufrag, yet succeeds because the ufrag from the first reading is still
    // held.
    ASSERT_TRUE(d.ProcessSdp(Crlf("m=audio 9 RTP/SAVPF 0\na=rtpmap:0 PCMU/8000\n"), ""));
    // The payload list and the audio count are rebuilt per reading, while the maps keep the first
    // reading's pair 111.
    EXPECT_EQ(PayloadTypes(d), (std::vector<int32_t>{0}));
    EXPECT_EQ(d.local_to_remote_pt, (std::map<uint32_t, uint32_t>{{0, 0}, {111, 111}}));
    EXPECT_EQ(d.audio_payload_count, 1);
}

TEST(SdpPostProcess, PayloadLookups) {
    SdpProcess d({}, {Codec(111, "opus", 48000, kMediaAudio), Codec(102, "H264", 90000, 0)});
    ASSERT_TRUE(d.ProcessSdp(Crlf("m=audio 9 RTP/SAVPF 120\na=ice-ufrag:u\n"
                                  "a=rtpmap:120 opus/48000/2\n"),
                             ""));
    // Unmapped types come back unchanged in both directions, as 5 and 7 show.
    EXPECT_EQ(d.GetRemotePayloadType(111), 120u);
    EXPECT_EQ(d.GetRemotePayloadType(5), 5u);
    EXPECT_EQ(d.GetLocalPayloadType(120), 111u);
    EXPECT_EQ(d.GetLocalPayloadType(7), 7u);
    // FindRtpMap searches the negotiated list by remote type, so 120 is found and local 111 is
    // not.
    ASSERT_NE(d.FindRtpMap(120), nullptr);
    EXPECT_EQ(d.FindRtpMap(120)->encoding_name, "opus");
    EXPECT_EQ(d.FindRtpMap(111), nullptr);
    // FindLocalCodec matches "OPUS" to local "opus" but needs the exact clock rate.
    ASSERT_NE(d.FindLocalCodec("OPUS", 48000), nullptr);
    EXPECT_EQ(d.FindLocalCodec("OPUS", 48000)->payload_type, 111);
    EXPECT_EQ(d.FindLocalCodec("opus", 8000), nullptr);
    // H264 is a local codec but was not offered remotely, so it is not negotiated.
    EXPECT_FALSE(d.HasNegotiatedCodec("H264", 90000));
    EXPECT_FALSE(d.HasNegotiatedCodec("VP8", 90000));

    // Same numbering on both sides: negotiated.
    SdpProcess same({}, {Codec(111, "opus", 48000, kMediaAudio)});
    ASSERT_TRUE(same.ProcessSdp(Crlf("m=audio 9 RTP/SAVPF 111\na=ice-ufrag:u\n"
                                     "a=rtpmap:111 opus/48000/2\n"),
                                ""));
    EXPECT_TRUE(same.HasNegotiatedCodec("opus", 48000));
}
