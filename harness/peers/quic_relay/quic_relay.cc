// A QUIC server for tests and benchmarks: accepts one QUIC connection at a
// time on 127.0.0.1 (ngtcp2 with GnuTLS, TLS 1.3 with the given
// certificate and ALPN) and copies its first client stream to and from a
// TCP connection to 127.0.0.1:TCP_PORT, made when the stream opens. When
// the TCP side ends, the QUIC connection is closed with application error
// 0 and the reason "relay closed." (with END "reset-stream": only the
// stream is ended, both ways, with application error 0, and the connection
// stays). Stream credit goes back to the client only as the bytes were
// written to TCP.
//
//     pavok_quic_relay CERT KEY TCP_PORT ALPN [END]
//
// Prints "ready PORT" once its UDP socket is bound, "accepted" for each
// connection, "ended, pings received N" when one ends (N: the packets it
// received that carried a PING frame, read from ngtcp2's event log), and
// runs until killed.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "netkit/qlog_records.h"

namespace {

// Size of the packet buffers in CloseConnection and Flush; ngtcp2 writes no packet larger than the
// buffer it is handed.
constexpr size_t kMaxDatagram = 1452;
// The credit the client starts with on its stream (params.initial_max_stream_data_bidi_remote) and
// the largest stream window ngtcp2 may grow to (settings.max_stream_window).
constexpr uint64_t kStreamWindow = 16 * 1024 * 1024;
// The same pair of limits for the whole connection: initial_max_data and settings.max_window.
constexpr uint64_t kConnectionWindow = 24 * 1024 * 1024;
// TCP bytes read ahead of the QUIC stream; reading stops above this.
constexpr size_t kMaxPendingToClient = 4 * 1024 * 1024;
// GnuTLS priority string: TLS 1.3 only, only the AEAD ciphers and key-exchange groups listed, and
// without TLS 1.3's middlebox compatibility mode, which QUIC does not use.
constexpr char kTlsPriority[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// CLOCK_MONOTONIC as an ngtcp2 timestamp in nanoseconds: 2 s and 5 ns give 2 * NGTCP2_SECONDS + 5.
ngtcp2_tstamp Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS +
           static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

// getrandom may hand back fewer bytes than asked, so the loop goes on from where the last call
// stopped until all `length` bytes are filled; a call that returns nothing is simply made again.
void FillRandom(uint8_t* dest, size_t length) {
    while (length > 0) {
        ssize_t n = getrandom(dest, length, 0);
        if (n > 0) {
            dest += n;
            length -= static_cast<size_t>(n);
        }
    }
}

// All the server's state, for one QUIC connection at a time; the ngtcp2 callbacks reach it through
// g_relay, and Reset puts every per-connection field back to its start so the next client can be
// accepted.
struct Relay {
    int udp = -1;
    struct sockaddr_in local = {};
    gnutls_certificate_credentials_t credentials = nullptr;
    std::string alpn;
    uint16_t tcp_port = 0;

    // The one connection.
    ngtcp2_conn* conn = nullptr;
    // Created in Accept, given to the connection as its TLS native handle, and freed in Reset.
    gnutls_session_t session = nullptr;
    // The session's user pointer points here, and get_conn returns conn, so ngtcp2's GnuTLS glue
    // finds the connection from the session.
    ngtcp2_crypto_conn_ref conn_ref = {};
    // The accepted client's address; until Reset, datagrams from any other address are dropped.
    struct sockaddr_storage peer = {};
    socklen_t peer_length = 0;
    // The ID of the first stream that carried data; -1 until then, and data on any other stream is
    // ignored.
    int64_t stream = -1;
    int tcp = -1;
    // Set when the TCP peer closes or fails, or the connect fails; main then ends the connection
    // or the stream once every byte read from TCP has been acknowledged.
    bool tcp_ended = false;
    bool reset_stream_at_end = false;
    // Keeps ResetStream to a single run per connection.
    bool stream_reset = false;
    // While set, no packet is read into or written by the connection; main waits for closing_until
    // and then calls Reset.
    bool closing = false;
    // One second after a CONNECTION_CLOSE is sent; the current time when the connection failed, so
    // Reset comes on the loop's next pass.
    ngtcp2_tstamp closing_until = 0;
    // Client bytes not yet written to TCP (credit is held for them).
    std::string to_tcp;
    // TCP bytes for the client; kept until acknowledged.
    std::deque<std::string> to_client;
    // to_client_end is always to_client_base plus the sizes of all chunks, and to_client_sent
    // never passes to_client_end.
    uint64_t to_client_base = 0;  // stream offset of to_client.front()
    // Stream offset up to which ngtcp2 has taken bytes; Flush hands it the bytes from here on.
    uint64_t to_client_sent = 0;
    // Stream offset just past the last byte read from TCP.
    uint64_t to_client_end = 0;
    // Highest acknowledged end offset; ReadTcp pauses once to_client_end - to_client_acked reaches
    // kMaxPendingToClient.
    uint64_t to_client_acked = 0;
    // Counted in OnQlog and printed by Reset.
    int pings_received = 0;
    // Joins the pieces ngtcp2's qlog writer emits into whole records for OnQlog.
    netkit::QlogRecords qlog;

    void Reset();
    void OnQlog(const char* data, size_t length);
    bool Accept(const uint8_t* data, size_t length);
    void ReadUdp();
    void ReadTcp();
    void WriteTcp();
    void Flush();
    void CloseConnection();
    void ResetStream();
    // sendto's result is not checked: to the client, a datagram that fails to go out is like one
    // lost on the way.
    void SendToPeer(const uint8_t* data, size_t length) {
        // Not a connected socket: disconnecting one bound to a port the
        // system picked would give that port up.
        sendto(udp, data, length, 0, reinterpret_cast<struct sockaddr*>(&peer), peer_length);
    }
};

// The callbacks find the single Relay through this pointer, set at the start of main, and not
// through their user-data argument.
Relay* g_relay = nullptr;

// Adopts the first stream that carries data and queues its bytes for TCP; data on any other stream
// is dropped.
int RecvStreamData(ngtcp2_conn*, uint32_t, int64_t stream_id, uint64_t, const uint8_t* data,
                   size_t length, void*, void*) {
    Relay& relay = *g_relay;
    if (relay.stream < 0)
        relay.stream = stream_id;
    if (stream_id != relay.stream)
        return 0;
    // The first data on the stream opens the TCP connection. connect runs while the socket is
    // still blocking; on failure the bytes are dropped and tcp_ended is set, so with nothing owed
    // to the client (end == acked == 0) main ends the connection on its next pass.
    if (relay.tcp < 0) {
        relay.tcp = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in target = {};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(relay.tcp_port);
        if (connect(relay.tcp, reinterpret_cast<struct sockaddr*>(&target), sizeof(target)) != 0) {
            close(relay.tcp);
            relay.tcp = -1;
            relay.tcp_ended = true;
            return 0;
        }
        // TCP_NODELAY sends small relayed writes at once; O_NONBLOCK comes only after the connect,
        // so that WriteTcp and ReadTcp never block the loop.
        int one = 1;
        setsockopt(relay.tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fcntl(relay.tcp, F_SETFL, fcntl(relay.tcp, F_GETFL) | O_NONBLOCK);
    }
    // Only queued here: WriteTcp sends the bytes and then gives their credit back, so to_tcp never
    // holds more than the client's flow-control window.
    relay.to_tcp.append(reinterpret_cast<const char*>(data), length);
    return 0;
}

// ngtcp2 reports acknowledged ranges of stream data; chunks must stay until then, because ngtcp2
// reads retransmissions from the caller's buffers. A chunk is freed once its whole span lies below
// to_client_acked: chunks of 100 and 50 bytes at base 0 and an ack of [0, 120) pop the first chunk
// (base becomes 100) and keep the second until the ack reaches 150.
int AckedStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t length, void*,
                    void*) {
    Relay& relay = *g_relay;
    if (stream_id != relay.stream)
        return 0;
    if (offset + length > relay.to_client_acked)
        relay.to_client_acked = offset + length;
    while (!relay.to_client.empty() &&
           relay.to_client_base + relay.to_client.front().size() <= relay.to_client_acked) {
        relay.to_client_base += relay.to_client.front().size();
        relay.to_client.pop_front();
    }
    return 0;
}

// ngtcp2's source of random bytes.
void Rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
    FillRandom(dest, length);
}

// Gives ngtcp2 a random connection ID of the requested length and a random stateless reset token
// for it.
int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*) {
    FillRandom(cid->data, length);
    cid->datalen = length;
    FillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// The get_conn of conn_ref: ngtcp2's GnuTLS glue calls it to find the connection from the TLS
// session.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref*) {
    return g_relay->conn;
}

