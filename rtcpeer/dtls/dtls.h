// The DTLS-SRTP handshake of a session over its UDP socket. OpenSSL runs
// over two memory buffers: received records go into the read buffer, and
// every record OpenSSL writes is sent as one datagram at once and kept as
// part of the last flight, which this object retransmits on its own timer.
// When the handshake is done and the peer's certificate matches the remote
// fingerprint, the SRTP keys are exported and handed to the session.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/media_packet.h"

namespace rtcpeer {

class TransportSession;

// A record to send; the bytes belong to OpenSSL's write buffer or to the
// flight buffer.
class DtlsInnerPacket : public Packet {
public:
    DtlsInnerPacket(uint8_t* bytes, int32_t byte_count) : Packet(bytes, byte_count) {}
};

class Dtls {
public:
    static constexpr int kMtu = 1400;
    static constexpr int kMaxFlightRecords = 10;
    static constexpr int kMaxRecordLength = 1499;
    static constexpr int kMaxResendRounds = 64;
    static constexpr int kMaxResendsAfterCompletion = 6;
    static constexpr int kClientKeyResends = 12;

    explicit Dtls(TransportSession* session);
    ~Dtls();
    Dtls(const Dtls&) = delete;
    Dtls& operator=(const Dtls&) = delete;

    void StartDtls();
    // Feeds one received record; returns the keys-obtained flag.
    int32_t ReceiveDtlsPacket(const uint8_t* data, int32_t length);
    // The retransmission timer.
    void OnTime(uint64_t now);
    // The SHA-256 fingerprint of the process certificate: upper-case hex pairs
    // joined by ':'; empty when there are no credentials.
    std::string GetLocalFingerprint();
    // The local audio direction of the offer (0 sendrecv, 1 sendonly, 2
    // recvonly): a receive-only client takes its keys as soon as its last
    // flight is out.
    void SetMediaDirection(int32_t direction) { media_direction_ = direction; }

    bool is_open() const { return open_ != 0; }
    bool started() const { return started_ != 0; }
    bool handshake_completed() const { return handshake_completed_ != 0; }
    bool keys_obtained() const { return keys_obtained_ != 0; }
    bool failed() const { return failed_ != 0; }
    int resend_count() const { return resend_count_; }
    // Base64 texts (30 bytes: master key then salt) for sending and receiving.
    const std::string& local_key() const { return local_key_; }
    const std::string& remote_key() const { return remote_key_; }
    // The profile OpenSSL negotiated, empty when none.
    std::string srtp_profile() const;
    // The peer's certificate against the remote description's fingerprint,
    // while OpenSSL verifies it and again when the handshake is done.
    bool PeerCertificateMatches(X509* peer);

    void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }

private:
    bool CreateContext();
    void Close();
    void WriteDtlsPacket(const uint8_t* data, int length);
    void RewriteDtlsPacket(int index);
    void ResendFlight();
    void CheckHandshakeComplete();
    void HandshakeCompleted(int completed);
    bool CheckPeerFingerprint();
    void OnHandshakeCompleted();
    void OnHandshakeFail();
    int HandshakeStep();
    uint64_t Now() const { return static_cast<uint64_t>(clock_()); }

    static long OutBioCallback(BIO* bio, int operation, const char* data, size_t length, int argi,
                               long argl, int ret, size_t* processed);
    static void SSLInfoCallback(const SSL* ssl, int where, int ret);

    TransportSession* session_;
    uint8_t open_ = 0;
    SSL_CTX* context_ = nullptr;
    SSL* connection_ = nullptr;
    BIO* read_bio_ = nullptr;
    BIO* write_bio_ = nullptr;
    uint8_t handshake_completed_ = 0;
    uint8_t keys_obtained_ = 0;
    std::string local_key_;
    std::string remote_key_;
    uint8_t flight_[kMaxFlightRecords][kMaxRecordLength] = {};
    int flight_lengths_[kMaxFlightRecords] = {};
    int flight_count_ = 0;
    uint64_t last_send_time_ = 0;
    int last_error_ = 0;
    uint8_t new_flight_ = 0;
    int resend_count_ = 0;
    uint8_t failed_ = 0;
    int client_key_resends_ = 0;
    int32_t media_direction_ = 0;
    uint8_t client_may_complete_ = 0;
    int last_tls_state_ = TLS_ST_BEFORE;
    uint8_t started_ = 0;
    std::function<int64_t()> clock_;
};

}  // namespace rtcpeer
