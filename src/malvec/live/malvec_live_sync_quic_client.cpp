/*
 * Turns the blocking Connect, Write, Recv and CloseConn calls made on a caller's thread into tasks
 * on the network thread, and passes results back through mutex_-guarded fields and cond_. Each
 * blocking call raises a generation or sequence counter under mutex_, posts a task carrying it,
 * and waits on the clock until the network side raises the matching done counter or records a
 * close. Network-side members (stream_, servers_, request_, pending_writes_, net_generation_) are
 * used by posted tasks, stream callbacks and the destructor. Connecting tries up to
 * kMaxQuicAddresses addresses in waves, and the first stream to open wins. Every posted task holds
 * a weak pointer, so it does nothing once the client is gone.
 */
#include "malvec/live/malvec_live_sync_quic_client.h"

#include <cstring>

#include "netkit/errors.h"
#include "netkit/log.h"
#include "netkit/time.h"

namespace malvec {

namespace {
// Delays of the second and of the remaining connect waves, and what the
// blocking wait adds for them.
constexpr int64_t kSecondWaveMs = 1000;
constexpr int64_t kThirdWaveMs = 2000;
// This value replaces a zero timeout outright, with no wave allowance added, whatever the number
// of addresses.
constexpr int64_t kDefaultConnectWaitMs = 4000;
// Writes queued behind the one the connection is sending; a caller blocks
// for each, so only callers that timed out build a queue.
constexpr size_t kMaxQueuedWrites = 64;

// The clock used when the config gives none. It waits in real milliseconds with
// std::condition_variable::wait_for and posts through the runner's own delayed tasks.
class KitClock : public MalvecClientClock {
public:
    int64_t NowMillis() override { return netkit::NowMillis(); }
    bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, int64_t wait_ms,
                 const std::function<bool()>& ready) override {
        return cond.wait_for(lock, std::chrono::milliseconds(wait_ms), ready);
    }
    bool PostDelayedTask(const std::shared_ptr<netkit::TaskRunner>& runner, const char* location,
                         std::function<void()> task, int64_t delay_ms) override {
        return runner->PostDelayedTask(location, std::move(task), delay_ms);
    }
};
}  // namespace

// A null clock becomes a KitClock. Nothing is posted until the first connect.
MalvecLiveSyncQuicClientImpl::MalvecLiveSyncQuicClientImpl(
    std::shared_ptr<netkit::TaskRunner> runner,
    netkit::WeakPtr<net::QuicMalvecSessionFactory> factory, netkit::QuicClientConfig config,
    bool keep_session_on_close, std::shared_ptr<MalvecClientClock> clock)
    : runner_(std::move(runner)),
      factory_(std::move(factory)),
      config_(std::move(config)),
      keep_session_on_close_(keep_session_on_close),
      clock_(clock ? std::move(clock) : std::make_shared<KitClock>()) {}

// Weak pointers are invalidated first, so no queued task or request callback reaches this object
// afterwards. Closing quietly detaches the delegate, so the stream does not call OnClosed on an
// object being destroyed.
MalvecLiveSyncQuicClientImpl::~MalvecLiveSyncQuicClientImpl() {
    weak_factory_.InvalidateWeakPtrs();
    CloseOwnStream(true);
    // Cancels what still waits in the factory.
    request_.reset();
}

int MalvecLiveSyncQuicClientImpl::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// A null host becomes an empty IP. Host "h" with port 443 becomes the single entry "h*443".
int MalvecLiveSyncQuicClientImpl::Connect(const char* host, uint16_t port, int64_t timeout_ms) {
    std::string entry = std::string(host ? host : "") + "*" + std::to_string(port);
    return ComplexConnect({entry}, timeout_ms);
}

