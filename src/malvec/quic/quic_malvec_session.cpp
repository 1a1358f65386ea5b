/*
 * Implements the shared sessions: the factory maps each server key to either one running handshake
 * job or one active session, each session owns its streams in a map keyed by stream id, and each
 * request holds a weak pointer to the session it was given. Create hands over a connected session
 * at once, adds the request to a running job, or starts a new connection whose handshake callback
 * runs OnJobDone. Closes flow downward: a connection close tells every stream, each stream tells
 * its delegate at most once and forgets it, and the session asks the factory to drop it in a
 * posted task. A request removes itself from the factory's waiting lists when it is destroyed.
 */
#include "malvec/quic/quic_malvec_session.h"

#include "netkit/errors.h"
#include "netkit/log.h"

namespace net {

namespace {
// Create's result when the key's IP text does not parse, kept apart from kQuicSessionReady (0) and
// kQuicSessionPending (-1).
constexpr int kNotAnAddress = -2;
}  // namespace

// --- stream ---

QuicMalvecClientStream::QuicMalvecClientStream(QuicMalvecClientSession* session, int64_t id)
    : session_(session), id_(id) {}

int QuicMalvecClientStream::Write(const char* data, size_t length) {
    // The connection's byte count or kit error is returned unchanged.
    return session_->connection().Write(id_, data, length);
}

// Gives the peer flow-control credit for bytes the delegate has already taken.
void QuicMalvecClientStream::Consumed(size_t length) {
    session_->connection().Consumed(id_, length);
}

// Data and write events are dropped once a close has cleared the delegate.
void QuicMalvecClientStream::OnStreamData(const char* data, size_t length) {
    if (delegate_)
        delegate_->OnStreamData(data, length);
}

void QuicMalvecClientStream::OnWritten() {
    if (delegate_)
        delegate_->OnWritten();
}

void QuicMalvecClientStream::OnStreamClosed() {
    // The delegate is cleared before it is called, so a stream end followed by a connection close
    // reaches it only once.
    Delegate* delegate = delegate_;
    delegate_ = nullptr;
    // The session forgets the stream, but it lives until its delegate has
    // heard (the delegate reads the session's figures through it); it goes
    // with this call, and nothing of it is touched after.
    std::unique_ptr<QuicMalvecClientStream> self = session_->TakeStream(id_);
    if (delegate)
        delegate->OnClosed(kQuicStreamClosedReason, kQuicCloseSourceStream);
}

// The session calls this both on a connection close and from CloseStream; the caller, not this
// method, decides when the stream object is deleted.
void QuicMalvecClientStream::OnConnectionClosed(int reason, int source) {
    Delegate* delegate = delegate_;
    delegate_ = nullptr;
    if (delegate)
        delegate->OnClosed(reason, source);
}

// --- session ---

QuicMalvecClientSession::QuicMalvecClientSession(netkit::WeakPtr<QuicMalvecSessionFactory> factory,
                                                 std::shared_ptr<netkit::TaskRunner> runner,
                                                 QuicServerKey key, netkit::QuicClientConfig config)
    : factory_(std::move(factory)),
      runner_(runner),
      key_(std::move(key)),
      connection_(std::move(runner), std::move(config), this) {}

QuicMalvecClientSession::~QuicMalvecClientSession() {
    weak_factory_.InvalidateWeakPtrs();
}

int QuicMalvecClientSession::Connect(const netkit::IPEndPoint& peer) {
    return connection_.Connect(peer);
}

// Null before the handshake completes or after the connection closed (connected() checks both),
// and also when the connection refuses a stream.
QuicMalvecClientStream* QuicMalvecClientSession::CreateStream() {
    if (!connected())
        return nullptr;
    // Id -1 until OpenStream returns the real one, because the connection needs the stream as its
    // delegate first.
    auto stream = std::make_unique<QuicMalvecClientStream>(this, -1);
    int64_t id = connection_.OpenStream(stream.get());
    if (id < 0)
        return nullptr;
    stream->id_ = id;
    NETKIT_LOG(LOG_INFO, "Created data stream, id: %lld", static_cast<long long>(id));
    QuicMalvecClientStream* created = stream.get();
    // The session owns the stream; the caller keeps a plain pointer, valid until its delegate
    // hears OnClosed.
    streams_[id] = std::move(stream);
    return created;
}

// Null for an id no longer held, for example after CloseStream or TellStreamsClosed took it out.
std::unique_ptr<QuicMalvecClientStream> QuicMalvecClientSession::TakeStream(int64_t id) {
    auto found = streams_.find(id);
    if (found == streams_.end())
        return nullptr;
    std::unique_ptr<QuicMalvecClientStream> stream = std::move(found->second);
    streams_.erase(found);
    return stream;
}

void QuicMalvecClientSession::CloseStream(QuicMalvecClientStream* stream) {
    // Null and streams the session no longer holds are ignored.
    if (!stream || !streams_.count(stream->id()))
        return;
    int64_t id = stream->id();
    connection_.CloseStream(id);
    // The stream leaves the map before its delegate hears, and `owned` deletes it when this call
    // returns.
    auto owned = std::move(streams_[id]);
    streams_.erase(id);
    owned->OnConnectionClosed(kQuicStreamClosedReason, kQuicCloseSourceStream);
}

void QuicMalvecClientSession::TellStreamsClosed(int reason, int source) {
    // Moving the map out first means callbacks into the session during the loop find no stream;
    // each stream is deleted when `streams` goes out of scope.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& entry : streams)
        entry.second->OnConnectionClosed(reason, source);
}

void QuicMalvecClientSession::CloseConnection(uint64_t error_code, const std::string& reason) {
    // A second close does nothing, so the handshake callback and the stream notices fire at most
    // once from here.
    if (connection_.closed())
        return;
    connection_.Close(error_code, reason, true);
    // A handshake still running ends here too.
    if (handshake_callback_) {
        // Moved out before it runs, so a close or handshake result arriving inside the callback
        // finds none.
        auto callback = std::move(handshake_callback_);
        handshake_callback_ = nullptr;
        callback(netkit::kQuicClosedBeforeHandshake);
    }
    TellStreamsClosed(static_cast<int>(error_code), netkit::kQuicCloseBySelf);
    NotifyFactoryOfSessionClosedLater();
}

// The factory notice is only posted, so on failure the callback (OnJobDone) runs before
// RemoveSession; success leaves the session for OnJobDone to make active.
void QuicMalvecClientSession::OnHandshakeDone(int result) {
    auto callback = std::move(handshake_callback_);
    handshake_callback_ = nullptr;
    if (result != 0)
        NotifyFactoryOfSessionClosedLater();
    if (callback)
        callback(result);
}

void QuicMalvecClientSession::OnClosed(uint64_t error_code, int source) {
    TellStreamsClosed(static_cast<int>(error_code), source);
    NotifyFactoryOfSessionClosedLater();
}

// Posted rather than called, so a session is never deleted inside its own method; the weak
// pointers make the task do nothing once either the session or the factory is gone.
void QuicMalvecClientSession::NotifyFactoryOfSessionClosedLater() {
    runner_->PostTask("__NotifyFactoryOfSessionClosedLater",
                      [factory = factory_, weak = weak_factory_.GetWeakPtr()] {
                          QuicMalvecClientSession* self = weak.get();
                          if (self && factory.get())
                              factory->RemoveSession(self);
                      });
}

// --- request ---

QuicMalvecStreamRequest::QuicMalvecStreamRequest(netkit::WeakPtr<QuicMalvecSessionFactory> factory,
                                                 std::function<void(int)> callback)
    : factory_(std::move(factory)), callback_(std::move(callback)) {}

// Leaving every waiting list keeps OnJobDone from calling a deleted request.
QuicMalvecStreamRequest::~QuicMalvecStreamRequest() {
    NETKIT_LOG(LOG_INFO, "quic delete stream request.");
    if (auto* factory = factory_.get())
        factory->CancelRequest(this);
    NETKIT_LOG(LOG_INFO, "quic delete stream request completed.");
}

// Null clears the held session.
void QuicMalvecStreamRequest::SetSession(QuicMalvecClientSession* session) {
    if (!session) {
        session_ = netkit::WeakPtr<QuicMalvecClientSession>();
        return;
    }
    QuicMalvecClientSession* held = session_.get();
    // The new session is kept when none is held, it is the same one, or the held one has closed.
    // Example: a race gives session A from the first handshake, then B from a later one; B is
    // surplus.
    if (!held || held == session || held->closed()) {
        session_ = session->GetWeakPtr();
        return;
    }
    NETKIT_LOG(LOG_INFO, "quic unnecessary connection should be closed ipport: %s",
               session->key().ToString().c_str());
    auto* factory = factory_.get();
    if (!factory)
        return;
    // Another client may have been given the same session meanwhile: only
    // a session that carries no stream is closed.
    factory->runner()->PostTask("SetSession", [surplus = session->GetWeakPtr()] {
        QuicMalvecClientSession* unneeded = surplus.get();
        // A stream on the surplus session means another client now uses it, so it stays open.
        if (unneeded && unneeded->stream_count() == 0)
            unneeded->CloseConnection(kQuicUnnecessaryConnection, "unnecessary connection.");
    });
}

QuicMalvecClientStream* QuicMalvecStreamRequest::CreateStream() {
    QuicMalvecClientSession* session = session_.get();
    return session ? session->CreateStream() : nullptr;
}

// --- factory ---

QuicMalvecSessionFactory::QuicMalvecSessionFactory(std::shared_ptr<netkit::TaskRunner> runner)
    : runner_(std::move(runner)) {}

// Invalidating first makes posted RemoveSession tasks and handshake callbacks do nothing while the
// maps are torn down.
QuicMalvecSessionFactory::~QuicMalvecSessionFactory() {
    weak_factory_.InvalidateWeakPtrs();
    for (auto& entry : active_)
        entry.second->CloseConnection(kQuicNetError, "net error");
    for (auto& entry : jobs_) {
        for (auto* request : entry.second.waiting)
            request->SetSession(nullptr);
    }
    jobs_.clear();
    active_.clear();
    sessions_.clear();
}

// The key is recorded on the request even when this call fails.
int QuicMalvecSessionFactory::Create(const QuicServerKey& key,
                                     const netkit::QuicClientConfig& config,
                                     QuicMalvecStreamRequest* request) {
    request->AddKey(key);
    auto active = active_.find(key);
    if (active != active_.end() && active->second->connected()) {
        request->SetSession(active->second);
        return kQuicSessionReady;
    }
    auto job = jobs_.find(key);
    if (job != jobs_.end()) {
        job->second.waiting.push_back(request);
        return kQuicSessionPending;
    }
    netkit::IPEndPoint peer;
    if (!netkit::IPEndPoint::FromString(key.ip, key.port, &peer))
        return kNotAnAddress;
    auto session = std::make_unique<QuicMalvecClientSession>(GetWeakPtr(), runner_, key, config);
    int result = session->Connect(peer);
    // A connect that returns 0 synchronously is reported as kQuicProtocolError, and any immediate
    // failure deletes the new session.
    if (result != netkit::ERR_IO_PENDING)
        return result == 0 ? netkit::kQuicProtocolError : result;
    session->set_handshake_callback([weak = GetWeakPtr(), key](int handshake) {
        if (auto* self = weak.get())
            self->OnJobDone(key, handshake);
    });
    // The job keeps a plain pointer; sessions_ owns the session under that same pointer.
    jobs_[key] = Job{session.get(), {request}};
    sessions_[session.get()] = std::move(session);
    return kQuicSessionPending;
}

void QuicMalvecSessionFactory::OnJobDone(const QuicServerKey& key, int result) {
    auto found = jobs_.find(key);
    if (found == jobs_.end())
        return;
    Job job = std::move(found->second);
    jobs_.erase(found);
    // Success needs a zero result and a still-connected session; zero on a closed session becomes
    // kQuicClosedBeforeHandshake.
    if (result == 0 && job.session->connected()) {
        NETKIT_LOG(LOG_INFO, "quic establish active session with ipport: %s",
                   key.ToString().c_str());
        // A session still listed for the key is closed or closing.
        active_[key] = job.session;
        if (job.waiting.empty()) {
            // Every client that asked has gone.
            job.session->CloseConnection(kQuicUnnecessaryConnection, "unnecessary connection.");
            return;
        }
        // Every waiting request holds the session before any callback runs, so each callback can
        // open its stream.
        for (auto* request : job.waiting)
            request->SetSession(job.session);
    } else if (result == 0) {
        result = netkit::kQuicClosedBeforeHandshake;
    }
    // A callback may cancel requests later in the list: each is looked up
    // again in the job's copy, which CancelRequest cannot reach, so the
    // waiting requests stay valid only while their clients do; the clients
    // drop their requests on their own thread, never inside a callback.
    for (auto* request : job.waiting)
        request->OnResult(result);
}

void QuicMalvecSessionFactory::CancelRequest(QuicMalvecStreamRequest* request) {
    NETKIT_LOG(LOG_INFO, "quic stream request cancelling request.");
    std::vector<netkit::WeakPtr<QuicMalvecClientSession>> abandoned;
    // A request may wait on several keys (one per raced address), so every job is searched.
    for (auto& entry : jobs_) {
        auto& waiting = entry.second.waiting;
        bool had_request = false;
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (*it == request) {
                NETKIT_LOG(LOG_INFO, "quic stream request deleted for %s",
                           entry.first.ToString().c_str());
                it = waiting.erase(it);
                had_request = true;
            } else {
                ++it;
            }
        }
        // Only a job this request left empty is closed; another job may still serve other clients.
        if (had_request && waiting.empty())
            abandoned.push_back(entry.second.session->GetWeakPtr());
    }
    // A handshake nobody waits for any more ends now rather than running on
    // to its own limits; closing it ends its job, so not while the jobs are
    // walked.
    for (auto& weak : abandoned) {
        if (QuicMalvecClientSession* session = weak.get())
            session->CloseConnection(kQuicUnnecessaryConnection, "unnecessary connection.");
    }
}

void QuicMalvecSessionFactory::RemoveSession(QuicMalvecClientSession* session) {
    auto owned = sessions_.find(session);
    // Sessions the factory does not own are ignored.
    if (owned == sessions_.end())
        return;
    auto active = active_.find(session->key());
    // The active entry is erased only when it is this session, since a newer session may already
    // hold the key.
    if (active != active_.end() && active->second == session)
        active_.erase(active);
    auto job = jobs_.find(session->key());
    if (job != jobs_.end() && job->second.session == session)
        return;  // its handshake result still has to reach the waiting requests
    sessions_.erase(owned);
}

}  // namespace net
