// The QUIC client connection over ngtcp2 and GnuTLS. One rule runs through
// it: ngtcp2 is only ever entered from the kit's thread and never from
// inside one of its own callbacks, and every datagram it asks for is sent
// before control goes back to the loop, followed by a fresh timer.
#include "netkit/quic_client.h"

#include <errno.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <type_traits>

#include "netkit/errors.h"
#include "netkit/log.h"
#include "netkit/time.h"

namespace netkit {

namespace {
// The largest datagram the kit reads or writes.
constexpr size_t kMaxDatagram = 1452;
// The reader gives the loop back after this many packets or this long, so
// one busy connection cannot starve the thread's other work.
constexpr int kMaxPacketsPerRead = 32;
// 20000 microseconds is 20 ms of reading per wake-up, checked before each packet.
constexpr int64_t kMaxReadMicros = 20000;
// Eight random bytes name this side. Connect copies the leading bytes into connection_id_ for the
// figures.
constexpr size_t kConnectionIdLength = 8;
// TLS 1.3 only, with the ciphers and groups QUIC allows; the compatibility
// mode of TLS 1.3 has no meaning inside QUIC.
constexpr char kTlsPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 timestamps are in nanoseconds, so the kit's microsecond clock is scaled by
// NGTCP2_MICROSECONDS.
ngtcp2_tstamp NowTimestamp() {
    return static_cast<ngtcp2_tstamp>(NowMicros()) * NGTCP2_MICROSECONDS;
}

// Loops until every byte is filled. getrandom may return fewer bytes than asked; a call that fails
// or returns nothing is simply made again.
void FillRandom(uint8_t* dest, size_t length) {
    while (length > 0) {
        ssize_t n = getrandom(dest, length, 0);
        if (n <= 0)
            continue;
        dest += n;
        length -= static_cast<size_t>(n);
    }
}

// ngtcp2's codes (-201 and below) lie apart from the kit's own, which the
// socket calls return.
bool IsLibraryError(int rv) {
    return rv <= NGTCP2_ERR_INVALID_ARGUMENT;
}

// Every ngtcp2 callback gets the connection back through user_data. Connect passes this object as
// that pointer, and SetUpTls stores it in the conn_ref.
QuicClientConnection* Self(void* user_data) {
    return static_cast<QuicClientConnection*>(user_data);
}

using Credentials = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

// Trust anchors are only read once set up, by any number of sessions on
// any thread; reading the system's store costs tens of milliseconds (far
// more under a sanitizer) on the kit's thread, in front of every task
// behind it. So each set is made once per content of the extra CA file and
// kept for the process, up to a few sets; beyond those, each connection
// makes its own.
constexpr size_t kMaxSharedCredentials = 16;
// A CA file is a few certificates; a larger one is not read.
constexpr std::streamsize kMaxCaFileBytes = 1 << 20;

// Reads the whole file and only then rejects it if it is larger than kMaxCaFileBytes. On false,
// SetUpTls logs the path and goes on with the system store alone.
bool ReadCaFile(const std::string& path, std::string* pem) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    pem->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad() && static_cast<std::streamsize>(pem->size()) <= kMaxCaFileBytes;
}

// Builds one credential set from the system trust store plus the PEM text when one is given. A PEM
// that adds no certificate is only logged, and the set keeps the system store. Null comes back
// only when the allocation fails.
Credentials MakeCredentials(const std::string& ca_pem) {
    gnutls_certificate_credentials_t raw = nullptr;
    if (gnutls_certificate_allocate_credentials(&raw) != 0)
        return nullptr;
    Credentials credentials(raw, gnutls_certificate_free_credentials);
    gnutls_certificate_set_x509_system_trust(raw);
    if (ca_pem.empty())
        return credentials;
    gnutls_datum_t pem = {reinterpret_cast<unsigned char*>(const_cast<char*>(ca_pem.data())),
                          static_cast<unsigned>(ca_pem.size())};
    if (gnutls_certificate_set_x509_trust_mem(raw, &pem, GNUTLS_X509_FMT_PEM) < 0)
        NETKIT_LOG(LOG_WARNING, "quic ca file holds no certificate");
    return credentials;
}

// Keyed by the PEM content, not by the path: two paths with the same content share one set, and an
// edited file gets a fresh one.
Credentials SharedCredentials(const std::string& ca_pem) {
    // The mutex is never destroyed either, so it stays usable as long as the map.
    static std::mutex& lock = *new std::mutex;
    // Never destroyed: connections of threads still running at exit hold them.
    static auto& shared = *new std::map<std::string, Credentials>;
    std::lock_guard<std::mutex> guard(lock);
    auto found = shared.find(ca_pem);
    if (found != shared.end())
        return found->second;
    Credentials credentials = MakeCredentials(ca_pem);
    // A failed allocation is not cached, so a later call tries again. Once 16 sets are stored,
    // each new content is built per call and not kept, and stored entries are never evicted.
    if (credentials && shared.size() < kMaxSharedCredentials)
        shared[ca_pem] = credentials;
    return credentials;
}
}  // namespace

