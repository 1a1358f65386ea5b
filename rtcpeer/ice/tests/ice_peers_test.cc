// Our STUN messages under an outside decoder: tshark checks their
// fingerprints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "base/tests/log_capture.h"
#include "dtls/dtls.h"
#include "ice/ice.h"
#include "stun_test_util.h"
#include "support/peer_output.h"
#include "support/srtp_exchange.h"
#include "support/test_session.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

// Picks the value the check script printed for one message and tool. For a line such as "0 tshark
// crc32=good", the prefix "0 tshark " leaves "crc32=good".
std::string Line(const std::string& output, int index, const std::string& tool) {
    return ValueAfter(output, std::to_string(index) + " " + tool + " ");
}

TEST(IcePeers, OurMessagesPassTsharksFingerprintCheck) {
    TestSession s;
    s.SetRemote("10.20.30.40", 5678);
    s.CreateIce();
    s.ice().SetRemoteUserInfo("peerufrag", "peerpassword012345678901");
    s.ice().EnableBindingChecks();
    s.ice().RunPerSecond(1);  // a request
    // This request is addressed to us as local then remote ufrag and is signed with our local
    // password, so the ICE object answers it. The response below is signed with the remote
    // password it was given.
    StunRequestSpec spec;
    spec.username = s.ice().GetLocalUfrag() + ":peerufrag";
    auto request = MakeBindingRequest(spec, s.ice().GetLocalPwd());
    ASSERT_EQ(s.ice().HandleIcePacket(request.data(), static_cast<int32_t>(request.size()),
                                      NetAddr{0, "10.20.30.40", htons(5678)}),
              0);  // our response
    auto response = MakeBindingResponse("peerpassword012345678901");
    ASSERT_EQ(s.ice().HandleIcePacket(response.data(), static_cast<int32_t>(response.size()),
                                      NetAddr{0, "10.20.30.40", htons(5678)}),
              0);  // a nominating request
    ASSERT_EQ(s.sent_stun.size(), 3u);

    std::ostringstream lines;
    // Each line holds one sent message in hex, followed by the key it was signed with. That is the
    // remote password for our two requests and our local password for our response.
    lines << ToHex(s.sent_stun[0]) << " peerpassword012345678901\n"
          << ToHex(s.sent_stun[1]) << " " << s.ice().GetLocalPwd() << "\n"
          << ToHex(s.sent_stun[2]) << " peerpassword012345678901\n";
    const std::string messages = peers::ScratchDir().File("stun-messages");
    ASSERT_TRUE(peers::WriteText(messages, lines.str()));
    std::string pcap = messages + ".pcap";
    peers::Process check;
    ASSERT_TRUE(check.Start(
        {"/usr/bin/python3", RTCPEER_ICE_PEERS "/stun_check.py", messages, pcap}, PeerIo()));
    ASSERT_EQ(check.Wait(std::chrono::milliseconds(60000)), 0) << check.output();
    std::remove(messages.c_str());
    std::remove(pcap.c_str());
    const std::string& out = check.output();
    // All three messages, in the order sent, must get a good CRC-32 from tshark. On failure the
    // script's whole output is printed.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Line(out, i, "tshark"), "crc32=good") << out;
    }
}

}  // namespace