int MalvecLiveSyncQuicClientImpl::ComplexConnect(const std::vector<std::string>& addresses,
                                                 int64_t timeout_ms) {
    // Each entry must hold exactly one '*'. Entries with none or with two are logged and skipped.
    // A port that is non-numeric or outside 1..65535 becomes 0, but the entry is still kept.
    // Well-formed entries beyond kMaxQuicAddresses are only counted as surplus.
    std::vector<ServerEntry> servers;
    size_t surplus = 0;
    for (const auto& entry : addresses) {
        size_t star = entry.find('*');
        if (star == std::string::npos || entry.find('*', star + 1) != std::string::npos) {
            NETKIT_LOG(LOG_ERROR, "quic log: ip_port_list has wrong format");
            continue;
        }
        ServerEntry server;
        server.ip = entry.substr(0, star);
        long port = strtol(entry.c_str() + star + 1, nullptr, 10);
        server.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
        if (servers.size() >= kMaxQuicAddresses) {
            surplus++;
            continue;
        }
        servers.push_back(std::move(server));
    }
    if (surplus > 0)
        NETKIT_LOG(LOG_ERROR, "quic log: ip_port_list has %zu more addresses than the %zu tried",
                   surplus, kMaxQuicAddresses);
    // Returns with nothing reset and no task posted.
    if (servers.empty())
        return kZVCTransportNoAddress;

    // The wait grows by the delays before the later waves start. With a timeout of 5000: one
    // address gives 5000, two give 6000, three or more give 8000.
    int64_t wait_ms = timeout_ms;
    if (wait_ms == 0)
        wait_ms = kDefaultConnectWaitMs;
    else if (servers.size() == 2)
        wait_ms += kSecondWaveMs;
    else if (servers.size() >= 3)
        wait_ms += kSecondWaveMs + kThirdWaveMs;

    // The new generation is taken and the record is cleared in one locked step. Results and waves
    // tagged with an older generation are then dropped.
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = ++generation_;
        statistics_ = MalvecConnectionStatistics();
        connection_id_ = 0;
        stream_id_ = 0;
        received_.clear();
        state_ = kConnecting;
    }
    bool posted = runner_ && runner_->PostTask("ComplexConnect", [weak = weak_factory_.GetWeakPtr(),
                                                                  generation, servers] {
        if (auto* self = weak.get())
            self->ConnectTask(generation, servers, 0);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    // The post fails when there is no runner or the runner refuses the task. The connect is then
    // marked failed at once.
    if (!posted) {
        state_ = kConnectFailed;
        return kZVCTransportNotConnected;
    }
    int64_t started = clock_->NowMillis();
    // A close from another thread ends the wait at once, whatever the
    // attempts' own limits.
    bool done = clock_->WaitFor(cond_, lock, wait_ms, [&] {
        return connect_done_generation_ >= generation || cancelled_generation_ >= generation;
    });
    // On a time-out the state stays kConnecting and the attempts go on running on the network
    // thread. The second logged figure is the time since the last connect finished, or 0 if none
    // has.
    if (!done) {
        int64_t now = clock_->NowMillis();
        NETKIT_LOG(LOG_ERROR, "quic connect blocking timeout: %lld|%lld",
                   static_cast<long long>(now - started),
                   static_cast<long long>(connect_done_time_ ? now - connect_done_time_ : 0));
        return kZVCTransportWaitTimedOut;
    }
    // Woken by CloseConn rather than by a result. kConnecting turns into kClosed, and any state
    // the network thread has already set is kept.
    if (connect_done_generation_ < generation) {
        if (state_ == kConnecting)
            state_ = kClosed;
        NETKIT_LOG(LOG_ERROR, "quic connect ended by close after %lld ms",
                   static_cast<long long>(clock_->NowMillis() - started));
        return kZVCTransportNotConnected;
    }
    // This is 0 on success. After a full failure it is the result of the last attempt that
    // answered.
    return statistics_.conn_errcode;
}

// A generation counts as cancelled once CloseConn has set cancelled_generation_ to it or to a
// later one. A connect started after that close gets a higher generation and is not cancelled.
bool MalvecLiveSyncQuicClientImpl::Cancelled(uint64_t generation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_generation_ >= generation;
}

// Only forgets the stream and any queued writes. It does not close anything on the session.
void MalvecLiveSyncQuicClientImpl::DropStream() {
    stream_ = nullptr;
    pending_writes_.clear();
    write_in_flight_ = false;
}

// When quiet, the delegate is detached and the stream dropped first, so no OnClosed follows.
// Otherwise stream_ stays, and OnClosed records the close. The whole connection is closed only
// when this is the session's last stream and keep_session_on_close_ is false.
void MalvecLiveSyncQuicClientImpl::CloseOwnStream(bool quietly) {
    if (!stream_)
        return;
    net::QuicMalvecClientStream* stream = stream_;
    net::QuicMalvecClientSession* session = stream->session();
    if (quietly) {
        stream->set_delegate(nullptr);
        DropStream();
    }
    if (session->stream_count() == 1 && !keep_session_on_close_) {
        NETKIT_LOG(LOG_INFO, "quic close connection on Session.");
        session->CloseConnection(kQuicUserClose, "user close.");
    } else {
        NETKIT_LOG(LOG_INFO, "quic close stream cause of not only one stream on Session.");
        session->CloseStream(stream);
    }
}

// Only the index-0 task sets up the connect record and the request. Later waves arrive with an
// empty server list and rely on the members set here.
void MalvecLiveSyncQuicClientImpl::ConnectTask(uint64_t generation,
                                               std::vector<ServerEntry> servers, size_t index) {
    if (Cancelled(generation))
        return;  // closed before its attempts began
    if (index == 0) {
        // A new connection record: whatever an earlier connect left goes.
        CloseOwnStream(true);
        net_generation_ = generation;
        servers_ = std::move(servers);
        answered_ = 0;
        tried_ = 0;
        request_ = std::make_unique<net::QuicMalvecStreamRequest>(
            factory_, [weak = weak_factory_.GetWeakPtr(), generation](int result) {
                if (auto* self = weak.get())
                    self->OnConnectResult(generation, result);
            });
        attempts_running_ = true;
    }
    // This also stops later waves of a superseded connect, of one that already has a stream, and
    // of one that CancelAttempts ended by zeroing net_generation_.
    if (generation != net_generation_ || stream_)
        return;
    // From the third wave on, every remaining address goes at once.
    size_t last = index < 2 ? index : servers_.size() - 1;
    for (size_t i = index; i <= last && i < servers_.size(); ++i) {
        if (!StartAttempt(generation, i))
            return;
    }
    size_t next = index + 1;
    // Index 0 schedules index 1 after 1000 ms. Index 1 schedules index 2 after 2000 ms. Index 2,
    // or a wave with no next address, schedules nothing.
    if (index >= 2 || next >= servers_.size())
        return;
    int64_t delay = index == 0 ? kSecondWaveMs : kThirdWaveMs;
    clock_->PostDelayedTask(
        runner_, "ComplexConnect",
        [weak = weak_factory_.GetWeakPtr(), generation, next] {
            if (auto* self = weak.get())
                self->ConnectTask(generation, {}, next);
        },
        delay);
}

// start_time is taken from the kit's clock, not from clock_. Without a live factory the attempt
// fails at once with ERR_FAILED. A pending result comes back later through the request's callback.
bool MalvecLiveSyncQuicClientImpl::StartAttempt(uint64_t generation, size_t index) {
    ServerEntry& server = servers_[index];
    server.start_time = netkit::NowMillis();
    tried_++;
    NETKIT_LOG(LOG_INFO, "quic request to connect ip: %s port: %u", server.ip.c_str(), server.port);
    auto* factory = factory_.get();
    int result = factory ? factory->Create({server.ip, server.port}, config_, request_.get())
                         : static_cast<int>(netkit::ERR_FAILED);
    if (result == net::kQuicSessionPending)
        return true;
    OnConnectResult(generation, result);
    // An open session was shared: no further waves.
    return result != net::kQuicSessionReady && generation == net_generation_ && !stream_;
}

// Results of another generation, or those arriving after a stream won or the connect was
// cancelled, are not counted. A zero result that yields no stream counts as a failure with
// kQuicNoStream.
void MalvecLiveSyncQuicClientImpl::OnConnectResult(uint64_t generation, int result) {
    if (generation != net_generation_ || stream_ || Cancelled(generation))
        return;
    answered_++;
    net::QuicMalvecClientStream* stream = result == 0 ? request_->CreateStream() : nullptr;
    if (!stream) {
        if (result == 0)
            result = kQuicNoStream;
        request_->SetSession(nullptr);
        NETKIT_LOG(LOG_INFO, "quic connect once failed, error code: %d", result);
        // Only when every address was tried and has answered is the
        // connect lost: a quick failure of the first must not end later
        // waves.
        if (answered_ >= servers_.size())
            ConnectFailed(result);
        return;
    }
    // Setting stream_ ends the remaining waves and makes any later result of this connect be
    // ignored.
    stream_ = stream;
    attempts_running_ = false;
    stream->set_delegate(this);
    const net::QuicServerKey& peer = stream->session()->key();
    // Finds the entry whose IP and port match the peer. If none matches, the loop stops on the
    // last entry.
    size_t index = 0;
    while (index + 1 < servers_.size() &&
           !(servers_[index].ip == peer.ip && servers_[index].port == peer.port))
        index++;
    const ServerEntry& server = servers_[index];
    netkit::QuicFigures figures = stream->session()->figures();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = kConnected;
        connection_id_ = figures.connection_id;
        stream_id_ = static_cast<uint32_t>(stream->id());
        statistics_.start_time = server.start_time;
        statistics_.host = config_.server_name;
        statistics_.ip = server.ip;
        statistics_.port = server.port;
        statistics_.end_time = netkit::NowMillis();
        statistics_.conn_errcode = 0;
        // A 1-based index: a connection to the second address records 2.
        statistics_.data_pending_nums = static_cast<int>(index) + 1;
        UpdateFigures();
        // This wakes the ComplexConnect that is waiting on this generation.
        connect_done_generation_ = net_generation_;
        connect_done_time_ = clock_->NowMillis();
    }
    NETKIT_LOG(LOG_INFO,
               "quic connect success, ip index: %zu connid: %llu streamid: %lld ipport: %s",
               index + 1, static_cast<unsigned long long>(figures.connection_id),
               static_cast<long long>(stream->id()), peer.ToString().c_str());
    cond_.notify_all();
}

