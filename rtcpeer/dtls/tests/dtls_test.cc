// Two of our DTLS objects against each other in memory (the test carries
// the records and can drop them), on an injected clock: completion and keys,
// the fingerprint check, failures, retransmission timing and the repeats of
// the last flight.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <deque>

#include "base/tests/log_capture.h"
#include "dtls/dtls.h"
#include "dtls/dtls_certificate.h"
#include "support/peer_output.h"
#include "support/test_session.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

// Because the credentials are made once per process, this returns whatever the first call made,
// and empty names only ask for generation if this call is the first.
std::string LocalCertificatePem() {
    const DtlsCredentials* credentials = GetDtlsCredentials("", "");
    if (!credentials) {
        return {};
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, credentials->certificate);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so it is copied into a string before BIO_free
    // releases it.
    long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

// openssl's own digest of our certificate, as "AB:CD:...".
std::string OpensslFingerprint(const std::string& pem_file, const std::string& digest) {
    // Returns empty when openssl can't start or exits non-zero, so an expectation comparing
    // against it fails visibly instead of hanging.
    peers::Process x509;
    if (!x509.Start({"openssl", "x509", "-noout", "-fingerprint", "-" + digest, "-in", pem_file},
                    PeerIo()) ||
        x509.Wait(std::chrono::milliseconds(20000)) != 0) {
        return {};
    }
    return ValueAfter(x509.output(), "Fingerprint=");
}

// Carries records between a client and a server session in memory.
struct Link {
    TestSession* client;
    TestSession* server;
    size_t to_server = 0;
    size_t to_client = 0;

    // Delivers until neither side sends any more. drop_server_record loses a
    // server record (by its index among the server's records);
    // after_client_record runs after each record the client took.
    void Run(const std::function<bool(size_t)>& drop_server_record = nullptr,
             const std::function<void()>& after_client_record = nullptr) {
        // The round limit ends a pair that keeps answering each other. A round that delivers
        // nothing ends the run, and a round whose only records were dropped counts as delivering
        // nothing.
        for (int round = 0; round < 50; ++round) {
            bool moved = false;
            while (to_server < client->sent_dtls.size()) {
                auto record = client->sent_dtls[to_server++];
                server->GetDtls()->ReceiveDtlsPacket(record.data(),
                                                     static_cast<int32_t>(record.size()));
                moved = true;
            }
            while (to_client < server->sent_dtls.size()) {
                // The cursor moves past a dropped record too, so a drop is a loss, not a delay.
                // The index counts all records the server has sent since the test began, repeats
                // included.
                size_t index = to_client++;
                auto record = server->sent_dtls[index];
                if (drop_server_record && drop_server_record(index)) {
                    continue;
                }
                client->GetDtls()->ReceiveDtlsPacket(record.data(),
                                                     static_cast<int32_t>(record.size()));
                moved = true;
                if (after_client_record) {
                    after_client_record();
                }
            }
            if (!moved) {
                return;
            }
        }
    }
};

class DtlsPair : public ::testing::Test {
protected:
    // Both sessions start as if ICE were done, with a 20 ms round-trip time, below the 50 ms
    // retransmission floor that RetransmissionTimingAndGivingUp shows.
    void SetUp() override {
        client_.dtls_server = false;
        server_.dtls_server = true;
        for (TestSession* s : {&client_, &server_}) {
            s->rtt_ms = 20;
            s->state = kSessionIceDone;
        }
        ASSERT_EQ(client_.CreateDtls(), 0);
        ASSERT_EQ(server_.CreateDtls(), 0);
        ASSERT_TRUE(client_.GetDtls()->is_open());
        // Both sides present the same process certificate, so the client's own fingerprint is the
        // right remote fingerprint for each. 95 characters is 32 SHA-256 bytes as 64 hex digits
        // and 31 colons.
        std::string fingerprint = client_.GetDtls()->GetLocalFingerprint();
        ASSERT_EQ(fingerprint.size(), 95u);
        client_.remote_fingerprint = server_.remote_fingerprint = fingerprint;
    }

    void Run(const std::function<bool(size_t)>& drop_server_record = nullptr) {
        link_.Run(drop_server_record, on_client_record_);
    }

    LogCapture log_;
    TestSession client_;
    TestSession server_;
    Link link_{&client_, &server_};
    std::function<void()> on_client_record_;
};

TEST_F(DtlsPair, HandshakeCompletesWithMatchingKeys) {
    // The server starts on the first ClientHello, before its own ICE did.
    EXPECT_FALSE(server_.GetDtls()->started());
    client_.GetDtls()->StartDtls();
    // StartDtls sends the first flight at once, one record, and stamps the start time with the
    // session clock.
    EXPECT_EQ(client_.sent_dtls.size(), 1u);
    EXPECT_EQ(client_.dtls_start_time, static_cast<uint64_t>(client_.now_ms));
    Run();
    EXPECT_TRUE(server_.GetDtls()->started());
    for (TestSession* s : {&client_, &server_}) {
        Dtls* d = s->GetDtls();
        EXPECT_TRUE(d->handshake_completed());
        EXPECT_TRUE(d->keys_obtained());
        EXPECT_EQ(d->srtp_profile(), "SRTP_AES128_CM_SHA1_80");
        // 30 bytes of key and salt encode to 40 Base64 characters.
        EXPECT_EQ(d->local_key().size(), 41u);  // 40 characters and a line feed
        EXPECT_EQ(s->connection_states, std::vector<int32_t>{kConnectionConnected});
        EXPECT_EQ(s->state, kSessionConnected);
        ASSERT_NE(s->srtp(), nullptr);
        EXPECT_TRUE(s->srtp()->configured());
    }
    // What one side sends with, the other receives with.
    EXPECT_EQ(client_.srtp_local_key, server_.srtp_remote_key);
    EXPECT_EQ(client_.srtp_remote_key, server_.srtp_local_key);
    EXPECT_NE(client_.srtp_local_key, client_.srtp_remote_key);
    EXPECT_TRUE(log_.Has(kLogInfo, "SRTP Extension negotiated profile=SRTP_AES128_CM_SHA1_80"));
    EXPECT_TRUE(log_.Has(kLogInfo, "message: swapping keys, isServer: 1"));
    EXPECT_TRUE(log_.Has(kLogInfo, "Fingerprint check == 1"));

    // A protected packet crosses.
    std::vector<uint8_t> rtp = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 1, 2, 3, 4};
    auto packet = rtp;
    // The buffer is grown to 64 bytes so protection has room to append to the packet. Both calls
    // rewrite length in place, and unprotecting brings it back to the 16 bytes of the original.
    packet.resize(64);
    int32_t length = static_cast<int32_t>(rtp.size());
    ASSERT_EQ(client_.srtp()->ProtectRtp(packet.data(), &length), 0);
    ASSERT_EQ(server_.srtp()->UnprotectRtp(packet.data(), &length), 0);
    packet.resize(static_cast<size_t>(length));
    EXPECT_EQ(packet, rtp);
}

