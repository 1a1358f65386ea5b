// The session's offer against a real peer, GStreamer's webrtcbin, run by
// /usr/bin/python3 inside a private network namespace that this test creates
// and removes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/files.h"
#include "peers/netns.h"
#include "sdp_test_support.h"

using namespace rtcpeer;
using Namespace = peers::NetworkNamespace;

namespace {

class SdpPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
    }

    // The session's offer with its candidate line left out.
    std::string WriteOffer(int32_t dtls_role) {
        auto offer = rtcpeer_test::MakeSessionOffer(dtls_role, false);
        std::string path = dir_.File("offer.sdp");
        EXPECT_TRUE(peers::WriteText(path, offer->GetSdp(rtcpeer_test::kOfferStreamId)));
        return path;
    }

    std::string Answer(const Namespace& ns, const char* script, const std::string& offer) {
        std::string answer = dir_.File("answer.sdp");
        const int rc = ns.Run({"/usr/bin/python3", std::string(RTCPEER_PEER_SCRIPTS) + "/" + script,
                               offer, answer, "20"},
                              std::chrono::seconds(40));
        EXPECT_EQ(rc, 0) << script << " did not answer";
        std::string text = peers::ReadText(answer);
        // Kept beside the build for refreshing the fixtures.
        peers::WriteText(std::string(script) + ".answer.sdp", text);
        return text;
    }

    peers::TempDir dir_{"rtcpeer-peers"};
};

TEST_F(SdpPeers, WebrtcbinAnswersTheSessionOffer) {
    Namespace ns("rtcpeer-gst");
    ASSERT_TRUE(ns.ok());
    std::string answer = Answer(ns, "webrtcbin_answer.py", WriteOffer(kSetupPassive));
    rtcpeer_test::CheckPeerAnswer(answer, rtcpeer_test::Peer::kWebrtcbin, "127.0.0.1");
}

}  // namespace
