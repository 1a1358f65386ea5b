// The ICE object against a test owner: message checks, authentication,
// answers, nomination, states and the time-out, with RFC 5769's samples.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/tests/log_capture.h"
#include "ice/ice.h"
#include "ice/stun_message.h"
#include "stun_test_util.h"
#include "support/test_session.h"

using namespace rtcpeer;
using namespace rtcpeer_test;

namespace {

// Reads a big-endian 16-bit field at byte at, the way STUN headers and attribute headers store
// them.
uint16_t U16(const std::vector<uint8_t>& m, size_t at) {
    return static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
}

// The attributes of a message as (type, value) in order.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> Attributes(const std::vector<uint8_t>& m) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
    size_t pos = kStunHeaderLength;
    while (pos + 4 <= m.size()) {
        uint16_t type = U16(m, pos);
        size_t len = U16(m, pos + 2);
        out.emplace_back(type,
                         std::vector<uint8_t>(m.begin() + pos + 4, m.begin() + pos + 4 + len));
        // Values are padded to a multiple of four, so a length of 5 moves pos on by 4 + 8 = 12.
        // The loop stops once fewer than four bytes remain.
        pos += 4 + ((len + 3) & ~size_t{3});
    }
    return out;
}

// Takes the port in host order and stores it with htons, as the other NetAddr values in these
// tests hold it.
NetAddr Sender(const char* ip = "127.0.0.1", uint16_t port = 40000) {
    NetAddr a;
    a.ip = ip;
    a.port = htons(port);
    return a;
}

// Each test starts in kSessionCandidate, which requests need, with srvufrag and
// srvpassword0123456789 as remote credentials and binding checks on. last_ice_time is set to now,
// so time-outs count from setup.
class IceTest : public ::testing::Test {
protected:
    void SetUp() override {
        session_.state = kSessionCandidate;
        session_.CreateIce();
        session_.ice().SetRemoteUserInfo("srvufrag", "srvpassword0123456789");
        session_.ice().EnableBindingChecks();
        session_.last_ice_time = static_cast<uint64_t>(session_.now_ms);
    }

    int32_t Feed(const std::vector<uint8_t>& m, const NetAddr& from = Sender()) {
        return session_.ice().HandleIcePacket(m.data(), static_cast<int32_t>(m.size()), from);
    }
    // Builds a request the way a peer would send it to us: USERNAME is our local ufrag then the
    // remote ufrag, and it is signed with our local password. A non-empty username replaces that
    // text.
    std::vector<uint8_t> Request(bool use_candidate, const std::string& username = "") {
        StunRequestSpec spec;
        spec.username = username.empty() ? session_.ice().GetLocalUfrag() + ":srvufrag" : username;
        spec.use_candidate = use_candidate;
        return MakeBindingRequest(spec, session_.ice().GetLocalPwd());
    }

    // Collects log lines from SetUp on, so tests can look for what the ICE object logged while it
    // was created.
    LogCapture log_;
    TestSession session_;
};

// The sample request yields USERNAME, PRIORITY, MESSAGE-INTEGRITY and FINGERPRINT but no
// USE-CANDIDATE. A different password must fail its HMAC check, and the sample response carries no
// USERNAME.
TEST(StunMessage, Rfc5769SamplesDecodeAndVerify) {
    auto request = Rfc5769Request();
    ASSERT_EQ(StunMsgCheck(request.data(), request.size()), 0);
    StunAttributes a;
    DecodeStunAttributes(request.data(), request.size(), &a);
    EXPECT_EQ(a.username_text, "evtj:h6vY");
    EXPECT_GE(a.priority, 0);
    EXPECT_LT(a.use_candidate, 0);
    EXPECT_TRUE(VerifyStunMessageIntegrity(request.data(), request.size(), a.message_integrity,
                                           kRfc5769Password));
    EXPECT_FALSE(VerifyStunMessageIntegrity(request.data(), request.size(), a.message_integrity,
                                            "VOkJxbRl1RmTxUk/WvJxBu"));
    EXPECT_TRUE(VerifyStunFingerprint(request.data(), request.size(), a.fingerprint));

    auto response = Rfc5769Response();
    ASSERT_EQ(StunMsgCheck(response.data(), response.size()), 0);
    DecodeStunAttributes(response.data(), response.size(), &a);
    EXPECT_LT(a.username, 0);
    EXPECT_TRUE(VerifyStunMessageIntegrity(response.data(), response.size(), a.message_integrity,
                                           kRfc5769Password));
    EXPECT_TRUE(VerifyStunFingerprint(response.data(), response.size(), a.fingerprint));
}

