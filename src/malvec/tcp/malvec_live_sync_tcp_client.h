// The TCP stream client: a blocking TCP socket with time-outs for the RTMP
// library and the report sender. The socket lives on the "quic_network"
// thread for connecting and closing. Write and Recv run on the caller's
// own thread: the non-blocking socket call under the client's descriptor
// lock, and, when the socket cannot serve it yet (its buffer full, nothing
// received), a wait for readiness without the lock, then another try.
// Only when there is no descriptor (or writes still queued on the network
// thread, which keeps bytes in order) does a call post a task there and
// wait on an auto-reset event. Closing the descriptor takes the same lock
// and first wakes every waiting caller, so a caller never touches a
// closed or reused descriptor, and a close from another thread ends a
// blocked send or receive at once.
//
// Every wait is for its own request: connects carry a generation, writes
// and reads a sequence number, so a completion that arrives after its
// caller timed out (or a signal left from an earlier connection) never
// answers a later call. A new Connect starts a fresh connection record.
// Received bytes beyond a caller's capacity wait in the client for the next
// Recv; Write copies the caller's bytes before posting, so a late write
// task never reads the caller's buffer.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "malvec/live/malvec_live_net_client.h"
#include "netkit/event.h"
#include "netkit/tcp_client_socket.h"
#include "netkit/thread.h"
#include "netkit/weak_ptr.h"

namespace net {

// Keeps the socket's latest round-trip time and unacknowledged byte count.
class TcpMalvecWatherDebugger : public netkit::SocketPerformanceWatcher {
public:
    ~TcpMalvecWatherDebugger() override;
    bool ShouldNotifyUpdatedRTT() const override { return true; }
    void OnUpdatedRTTAvailable(int64_t rtt_us) override { rtt_us_ = rtt_us; }
    void OnUpdatedValue(int64_t value) override { value_ = value; }
    void OnConnectionChanged() override {}
    int64_t value() const { return value_; }

private:
    int64_t rtt_us_ = 0;
    int64_t value_ = 0;
};

}  // namespace net

namespace malvec {

class MalvecLiveSyncTcpClientImpl : public MalvecLiveSyncNetClient {
public:
    enum State { kIdle = 0, kConnecting = 1, kConnected = 2, kConnectFailed = 3, kClosed = 4 };

    MalvecLiveSyncTcpClientImpl(std::shared_ptr<netkit::TaskRunner> runner, bool no_delay,
                                int pending_write_length, int receive_buffer_size);
    // On the network thread (the context releases clients there).
    ~MalvecLiveSyncTcpClientImpl() override;

    int Connect(const char* host, uint16_t port, int64_t timeout_ms) override;
    int ComplexConnect(const std::vector<std::string>& addresses, int64_t timeout_ms) override;
    int Write(const char* data, int length, int64_t timeout_ms) override;
    int Recv(char* buffer, int capacity, int64_t timeout_ms) override;
    int64_t GetSendRate() override { return 0; }
    int64_t GetBytesInFlight() override;
    void CloseConn() override;
    void GetStatistics(std::map<std::string, std::string>* statistics) override;
    void GetConnectionInfo(uint64_t* connection_id, uint32_t* stream_id,
                           int* close_reason) override;
    int GetSystemError() override { return system_error_.load(); }

    int state() const { return state_.load(); }

    // Test seam: the next `count` writes of any TCP client fail with the
    // kit's reset code without touching the socket, as a write into a
    // connection the peer dropped does.
    static void FailWritesForTesting(int count);

private:
    struct PendingWrite {
        std::shared_ptr<netkit::IOBuffer> buffer;
        int length;
        uint64_t sequence;
    };

    void ConnectTask(const std::string& host, uint16_t port, uint64_t generation);
    // Keeps the socket's errno behind a failed result (network thread).
    void NoteSocketFailure(int result);
    void OnConnectComplete(const std::string& host, uint16_t port, uint64_t generation, int result);
    void WriteTask(PendingWrite write);
    void StartWrite(PendingWrite write);
    void OnWriteComplete(uint64_t sequence, int result);
    void ReadTask(uint64_t sequence);
    void OnReadComplete(int result, bool at_once);
    void CloseTask();
    void DropSocket();
    // Waits on `event` until `done` holds (checked under mutex_) or the
    // time-out passes; 0 only looks.
    template <typename Done>
    bool WaitFor(netkit::AutoResetEvent& event, int64_t timeout_ms, Done done);
    int TakeReceived(char* buffer, int capacity);  // with mutex_ held
    // The caller-thread attempts: a byte count or a kit code when the
    // socket answered at once; else ERR_IO_PENDING, with the descriptor in
    // *full_fd / *empty_fd when the caller should wait for it and try
    // again, or -1 when the network thread took the call over (a write
    // then counts as posted, under direct_mutex_, with its *sequence).
    int TryDirectWrite(const char* data, int length, uint64_t* sequence, int* full_fd);
    int TryDirectRecv(char* buffer, int capacity, int* empty_fd);  // with both locks held
    // Waits, without the locks, until `fd` is ready for `events`, the
    // descriptor is dropped, or a second passes; false once `deadline` (ms,
    // the kit's clock) has passed.
    bool WaitReady(int fd, short events, int64_t deadline);
    void SetDescriptor(int fd);

    std::atomic<int> state_{kIdle};
    // The errno of the last failed operation, whichever thread met it.
    std::atomic<int> system_error_{0};

    // The socket's descriptor for caller-thread sends and receives, and the
    // writes posted to the network thread that have not completed: callers
    // write directly only while that is 0. Taken before mutex_ when both
    // are held; the network thread never holds mutex_ while taking it.
    std::mutex direct_mutex_;
    int direct_fd_ = -1;
    unsigned writes_on_thread_ = 0;
    // Written when the descriptor is dropped: wakes callers waiting on it.
    int wake_fd_ = -1;

    // Shared between callers and the network thread, under mutex_.
    std::mutex mutex_;
    MalvecConnectionStatistics statistics_;
    uint64_t connect_generation_ = 0;
    uint64_t connect_done_generation_ = 0;
    int64_t connect_done_time_ = 0;
    uint64_t write_sequence_ = 0;
    uint64_t write_done_sequence_ = 0;
    int64_t write_done_time_ = 0;
    int write_result_ = 0;
    uint64_t read_sequence_ = 0;
    uint64_t read_wanted_sequence_ = 0;
    uint64_t read_done_sequence_ = 0;
    int64_t read_done_time_ = 0;
    int read_result_ = 0;
    std::string received_;  // bytes of the last read no caller took yet
    int64_t bytes_in_flight_ = 0;
    int last_read_error_ = 0;

    netkit::AutoResetEvent connect_done_;
    netkit::AutoResetEvent write_done_;
    netkit::AutoResetEvent read_done_;
    netkit::AutoResetEvent close_done_;

    const bool no_delay_;
    const int receive_buffer_size_;
    std::shared_ptr<netkit::TaskRunner> runner_;

    // Network thread only.
    std::shared_ptr<netkit::IOBuffer> read_buffer_;
    bool read_pending_ = false;
    bool write_pending_ = false;
    std::deque<PendingWrite> queued_writes_;
    net::TcpMalvecWatherDebugger* watcher_ = nullptr;  // owned by socket_
    std::unique_ptr<netkit::TcpClientSocket> socket_;

    netkit::WeakPtrFactory<MalvecLiveSyncTcpClientImpl> weak_factory_{this};
};

}  // namespace malvec
