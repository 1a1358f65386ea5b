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

#include "peerconnection/tests/network_namespace.h"
#include "peerconnection/tests/run_command.h"
#include "sdp_test_support.h"

using namespace rtcpeer;
using rtcpeer_test::RunCommand;
using Namespace = rtcpeer_test::NetworkNamespace;

namespace {

class SdpPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "network namespaces need root";
        }
        char tmpl[] = "/tmp/rtcpeer-peers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty()) {
            RunCommand({"/bin/rm", "-rf", dir_}, 10);
        }
    }

    // The session's offer with its candidate line left out.
    std::string WriteOffer(int32_t dtls_role) {
        auto offer = rtcpeer_test::MakeSessionOffer(dtls_role, false);
        std::string path = dir_ + "/offer.sdp";
        std::ofstream(path, std::ios::binary) << offer->GetSdp(rtcpeer_test::kOfferStreamId);
        return path;
    }

    std::string Answer(const Namespace& ns, const char* script, const std::string& offer) {
        std::string answer = dir_ + "/answer.sdp";
        bool ok = ns.Exec({"/usr/bin/python3", std::string(RTCPEER_PEER_SCRIPTS) + "/" + script,
                           offer, answer, "20"},
                          40);
        EXPECT_TRUE(ok) << script << " did not answer";
        std::string text = rtcpeer_test::ReadTextFile(answer);
        // Kept beside the build for refreshing the fixtures.
        std::ofstream(std::string(script) + ".answer.sdp", std::ios::binary) << text;
        return text;
    }

    std::string dir_;
};

std::string NamespaceName(const char* peer) {
    return std::string("rtcpeer-") + peer + "-" + std::to_string(getpid());
}

TEST_F(SdpPeers, WebrtcbinAnswersTheSessionOffer) {
    Namespace ns(NamespaceName("gst"));
    ASSERT_TRUE(ns.ok());
    std::string answer = Answer(ns, "webrtcbin_answer.py", WriteOffer(kSetupPassive));
    rtcpeer_test::CheckPeerAnswer(answer, rtcpeer_test::Peer::kWebrtcbin, "127.0.0.1");
}

}  // namespace