TEST(StunMessage, WriterMatchesRfc5769Layout) {
    // The sample response's XOR-MAPPED-ADDRESS (192.0.2.1:32853), written by us.
    auto sample = Rfc5769Response();
    auto ours = MakeBindingResponse("k");
    // 64 bytes is the 20-byte header plus XOR-MAPPED-ADDRESS (4 + 8), MESSAGE-INTEGRITY (4 + 20)
    // and FINGERPRINT (4 + 4). The 12 bytes compared are that first attribute, header and value,
    // which sits at 36 in the sample and at 20 in ours.
    ASSERT_EQ(ours.size(), 64u);
    EXPECT_TRUE(std::equal(sample.begin() + 36, sample.begin() + 48, ours.begin() + 20));
}

TEST(StunMessage, WriterRefusesShortBuffers) {
    LogCapture log;
    uint8_t id[kStunTransactionIdLength] = {};
    uint8_t small[100];
    StunMessageWriter writer(small, sizeof(small));
    ASSERT_TRUE(writer.Begin(kStunBindingRequest, id));
    EXPECT_FALSE(writer.AddUsername("a", "b"));  // wants 520 bytes of room
    // After Begin, 20 of the 100 bytes are used, so 80 are left and the log shows Len[80].
    EXPECT_TRUE(log.Has(kLogError, "Len[80] err"));
    uint8_t tiny[40];
    StunMessageWriter short_writer(tiny, sizeof(tiny));
    ASSERT_TRUE(short_writer.Begin(kStunBindingRequest, id));
    // With 40 bytes, Begin leaves 20, fewer than MESSAGE-INTEGRITY's 4-byte header plus 20-byte
    // value need; the log reports this as left_len[20].
    EXPECT_FALSE(short_writer.AddMessageIntegrity("key"));
    EXPECT_TRUE(log.Has(kLogError, "left_len[20] err"));
    StunMessageWriter null_writer(nullptr, 100);
    EXPECT_FALSE(null_writer.Begin(kStunBindingRequest, id));
    EXPECT_TRUE(log.Has(kLogError, "pBuff is null"));
}

