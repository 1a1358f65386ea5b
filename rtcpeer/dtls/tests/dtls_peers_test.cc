// Our DTLS object over UDP against openssl s_client and s_server
// (DTLS 1.2, use_srtp, the RFC 5764 keying material printed by openssl),
// and the SRTP keys of such a run checked by GStreamer's srtpdec/srtpenc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/clock.h"
#include "base/tests/log_capture.h"
#include "base/text.h"
#include "dtls/dtls.h"
#include "support/peer_output.h"
#include "support/srtp_exchange.h"
#include "support/test_session.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

struct PeerCertificate {
    std::string cert;
    std::string key;
    std::string sha256;
};

// The certificate and key openssl presents, and its SHA-256 fingerprint.
PeerCertificate MakePeerCertificate() {
    PeerCertificate c;
    c.cert = peers::ScratchDir().File("peer-cert.pem");
    c.key = peers::ScratchDir().File("peer-key.pem");
    peers::Process req;
    if (!req.Start(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", c.key, "-out", c.cert, "-days", "2", "-subj", "/CN=openssl-peer"},
            PeerIo()) ||
        req.Wait(std::chrono::milliseconds(30000)) != 0) {
        return c;
    }
    peers::Process x509;
    if (x509.Start({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", c.cert},
                   PeerIo()) &&
        x509.Wait(std::chrono::milliseconds(30000)) == 0) {
        c.sha256 = ValueAfter(x509.output(), "Fingerprint=");
    }
    return c;
}

// The 60 bytes openssl printed as its keying material.
std::vector<uint8_t> KeyingMaterial(const std::string& output) {
    return FromHex(ValueAfter(output, "Keying material: "));
}

std::string KeyText(const std::vector<uint8_t>& m, size_t key_at, size_t salt_at) {
    std::vector<uint8_t> bytes(m.begin() + key_at, m.begin() + key_at + 16);
    bytes.insert(bytes.end(), m.begin() + salt_at, m.begin() + salt_at + 14);
    return Base64Encode(bytes.data(), bytes.size());
}

// Feeds what arrives on the socket to the session's DTLS object and runs its
// timer on the real clock until done() or the time is up. A server learns
// its peer from the first datagram.
bool Drive(TestSession& s, int fd, peers::Process& peer, const std::function<bool()>& done,
           int timeout_ms, const std::function<void()>& after_record = nullptr) {
    int64_t deadline = GetTimeMs() + timeout_ms;
    uint8_t buffer[2048];
    bool learned = false;
    while (GetTimeMs() < deadline) {
        s.now_ms = GetTimeMs();
        if (done()) {
            return true;
        }
        // Looking at the peer's output drains its pipe, so a chatty peer
        // never blocks on it mid-handshake.
        peer.output();
        NetAddr from;
        int n = ReceiveDatagram(fd, buffer, sizeof(buffer), 10, &from);
        s.now_ms = GetTimeMs();
        if (n > 0) {
            if (s.dtls_server && !learned) {
                s.SetRemote(from.ip.c_str(), ntohs(static_cast<uint16_t>(from.port)));
                learned = true;
            }
            s.GetDtls()->ReceiveDtlsPacket(buffer, n);
            if (after_record) {
                after_record();
            }
        }
        s.GetDtls()->OnTime(static_cast<uint64_t>(s.now_ms));
    }
    return done();
}

class DtlsPeers : public ::testing::Test {
protected:
    void SetUp() override {
        peer_cert_ = MakePeerCertificate();
        ASSERT_EQ(peer_cert_.sha256.size(), 95u);
    }
    void TearDown() override {
        if (fd_ >= 0) {
            close(fd_);
        }
        std::remove(peer_cert_.cert.c_str());
        std::remove(peer_cert_.key.c_str());
    }

    // A session on a socket of its own whose remote fingerprint is the
    // peer's, with one digit changed when asked. A fresh socket keeps late
    // datagrams of an earlier case's peer (its alerts, its retransmissions
    // on a loaded machine) away from this case: a server would take the
    // first sender it hears for its peer.
    void Prepare(TestSession* s, bool server, bool fingerprint_changed) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = OpenLoopbackUdp(&port_);
        ASSERT_GE(fd_, 0);
        s->dtls_server = server;
        s->udp_fd = fd_;
        s->state = kSessionIceDone;
        s->remote_fingerprint = peer_cert_.sha256;
        if (fingerprint_changed) {
            char& digit = s->remote_fingerprint[94];
            digit = digit == '0' ? '1' : '0';
        }
        s->CreateDtls();
    }

    std::vector<std::string> PeerArgs(const std::string& mode) {
        return {"openssl",
                mode,
                "-dtls1_2",
                "-use_srtp",
                "SRTP_AES128_CM_SHA1_80",
                "-keymatexport",
                "EXTRACTOR-dtls_srtp",
                "-keymatexportlen",
                "60",
                "-cert",
                peer_cert_.cert,
                "-key",
                peer_cert_.key};
    }

    LogCapture log_;
    PeerCertificate peer_cert_;
    int fd_ = -1;
    uint16_t port_ = 0;
};