// A connect that ended without a connection is recorded against the first
// address, with the attempts made.
void MalvecLiveSyncQuicClientImpl::RecordUnconnectedLocked(int code) {
    // The caller holds mutex_. servers_ is the list of the connect's first task, which
    // ComplexConnect posts only when it is non-empty.
    const ServerEntry& first = servers_.front();
    statistics_.start_time = first.start_time;
    statistics_.host = config_.server_name;
    statistics_.ip = first.ip;
    statistics_.port = first.port;
    statistics_.end_time = netkit::NowMillis();
    statistics_.conn_errcode = code;
    // The number of attempts started. For example, a close after two of three waves records 2.
    statistics_.data_pending_nums = static_cast<int>(tried_);
}

void MalvecLiveSyncQuicClientImpl::ConnectFailed(int result) {
    // Cleared so that a later CloseTask does not cancel attempts that are already over.
    attempts_running_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordUnconnectedLocked(result);
        state_ = kConnectFailed;
        connect_done_generation_ = net_generation_;
        connect_done_time_ = clock_->NowMillis();
    }
    NETKIT_LOG(LOG_INFO, "quic connect failed tried all ips.");
    cond_.notify_all();
}

// Every caller in this file holds mutex_, and the getters read these values under that same lock.
void MalvecLiveSyncQuicClientImpl::UpdateFigures() {
    if (!stream_)
        return;
    netkit::QuicFigures figures = stream_->session()->figures();
    send_rate_ = static_cast<int64_t>(figures.delivery_rate);
    bytes_in_flight_ = static_cast<int64_t>(figures.bytes_in_flight);
}

