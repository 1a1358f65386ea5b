// The QUIC stream client: a blocking client over the kit's QUIC connection,
// for the RTMP library and the report sender. Connections live on the
// "quic_network" thread; each public call posts a task there and waits for
// its own answer (connects carry a generation, writes a sequence number),
// so a late completion never answers a later call.
//
// Sessions come from the session factory, shared by address: two clients
// of one server share one QUIC connection, each on its own stream.
// ComplexConnect races the addresses of its list (at most
// kMaxQuicAddresses): the first at once, the second after one second, all
// others after three. The first to complete its handshake wins; one that
// completes later is closed as unnecessary. A new ComplexConnect starts a
// fresh connection record.
//
// Received bytes wait in the client until Recv takes them, and only then
// does the peer get its flow-control credit back, so the buffer holds at
// most the stream window.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "malvec/live/malvec_live_net_client.h"
#include "malvec/quic/quic_malvec_session.h"
#include "netkit/quic_client.h"
#include "netkit/thread.h"
#include "netkit/weak_ptr.h"

namespace malvec {

// Close codes the client sends as application errors.
enum : uint64_t {
    kQuicUserClose = net::kQuicNetError,
    kQuicUnnecessaryConnection = net::kQuicUnnecessaryConnection,
};

// Addresses one ComplexConnect tries; the rest of a longer list is dropped
// (each address is a socket and a handshake, all started by the third
// wave).
constexpr size_t kMaxQuicAddresses = 16;

// The connect result when the handshake completed but no stream opened.
constexpr int kQuicNoStream = 96;

// The QUIC version every session speaks, as the statistics name it.
constexpr int kQuicVersion1 = 1;

class MalvecLiveSyncQuicClientImpl : public MalvecLiveSyncNetClient,
                                     public net::QuicMalvecClientStream::Delegate {
public:
    enum State { kIdle = 0, kConnecting = 1, kConnected = 2, kConnectFailed = 3, kClosed = 4 };

    // `factory` lives on the network thread, as the client's work does.
    MalvecLiveSyncQuicClientImpl(std::shared_ptr<netkit::TaskRunner> runner,
                                 netkit::WeakPtr<net::QuicMalvecSessionFactory> factory,
                                 netkit::QuicClientConfig config,
                                 bool keep_session_on_close = false,
                                 std::shared_ptr<MalvecClientClock> clock = nullptr);
    // On the network thread (the context releases clients there).
    ~MalvecLiveSyncQuicClientImpl() override;

    int Connect(const char* host, uint16_t port, int64_t timeout_ms) override;
    int ComplexConnect(const std::vector<std::string>& addresses, int64_t timeout_ms) override;
    int Write(const char* data, int length, int64_t timeout_ms) override;
    int Recv(char* buffer, int capacity, int64_t timeout_ms) override;
    int64_t GetSendRate() override;
    int64_t GetBytesInFlight() override;
    void CloseConn() override;
    void GetStatistics(std::map<std::string, std::string>* statistics) override;
    void GetConnectionInfo(uint64_t* connection_id, uint32_t* stream_id,
                           int* close_reason) override;

    int state() const;

    // The stream's events (network thread).
    void OnStreamData(const char* data, size_t length) override;
    void OnWritten() override;
    void OnClosed(int reason, int source) override;

private:
    struct ServerEntry {
        int64_t start_time = 0;
        std::string ip;
        uint16_t port = 0;
    };

    // Network thread.
    void ConnectTask(uint64_t generation, std::vector<ServerEntry> servers, size_t index);
    // The factory's answer: false when the waves should stop.
    bool StartAttempt(uint64_t generation, size_t index);
    void OnConnectResult(uint64_t generation, int result);
    void ConnectFailed(int result);
    // With mutex_ held.
    void RecordUnconnectedLocked(int code);
    // A close came while attempts ran: they end, and the record says so.
    void CancelAttempts();
    // Whether a close came after the connect of `generation` began.
    bool Cancelled(uint64_t generation) const;
    // Closes this client's stream, or its whole session when no other
    // client shares it; the client hears nothing of it when `quietly`.
    void CloseOwnStream(bool quietly);
    void WriteTask(uint64_t sequence, std::string bytes);
    void HandNextWrite();
    void ConsumedTask(uint64_t generation, size_t length);
    void CloseTask();
    void ClosedHandling(int64_t reason, int source);
    void UpdateFigures();       // with mutex_ held
    void CopySessionFigures();  // with mutex_ held
    void DropStream();

    const std::shared_ptr<netkit::TaskRunner> runner_;
    const netkit::WeakPtr<net::QuicMalvecSessionFactory> factory_;
    const netkit::QuicClientConfig config_;
    const bool keep_session_on_close_;
    // The waits' and the waves' clock (the kit's unless a test gave one).
    const std::shared_ptr<MalvecClientClock> clock_;

    // Shared between callers and the network thread, under mutex_; cond_
    // wakes every waiter on any change.
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    int state_ = kIdle;
    MalvecConnectionStatistics statistics_;
    uint64_t connection_id_ = 0;
    uint32_t stream_id_ = 0;
    int64_t send_rate_ = 0;
    int64_t bytes_in_flight_ = 0;
    uint64_t generation_ = 0;
    uint64_t connect_done_generation_ = 0;
    // The last connect a close ended (CloseConn takes the current one).
    uint64_t cancelled_generation_ = 0;
    int64_t connect_done_time_ = 0;
    uint64_t write_sequence_ = 0;
    uint64_t write_done_sequence_ = 0;
    int64_t write_done_time_ = 0;
    int64_t data_time_ = 0;
    uint64_t close_sequence_ = 0;
    uint64_t close_done_sequence_ = 0;
    std::string received_;  // bounded by the stream window: see the top

    // Network thread only.
    uint64_t net_generation_ = 0;
    std::vector<ServerEntry> servers_;
    std::unique_ptr<net::QuicMalvecStreamRequest> request_;
    net::QuicMalvecClientStream* stream_ = nullptr;  // owned by its session
    bool attempts_running_ = false;                  // a connect's attempts await results
    size_t answered_ = 0;
    size_t tried_ = 0;
    struct PendingWrite {
        uint64_t sequence;
        std::string bytes;
    };
    std::deque<PendingWrite> pending_writes_;
    uint64_t handed_sequence_ = 0;  // the write the connection is sending
    bool write_in_flight_ = false;

    netkit::WeakPtrFactory<MalvecLiveSyncQuicClientImpl> weak_factory_{this};
};

}  // namespace malvec