TEST_F(DtlsPair, FingerprintCheck) {
    const std::string pem_file = peers::ScratchDir().File("local-cert.pem");
    ASSERT_TRUE(peers::WriteText(pem_file, LocalCertificatePem()));
    std::string sha256 = client_.remote_fingerprint;
    // Checks our own formatting of the SHA-256 fingerprint against openssl's digest of the same
    // certificate.
    ASSERT_EQ(OpensslFingerprint(pem_file, "sha256"), sha256);
    std::string changed = sha256;
    // Index 4 is the second digit of the second hex pair (positions 2, 5, … hold colons). Flipping
    // between '0' and '1' always yields a different digit.
    changed[4] = changed[4] == '0' ? '1' : '0';
    std::string lower = sha256;
    for (auto& ch : lower) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    struct Case {
        const char* name;
        bool present;
        std::string hash;
        std::string value;
        bool accepted;
    } cases[] = {
        {"sha-256 as written by the reader, lower case with CR", true, "sha-256", lower + "\r",
         true},
        {"sha-1", true, "sha-1", OpensslFingerprint(pem_file, "sha1"), true},
        {"SHA-384", true, "SHA-384", OpensslFingerprint(pem_file, "sha384"), true},
        {"sha-512", true, "sha-512", OpensslFingerprint(pem_file, "sha512"), true},
        {"one digit changed", true, "sha-256", changed, false},
        {"digest of another hash", true, "sha-1", sha256, false},
        {"unknown hash", true, "md5", sha256, false},
        {"no fingerprint in the remote description", false, "", "", false},
    };
    // The file can go once the case table is built, because every OpensslFingerprint call in it
    // has already run.
    std::remove(pem_file.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSession client;
        TestSession server;
        client.dtls_server = false;
        // The server keeps the real fingerprint while only the client's hash, value and presence
        // vary, so each case tests the client's check alone.
        client.remote_fingerprint = server.remote_fingerprint = sha256;
        client.has_remote_fingerprint = c.present;
        client.remote_fingerprint_hash = c.hash;
        client.remote_fingerprint = c.value;
        client.CreateDtls();
        server.CreateDtls();
        client.GetDtls()->StartDtls();
        Link{&client, &server}.Run();
        Dtls* d = client.GetDtls();
        if (c.accepted) {
            EXPECT_TRUE(d->keys_obtained());
            EXPECT_EQ(client.connection_states, std::vector<int32_t>{kConnectionConnected});
            EXPECT_NE(client.srtp(), nullptr);
        } else {
            EXPECT_FALSE(d->keys_obtained());
            EXPECT_TRUE(d->local_key().empty());
            EXPECT_TRUE(d->failed());
            EXPECT_EQ(client.connection_states, std::vector<int32_t>{kConnectionFailed});
            EXPECT_EQ(client.create_srtp_calls, 0);
            // A refused handshake puts the client session back in the candidate state instead of
            // leaving it at ICE-done.
            EXPECT_EQ(client.state, kSessionCandidate);
            // Timers and records do nothing more.
            size_t sent = client.sent_dtls.size();
            // 100 s is far past any retransmission wait, so a silent timer here shows that a
            // failed object stays inert rather than just waiting.
            d->OnTime(static_cast<uint64_t>(client.now_ms) + 100000);
            auto& r = server.sent_dtls.back();
            d->ReceiveDtlsPacket(r.data(), static_cast<int32_t>(r.size()));
            EXPECT_EQ(client.sent_dtls.size(), sent);
            EXPECT_EQ(client.connection_states.size(), 1u);
        }
    }
}