TEST_F(IceTest, LocalCredentialsAndRemoteLimit) {
    auto ufrag = session_.ice().GetLocalUfrag();
    auto pwd = session_.ice().GetLocalPwd();
    // The local ufrag and password are 16 and 24 lowercase hex characters, and both are logged
    // when created.
    EXPECT_EQ(ufrag.size(), 16u);
    EXPECT_EQ(pwd.size(), 24u);
    EXPECT_EQ((ufrag + pwd).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(log_.Has(kLogInfo, "Creat LocalName:" + ufrag + " Pwd:" + pwd));

    struct Case {
        size_t ufrag_len, pwd_len;
        bool ufrag_kept, pwd_kept;
    } cases[] = {{255, 255, true, true},
                 {256, 10, false, true},
                 {10, 256, true, false},
                 {300, 300, false, false}};
    // Each case first sets one-character values, so a refused field still reads size 1. The two
    // fields are judged separately: 255 characters are kept, while 256 or more are refused.
    for (const auto& c : cases) {
        session_.ice().SetRemoteUserInfo("u", "p");
        session_.ice().SetRemoteUserInfo(std::string(c.ufrag_len, 'x'),
                                         std::string(c.pwd_len, 'y'));
        EXPECT_EQ(session_.ice().remote_ufrag().size(), c.ufrag_kept ? c.ufrag_len : 1u);
        EXPECT_EQ(session_.ice().remote_pwd().size(), c.pwd_kept ? c.pwd_len : 1u);
    }
}

TEST_F(IceTest, MessageChecks) {
    auto good = Request(false);
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
        int32_t result;
    };
    std::vector<uint8_t> short19(good.begin(), good.begin() + 19);
    auto bad_type = good;
    bad_type[0] = 0x02;
    auto longer = good;
    longer.push_back(0);  // datagram one byte longer than its length field says
    // Type 0x0001 with a length field of 2 and 22 bytes in all, so length and datagram agree. Only
    // the length not being a multiple of 4 is left to fail.
    std::vector<uint8_t> odd = {0x00, 0x01, 0x00, 0x02, 0x21, 0x12, 0xA4, 0x42, 1,  2, 3,
                                4,    5,    6,    7,    8,    9,    10,   11,   12, 0, 0};
    std::vector<uint8_t> other_type = good;
    other_type[1] = 0x11;  // a binding indication
    Case cases[] = {{"19 bytes", short19, -1},
                    {"first byte 2", bad_type, -2},
                    {"length mismatch", longer, -4},
                    {"length not a multiple of 4", odd, -5},
                    {"neither request nor response", other_type, -5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Feed(c.message), c.result);
    }
    EXPECT_TRUE(session_.sent_stun.empty());
    EXPECT_TRUE(session_.ice_states.empty());
    EXPECT_TRUE(log_.Has(kLogError, "MsgLen:"));
}

TEST_F(IceTest, RequestBeforeCandidatesIsUserStateError) {
    // In the init and SDP states, any request, even a nominating one, is refused with
    // kIceErrUserState and reports no session state.
    for (int32_t state : {kSessionInit, kSessionSdp}) {
        session_.state = state;
        EXPECT_EQ(Feed(Request(true)), kIceErrUserState);
    }
    EXPECT_TRUE(session_.sent_stun.empty());
    EXPECT_TRUE(session_.session_states.empty());
    EXPECT_TRUE(log_.Has(kLogError, "userState err[1]"));
}

TEST_F(IceTest, UsernameMustNameRemoteUfrag) {
    // The part after the colon must be the remote ufrag srvufrag. The part before it is not
    // compared here, so x passes.
    EXPECT_EQ(Feed(Request(false, "x:otherufrag")), -1);
    EXPECT_TRUE(session_.sent_stun.empty());
    EXPECT_EQ(Feed(Request(false, "x:srvufrag")), 0);
    EXPECT_EQ(session_.sent_stun.size(), 1u);

    // With no remote ufrag known, any USERNAME passes.
    TestSession fresh;
    fresh.CreateIce();
    StunRequestSpec spec;
    spec.username = "any:thing";
    auto m = MakeBindingRequest(spec, fresh.ice().GetLocalPwd());
    EXPECT_EQ(fresh.ice().HandleIcePacket(m.data(), static_cast<int32_t>(m.size()), Sender()), 0);
}