// ngtcp2's qlog writer: each piece of event-log text goes to OnQlog.
void Qlog(void*, uint32_t, const void* data, size_t length) {
    g_relay->OnQlog(static_cast<const char*>(data), length);
}

// A received packet's record lists its frames: one with a PING frame counts.
void Relay::OnQlog(const char* data, size_t length) {
    // The lambda sees each whole record, so a record split over two writes is counted once.
    qlog.Feed(data, length, [this](const std::string& record) {
        if (record.find(netkit::qlog::kPacketReceived) != std::string::npos &&
            record.find(netkit::qlog::kPingFrame) != std::string::npos)
            pings_received++;
    });
}

// Frees the connection (printing its count only when there was one), then the TLS session that
// connection used as its handle, closes TCP and clears every per-connection field. It also runs
// after a failed Accept, when session may be set but conn is not, and then prints nothing.
void Relay::Reset() {
    if (conn) {
        ngtcp2_conn_del(conn);
        printf("ended, pings received %d\n", pings_received);
        fflush(stdout);
    }
    pings_received = 0;
    // A fresh assembler, so a partial record left by the old connection cannot join the new one's
    // text.
    qlog = netkit::QlogRecords();
    conn = nullptr;
    if (session)
        gnutls_deinit(session);
    session = nullptr;
    if (tcp >= 0)
        close(tcp);
    tcp = -1;
    stream = -1;
    tcp_ended = false;
    stream_reset = false;
    closing = false;
    to_tcp.clear();
    to_client.clear();
    to_client_base = to_client_sent = to_client_end = to_client_acked = 0;
}