void ExpectRefused(TestSession& s) {
    Dtls* d = s.GetDtls();
    EXPECT_TRUE(d->failed());
    EXPECT_FALSE(d->keys_obtained());
    EXPECT_TRUE(d->local_key().empty());
    EXPECT_EQ(s.connection_states, std::vector<int32_t>{kConnectionFailed});
    EXPECT_EQ(s.create_srtp_calls, 0);
    EXPECT_EQ(s.srtp(), nullptr);
}

TEST_F(DtlsPeers, OurServerAgainstSClient) {
    for (bool fingerprint_changed : {false, true}) {
        SCOPED_TRACE(fingerprint_changed ? "fingerprint changed in one digit" : "matching");
        TestSession s;
        ASSERT_NO_FATAL_FAILURE(Prepare(&s, true, fingerprint_changed));
        Dtls* d = s.GetDtls();
        peers::Process client;
        auto args = PeerArgs("s_client");
        args.insert(args.end(), {"-connect", "127.0.0.1:" + std::to_string(port_), "-showcerts"});
        ASSERT_TRUE(client.Start(args, PeerIo()));
        ASSERT_TRUE(Drive(
            s, fd_, client,
            [&] {
                return d->failed() ||
                       (d->keys_obtained() &&
                        client.output().find("Keying material: ") != std::string::npos);
            },
            20000))
            << client.output();
        if (fingerprint_changed) {
            ExpectRefused(s);
            EXPECT_TRUE(log_.Has(kLogError, "Fingerprint check == 0"));
            continue;
        }
        // openssl prints the material byte by byte into a buffer that may
        // go out in the middle of it
        client.WaitForLineWith("Keying material: ", std::chrono::milliseconds(5000));
        auto material = KeyingMaterial(client.output());
        ASSERT_EQ(material.size(), 60u) << client.output();
        // The server sends with the server key and salt.
        EXPECT_EQ(d->local_key(), KeyText(material, 16, 46));
        EXPECT_EQ(d->remote_key(), KeyText(material, 0, 32));
        EXPECT_EQ(d->local_key().size(), 41u);
        EXPECT_EQ(d->srtp_profile(), "SRTP_AES128_CM_SHA1_80");
        EXPECT_NE(client.output().find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"),
                  std::string::npos);
        EXPECT_EQ(s.connection_states, std::vector<int32_t>{kConnectionConnected});
        EXPECT_EQ(s.state, kSessionConnected);

        // Our fingerprint is openssl's digest of the certificate it received.
        const std::string& out = client.output();
        size_t begin = out.find("-----BEGIN CERTIFICATE-----");
        size_t end = out.find("-----END CERTIFICATE-----");
        ASSERT_NE(begin, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        const std::string pem_file = peers::ScratchDir().File("received.pem");
        ASSERT_TRUE(peers::WriteText(pem_file, out.substr(begin, end + 25 - begin) + "\n"));
        peers::Process x509;
        ASSERT_TRUE(x509.Start(
            {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem_file}, PeerIo()));
        ASSERT_EQ(x509.Wait(std::chrono::milliseconds(20000)), 0);
        std::remove(pem_file.c_str());
        EXPECT_EQ(ValueAfter(x509.output(), "Fingerprint="), d->GetLocalFingerprint());
    }
}

TEST_F(DtlsPeers, OurClientAgainstSServer) {
    struct Case {
        const char* name;
        int32_t media_direction;
        bool fingerprint_changed;
    } cases[] = {{"sending client", 0, false},
                 {"receive-only client", 2, false},
                 {"fingerprint changed in one digit", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peers::Process server;
        auto args = PeerArgs("s_server");
        args.insert(args.end(), {"-accept", "127.0.0.1:0"});
        ASSERT_TRUE(server.Start(args, PeerIo()));
        ASSERT_TRUE(server.WaitFor("ACCEPT 127.0.0.1:", std::chrono::milliseconds(10000)))
            << server.output();
        server.WaitForLineWith("ACCEPT 127.0.0.1:", std::chrono::milliseconds(1000));
        int server_port = std::stoi(ValueAfter(server.output(), "ACCEPT 127.0.0.1:"));

        TestSession s;
        ASSERT_NO_FATAL_FAILURE(Prepare(&s, false, c.fingerprint_changed));
        s.SetRemote("127.0.0.1", static_cast<uint16_t>(server_port));
        Dtls* d = s.GetDtls();
        d->SetMediaDirection(c.media_direction);
        s.now_ms = GetTimeMs();
        d->StartDtls();
        bool early_keys = false;
        ASSERT_TRUE(Drive(
            s, fd_, server,
            [&] {
                return d->failed() ||
                       (d->handshake_completed() &&
                        server.output().find("Keying material: ") != std::string::npos);
            },
            20000, [&] { early_keys |= d->keys_obtained() && !d->handshake_completed(); }))
            << server.output();
        if (c.fingerprint_changed) {
            ExpectRefused(s);
            continue;
        }
        server.WaitForLineWith("Keying material: ", std::chrono::milliseconds(5000));
        auto material = KeyingMaterial(server.output());
        ASSERT_EQ(material.size(), 60u) << server.output();
        // The client sends with the client key and salt.
        EXPECT_EQ(d->local_key(), KeyText(material, 0, 32));
        EXPECT_EQ(d->remote_key(), KeyText(material, 16, 46));
        EXPECT_EQ(d->srtp_profile(), "SRTP_AES128_CM_SHA1_80");
        EXPECT_EQ(s.connection_states, std::vector<int32_t>{kConnectionConnected});
        // A receive-only client has its keys once its last flight is out,
        // before the server's Finished.
        EXPECT_EQ(early_keys, c.media_direction == 2);

        if (c.media_direction == 0) {
            // What our channel protects with these keys GStreamer unprotects
            // with the same master key and salt, and the other way round.
            ASSERT_NE(s.srtp(), nullptr);
            EXPECT_EQ(
                ExchangeWithReference(
                    {"/usr/bin/python3", RTCPEER_SRTP_PEERS "/gst_srtp_exchange.py"}, s.srtp(),
                    KeyText(material, 0, 32), KeyText(material, 16, 46), MakeMediaPackets(20)),
                "");
        }
    }
}

TEST_F(DtlsPeers, ClientWithoutCertificateFailsTheServer) {
    // Our server requires a certificate; the refused handshake ends with a
    // failure rather than a session waiting for ever.
    TestSession s;
    ASSERT_NO_FATAL_FAILURE(Prepare(&s, true, false));
    Dtls* d = s.GetDtls();
    peers::Process client;
    ASSERT_TRUE(
        client.Start({"openssl", "s_client", "-dtls1_2", "-use_srtp", "SRTP_AES128_CM_SHA1_80",
                      "-connect", "127.0.0.1:" + std::to_string(port_)},
                     PeerIo()));
    ASSERT_TRUE(Drive(
        s, fd_, client, [&] { return d->failed() || d->keys_obtained(); }, 20000))
        << client.output();
    ExpectRefused(s);
}

}  // namespace