// Holds one connection's TLS state: a shared reference to the credentials, the GnuTLS session, and
// the conn_ref through which ngtcp2's GnuTLS glue finds conn_ from the session.
struct QuicClientConnection::Tls {
    Credentials credentials;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref conn_ref = {};
    // Only the session is freed here. The credentials go with their shared pointer once the map
    // and every other holder let go.
    ~Tls() {
        if (session)
            gnutls_deinit(session);
    }
};

// ngtcp2 calls these static entry points from within its own functions. Each one finds the
// connection through user_data and records state or hands bytes on.
struct QuicCallbacks {
    // Lets ngtcp2's crypto helpers reach conn_ through the conn_ref set on the GnuTLS session.
    static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Self(ref->user_data)->conn_; }
    static void Rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
        FillRandom(dest, length);
    }
    // Fills the new id, whose length ngtcp2 chooses, and its stateless reset token with random
    // bytes.
    static int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length,
                               void*) {
        FillRandom(cid->data, length);
        cid->datalen = length;
        FillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
    // Done means confirmed (the server's HANDSHAKE_DONE), not merely
    // completed on this side: a session is handed out only then.
    static int HandshakeConfirmed(ngtcp2_conn*, void* user_data) {
        Self(user_data)->handshake_done_ = true;
        return 0;
    }
    static int RecvStreamData(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t,
                              const uint8_t* data, size_t length, void* user_data, void*) {
        QuicClientConnection* self = Self(user_data);
        auto it = self->streams_.find(stream_id);
        if (it == self->streams_.end()) {
            // The peer's own unidirectional streams (an HTTP/3 server's
            // control and QPACK streams), or a stream closed here: read and
            // dropped, credit given back at once since nothing holds the
            // bytes.
            ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
            ngtcp2_conn_extend_max_offset(conn, length);
            return 0;
        }
        // Credit for these bytes is not returned here. Consumed gives it back once the owner has
        // taken them, so an owner that is slow to read holds the peer back.
        if (length > 0) {
            it->second.delivered += length;
            it->second.delegate->OnStreamData(reinterpret_cast<const char*>(data), length);
        }
        return 0;
    }
    static int AckedStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t length,
                               void* user_data, void*) {
        QuicClientConnection* self = Self(user_data);
        auto it = self->streams_.find(stream_id);
        if (it == self->streams_.end())
            return 0;
        QuicClientConnection::Stream& stream = it->second;
        // Acknowledgements may come out of order, so acked_offset only ever grows.
        if (offset + length > stream.acked_offset)
            stream.acked_offset = offset + length;
        // Chunks wholly below the acknowledged offset are no longer needed.
        while (!stream.chunks.empty() &&
               stream.chunks_base + stream.chunks.front().size() <= stream.acked_offset &&
               stream.chunks_base + stream.chunks.front().size() <= stream.sent_offset) {
            // Example: chunks of 100 and 50 bytes at base 0, acked 120 and sent 150. The first
            // chunk (0 to 100) is dropped and the base becomes 100; the second (100 to 150) stays
            // until 150 is acked.
            stream.chunks_base += stream.chunks.front().size();
            stream.chunks.pop_front();
        }
        return 0;
    }
    static int StreamClose(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, void* user_data,
                           void*) {
        // Told after ngtcp2 returned: the delegate may close things itself.
        QuicClientConnection* self = Self(user_data);
        // Only streams the owner still holds are reported. A stream the owner closed itself is
        // already gone from streams_.
        if (self->streams_.count(stream_id))
            self->closed_by_peer_.push_back(stream_id);
        // Chunks kept for a stream the owner closed can go now: ngtcp2 has let the stream go and
        // points into them no more.
        self->retired_chunks_.erase(stream_id);
        return 0;
    }
    static int StatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
        // Counted only for the figures.
        Self(user_data)->stateless_resets_++;
        return 0;
    }
    // Hands each piece of qlog text to OnQlog, which keeps the loss and ping counts.
    static void Qlog(void* user_data, uint32_t, const void* data, size_t length) {
        Self(user_data)->OnQlog(static_cast<const char*>(data), length);
    }
};

// Nothing starts until Connect. Until then conn_ is null, and OpenStream, Write and Consumed
// refuse.
QuicClientConnection::QuicClientConnection(std::shared_ptr<TaskRunner> runner,
                                           QuicClientConfig config, QuicClientDelegate* delegate)
    : runner_(std::move(runner)), config_(std::move(config)), delegate_(delegate) {}

