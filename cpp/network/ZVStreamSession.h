// What the stream uploader and downloader share: the kbit/s figure between
// two byte counters, the rotation through fetched addresses across
// reconnects and the reconnect rule, the count of connection attempts by
// channel, and the parameters of the events they raise themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ZVCModule;

namespace zvstream {

// Channel types of a connection attempt (configs say 0 for "either").
constexpr int kChannelTcp = 1;
constexpr int kChannelQuic = 2;

template <class Item>
int ChannelOf(const Item& item) {
    return item.isQuic ? kChannelQuic : kChannelTcp;
}

// The stream's own URL as an address, tried while there are no fetched
// ones: over QUIC only when the config asks for QUIC alone.
template <class Item>
Item OwnUrlAddress(const std::string& url, int configChannelType) {
    Item item;
    item.url = url;
    item.isQuic = configChannelType == kChannelQuic;
    return item;
}

// Connection attempts over QUIC and over TCP since the last reset, each
// kept as a status value of the module that makes them.
class ConnectStarts {
public:
    ConnectStarts(int quicStatusKey, int tcpStatusKey)
        : quicStatusKey_(quicStatusKey), tcpStatusKey_(tcpStatusKey) {}

    void reset(ZVCModule& module);
    void count(ZVCModule& module, int channelType);

private:
    void publish(ZVCModule& module);

    const int quicStatusKey_;
    const int tcpStatusKey_;
    std::atomic<int> quic_{0};
    std::atomic<int> tcp_{0};
};

// Kbit/s (1024 bits) between two readings of a byte counter `elapsedMs`
// apart. A counter that went back was restarted, so all it holds is new.
int64_t KbpsBetween(uint32_t current, uint32_t previous, uint64_t elapsedMs);

// The message and the system tick every self-raised event carries.
std::map<std::string, std::string> EventParams(const std::string& message);

// Addresses that can be connected over QUIC.
template <class Item>
int64_t CountQuicAddresses(const std::vector<Item>& items) {
    int64_t quic = 0;
    for (const auto& item : items)
        quic += item.isQuic && !item.url.empty();
    return quic;
}

// The addresses to try, in order, and the one in use. Safe from any thread.
template <class Item>
class AddressRotation {
public:
    void assign(std::vector<Item> ordered) {
        std::lock_guard<std::mutex> guard(lock_);
        items_.swap(ordered);
        index_ = 0;
    }

    void clear() { assign({}); }

    // The address in use, or `fallback` while there are none.
    Item current(const Item& fallback) { return pick(fallback, false); }

    // The next address, back to the first after the last (a new round).
    Item advance(const Item& fallback) { return pick(fallback, true); }

private:
    Item pick(const Item& fallback, bool advance) {
        std::lock_guard<std::mutex> guard(lock_);
        if (items_.empty())
            return fallback;
        if (advance && ++index_ >= items_.size())
            index_ = 0;
        return items_[index_];
    }

    std::mutex lock_;
    std::vector<Item> items_;
    size_t index_ = 0;
};

// The next connection after a failure. A connection that could not be made
// moves on to the next address; any other failure (the stream broke off or
// stalled) tries the address in use again. At most `limit` reconnects in a
// row: the owner resets `attempts` once its stream is back.
template <class Item>
struct ReconnectPlan {
    int attempt = 0;  // 1 for the first reconnect in a row; 0: none left
    Item item;
};

template <class Item>
ReconnectPlan<Item> PlanReconnect(AddressRotation<Item>& addresses, const Item& fallback,
                                  bool connectFailed, std::atomic<int>& attempts, int limit) {
    ReconnectPlan<Item> plan;
    plan.item = connectFailed ? addresses.advance(fallback) : addresses.current(fallback);
    if (attempts.load() < limit)
        plan.attempt = ++attempts;
    return plan;
}

// The wait before a reconnect starts, from a config's seconds.
inline int ReconnectDelayMs(double seconds) {
    return static_cast<int>(seconds * 1000);
}

// Ends a stream thread and its runner. A reconnect's delay is not sat out:
// the runner starts the thread at once, which finds itself stopped and
// ends. A thread that does not end within `graceMs` (a connect or a
// blocked read in progress) is aborted. Only this call deletes the thread
// object, after its runner was joined; `lock` guards `thread` and `runner`.
template <class StreamThread, class Runner>
void StopStreamThread(std::mutex& lock, std::unique_ptr<StreamThread>& thread,
                      std::unique_ptr<Runner>& runner, int graceMs) {
    std::unique_ptr<Runner> stopping;
    StreamThread* running = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (thread)
            thread->stop();
        running = thread.get();
        stopping = std::move(runner);
    }
    if (stopping)
        stopping->endDelay();
    if (running && !running->waitStopped(graceMs))
        running->abort();
    if (stopping)
        stopping->join();
    std::unique_ptr<StreamThread> finished;
    {
        std::lock_guard<std::mutex> guard(lock);
        finished = std::move(thread);
    }
}

}  // namespace zvstream