// ngtcp2_accept first checks that the datagram is a client Initial that can start a connection; a
// false return makes ReadUdp call Reset and drop the datagram. The TLS session requires the given
// ALPN (GNUTLS_ALPN_MANDATORY fails the handshake when the client offers no match). The datagram
// itself is not read here: ReadUdp feeds it to the new connection afterwards.
bool Relay::Accept(const uint8_t* data, size_t length) {
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, data, length) != 0)
        return false;
    if (gnutls_init(&session, GNUTLS_SERVER) != 0 ||
        gnutls_priority_set_direct(session, kTlsPriority, nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(session) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) != 0)
        return false;
    gnutls_datum_t protocol = {reinterpret_cast<unsigned char*>(&alpn[0]),
                               static_cast<unsigned>(alpn.size())};
    gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY);
    conn_ref.get_conn = GetConn;
    gnutls_session_set_ptr(session, &conn_ref);

    // The crypto callbacks come from ngtcp2's crypto library; the four set below are this file's
    // own.
    ngtcp2_callbacks callbacks = {};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = Rand;
    callbacks.get_new_connection_id = NewConnectionId;
    callbacks.recv_stream_data = RecvStreamData;
    callbacks.acked_stream_data_offset = AckedStreamData;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    settings.max_stream_window = kStreamWindow;
    settings.max_window = kConnectionWindow;
    settings.qlog.write = Qlog;
    settings.qlog.odcid = header.dcid;
    // The client may open a single bidirectional stream, with kStreamWindow of credit on it, and
    // the connection ends after 60 s without traffic; original_dcid echoes the client's first
    // destination ID, as a QUIC server must.
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_streams_bidi = 1;
    params.max_idle_timeout = 60 * NGTCP2_SECONDS;
    params.original_dcid = header.dcid;

    ngtcp2_cid scid;
    // A random 8-byte ID for this side; header.scid, the client's own ID, becomes the destination
    // of the packets sent here.
    scid.datalen = 8;
    FillRandom(scid.data, scid.datalen);
    ngtcp2_path path = {{reinterpret_cast<struct sockaddr*>(&local), sizeof(local)},
                        {reinterpret_cast<struct sockaddr*>(&peer), peer_length},
                        nullptr};
    if (ngtcp2_conn_server_new(&conn, &header.scid, &scid, &path, header.version, &callbacks,
                               &settings, &params, nullptr, this) != 0)
        return false;
    ngtcp2_conn_set_tls_native_handle(conn, session);
    printf("accepted\n");
    fflush(stdout);
    return true;
}

