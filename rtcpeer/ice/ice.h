// The ICE side of a session: local credentials, answers to the media
// server's binding requests, our own binding requests once a second,
// nomination after the first response, the ICE and connection states up to
// ICE_DONE, then the DTLS handshake (or, with SDES keys, the connection at
// once), and ICE failure when binding messages stop for the time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/session_records.h"
#include "ice/stun_message.h"
#include "ice/transport_session.h"

namespace rtcpeer {

// HandleIcePacket results besides 0 and the message check's.
constexpr int32_t kIceErrUserState = -6;
// MESSAGE-INTEGRITY or FINGERPRINT missing or wrong.
constexpr int32_t kIceErrAuthentication = -7;

class Ice {
public:
    explicit Ice(TransportSession* session);

    std::string GetLocalUfrag() const { return local_ufrag_; }
    std::string GetLocalPwd() const { return local_pwd_; }
    // Each value is kept only when shorter than 256 characters.
    void SetRemoteUserInfo(const std::string& ufrag, const std::string& pwd);
    void EnableBindingChecks() { checks_enabled_ = 1; }
    void SetSdesMode() { sdes_mode_ = 1; }

    // One datagram classified as STUN; 0 or a negative error.
    int32_t HandleIcePacket(const uint8_t* data, int32_t length, const NetAddr& sender);
    // The once-a-second work: a binding request, and the time-out test.
    void RunPerSecond(uint64_t now);

    // Whether a binding request or response from this address passed
    // MESSAGE-INTEGRITY: the peer's own checks, or the answers an ICE-lite
    // server gives from the answer's candidate address to ours. Only such
    // an address holds the ICE password, so only its DTLS, SRTP and SRTCP
    // are let through to OpenSSL and libsrtp.
    bool IsCheckedAddress(const NetAddr& address) const;
    // A peer with several candidates checks from each; more distinct
    // addresses than this replace the oldest.
    static constexpr size_t kMaxCheckedAddresses = 8;

    bool checks_enabled() const { return checks_enabled_ != 0; }
    bool nominated() const { return nominated_ != 0; }
    std::string remote_ufrag() const { return remote_ufrag_; }
    std::string remote_pwd() const { return remote_pwd_; }

    // The clock of the times this object records (the library clock unless
    // a test replaces it).
    void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

private:
    void CreatLocalUserStunInfo();
    int32_t DecodeAttributes(const uint8_t* data, size_t length);
    int32_t Authenticate(const uint8_t* data, size_t length, const std::string& key);
    int32_t HandleBindingReq(const uint8_t* data, size_t length);
    int32_t HandleBindingRes(const uint8_t* data, size_t length);
    int32_t SendBindingPacket();
    void StartChecking();
    void CompleteIce();
    void ConnectSdes();
    void StartDtls();
    std::string SenderText() const;
    void AddCheckedAddress(const NetAddr& address);
    uint64_t Now() const { return static_cast<uint64_t>(clock_()); }

    StunAttributes attributes_;
    NetAddr sender_;
    std::vector<NetAddr> checked_;
    size_t oldest_checked_ = 0;
    TransportSession* session_;
    std::string local_ufrag_;
    std::string local_pwd_;
    std::string remote_ufrag_;
    std::string remote_pwd_;
    uint8_t checks_enabled_ = 0;
    uint8_t sdes_mode_ = 0;
    uint8_t transaction_id_[kStunTransactionIdLength] = {};
    uint16_t request_counter_ = 0;
    uint8_t nominated_ = 0;
    uint32_t ice_timeout_ms_ = 0;
    uint8_t message_[kStunMessageBufferSize] = {};
    std::function<int64_t()> clock_;
};

}  // namespace rtcpeer
