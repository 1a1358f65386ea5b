/*
 * Runs the report sender. SendData queues packets under queue_mutex_, and each threadLoop pass
 * takes the first packet, connects if needed, sends it whole, and pushes the reply bytes into the
 * ring that ReadReply drains for the store. ResolveServer is skipped while resolved_ holds; a
 * proxy change, or a round in which no address connects, clears it so the next connect resolves
 * again. A failed packet goes back to the front of the queue, which keeps the order. Every pause
 * goes through Pause, which tests can redirect.
 */
#include "basic/datareport/ZVCDataReportNetThread.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>

#include "basic/ZVCSettings.h"
#include "basic/datareport/zvreport_texts.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {
// Pauses are in microseconds: 0.5 s per idle pass, 50 ms after each exchange, and 3 s when no
// server could be reached.
constexpr int kIdleSleepUs = 500 * 1000;
constexpr int kAfterExchangeUs = 50 * 1000;
constexpr int kNoServerPauseUs = 3 * 1000 * 1000;
// More idle passes than this (about a minute) close the connection.
constexpr int32_t kMaxIdlePasses = 120;
// Each address gets this long to connect before the next one is tried.
constexpr int kConnectTimeoutMs = 5000;
// One recv after a send reads at most this many reply bytes.
constexpr int kReplyBufferSize = 2048;
constexpr int kMaxResolved = 10;
// Longer proxy URLs are cut to this many characters.
constexpr size_t kMaxProxyUrl = 63;
constexpr int kMaxFallbackAddresses = 3;

// Atomic, so a test thread can set it while the sender thread reads it in Pause; null means the
// wall clock.
std::atomic<ZVReportSenderSleep> g_sleep{nullptr};

// The fixed fallback IPv4 addresses of the report service, from the
// settings: the first three comma-separated entries; one that is not an
// IPv4 text is left out.
std::vector<std::string> FallbackAddresses() {
    std::vector<std::string> out;
    std::string list = zv_setting_string("ReportFallbackAddresses", "");
    size_t start = 0;
    for (int entries = 0; start <= list.size() && entries < kMaxFallbackAddresses; ++entries) {
        size_t comma = list.find(',', start);
        std::string entry =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t a = entry.find_first_not_of(" \t");
        size_t b = entry.find_last_not_of(" \t");
        // Leading and trailing spaces and tabs are trimmed; an all-blank entry becomes empty and
        // is skipped.
        entry = a == std::string::npos ? std::string() : entry.substr(a, b - a + 1);
        in_addr parsed;
        if (!entry.empty() && inet_pton(AF_INET, entry.c_str(), &parsed) == 1)
            out.push_back(entry);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}
}  // namespace

// One slot is kept unused, so free_ starts at capacity_, which is 4,095 of the 4,096 slots.
CZVDataReportNetThread::CCycleQueue::CCycleQueue()
    : array_(new uint8_t[kSize]),
      free_(kSize - 1),
      capacity_(kSize - 1),
      size_(kSize),
      write_(0),
      read_(0) {}

void CZVDataReportNetThread::CCycleQueue::Push(const uint8_t* data, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // When the ring is full, read_ jumps ahead by half the capacity, 2,047 bytes, so the
        // oldest bytes are lost instead of the new ones.
        if (free_ == 0) {
            int32_t drop = capacity_ / 2;
            read_ = (read_ + drop) % size_;
            free_ += drop;
        }
        array_[write_] = data[i];
        write_ = (write_ + 1) % size_;
        --free_;
    }
}

int32_t CZVDataReportNetThread::CCycleQueue::Pop(uint8_t* buffer, int32_t n) {
    // All or nothing: asking for more than is held takes nothing. This lets a reader wait for a
    // whole frame part.
    if (n <= 0 || Held() < n)
        return 0;
    for (int32_t i = 0; i < n; ++i) {
        buffer[i] = array_[read_];
        read_ = (read_ + 1) % size_;
    }
    // Only free_ changes here; write_ keeps its place, so the freed slots are reused as the ring
    // wraps.
    free_ += n;
    return n;
}

CZVDataReportNetThread* CZVDataReportNetThread::GetInstance() {
    // Kept to the end of the process: its thread may still run at exit.
    static CZVDataReportNetThread* instance = new CZVDataReportNetThread();
    return instance;
}

CZVDataReportNetThread::CZVDataReportNetThread() = default;