// Called only from OnClosed, under mutex_.
void MalvecLiveSyncQuicClientImpl::CopySessionFigures() {
    if (!stream_)
        return;
    netkit::QuicFigures figures = stream_->session()->figures();
    // The session speaks version 1 only: that is what it agreed.
    statistics_.quic_version = kQuicVersion1;
    statistics_.total_ping_nums = figures.pings_sent;
    statistics_.total_packets_nums = figures.packets_written;
    statistics_.total_lost_packets_nums = figures.lost_packets;
    statistics_.public_rest_packet_nums = figures.stateless_resets;
}

// Null data or a non-positive length returns 0 without posting anything. The sequence number ties
// this call to its completion in OnWritten.
int MalvecLiveSyncQuicClientImpl::Write(const char* data, int length, int64_t timeout_ms) {
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != kConnected || statistics_.conn_close_time != 0)
            return kZVCTransportNotConnected;
        if (!data || length <= 0)
            return 0;
        sequence = ++write_sequence_;
    }
    // The caller's bytes are copied once here; the task and the queue move
    // them on.
    runner_->PostTask("Write", [weak = weak_factory_.GetWeakPtr(), sequence,
                                bytes = std::string(data, static_cast<size_t>(length))]() mutable {
        if (auto* self = weak.get())
            self->WriteTask(sequence, std::move(bytes));
    });
    int64_t started = clock_->NowMillis();
    std::unique_lock<std::mutex> lock(mutex_);
    // Completions arrive in order, so one done counter covers every earlier sequence. A timeout of
    // zero or less does not wait: the call reports a time-out unless the write is already done. On
    // success the whole length is returned.
    bool done = clock_->WaitFor(cond_, lock, timeout_ms > 0 ? timeout_ms : 0, [&] {
        return write_done_sequence_ >= sequence || statistics_.conn_close_time != 0;
    });
    if (!done) {
        int64_t now = clock_->NowMillis();
        NETKIT_LOG(LOG_ERROR, "quic write data blocking timeout: %lld|%lld",
                   static_cast<long long>(now - started),
                   static_cast<long long>(write_done_time_ ? now - write_done_time_ : -1));
        return kZVCTransportWaitTimedOut;
    }
    return statistics_.conn_close_time != 0 ? kZVCTransportNotConnected : length;
}

