/*
 * A blocking TCP client whose calls run on the caller's thread while the socket object lives on a
 * task runner's network thread. Connect posts ConnectTask and waits on connect_done_ for its own
 * generation. Write and Recv first try a non-blocking send or recv on the descriptor that
 * SetDescriptor publishes under direct_mutex_, polling for readiness between tries; otherwise they
 * post WriteTask or ReadTask and wait for their sequence number. Completions record results under
 * mutex_ and signal the matching event, and CloseTask signals every event so all waiters return.
 * Whenever both locks are held, direct_mutex_ is taken first.
 */
#include "malvec/tcp/malvec_live_sync_tcp_client.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include "netkit/errors.h"
#include "netkit/log.h"
#include "netkit/time.h"

namespace net {

// Only logs; the socket that owns this watcher decides when it is released.
TcpMalvecWatherDebugger::~TcpMalvecWatherDebugger() {
    NETKIT_LOG(LOG_INFO, "TcpMalvecWatherDebugger released.");
}

}  // namespace net

namespace malvec {

namespace {
// The socket buffers set as soon as a connection is up.
constexpr int kSocketSendBuffer = 49152;
constexpr int kSocketReceiveBuffer = 65536;
// Writes posted behind one still pending on the socket; a caller blocks
// for each, so only callers that timed out build a queue.
constexpr size_t kMaxQueuedWrites = 64;

// Shared by every client instance in the process. StartWrite counts it down, and while it is
// positive TryDirectWrite does not send, so the forced failures come through the network-thread
// path.
std::atomic<int> g_failing_writes{0};
}  // namespace

// Replaces any count still left rather than adding to it.
void MalvecLiveSyncTcpClientImpl::FailWritesForTesting(int count) {
    g_failing_writes.store(count);
}

// pending_write_length is ignored. A non-positive receive_buffer_size falls back to 16384.
// read_buffer_ is built from receive_buffer_size_, which is declared earlier in the class, so it
// already holds the defaulted size.
MalvecLiveSyncTcpClientImpl::MalvecLiveSyncTcpClientImpl(std::shared_ptr<netkit::TaskRunner> runner,
                                                         bool no_delay,
                                                         int /*pending_write_length*/,
                                                         int receive_buffer_size)
    : no_delay_(no_delay),
      receive_buffer_size_(receive_buffer_size > 0 ? receive_buffer_size : 16384),
      runner_(std::move(runner)),
      read_buffer_(std::make_shared<netkit::IOBuffer>(receive_buffer_size_)) {
    // If eventfd fails, wake_fd_ stays negative: SetDescriptor then skips the wake-up and
    // WaitReady polls only the socket.
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Invalidating first turns any task or socket callback still queued for this client into a no-op
// before the socket is dropped.
MalvecLiveSyncTcpClientImpl::~MalvecLiveSyncTcpClientImpl() {
    weak_factory_.InvalidateWeakPtrs();
    DropSocket();
    if (wake_fd_ >= 0)
        close(wake_fd_);
}

template <typename Done>
bool MalvecLiveSyncTcpClientImpl::WaitFor(netkit::AutoResetEvent& event, int64_t timeout_ms,
                                          Done done) {
    // A non-positive time-out gives a deadline of now, so the predicate is checked once. The loop
    // re-checks after every wake because the auto-reset event may have been signalled for another
    // request. With a 500 ms time-out and a signal for an older sequence at 100 ms, the check
    // fails and it waits about 400 ms more.
    int64_t deadline = netkit::NowMillis() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (done())
                return true;
        }
        int64_t left = deadline - netkit::NowMillis();
        if (left <= 0)
            return false;
        event.TimedWait(left);
    }
}

