/*
 * Wraps libsrtp so one object protects outgoing and unprotects incoming RTP and RTCP, with one
 * send session and one receive session. SetSrtpKeys keys both sessions through
 * ConfigureSrtpSession, which builds an AES-CM-128/HMAC-SHA1-80 policy, decodes and pads the key
 * text, and replaces any earlier session. The channel counts as configured only when both sessions
 * succeed. The four packet methods read that flag: RTP passes through untouched while it is unset,
 * and RTCP gets a failure status. The library is initialised once per process by the first
 * construction, and the destructor frees both sessions and wipes the stored key texts.
 */
#include "srtp/srtp_channel.h"

#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace rtcpeer {

namespace {

// Master key and salt of AES_CM_128_HMAC_SHA1_80.
constexpr size_t kMasterKeyAndSaltLength = 30;
// This is the replay window handed to libsrtp. A packet index that is already seen, or older than
// the window, is refused with a replay status.
constexpr unsigned long kReplayWindow = 8192;

// srtp_init must run before any session exists. call_once makes concurrent first constructions run
// it exactly once, and its result is only logged.
void InitSrtpLibraryOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        int result = srtp_init();
        RTC_LOG(kLogNotice, "Initialized SRTP library %d", result);
    });
}

// OPENSSL_cleanse overwrites the bytes in a way the compiler keeps before the text is cleared. An
// empty string has no buffer to address, so it is only cleared.
void Wipe(std::string* text) {
    if (!text->empty()) {
        OPENSSL_cleanse(&(*text)[0], text->size());
    }
    text->clear();
}

}  // namespace

SrtpChannel::SrtpChannel() {
    InitSrtpLibraryOnce();
}

SrtpChannel::~SrtpChannel() {
    if (send_session_) {
        srtp_dealloc(send_session_);
    }
    if (receive_session_) {
        srtp_dealloc(receive_session_);
    }
    Wipe(&local_key_);
    Wipe(&remote_key_);
}

bool SrtpChannel::SetSrtpKeys(const std::string& local_key, const std::string& remote_key) {
    // The flag is cleared first, so a failure part-way leaves packets on the unconfigured path
    // even if the send session was already rekeyed.
    configured_ = 0;
    if (!ConfigureSrtpSession(&send_session_, local_key, Direction::kSend)) {
        return false;
    }
    if (!ConfigureSrtpSession(&receive_session_, remote_key, Direction::kReceive)) {
        return false;
    }
    configured_ = 1;
    // The texts are kept only after both sessions exist, and the destructor wipes them.
    local_key_ = local_key;
    remote_key_ = remote_key;
    return true;
}

bool SrtpChannel::ConfigureSrtpSession(srtp_ctx_t_** session, const std::string& key,
                                       Direction direction) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof(policy));
    // One policy with an any-outbound or any-inbound SSRC covers every stream in that direction,
    // so new SSRCs need no extra policy.
    policy.ssrc.type = direction == Direction::kSend ? ssrc_any_outbound : ssrc_any_inbound;
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.window_size = kReplayWindow;
    // This lets the send session protect a packet index it has already used, instead of refusing
    // it.
    policy.allow_repeat_tx = 1;
    policy.enc_xtn_hdr = nullptr;
    policy.enc_xtn_hdr_count = 0;
    policy.next = nullptr;

    auto decoded = Base64Decode(key.data(), key.size());
    // A text that decodes to nothing would key the session with zeros.
    if (!decoded || decoded->empty()) {
        RTC_LOG(kLogError, "ConfigureSrtpSession err! res=%d",
                static_cast<int>(srtp_err_status_bad_param));
        return false;
    }
    // libsrtp reads a whole master key and salt: a shorter text is padded with
    // zero bytes rather than read past its end.
    std::vector<uint8_t> master(std::max(key.size(), kMasterKeyAndSaltLength), 0);
    std::copy_n(decoded->begin(), std::min(decoded->size(), master.size()), master.begin());
    // The decoded bytes are wiped as soon as they are copied, and master is wiped right after
    // srtp_create whatever its result.
    OPENSSL_cleanse(decoded->data(), decoded->size());
    policy.key = master.data();

    // An existing session is freed first, so a repeated SetSrtpKeys replaces it. If creation then
    // fails, the pointer stays null.
    if (*session) {
        srtp_dealloc(*session);
        *session = nullptr;
    }
    srtp_t created = nullptr;
    srtp_err_status_t result = srtp_create(&created, &policy);
    OPENSSL_cleanse(master.data(), master.size());
    if (result != srtp_err_status_ok) {
        RTC_LOG(kLogError, "ConfigureSrtpSession err! res=%d", static_cast<int>(result));
        if (created) {
            srtp_dealloc(created);
        }
        return false;
    }
    *session = created;
    return true;
}

namespace {

using SrtpOperation = srtp_err_status_t (*)(srtp_t, void*, int*);

// Bridges the int32_t length of the public API to libsrtp's int in-out length. *length receives
// whatever libsrtp left in len, so a call that does not change it leaves the length as it was.
int Run(SrtpOperation operation, srtp_t session, uint8_t* packet, int32_t* length) {
    int len = *length;
    int result = operation(session, packet, &len);
    *length = len;
    return result;
}

}  // namespace

// RTP passes through an unconfigured channel; RTCP is refused there.
int SrtpChannel::ProtectRtp(uint8_t* packet, int32_t* length) {
    return configured_ ? Run(srtp_protect, send_session_, packet, length) : srtp_err_status_ok;
}

int SrtpChannel::UnprotectRtp(uint8_t* packet, int32_t* length) {
    return configured_ ? Run(srtp_unprotect, receive_session_, packet, length) : srtp_err_status_ok;
}

int SrtpChannel::ProtectRtcp(uint8_t* packet, int32_t* length) {
    return configured_ ? Run(srtp_protect_rtcp, send_session_, packet, length)
                       : srtp_err_status_fail;
}

int SrtpChannel::UnprotectRtcp(uint8_t* packet, int32_t* length) {
    return configured_ ? Run(srtp_unprotect_rtcp, receive_session_, packet, length)
                       : srtp_err_status_fail;
}

}  // namespace rtcpeer
