/*
 * Wraps bytes in Memory blocks of two kinds. alloc and copy make one malloc holding a Block header
 * with the bytes right after it; makeRef makes a separately new'd Block that points at the
 * caller's bytes and carries a release callback. releaseMemory tells the kinds apart by the owned
 * flag and undoes each the way it was made.
 */
#include "memory.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace bgfx {
namespace detail {
namespace {

struct Block : Memory {
    ReleaseFn releaseFn;
    void* userData;
    bool owned;  // the bytes follow this record in the same allocation
};

// The header size is rounded up to a multiple of 16 so the bytes start 16 bytes past the malloc
// result's alignment; a 40-byte Block would give 48.
constexpr size_t kHeader = (sizeof(Block) + 15) & ~size_t(15);

Block* newOwned(uint32_t size) {
    void* raw = std::malloc(kHeader + size);
    if (raw == nullptr) {
        return nullptr;
    }
    auto* block = new (raw) Block();
    block->data = static_cast<uint8_t*>(raw) + kHeader;
    block->size = size;
    block->releaseFn = nullptr;
    block->userData = nullptr;
    block->owned = true;
    return block;
}

}  // namespace

void releaseMemory(const Memory* mem) {
    if (mem == nullptr) {
        return;
    }
    // Every Memory handed out here is really a Block, and this downcast relies on that.
    auto* block = static_cast<Block*>(const_cast<Memory*>(mem));
    if (block->owned) {
        // The Block was built with placement new in malloc'd storage, so it is destroyed
        // explicitly and freed with free, not delete.
        block->~Block();
        std::free(block);
        return;
    }
    if (block->releaseFn != nullptr) {
        block->releaseFn(block->data, block->userData);
    }
    // The referenced bytes belong to the caller; only the record is deleted, after its callback
    // has run.
    delete block;
}

}  // namespace detail

const Memory* alloc(uint32_t _size) {
    return detail::newOwned(_size);
}

const Memory* copy(const void* _data, uint32_t _size) {
    detail::Block* block = detail::newOwned(_size);
    if (block != nullptr && _size > 0 && _data != nullptr) {
        std::memcpy(block->data, _data, _size);
    }
    return block;
}

const Memory* makeRef(const void* _data, uint32_t _size, ReleaseFn _releaseFn, void* _userData) {
    auto* block = new (std::nothrow) detail::Block();
    if (block == nullptr) {
        return nullptr;
    }
    block->data = static_cast<uint8_t*>(const_cast<void*>(_data));
    block->size = _size;
    block->releaseFn = _releaseFn;
    block->userData = _userData;
    block->owned = false;
    return block;
}

}  // namespace bgfx