// Weak pointers are invalidated first, so a posted timer, idle check or watcher call finds
// nothing. Then the descriptor is unwatched and closed before the ngtcp2 connection is deleted. No
// close frame is sent from here.
QuicClientConnection::~QuicClientConnection() {
    weak_factory_.InvalidateWeakPtrs();
    if (fd_ >= 0) {
        IOWatcher::Unwatch(fd_);
        close(fd_);
    }
    if (conn_)
        ngtcp2_conn_del(conn_);
}

// Builds the GnuTLS client session. It sets the shared credentials, the TLS 1.3 priorities,
// ngtcp2's client hooks, the certificate check against server_name, ALPN when given, and the
// conn_ref that ties the session back to this object.
int QuicClientConnection::SetUpTls() {
    tls_ = std::make_unique<Tls>();
    std::string ca_pem;
    if (!config_.ca_file.empty() && !ReadCaFile(config_.ca_file, &ca_pem)) {
        NETKIT_LOG(LOG_WARNING, "quic ca file unreadable: %s", config_.ca_file.c_str());
        ca_pem.clear();
    }
    tls_->credentials = SharedCredentials(ca_pem);
    if (!tls_->credentials)
        return ERR_INSUFFICIENT_RESOURCES;
    // On any failure from here on, tls_ stays set and its destructor frees whatever session was
    // made.
    if (gnutls_init(&tls_->session, GNUTLS_CLIENT) != 0)
        return ERR_INSUFFICIENT_RESOURCES;
    gnutls_session_t session = tls_->session;
    if (gnutls_priority_set_direct(session, kTlsPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, tls_->credentials.get()) != 0)
        return ERR_FAILED;
    // The chain is checked during the handshake, against the fixed name; a
    // failure is a TLS alert and so a failed handshake.
    gnutls_server_name_set(session, GNUTLS_NAME_DNS, config_.server_name.data(),
                           config_.server_name.size());
    gnutls_session_set_verify_cert(session, config_.server_name.c_str(), 0);
    gnutls_datum_t alpn = {reinterpret_cast<unsigned char*>(const_cast<char*>(config_.alpn.data())),
                           static_cast<unsigned>(config_.alpn.size())};
    // ALPN is mandatory when given, so a server that agrees on none of the protocols fails the
    // handshake.
    if (!config_.alpn.empty())
        gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    tls_->conn_ref.get_conn = QuicCallbacks::GetConn;
    tls_->conn_ref.user_data = this;
    // The session points at the conn_ref inside tls_. tls_ is held by unique_ptr, so that address
    // stays fixed for the connection's life.
    gnutls_session_set_ptr(session, &tls_->conn_ref);
    return OK;
}