int MalvecLiveSyncTcpClientImpl::Connect(const char* host, uint16_t port, int64_t timeout_ms) {
    std::string host_text = host ? host : "";
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // ConnectTask and OnConnectComplete compare against this counter, so work for an older
        // Connect is dropped.
        generation = ++connect_generation_;
        statistics_ = MalvecConnectionStatistics();
        write_result_ = 0;
        read_result_ = 0;
        received_.clear();
        system_error_.store(0);
        // A read the last connection left waiting ends with it.
        read_wanted_sequence_ = read_done_sequence_ = read_sequence_;
    }
    // Clears signals left over from an earlier connection. The waits still re-check their
    // predicates, so a leftover signal would only cost an extra loop.
    connect_done_.Reset();
    write_done_.Reset();
    read_done_.Reset();
    close_done_.Reset();
    // Write and Recv refuse to run until OnConnectComplete stores kConnected.
    state_.store(kConnecting);
    // The task holds only a weak pointer. A missing runner, or one that refuses the task, fails
    // the connect at once without waiting.
    if (!runner_ || !runner_->PostTask("Connect", [weak = weak_factory_.GetWeakPtr(), host_text,
                                                   port, generation] {
            if (auto* self = weak.get())
                self->ConnectTask(host_text, port, generation);
        })) {
        state_.store(kConnectFailed);
        return kZVCTransportNotConnected;
    }
    int64_t started = netkit::NowMillis();
    bool closed = false;
    // A CloseConn that lands during the connect sets conn_close_time, which ends this wait as not
    // connected.
    bool done = WaitFor(connect_done_, timeout_ms, [&] {
        closed = statistics_.conn_close_time != 0;
        return connect_done_generation_ >= generation || closed;
    });
    if (!done) {
        int64_t since;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The milliseconds since the last connect completed, or -1 if none has; it is logged
            // next to this call's elapsed time.
            since = connect_done_time_ ? netkit::NowMillis() - connect_done_time_ : -1;
        }
        NETKIT_LOG(LOG_ERROR, "tcp connect blocking timeout: %lld|%lld",
                   static_cast<long long>(netkit::NowMillis() - started),
                   static_cast<long long>(since));
        return kZVCTransportWaitTimedOut;
    }
    if (closed)
        return kZVCTransportNotConnected;
    std::lock_guard<std::mutex> lock(mutex_);
    // 0 on success; otherwise the kit's or the transport's error code stored by OnConnectComplete.
    return statistics_.conn_errcode;
}

// Only the first entry with exactly one colon is tried, and its result is returned even on
// failure. Entries with no colon or several colons are logged and skipped. For example, "h:1935"
// gives host "h" and port 1935. strtol yields 0 for a port that is not a number, and the cast
// truncates 70000 to 4464.
int MalvecLiveSyncTcpClientImpl::ComplexConnect(const std::vector<std::string>& addresses,
                                                int64_t timeout_ms) {
    for (const auto& entry : addresses) {
        size_t colon = entry.find(':');
        if (colon == std::string::npos || entry.find(':', colon + 1) != std::string::npos) {
            NETKIT_LOG(LOG_ERROR, "quic log: ip_port_list has wrong format");
            continue;
        }
        long port = strtol(entry.c_str() + colon + 1, nullptr, 10);
        return Connect(entry.substr(0, colon).c_str(), static_cast<uint16_t>(port), timeout_ms);
    }
    return kZVCTransportNoAddress;
}

// Resets writes_on_thread_ because writes counted against the old socket must not hold back direct
// writes on a new one. A negative fd writes to the eventfd, making it readable so every poll in
// WaitReady returns. A real fd reads the counter to drain it, so later polls wait again.
void MalvecLiveSyncTcpClientImpl::SetDescriptor(int fd) {
    std::lock_guard<std::mutex> direct(direct_mutex_);
    direct_fd_ = fd;
    writes_on_thread_ = 0;
    if (wake_fd_ < 0)
        return;
    uint64_t count = 1;
    if (fd < 0) {
        // Callers waiting on the old descriptor wake and find it gone.
        ssize_t written = write(wake_fd_, &count, sizeof(count));
        (void)written;
    } else {
        ssize_t taken = read(wake_fd_, &count, sizeof(count));
        (void)taken;
    }
}