TEST_F(IceTest, RequestWithoutUseCandidateIsAnsweredAndStartsChecking) {
    session_.SetRemote("10.1.2.3", 5000);
    session_.now_ms += 777;
    ASSERT_EQ(Feed(Request(false)), 0);
    ASSERT_EQ(session_.sent_stun.size(), 1u);
    const auto& response = session_.sent_stun[0];
    // 20 + 12 + 24 + 8: the header, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT.
    ASSERT_EQ(response.size(), 64u);
    EXPECT_EQ(U16(response, 0), kStunBindingResponse);
    // Bytes 8 to 19 are the transaction id, which the answer copies. The comparison relies on
    // MakeBindingRequest giving the same id each time.
    auto request = Request(false);
    EXPECT_TRUE(std::equal(request.begin() + 8, request.begin() + 20, response.begin() + 8));
    auto attrs = Attributes(response);
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[0].first, kStunAttrXorMappedAddress);
    // 10.1.2.3:5000 XOR the cookie.
    std::vector<uint8_t> xma = {0x00,      0x01,     0x13 ^ 0x21, 0x88 ^ 0x12,
                                10 ^ 0x21, 1 ^ 0x12, 2 ^ 0xA4,    3 ^ 0x42};
    // Port 5000 is 0x1388, XORed with the cookie's top half 0x2112. Each address byte is XORed
    // with the cookie bytes 21 12 A4 42, after a zero byte and family 1.
    EXPECT_EQ(attrs[0].second, xma);
    StunAttributes a;
    DecodeStunAttributes(response.data(), response.size(), &a);
    // The answer is signed with our local password, the same one the request was checked against.
    EXPECT_TRUE(VerifyStunMessageIntegrity(response.data(), response.size(), a.message_integrity,
                                           session_.ice().GetLocalPwd()));
    EXPECT_TRUE(VerifyStunFingerprint(response.data(), response.size(), a.fingerprint));

    // An accepted request refreshes last_ice_time, the base for the time-out. The first one moves
    // ICE to checking and the session to kSessionIce, but no connection state and no DTLS object
    // come from it yet.
    EXPECT_EQ(session_.last_ice_time, static_cast<uint64_t>(session_.now_ms));
    EXPECT_EQ(session_.ice_states, std::vector<int32_t>{kIceChecking});
    EXPECT_EQ(session_.session_states, std::vector<int32_t>{kSessionIce});
    EXPECT_EQ(session_.ice_check_time, static_cast<uint64_t>(session_.now_ms));
    EXPECT_TRUE(session_.connection_states.empty());
    EXPECT_EQ(session_.GetDtls(), nullptr);

    // Once past checking, such a request only refreshes the time.
    session_.state = kSessionIceDone;
    session_.now_ms += 1000;
    ASSERT_EQ(Feed(Request(false)), 0);
    // It is still answered and refreshes the time, but it reports no new ICE or session state.
    EXPECT_EQ(session_.sent_stun.size(), 2u);
    EXPECT_EQ(session_.last_ice_time, static_cast<uint64_t>(session_.now_ms));
    EXPECT_EQ(session_.ice_states.size(), 1u);
    EXPECT_EQ(session_.session_states.size(), 1u);
}

TEST_F(IceTest, NominatingRequestCompletesIce) {
    struct Case {
        bool sdes;
        std::vector<int32_t> connection_states;
        std::vector<int32_t> session_states;
        bool dtls_started;
    } cases[] = {{false, {kConnectionConnecting}, {kSessionIceDone}, true},
                 {true,
                  {kConnectionConnecting, kConnectionConnected},
                  {kSessionIceDone, kSessionConnected},
                  false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sdes ? "SDES" : "DTLS");
        // Each case uses its own session and never calls EnableBindingChecks; the only STUN it
        // sends is the answer.
        TestSession s;
        s.dtls_server = false;  // a started client has sent its ClientHello
        s.CreateIce();
        s.ice().SetRemoteUserInfo("srvufrag", "pw");
        if (c.sdes) {
            // In SDES mode no DTLS handshake starts, and the connection and session states go
            // straight on to connected.
            s.ice().SetSdesMode();
        }
        StunRequestSpec spec;
        spec.username = s.ice().GetLocalUfrag() + ":srvufrag";
        spec.use_candidate = true;
        auto m = MakeBindingRequest(spec, s.ice().GetLocalPwd());
        ASSERT_EQ(s.ice().HandleIcePacket(m.data(), static_cast<int32_t>(m.size()), Sender()), 0);
        EXPECT_EQ(s.ice_states, (std::vector<int32_t>{kIceConnected, kIceCompleted}));
        EXPECT_EQ(s.connection_states, c.connection_states);
        EXPECT_EQ(s.session_states, c.session_states);
        // In DTLS mode, nomination starts the DTLS client, whose first record shows up in
        // sent_dtls.
        EXPECT_EQ(s.GetDtls() != nullptr && s.GetDtls()->started(), c.dtls_started);
        EXPECT_EQ(!s.sent_dtls.empty(), c.dtls_started);
        EXPECT_EQ(s.sent_stun.size(), 1u);  // the answer

        // A second nominating request is only answered.
        s.now_ms += 500;
        ASSERT_EQ(s.ice().HandleIcePacket(m.data(), static_cast<int32_t>(m.size()), Sender()), 0);
        EXPECT_EQ(s.sent_stun.size(), 2u);
        EXPECT_EQ(s.ice_states.size(), 2u);
        EXPECT_EQ(s.session_states, c.session_states);
        EXPECT_EQ(s.last_ice_time, static_cast<uint64_t>(s.now_ms));
    }
}