// Returns ERR_IO_PENDING once the first packets are sent; the outcome comes later through the
// delegate's OnHandshakeDone. An earlier failure returns at once, and the socket and any partial
// state are left for the destructor to release.
int QuicClientConnection::Connect(const IPEndPoint& peer) {
    // The certificate check and SNI both need the name, so nothing is attempted without it.
    if (config_.server_name.empty()) {
        NETKIT_LOG(LOG_ERROR, "quic connect without a server name");
        return kQuicHandshakeFailed;
    }
    peer_ = peer;
    // One connected UDP socket per connection. send and recv then need no address, and the kernel
    // drops datagrams from any other source.
    fd_ = socket(peer.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return MapSystemError(errno);
    // The result is ignored: a refused size leaves the system's default buffer in place.
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &config_.udp_send_buffer,
               sizeof(config_.udp_send_buffer));
    if (connect(fd_, peer.address(), peer.length()) != 0)
        return MapSystemError(errno);
    struct sockaddr_storage local = {};
    socklen_t local_length = sizeof(local);
    // The kernel picked the local address and port at connect; ngtcp2's path needs them.
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&local), &local_length);
    IPEndPoint::FromSockaddr(reinterpret_cast<struct sockaddr*>(&local), local_length, &local_);

    int tls_result = SetUpTls();
    if (tls_result != OK)
        return tls_result;

    // Both ids are random. scid names this side; dcid is only the first destination id, and it is
    // replaced by the one the server picks.
    ngtcp2_cid scid, dcid;
    scid.datalen = kConnectionIdLength;
    FillRandom(scid.data, scid.datalen);
    memcpy(&connection_id_, scid.data, sizeof(connection_id_));
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
    FillRandom(dcid.data, dcid.datalen);

    ngtcp2_path path = {
        {const_cast<struct sockaddr*>(local_.address()), local_.length()},
        {const_cast<struct sockaddr*>(peer_.address()), peer_.length()},
        nullptr,
    };
    // The crypto hooks are ngtcp2's own GnuTLS helpers. The rest report to this object through
    // QuicCallbacks.
    ngtcp2_callbacks callbacks = {};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = QuicCallbacks::Rand;
    callbacks.get_new_connection_id = QuicCallbacks::NewConnectionId;
    callbacks.handshake_confirmed = QuicCallbacks::HandshakeConfirmed;
    callbacks.recv_stream_data = QuicCallbacks::RecvStreamData;
    callbacks.acked_stream_data_offset = QuicCallbacks::AckedStreamData;
    callbacks.recv_stateless_reset = QuicCallbacks::StatelessReset;
    callbacks.stream_close = QuicCallbacks::StreamClose;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = NowTimestamp();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // Example: with max_packet_length 1350, an IPv6 peer gets 1330-byte payloads, because its
    // header is 20 bytes longer than IPv4's.
    int ipv6_overhead = peer.family() == AF_INET6 ? 20 : 0;
    settings.max_tx_udp_payload_size =
        static_cast<size_t>(config_.max_packet_length - ipv6_overhead);
    settings.no_tx_udp_payload_size_shaping = 1;
    // Example: a handshake_timeout_ms of 10000 becomes 10 s in ngtcp2's nanoseconds. When that
    // passes, handle_expiry reports NGTCP2_ERR_HANDSHAKE_TIMEOUT, and Fail ends the attempt with
    // kQuicHandshakeFailed.
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(config_.handshake_timeout_ms) * NGTCP2_MILLISECONDS;
    settings.max_window = config_.connection_window;
    settings.max_stream_window = config_.stream_window;
    settings.qlog.write = QuicCallbacks::Qlog;
    NETKIT_LOG(LOG_INFO, "Using congestion control algorithm: kCubicBytes.");

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = config_.stream_window;
    // Each of the peer's unidirectional streams gets a fixed 64 KiB window. RecvStreamData drops
    // their bytes and returns the credit at once, so this window never fills.
    params.initial_max_stream_data_uni = 64 * 1024;
    params.initial_max_data = config_.connection_window;
    // The peer opens no bidirectional stream; up to three unidirectional
    // ones, as HTTP/3 servers do for their control streams.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(config_.idle_timeout_ms) * NGTCP2_MILLISECONDS;

    // this becomes the user_data that every callback gets back.
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                    &settings, &params, nullptr, this);
    if (rv != 0)
        return ERR_INSUFFICIENT_RESOURCES;
    // Ties ngtcp2 to the GnuTLS session, so handshake bytes pass between them through the crypto
    // callbacks.
    ngtcp2_conn_set_tls_native_handle(conn_, tls_->session);
    // After this much quiet, ngtcp2 sends a PING; OnQlog counts those packets in pings_sent_.
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(config_.keep_alive_ms) * NGTCP2_MILLISECONDS);

    auto weak = weak_factory_.GetWeakPtr();
    // The watcher holds only a weak pointer, so a ready descriptor after destruction reaches
    // nothing.
    IOWatcher::Watch(fd_, POLLIN, [weak](short) {
        if (auto* self = weak.get())
            self->OnReadable();
    });
    // Sends the client's first packets now. With streams_ empty, NextStreamToSend gives -1, so
    // only handshake frames are written.
    int flushed = FlushPackets();
    if (flushed != OK)
        return flushed;
    ScheduleTimer();
    // The quiet-time clock starts at the first send, as if a packet had just come in.
    last_receive_us_ = NowMicros();
    // A watchdog beside ngtcp2's handshake timeout: it ends the attempt if nothing at all comes
    // back for idle_before_handshake_ms.
    runner_->PostDelayedTask(
        "QuicIdleBeforeHandshake",
        [weak] {
            if (auto* self = weak.get())
                self->CheckIdleBeforeHandshake();
        },
        config_.idle_before_handshake_ms);
    return ERR_IO_PENDING;
}

// packets_written_ counts only datagrams the kernel took. A datagram dropped on a full buffer is
// not counted, yet OK is still reported.
int QuicClientConnection::SendDatagram(const uint8_t* data, size_t length) {
    for (;;) {
        ssize_t n = send(fd_, data, length, 0);
        if (n >= 0) {
            packets_written_++;
            return OK;
        }
        if (errno == EINTR)
            continue;
        // A full socket buffer drops the datagram, as the network may:
        // ngtcp2's loss recovery sends it again.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return OK;
        // Other errors, such as a refusal reported on the connected socket, come back as kit codes
        // for the caller.
        return MapSystemError(errno);
    }
}