bool CZVDataReportNetThread::SendData(uint8_t* data, int32_t length) {
    // A null pointer or zero length queues nothing and does not start the thread.
    if (!data || length == 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.push_back(std::make_unique<CItem>(data, length));
        // The cap is applied under the same lock as the push, and run is called only after the
        // lock is released.
        DropSendCache();
    }
    run("zv_dr_thread");
    return true;
}

void CZVDataReportNetThread::DropSendCache() {
    // Example: when 201 packets wait, the 51 oldest are dropped, leaving 150, with one warning per
    // dropped packet.
    if (queue_.size() <= kMaxQueued)
        return;
    while (queue_.size() > kQueuedAfterDrop) {
        queue_.pop_front();
        ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("CZVDataReportNetThread\xA3\xAC"
                                     "DropSendCache!"));
    }
}

void CZVDataReportNetThread::SetProxy(const char* address, const int32_t* port) {
    std::string url;
    if (address && *address) {
        zvf_string_format(url, "http://%s/", address);
        if (url.size() > kMaxProxyUrl)
            url.resize(kMaxProxyUrl);
    }
    int32_t new_port = port ? *port : 0;
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    // Only a real change clears resolved_, so setting the same proxy again keeps the resolved
    // addresses.
    if (url != proxy_url_ || new_port != proxy_port_)
        resolved_.store(false);
    proxy_url_ = url;
    proxy_port_ = new_port;
}

bool CZVDataReportNetThread::ProxyInUse(std::string* url, int32_t* port) {
    std::lock_guard<std::mutex> lock(proxy_mutex_);
    *url = proxy_url_;
    *port = proxy_port_;
    // A proxy counts only with both a URL and a nonzero port; a null port stores 0, so the default
    // server is used.
    return !proxy_url_.empty() && proxy_port_ != 0;
}

int32_t CZVDataReportNetThread::ReadReply(uint8_t* buffer, int32_t n) {
    std::lock_guard<std::mutex> lock(ring_mutex_);
    return ring_.Pop(buffer, n);
}

void CZVDataReportNetThread::SetShortConnection() {
    std::lock_guard<std::mutex> lock(short_mutex_);
    short_connection_ = true;
}

void CZVDataReportNetThread::AddLoopTask(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(task_mutex_);
    loop_tasks_.push_back(std::move(task));
}

size_t CZVDataReportNetThread::QueuedForTesting() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    return queue_.size();
}

void CZVDataReportNetThread::PushReplyForTesting(const uint8_t* data, int32_t n) {
    std::lock_guard<std::mutex> lock(ring_mutex_);
    ring_.Push(data, n);
}

void CZVDataReportNetThread::SetSleepForTesting(ZVReportSenderSleep sleep) {
    g_sleep = sleep;
}

void CZVDataReportNetThread::Pause(int us) {
    ZVReportSenderSleep sleep = g_sleep.load();
    if (sleep)
        sleep(us);
    else
        zvf_sleep_us(us);
}

void CZVDataReportNetThread::ResolveServer() {
    if (resolved_.load())
        return;
    servers_.clear();
    std::string proxy_url;
    int32_t proxy_port;
    bool proxy = ProxyInUse(&proxy_url, &proxy_port);
    std::string target = proxy ? proxy_url : zv_setting_string("ReportServerUrl", "");
    char addresses[kMaxResolved][128];
    int lengths[kMaxResolved] = {};
    int count = kMaxResolved;
    // count goes in as the array's capacity (10) and comes back as the number of addresses filled.
    if (!target.empty() && zvf_resolve_url_host(target.c_str(), addresses, lengths, &count) == 0) {
        for (int i = 0; i < count; ++i) {
            char host[NI_MAXHOST] = {};
            // Entries with no length, or that getnameinfo cannot turn into numeric text, are
            // skipped.
            if (lengths[i] <= 0 ||
                getnameinfo(reinterpret_cast<const sockaddr*>(addresses[i]), lengths[i], host,
                            sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0)
                continue;
            // Each address is inserted at the front, so resolved A, B, C are tried as C, B, A.
            servers_.insert(servers_.begin(), host);
        }
    }
    // The fallback addresses follow the resolved ones, and they are used only without a proxy.
    if (!proxy) {
        for (auto& address : FallbackAddresses())
            servers_.push_back(address);
    }
    std::string list;
    for (auto& s : servers_)
        list += (list.empty() ? "" : ",") + s;
    ZVLOG(ZVLOG_INFO, ZV_DR_TEXT("report server addresses: [%s] (%s)"), list.c_str(),
          proxy ? "proxy" : "default");
    // This is set even when the list is empty; ConnectServer then finds nothing to connect to and
    // clears it again.
    resolved_.store(true);
}

bool CZVDataReportNetThread::ConnectServer() {
    // This returns false when a connection already exists; the caller checks isConnected rather
    // than this result.
    if (client_.isConnected())
        return false;
    ResolveServer();
    std::string proxy_url;
    int32_t proxy_port;
    int port = ProxyInUse(&proxy_url, &proxy_port) ? proxy_port : kServerPort;
    for (const auto& address : servers_) {
        if (client_.connect(address.c_str(), port, kConnectTimeoutMs))
            return true;
    }
    // No address connected, so the next attempt resolves again; for example, a changed DNS answer
    // is picked up.
    resolved_.store(false);
    return false;
}

void CZVDataReportNetThread::PutBack(std::unique_ptr<CItem> item) {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_front(std::move(item));
}

std::unique_ptr<CZVDataReportNetThread::CItem> CZVDataReportNetThread::TakeFirst() {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.empty())
        return nullptr;
    std::unique_ptr<CItem> item = std::move(queue_.front());
    queue_.pop_front();
    return item;
}

