/*
 * Tests CodecNegotiate by building RtpMap entries with small helpers and comparing results as
 * "name/pt" lists. The table test runs each case twice, setting local maps before remote maps and
 * then the reverse. Each run checks both GetNegotiatedRtpMap, which holds every matched entry, and
 * GetAnswerNegotiatedRtpMap, which holds the chosen ones. Further tests check which fields a
 * merged entry takes, how a second remote call adds to stored maps, that Clear forgets both sides,
 * and that an rtx without a usable apt is logged when the local maps are set.
 */
#include "sdp/codec_negotiate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/tests/log_capture.h"

using namespace rtcpeer;

namespace {

// Passing nullptr leaves a parameter out entirely, which is how cases without a packetization-mode
// are built.
RtpMap H264(int pt, const char* profile, const char* mode, std::vector<std::string> fb = {}) {
    RtpMap m(pt, "H264", 90000, kMediaVideo, 0);
    if (profile != nullptr) {
        m.format_params["profile-level-id"] = profile;
    }
    if (mode != nullptr) {
        m.format_params["packetization-mode"] = mode;
    }
    m.feedback = std::move(fb);
    return m;
}

RtpMap Rtx(int pt, const char* apt) {
    RtpMap m(pt, "rtx", 90000, kMediaVideo, 0);
    if (apt != nullptr) {
        m.format_params["apt"] = apt;
    }
    return m;
}

RtpMap Audio(int pt, const char* name, int channels, std::vector<std::string> fb = {}) {
    RtpMap m(pt, name, 48000, kMediaAudio, channels);
    m.feedback = std::move(fb);
    return m;
}

RtpMap Video(int pt, const char* name) {
    return RtpMap(pt, name, 90000, kMediaVideo, 0);
}

// Keyed by payload type, so a later entry with the same pt replaces an earlier one.
std::map<uint32_t, RtpMap> Remote(std::vector<RtpMap> list) {
    std::map<uint32_t, RtpMap> out;
    for (auto& m : list) {
        out[static_cast<uint32_t>(m.payload_type)] = m;
    }
    return out;
}

// "name/pt" of each entry.
std::vector<std::string> Names(const std::vector<RtpMap>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) {
        out.push_back(m.encoding_name + "/" + std::to_string(m.payload_type));
    }
    return out;
}

using V = std::vector<std::string>;

// video and audio expect the GetNegotiatedRtpMap output; answer_video and answer_audio expect the
// GetAnswerNegotiatedRtpMap output.
struct Case {
    const char* name;
    std::vector<RtpMap> local;
    std::vector<RtpMap> remote;
    V video;  // negotiated
    V audio;  // negotiated
    V answer_video;
    V answer_audio;
};

}  // namespace

TEST(CodecNegotiate, MatchingAndChoiceTable) {
    const RtpMap local_h264 = H264(102, "42001f", "1", {"nack", "nack pli", "goog-remb"});
    const Case cases[] = {
        {"profile test: only 102 (42001f, mode 1) of 102/104/106",
         {local_h264},
         {H264(102, "42001f", "1"), H264(104, "42001f", "0"), H264(106, "42e01f", "1")},
         {"H264/102"},
         {},
         {"H264/102"},
         {}},
        {"no packetization-mode never matches; case of the profile counts",
         {local_h264},
         {H264(100, "42001f", nullptr), H264(108, "42001F", "1")},
         {},
         {},
         {},
         {}},
        {"OPUS does not match opus",
         {Audio(111, "opus", 2)},
         {Audio(111, "OPUS", 2)},
         {},
         {},
         {},
         {}},
        {"1 channel against 2: no match",
         {Audio(111, "opus", 2)},
         {Audio(111, "opus", 1)},
         {},
         {},
         {},
         {}},
        {"the choice ignores case and prefers Opus to the first entry",
         {Audio(0, "PCMU", 1), Audio(96, "Opus", 2)},
         {Audio(0, "PCMU", 1), Audio(109, "Opus", 2)},
         {},
         {"PCMU/0", "Opus/109"},
         {},
         {"Opus/109"}},
        {"rtx 103 apt 102 with a local rtx",
         {local_h264, Rtx(97, "102")},
         {H264(102, "42001f", "1"), Rtx(103, "102")},
         {"H264/102", "rtx/103"},
         {},
         {"H264/102", "rtx/103"},
         {}},
        {"rtx 103 apt 102 without a local rtx",
         {local_h264},
         {H264(102, "42001f", "1"), Rtx(103, "102")},
         {"H264/102"},
         {},
         {"H264/102"},
         {}},
        {"two VP8 entries both enter; the first is chosen without H264",
         {Video(96, "VP8")},
         {Video(100, "VP8"), Video(120, "VP8")},
         {"VP8/100", "VP8/120"},
         {},
         {"VP8/100"},
         {}},
        {"H264 is chosen before an earlier VP8",
         {Video(96, "VP8"), local_h264},
         {Video(100, "VP8"), H264(102, "42001f", "1")},
         {"VP8/100", "H264/102"},
         {},
         {"H264/102"},
         {}},
        {"an rtx without a usable apt is skipped",
         {local_h264, Rtx(97, "102")},
         {H264(102, "42001f", "1"), Rtx(103, "x"), Rtx(105, nullptr), Rtx(107, "4294967295")},
         {"H264/102"},
         {},
         {"H264/102"},
         {}},
        {"an entry of neither media is dropped",
         {local_h264},
         {RtpMap(102, "H264", 90000, kMediaNone, 0)},
         {},
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        // Running both orders checks that the result does not depend on which side is set first.
        for (bool local_first : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (local_first ? ", local first" : ", remote first"));
            CodecNegotiate n;
            if (local_first) {
                n.SetLocalRtpMaps(c.local);
                n.SetRemoteRtpMaps(Remote(c.remote));
            } else {
                n.SetRemoteRtpMaps(Remote(c.remote));
                n.SetLocalRtpMaps(c.local);
            }
            std::vector<RtpMap> video, audio;
            n.GetNegotiatedRtpMap(video, audio);
            EXPECT_EQ(Names(video), c.video);
            EXPECT_EQ(Names(audio), c.audio);
            std::vector<RtpMap> answer_video, answer_audio;
            n.GetAnswerNegotiatedRtpMap(answer_video, answer_audio);
            EXPECT_EQ(Names(answer_video), c.answer_video);
            EXPECT_EQ(Names(answer_audio), c.answer_audio);
        }
    }
}