// Re-arms itself for the rest of the window while packets keep arriving. Example: with a limit of
// 5000 ms and the last packet 3200 ms ago, it checks again in 1800 ms. After 5000 ms of silence it
// ends the attempt.
void QuicClientConnection::CheckIdleBeforeHandshake() {
    if (closed_ || handshake_done_)
        return;
    int64_t quiet_ms = (NowMicros() - last_receive_us_) / 1000;
    if (quiet_ms < config_.idle_before_handshake_ms) {
        runner_->PostDelayedTask(
            "QuicIdleBeforeHandshake",
            [weak = weak_factory_.GetWeakPtr()] {
                if (auto* self = weak.get())
                    self->CheckIdleBeforeHandshake();
            },
            config_.idle_before_handshake_ms - quiet_ms);
        return;
    }
    // A silent peer: closed without a frame, as the idle time-out does.
    NETKIT_LOG(LOG_WARNING, "quic handshake heard nothing for %lld ms",
               static_cast<long long>(quiet_ms));
    // Ends without a close frame and without OnClosed, which is kept for connections whose
    // handshake completed.
    StopEvents();
    delegate_->OnHandshakeDone(kQuicClosedBeforeHandshake);
}

// Streams open only after the handshake is confirmed. The id comes from ngtcp2, and any refusal,
// including ngtcp2's stream limit, reads as kQuicProtocolError.
int64_t QuicClientConnection::OpenStream(QuicStreamDelegate* delegate) {
    if (closed_ || !conn_ || !handshake_done_ || !delegate)
        return kQuicProtocolError;
    int64_t stream_id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &stream_id, nullptr) != 0)
        return kQuicProtocolError;
    streams_[stream_id].delegate = delegate;
    return stream_id;
}

// Returns -1 when no stream has unsent bytes that are not blocked. Example: streams 0, 4 and 8,
// with 4 served last: 8 is tried first, then 0, then 4.
int64_t QuicClientConnection::NextStreamToSend() {
    if (streams_.empty())
        return -1;
    // Round robin: start after the stream served last.
    auto start = streams_.upper_bound(last_sent_stream_);
    for (int pass = 0; pass < 2; ++pass) {
        auto from = pass == 0 ? start : streams_.begin();
        auto to = pass == 0 ? streams_.end() : start;
        for (auto it = from; it != to; ++it) {
            if (!it->second.blocked && it->second.sent_offset < it->second.queued_offset)
                return it->first;
        }
    }
    return -1;
}

// Fills datagrams until ngtcp2 writes nothing more. Each turn offers the next stream's unsent
// bytes, or none so that ACKs and control frames can still go. It then advances sent_offset by
// what ngtcp2 took and sends the datagram. The blocked flags are cleared first so that every
// stream gets a fresh try on each call.
int QuicClientConnection::WriteStreamPackets() {
    uint8_t packet[kMaxDatagram];
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    for (auto& entry : streams_)
        entry.second.blocked = false;
    for (;;) {
        int64_t stream_id = NextStreamToSend();
        ngtcp2_vec data = {nullptr, 0};
        Stream* stream = nullptr;
        if (stream_id >= 0) {
            // This cannot insert: the id came from streams_.
            stream = &streams_[stream_id];
            // Find the chunk that holds the stream's send offset.
            uint64_t base = stream->chunks_base;
            for (auto& chunk : stream->chunks) {
                // Only the rest of the one chunk that holds sent_offset is offered per turn.
                // Example: chunks of 100 and 50 bytes at base 0 with sent_offset 130: skip is 30
                // within the second chunk, and 20 bytes are offered.
                if (stream->sent_offset < base + chunk.size()) {
                    size_t skip = static_cast<size_t>(stream->sent_offset - base);
                    data.base = reinterpret_cast<uint8_t*>(&chunk[skip]);
                    data.len = chunk.size() - skip;
                    break;
                }
                base += chunk.size();
            }
        }
        ngtcp2_ssize accepted = -1;
        // ngtcp2 keeps pointing into the chunk bytes until they are acknowledged. So chunks are
        // freed only in AckedStreamData, or through retired_chunks_ once StreamClose comes.
        ngtcp2_ssize n = ngtcp2_conn_write_stream(
            conn_, &path.path, nullptr, packet, sizeof(packet), &accepted,
            NGTCP2_WRITE_STREAM_FLAG_NONE, stream_id, data.base, data.len, NowTimestamp());
        if (n < 0) {
            if (stream && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                           n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                // Flow control holds this stream; others and other frames
                // may still go.
                stream->blocked = true;
                continue;
            }
            // Any other negative value is an ngtcp2 error. It is passed up so that FlushPackets
            // hands it to Fail.
            return static_cast<int>(n);
        }
        if (stream && accepted > 0) {
            stream->sent_offset += static_cast<uint64_t>(accepted);
            last_sent_stream_ = stream_id;
        }
        if (n == 0)
            return OK;  // congestion control holds further packets
        // A send failure other than a full buffer ends the loop with a kit code. FlushPackets
        // returns that code to its caller without closing the connection.
        int sent = SendDatagram(packet, static_cast<size_t>(n));
        if (sent != OK)
            return sent;
    }
}

