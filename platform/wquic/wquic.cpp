/*
 * Stands in for a QUIC library that never reaches a network. Connect copies the global test
 * script, counts the connect and starts one thread per request; after the script's delay, or on
 * cancellation, that thread reports events to the delegate. The global state (script, its detail
 * text, connect count, log level and handler, next connection id) sits behind one mutex, while
 * each request's cancel flag has its own mutex and condition variable. A request connects at most
 * once, and its destructor cancels and joins the thread, so no callback runs after the request is
 * freed.
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "wquic.h"
#include "wquic_script.h"

namespace {

std::mutex g_mutex;
WquicScript g_script;
// Owns the text that g_script.detail points at, so a script set from a temporary string stays
// readable after the caller's copy is gone.
std::string g_detail;
int g_connects = 0;
int g_min_level = 0;
WnetGlobalConfig::LogHandler g_log = nullptr;
// Shared by all requests: each Connect takes the next value, so ids grow by one per connect across
// the process.
uint64_t g_next_connection_id = 0x5157494300000001ull;

void script_defaults() {
    g_script = WquicScript{2, 0, nullptr, 10, false};
    g_detail = "no QUIC service";
    g_script.detail = g_detail.c_str();
}

struct Init {
    // Runs at static initialisation, so a connect made before any wquic_script_reset still sees
    // the default script and a valid detail pointer.
    Init() { script_defaults(); }
} g_init;

void log(int level, const std::string& text) {
    WnetGlobalConfig::LogHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (level < g_min_level)
            return;
        handler = g_log;
    }
    // The handler is called after the lock is released, so a handler that calls SetLogHandler or
    // SetMinLogLevel does not deadlock on the non-recursive mutex.
    if (handler)
        handler(level, text.c_str());
}

}  // namespace

void wquic_script_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    script_defaults();
    // Only reset zeroes the connect count; wquic_script_set leaves it as it is.
    g_connects = 0;
}

void wquic_script_set(const WquicScript& script) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_script = script;
    // A null detail becomes an empty string, so the delegate is never handed a null detail.
    g_detail = script.detail ? script.detail : "";
    g_script.detail = g_detail.c_str();
}

int wquic_script_connects() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_connects;
}

void WnetGlobalConfig::SetMinLogLevel(int level) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_min_level = level;
}

void WnetGlobalConfig::SetLogHandler(LogHandler handler) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log = handler;
}

const char* WnetGlobalConfig::GetWquicVersion() {
    return "PavokQuic v20191201";
}

// The library's thread of one request: it reports the scripted outcome, or
// the cancellation, to the delegate.
struct WnetQuicRequest::State {
    WnetRequestDelegate* delegate;
    WnetConfig config;
    std::mutex mutex;
    std::condition_variable cond;
    bool cancelled = false;
    bool finished = false;
    uint64_t connection_id = 0;
    std::thread thread;

    // script and detail are copies taken in Connect, so a later wquic_script_set leaves this
    // request's outcome unchanged.
    void run(WquicScript script, std::string detail) {
        std::unique_lock<std::mutex> lock(mutex);
        if (script.silent)
            cond.wait(lock, [&] { return cancelled; });
        else
            cond.wait_for(lock, std::chrono::milliseconds(script.delay_ms),
                          [&] { return cancelled; });
        // Read under the lock; the delegate is then called unlocked, so it may call CancelRequest,
        // which takes this same mutex, without deadlock.
        bool was_cancelled = cancelled;
        finished = true;
        lock.unlock();
        if (was_cancelled) {
            log(1, "request cancelled");
            delegate->OnRequestFinish(0, "cancelled");
            return;
        }
        log(2, "connect failed: " + detail);
        // With the default script the delegate hears OnConnect(2), OnConnectionClose(2, "no QUIC
        // service") and OnRequestFinish(0, same text) about 10 ms after Connect; a zero connection
        // error skips the close.
        delegate->OnConnect(script.connection_error);
        if (script.connection_error)
            delegate->OnConnectionClose(script.connection_error, detail.c_str());
        delegate->OnRequestFinish(script.stream_error, detail.c_str());
    }
};

WnetQuicRequest::WnetQuicRequest(WnetRequestDelegate* delegate, const WnetConfig& config)
    : state_(new State) {
    state_->delegate = delegate;
    state_->config = config;
}

WnetQuicRequest::~WnetQuicRequest() {
    // Cancelling first wakes a silent or still-waiting thread, so the join does not sit out the
    // script's delay.
    CancelRequest();
    if (state_->thread.joinable())
        state_->thread.join();
    delete state_;
}

bool WnetQuicRequest::Connect(const char* host, const char* address, int port, int alt_port) {
    // The thread stays joinable until the destructor joins it, so a second Connect fails even
    // after the first outcome was reported.
    if (state_->thread.joinable())
        return false;  // one connect per request
    WquicScript script;
    std::string detail;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        script = g_script;
        detail = g_detail;
        g_connects++;
        state_->connection_id = g_next_connection_id++;
    }
    char text[256];
    std::snprintf(text, sizeof(text), "connect %s (%s:%d, %d)", host ? host : "",
                  address ? address : "", port, alt_port);
    log(0, text);
    // The lambda reaches state_ through this, which stays valid because the destructor joins the
    // thread before deleting state_.
    state_->thread = std::thread([this, script, detail] { state_->run(script, detail); });
    return true;
}

bool WnetQuicRequest::IsConnected() const {
    return false;  // no QUIC service is ever reached
}

int WnetQuicRequest::SendRequest(const char* data, int length) {
    (void)data;
    (void)length;
    return -1;
}

void WnetQuicRequest::CancelRequest() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelled = true;
    state_->cond.notify_all();
}

void WnetQuicRequest::UpdateWnetStates(WnetStats* stats) const {
    *stats = WnetStats{};
}

uint64_t WnetQuicRequest::ConnectionId() const {
    return state_->connection_id;
}

uint32_t WnetQuicRequest::StreamId() const {
    return 0;
}

bool WnetQuicRequest::Is0Rtt() const {
    return false;
}

bool WnetQuicRequest::IsConnReuse() const {
    return false;
}
