// A QUIC client connection living on the kit's thread, over ngtcp2 with
// GnuTLS: a connected UDP socket, the handshake with certificate
// verification against the fixed server name, client-opened bidirectional
// streams (several clients may share one connection, each on its own
// stream), and connection close with an application error code. Every
// method runs on the kit's thread; the delegates are called there too.
//
// Flow control: received stream bytes are handed to the stream's delegate,
// but the peer gets its credit back only through Consumed(), so a caller
// that reads slowly holds at most the stream window in memory.
//
// Results: 0 or a byte count, else one of kQuic* below or a code of
// netkit/errors.h.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netkit/qlog_records.h"
#include "netkit/tcp_client_socket.h"
#include "netkit/thread.h"
#include "netkit/weak_ptr.h"

struct ngtcp2_conn;
struct ngtcp2_connection_close_error;

namespace netkit {

enum QuicResult : int {
    // The handshake failed: verification, a TLS alert, its time-out, or a
    // server without QUIC version 1.
    kQuicHandshakeFailed = -358,
    // The peer broke the protocol.
    kQuicProtocolError = -356,
    // The connection closed before the handshake completed.
    kQuicClosedBeforeHandshake = -100,
};

// Who closed: the application here, or the peer.
enum QuicCloseSource : int { kQuicCloseBySelf = 1, kQuicCloseByPeer = 2 };

struct QuicClientConfig {
    std::string server_name;  // SNI, and what the certificate must name
    std::string alpn;
    std::string ca_file;  // extra trust anchors beside the system store
    int max_packet_length = 1350;
    int udp_send_buffer = 29040;
    int64_t idle_timeout_ms = 240000;
    int64_t handshake_timeout_ms = 8000;
    // A handshake that hears nothing from the peer for this long ends
    // early, before the handshake time-out.
    int64_t idle_before_handshake_ms = 4000;
    int64_t keep_alive_ms = 60000;
    uint64_t connection_window = 24 * 1024 * 1024;
    uint64_t stream_window = 16 * 1024 * 1024;
};

class QuicClientDelegate {
public:
    virtual ~QuicClientDelegate() = default;
    // 0 once the handshake completed, else a failure of kQuic*.
    virtual void OnHandshakeDone(int result) = 0;
    // The connection ended after the handshake: the peer's or our error
    // code, and who closed. Not called for Close().
    virtual void OnClosed(uint64_t error_code, int source) = 0;
};

// What one stream tells its owner.
class QuicStreamDelegate {
public:
    virtual ~QuicStreamDelegate() = default;
    // Bytes of the stream, in order.
    virtual void OnStreamData(const char* data, size_t length) = 0;
    // All bytes handed to Write have left the send buffer for packets.
    virtual void OnWritten() = 0;
    // The peer ended the stream (reset, or both directions finished); the
    // connection forgot it.
    virtual void OnStreamClosed() = 0;
};

struct QuicFigures {
    uint64_t connection_id = 0;
    uint64_t bytes_in_flight = 0;
    uint64_t delivery_rate = 0;  // bytes per second
    int64_t smoothed_rtt_ms = 0;
    int64_t latest_rtt_ms = 0;
    int packets_written = 0;
    // Packets that carried a PING frame: keep-alives, loss probes with
    // nothing else to send, acknowledgement requests, path MTU probes.
    int pings_sent = 0;
    // Packets ngtcp2's loss detection declared lost (spurious ones too).
    int lost_packets = 0;
    int stateless_resets = 0;
};

class QuicClientConnection {
public:
    // `runner` is the kit thread's own, for the connection's timers.
    QuicClientConnection(std::shared_ptr<TaskRunner> runner, QuicClientConfig config,
                         QuicClientDelegate* delegate);
    ~QuicClientConnection();
    QuicClientConnection(const QuicClientConnection&) = delete;
    QuicClientConnection& operator=(const QuicClientConnection&) = delete;