// With no connected stream, the close handling runs, which logs and wakes CloseConn callers.
void MalvecLiveSyncQuicClientImpl::WriteTask(uint64_t sequence, std::string bytes) {
    if (!stream_ || !stream_->session()->connected()) {
        ClosedHandling(-1, netkit::kQuicCloseBySelf);
        return;
    }
    if (pending_writes_.size() >= kMaxQueuedWrites) {
        NETKIT_LOG(LOG_ERROR, "quic write queue full, write dropped");
        return;  // its caller runs into its time-out
    }
    pending_writes_.push_back({sequence, std::move(bytes)});
    if (!write_in_flight_)
        HandNextWrite();
}

// Only one write is in flight at a time. handed_sequence_ is the sequence that OnWritten will mark
// done. If the client is destroyed during stream_->Write, the weak check returns before any member
// is touched.
void MalvecLiveSyncQuicClientImpl::HandNextWrite() {
    if (pending_writes_.empty() || !stream_)
        return;
    PendingWrite write = std::move(pending_writes_.front());
    pending_writes_.pop_front();
    handed_sequence_ = write.sequence;
    write_in_flight_ = true;
    // OnWritten may come from inside this call, when everything fit.
    auto weak = weak_factory_.GetWeakPtr();
    int result = stream_->Write(write.bytes.data(), write.bytes.size());
    if (!weak.get())
        return;
    if (result < 0) {
        write_in_flight_ = false;
        ClosedHandling(result, netkit::kQuicCloseBySelf);
    }
}

// A call with no stream or no write in flight is ignored. The next queued write is handed over in
// a new task rather than from inside this callback.
void MalvecLiveSyncQuicClientImpl::OnWritten() {
    if (!stream_ || !write_in_flight_)
        return;
    write_in_flight_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        write_done_sequence_ = handed_sequence_;
        write_done_time_ = clock_->NowMillis();
        UpdateFigures();
    }
    cond_.notify_all();
    if (!pending_writes_.empty()) {
        runner_->PostTask("Write", [weak = weak_factory_.GetWeakPtr()] {
            if (auto* self = weak.get())
                self->HandNextWrite();
        });
    }
}