TEST_F(DtlsPair, RefusedSrtpFailsTheConnection) {
    server_.refuse_srtp = true;
    client_.GetDtls()->StartDtls();
    Run();
    EXPECT_TRUE(server_.GetDtls()->keys_obtained());
    EXPECT_EQ(server_.create_srtp_calls, 1);
    EXPECT_EQ(server_.connection_states, std::vector<int32_t>{kConnectionFailed});
    EXPECT_NE(server_.state, kSessionConnected);
    EXPECT_TRUE(log_.Has(kLogError, "InitSrtp err"));
    EXPECT_EQ(client_.connection_states, std::vector<int32_t>{kConnectionConnected});
}

TEST_F(DtlsPair, ReceiveOnlyClientTakesKeysWhenItsLastFlightIsOut) {
    // 2 is recvonly in SetMediaDirection's numbering.
    client_.GetDtls()->SetMediaDirection(2);
    bool early = false;
    on_client_record_ = [&] {
        Dtls* d = client_.GetDtls();
        if (d->keys_obtained() && !d->handshake_completed()) {
            early = true;
        }
    };
    // The server's last flight is lost every time: the client has its keys
    // all the same.
    client_.GetDtls()->StartDtls();
    // The drop rule is true from the moment the server finishes, so every record of the server's
    // last flight, and its repeats, is lost.
    Run([&](size_t) { return server_.GetDtls()->handshake_completed(); });
    EXPECT_TRUE(early);
    EXPECT_TRUE(client_.GetDtls()->keys_obtained());
    EXPECT_FALSE(client_.GetDtls()->handshake_completed());
    EXPECT_EQ(client_.connection_states, std::vector<int32_t>{kConnectionConnected});
    EXPECT_EQ(client_.srtp_local_key, server_.srtp_remote_key);
    EXPECT_TRUE(log_.Has(kLogInfo, "Do HandshakeCompleted CW_FINISHED"));

    // A sending client waits for the server's Finished.
    TestSession client;
    TestSession server;
    client.dtls_server = false;
    client.remote_fingerprint = server.remote_fingerprint = client_.remote_fingerprint;
    client.CreateDtls();
    server.CreateDtls();
    client.GetDtls()->SetMediaDirection(0);
    client.GetDtls()->StartDtls();
    // The same loss for a sending client shows the early keys come from the media direction alone:
    // it gets no keys and reports no state.
    Link{&client, &server}.Run([&](size_t) { return server.GetDtls()->handshake_completed(); });
    EXPECT_FALSE(client.GetDtls()->keys_obtained());
    EXPECT_TRUE(client.connection_states.empty());
}