TEST(CodecNegotiate, MergedEntriesTakeTheRemoteFieldsAndTheCommonFeedback) {
    CodecNegotiate n;
    n.SetLocalRtpMaps({H264(102, "42001f", "1", {"nack", "nack pli", "goog-remb"}),
                       Audio(111, "opus", 2, {"nack"}), Rtx(97, "102")});
    // The remote lists "nack" twice; that duplicate shows up in the merged feedback asserted
    // below.
    RtpMap remote = H264(125, "42001f", "1", {"goog-remb", "nack", "ccm fir", "nack"});
    remote.format_params["level-asymmetry-allowed"] = "1";
    n.SetRemoteRtpMaps(Remote({remote, Audio(109, "opus", 2, {"transport-cc"}), Rtx(107, "125")}));
    std::vector<RtpMap> video, audio;
    n.GetNegotiatedRtpMap(video, audio);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].payload_type, 125);
    EXPECT_EQ(video[0].format_params, remote.format_params);
    EXPECT_EQ(video[0].feedback, (V{"nack", "nack", "goog-remb"}))
        << "local order, as often as both list";
    EXPECT_EQ(video[1].encoding_name, "rtx");
    EXPECT_EQ(video[1].payload_type, 107);
    EXPECT_EQ(video[1].clock_rate, 90000u);
    EXPECT_EQ(video[1].channels, 0);
    EXPECT_TRUE(video[1].feedback.empty());
    // The rtx keeps the remote apt, "125", which points at the remote H264 payload type rather
    // than the local 102.
    EXPECT_EQ(video[1].format_params, (std::map<std::string, std::string>{{"apt", "125"}}));
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].payload_type, 109);
    // The local "nack" and the remote "transport-cc" have nothing in common, so the merged audio
    // entry has no feedback.
    EXPECT_TRUE(audio[0].feedback.empty());
    EXPECT_EQ(n.chosen_rtx().payload_type, 107);

    // A second remote call adds to what is stored and negotiates again.
    n.SetRemoteRtpMaps(Remote({Audio(96, "opus", 2, {"nack"})}));
    n.GetNegotiatedRtpMap(video, audio);
    EXPECT_EQ(Names(audio), (V{"opus/109", "opus/96"}));
    EXPECT_EQ(Names(video), (V{"H264/125", "rtx/107"}));

    n.Clear();
    n.GetNegotiatedRtpMap(video, audio);
    EXPECT_TRUE(video.empty());
    EXPECT_TRUE(audio.empty());
    EXPECT_TRUE(n.chosen_video().encoding_name.empty());
    // After Clear the local maps are gone too, so remote maps alone produce no negotiated entries.
    n.SetRemoteRtpMaps(Remote({Audio(96, "opus", 2)}));
    n.GetNegotiatedRtpMap(video, audio);
    EXPECT_TRUE(audio.empty()) << "nothing until both sides are set again";
}

TEST(CodecNegotiate, RtxWithoutUsableAptIsLogged) {
    rtcpeer_test::LogCapture log;
    CodecNegotiate n;
    n.SetLocalRtpMaps({Rtx(97, "abc")});
    // The error is logged when the local maps are set, before any remote maps exist.
    EXPECT_TRUE(log.Has(kLogError, "rtx pt:97 without a usable apt"));
    n.SetRemoteRtpMaps(Remote({H264(102, "42001f", "1")}));
    std::vector<RtpMap> video, audio;
    n.GetAnswerNegotiatedRtpMap(video, audio);
    EXPECT_TRUE(video.empty());
}