// Runs on the network thread. The descriptor is withdrawn under direct_mutex_ before Disconnect,
// so no caller is inside send or recv on it when it closes. The pending flags and the queue are
// cleared so the next socket starts with none.
void MalvecLiveSyncTcpClientImpl::DropSocket() {
    // No caller may send on the descriptor once it is closed below.
    SetDescriptor(-1);
    if (socket_)
        socket_->Disconnect();
    socket_.reset();
    watcher_ = nullptr;
    read_pending_ = false;
    write_pending_ = false;
    queued_writes_.clear();
}

void MalvecLiveSyncTcpClientImpl::ConnectTask(const std::string& host, uint16_t port,
                                              uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stale task returns without completing anything; the newer Connect's caller waits on
        // its own generation.
        if (generation != connect_generation_)
            return;  // a later Connect took over
        statistics_.ip = host;
        statistics_.port = port;
        statistics_.start_time = netkit::NowMillis();
    }
    // Any socket from an earlier connect is dropped before the new one is built.
    DropSocket();
    netkit::IPEndPoint endpoint;
    if (!netkit::IPEndPoint::FromString(host, port, &endpoint)) {
        NETKIT_LOG(LOG_INFO, "tcp connect ipaddress invalid result: %d ipport: %s:%u",
                   kZVCTransportNoAddress, host.c_str(), port);
        // An unparsable host completes at once with kZVCTransportNoAddress; OnConnectComplete
        // skips its own log for that code.
        OnConnectComplete(host, port, generation, kZVCTransportNoAddress);
        return;
    }
    // watcher_ is a borrowed pointer into the watcher that the socket takes over; DropSocket
    // clears it along with the socket.
    auto watcher = std::make_unique<net::TcpMalvecWatherDebugger>();
    watcher_ = watcher.get();
    socket_.reset(new netkit::TcpClientSocket({endpoint}, std::move(watcher)));
    auto weak = weak_factory_.GetWeakPtr();
    int result = socket_->Connect([weak, host, port, generation](int r) {
        if (auto* self = weak.get()) {
            self->NoteSocketFailure(r);
            self->OnConnectComplete(host, port, generation, r);
        }
    });
    // A result other than ERR_IO_PENDING is synchronous: the callback will not run, so completion
    // is reported here.
    if (result != netkit::ERR_IO_PENDING) {
        NoteSocketFailure(result);
        OnConnectComplete(host, port, generation, result);
    }
}

// Only negative results are kept, and only while a socket exists to ask for its errno.
void MalvecLiveSyncTcpClientImpl::NoteSocketFailure(int result) {
    if (result < 0 && socket_)
        system_error_.store(socket_->system_error());
}

void MalvecLiveSyncTcpClientImpl::OnConnectComplete(const std::string& host, uint16_t port,
                                                    uint64_t generation, int result) {
    // Before mutex_ (the descriptor lock is never taken under it), and
    // before the state turns connected, so the first write can go direct.
    // A stale or closed connection's descriptor is dropped by the task
    // that made it stale.
    if (result == 0 && socket_)
        SetDescriptor(socket_->descriptor());
    std::unique_lock<std::mutex> lock(mutex_);
    // A stale or closed connection returns without signalling, so the newer or closing call's
    // waiters are not answered by it.
    if (generation != connect_generation_ || statistics_.conn_close_time != 0)
        return;
    // The buffer and no-delay options are applied only once the socket is connected, before
    // callers can see kConnected.
    if (result == 0 && socket_) {
        socket_->SetSendBufferSize(kSocketSendBuffer);
        socket_->SetReceiveBufferSize(kSocketReceiveBuffer);
        socket_->SetNoDelay(no_delay_);
        state_.store(kConnected);
    } else {
        state_.store(kConnectFailed);
    }
    statistics_.conn_errcode = result;
    statistics_.end_time = netkit::NowMillis();
    connect_done_generation_ = generation;
    connect_done_time_ = netkit::NowMillis();
    lock.unlock();
    if (result != kZVCTransportNoAddress)
        NETKIT_LOG(LOG_INFO, "tcp connect result: %d ipport: %s:%u", result, host.c_str(), port);
    connect_done_.Signal();
}