// Copies at most `capacity` bytes from the buffer. With 10000 bytes buffered and a capacity of
// 4096, it returns 4096 and 5904 remain. The stream is told of the consumed bytes from the network
// thread, tagged with the generation, so a report for an earlier connection is dropped.
int MalvecLiveSyncQuicClientImpl::Recv(char* buffer, int capacity, int64_t timeout_ms) {
    if (!buffer || capacity <= 0)
        return 0;
    std::unique_lock<std::mutex> lock(mutex_);
    int64_t started = clock_->NowMillis();
    while (state_ == kConnected) {
        if (!received_.empty()) {
            size_t n = std::min(received_.size(), static_cast<size_t>(capacity));
            memcpy(buffer, received_.data(), n);
            received_.erase(0, n);
            uint64_t generation = generation_;
            lock.unlock();
            runner_->PostTask("Recv", [weak = weak_factory_.GetWeakPtr(), generation, n] {
                if (auto* self = weak.get())
                    self->ConsumedTask(generation, n);
            });
            return static_cast<int>(n);
        }
        // Checked only once the buffer is empty. OnClosed empties the buffer anyway.
        if (statistics_.conn_close_time != 0)
            return kZVCTransportNotConnected;
        // A timeout of zero or less means no wait: the loop times out unless data or a close is
        // already there. Leaving kConnected ends the loop with kZVCTransportNotConnected.
        bool woke = clock_->WaitFor(cond_, lock, timeout_ms > 0 ? timeout_ms : 0, [&] {
            return !received_.empty() || statistics_.conn_close_time != 0 || state_ != kConnected;
        });
        if (!woke) {
            int64_t now = clock_->NowMillis();
            NETKIT_LOG(LOG_ERROR, "quic read data blocking timeout: %lld|%lld",
                       static_cast<long long>(now - started),
                       static_cast<long long>(data_time_ ? now - data_time_ : -1));
            return kZVCTransportWaitTimedOut;
        }
        if (statistics_.conn_close_time != 0)
            return kZVCTransportNotConnected;
    }
    return kZVCTransportNotConnected;
}

// A report of consumed bytes from an earlier connect, or one arriving after the stream has gone,
// is dropped.
void MalvecLiveSyncQuicClientImpl::ConsumedTask(uint64_t generation, size_t length) {
    if (generation != net_generation_ || !stream_)
        return;
    stream_->Consumed(length);
}

// Appends under mutex_ and wakes any Recv waiting on cond_.
void MalvecLiveSyncQuicClientImpl::OnStreamData(const char* data, size_t length) {
    if (!stream_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(data, length);
        data_time_ = clock_->NowMillis();
        UpdateFigures();
    }
    cond_.notify_all();
}

// Setting conn_close_time makes waiting or later Write and Recv calls return
// kZVCTransportNotConnected. Unread data is discarded. The close handling that wakes CloseConn
// runs in a later task.
void MalvecLiveSyncQuicClientImpl::OnClosed(int reason, int source) {
    if (!stream_)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        UpdateFigures();
        // The connection's own counts reach this client's record only now.
        CopySessionFigures();
        statistics_.conn_close_reason = reason;
        statistics_.conn_close_time = netkit::NowMillis();
        state_ = kClosed;
        received_.clear();
    }
    if (request_)
        request_->SetSession(nullptr);
    DropStream();
    runner_->PostTask("OnClosed", [weak = weak_factory_.GetWeakPtr(), reason, source] {
        if (auto* self = weak.get())
            self->ClosedHandling(reason, source);
    });
}

