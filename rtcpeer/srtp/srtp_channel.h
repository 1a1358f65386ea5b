// Protects outgoing and unprotects incoming RTP and RTCP of one session with
// libsrtp: one library session per direction, keyed from the base64 texts of
// 30-byte master keys (16-byte key, 14-byte salt; AES_CM_128_HMAC_SHA1_80).
#pragma once

#include <cstdint>
#include <string>

struct srtp_ctx_t_;

namespace rtcpeer {

class SrtpChannel {
public:
    SrtpChannel();
    virtual ~SrtpChannel();
    SrtpChannel(const SrtpChannel&) = delete;
    SrtpChannel& operator=(const SrtpChannel&) = delete;

    // local_key keys what this side sends, remote_key what it receives. True
    // when both directions were set up.
    bool SetSrtpKeys(const std::string& local_key, const std::string& remote_key);
    bool configured() const { return configured_ != 0; }

    // In place: protection lengthens the packet by the tag (and, for RTCP,
    // the SRTCP index), so the buffer needs that room; unprotection shortens
    // it. The result is libsrtp's status (0 success, 9 replay). RTP passes
    // through unchanged with 0 while the channel is not configured; RTCP then
    // fails with libsrtp's failure status and is left unchanged.
    int ProtectRtp(uint8_t* packet, int32_t* length);
    int ProtectRtcp(uint8_t* packet, int32_t* length);
    int UnprotectRtp(uint8_t* packet, int32_t* length);
    int UnprotectRtcp(uint8_t* packet, int32_t* length);

private:
    enum class Direction { kSend, kReceive };
    bool ConfigureSrtpSession(srtp_ctx_t_** session, const std::string& key, Direction direction);

    uint8_t configured_ = 0;
    srtp_ctx_t_* send_session_ = nullptr;
    srtp_ctx_t_* receive_session_ = nullptr;
    std::string local_key_;
    std::string remote_key_;
};

}  // namespace rtcpeer
