// QUIC sessions shared by address. The factory keeps one session per server
// address (IP text and port): a client connecting to an address that has an
// open session gets a new stream on it at once, one that comes while the
// session's handshake runs waits for that handshake, and only otherwise does
// a new session start. A request is one client's claim on the factory; a
// second session handed to a request that already holds one is surplus and
// is closed as "unnecessary connection.".
//
// Everything here lives on the "quic_network" thread. Streams belong to
// their session and sessions to the factory; clients hold plain pointers to
// their stream and are told before it goes (OnClosed).
//
// Factory results: 0 an open session was given at once, -1 the request
// waits for a handshake, else the failure (-2 not an IP address, or a code
// of the network kit).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netkit/quic_client.h"
#include "netkit/thread.h"
#include "netkit/weak_ptr.h"

namespace net {

constexpr int kQuicSessionReady = 0;
constexpr int kQuicSessionPending = -1;
// The stream's own end, as a close reason, and the close sources.
constexpr int kQuicStreamClosedReason = -105;
constexpr int kQuicCloseSourceStream = 0;

// Close codes sent as application errors.
enum : uint64_t {
    kQuicNetError = 70,  // "user close." from a client, "net error" at teardown
    kQuicUnnecessaryConnection = 80,
};

struct QuicServerKey {
    std::string ip;
    uint16_t port = 0;
    // By port first, then by address text.
    bool operator<(const QuicServerKey& other) const {
        return port != other.port ? port < other.port : ip < other.ip;
    }
    bool operator==(const QuicServerKey& other) const {
        return port == other.port && ip == other.ip;
    }
    std::string ToString() const { return ip + ":" + std::to_string(port); }
};

class QuicMalvecClientSession;
class QuicMalvecSessionFactory;

// One bidirectional stream of a session, reporting to its delegate.
class QuicMalvecClientStream : public netkit::QuicStreamDelegate {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void OnStreamData(const char* data, size_t length) = 0;
        virtual void OnWritten() = 0;
        // The stream is gone: -105 and source 0 when the stream itself
        // ended, else the connection's error code and who closed it.
        virtual void OnClosed(int reason, int source) = 0;
    };

    QuicMalvecClientStream(QuicMalvecClientSession* session, int64_t id);
    int64_t id() const { return id_; }
    QuicMalvecClientSession* session() const { return session_; }
    void set_delegate(Delegate* delegate) { delegate_ = delegate; }
    // Queues bytes (no FIN): a byte count, or a kit error.
    int Write(const char* data, size_t length);
    // The delegate took `length` bytes: the peer may send as many more.
    void Consumed(size_t length);

    void OnStreamData(const char* data, size_t length) override;
    void OnWritten() override;
    void OnStreamClosed() override;
    // The connection ended: tells the delegate and forgets it.
    void OnConnectionClosed(int reason, int source);

private:
    friend class QuicMalvecClientSession;
    QuicMalvecClientSession* session_;
    int64_t id_;
    Delegate* delegate_ = nullptr;
};

class QuicMalvecClientSession : public netkit::QuicClientDelegate {
public:
    QuicMalvecClientSession(netkit::WeakPtr<QuicMalvecSessionFactory> factory,
                            std::shared_ptr<netkit::TaskRunner> runner, QuicServerKey key,
                            netkit::QuicClientConfig config);
    ~QuicMalvecClientSession() override;

    int Connect(const netkit::IPEndPoint& peer);
    void set_handshake_callback(std::function<void(int)> callback) {
        handshake_callback_ = std::move(callback);
    }
    // A new stream, or null when the session cannot open one.
    QuicMalvecClientStream* CreateStream();
    // Ends one stream; its delegate is told with -105 and source 0.
    void CloseStream(QuicMalvecClientStream* stream);
    // Sends CONNECTION_CLOSE; every stream's delegate is told with the code
    // and source 1, and the session leaves the factory.
    void CloseConnection(uint64_t error_code, const std::string& reason);
    bool connected() const { return connection_.handshake_done() && !connection_.closed(); }
    bool closed() const { return connection_.closed(); }
    size_t stream_count() const { return streams_.size(); }
    const QuicServerKey& key() const { return key_; }
    netkit::QuicFigures figures() const { return connection_.figures(); }
    netkit::QuicClientConnection& connection() { return connection_; }
    netkit::WeakPtr<QuicMalvecClientSession> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