// close_done_sequence_ takes every close requested so far, so one handling releases all waiting
// CloseConn callers.
void MalvecLiveSyncQuicClientImpl::ClosedHandling(int64_t reason, int source) {
    {
        // A caller's ComplexConnect resets the connection's figures.
        std::lock_guard<std::mutex> lock(mutex_);
        NETKIT_LOG(LOG_ERROR,
                   "quic connect closed reason: %lld source: %d connId: %llu streamId: %u",
                   static_cast<long long>(reason), source,
                   static_cast<unsigned long long>(connection_id_), stream_id_);
        NETKIT_LOG(LOG_INFO,
                   "quic statistic info ping nums: %d total packet nums: %d total lost nums: %d "
                   "total reset nums: %d",
                   statistics_.total_ping_nums, statistics_.total_packets_nums,
                   statistics_.total_lost_packets_nums, statistics_.public_rest_packet_nums);
        close_done_sequence_ = close_sequence_;
    }
    cond_.notify_all();
}

// Without a runner this returns at once and changes nothing. The cancel mark plus notify_all ends
// a waiting ComplexConnect immediately. The wait for close handling has no time limit, and it is
// skipped when the post fails.
void MalvecLiveSyncQuicClientImpl::CloseConn() {
    if (!runner_)
        return;
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sequence = ++close_sequence_;
        // A connect under way ends now; its attempts end on the network
        // thread.
        cancelled_generation_ = generation_;
    }
    cond_.notify_all();
    bool posted = runner_->PostTask("CloseConn", [weak = weak_factory_.GetWeakPtr()] {
        if (auto* self = weak.get())
            self->CloseTask();
    });
    NETKIT_LOG(LOG_INFO, "closing quic connection.");
    if (posted) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [&] { return close_done_sequence_ >= sequence; });
    }
    NETKIT_LOG(LOG_INFO, "close quic connection completed.");
}

// Without a stream, an idle session of the request is closed and running attempts are cancelled.
// The caller is then released directly.
void MalvecLiveSyncQuicClientImpl::CloseTask() {
    if (stream_) {
        // Comes back through OnClosed, whose handling wakes the caller.
        CloseOwnStream(false);
        return;
    }
    net::QuicMalvecClientSession* session = request_ ? request_->session() : nullptr;
    if (session && session->stream_count() == 0 && !session->closed() && !keep_session_on_close_) {
        NETKIT_LOG(LOG_INFO, "quic close only session, no available stream here.");
        session->CloseConnection(kQuicUserClose, "user close.");
    }
    if (attempts_running_)
        CancelAttempts();
    ClosedHandling(kQuicUserClose, netkit::kQuicCloseBySelf);
}

// Runs only on the network thread, from CloseTask. The record is filled against the first address,
// and the state becomes kClosed.
void MalvecLiveSyncQuicClientImpl::CancelAttempts() {
    attempts_running_ = false;
    // Later waves and results of this connect find no generation of theirs.
    net_generation_ = 0;
    // Leaves the factory's waiting lists; a handshake that nobody else waits
    // for ends with it.
    request_.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        RecordUnconnectedLocked(kZVCTransportNotConnected);
        state_ = kClosed;
    }
    NETKIT_LOG(LOG_INFO, "quic connect cancelled by close, tried ips: %zu", tried_);
}

// send_rate_ is refreshed by UpdateFigures on connect, on write completion, on incoming data and
// on close.
int64_t MalvecLiveSyncQuicClientImpl::GetSendRate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return send_rate_;
}

int64_t MalvecLiveSyncQuicClientImpl::GetBytesInFlight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_in_flight_;
}

// A null map is ignored. The keys are filled under mutex_, so they form one consistent snapshot.
void MalvecLiveSyncQuicClientImpl::GetStatistics(std::map<std::string, std::string>* statistics) {
    if (!statistics)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    statistics_.Fill(statistics);
}

// Each out pointer is optional. The values are the last connection's, until a new connect clears
// them.
void MalvecLiveSyncQuicClientImpl::GetConnectionInfo(uint64_t* connection_id, uint32_t* stream_id,
                                                     int* close_reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_id)
        *connection_id = connection_id_;
    if (stream_id)
        *stream_id = stream_id_;
    if (close_reason)
        *close_reason = statistics_.conn_close_reason;
}

}  // namespace malvec