TEST_F(IceTest, FirstResponseNominatesOnce) {
    // The first check, sent on a RunPerSecond turn, carries no USE-CANDIDATE and moves ICE to
    // checking.
    session_.ice().RunPerSecond(static_cast<uint64_t>(session_.now_ms));
    ASSERT_EQ(session_.sent_stun.size(), 1u);
    auto has_use_candidate = [](const std::vector<uint8_t>& m) {
        StunAttributes a;
        DecodeStunAttributes(m.data(), m.size(), &a);
        return a.use_candidate >= 0;
    };
    EXPECT_FALSE(has_use_candidate(session_.sent_stun[0]));
    EXPECT_EQ(session_.ice_states, std::vector<int32_t>{kIceChecking});

    // The response is signed with the responder's password, here the remote one set in SetUp.
    auto response = MakeBindingResponse("srvpassword0123456789");
    // The first authenticated response sends a nominating request at once. It takes ICE through
    // connected to completed, moves the session to kSessionIceDone and starts DTLS.
    ASSERT_EQ(Feed(response), 0);
    ASSERT_EQ(session_.sent_stun.size(), 2u);
    EXPECT_TRUE(has_use_candidate(session_.sent_stun[1]));
    EXPECT_TRUE(session_.ice().nominated());
    EXPECT_EQ(session_.ice_states,
              (std::vector<int32_t>{kIceChecking, kIceConnected, kIceCompleted}));
    EXPECT_EQ(session_.connection_states, std::vector<int32_t>{kConnectionConnecting});
    EXPECT_EQ(session_.state, kSessionIceDone);
    ASSERT_NE(session_.GetDtls(), nullptr);
    EXPECT_TRUE(session_.GetDtls()->started());

    // Later responses send nothing at once; the requests keep nominating.
    ASSERT_EQ(Feed(response), 0);
    EXPECT_EQ(session_.sent_stun.size(), 2u);
    // The next turn's request carries USE-CANDIDATE, with no further ICE state reported.
    session_.ice().RunPerSecond(static_cast<uint64_t>(session_.now_ms) + 1000);
    ASSERT_EQ(session_.sent_stun.size(), 3u);
    EXPECT_TRUE(has_use_candidate(session_.sent_stun[2]));
    EXPECT_EQ(session_.ice_states.size(), 3u);
}

