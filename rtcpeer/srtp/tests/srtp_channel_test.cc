// The SRTP channel: pass-through while unconfigured, its own round trip and
// replay check, refused keys, and packets exchanged with an independent
// RFC 3711 transform in python (checked against the RFC's vectors).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <fstream>
#include <random>
#include <sstream>

#include "peerconnection/tests/log_capture.h"
#include "peerconnection/utils.h"
#include "srtp/srtp_channel.h"
#include "support/peer_process.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

constexpr int kRoom = 64;  // tag and SRTCP index

std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ssrc, size_t payload, int csrc = 0,
                         bool extension = false) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | csrc), 111};
    p.push_back(static_cast<uint8_t>(seq >> 8));
    p.push_back(static_cast<uint8_t>(seq));
    for (uint32_t v : {0x01020304u + seq * 960u, ssrc}) {
        for (int s = 24; s >= 0; s -= 8) {
            p.push_back(static_cast<uint8_t>(v >> s));
        }
    }
    for (int i = 0; i < csrc; ++i) {
        p.insert(p.end(), {0xC0, 0, 0, static_cast<uint8_t>(i)});
    }
    if (extension) {
        p.insert(p.end(), {0xBE, 0xDE, 0x00, 0x01, 0x10, 0x7F, 0x00, 0x00});
    }
    for (size_t i = 0; i < payload; ++i) {
        p.push_back(static_cast<uint8_t>(i * 7 + seq));
    }
    return p;
}

// A receiver report with one block.
std::vector<uint8_t> Rtcp(uint32_t ssrc, uint8_t fill) {
    std::vector<uint8_t> p = {0x81, 201, 0x00, 0x07};
    for (int s = 24; s >= 0; s -= 8) {
        p.push_back(static_cast<uint8_t>(ssrc >> s));
    }
    for (int i = 0; i < 24; ++i) {
        p.push_back(static_cast<uint8_t>(fill + i));
    }
    return p;
}

std::string KeyText(uint8_t first) {
    uint8_t key[30];
    for (int i = 0; i < 30; ++i) {
        key[i] = static_cast<uint8_t>(first + i * 3);
    }
    return Base64Encode(key, sizeof(key));
}

using Operation = int (SrtpChannel::*)(uint8_t*, int32_t*);

int Apply(SrtpChannel& channel, Operation op, std::vector<uint8_t>* packet) {
    int32_t length = static_cast<int32_t>(packet->size());
    packet->resize(packet->size() + kRoom);
    int result = (channel.*op)(packet->data(), &length);
    packet->resize(static_cast<size_t>(length));
    return result;
}

std::string Hex(const std::vector<uint8_t>& v) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

std::vector<uint8_t> FromHex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    }
    return v;
}