// Ends the stream both ways with application error 0 and keeps the connection; the frames are only
// queued, which is why main calls Flush straight after.
void Relay::ResetStream() {
    if (!conn || stream < 0 || stream_reset)
        return;
    stream_reset = true;
    ngtcp2_conn_shutdown_stream(conn, stream, 0);
    printf("stream reset\n");
    fflush(stdout);
}

// Sends a single CONNECTION_CLOSE with application error 0 and the reason (sizeof - 1 leaves out
// the terminating NUL, so 13 bytes), then keeps the connection for one second, during which
// incoming datagrams are dropped unanswered and nothing more is written; main then calls Reset.
void Relay::CloseConnection() {
    if (!conn || closing)
        return;
    closing = true;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    static const char kReason[] = "relay closed.";
    ngtcp2_connection_close_error_set_application_error(
        &error, 0, reinterpret_cast<const uint8_t*>(kReason), sizeof(kReason) - 1);
    uint8_t packet[kMaxDatagram];
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, nullptr, nullptr, packet,
                                                        sizeof(packet), &error, Now());
    if (n > 0)
        SendToPeer(packet, static_cast<size_t>(n));
    closing_until = Now() + NGTCP2_SECONDS;
}

// Reads at most 64 datagrams per call, so a steady flow of UDP still lets the loop reach the TCP
// side; it returns as soon as no datagram is waiting.
void Relay::ReadUdp() {
    uint8_t data[65536];
    for (int count = 0; count < 64; ++count) {
        struct sockaddr_storage from = {};
        socklen_t from_length = sizeof(from);
        ssize_t n = recvfrom(udp, data, sizeof(data), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr*>(&from), &from_length);
        if (n <= 0)
            return;
        // With no connection, the sender becomes the peer and its datagram must start a
        // connection; a datagram that fails is dropped and the state cleared for the next one.
        if (!conn) {
            peer = from;
            peer_length = from_length;
            if (!Accept(data, static_cast<size_t>(n))) {
                Reset();
                continue;
            }
        } else if (from_length != peer_length || memcmp(&from, &peer, from_length) != 0) {
            continue;  // one client at a time
        }
        if (closing)
            continue;
        ngtcp2_path path = {{reinterpret_cast<struct sockaddr*>(&local), sizeof(local)},
                            {reinterpret_cast<struct sockaddr*>(&peer), peer_length},
                            nullptr};
        ngtcp2_pkt_info info = {};
        // A datagram that was just accepted reaches this call too: it is the connection's first
        // packet.
        int rv = ngtcp2_conn_read_pkt(conn, &path, &info, data, static_cast<size_t>(n), Now());
        if (rv != 0) {
            // The client closed, or broke the protocol: end this one.
            closing = true;
            // closing_until is now, so main resets on its next pass without sending a
            // CONNECTION_CLOSE.
            closing_until = Now();
            return;
        }
    }
}