// Returns whatever one direct send managed, which may be fewer than length bytes; a posted write
// returns its completion result. A data-less call returns 0 without touching the socket.
int MalvecLiveSyncTcpClientImpl::Write(const char* data, int length, int64_t timeout_ms) {
    if (state_.load() != kConnected)
        return kZVCTransportNotConnected;
    if (!data || length <= 0)
        return 0;
    int64_t started = netkit::NowMillis();
    uint64_t sequence = 0;
    for (;;) {
        int full_fd = -1;
        int direct = TryDirectWrite(data, length, &sequence, &full_fd);
        if (direct != netkit::ERR_IO_PENDING)
            return direct;
        if (full_fd < 0)
            break;  // posted to the network thread
        // With a 3000 ms time-out and a full buffer, each pass polls for at most 1000 ms and then
        // retries the send, until 3000 ms have passed since the start.
        if (!WaitReady(full_fd, POLLOUT, started + timeout_ms)) {
            NETKIT_LOG(LOG_ERROR, "tcp write data blocking timeout: %lld|%lld",
                       static_cast<long long>(netkit::NowMillis() - started), -1LL);
            return kZVCTransportWaitTimedOut;
        }
    }
    bool closed = false;
    // Done once the network thread has reported a write with this sequence or a later one, or the
    // connection has been closed.
    bool done = WaitFor(write_done_, timeout_ms, [&] {
        closed = statistics_.conn_close_time != 0;
        return write_done_sequence_ >= sequence || closed;
    });
    std::lock_guard<std::mutex> lock(mutex_);
    if (!done) {
        NETKIT_LOG(
            LOG_ERROR, "tcp write data blocking timeout: %lld|%lld",
            static_cast<long long>(netkit::NowMillis() - started),
            static_cast<long long>(write_done_time_ ? netkit::NowMillis() - write_done_time_ : -1));
        return kZVCTransportWaitTimedOut;
    }
    return closed ? kZVCTransportNotConnected : write_result_;
}

int MalvecLiveSyncTcpClientImpl::TryDirectWrite(const char* data, int length, uint64_t* sequence,
                                                int* full_fd) {
    std::lock_guard<std::mutex> direct(direct_mutex_);
    // The test seam's failures come from the network thread's road.
    if (direct_fd_ >= 0 && writes_on_thread_ == 0 && g_failing_writes.load() <= 0) {
        ssize_t n =
            send(direct_fd_, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        // Any error other than would-block or an interruption is final: its errno is kept and
        // mapped to a kit code.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            system_error_.store(errno);
            return netkit::MapSystemError(errno);
        }
        // Full: the caller waits for room itself and tries again.
        *full_fd = direct_fd_;
        return netkit::ERR_IO_PENDING;
    }
    // Not ours to touch (no socket yet or any more, or writes still queued
    // there): the network thread writes. Posted under the lock, so that the
    // next caller sees the write waiting and queues behind it.
    PendingWrite write{std::make_shared<netkit::IOBuffer>(length), length, 0};
    memcpy(write.buffer->data(), data, length);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Sequence numbers come from mutex_ because Write's wait compares them with
        // write_done_sequence_ under that lock.
        write.sequence = ++write_sequence_;
    }
    *sequence = write.sequence;
    // Counted under direct_mutex_ and only decremented by OnWriteComplete, so every later caller
    // also posts until the network thread has finished.
    ++writes_on_thread_;
    runner_->PostTask("Write", [weak = weak_factory_.GetWeakPtr(), write] {
        if (auto* self = weak.get())
            self->WriteTask(write);
    });
    return netkit::ERR_IO_PENDING;
}

