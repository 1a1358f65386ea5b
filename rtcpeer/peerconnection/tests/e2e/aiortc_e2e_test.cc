// The library end to end against python3-aiortc, through its C exports only:
// a second WebRTC stack, independent of webrtcbin, that sends its own H.264
// and Opus and checks our DTLS fingerprint. aiortc runs in a network
// namespace the test creates (root), on a veth pair with private addresses,
// since it gathers no loopback address; the library's loop runs in the same
// namespace. The SDP mapping is the test host's (host_sdp.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "aiortc_peer.h"
#include "host.h"
#include "host_sdp.h"
#include "media_check.h"
#include "peers/files.h"
#include "peers/netns.h"
#include "rtp/tests/h264_media.h"

using namespace rtcpeer_e2e;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr int kVideoKind = 0;
constexpr int kAudioKind = 1;
// Python, aiortc and ICE gathering on a loaded machine. The peer is launched
// before the session is created: the library's ICE time-out (10 s) runs
// from createRtcpeer, and the host's SDP exchange is only the peer's answer.
constexpr int kPeerStartMs = 60000;

long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count());
}

// Which fingerprint the host changes on its way through.
enum class Tamper { kNone, kAnswerToLibrary, kOfferToPeer };

// aiortc, the host's session with it, and the SDP mapping between the two.
struct AiortcSession {
    AiortcSession(const peers::NetworkNamespace& ns, const std::string& dir, int32_t id,
                  Tamper tamper)
        : peer(ns, dir),
          session(id, "aiortc-" + std::to_string(id),
                  [this](const std::string& offer) { return Answer(offer); }),
          tamper_(tamper) {}

    // On the session's thread, inside startRtcpeer.
    std::string Answer(const std::string& offer) {
        offer_text = offer;
        std::string to_peer = OfferForPeer(offer);
        if (tamper_ == Tamper::kOfferToPeer) {
            to_peer = WithChangedFingerprint(to_peer);
        }
        peer_answer = peer.Answer(to_peer, kPeerStartMs);
        ssrcs = AnnouncedSsrcs(peer_answer);
        library_answer = AnswerForLibrary(peer_answer, ssrcs);
        if (tamper_ == Tamper::kAnswerToLibrary) {
            library_answer = WithChangedFingerprint(library_answer);
        }
        return library_answer;
    }

    // Waits until the session reports status s or ends.
    bool WaitForStatus(int32_t s, int timeout_ms) {
        HostRecord::Get().changes.WaitUntil(
            [&] {
                auto all = session.StatusesLocked();
                return std::find(all.begin(), all.end(), s) != all.end() || session.EndedLocked();
            },
            milliseconds(timeout_ms));
        auto all = session.Statuses();
        return std::find(all.begin(), all.end(), s) != all.end();
    }

    std::string Diagnostics() {
        return "offer:\n" + offer_text + "\npeer answer:\n" + peer_answer + "\nlibrary answer:\n" +
               library_answer + "\npeer output:\n" + peer.output() + "\n" + session.Trace();
    }

    AiortcPeer peer;
    HostSession session;
    Tamper tamper_;
    std::string offer_text, peer_answer, library_answer;
    std::map<std::string, uint32_t> ssrcs;
};

class AiortcEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        ns_ = std::make_unique<peers::NetworkNamespace>("rtcpeer-aiortc");
        ASSERT_TRUE(ns_->ok());
        ASSERT_TRUE(ns_->AddVethPair("10.77.0.1/24", "10.77.0.2/24"));
    }

    std::unique_ptr<peers::NetworkNamespace> ns_;
    peers::TempDir dir_;
};

// The SPS of a unit: profile_idc 66 with constraint_set1 is constrained
// baseline.
bool ConstrainedBaseline(const Bytes& unit) {
    for (const auto& nal : NalUnitsOf(unit)) {
        if (nal.size() >= 3 && (nal[0] & 0x1F) == 7) {
            return nal[1] == 66 && (nal[2] & 0x40) != 0;
        }
    }
    return false;
}

// The pixels of the luma plane as bright as aiortc's square (halfway
// between its 90 and 235, so coding noise does not count).
size_t BrightPixels(const Bytes& picture) {
    const size_t luma = static_cast<size_t>(AiortcPeer::kWidth) * AiortcPeer::kHeight;
    return static_cast<size_t>(std::count_if(picture.begin(),
                                             picture.begin() + static_cast<long>(luma),
                                             [](uint8_t y) { return y > 162; }));
}

