/*
 * Fixed table of 32 awaited replies for one channel, each a sequence number with its deadline,
 * behind one mutex because sends insert while the dispatcher matches. Sequence 0 marks a free
 * entry. A match frees its entry whether the reply is in time or late, so a second reply to the
 * same request finds nothing.
 */
#include "vqd_pending_table.h"

namespace Ventrel {

void VQDPendingTable::insert(int32_t seq, uint32_t deadline) {
    std::lock_guard<std::mutex> hold(lock_);
    int pick = -1;
    for (int i = 0; i < kEntries; i++) {
        if (entries_[i].seq == 0) {
            pick = i;
            break;
        }
    }
    if (pick < 0) {
        pick = 0;
        for (int i = 1; i < kEntries; i++) {
            if (entries_[i].deadline < entries_[pick].deadline)
                pick = i;
        }
    }
    entries_[pick] = {seq, deadline};
}

bool VQDPendingTable::match(int32_t ackSeq, uint32_t timestamp) {
    if (ackSeq == 0)
        return false;
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& e : entries_) {
        if (e.seq == ackSeq) {
            // Example: with deadline 1100, a reply stamped 1100 is delivered and one stamped 1101
            // is dropped.
            bool inTime = e.deadline >= timestamp;
            e = {0, 0};
            return inTime;
        }
    }
    return false;
}

void VQDPendingTable::remove(int32_t seq) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& e : entries_) {
        if (e.seq == seq) {
            e = {0, 0};
            return;
        }
    }
}

void VQDPendingTable::clear() {
    std::lock_guard<std::mutex> hold(lock_);
    for (Entry& e : entries_)
        e = {0, 0};
}

}  // namespace Ventrel
