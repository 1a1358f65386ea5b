/*
 * Records what the shared library reports through its five C callbacks in one process-wide host,
 * so a test registers once, calls Reset between cases and then reads copies of events, units and
 * log lines. Each static callback fetches the host with Get and appends under mutex_. For log,
 * stop and status it then releases the lock before calling the test's hook. The offer exchange
 * records nothing and only forwards to the answer hook.
 */
#include "api_host.h"

namespace rtcpeer_test {

// A function-local static, so every callback reached through the library's C pointers finds the
// same host.
ApiHost& ApiHost::Get() {
    static ApiHost host;
    return host;
}

void ApiHost::RegisterAll() {
    registerRtcpeerExchangeSdpFunc(&ApiHost::OnExchangeSdp);
    registerRtcpeerLogFunc(&ApiHost::OnLog);
    registerRtcpeerStopStreamFunc(&ApiHost::OnStopStream);
    registerRtcpeerStatusCallback(&ApiHost::OnStatus);
    registerRtcpeerDataCallback(&ApiHost::OnData);
}

// Clears records and hooks together, so no hook from an earlier case runs on the next case's
// callbacks.
void ApiHost::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    units_.clear();
    logs_.clear();
    answer = nullptr;
    on_status = nullptr;
    on_stop = nullptr;
    on_log = nullptr;
    keep_unit_bytes = 0;
}

// Returns a copy taken under the lock, so a test can inspect it while callbacks keep appending.
std::vector<HostEvent> ApiHost::Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<HostUnit> ApiHost::Units() {
    std::lock_guard<std::mutex> lock(mutex_);
    return units_;
}

std::vector<ApiHost::LogLine> ApiHost::Logs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
}

int ApiHost::CountLogs(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : logs_) {
        n += line.text.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

int ApiHost::CountEvents(HostEvent::Kind kind, int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_) {
        n += e.kind == kind && e.value == value ? 1 : 0;
    }
    return n;
}

// Without an answer hook the library's answer buffer is left as it was.
void ApiHost::OnExchangeSdp(int32_t id, const char* offer, char* answer) {
    ApiHost& host = Get();
    if (host.answer) {
        host.answer(id, offer, answer);
    }
}

void ApiHost::OnLog(int32_t level, const char* text) {
    ApiHost& host = Get();
    {
        // The lock is released before the hook runs, so a hook may itself call Logs, CountLogs or
        // Events without blocking on the non-recursive mutex.
        std::lock_guard<std::mutex> lock(host.mutex_);
        host.logs_.push_back({level, text, std::chrono::steady_clock::now()});
    }
    if (host.on_log) {
        host.on_log(text);
    }
}

void ApiHost::OnStopStream(int32_t id) {
    ApiHost& host = Get();
    {
        std::lock_guard<std::mutex> lock(host.mutex_);
        host.events_.push_back({HostEvent::kStop, id, 0});
    }
    if (host.on_stop) {
        host.on_stop(id);
    }
}

void ApiHost::OnStatus(int32_t id, int32_t status) {
    ApiHost& host = Get();
    {
        std::lock_guard<std::mutex> lock(host.mutex_);
        host.events_.push_back({HostEvent::kStatus, id, status});
    }
    if (host.on_status) {
        host.on_status(id, status);
    }
}

void ApiHost::OnData(int32_t id, MediaDataInfo info) {
    ApiHost& host = Get();
    // Unlike the other callbacks, this one holds the lock to the end and records no HostEvent;
    // units go to units_ only.
    std::lock_guard<std::mutex> lock(host.mutex_);
    HostUnit unit;
    unit.id = id;
    unit.kind = info.media_kind;
    unit.timestamp = info.timestamp;
    unit.ssrc = info.ssrc;
    unit.length = info.length;
    // keep_unit_bytes counts units. With 3, the first three units get their bytes and later ones
    // keep only id, kind, timestamp, ssrc and length; null data or a non-positive length also
    // leaves data empty.
    if (host.units_.size() < host.keep_unit_bytes && info.data != nullptr && info.length > 0) {
        unit.data.assign(info.data, info.data + info.length);
    }
    host.units_.push_back(std::move(unit));
    if (host.units_.size() % 16 == 0) {
    }
}

}  // namespace rtcpeer_test