// An ngtcp2 error closes the connection through Fail and still reports OK, since the delegate
// hears of the close. A socket error is returned for the caller to report. Only a pass with
// neither kind of error goes on to the OnWritten notices.
int QuicClientConnection::FlushPackets() {
    if (!conn_ || closed_)
        return OK;
    int rv = WriteStreamPackets();
    if (IsLibraryError(rv)) {
        Fail(rv);
        return OK;
    }
    if (rv != OK)
        return rv;
    NotifyWritten();
    return OK;
}

// Tells each stream once, when every byte queued so far has gone out, though not yet been
// acknowledged. Write clears written_notice, so the next drain tells it again. The ids are
// gathered first because a delegate may change streams_.
void QuicClientConnection::NotifyWritten() {
    std::vector<int64_t> done;
    for (auto& entry : streams_) {
        if (!entry.second.written_notice &&
            entry.second.sent_offset == entry.second.queued_offset) {
            entry.second.written_notice = true;
            done.push_back(entry.first);
        }
    }
    // A delegate may close streams or the connection from its notice.
    auto weak = weak_factory_.GetWeakPtr();
    for (int64_t id : done) {
        auto it = streams_.find(id);
        if (it != streams_.end())
            it->second.delegate->OnWritten();
        // Stops once the connection is destroyed or closed from inside a notice, because its
        // members may be gone.
        if (!weak.get() || closed_)
            return;
    }
}

// Runs outside ngtcp2 on the ids StreamClose queued. The list is swapped out first, so an id
// queued during a delegate call waits for the next pass.
void QuicClientConnection::NotifyStreamsClosedByPeer() {
    std::vector<int64_t> closed;
    closed.swap(closed_by_peer_);
    auto weak = weak_factory_.GetWeakPtr();
    for (int64_t id : closed) {
        auto it = streams_.find(id);
        if (it == streams_.end())
            continue;
        QuicStreamDelegate* delegate = it->second.delegate;
        // Bytes delivered but never consumed still count against the connection window, so they
        // are given back. Example: 900 delivered and 300 consumed returns 600.
        uint64_t unread = it->second.delivered - it->second.consumed;
        streams_.erase(it);
        if (unread > 0)
            ngtcp2_conn_extend_max_offset(conn_, unread);
        delegate->OnStreamClosed();
        if (!weak.get() || closed_)
            return;
    }
}

// Posts one task for ngtcp2's next expiry, rounded up to whole milliseconds so it never fires
// early. Example: an expiry 2.3 ms away gives a 3 ms delay. Each call bumps timer_generation_, so
// only the task posted last acts, and earlier ones return at once.
void QuicClientConnection::ScheduleTimer() {
    if (!conn_ || closed_)
        return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    ngtcp2_tstamp now = NowTimestamp();
    int64_t delay_ms =
        expiry <= now
            ? 0
            : static_cast<int64_t>((expiry - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS);
    uint64_t generation = ++timer_generation_;
    runner_->PostDelayedTask(
        "QuicTimer",
        [weak = weak_factory_.GetWeakPtr(), generation] {
            if (auto* self = weak.get())
                self->OnTimer(generation);
        },
        delay_ms);
}

void QuicClientConnection::OnTimer(uint64_t generation) {
    if (generation != timer_generation_ || closed_)
        return;
    // Handles retransmission, keep-alive and time-outs. A handshake or idle time-out comes back as
    // an error for Fail.
    int rv = ngtcp2_conn_handle_expiry(conn_, NowTimestamp());
    if (rv != 0) {
        Fail(rv);
        return;
    }
    FlushPackets();
    ScheduleTimer();
}

// Reads up to 32 datagrams or 20 ms worth and feeds each one to ngtcp2. Only afterwards, outside
// ngtcp2, it tells the delegate about a confirmed handshake and about streams the peer closed,
// then answers with fresh packets and a new timer. poll keeps reporting datagrams left unread, so
// they are served on a later pass.
void QuicClientConnection::OnReadable() {
    if (closed_)
        return;
    // 65536 bytes holds any UDP datagram, so none is cut short.
    uint8_t datagram[65536];
    int64_t started = NowMicros();
    bool was_done = handshake_done_;
    for (int count = 0; count < kMaxPacketsPerRead && NowMicros() - started < kMaxReadMicros;
         ++count) {
        ssize_t n = recv(fd_, datagram, sizeof(datagram), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            // An ICMP error on the connected socket (nothing listens there):
            // the handshake's time-out decides, as for a silent peer.
            break;
        }
        ngtcp2_path path = {
            {const_cast<struct sockaddr*>(local_.address()), local_.length()},
            {const_cast<struct sockaddr*>(peer_.address()), peer_.length()},
            nullptr,
        };
        ngtcp2_pkt_info info = {};
        // Stamped before parsing, so any datagram counts as hearing from the peer for the
        // pre-handshake watchdog.
        last_receive_us_ = NowMicros();
        int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, datagram, static_cast<size_t>(n),
                                      NowTimestamp());
        // Errors here include the peer's own close (closing or draining) as well as real failures;
        // Fail sorts them out.
        if (rv != 0) {
            Fail(rv);
            return;
        }
        // A delegate called from RecvStreamData may have closed the connection, so reading stops.
        if (closed_)
            return;
    }
    auto weak = weak_factory_.GetWeakPtr();
    // was_done ensures OnHandshakeDone(OK) comes only once, on the read that confirmed the
    // handshake.
    if (!was_done && handshake_done_) {
        delegate_->OnHandshakeDone(OK);
        if (!weak.get() || closed_)
            return;
    }
    NotifyStreamsClosedByPeer();
    if (!weak.get() || closed_)
        return;
    FlushPackets();
    ScheduleTimer();
}

