// Requests of one channel that await a reply, with their deadlines.
#pragma once

#include <cstdint>
#include <mutex>

namespace Ventrel {

class VQDPendingTable {
public:
    static constexpr int kEntries = 32;

    // The first free entry takes it; when none is free, the entry with the
    // earliest deadline (the first of equals) is replaced.
    void insert(int32_t seq, uint32_t deadline);
    // Frees the first entry of ackSeq; true when the reply is to be
    // delivered: its entry existed and its deadline is not before the
    // reply's time stamp. A reply with ackSeq 0 matches nothing.
    bool match(int32_t ackSeq, uint32_t timestamp);
    // Frees the entry of a request that was not sent after all.
    void remove(int32_t seq);
    void clear();

private:
    struct Entry {
        int32_t seq;  // 0: free
        uint32_t deadline;
    };
    // The host's sends insert while the dispatcher matches.
    std::mutex lock_;
    Entry entries_[kEntries] = {};
};

}  // namespace Ventrel
