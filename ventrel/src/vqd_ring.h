// One direction of a channel: a named mapping of slots with a heartbeat
// word and three indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "winobj.h"

namespace Ventrel {

// The head of every ring mapping (little-endian); the slots follow, each a
// 32-bit byte length and slot size bytes of package data.
struct VQDRingHeader {
    int32_t unused;
    int32_t heartbeat;
    int32_t readIndex;     // the slot last consumed
    int32_t writeIndex;    // the next slot to be published
    int32_t reserveIndex;  // the next slot a writer may claim
};
static_assert(sizeof(VQDRingHeader) == 20, "shared layout");

constexpr int32_t kHeartbeatStart = 1000;

class VQDRing {
public:
    VQDRing() = default;
    ~VQDRing() { close(); }
    VQDRing(const VQDRing&) = delete;
    VQDRing& operator=(const VQDRing&) = delete;

    // Size of the mapping of a ring: (slot size + 4) x slot count + 20.
    static uint32_t mappingSize(int32_t slotSize, int32_t slotCount);

    // Creates or opens the ring and starts it empty: heartbeat 1000, read
    // index 0, write and reserve index 1. 0, or 1 no mapping, 2 no view.
    int open(const std::string& name, int32_t slotSize, int32_t slotCount);
    void close();

    // Publishes one package; false when it is longer than a slot, the ring
    // is full or another writer took its place.
    bool write(const uint8_t* data, uint32_t length);

    enum ReadResult : int { kEmpty = -1, kBlocked = -2 };
    // Copies the next package out and consumes its slot; returns its
    // length, kEmpty, or kBlocked when the slot's length exceeds the slot
    // size or the capacity (nothing moves then).
    int read(uint8_t* buffer, uint32_t capacity);

    volatile int32_t* heartbeatWord() { return &header_->heartbeat; }
    int32_t lastHeartbeat = kHeartbeatStart;
    const std::string& name() const { return name_; }

private:
    uint8_t* slot(uint32_t index) const;

    std::string name_;
    int32_t slotSize_ = 0;
    int32_t slotCount_ = 0;
    uint32_t mask_ = 0;
    winobj_mapping* mapping_ = nullptr;
    VQDRingHeader* header_ = nullptr;
};

}  // namespace Ventrel