// Copies the bytes into a new chunk and sends what flow and congestion control allow now; later
// flushes send the rest. It returns 0 for empty input, length even when nothing has gone out yet,
// and a kit code only when a socket send failed.
int QuicClientConnection::Write(int64_t stream_id, const char* data, size_t length) {
    auto it = streams_.find(stream_id);
    if (closed_ || !conn_ || it == streams_.end())
        return ERR_SOCKET_NOT_CONNECTED;
    if (length == 0)
        return 0;
    Stream& stream = it->second;
    stream.chunks.emplace_back(data, length);
    stream.queued_offset += length;
    stream.written_notice = false;
    auto weak = weak_factory_.GetWeakPtr();
    int rv = FlushPackets();
    // The delegate may have destroyed the connection during the flush. The bytes were already
    // taken, so length is still returned.
    if (!weak.get())
        return static_cast<int>(length);
    ScheduleTimer();
    return rv == OK ? static_cast<int>(length) : rv;
}

// Example of the clamp below: with 500 delivered and 400 consumed, a call for 300 counts only 100
// and returns 100 to both windows.
void QuicClientConnection::Consumed(int64_t stream_id, size_t length) {
    auto it = streams_.find(stream_id);
    if (closed_ || !conn_ || it == streams_.end() || length == 0)
        return;
    Stream& stream = it->second;
    // Never more than was delivered: a caller's mistake must not open the
    // window beyond what the peer was allowed.
    length = static_cast<size_t>(std::min<uint64_t>(length, stream.delivered - stream.consumed));
    stream.consumed += length;
    // Both the stream's window and the connection's window grow, and the flush below lets ngtcp2
    // tell the peer.
    ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, length);
    ngtcp2_conn_extend_max_offset(conn_, length);
    auto weak = weak_factory_.GetWeakPtr();
    FlushPackets();
    if (weak.get())
        ScheduleTimer();
}

// Works even after the connection has closed. The stream leaves streams_ either way, but the
// credit and the shutdown go only to a live connection.
void QuicClientConnection::CloseStream(int64_t stream_id) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end())
        return;
    // ngtcp2 may still point into bytes it sent until it lets the stream
    // go.
    if (!it->second.chunks.empty() && !closed_)
        retired_chunks_[stream_id] = std::move(it->second.chunks);
    // After a close nothing is sent again, so the chunks are simply dropped with the stream.
    uint64_t unread = it->second.delivered - it->second.consumed;
    streams_.erase(it);
    if (closed_ || !conn_)
        return;
    // Bytes the owner never took stay counted against the shared
    // connection window: give them back.
    if (unread > 0)
        ngtcp2_conn_extend_max_offset(conn_, unread);
    // Both directions end at once; bytes still unacknowledged are dropped
    // with the stream.
    ngtcp2_conn_shutdown_stream(conn_, stream_id, 0);
    // ngtcp2_conn_shutdown_stream carries error code 0 in its reset and stop frames.
    auto weak = weak_factory_.GetWeakPtr();
    FlushPackets();
    if (weak.get())
        ScheduleTimer();
}

// Stops the timers and the reading first, so no callback follows. When asked for, the frame goes
// out at once as a single datagram. The delegate gets no notice, because the caller asked for the
// close.
void QuicClientConnection::Close(uint64_t error_code, const std::string& reason, bool send_frame) {
    if (closed_)
        return;
    StopEvents();
    if (!conn_ || !send_frame)
        return;
    // A connection that is already closing or draining must not send another close frame.
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_))
        return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, error_code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    SendConnectionClose(error);
}

// Best effort: an error from ngtcp2 or from send is ignored, because the connection is ending
// anyway.
void QuicClientConnection::SendConnectionClose(const ngtcp2_connection_close_error& error) {
    uint8_t packet[kMaxDatagram];
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &path.path, nullptr, packet,
                                                        sizeof(packet), &error, NowTimestamp());
    if (n > 0)
        SendDatagram(packet, static_cast<size_t>(n));
}

