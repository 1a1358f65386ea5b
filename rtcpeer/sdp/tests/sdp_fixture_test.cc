// Answers the real peers gave to the session's offer, kept as files, so the
// reader is checked against them without running the peers.
#include <gtest/gtest.h>

#include "peers/files.h"
#include "sdp_test_support.h"

TEST(SdpPeerAnswers, Webrtcbin) {
    std::string answer =
        peers::ReadText(std::string(RTCPEER_SDP_FIXTURES) + "/webrtcbin_answer.sdp");
    rtcpeer_test::CheckPeerAnswer(answer, rtcpeer_test::Peer::kWebrtcbin, "127.0.0.1");
}