void CZVDataReportNetThread::SetSendInterval(int64_t ms) {
    // Example: -5 becomes 0, and 3,000,000 becomes 60,000 with a warning.
    int64_t bounded = ms < 0 ? 0 : ms;
    if (bounded > kMaxSendIntervalMs) {
        ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("send interval %lld ms from the server, %d ms used"),
              static_cast<long long>(ms), static_cast<int>(kMaxSendIntervalMs));
        bounded = kMaxSendIntervalMs;
    }
    send_interval_.store(static_cast<int32_t>(bounded));
}

void CZVDataReportNetThread::SleepAfterExchange() {
    // bounded by SetSendInterval, so the microseconds fit an int
    int64_t interval_us = static_cast<int64_t>(send_interval_.load()) * 1000;
    if (interval_us > 0)
        Pause(static_cast<int>(interval_us));
}

bool CZVDataReportNetThread::threadLoop() {
    bool short_connection;
    {
        std::lock_guard<std::mutex> lock(short_mutex_);
        short_connection = short_connection_;
    }
    // With short connections, a connected client is closed on the pass after its exchange, before
    // any task or packet. The next packet reconnects.
    if (short_connection && client_.isConnected()) {
        client_.close();
        return true;
    }
    {
        // The tasks run on the sender thread on each pass, under task_mutex_, before a packet is
        // taken.
        std::lock_guard<std::mutex> lock(task_mutex_);
        for (auto& task : loop_tasks_)
            task();
    }
    std::unique_ptr<CItem> item = TakeFirst();
    if (!item) {
        Pause(kIdleSleepUs);
        // 120 idle passes of 0.5 s make about 60 s. The counter keeps rising until the next packet
        // resets it.
        if (++idle_passes_ > kMaxIdlePasses && client_.isConnected()) {
            ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("Idle time > 60s Close TCP"));
            client_.close();
        }
        return true;
    }
    idle_passes_ = 0;
    if (!client_.isConnected())
        ConnectServer();
    if (!client_.isConnected()) {
        // The packet goes back to the front, so it is sent first once a server answers. The pass
        // then waits 3 s plus the server's interval.
        PutBack(std::move(item));
        Pause(kNoServerPauseUs);
        SleepAfterExchange();
        return true;
    }
    int sent = client_.send(item->data.get(), item->length);
    // Only a full send counts. The packet is freed before the reply is read, so a failed recv does
    // not resend it.
    if (sent == item->length) {
        send_failures_ = 0;
        item.reset();
        uint8_t reply[kReplyBufferSize] = {};
        int received = client_.recv(reply, sizeof(reply));
        // No reply, or a receive error, closes the connection and skips the pauses.
        if (received <= 0) {
            client_.close();
            return true;
        }
        std::lock_guard<std::mutex> lock(ring_mutex_);
        // The ring may drop its oldest bytes here if RecvResponse has not kept up.
        ring_.Push(reply, received);
    } else {
        client_.close();
        ++send_failures_;
        int32_t resend = resend_times_.load();
        // A resend value of 0 retries forever. With the default of 30, the packet is dropped on
        // the 31st failed send in a row.
        if (resend != 0 && send_failures_ > resend) {
            ZVLOG(ZVLOG_WARN, ZV_DR_TEXT("packet dropped after %d failed sends"), send_failures_);
        } else {
            PutBack(std::move(item));
        }
    }
    // The server's interval comes first, then the fixed 50 ms.
    SleepAfterExchange();
    Pause(kAfterExchangeUs);
    return true;
}