// Fifteen seconds of aiortc's own H.264 and Opus through the exports: every
// unit decodes, into the picture aiortc drew; the Opus units come 50 a
// second and decode to the tone.
TEST_F(AiortcEndToEnd, FifteenSecondsOfItsOwnH264AndOpus) {
    AiortcSession as(*ns_, dir_.path(), 31, Tamper::kNone);
    int32_t err = 0;
    ASSERT_TRUE(as.peer.Launch(kPeerStartMs)) << as.peer.output();
    ASSERT_TRUE(as.session.Create(4, &err));
    as.session.Start(ns_.get());
    ASSERT_TRUE(as.WaitForStatus(1, kPeerStartMs + 30000)) << as.Diagnostics();
    ASSERT_EQ(as.ssrcs.size(), 2u) << as.peer_answer;

    auto statuses = as.session.Statuses();
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(statuses.begin(), statuses.begin() + 3),
              (std::vector<int32_t>{5, 4, 1}));

    ASSERT_TRUE(HostRecord::Get().changes.WaitUntil(
        [&] {
            return as.session.CountLocked(kVideoKind) > 0 && as.session.CountLocked(kAudioKind) > 0;
        },
        seconds(20)))
        << as.Diagnostics();
    const Clock::time_point first = as.session.Units(kVideoKind).front().at;
    std::this_thread::sleep_until(first + seconds(15));
    as.session.Stop();
    ASSERT_EQ(as.session.WaitForEnd(5000), 0);
    as.peer.Stop();

    auto video = as.session.Units(kVideoKind);
    auto audio = as.session.Units(kAudioKind);
    auto within = [&](const std::vector<HostUnit>& units, seconds from, seconds to) {
        return std::count_if(units.begin(), units.end(), [&](const HostUnit& u) {
            return u.at >= first + from && u.at < first + to;
        });
    };
    // From 2 s on, past the start-up hold of the receive queues.
    EXPECT_NEAR(within(video, seconds(2), seconds(15)), 13 * 30, 40) << as.peer.output();
    EXPECT_NEAR(within(audio, seconds(2), seconds(15)), 13 * 50, 30) << as.peer.output();
    for (const auto& u : video) {
        ASSERT_EQ(u.ssrc, as.ssrcs.at("video"));
    }
    for (const auto& u : audio) {
        ASSERT_EQ(u.ssrc, as.ssrcs.at("audio"));
    }

    // Every video unit decodes with libavcodec into one picture of the size
    // aiortc was given, holding its square; the stream starts with a key
    // unit and is constrained baseline.
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(IsIdrUnit(video.front().data));
    EXPECT_TRUE(ConstrainedBaseline(video.front().data));
    rtcpeer_test::Decoder decoder;
    const size_t picture_bytes =
        static_cast<size_t>(AiortcPeer::kWidth) * AiortcPeer::kHeight * 3 / 2;
    const size_t square = static_cast<size_t>(AiortcPeer::kSquare) * AiortcPeer::kSquare;
    size_t still = 0;
    Bytes previous;
    for (size_t k = 0; k < video.size(); ++k) {
        SCOPED_TRACE("video unit " + std::to_string(k));
        auto pictures = decoder.Decode(video[k].data);
        ASSERT_FALSE(decoder.error());
        ASSERT_EQ(pictures.size(), 1u);
        ASSERT_EQ(pictures[0].size(), picture_bytes);
        const size_t bright = BrightPixels(pictures[0]);
        EXPECT_GT(bright, square * 8 / 10);
        EXPECT_LT(bright, square * 12 / 10);
        still += pictures[0] == previous ? 1 : 0;
        previous = std::move(pictures[0]);
    }
    EXPECT_LE(still, video.size() / 20) << "pictures that did not move";

    ToneCheck tone = DecodeOpusTone(UnitData(audio), 200);
    EXPECT_FALSE(tone.decode_error);
    EXPECT_GE(tone.samples, 48000u * 14);
    EXPECT_NEAR(tone.frequency, 440.0, 5.0);
    EXPECT_GT(tone.rms, 0.1);
}

// The answer handed to the library names a certificate aiortc does not
// hold: the library refuses the handshake, reports status 2 and ends its
// loop without handing out a single unit.
TEST_F(AiortcEndToEnd, ChangedFingerprintInTheAnswerFailsTheSession) {
    AiortcSession as(*ns_, dir_.path(), 32, Tamper::kAnswerToLibrary);
    int32_t err = 0;
    ASSERT_TRUE(as.peer.Launch(kPeerStartMs)) << as.peer.output();
    ASSERT_TRUE(as.session.Create(4, &err));
    as.session.Start(ns_.get());
    ASSERT_EQ(as.session.WaitForEnd(kPeerStartMs + 30000), 0) << as.Diagnostics();
    as.peer.Stop();
    EXPECT_EQ(as.session.Statuses(), (std::vector<int32_t>{5, 4, 2})) << as.Diagnostics();
    EXPECT_TRUE(as.session.Units().empty());
    EXPECT_EQ(as.peer.output().find("CONNECTION connected"), std::string::npos) << as.peer.output();
}

// The offer handed to aiortc names a certificate the library does not hold:
// aiortc, the DTLS client, refuses the connection once the handshake is
// through. The library, the server, has finished its side by then, but it
// never gets a unit; aiortc's ICE agent still answers its checks, and once
// aiortc is gone the library gives up after its ICE time-out.
TEST_F(AiortcEndToEnd, ChangedFingerprintInTheOfferMakesAiortcRefuse) {
    AiortcSession as(*ns_, dir_.path(), 33, Tamper::kOfferToPeer);
    int32_t err = 0;
    ASSERT_TRUE(as.peer.Launch(kPeerStartMs)) << as.peer.output();
    ASSERT_TRUE(as.session.Create(4, &err));
    as.session.Start(ns_.get());
    // The answer applied (the tracks reported), then aiortc's verdict.
    ASSERT_TRUE(as.WaitForStatus(4, kPeerStartMs + 30000)) << as.Diagnostics();
    ASSERT_TRUE(as.peer.WaitFor("CONNECTION failed", seconds(30))) << as.Diagnostics();
    EXPECT_EQ(as.peer.output().find("CONNECTION connected"), std::string::npos) << as.peer.output();
    std::this_thread::sleep_for(seconds(2));
    EXPECT_TRUE(as.session.Units().empty());

    const Clock::time_point gone = Clock::now();
    as.peer.Stop();
    ASSERT_EQ(as.session.WaitForEnd(20000), 0) << as.Diagnostics();
    EXPECT_LE(Ms(as.session.end_time() - gone), 12000);
    auto statuses = as.session.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), 2) << as.Diagnostics();
    EXPECT_TRUE(as.session.Units().empty());
}

}  // namespace