// Sends as much of to_tcp as the socket takes, and gives back one byte of stream and connection
// credit for each byte sent, so the client never has more than its window unwritten: with 16 MiB
// buffered and 1 MiB sent, it may send 1 MiB more. EAGAIN waits for the POLLOUT that main asks for
// while to_tcp is not empty; any other failure, or 0, ends the TCP side, and MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE.
void Relay::WriteTcp() {
    while (tcp >= 0 && !to_tcp.empty()) {
        ssize_t n = send(tcp, to_tcp.data(), to_tcp.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            tcp_ended = true;
            return;
        }
        to_tcp.erase(0, static_cast<size_t>(n));
        if (conn && stream >= 0) {
            ngtcp2_conn_extend_max_stream_offset(conn, stream, static_cast<uint64_t>(n));
            ngtcp2_conn_extend_max_offset(conn, static_cast<uint64_t>(n));
        }
    }
}

// Reads while fewer than kMaxPendingToClient bytes are unacknowledged, each read becoming one
// chunk. The limit is checked before each read of up to 64 KiB, so the backlog can pass it by less
// than 65536 bytes; with 5 MiB read and 1 MiB acknowledged, reading waits for more acks. End of
// stream or an error other than EAGAIN ends the TCP side.
void Relay::ReadTcp() {
    char buffer[65536];
    while (tcp >= 0 && to_client_end - to_client_acked < kMaxPendingToClient) {
        ssize_t n = recv(tcp, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            tcp_ended = true;
            return;
        }
        if (n < 0)
            return;
        to_client.emplace_back(buffer, static_cast<size_t>(n));
        to_client_end += static_cast<uint64_t>(n);
    }
}

// Writes packets until ngtcp2 has nothing more to send. Each pass finds the chunk holding
// to_client_sent and hands over the rest of that chunk: with base 100, chunks of 50 and 80 and
// sent at 170, the first chunk (ending at 150) is passed over and 60 bytes are handed from 20 into
// the second. With no bytes waiting, stream_id stays -1 and only acks and control frames go out.
void Relay::Flush() {
    if (!conn || closing)
        return;
    uint8_t packet[kMaxDatagram];
    for (;;) {
        int64_t stream_id = -1;
        const uint8_t* data = nullptr;
        size_t length = 0;
        if (stream >= 0 && to_client_sent < to_client_end) {
            uint64_t base = to_client_base;
            for (auto& chunk : to_client) {
                if (to_client_sent < base + chunk.size()) {
                    size_t skip = static_cast<size_t>(to_client_sent - base);
                    data = reinterpret_cast<const uint8_t*>(chunk.data()) + skip;
                    length = chunk.size() - skip;
                    break;
                }
                base += chunk.size();
            }
            stream_id = stream;
        }
        ngtcp2_ssize accepted = -1;
        ngtcp2_ssize n =
            ngtcp2_conn_write_stream(conn, nullptr, nullptr, packet, sizeof(packet), &accepted,
                                     NGTCP2_WRITE_STREAM_FLAG_NONE, stream_id, data, length, Now());
        // The client's flow control blocks the stream, so one packet with whatever else is pending
        // goes out and the pass ends; more data waits for new credit from the client.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            n = ngtcp2_conn_write_pkt(conn, nullptr, nullptr, packet, sizeof(packet), Now());
            if (n > 0)
                SendToPeer(packet, static_cast<size_t>(n));
            return;
        }
        if (n < 0) {
            closing = true;
            closing_until = Now();
            return;
        }
        // accepted counts the stream bytes put in this packet; it can be fewer than length.
        if (accepted > 0)
            to_client_sent += static_cast<uint64_t>(accepted);
        if (n == 0)
            return;
        SendToPeer(packet, static_cast<size_t>(n));
    }
}

}  // namespace