TEST_F(IceTest, ConsecutiveRequestsDifferOnlyWhereExpected) {
    // Two turns send two requests of equal size, so they can be compared byte by byte.
    session_.ice().RunPerSecond(1);
    session_.ice().RunPerSecond(2);
    ASSERT_EQ(session_.sent_stun.size(), 2u);
    const auto& a = session_.sent_stun[0];
    const auto& b = session_.sent_stun[1];
    ASSERT_EQ(a.size(), b.size());

    auto attrs = Attributes(a);
    ASSERT_EQ(attrs.size(), 5u);
    // Our USERNAME is the remote ufrag then the local one, the reverse of what a peer sends us.
    std::string username(attrs[0].second.begin(), attrs[0].second.end());
    EXPECT_EQ(username, "srvufrag:" + session_.ice().GetLocalUfrag());
    EXPECT_EQ(attrs[1].first, kStunAttrPriority);
    // 0x64FFFFFF is CandidatePriority(100, 65535, 1). 100 << 24 gives 0x64000000, 65535 << 8 gives
    // 0xFFFF00 and 256 - 1 gives 0xFF.
    EXPECT_EQ(attrs[1].second, (std::vector<uint8_t>{0x64, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(attrs[2].first, kStunAttrIceControlling);
    EXPECT_EQ(attrs[2].second.size(), 8u);
    EXPECT_EQ(attrs[3].first, kStunAttrMessageIntegrity);
    EXPECT_EQ(attrs[4].first, kStunAttrFingerprint);

    // The counter in the last two bytes of the id goes up by one (host order).
    uint16_t ca, cb;
    std::memcpy(&ca, &a[18], 2);
    std::memcpy(&cb, &b[18], 2);
    EXPECT_EQ(static_cast<uint16_t>(ca + 1), cb);

    // Counting back from the end: FINGERPRINT is 8 bytes, MESSAGE-INTEGRITY 24 and the
    // ICE-CONTROLLING value 8. That lands on the value's first byte.
    size_t controlling = a.size() - 8 - 24 - 8;  // value of ICE-CONTROLLING
    for (size_t i = 0; i < a.size(); ++i) {
        // Bytes that may differ are id bytes 18 and 19, the ICE-CONTROLLING value, the 20-byte
        // HMAC starting at size - 28 and the CRC in the last four bytes. Everything else,
        // including the first ten id bytes, must match.
        bool may_differ = (i >= 18 && i < 20) || (i >= controlling && i < controlling + 8) ||
                          (i >= a.size() - 28 && i < a.size() - 8) || i >= a.size() - 4;
        if (!may_differ) {
            EXPECT_EQ(a[i], b[i]) << "byte " << i;
        }
    }
    StunAttributes d;
    DecodeStunAttributes(b.data(), b.size(), &d);
    // Our requests are signed with the remote password, the one their receiver checks against.
    EXPECT_TRUE(VerifyStunMessageIntegrity(b.data(), b.size(), d.message_integrity,
                                           "srvpassword0123456789"));
    EXPECT_TRUE(VerifyStunFingerprint(b.data(), b.size(), d.fingerprint));
}

TEST_F(IceTest, Rfc5769ResponseAndTamperedCopies) {
    // The sample is signed with kRfc5769Password, so that password becomes the remote one here.
    session_.ice().SetRemoteUserInfo("evtj", kRfc5769Password);
    session_.is_server_role = true;
    auto sample = Rfc5769Response();
    struct Case {
        const char* name;
        size_t offset;  // byte changed; 0: unchanged
        int32_t result;
    } cases[] = {{"SOFTWARE value", 24, kIceErrAuthentication},
                 {"HMAC", 52, kIceErrAuthentication},
                 {"CRC", 79, kIceErrAuthentication},
                 {"unchanged", 0, 0}};
    // Bytes 24 and 52 are covered by MESSAGE-INTEGRITY. Byte 79 is the last CRC byte, after the
    // HMAC and outside it, so only the fingerprint check fails there; the log therefore gets both
    // mismatch messages.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = sample;
        if (c.offset) {
            m[c.offset] ^= 0x01;
        }
        // now_ms moves on each case, so an unchanged last_ice_time shows that a refused copy did
        // not refresh it.
        uint64_t last = session_.last_ice_time;
        session_.now_ms += 10;
        EXPECT_EQ(Feed(m, Sender("127.0.0.9", 4444)), c.result);
        // A refused copy leaves everything as it was: nothing is sent, no state is reported, no
        // remote address is set, there is no nomination and the sender is not checked.
        if (c.result != 0) {
            EXPECT_TRUE(session_.sent_stun.empty());
            EXPECT_TRUE(session_.ice_states.empty());
            EXPECT_EQ(session_.last_ice_time, last);
            EXPECT_TRUE(session_.remote_addr.ip.empty());
            EXPECT_FALSE(session_.ice().nominated());
            EXPECT_FALSE(session_.ice().IsCheckedAddress(Sender("127.0.0.9", 4444)));
        } else {
            EXPECT_EQ(session_.remote_addr.ip, "127.0.0.9");
            EXPECT_TRUE(session_.ice().nominated());
            // An ICE-lite server answers from the address our checks go to.
            EXPECT_TRUE(session_.ice().IsCheckedAddress(Sender("127.0.0.9", 4444)));
        }
    }
    EXPECT_TRUE(log_.Has(kLogError, "MESSAGE-INTEGRITY mismatch"));
    EXPECT_TRUE(log_.Has(kLogError, "FINGERPRINT mismatch"));
}

TEST_F(IceTest, UnauthenticatedRequestsAreDroppedUnanswered) {
    struct Case {
        const char* name;
        std::vector<uint8_t> message;
    };
    // The cases fail on different checks: one has no MESSAGE-INTEGRITY, one is keyed with the
    // remote password instead of our local one, one has a flipped CRC bit and one has a USERNAME
    // byte changed after signing.
    StunRequestSpec no_integrity;
    no_integrity.username = session_.ice().GetLocalUfrag() + ":srvufrag";
    no_integrity.use_candidate = true;
    no_integrity.integrity = false;
    StunRequestSpec spec = no_integrity;
    spec.integrity = true;
    auto wrong_key = MakeBindingRequest(spec, "srvpassword0123456789");  // remote, not local
    auto good = MakeBindingRequest(spec, session_.ice().GetLocalPwd());
    ASSERT_GE(good.size(), 20u) << "a STUN message has a 20-byte header";
    auto bad_crc = good;
    bad_crc.back() ^= 0x80;
    auto bad_username = good;
    bad_username[24] ^= 0x01;  // inside USERNAME, after the ufrag check would still pass
    Case cases[] = {{"no integrity", MakeBindingRequest(no_integrity, "")},
                    {"keyed with the wrong password", wrong_key},
                    {"fingerprint", bad_crc},
                    {"username changed after signing", bad_username}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each is refused with kIceErrAuthentication, even with USE-CANDIDATE set. None of them is
        // answered, changes state, starts DTLS or marks the sender checked.
        EXPECT_EQ(Feed(c.message), kIceErrAuthentication);
    }
    EXPECT_TRUE(session_.sent_stun.empty());
    EXPECT_TRUE(session_.ice_states.empty());
    EXPECT_TRUE(session_.session_states.empty());
    EXPECT_EQ(session_.GetDtls(), nullptr);
    EXPECT_FALSE(session_.ice().IsCheckedAddress(Sender()));

    // A request without FINGERPRINT but with valid integrity is fine.
    spec.fingerprint = false;
    spec.use_candidate = false;
    EXPECT_EQ(Feed(MakeBindingRequest(spec, session_.ice().GetLocalPwd())), 0);
    EXPECT_TRUE(session_.ice().IsCheckedAddress(Sender()));
}

// Every address a request with the right password came from is checked (a
// peer checks from each of its candidates), told apart by address and port;
// past eight, the oldest goes.
TEST_F(IceTest, CheckedAddressesAreThoseThatHoldThePassword) {
    const NetAddr first = Sender("127.0.0.5", 5000);
    EXPECT_EQ(Feed(Request(false), first), 0);
    EXPECT_TRUE(session_.ice().IsCheckedAddress(first));
    EXPECT_FALSE(session_.ice().IsCheckedAddress(Sender("127.0.0.5", 5001)));
    EXPECT_FALSE(session_.ice().IsCheckedAddress(Sender("127.0.0.6", 5000)));
    // Refused: not checked, and the checked one stays.
    EXPECT_EQ(Feed(Request(false, "x:otherufrag"), Sender("127.0.0.6", 5000)), -1);
    EXPECT_FALSE(session_.ice().IsCheckedAddress(Sender("127.0.0.6", 5000)));

    // Ports 5001 up to 5000 + kMaxCheckedAddresses - 1 fill the remaining places, so together with
    // first every place is taken.
    for (uint16_t i = 1; i < Ice::kMaxCheckedAddresses; ++i) {
        EXPECT_EQ(Feed(Request(false), Sender("127.0.0.5", static_cast<uint16_t>(5000 + i))), 0);
    }
    // A repeat takes no new place.
    EXPECT_EQ(Feed(Request(false), first), 0);
    for (uint16_t i = 0; i < Ice::kMaxCheckedAddresses; ++i) {
        EXPECT_TRUE(
            session_.ice().IsCheckedAddress(Sender("127.0.0.5", static_cast<uint16_t>(5000 + i))));
    }
    // The new address evicts first, the oldest entry, while 5001 stays; the repeat above did not
    // make first newer.
    EXPECT_EQ(Feed(Request(false), Sender("127.0.0.7", 7000)), 0);
    EXPECT_TRUE(session_.ice().IsCheckedAddress(Sender("127.0.0.7", 7000)));
    EXPECT_FALSE(session_.ice().IsCheckedAddress(first));
    EXPECT_TRUE(session_.ice().IsCheckedAddress(Sender("127.0.0.5", 5001)));
}

TEST_F(IceTest, FailsOnceAfterTimeout) {
    // The accepted request sets last_ice_time, from which the time-out is measured.
    ASSERT_EQ(Feed(Request(false)), 0);
    uint64_t last = session_.last_ice_time;
    // At exactly 10000 ms after it, ICE has not failed; at 10001 it fails. The time-out therefore
    // needs more than 10000 ms without accepted traffic.
    session_.ice().RunPerSecond(last + 10000);
    EXPECT_TRUE(session_.ice_states.empty() || session_.ice_states.back() != kIceFailed);
    size_t sent = session_.sent_stun.size();
    session_.ice().RunPerSecond(last + 10001);
    EXPECT_EQ(session_.ice_states.back(), kIceFailed);
    EXPECT_FALSE(session_.ice().checks_enabled());
    size_t states = session_.ice_states.size();
    // The request of that turn still went out; afterwards nothing more.
    EXPECT_EQ(session_.sent_stun.size(), sent + 1);
    // Later turns send no requests and report no state, so the failure is reported only once.
    session_.ice().RunPerSecond(last + 20000);
    session_.ice().RunPerSecond(last + 30000);
    EXPECT_EQ(session_.ice_states.size(), states);
    EXPECT_EQ(session_.sent_stun.size(), sent + 1);

    // A clock that went backwards is no time-out.
    TestSession s;
    s.CreateIce();
    s.ice().EnableBindingChecks();
    // last_ice_time of 50000 lies after both now values, 40000 and 0, and neither turn may fail
    // ICE.
    s.last_ice_time = 50000;
    s.ice().RunPerSecond(40000);
    s.ice().RunPerSecond(0);
    EXPECT_TRUE(std::find(s.ice_states.begin(), s.ice_states.end(), kIceFailed) ==
                s.ice_states.end());
}

TEST_F(IceTest, IceLiteSendsNoRequests) {
    // In ICE-lite mode a turn sends no request even though SetUp enabled checks. A session whose
    // checks were never enabled sends none either.
    session_.ice_lite = true;
    session_.ice().RunPerSecond(1);
    EXPECT_TRUE(session_.sent_stun.empty());
    TestSession disabled;
    disabled.CreateIce();
    disabled.ice().RunPerSecond(1);
    EXPECT_TRUE(disabled.sent_stun.empty());
}

}  // namespace