// Returns false only when the deadline has already passed. Otherwise it waits up to min(left,
// 1000) ms and returns true whatever poll reported, and the caller simply tries again. The
// one-second cap bounds how long a stale descriptor number is watched.
bool MalvecLiveSyncTcpClientImpl::WaitReady(int fd, short events, int64_t deadline) {
    int64_t left = deadline - netkit::NowMillis();
    if (left <= 0)
        return false;
    // The descriptor may be closed (and its number reused) once the lock is
    // let go: the wake-up descriptor, written before any close, ends the
    // wait, and the caller looks at the client's descriptor again under the
    // lock before it uses one.
    struct pollfd watched[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    poll(watched, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    return true;
}

// While a socket write is in flight, up to 64 writes wait here. The 65th fails at once with
// ERR_INSUFFICIENT_RESOURCES.
void MalvecLiveSyncTcpClientImpl::WriteTask(PendingWrite write) {
    if (write_pending_) {
        if (queued_writes_.size() >= kMaxQueuedWrites) {
            OnWriteComplete(write.sequence, netkit::ERR_INSUFFICIENT_RESOURCES);
            return;
        }
        queued_writes_.push_back(std::move(write));
        return;
    }
    StartWrite(std::move(write));
}

void MalvecLiveSyncTcpClientImpl::StartWrite(PendingWrite write) {
    // The compare-exchange takes one from the count only while it is positive, and failing keeps
    // the value seen before. With a count of 2, the first write sees 2 and fails, the second sees
    // 1 and fails, and the third sees 0 and goes to the socket.
    int failing = g_failing_writes.load();
    while (failing > 0 && !g_failing_writes.compare_exchange_weak(failing, failing - 1)) {
    }
    if (failing > 0) {
        OnWriteComplete(write.sequence, netkit::ERR_CONNECTION_RESET);
        return;
    }
    if (!socket_) {
        OnWriteComplete(write.sequence, netkit::ERR_SOCKET_NOT_CONNECTED);
        return;
    }
    uint64_t sequence = write.sequence;
    auto weak = weak_factory_.GetWeakPtr();
    int result = socket_->Write(write.buffer, write.length, [weak, sequence](int r) {
        if (auto* self = weak.get()) {
            self->NoteSocketFailure(r);
            self->OnWriteComplete(sequence, r);
        }
    });
    // write_pending_ sends later writes to the queue until this write's callback runs.
    if (result == netkit::ERR_IO_PENDING) {
        write_pending_ = true;
        return;
    }
    NoteSocketFailure(result);
    OnWriteComplete(sequence, result);
}

void MalvecLiveSyncTcpClientImpl::OnWriteComplete(uint64_t sequence, int result) {
    // writes_on_thread_ is lowered under direct_mutex_ alone, before mutex_, keeping the lock
    // order. Once it reaches 0, callers may send directly again.
    write_pending_ = false;
    {
        std::lock_guard<std::mutex> direct(direct_mutex_);
        if (writes_on_thread_ > 0)
            --writes_on_thread_;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        write_result_ = result;
        write_done_sequence_ = sequence;
        write_done_time_ = netkit::NowMillis();
        if (watcher_)
            bytes_in_flight_ = watcher_->value();
    }
    write_done_.Signal();
    // The next queued write starts only after this completion is published, so writes reach the
    // socket one at a time in queue order.
    if (!queued_writes_.empty()) {
        PendingWrite next = std::move(queued_writes_.front());
        queued_writes_.pop_front();
        StartWrite(std::move(next));
    }
}

// With 100 bytes held and a capacity of 40, it copies and returns 40 and keeps 60 for the next
// Recv.
int MalvecLiveSyncTcpClientImpl::TakeReceived(char* buffer, int capacity) {
    int n = static_cast<int>(std::min<size_t>(received_.size(), static_cast<size_t>(capacity)));
    memcpy(buffer, received_.data(), n);
    received_.erase(0, n);
    return n;
}

int MalvecLiveSyncTcpClientImpl::Recv(char* buffer, int capacity, int64_t timeout_ms) {
    if (state_.load() != kConnected)
        return kZVCTransportNotConnected;
    if (!buffer || capacity <= 0)
        return 0;
    int64_t started = netkit::NowMillis();
    uint64_t sequence;
    for (;;) {
        int empty_fd = -1;
        {
            std::lock_guard<std::mutex> direct(direct_mutex_);
            std::lock_guard<std::mutex> lock(mutex_);
            // Leftover bytes are served before the socket so that they stay in stream order; a
            // close ends the call first.
            if (statistics_.conn_close_time != 0)
                return kZVCTransportNotConnected;
            if (!received_.empty())
                return TakeReceived(buffer, capacity);
            int result = TryDirectRecv(buffer, capacity, &empty_fd);
            if (result != netkit::ERR_IO_PENDING)
                return result;
            // A sequence is taken only when there is no descriptor or a posted read is still
            // unanswered, meaning the network thread must read.
            if (empty_fd < 0)
                sequence = ++read_sequence_;
        }
        if (empty_fd < 0)
            break;  // the network thread reads
        if (!WaitReady(empty_fd, POLLIN, started + timeout_ms)) {
            NETKIT_LOG(LOG_ERROR, "tcp read data blocking timeout: %lld|%lld",
                       static_cast<long long>(netkit::NowMillis() - started), -1LL);
            return kZVCTransportWaitTimedOut;
        }
    }
    // Posted after both locks are released. A direct recv that returns 0 (the peer closed) is
    // passed through as 0.
    runner_->PostTask("Recv", [weak = weak_factory_.GetWeakPtr(), sequence] {
        if (auto* self = weak.get())
            self->ReadTask(sequence);
    });
    bool done = WaitFor(read_done_, timeout_ms, [&] {
        return read_done_sequence_ >= sequence || statistics_.conn_close_time != 0;
    });
    std::lock_guard<std::mutex> lock(mutex_);
    if (!done) {
        NETKIT_LOG(
            LOG_ERROR, "tcp read data blocking timeout: %lld|%lld",
            static_cast<long long>(netkit::NowMillis() - started),
            static_cast<long long>(read_done_time_ ? netkit::NowMillis() - read_done_time_ : -1));
        return kZVCTransportWaitTimedOut;
    }
    if (statistics_.conn_close_time != 0)
        return kZVCTransportNotConnected;
    if (!received_.empty())
        return TakeReceived(buffer, capacity);
    return read_result_;
}

int MalvecLiveSyncTcpClientImpl::TryDirectRecv(char* buffer, int capacity, int* empty_fd) {
    // Only while no read waits on the network thread: its bytes come first.
    if (direct_fd_ < 0 || read_done_sequence_ != read_sequence_)
        return netkit::ERR_IO_PENDING;
    ssize_t n = recv(direct_fd_, buffer, static_cast<size_t>(capacity), MSG_DONTWAIT);
    if (n >= 0)
        return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        *empty_fd = direct_fd_;
        return netkit::ERR_IO_PENDING;
    }
    system_error_.store(errno);
    // Kept for GetConnectionInfo, which reports it as the close reason.
    last_read_error_ = netkit::MapSystemError(errno);
    return last_read_error_;
}

void MalvecLiveSyncTcpClientImpl::ReadTask(uint64_t sequence) {
    bool ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Raised to the newest caller's sequence, so a single completion answers every read
        // waiting up to it.
        if (sequence > read_wanted_sequence_)
            read_wanted_sequence_ = sequence;
        // A read that completed after its caller gave up left its bytes.
        ready = !received_.empty();
    }
    if (ready) {
        // Bytes left by a read whose caller gave up answer at once. The positive result only marks
        // success, and OnReadComplete keeps those bytes because received_ is not empty.
        OnReadComplete(static_cast<int>(1), false);
        return;
    }
    // The completion of the read already in flight sets read_done_sequence_ to
    // read_wanted_sequence_, which now covers this sequence.
    if (read_pending_)
        return;  // its completion answers the newest caller
    if (!socket_) {
        OnReadComplete(netkit::ERR_SOCKET_NOT_CONNECTED, true);
        return;
    }
    auto weak = weak_factory_.GetWeakPtr();
    int result = socket_->Read(read_buffer_, receive_buffer_size_, [weak](int r) {
        if (auto* self = weak.get()) {
            self->NoteSocketFailure(r);
            self->OnReadComplete(r, false);
        }
    });
    if (result == netkit::ERR_IO_PENDING) {
        read_pending_ = true;
        return;
    }
    NoteSocketFailure(result);
    OnReadComplete(result, true);
}

