// Our STUN messages under two outside decoders (aioice's parser with the
// integrity key, tshark's fingerprint check), and a live ICE exchange with an
// aioice agent over loopback UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "dtls/dtls.h"
#include "ice/ice.h"
#include "peerconnection/tests/log_capture.h"
#include "peerconnection/utils.h"
#include "stun_test_util.h"
#include "support/peer_process.h"
#include "support/srtp_exchange.h"
#include "support/test_session.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

std::string Line(const std::string& output, int index, const std::string& tool) {
    return ValueAfter(output, std::to_string(index) + " " + tool + " ");
}

TEST(IcePeers, OurMessagesParseUnderAioiceAndTshark) {
    TestSession s;
    s.SetRemote("10.20.30.40", 5678);
    s.CreateIce();
    s.ice().SetRemoteUserInfo("peerufrag", "peerpassword012345678901");
    s.ice().EnableBindingChecks();
    s.ice().RunPerSecond(1);  // a request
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
    lines << ToHex(s.sent_stun[0]) << " peerpassword012345678901\n"
          << ToHex(s.sent_stun[1]) << " " << s.ice().GetLocalPwd() << "\n"
          << ToHex(s.sent_stun[2]) << " peerpassword012345678901\n";
    std::string messages = WriteTempFile("stun-messages", lines.str());
    std::string pcap = messages + ".pcap";
    PeerProcess check;
    ASSERT_TRUE(
        check.Start({"/usr/bin/python3", RTCPEER_ICE_PEERS "/stun_check.py", messages, pcap}));
    ASSERT_EQ(check.Wait(60000), 0) << check.output();
    std::remove(messages.c_str());
    std::remove(pcap.c_str());
    const std::string& out = check.output();
    std::string username = "username=peerufrag:" + s.ice().GetLocalUfrag();
    EXPECT_EQ(Line(out, 0, "aioice"),
              "REQUEST " + username + " priority=1694498815 use-candidate=0 controlling=1 mapped=")
        << out;
    EXPECT_EQ(Line(out, 1, "aioice"),
              "RESPONSE username= priority= use-candidate=0 controlling=0 "
              "mapped=10.20.30.40:5678")
        << out;
    EXPECT_EQ(Line(out, 2, "aioice"),
              "REQUEST " + username + " priority=1694498815 use-candidate=1 controlling=1 mapped=")
        << out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Line(out, i, "tshark"), "crc32=good") << out;
    }
}

TEST(IcePeers, LiveExchangeWithAioice) {
    LogCapture log;
    uint16_t port = 0;
    int fd = OpenLoopbackUdp(&port);
    ASSERT_GE(fd, 0);
    TestSession s;
    s.udp_fd = fd;
    s.state = kSessionCandidate;
    s.CreateIce();
    s.now_ms = GetTimeMs();
    s.last_ice_time = static_cast<uint64_t>(s.now_ms);

    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", RTCPEER_ICE_PEERS "/aioice_peer.py",
                            s.ice().GetLocalUfrag(), s.ice().GetLocalPwd(), std::to_string(port)}));
    ASSERT_TRUE(peer.WaitFor("LOCAL ", 20000)) << peer.output();
    for (int i = 0;
         i < 50 && peer.output().find('\n', peer.output().find("LOCAL ")) == std::string::npos;
         ++i) {
        peer.Pump(100);
    }
    std::istringstream local(ValueAfter(peer.output(), "LOCAL "));
    std::string ufrag, pwd, host;
    int peer_port = 0;
    local >> ufrag >> pwd >> host >> peer_port;
    ASSERT_GT(peer_port, 0) << peer.output();
    s.SetRemote(host.c_str(), static_cast<uint16_t>(peer_port));
    s.ice().SetRemoteUserInfo(ufrag, pwd);
    s.ice().EnableBindingChecks();

    int64_t deadline = GetTimeMs() + 25000;
    int64_t last_second = 0;
    int answered = 0;
    uint8_t buffer[2048];
    while (GetTimeMs() < deadline && peer.output().find("CONNECTED") == std::string::npos &&
           peer.output().find("FAILED") == std::string::npos) {
        s.now_ms = GetTimeMs();
        if (s.now_ms - last_second > 1000) {
            s.ice().RunPerSecond(static_cast<uint64_t>(s.now_ms));
            last_second = s.now_ms;
        }
        NetAddr from;
        int n = ReceiveDatagram(fd, buffer, sizeof(buffer), 20, &from);
        s.now_ms = GetTimeMs();
        if (n > 0 && buffer[0] <= 1) {
            answered += s.ice().HandleIcePacket(buffer, n, from) == 0;
        }
        peer.Pump(0);
    }
    EXPECT_NE(peer.output().find("CONNECTED"), std::string::npos) << peer.output();
    EXPECT_GT(answered, 0);
    EXPECT_EQ(s.ice_states, (std::vector<int32_t>{kIceChecking, kIceConnected, kIceCompleted}));
    EXPECT_EQ(s.connection_states, std::vector<int32_t>{kConnectionConnecting});
    EXPECT_EQ(s.state, kSessionIceDone);
    ASSERT_NE(s.GetDtls(), nullptr);
    EXPECT_TRUE(s.GetDtls()->started());
    EXPECT_TRUE(s.ice().nominated());
    EXPECT_FALSE(log.Has(kLogError, "dropped"));
    peer.Wait(10000);
    close(fd);
}

}  // namespace
