// What the stream uploader and downloader share: the kbit/s figure between
// two byte counters, the rotation through fetched addresses across
// reconnects, and the parameters of the events they raise themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zvstream {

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

}  // namespace zvstream