// Fills received_ only when it is empty, so bytes no caller has taken yet are kept. Synchronous
// failures are also stored in last_read_error_; failures from the socket callback go only to
// read_result_.
void MalvecLiveSyncTcpClientImpl::OnReadComplete(int result, bool at_once) {
    read_pending_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (result > 0 && received_.empty())
            received_.assign(read_buffer_->data(), result);
        if (at_once && result < 0)
            last_read_error_ = result;
        read_result_ = result;
        read_done_sequence_ = read_wanted_sequence_;
        read_done_time_ = netkit::NowMillis();
    }
    read_done_.Signal();
}

// Blocks with no time-out until CloseTask has run on the network thread. If the runner refuses the
// task, it returns without waiting.
void MalvecLiveSyncTcpClientImpl::CloseConn() {
    if (!runner_)
        return;
    bool posted = runner_->PostTask("CloseConn", [weak = weak_factory_.GetWeakPtr()] {
        if (auto* self = weak.get())
            self->CloseTask();
    });
    NETKIT_LOG(LOG_INFO, "closing tcp connection.");
    if (posted)
        close_done_.Wait();
    NETKIT_LOG(LOG_INFO, "close tcp connection completed.");
}

void MalvecLiveSyncTcpClientImpl::CloseTask() {
    // The state is stored before anything is dropped, so new Write and Recv calls return not
    // connected at once.
    state_.store(kClosed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A non-zero conn_close_time is what every wait predicate checks. Setting it before the
        // signals below makes each woken waiter return not connected.
        statistics_.conn_close_time = netkit::NowMillis();
        received_.clear();
    }
    DropSocket();
    connect_done_.Signal();
    write_done_.Signal();
    read_done_.Signal();
    close_done_.Signal();
}

// SIOCOUTQ reports the bytes in the socket's send queue that are not yet acknowledged. Without a
// descriptor, or when the ioctl fails, the value last taken from the watcher is returned.
int64_t MalvecLiveSyncTcpClientImpl::GetBytesInFlight() {
    // Writes from the callers' threads tell no watcher: ask the socket.
    std::lock_guard<std::mutex> direct(direct_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    int unacknowledged = 0;
    if (direct_fd_ >= 0 && ioctl(direct_fd_, SIOCOUTQ, &unacknowledged) == 0)
        bytes_in_flight_ = unacknowledged;
    return bytes_in_flight_;
}

void MalvecLiveSyncTcpClientImpl::GetStatistics(std::map<std::string, std::string>* statistics) {
    // A null map is ignored.
    if (!statistics)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    statistics_.Fill(statistics);
}

// Only close_reason is filled, from last_read_error_; the other outputs are left as they are.
void MalvecLiveSyncTcpClientImpl::GetConnectionInfo(uint64_t*, uint32_t*, int* close_reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (close_reason)
        *close_reason = last_read_error_;
}

}  // namespace malvec
