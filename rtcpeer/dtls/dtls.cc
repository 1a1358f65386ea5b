/*
 * Runs a DTLS handshake for a TransportSession over two memory BIOs and turns its result into SRTP
 * keys. Records from the network go through ReceiveDtlsPacket into the read BIO and advance the
 * handshake one step in CheckHandshakeComplete. Whatever OpenSSL writes is caught by
 * OutBioCallback, which stores it as part of the current flight and sends it through the session.
 * OnTime resends the stored flight on this object's own timer, and HandshakeCompleted checks the
 * peer fingerprint, exports the keying material and hands the keys to the session's SRTP setup.
 * The constructor must build the context before StartDtls runs; a server also starts on its first
 * received record, and any failure sets failed_, which stops all further handshake work.
 */
#include "dtls/dtls.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/srtp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "dtls/dtls_certificate.h"
#include "ice/transport_session.h"

namespace rtcpeer {

namespace {

// OpenSSL cipher string: drop anonymous DH, low-strength, export and MD5 suites, then sort the
// rest by strength.
constexpr char kCipherList[] = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
// The only SRTP protection profile offered to the peer.
constexpr char kSrtpProfiles[] = "SRTP_AES128_CM_SHA1_80";
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
constexpr size_t kMasterKeyLength = 16;
constexpr size_t kMasterSaltLength = 14;
// 60 bytes: one 16-byte key and one 14-byte salt for each of client and server.
constexpr size_t kKeyingMaterialLength = 2 * (kMasterKeyLength + kMasterSaltLength);
// Upper bound on each base64 key text checked in OnHandshakeCompleted; 30 bytes of key and salt
// encode to 40 characters.
constexpr size_t kMaxKeyTextLength = 255;
constexpr int kVerifyDepth = 2;
// Bounds for the resend timeout computed in OnTime.
constexpr int kMinTimeoutMs = 50;
constexpr int kMaxTimeoutMs = 500;
// Both branches below only log, so a chain error never refuses the peer by itself.
constexpr int kSelfSignedAtDepthZero = 18;
// Retransmission belongs to this object's own timer: OpenSSL's timer is put
// far enough out that it never fires during a handshake.
constexpr unsigned int kOpenSslTimerUs = 3600u * 1000u * 1000u;

// The peer is authenticated by the fingerprint of the remote description,
// not by a chain: its own certificate (depth 0) must match it, during the
// handshake, so that a refused peer gets OpenSSL's alert instead of our last
// flight and never takes the connection for up.
int SSLVerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
    // preverify_ok reports chain problems that are expected for self-signed peers; the fingerprint
    // check at depth 0 makes the decision.
    if (!preverify_ok) {
        int error = X509_STORE_CTX_get_error(store);
        RTC_LOG(kLogNotice, "Error: %d", error);
        if (error == kSelfSignedAtDepthZero) {
            RTC_LOG(kLogNotice, "Accepted self-signed peer certificate authority");
        } else {
            RTC_LOG(kLogNotice, "Ignoring cert error while verifying cert chain");
        }
    }
    // Certificates above the peer's own (depth > 0) are accepted without a check.
    if (X509_STORE_CTX_get_error_depth(store) != 0) {
        return 1;
    }
    // Recovers the Dtls object stored on the connection with SSL_set_app_data in CreateContext;
    // without it the peer is refused.
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl != nullptr ? static_cast<Dtls*>(SSL_get_app_data(ssl)) : nullptr;
    // Returning 0 makes OpenSSL abort the handshake with an alert.
    return self != nullptr && self->PeerCertificateMatches(X509_STORE_CTX_get_current_cert(store))
               ? 1
               : 0;
}

// Installed with DTLS_set_timer_cb; it ignores the current timeout and always returns one hour in
// microseconds.
unsigned int LongOpenSslTimer(SSL*, unsigned int) {
    return kOpenSslTimerUs;
}

// The fingerprint text of a remote description without the spaces and
// carriage return a line may carry.
std::string TrimFingerprint(const std::string& text) {
    // Strips leading and trailing whitespace only, e.g. " AB:CD\r" becomes "AB:CD".
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

// open_ is set only when the context and connection were built; otherwise StartDtls reports
// failure at once.
Dtls::Dtls(TransportSession* session) : session_(session), clock_(GetTimeMs) {
    RTC_LOG(kLogError, "Creating Dtls factory, Openssl v %s ", OpenSSL_version(OPENSSL_VERSION));
    last_send_time_ = Now();
    if (CreateContext()) {
        open_ = 1;
    } else {
        RTC_LOG(kLogError, "%s DTLS context err", session_->GetStreamId().c_str());
    }
}

Dtls::~Dtls() {
    Close();
    // SSL_free also frees the two BIOs handed over by SSL_set_bio, so they are not freed
    // separately; the connection goes before its context.
    SSL_free(connection_);
    SSL_CTX_free(context_);
}

// Only clears open_, which makes ReceiveDtlsPacket ignore input; the OpenSSL objects live until
// destruction.
void Dtls::Close() {
    RTC_LOG(kLogInfo, "message: closing");
    open_ = 0;
}

bool Dtls::CreateContext() {
    std::string cert_file;
    std::string key_file;
    session_->GetCertFiles(&cert_file, &key_file);
    // Credentials are looked up by the session's certificate and key file names and are not freed
    // here.
    const DtlsCredentials* credentials = GetDtlsCredentials(cert_file, key_file);
    if (!credentials) {
        return false;
    }
    context_ = SSL_CTX_new(DTLS_method());
    // Each setup call is tried in order; the first failure prints the OpenSSL error queue and
    // returns false, leaving context_ for the destructor to free.
    if (!context_ || SSL_CTX_use_certificate(context_, credentials->certificate) != 1 ||
        SSL_CTX_use_PrivateKey(context_, credentials->key) != 1 ||
        SSL_CTX_set_cipher_list(context_, kCipherList) != 1 ||
        // 0 is success for this one.
        SSL_CTX_set_tlsext_use_srtp(context_, kSrtpProfiles) != 0) {
        ERR_print_errors_fp(stderr);
        return false;
    }
    // The verify mode set here is applied to the connection again in StartDtls for the server
    // side.
    SSL_CTX_set_info_callback(context_, &Dtls::SSLInfoCallback);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       SSLVerifyCallback);
    // The path MTU is not queried; the fixed kMtu set below limits record size instead.
    SSL_CTX_set_options(context_, SSL_OP_NO_QUERY_MTU);
    SSL_CTX_set_verify_depth(context_, kVerifyDepth);
    // Read-ahead lets OpenSSL take a whole datagram from the read BIO at once.
    SSL_CTX_set_read_ahead(context_, 1);

    connection_ = SSL_new(context_);
    if (!connection_) {
        return false;
    }
    SSL_set_app_data(connection_, this);
    SSL_set_mtu(connection_, kMtu);
    DTLS_set_timer_cb(connection_, LongOpenSslTimer);

    // The read BIO is fed by ReceiveDtlsPacket; every write into the write BIO is forwarded by
    // OutBioCallback.
    read_bio_ = BIO_new(BIO_s_mem());
    write_bio_ = BIO_new(BIO_s_mem());
    if (!read_bio_ || !write_bio_) {
        BIO_free(read_bio_);
        BIO_free(write_bio_);
        read_bio_ = write_bio_ = nullptr;
        return false;
    }
    // An empty buffer means "no data yet", not the end of the stream.
    BIO_set_mem_eof_return(read_bio_, -1);
    BIO_set_mem_eof_return(write_bio_, -1);
    // The callback sees every write before it happens, so each record OpenSSL emits is sent as one
    // packet.
    BIO_set_callback_ex(write_bio_, &Dtls::OutBioCallback);
    BIO_set_callback_arg(write_bio_, reinterpret_cast<char*>(this));
    // From here the connection owns both BIOs.
    SSL_set_bio(connection_, read_bio_, write_bio_);
    return true;
}

// Called before and after each BIO operation; the after-call (BIO_CB_RETURN) passes OpenSSL's
// result through unchanged, the before-write call forwards the data, and returning 1 lets the
// write proceed into the memory BIO, which ReceiveDtlsPacket resets later.
long Dtls::OutBioCallback(BIO* bio, int operation, const char* data, size_t length, int argi, long,
                          int ret, size_t*) {
    if (operation & BIO_CB_RETURN) {
        return ret;
    }
    if (operation == BIO_CB_WRITE) {
        auto* self = reinterpret_cast<Dtls*>(BIO_get_callback_arg(bio));
        RTC_LOG(kLogDebug, "[%s] write dtls:%p argi:%d", self->session_->GetStreamId().c_str(),
                static_cast<const void*>(self), argi);
        // Keeps the length within the int passed on to WriteDtlsPacket.
        if (data && length > 0 && length <= INT32_MAX) {
            self->WriteDtlsPacket(reinterpret_cast<const uint8_t*>(data), static_cast<int>(length));
        }
    }
    return 1;
}

// Every record is sent; it is also kept for resending when possible. The first record after
// new_flight_ is set starts a fresh flight and zeroes resend_count_. Once kMaxFlightRecords are
// stored, the next record clears the stored flight and is not kept, and a record longer than
// kMaxRecordLength also clears it.
void Dtls::WriteDtlsPacket(const uint8_t* data, int length) {
    last_send_time_ = Now();
    bool store = true;
    if (new_flight_) {
        flight_count_ = 0;
        new_flight_ = 0;
        resend_count_ = 0;
    } else if (flight_count_ >= kMaxFlightRecords) {
        flight_count_ = 0;
        store = false;
    }
    if (length > kMaxRecordLength) {
        flight_count_ = 0;
    } else if (store) {
        std::memcpy(flight_[flight_count_], data, static_cast<size_t>(length));
        flight_lengths_[flight_count_] = length;
        ++flight_count_;
    }
    RTC_LOG(kLogDebug, "write Dtls message len %u, MTU %u reset_flag_:%d send_buff_num_:%d %s",
            static_cast<unsigned>(length), static_cast<unsigned>(kMtu), new_flight_, flight_count_,
            SSL_state_string_long(connection_));
    DtlsInnerPacket packet(const_cast<uint8_t*>(data), length);
    session_->SendDtlsPacket(&packet);
}

// Sends a stored copy and moves last_send_time_, so OnTime's timeout is measured from this resend.
void Dtls::RewriteDtlsPacket(int index) {
    last_send_time_ = Now();
    RTC_LOG(kLogDebug, "ReWrite Dtls message len %u, MTU %u resend_time_:%d",
            static_cast<unsigned>(flight_lengths_[index]), static_cast<unsigned>(kMtu),
            resend_count_);
    DtlsInnerPacket packet(flight_[index], flight_lengths_[index]);
    session_->SendDtlsPacket(&packet);
}

void Dtls::ResendFlight() {
    for (int i = 0; i < flight_count_; ++i) {
        RewriteDtlsPacket(i);
    }
}

// Clearing the error queue first makes ERR_peek_last_error in CheckHandshakeComplete report this
// step. The result is an SSL_get_error code, e.g. SSL_ERROR_WANT_READ while waiting for the peer.
int Dtls::HandshakeStep() {
    ERR_clear_error();
    int ret = SSL_do_handshake(connection_);
    return SSL_get_error(connection_, ret);
}

// Runs once because of started_. A client's first step writes its first flight through the write
// callback; a server's first step with an empty read BIO only waits for input.
void Dtls::StartDtls() {
    if (started_) {
        RTC_LOG(kLogInfo, "Already Start DTLSRTP!");
        return;
    }
    started_ = 1;
    // Marking failure here keeps the session from waiting on a handshake that cannot start.
    if (!open_) {
        // Without a context no handshake can ever run: say so rather than
        // leave the session waiting.
        OnHandshakeFail();
        return;
    }
    if (session_->IsDtlsServer()) {
        SSL_set_accept_state(connection_);
        SSL_set_verify(connection_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       SSLVerifyCallback);
        RTC_LOG(kLogInfo, "Start DTLSRTP as server");
        last_error_ = HandshakeStep();
        session_->SetDtlsStartTime(Now());
    } else {
        SSL_set_connect_state(connection_);
        RTC_LOG(kLogInfo, "Start DTLSRTP as client");
        if (!keys_obtained_) {
            last_error_ = HandshakeStep();
            RTC_LOG(kLogInfo, "Start DTLSRTP as client state:%s",
                    SSL_state_string_long(connection_));
            session_->SetDtlsStartTime(Now());
        }
    }
}

// Returns keys_obtained_, 1 once SRTP keys exist; input after failure or close, and empty input,
// change nothing.
int32_t Dtls::ReceiveDtlsPacket(const uint8_t* data, int32_t length) {
    RTC_LOG(kLogDebug,
            "Recv Dtls message len %u send_buff_num_:%d handshake_completed_:%d "
            "IsHandshakeCanComplete_:%d resend_time_:%d",
            static_cast<unsigned>(length), flight_count_, handshake_completed_,
            client_may_complete_, resend_count_);
    if (failed_ || !open_ || !data || length <= 0) {
        return keys_obtained_;
    }
    // A server starts on the first record it receives.
    if (!started_ && session_->IsDtlsServer()) {
        StartDtls();
    }
    int state = SSL_get_state(connection_);
    // A change of handshake state means the next record OpenSSL writes begins a new flight.
    if (state != last_tls_state_) {
        new_flight_ = 1;
    }
    last_tls_state_ = state;

    // Each record after completion means the peer retransmitted. The loop spends every remaining
    // resend round at once, and since resend_count_ is not reset here, later records resend
    // nothing.
    if (handshake_completed_) {
        // The peer has not seen our last flight.
        while (resend_count_ < kMaxResendsAfterCompletion) {
            ++resend_count_;
            ResendFlight();
        }
        return keys_obtained_;
    }
    // Any reply to this record starts a new flight.
    new_flight_ = 1;
    // Drops unread input and output that the callback has already sent, so the read BIO holds
    // exactly this datagram.
    BIO_reset(read_bio_);
    BIO_reset(write_bio_);
    BIO_write(read_bio_, data, length);
    CheckHandshakeComplete();
    return keys_obtained_;
}

// Advances the handshake by one step for each received record.
void Dtls::CheckHandshakeComplete() {
    if (handshake_completed_ || failed_) {
        return;
    }
    last_error_ = HandshakeStep();
    RTC_LOG(kLogInfo, "State: %s", SSL_state_string(connection_));
    // SSL_ERROR_NONE means the handshake finished on this side.
    if (last_error_ == SSL_ERROR_NONE) {
        RTC_LOG(kLogInfo, "Do HandshakeCompleted ssl_buff ok");
        HandshakeCompleted(1);
        return;
    }
    if (last_error_ == SSL_ERROR_SSL || last_error_ == SSL_ERROR_SYSCALL) {
        // A fatal alert or a refused message: OpenSSL will not go on with this
        // connection, so waiting for more records would only hang the session.
        char reason[256];
        ERR_error_string_n(ERR_peek_last_error(), reason, sizeof(reason));
        RTC_LOG_REMOTE(kLogError, "%s handshake error %d: %s", session_->GetStreamId().c_str(),
                       last_error_, reason);
        OnHandshakeFail();
        return;
    }
    // A client that has written its Finished may complete before the server answers. When
    // media_direction_ is 2 it gets its keys now, but handshake_completed_ stays 0 so OnTime keeps
    // resending.
    if (!session_->IsDtlsServer()) {
        client_may_complete_ = SSL_get_state(connection_) == TLS_ST_CW_FINISHED;
        if (client_may_complete_ && media_direction_ == 2) {
            RTC_LOG(kLogInfo, "Do HandshakeCompleted CW_FINISHED");
            HandshakeCompleted(0);
        }
    }
}

bool Dtls::CheckPeerFingerprint() {
    // The peer certificate is borrowed from the connection and not freed here.
    X509* peer = SSL_get0_peer_certificate(connection_);
    if (!peer) {
        RTC_LOG_REMOTE(kLogError, "Peer did not authenticate");
        return false;
    }
    return PeerCertificateMatches(peer);
}

// Also called from SSLVerifyCallback during the handshake. It compares case-insensitively, e.g.
// "ab:cd" matches "AB:CD", and an empty computed fingerprint never matches.
bool Dtls::PeerCertificateMatches(X509* peer) {
    std::string hash_name;
    std::string expected;
    if (!session_->GetRemoteFingerprint(&hash_name, &expected)) {
        RTC_LOG_REMOTE(kLogError, "%s remote description has no fingerprint",
                       session_->GetStreamId().c_str());
        return false;
    }
    // The hash named in the remote description picks the digest; an unknown name refuses the peer.
    const EVP_MD* digest = FingerprintDigest(hash_name);
    if (!digest) {
        RTC_LOG_REMOTE(kLogError, "%s unknown fingerprint hash %s", session_->GetStreamId().c_str(),
                       hash_name.c_str());
        return false;
    }
    std::string actual = peer != nullptr ? CertificateFingerprint(peer, digest) : std::string();
    bool match = !actual.empty() && EqualsIgnoreCase(actual, TrimFingerprint(expected));
    RTC_LOG(match ? kLogInfo : kLogError, "Fingerprint check == %d", match ? 1 : 0);
    if (!match) {
        RTC_LOG_REMOTE(kLogError, "%s peer %s %s differs from the remote description's %s",
                       session_->GetStreamId().c_str(), hash_name.c_str(), actual.c_str(),
                       TrimFingerprint(expected).c_str());
    }
    return match;
}

// completed = 1 also marks the handshake finished, which stops OnTime and makes later records
// trigger resends; 0 only derives the keys. Once keys exist, a later call can only raise that
// flag.
void Dtls::HandshakeCompleted(int completed) {
    if (failed_) {
        return;
    }
    if (keys_obtained_) {
        RTC_LOG(kLogInfo, "We get Key, no need to do it handshake_completed_[%d]",
                handshake_completed_);
        if (completed) {
            handshake_completed_ = 1;
        }
        return;
    }
    // Anyone on the path could otherwise complete the handshake in the
    // peer's place and read or inject the media.
    if (!CheckPeerFingerprint()) {
        OnHandshakeFail();
        return;
    }
    uint8_t material[kKeyingMaterialLength];
    // Exports 60 bytes under the DTLS-SRTP label with no context value.
    if (SSL_export_keying_material(connection_, material, sizeof(material), kExporterLabel,
                                   std::strlen(kExporterLabel), nullptr, 0, 0) != 1) {
        RTC_LOG(kLogError, "SSL_export_keying_material err");
        OnHandshakeFail();
        return;
    }
    // RFC 5764: client key, server key, client salt, server salt.
    uint8_t client[kMasterKeyLength + kMasterSaltLength];
    uint8_t server[kMasterKeyLength + kMasterSaltLength];
    std::memcpy(client, material, kMasterKeyLength);
    std::memcpy(server, material + kMasterKeyLength, kMasterKeyLength);
    std::memcpy(client + kMasterKeyLength, material + 2 * kMasterKeyLength, kMasterSaltLength);
    std::memcpy(server + kMasterKeyLength, material + 2 * kMasterKeyLength + kMasterSaltLength,
                kMasterSaltLength);
    // Base64 of each 30-byte block gives 40 characters.
    local_key_ = Base64Encode(client, sizeof(client));
    remote_key_ = Base64Encode(server, sizeof(server));
    // The raw material is wiped once only the encoded copies remain.
    OPENSSL_cleanse(material, sizeof(material));
    OPENSSL_cleanse(client, sizeof(client));
    OPENSSL_cleanse(server, sizeof(server));

    std::string profile = srtp_profile();
    if (!profile.empty()) {
        RTC_LOG(kLogInfo, "SRTP Extension negotiated profile=%s", profile.c_str());
    }
    keys_obtained_ = 1;
    if (completed) {
        handshake_completed_ = 1;
    }
    RTC_LOG(kLogInfo, "handshake_completed_=%d get_key_flag_=%d", handshake_completed_,
            keys_obtained_);
    OnHandshakeCompleted();
}

void Dtls::OnHandshakeCompleted() {
    // local_key_ holds the client's material, so a server swaps the two to make local_key_ its
    // own.
    bool server = session_->IsDtlsServer();
    if (server) {
        RTC_LOG(kLogInfo, "message: swapping keys, isServer: %d", server ? 1 : 0);
        std::swap(local_key_, remote_key_);
    }
    if (local_key_.size() > kMaxKeyTextLength || remote_key_.size() > kMaxKeyTextLength) {
        RTC_LOG(kLogError, "key length err");
        OnHandshakeFail();
        return;
    }
    // A negative result means the session could not set up SRTP with these keys.
    if (session_->CreateSrtp(local_key_, remote_key_) < 0) {
        // Connected without SRTP no media could ever be read.
        RTC_LOG(kLogError, "InitSrtp err");
        OnHandshakeFail();
        return;
    }
    session_->SetState(kSessionConnected);
    session_->OnConnectionChange(kConnectionConnected);
    RTC_LOG(kLogInfo, "DTLS Done Change State to CONNECTED");
}

// failed_ makes ReceiveDtlsPacket, CheckHandshakeComplete, HandshakeCompleted and OnTime do
// nothing from now on.
void Dtls::OnHandshakeFail() {
    failed_ = 1;
    RTC_LOG(kLogError, "DTLS FAIL Change State to FAILed");
    session_->OnConnectionChange(kConnectionFailed);
}

// Periodic tick with the current time in ms; it does nothing once the handshake is finished or
// failed, and fails it after kMaxResendRounds resends.
void Dtls::OnTime(uint64_t now) {
    if (handshake_completed_ || failed_) {
        return;
    }
    if (resend_count_ >= kMaxResendRounds) {
        last_send_time_ = 0;
        new_flight_ = 0;
        last_error_ = 0;
        OnHandshakeFail();
        return;
    }
    // The timeout grows with each resend and is clamped to 50..500 ms: with an RTT of 30 it is 50,
    // 100, 150 ms; with an RTT of 150 and resend_count_ 2 it is 450, and at 3 it is 600, clamped
    // to 500.
    int64_t timeout = std::max<int64_t>(session_->GetRtt(), kMinTimeoutMs) * (resend_count_ + 1);
    timeout = std::max<int64_t>(std::min<int64_t>(timeout, kMaxTimeoutMs), kMinTimeoutMs);
    int64_t passed = static_cast<int64_t>(now - last_send_time_);
    // Resends only while OpenSSL waits for the peer and a flight is stored.
    if (last_send_time_ != 0 && passed >= timeout && last_error_ == SSL_ERROR_WANT_READ &&
        flight_count_ > 0) {
        // Counts the resends made after a client has sent its Finished.
        if (client_may_complete_) {
            ++client_key_resends_;
        }
        ++resend_count_;
        ResendFlight();
        RTC_LOG(kLogInfo, "[%s] Rsnd PkgNum[%d] resend[%d-%d] pass:%d",
                session_->GetStreamId().c_str(), flight_count_, resend_count_, client_key_resends_,
                static_cast<int>(passed));
    }
    // After kClientKeyResends such resends with no reply, the client completes the handshake
    // anyway.
    if (client_may_complete_ && client_key_resends_ >= kClientKeyResends) {
        RTC_LOG(kLogInfo, "Do HandshakeCompleted time out client_key_send_time_:%d",
                client_key_resends_);
        HandshakeCompleted(1);
    }
}

// SHA-256 fingerprint of the local certificate; empty when the credentials cannot be loaded.
std::string Dtls::GetLocalFingerprint() {
    std::string cert_file;
    std::string key_file;
    session_->GetCertFiles(&cert_file, &key_file);
    const DtlsCredentials* credentials = GetDtlsCredentials(cert_file, key_file);
    return credentials ? CertificateFingerprint(credentials->certificate, EVP_sha256())
                       : std::string();
}

// Empty until a profile has been negotiated, or without a connection.
std::string Dtls::srtp_profile() const {
    const SRTP_PROTECTION_PROFILE* profile =
        connection_ ? SSL_get_selected_srtp_profile(connection_) : nullptr;
    return profile && profile->name ? profile->name : "";
}

// Only logs handshake progress, alerts and failed or erroneous exits.
void Dtls::SSLInfoCallback(const SSL* ssl, int where, int ret) {
    const char* side = (where & SSL_ST_CONNECT)  ? "SSL_connect"
                       : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                 : "undefined";
    if (where & SSL_CB_HANDSHAKE_DONE) {
        RTC_LOG(kLogNotice, "SSL_CB_HANDSHAKE_DONE [%d][%s]", ret, SSL_state_string_long(ssl));
    }
    if (where & SSL_CB_LOOP) {
        RTC_LOG(kLogNotice, "%s", SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        RTC_LOG(kLogNotice, "SSL3[%s] alert %d - %s; %s : %s", side, ret,
                (where & SSL_CB_READ) ? "read" : "write", SSL_alert_type_string_long(ret),
                SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0) {
            RTC_LOG(kLogNotice, "failed[%d] in %s", ret, SSL_state_string_long(ssl));
        } else if (ret < 0) {
            RTC_LOG(kLogNotice, "error[%d] in %s", ret, SSL_state_string_long(ssl));
        }
    }
}

}  // namespace rtcpeer