TEST_F(DtlsPair, RetransmissionTimingAndGivingUp) {
    // Every record is lost: the client's first flight goes out again and
    // again on the injected clock.
    client_.GetDtls()->StartDtls();
    ASSERT_EQ(client_.sent_dtls.size(), 1u);
    uint64_t t = static_cast<uint64_t>(client_.now_ms);
    Dtls* d = client_.GetDtls();
    std::vector<uint64_t> waits;
    uint64_t last = t;
    // The clock advances 1 ms per step, so each recorded wait is exact. The 60 s bound is never
    // reached: nine waits of 50 to 450 ms add up to 2250, and 55 waits of 500 ms add 27500, for
    // 29750 ms.
    for (uint64_t now = t + 1; d->resend_count() < 64 && now < t + 60000; ++now) {
        size_t before = client_.sent_dtls.size();
        client_.now_ms = static_cast<int64_t>(now);
        d->OnTime(now);
        if (client_.sent_dtls.size() != before) {
            EXPECT_EQ(client_.sent_dtls.size(), before + 1);
            // Each retransmission is one datagram, byte for byte the same as the original
            // ClientHello.
            EXPECT_EQ(client_.sent_dtls.back(), client_.sent_dtls.front());
            waits.push_back(now - last);
            last = now;
        }
    }
    ASSERT_EQ(waits.size(), 64u);
    std::vector<uint64_t> expected;
    for (int round = 0; round < 64; ++round) {
        // Round 0 waits 50 ms, round 1 waits 100 ms, and from round 9 on every wait is capped at
        // 500 ms.
        expected.push_back(std::min(50 * (round + 1), 500));
    }
    EXPECT_EQ(waits, expected);
    EXPECT_TRUE(client_.connection_states.empty());
    // The give-up check fires on the first tick after the 64th resend, not after a further wait.
    d->OnTime(last + 1);
    EXPECT_EQ(client_.connection_states, std::vector<int32_t>{kConnectionFailed});
    EXPECT_TRUE(d->failed());
    size_t sent = client_.sent_dtls.size();
    // After failing, later ticks send nothing and report no second failure.
    for (uint64_t later : {last + 2, last + 1000, last + 100000}) {
        d->OnTime(later);
    }
    EXPECT_EQ(client_.connection_states.size(), 1u);
    EXPECT_EQ(client_.sent_dtls.size(), sent);
    EXPECT_TRUE(log_.Has(kLogError, "DTLS FAIL Change State to FAILed"));

    // A round-trip time above the floor sets the first wait.
    TestSession slow;
    slow.dtls_server = false;
    slow.rtt_ms = 120;
    slow.CreateDtls();
    slow.GetDtls()->StartDtls();
    uint64_t s0 = static_cast<uint64_t>(slow.now_ms);
    // With a 120 ms round-trip time above the 50 ms floor, the first wait is 120 ms: nothing goes
    // out at 119 ms, and the resend comes at 120 ms.
    slow.GetDtls()->OnTime(s0 + 119);
    EXPECT_EQ(slow.sent_dtls.size(), 1u);
    slow.now_ms = static_cast<int64_t>(s0 + 120);
    slow.GetDtls()->OnTime(s0 + 120);
    EXPECT_EQ(slow.sent_dtls.size(), 2u);
}

