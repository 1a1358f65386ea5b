// The SRTP channel: pass-through while unconfigured, its own round trip and
// replay check, refused keys, and packets exchanged with an independent
// RFC 3711 transform in python (checked against the RFC's vectors).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include "base/tests/log_capture.h"
#include "base/text.h"
#include "srtp/srtp_channel.h"
#include "support/srtp_exchange.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

// These spare bytes are appended before each call so protection can grow the packet in place. An
// RTP tag adds 10 bytes and RTCP adds 14, both well under this.
constexpr int kRoom = 64;  // tag and SRTCP index

// Builds the base64 text of a 30-byte master key whose bytes step by 3 from first, wrapping at
// 256. For example, KeyText(1) starts 1, 4, 7 and ends at 88. Different first values give
// different keys.
std::string KeyText(uint8_t first) {
    uint8_t key[30];
    for (int i = 0; i < 30; ++i) {
        key[i] = static_cast<uint8_t>(first + i * 3);
    }
    return Base64Encode(key, sizeof(key));
}

using Operation = int (SrtpChannel::*)(uint8_t*, int32_t*);

// Runs a member on the packet in place: the buffer grows by kRoom and is then cut back to the
// length the call reports. A refusal that leaves the length alone therefore returns the packet
// exactly as it went in.
int Apply(SrtpChannel& channel, Operation op, std::vector<uint8_t>* packet) {
    int32_t length = static_cast<int32_t>(packet->size());
    packet->resize(packet->size() + kRoom);
    int result = (channel.*op)(packet->data(), &length);
    packet->resize(static_cast<size_t>(length));
    return result;
}

TEST(SrtpChannel, UnconfiguredChannel) {
    SrtpChannel channel;
    EXPECT_FALSE(channel.configured());
    struct Case {
        const char* name;
        Operation op;
        std::vector<uint8_t> packet;
        int result;
    } cases[] = {
        {"protect RTP", &SrtpChannel::ProtectRtp, MakeRtp(1, 7, 20), 0},
        {"unprotect RTP", &SrtpChannel::UnprotectRtp, MakeRtp(2, 7, 20), 0},
        {"protect RTCP", &SrtpChannel::ProtectRtcp, MakeRtcp(7, 1), srtp_err_status_fail},
        {"unprotect RTCP", &SrtpChannel::UnprotectRtcp, MakeRtcp(7, 2), srtp_err_status_fail}};
    // Each case works on a copy, so any change to the packet shows up as a mismatch with the
    // untouched original.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packet = c.packet;
        EXPECT_EQ(Apply(channel, c.op, &packet), c.result);
        EXPECT_EQ(packet, c.packet);
    }
}

TEST(SrtpChannel, OneKeyBothWaysRoundTripsAndRejectsReplay) {
    SrtpChannel channel;
    auto key = KeyText(1);
    // Using the same text for both directions lets this one channel unprotect what it protects.
    ASSERT_TRUE(channel.SetSrtpKeys(key, key));
    EXPECT_TRUE(channel.configured());

    for (uint16_t seq : {100, 101, 102}) {
        auto plain = MakeRtp(seq, 0x11223344, 160);
        auto packet = plain;
        ASSERT_EQ(Apply(channel, &SrtpChannel::ProtectRtp, &packet), 0);
        // The 10 extra bytes are the HMAC-SHA1-80 tag. Everything after the 12-byte RTP header, up
        // to the tag, is encrypted and so differs from the plain payload.
        EXPECT_EQ(packet.size(), plain.size() + 10);
        EXPECT_NE(std::vector<uint8_t>(packet.begin() + 12, packet.end() - 10),
                  std::vector<uint8_t>(plain.begin() + 12, plain.end()));
        auto copy = packet;
        ASSERT_EQ(Apply(channel, &SrtpChannel::UnprotectRtp, &packet), 0);
        EXPECT_EQ(packet, plain);
        // The copy carries an index the receive session has just accepted, so libsrtp refuses it
        // as a replay.
        EXPECT_EQ(Apply(channel, &SrtpChannel::UnprotectRtp, &copy), srtp_err_status_replay_fail);
    }

    auto plain = MakeRtcp(0x11223344, 9);
    auto packet = plain;
    ASSERT_EQ(Apply(channel, &SrtpChannel::ProtectRtcp, &packet), 0);
    // The 14 extra bytes are the 4-byte SRTCP index word and the 10-byte tag.
    EXPECT_EQ(packet.size(), plain.size() + 14);
    auto tampered = packet;
    // A single flipped bit must fail authentication. The untouched packet still unprotects
    // afterwards, so the failed attempt did not mark its index as seen.
    tampered[10] ^= 1;
    EXPECT_EQ(Apply(channel, &SrtpChannel::UnprotectRtcp, &tampered), srtp_err_status_auth_fail);
    auto copy = packet;
    ASSERT_EQ(Apply(channel, &SrtpChannel::UnprotectRtcp, &packet), 0);
    EXPECT_EQ(packet, plain);
    EXPECT_EQ(Apply(channel, &SrtpChannel::UnprotectRtcp, &copy), srtp_err_status_replay_fail);
}