    // Starts the handshake; OnHandshakeDone brings its end. A failure to
    // start is returned at once (and the delegate is not called).
    int Connect(const IPEndPoint& peer);
    // Opens a bidirectional stream once the handshake is done: its id, or
    // kQuicProtocolError when the peer allows no more.
    int64_t OpenStream(QuicStreamDelegate* delegate);
    // Queues bytes on a stream.
    int Write(int64_t stream_id, const char* data, size_t length);
    // The caller took `length` received bytes: the peer may send as many.
    void Consumed(int64_t stream_id, size_t length);
    // Ends a stream in both directions; its delegate hears nothing more.
    void CloseStream(int64_t stream_id);
    size_t stream_count() const { return streams_.size(); }
    // Sends CONNECTION_CLOSE with an application error code and reason;
    // `send_frame` false drops the connection silently. No callback
    // follows.
    void Close(uint64_t error_code, const std::string& reason, bool send_frame);
    bool handshake_done() const { return handshake_done_; }
    bool closed() const { return closed_; }
    const IPEndPoint& peer() const { return peer_; }
    QuicFigures figures() const;
    // Packets carrying bytes of this stream that were declared lost; 0
    // once the stream is gone.
    size_t StreamLossCount(int64_t stream_id) const;

private:
    struct Tls;
    friend struct QuicCallbacks;

    // One stream's send side: bytes not yet put into packets, then bytes
    // sent but not acknowledged (ngtcp2 keeps only pointers into them, so
    // the chunks stay put in the deque until acknowledged).
    struct Stream {
        QuicStreamDelegate* delegate = nullptr;
        std::deque<std::string> chunks;
        uint64_t chunks_base = 0;    // stream offset of chunks.front()
        uint64_t sent_offset = 0;    // stream offset put into packets so far
        uint64_t queued_offset = 0;  // stream offset of the end of the chunks
        uint64_t acked_offset = 0;   // stream offset acknowledged so far
        bool written_notice = true;
        bool blocked = false;  // flow control held it during this flush
        // Received bytes handed to the delegate, and those it gave back
        // through Consumed: the rest goes back to the connection's window
        // when the stream closes, since the connection is shared.
        uint64_t delivered = 0;
        uint64_t consumed = 0;
    };

    int SetUpTls();
    // ngtcp2's event log (qlog) is where it says which frames each packet
    // carried and which packets it declared lost: read for those two counts.
    void OnQlog(const char* data, size_t length);
    int WriteStreamPackets();
    // The next stream with bytes to put into packets, or -1.
    int64_t NextStreamToSend();
    void OnReadable();
    int FlushPackets();
    void NotifyWritten();
    void NotifyStreamsClosedByPeer();
    void ScheduleTimer();
    void OnTimer(uint64_t generation);
    void CheckIdleBeforeHandshake();
    void Fail(int liberr);
    // Marks the connection closed: no timer or datagram reaches it again.
    void StopEvents();
    void EndConnection(uint64_t error_code, int source);
    void SendConnectionClose(const ngtcp2_connection_close_error& error);
    int SendDatagram(const uint8_t* data, size_t length);

    std::shared_ptr<TaskRunner> runner_;
    QuicClientConfig config_;
    QuicClientDelegate* delegate_;
    int fd_ = -1;
    IPEndPoint peer_;
    IPEndPoint local_;
    std::unique_ptr<Tls> tls_;
    ngtcp2_conn* conn_ = nullptr;
    uint64_t connection_id_ = 0;
    bool handshake_done_ = false;
    bool closed_ = false;
    std::map<int64_t, Stream> streams_;
    int64_t last_sent_stream_ = -1;        // round robin among streams with data
    std::vector<int64_t> closed_by_peer_;  // told once ngtcp2 returned
    // Sent bytes of streams closed here, kept until ngtcp2 closes them.
    std::map<int64_t, std::deque<std::string>> retired_chunks_;
    int64_t last_receive_us_ = 0;
    uint64_t timer_generation_ = 0;
    int packets_written_ = 0;
    int stateless_resets_ = 0;
    int pings_sent_ = 0;
    int lost_packets_ = 0;
    QlogRecords qlog_;
    WeakPtrFactory<QuicClientConnection> weak_factory_{this};
};

}  // namespace netkit