TEST_F(DtlsPair, LastFlightRepeatedAtMostSixTimesAfterCompletion) {
    client_.GetDtls()->StartDtls();
    Run();
    ASSERT_TRUE(server_.GetDtls()->handshake_completed());
    // The server's last flight: what it sent after the client's Finished.
    size_t sent = server_.sent_dtls.size();
    // Replay the client's last record a few times, as a client that lost the
    // server's last flight would.
    auto again = client_.sent_dtls.back();
    // Ten replays are more than the repeat limit, so the count below shows where it stops.
    for (int i = 0; i < 10; ++i) {
        server_.GetDtls()->ReceiveDtlsPacket(again.data(), static_cast<int32_t>(again.size()));
    }
    size_t repeated = server_.sent_dtls.size() - sent;
    ASSERT_GT(repeated, 0u);
    // The total must be a whole number of flights, at most six of them, which is why the flight
    // size can be found by dividing by six.
    EXPECT_EQ(repeated % 6, 0u);
    size_t flight_size = repeated / 6;
    // Each repeat is the server's last flight, unchanged.
    for (size_t i = 0; i < repeated; ++i) {
        // Each repeated record is compared with the record at the same position in the last
        // flight_size records sent before the replays.
        EXPECT_EQ(server_.sent_dtls[sent + i],
                  server_.sent_dtls[sent - flight_size + i % flight_size]);
    }
    // The timer does nothing after completion.
    server_.GetDtls()->OnTime(static_cast<uint64_t>(server_.now_ms) + 100000);
    // After completion, OnTime sends nothing more, whatever the clock says.
    EXPECT_EQ(server_.sent_dtls.size(), sent + repeated);
}

TEST_F(DtlsPair, SecondStartOnlyLogs) {
    client_.GetDtls()->StartDtls();
    size_t sent = client_.sent_dtls.size();
    client_.GetDtls()->StartDtls();
    // A second StartDtls neither restarts the handshake nor resends the first flight.
    EXPECT_EQ(client_.sent_dtls.size(), sent);
    EXPECT_TRUE(log_.Has(kLogInfo, "Already Start DTLSRTP!"));
}

// Reads the process certificate through openssl's text dump and checks each property GeneratedCert
// sets.
TEST(DtlsCertificate, GeneratedCertificate) {
    const std::string pem_file = peers::ScratchDir().File("generated.pem");
    ASSERT_TRUE(peers::WriteText(pem_file, LocalCertificatePem()));
    peers::Process x509;
    ASSERT_TRUE(x509.Start({"openssl", "x509", "-noout", "-text", "-in", pem_file}, PeerIo()));
    ASSERT_EQ(x509.Wait(std::chrono::milliseconds(20000)), 0);
    std::remove(pem_file.c_str());
    const std::string& text = x509.output();
    for (const char* expected :
         {"Public-Key: (2048 bit)", "Exponent: 65537", "Subject: CN = rtcpeer",
          "Issuer: CN = rtcpeer", "CA:FALSE", "Signature Algorithm: sha1WithRSAEncryption"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
}

}  // namespace