TEST(SrtpChannel, DirectionsUseTheirOwnKeys) {
    SrtpChannel a;
    SrtpChannel b;
    ASSERT_TRUE(a.SetSrtpKeys(KeyText(1), KeyText(2)));
    ASSERT_TRUE(b.SetSrtpKeys(KeyText(2), KeyText(1)));
    auto plain = MakeRtp(5, 99, 40);
    auto packet = plain;
    ASSERT_EQ(Apply(a, &SrtpChannel::ProtectRtp, &packet), 0);
    auto wrong = packet;
    // a receives with KeyText(2), so it cannot authenticate its own packet; b receives with
    // KeyText(1) and can.
    EXPECT_EQ(Apply(a, &SrtpChannel::UnprotectRtp, &wrong), srtp_err_status_auth_fail);
    ASSERT_EQ(Apply(b, &SrtpChannel::UnprotectRtp, &packet), 0);
    EXPECT_EQ(packet, plain);
}

TEST(SrtpChannel, RefusedKeys) {
    LogCapture log;
    struct Case {
        const char* name;
        std::string local, remote;
    } cases[] = {{"local not base64", "not*base64!", KeyText(1)},
                 {"remote not base64", KeyText(1), "@@@@"},
                 {"remote empty", KeyText(1), ""}};
    // Each case gets a fresh channel. A refusal must leave it unconfigured, so RTP still passes
    // through unchanged with status 0, even when the local session was already created.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SrtpChannel channel;
        EXPECT_FALSE(channel.SetSrtpKeys(c.local, c.remote));
        EXPECT_FALSE(channel.configured());
        auto plain = MakeRtp(1, 1, 8);
        auto packet = plain;
        EXPECT_EQ(Apply(channel, &SrtpChannel::UnprotectRtp, &packet), 0);
        EXPECT_EQ(packet, plain);
    }
    // A decode refusal and a library failure are logged under the same prefix.
    EXPECT_TRUE(log.Has(kLogError, "ConfigureSrtpSession err! res="));
}

TEST(SrtpChannel, InteroperatesWithOutsideImplementations) {
    // A python transform written from the RFC (its vectors checked first),
    // and GStreamer's srtpdec and srtpenc.
    struct Case {
        const char* name;
        std::vector<std::string> program;
    } cases[] = {{"RFC 3711 reference",
                  {"/usr/bin/python3", RTCPEER_SRTP_PEERS "/srtp_reference.py", "exchange"}},
                 {"GStreamer", {"/usr/bin/python3", RTCPEER_SRTP_PEERS "/gst_srtp_exchange.py"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each direction gets its own key. Both texts and 40 media packets go to the outside
        // program, and the test expects an empty text back.
        std::string ours = KeyText(11);
        std::string theirs = KeyText(77);
        SrtpChannel channel;
        ASSERT_TRUE(channel.SetSrtpKeys(ours, theirs));
        EXPECT_EQ(ExchangeWithReference(c.program, &channel, ours, theirs, MakeMediaPackets(40)),
                  "");
    }
}

}  // namespace
