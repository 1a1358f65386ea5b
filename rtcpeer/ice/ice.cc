/*
 * Runs the ICE side of one TransportSession. HandleIcePacket validates each STUN datagram and
 * refuses it in the early session states. It then passes binding requests to HandleBindingReq and
 * binding responses to HandleBindingRes. Both handlers decode into the shared attributes_ and
 * authenticate with MESSAGE-INTEGRITY. They then record the sender as a checked address and drive
 * the session's callbacks and state toward ICE_DONE, followed by DTLS or, in SDES mode, a
 * connected state. RunPerSecond sends this side's own binding requests and reports failure once
 * binding traffic stops for the session's time-out.
 */
#include "ice/ice.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "base/sock_addr.h"
#include "base/text.h"
#include "dtls/dtls.h"

namespace rtcpeer {

namespace {

constexpr size_t kLocalUfragLength = 16;
constexpr size_t kLocalPwdLength = 24;
constexpr size_t kMaxRemoteCredentialLength = 256;
constexpr uint32_t kOurPriority = CandidatePriority(kTypePreferenceSrflx, 65535, 1);

uint16_t Rand16() {
    return static_cast<uint16_t>(std::rand());
}

}  // namespace

Ice::Ice(TransportSession* session) : session_(session), clock_(GetTimeMs) {
    CreatLocalUserStunInfo();
    // Bytes 0 to 9 of the transaction ID are random. Bytes 10 and 11 hold request_counter_ in host
    // byte order, starting at 0. SendBindingPacket rewrites them after each request, so
    // consecutive requests carry different IDs.
    for (int i = 0; i < 5; ++i) {
        uint16_t value = Rand16();
        std::memcpy(transaction_id_ + 2 * i, &value, 2);
    }
    std::memcpy(transaction_id_ + 10, &request_counter_, 2);
    ice_timeout_ms_ = session_->GetIceTimeout();
}

void Ice::CreatLocalUserStunInfo() {
    local_ufrag_ = RandomHexString(kLocalUfragLength);
    local_pwd_ = RandomHexString(kLocalPwdLength);
    RTC_LOG(kLogInfo, "Creat LocalName:%s Pwd:%s", local_ufrag_.c_str(), local_pwd_.c_str());
}

void Ice::SetRemoteUserInfo(const std::string& ufrag, const std::string& pwd) {
    // A value of 256 characters or more is ignored and the earlier one kept. A too-long ufrag can
    // therefore leave an older ufrag in force while the password is still replaced.
    if (ufrag.size() < kMaxRemoteCredentialLength) {
        remote_ufrag_ = ufrag;
    }
    if (pwd.size() < kMaxRemoteCredentialLength) {
        remote_pwd_ = pwd;
    }
}

bool Ice::IsCheckedAddress(const NetAddr& address) const {
    for (const auto& checked : checked_) {
        if (checked.port == address.port && checked.ip == address.ip &&
            checked.net_type == address.net_type) {
            return true;
        }
    }
    return false;
}

void Ice::AddCheckedAddress(const NetAddr& address) {
    if (IsCheckedAddress(address)) {
        return;
    }
    if (checked_.size() < kMaxCheckedAddresses) {
        checked_.push_back(address);
        return;
    }
    // Once full, entries are overwritten in the order they were added. With eight stored, the
    // ninth distinct address replaces index 0, the tenth index 1, and after index 7 the cursor
    // wraps back to 0.
    checked_[oldest_checked_] = address;
    oldest_checked_ = (oldest_checked_ + 1) % kMaxCheckedAddresses;
}

std::string Ice::SenderText() const {
    return sender_.ip + ":" + std::to_string(ntohs(static_cast<uint16_t>(sender_.port)));
}

int32_t Ice::HandleIcePacket(const uint8_t* data, int32_t length, const NetAddr& sender) {
    // Cleared first, so a rejected packet cannot leave the previous packet's attribute offsets
    // behind.
    attributes_ = StunAttributes();
    std::string stream_id = session_->GetStreamId();
    int check = length < 0 ? -1 : StunMsgCheck(data, static_cast<size_t>(length));
    if (check != 0) {
        RTC_LOG_REMOTE(kLogError, "%s StunMsgCheck err[%d]\r\n", stream_id.c_str(), check);
        return check;
    }
    sender_ = sender;
    uint16_t type = static_cast<uint16_t>(data[0] << 8 | data[1]);
    uint16_t body_length = static_cast<uint16_t>(data[2] << 8 | data[3]);
    uint32_t magic = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
                     static_cast<uint32_t>(data[6]) << 8 | data[7];
    RTC_LOG(kLogDebug, "%s [ClientTask] Stun Msg From [%s:%u] len=%d Type=0x%x Magic=0x%x len=0x%x",
            stream_id.c_str(), sender_.ip.c_str(), ntohs(static_cast<uint16_t>(sender_.port)),
            length, type, magic, body_length);

    int32_t state = session_->GetState();
    if (state == kSessionInit || state == kSessionSdp) {
        RTC_LOG_REMOTE(kLogError, "%s userState err[%d]\r\n", stream_id.c_str(), state);
        return kIceErrUserState;
    }

    int32_t result;
    if (type == kStunBindingRequest) {
        result = HandleBindingReq(data, static_cast<size_t>(length));
    } else if (type == kStunBindingResponse) {
        result = HandleBindingRes(data, static_cast<size_t>(length));
    } else {
        RTC_LOG_REMOTE(kLogError, "[StunTask] From [%s:%u] msg_type[0x%x] can't process now\r\n",
                       sender_.ip.c_str(), ntohs(static_cast<uint16_t>(sender_.port)), type);
        result = -5;
    }
    if (result != 0) {
        RTC_LOG_REMOTE(kLogError, "[StunTask] From [%s:%u] msg_type[0x%x] process err\r\n",
                       sender_.ip.c_str(), ntohs(static_cast<uint16_t>(sender_.port)), type);
        return result;
    }
    // The first binding message of either kind that is handled without error moves the session
    // into ICE checking.
    if (session_->GetState() < kSessionIce) {
        RTC_LOG(kLogInfo, "IceConnectionChecking\r\n");
        StartChecking();
    }
    return 0;
}

void Ice::StartChecking() {
    session_->OnIceConnectionChange(kIceChecking);
    session_->SetState(kSessionIce);
    session_->SetIceCheckTime(Now());
}

int32_t Ice::DecodeAttributes(const uint8_t* data, size_t length) {
    DecodeStunAttributes(data, length, &attributes_);
    // The username passes when it contains the remote ufrag anywhere. The test is skipped when the
    // message has no USERNAME or no remote ufrag is known yet.
    if (attributes_.username >= 0 && !remote_ufrag_.empty() &&
        attributes_.username_text.find(remote_ufrag_) == std::string::npos) {
        RTC_LOG_REMOTE(kLogError, "%s username %s without remote ufrag %s",
                       session_->GetStreamId().c_str(), attributes_.username_text.c_str(),
                       remote_ufrag_.c_str());
        return -1;
    }
    return 0;
}

// Anyone who reaches the socket could otherwise answer our checks, nominate
// the pair and start DTLS: only the holder of the password may.
int32_t Ice::Authenticate(const uint8_t* data, size_t length, const std::string& key) {
    // FINGERPRINT is checked only when present, while MESSAGE-INTEGRITY is required.
    const char* failure = nullptr;
    if (attributes_.message_integrity < 0) {
        failure = "no MESSAGE-INTEGRITY";
    } else if (!VerifyStunMessageIntegrity(data, length, attributes_.message_integrity, key)) {
        failure = "MESSAGE-INTEGRITY mismatch";
    } else if (attributes_.fingerprint >= 0 &&
               !VerifyStunFingerprint(data, length, attributes_.fingerprint)) {
        failure = "FINGERPRINT mismatch";
    }
    if (failure) {
        RTC_LOG_REMOTE(kLogError, "%s [StunTask] From [%s] dropped: %s",
                       session_->GetStreamId().c_str(), SenderText().c_str(), failure);
        return kIceErrAuthentication;
    }
    return 0;
}

void Ice::CompleteIce() {
    session_->OnIceConnectionChange(kIceConnected);
    session_->OnIceConnectionChange(kIceCompleted);
    session_->OnConnectionChange(kConnectionConnecting);
}

// With SDES keys no handshake follows: the connection is up at once.
void Ice::ConnectSdes() {
    session_->OnConnectionChange(kConnectionConnected);
    session_->SetState(kSessionIceDone);
    session_->SetState(kSessionConnected);
}

void Ice::StartDtls() {
    // CreateDtls may still leave no DTLS object, so the pointer is fetched and tested again before
    // starting the handshake.
    if (!session_->GetDtls()) {
        session_->CreateDtls();
    }
    if (Dtls* dtls = session_->GetDtls()) {
        dtls->StartDtls();
    }
}

int32_t Ice::HandleBindingReq(const uint8_t* data, size_t length) {
    int32_t result = DecodeAttributes(data, length);
    if (result != 0) {
        return result;
    }
    // The peer signs its requests with our local password, so that is the key checked here.
    result = Authenticate(data, length, local_pwd_);
    if (result != 0) {
        return result;
    }
    AddCheckedAddress(sender_);
    session_->SetRemoteAddr(sender_);
    std::string stream_id = session_->GetStreamId();

    // USE-CANDIDATE nominates only while the session is at most in ICE checking. Later nominations
    // still get a response but do not repeat the callbacks or restart DTLS.
    if (attributes_.use_candidate >= 0 && session_->GetState() <= kSessionIce) {
        RTC_LOG(kLogInfo, "%s Change State to ICE_DONE, Start Dtls[%d]", stream_id.c_str(),
                sdes_mode_);
        if (!sdes_mode_) {
            // ICE_DONE is set before the callbacks and before DTLS starts. In SDES mode
            // ConnectSdes sets it after them.
            session_->SetState(kSessionIceDone);
            CompleteIce();
            StartDtls();
        } else {
            CompleteIce();
            ConnectSdes();
        }
    }
    session_->SetLastIceTime(Now());

    StunMessageWriter writer(message_, sizeof(message_));
    writer.Begin(kStunBindingResponse, data + 8);
    // Echoes back the address just taken from the sender. A non-IPv4 address gives -1, but only
    // after the state changes above have been made.
    if (!writer.AddXorMappedAddress(session_->GetRemoteSockAddr())) {
        return -1;
    }
    if (!writer.AddMessageIntegrity(local_pwd_) || !writer.AddFingerprint()) {
        return -2;
    }
    session_->SendPacket(message_, static_cast<int32_t>(writer.length()));
    RTC_LOG(kLogDebug, "%s [ClientTask] Response Binding Request To [%s:%u]", stream_id.c_str(),
            sender_.ip.c_str(), ntohs(static_cast<uint16_t>(sender_.port)));
    return 0;
}

int32_t Ice::HandleBindingRes(const uint8_t* data, size_t length) {
    int32_t result = DecodeAttributes(data, length);
    if (result != 0) {
        return result;
    }
    result = Authenticate(data, length, remote_pwd_);
    if (result != 0) {
        return result;
    }
    AddCheckedAddress(sender_);
    session_->SetRemoteAddr(sender_);
    // The first authenticated response nominates the pair. The request sent at once carries
    // USE-CANDIDATE, as does every later request.
    if (!nominated_) {
        nominated_ = 1;
        SendBindingPacket();
    }
    session_->SetLastIceTime(Now());
    if (session_->GetState() > kSessionIce) {
        return 0;
    }
    CompleteIce();
    if (sdes_mode_) {
        ConnectSdes();
    } else {
        session_->SetState(kSessionIceDone);
        RTC_LOG(kLogInfo, "Change State to ICE_DONE");
        StartDtls();
    }
    return 0;
}

int32_t Ice::SendBindingPacket() {
    if (session_->GetState() < kSessionIce) {
        StartChecking();
    }
    StunMessageWriter writer(message_, sizeof(message_));
    // The header takes the current transaction ID and the counter is bumped afterwards. The first
    // request therefore carries counter 0 and the next one 1.
    writer.Begin(kStunBindingRequest, transaction_id_);
    ++request_counter_;
    std::memcpy(transaction_id_ + 10, &request_counter_, 2);

    uint32_t tie_breaker[2] = {static_cast<uint32_t>(std::rand()),
                               static_cast<uint32_t>(std::rand())};
    // USERNAME is the remote ufrag, a colon, then the local ufrag. The request is signed with the
    // remote password, the reverse of the key used on our responses.
    if (!writer.AddUsername(remote_ufrag_, local_ufrag_) || !writer.AddPriority(kOurPriority) ||
        !writer.AddIceControlling(tie_breaker[0], tie_breaker[1]) ||
        (nominated_ && !writer.AddUseCandidate())) {
        return -1;
    }
    if (!writer.AddMessageIntegrity(remote_pwd_) || !writer.AddFingerprint()) {
        return -2;
    }
    char address[64] = "";
    const sockaddr* remote = session_->GetRemoteSockAddr();
    SockAddrToString(remote, address, sizeof(address));
    RTC_LOG(kLogDebug, "%s [ClientTask] Binding Request To [%s:%u] snd_len:%d",
            session_->GetStreamId().c_str(), address, GetSockAddrPort(remote),
            static_cast<int>(writer.length()));
    if (!session_->GetDtls()) {
        session_->CreateDtls();
    }
    session_->SendPacket(message_, static_cast<int32_t>(writer.length()));
    return 0;
}

void Ice::RunPerSecond(uint64_t now) {
    // Nothing is sent before EnableBindingChecks or after a time-out, and an ICE-lite session
    // never sends.
    if (!session_->IsIceLite() && checks_enabled_) {
        SendBindingPacket();
    }
    uint64_t last = session_->GetLastIceTime();
    // Zero times mean not yet set, and now >= last keeps the unsigned difference from wrapping.
    // Example: with last 10000 and a time-out of 6000, now 16000 gives 6000 and is not a failure,
    // while now 16001 fails. Clearing checks_enabled_ makes the failure fire once and stops
    // further requests.
    if (now != 0 && last != 0 && now >= last && now - last > ice_timeout_ms_ && checks_enabled_) {
        checks_enabled_ = 0;
        session_->OnIceConnectionChange(kIceFailed);
        RTC_LOG(kLogInfo, "Change State to ICE FAIL");
    }
}

}  // namespace rtcpeer