TEST(SrtpChannel, UnconfiguredChannel) {
    SrtpChannel channel;
    EXPECT_FALSE(channel.configured());
    struct Case {
        const char* name;
        Operation op;
        std::vector<uint8_t> packet;
        int result;
    } cases[] = {{"protect RTP", &SrtpChannel::ProtectRtp, Rtp(1, 7, 20), 0},
                 {"unprotect RTP", &SrtpChannel::UnprotectRtp, Rtp(2, 7, 20), 0},
                 {"protect RTCP", &SrtpChannel::ProtectRtcp, Rtcp(7, 1), srtp_err_status_fail},
                 {"unprotect RTCP", &SrtpChannel::UnprotectRtcp, Rtcp(7, 2), srtp_err_status_fail}};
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
    ASSERT_TRUE(channel.SetSrtpKeys(key, key));
    EXPECT_TRUE(channel.configured());

    for (uint16_t seq : {100, 101, 102}) {
        auto plain = Rtp(seq, 0x11223344, 160);
        auto packet = plain;
        ASSERT_EQ(Apply(channel, &SrtpChannel::ProtectRtp, &packet), 0);
        EXPECT_EQ(packet.size(), plain.size() + 10);
        EXPECT_NE(std::vector<uint8_t>(packet.begin() + 12, packet.end() - 10),
                  std::vector<uint8_t>(plain.begin() + 12, plain.end()));
        auto copy = packet;
        ASSERT_EQ(Apply(channel, &SrtpChannel::UnprotectRtp, &packet), 0);
        EXPECT_EQ(packet, plain);
        EXPECT_EQ(Apply(channel, &SrtpChannel::UnprotectRtp, &copy), srtp_err_status_replay_fail);
    }

    auto plain = Rtcp(0x11223344, 9);
    auto packet = plain;
    ASSERT_EQ(Apply(channel, &SrtpChannel::ProtectRtcp, &packet), 0);
    EXPECT_EQ(packet.size(), plain.size() + 14);
    auto tampered = packet;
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
    auto plain = Rtp(5, 99, 40);
    auto packet = plain;
    ASSERT_EQ(Apply(a, &SrtpChannel::ProtectRtp, &packet), 0);
    auto wrong = packet;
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SrtpChannel channel;
        EXPECT_FALSE(channel.SetSrtpKeys(c.local, c.remote));
        EXPECT_FALSE(channel.configured());
        auto plain = Rtp(1, 1, 8);
        auto packet = plain;
        EXPECT_EQ(Apply(channel, &SrtpChannel::UnprotectRtp, &packet), 0);
        EXPECT_EQ(packet, plain);
    }
    EXPECT_TRUE(log.Has(kLogError, "ConfigureSrtpSession err! res="));
}

TEST(SrtpChannel, InteroperatesWithIndependentTransform) {
    std::string ours = KeyText(11);
    std::string theirs = KeyText(77);
    SrtpChannel channel;
    ASSERT_TRUE(channel.SetSrtpKeys(ours, theirs));

    std::mt19937 random(5);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> plain;
    for (int i = 0; i < 40; ++i) {
        size_t payload = random() % 1200;
        plain.emplace_back("rtp", Rtp(static_cast<uint16_t>(1000 + i), 0xCAFE0000u + i % 3, payload,
                                      i % 4, i % 5 == 0));
        if (i % 4 == 0) {
            plain.emplace_back("rtcp", Rtcp(0xCAFE0000u, static_cast<uint8_t>(i)));
        }
    }
    std::ostringstream in;
    for (const auto& [kind, p] : plain) {
        auto packet = p;
        Operation op = kind == "rtp" ? &SrtpChannel::ProtectRtp : &SrtpChannel::ProtectRtcp;
        ASSERT_EQ(Apply(channel, op, &packet), 0);
        in << kind << " " << Hex(p) << " " << Hex(packet) << "\n";
    }
    std::string key_file = WriteTempFile("srtp-keys", ours + theirs);
    std::string in_file = WriteTempFile("srtp-in", in.str());
    std::string out_file = in_file + ".out";
    PeerProcess reference;
    ASSERT_TRUE(reference.Start(
        {"/usr/bin/python3", RTCPEER_SRTP_REFERENCE, "exchange", key_file, in_file, out_file}));
    EXPECT_EQ(reference.Wait(60000), 0) << reference.output();
    EXPECT_NE(reference.output().find("ok " + std::to_string(plain.size())), std::string::npos)
        << reference.output();

    std::ifstream out(out_file);
    std::string kind, plain_hex, protected_hex;
    size_t count = 0;
    while (out >> kind >> plain_hex >> protected_hex) {
        auto packet = FromHex(protected_hex);
        Operation op = kind == "rtp" ? &SrtpChannel::UnprotectRtp : &SrtpChannel::UnprotectRtcp;
        ASSERT_EQ(Apply(channel, op, &packet), 0) << kind << " " << count;
        EXPECT_EQ(Hex(packet), plain_hex);
        ++count;
    }
    EXPECT_EQ(count, plain.size());
    for (const auto& f : {key_file, in_file, out_file}) {
        std::remove(f.c_str());
    }
}

}  // namespace