// Binds UDP to port 0 on loopback and prints the port the system chose, then runs the loop: wait
// for a socket or the connection's next timer, read UDP, write TCP (which returns credit), read
// TCP, handle closing and timers, send, and end the connection or stream once TCP has ended and
// the client has acknowledged every byte read from it.
int main(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && strcmp(argv[5], "reset-stream") == 0)) {
        fprintf(stderr, "usage: pavok_quic_relay CERT KEY TCP_PORT ALPN [reset-stream]\n");
        return 2;
    }
    Relay relay;
    g_relay = &relay;
    // atoi gives 0 for a port that is not a number, and the cast keeps only the low 16 bits.
    relay.tcp_port = static_cast<uint16_t>(atoi(argv[3]));
    relay.alpn = argv[4];
    relay.reset_stream_at_end = argc == 6;
    if (gnutls_certificate_allocate_credentials(&relay.credentials) != 0 ||
        gnutls_certificate_set_x509_key_file(relay.credentials, argv[1], argv[2],
                                             GNUTLS_X509_FMT_PEM) != 0) {
        fprintf(stderr, "pavok_quic_relay: certificate or key unreadable\n");
        return 1;
    }
    relay.udp = socket(AF_INET, SOCK_DGRAM, 0);
    relay.local.sin_family = AF_INET;
    relay.local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(relay.local);
    if (bind(relay.udp, reinterpret_cast<struct sockaddr*>(&relay.local), length) != 0 ||
        getsockname(relay.udp, reinterpret_cast<struct sockaddr*>(&relay.local), &length) != 0) {
        perror("pavok_quic_relay: bind");
        return 1;
    }
    int buffer_size = 4 * 1024 * 1024;
    // The result is not checked; the system may grant a smaller buffer.
    setsockopt(relay.udp, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
    printf("ready %u\n", ntohs(relay.local.sin_port));
    fflush(stdout);

    for (;;) {
        // The TCP entry counts only when tcp >= 0, because poll is given one descriptor otherwise.
        struct pollfd fds[2] = {{relay.udp, POLLIN, 0}, {relay.tcp, POLLIN, 0}};
        if (relay.tcp >= 0 && !relay.to_tcp.empty())
            fds[1].events |= POLLOUT;
        int timeout_ms = 1000;
        if (relay.conn) {
            ngtcp2_tstamp expiry =
                relay.closing ? relay.closing_until : ngtcp2_conn_get_expiry(relay.conn);
            ngtcp2_tstamp now = Now();
            // Rounded up by 1 ms so poll does not wake just before the timer, and capped at 1 s: a
            // timer 2.5 ms away gives 2 + 1 = 3 ms.
            timeout_ms = expiry <= now ? 0
                                       : static_cast<int>(std::min<ngtcp2_tstamp>(
                                             (expiry - now) / NGTCP2_MILLISECONDS + 1, 1000));
        }
        poll(fds, relay.tcp >= 0 ? 2 : 1, timeout_ms);
        relay.ReadUdp();
        relay.WriteTcp();
        relay.ReadTcp();
        // While closing, the connection only waits out closing_until; nothing is flushed.
        if (relay.conn && relay.closing) {
            if (Now() >= relay.closing_until) {
                relay.Reset();
            }
            continue;
        }
        // A timer that ends the connection makes handle_expiry fail; the state is then cleared on
        // the next pass.
        if (relay.conn && ngtcp2_conn_get_expiry(relay.conn) <= Now() &&
            ngtcp2_conn_handle_expiry(relay.conn, Now()) != 0) {
            relay.closing = true;
            relay.closing_until = Now();
            continue;
        }
        relay.Flush();
        // With reset-stream the condition holds on every pass after the reset; ResetStream then
        // returns at once and Flush sends only what ngtcp2 still owes.
        if (relay.conn && relay.tcp_ended && relay.to_client_acked == relay.to_client_end) {
            if (relay.reset_stream_at_end) {
                relay.ResetStream();
                relay.Flush();
            } else
                relay.CloseConnection();
        }
    }
}