    void OnHandshakeDone(int result) override;
    void OnClosed(uint64_t error_code, int source) override;

private:
    friend class QuicMalvecClientStream;
    // Takes the stream out of the session; the caller holds it from then.
    std::unique_ptr<QuicMalvecClientStream> TakeStream(int64_t id);
    void TellStreamsClosed(int reason, int source);
    void NotifyFactoryOfSessionClosedLater();

    netkit::WeakPtr<QuicMalvecSessionFactory> factory_;
    std::shared_ptr<netkit::TaskRunner> runner_;
    QuicServerKey key_;
    netkit::QuicClientConnection connection_;
    std::map<int64_t, std::unique_ptr<QuicMalvecClientStream>> streams_;
    std::function<void(int)> handshake_callback_;
    netkit::WeakPtrFactory<QuicMalvecClientSession> weak_factory_{this};
};

// One client's claim on the factory: the keys it asked for, the session it
// holds, and the callback that brings each job's result.
class QuicMalvecStreamRequest {
public:
    QuicMalvecStreamRequest(netkit::WeakPtr<QuicMalvecSessionFactory> factory,
                            std::function<void(int)> callback);
    // Cancels its waiting entries in the factory.
    ~QuicMalvecStreamRequest();
    QuicMalvecStreamRequest(const QuicMalvecStreamRequest&) = delete;
    QuicMalvecStreamRequest& operator=(const QuicMalvecStreamRequest&) = delete;

    void SetSession(QuicMalvecClientSession* session);
    QuicMalvecClientSession* session() const { return session_.get(); }
    // A new stream of the held session, or null.
    QuicMalvecClientStream* CreateStream();
    void AddKey(const QuicServerKey& key) { keys_.push_back(key); }
    const std::vector<QuicServerKey>& keys() const { return keys_; }
    void OnResult(int result) {
        if (callback_)
            callback_(result);
    }

private:
    netkit::WeakPtr<QuicMalvecSessionFactory> factory_;
    std::function<void(int)> callback_;
    std::vector<QuicServerKey> keys_;
    netkit::WeakPtr<QuicMalvecClientSession> session_;
};

class QuicMalvecSessionFactory {
public:
    explicit QuicMalvecSessionFactory(std::shared_ptr<netkit::TaskRunner> runner);
    // Closes every open session as on an error.
    ~QuicMalvecSessionFactory();
    QuicMalvecSessionFactory(const QuicMalvecSessionFactory&) = delete;
    QuicMalvecSessionFactory& operator=(const QuicMalvecSessionFactory&) = delete;

    // The session for `key`, configured by `config` when it must be made.
    int Create(const QuicServerKey& key, const netkit::QuicClientConfig& config,
               QuicMalvecStreamRequest* request);
    // Drops a request from every waiting list; a handshake left with no
    // request waiting is closed as unnecessary.
    void CancelRequest(QuicMalvecStreamRequest* request);
    // Removes a closed session and deletes it (later, never from inside
    // its own call).
    void RemoveSession(QuicMalvecClientSession* session);
    const std::shared_ptr<netkit::TaskRunner>& runner() const { return runner_; }
    size_t active_sessions() const { return active_.size(); }
    netkit::WeakPtr<QuicMalvecSessionFactory> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

private:
    struct Job {
        QuicMalvecClientSession* session = nullptr;
        std::vector<QuicMalvecStreamRequest*> waiting;
    };
    void OnJobDone(const QuicServerKey& key, int result);

    std::shared_ptr<netkit::TaskRunner> runner_;
    std::map<QuicMalvecClientSession*, std::unique_ptr<QuicMalvecClientSession>> sessions_;
    std::map<QuicServerKey, QuicMalvecClientSession*> active_;
    std::map<QuicServerKey, Job> jobs_;
    netkit::WeakPtrFactory<QuicMalvecSessionFactory> weak_factory_{this};
};

}  // namespace net