// Marks the connection closed, voids any posted timer by bumping the generation, and stops
// reading. conn_ stays until destruction, so figures can still read it.
void QuicClientConnection::StopEvents() {
    closed_ = true;
    timer_generation_++;
    if (fd_ >= 0)
        IOWatcher::Unwatch(fd_);
}

// OnClosed only follows a confirmed handshake. Before that, Fail and CheckIdleBeforeHandshake
// carry the outcome through OnHandshakeDone instead.
void QuicClientConnection::EndConnection(uint64_t error_code, int source) {
    StopEvents();
    if (handshake_done_)
        delegate_->OnClosed(error_code, source);
}

// Maps an ngtcp2 error to what the delegate hears. Closing or draining means the peer sent its own
// close: that code is reported with kQuicCloseByPeer and nothing is sent back. Otherwise a close
// frame goes out, unless the cause was an idle close, a handshake time-out or version negotiation.
void QuicClientConnection::Fail(int liberr) {
    if (closed_)
        return;
    bool before_handshake = !handshake_done_;
    if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(conn_, &error);
        NETKIT_LOG(LOG_INFO, "quic connection closed by peer, error code: %llu",
                   static_cast<unsigned long long>(error.error_code));
        EndConnection(error.error_code, kQuicCloseByPeer);
        if (before_handshake)
            delegate_->OnHandshakeDone(kQuicClosedBeforeHandshake);
        return;
    }
    int result = kQuicProtocolError;
    if (liberr == NGTCP2_ERR_RECV_VERSION_NEGOTIATION || liberr == NGTCP2_ERR_CRYPTO ||
        liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT || liberr == NGTCP2_ERR_CALLBACK_FAILURE)
        result = before_handshake ? static_cast<int>(kQuicHandshakeFailed)
                                  : static_cast<int>(kQuicProtocolError);
    else if (liberr == NGTCP2_ERR_IDLE_CLOSE)
        result = before_handshake ? static_cast<int>(kQuicClosedBeforeHandshake) : 0;
    NETKIT_LOG(LOG_WARNING, "quic connection failed: %s (%d)", ngtcp2_strerror(liberr), liberr);
    if (liberr != NGTCP2_ERR_IDLE_CLOSE && liberr != NGTCP2_ERR_RECV_VERSION_NEGOTIATION &&
        liberr != NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
        SendConnectionClose(error);
    }
    // If the handshake was done, OnClosed gets code 0 and kQuicCloseBySelf; the ngtcp2 code is
    // only logged.
    EndConnection(0, kQuicCloseBySelf);
    // before_handshake was read before EndConnection, so exactly one of OnClosed and
    // OnHandshakeDone reaches the delegate.
    if (before_handshake)
        delegate_->OnHandshakeDone(result);
}

// Two kinds of record matter here: a sent packet whose frame list holds a
// PING frame, and a packet declared lost.
void QuicClientConnection::OnQlog(const char* data, size_t length) {
    // Records are matched by substring, not parsed. A loss record is tested first, so it never
    // also counts as a ping.
    qlog_.Feed(data, length, [this](const std::string& record) {
        if (record.find(qlog::kPacketLost) != std::string::npos)
            lost_packets_++;
        else if (record.find(qlog::kPacketSent) != std::string::npos &&
                 record.find(qlog::kPingFrame) != std::string::npos)
            pings_sent_++;
    });
}

// This is ngtcp2's own count of lost packets for the stream; it is 0 before Connect made conn_.
size_t QuicClientConnection::StreamLossCount(int64_t stream_id) const {
    return conn_ ? ngtcp2_conn_get_stream_loss_count(conn_, stream_id) : 0;
}

// The counters kept here are always filled. ngtcp2's statistics are added once conn_ exists, and
// they stay readable after a close until destruction. The RTTs are converted from nanoseconds to
// whole milliseconds, truncating: 2.9 ms reads as 2.
QuicFigures QuicClientConnection::figures() const {
    QuicFigures figures;
    figures.connection_id = connection_id_;
    figures.packets_written = packets_written_;
    figures.stateless_resets = stateless_resets_;
    figures.pings_sent = pings_sent_;
    figures.lost_packets = lost_packets_;
    if (!conn_)
        return figures;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    figures.bytes_in_flight = stat.bytes_in_flight;
    figures.delivery_rate = stat.delivery_rate_sec;
    figures.smoothed_rtt_ms = static_cast<int64_t>(stat.smoothed_rtt / NGTCP2_MILLISECONDS);
    figures.latest_rtt_ms = static_cast<int64_t>(stat.latest_rtt / NGTCP2_MILLISECONDS);
    return figures;
}

}  // namespace netkit
