/*
 * One-direction ring of fixed-size slots in a named mapping shared with the peer process: a
 * 20-byte header, then slotCount slots, each a 4-byte length followed by slotSize bytes. A writer
 * claims a slot by compare-and-swap on reserveIndex, fills it, then publishes it by advancing
 * writeIndex. The reader copies the slot after readIndex and only then advances readIndex. One
 * slot always stays unused, so 8 slots hold 7 packages. Indices wrap through mask_, which needs a
 * power-of-two slot count. Acquire loads and release stores order the data before the index that
 * exposes it.
 */
#include "vqd_ring.h"

#include <cstring>

namespace Ventrel {

namespace {

// Write and reserve attempts of one write.
constexpr int kWriteAttempts = 51;

int32_t load(const int32_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
void store(int32_t* word, int32_t v) {
    __atomic_store_n(word, v, __ATOMIC_RELEASE);
}

}  // namespace

uint32_t VQDRing::mappingSize(int32_t slotSize, int32_t slotCount) {
    // Example: slot size 60000 and 8 slots give 60004 × 8 + 20 = 480052 bytes.
    return (static_cast<uint32_t>(slotSize) + 4) * static_cast<uint32_t>(slotCount) +
           sizeof(VQDRingHeader);
}

int VQDRing::open(const std::string& name, int32_t slotSize, int32_t slotCount) {
    name_ = name;
    slotSize_ = slotSize;
    slotCount_ = slotCount;
    mask_ = static_cast<uint32_t>(slotCount) - 1;
    if (winobj_mapping_create(name.c_str(), mappingSize(slotSize, slotCount), &mapping_))
        return 1;
    header_ = static_cast<VQDRingHeader*>(winobj_mapping_map(mapping_));
    if (!header_)
        return 2;
    // The header is reset even when the mapping already existed. Read 0 with write 1 is the empty
    // state: read() looks at slot 1 and finds it equal to writeIndex.
    lastHeartbeat = kHeartbeatStart;
    store(&header_->heartbeat, kHeartbeatStart);
    store(&header_->readIndex, 0);
    store(&header_->writeIndex, 1);
    store(&header_->reserveIndex, 1);
    return 0;
}

void VQDRing::close() {
    winobj_mapping_close(mapping_);
    mapping_ = nullptr;
    header_ = nullptr;
}

uint8_t* VQDRing::slot(uint32_t index) const {
    // Example: index 9 with mask 7 is slot 1, at byte 20 + 1 × (slotSize + 4).
    return reinterpret_cast<uint8_t*>(header_) + sizeof(VQDRingHeader) +
           static_cast<size_t>(index & mask_) * (static_cast<size_t>(slotSize_) + 4);
}

bool VQDRing::write(const uint8_t* data, uint32_t length) {
    if (!header_ || length > static_cast<uint32_t>(slotSize_))
        return false;
    uint32_t claimed = 0;
    bool have = false;
    // Up to 51 tries, each rereading both indices.
    for (int attempt = 0; attempt < kWriteAttempts && !have; attempt++) {
        int32_t raw = load(&header_->reserveIndex);
        uint32_t a = static_cast<uint32_t>(raw) & mask_;
        // Full when the slot to claim is the one last consumed. Starting from read 0 and reserve
        // 1, seven claims bring reserve round to 0.
        if (a == (static_cast<uint32_t>(load(&header_->readIndex)) & mask_))
            return false;  // full
        int32_t next = static_cast<int32_t>((a + 1) & mask_);
        // The compare-and-swap returns the value it found. This writer got slot a only when that
        // value is still raw; otherwise the loop rereads.
        have = winobj_cas32(&header_->reserveIndex, next, raw) == raw;
        claimed = a;
    }
    if (!have)
        return false;
    uint8_t* s = slot(claimed);
    memcpy(s + 4, data, length);
    // The length is stored after the bytes, with release order, so a reader that sees it also sees
    // the data.
    store(reinterpret_cast<int32_t*>(s), static_cast<int32_t>(length));
    // Slots are published in claim order. This slot is published only when writeIndex has reached
    // it; otherwise reserveIndex is set back to the claimed slot and the write reports false.
    if ((static_cast<uint32_t>(load(&header_->writeIndex)) & mask_) == claimed) {
        store(&header_->writeIndex, static_cast<int32_t>((claimed + 1) & mask_));
        return true;
    }
    store(&header_->reserveIndex, static_cast<int32_t>(claimed));
    return false;
}

int VQDRing::read(uint8_t* buffer, uint32_t capacity) {
    if (!header_)
        return kEmpty;
    uint32_t next = (static_cast<uint32_t>(load(&header_->readIndex)) + 1) & mask_;
    if (next == (static_cast<uint32_t>(load(&header_->writeIndex)) & mask_))
        return kEmpty;
    uint8_t* s = slot(next);
    // The peer writes the length: it must stay inside the slot as well as
    // inside the buffer.
    uint32_t length = static_cast<uint32_t>(load(reinterpret_cast<int32_t*>(s)));
    // Compared unsigned, so a length word of -1 reads as 4294967295 and fails both bounds. The
    // slot is left unconsumed, and every later read stops at it.
    if (length > capacity || length > static_cast<uint32_t>(slotSize_))
        return kBlocked;
    memcpy(buffer, s + 4, length);
    // Advanced only after the copy, so no writer can claim this slot while it is still being read.
    store(&header_->readIndex, static_cast<int32_t>(next));
    return static_cast<int>(length);
}

}  // namespace Ventrel
