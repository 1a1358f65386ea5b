/*
 * Routes every bx allocation through DefaultAllocator::realloc; alloc passes a null pointer and
 * free passes size zero. Alignments up to the natural malloc alignment use std::realloc and
 * std::free directly. Larger alignments are over-allocated, and an AlignedHeader is stored just
 * below the returned pointer. Which path a pointer takes depends only on _align, so a block must
 * be freed or resized with the alignment it was allocated with.
 */
#include <cstdlib>
#include <cstring>

#include "bx/allocator.h"

namespace bx {
namespace {

// malloc already aligns to this; larger alignments keep a header in front
// of the block that says where the malloc block starts and how big the
// caller's part is.
constexpr size_t kNaturalAlignment = alignof(std::max_align_t);

// Sits directly before the aligned pointer. base is what std::free needs, and size is the caller's
// size, which limits the copy when the block moves.
struct AlignedHeader {
    void* base;
    size_t size;
};

void* alignedAlloc(size_t size, size_t align) {
    const size_t total = size + align + sizeof(AlignedHeader);
    if (total < size) {
        return nullptr;
    }
    auto* base = static_cast<uint8_t*>(std::malloc(total));
    if (base == nullptr) {
        return nullptr;
    }
    // Rounds up past the header. For example, size 100, align 64 and a 16-byte header give a total
    // of 180; a base of 4096 gives 4112, rounded up to 4160, with the header at 4144 and the user
    // end at 4260, inside 4276.
    uintptr_t user = reinterpret_cast<uintptr_t>(base) + sizeof(AlignedHeader);
    user = (user + align - 1) & ~(uintptr_t(align) - 1);
    auto* header = reinterpret_cast<AlignedHeader*>(user) - 1;
    header->base = base;
    header->size = size;
    return reinterpret_cast<void*>(user);
}

AlignedHeader* headerOf(void* ptr) {
    return static_cast<AlignedHeader*>(ptr) - 1;
}

}  // namespace

AllocatorI::~AllocatorI() = default;

DefaultAllocator::DefaultAllocator() = default;
DefaultAllocator::~DefaultAllocator() = default;

void* DefaultAllocator::realloc(void* _ptr, size_t _size, size_t _align, const char* /*_file*/,
                                uint32_t /*_line*/) {
    const bool aligned = _align > kNaturalAlignment;
    if (aligned && (_align & (_align - 1)) != 0) {
        return nullptr;  // not a power of two
    }
    if (_size == 0) {
        if (_ptr != nullptr) {
            std::free(aligned ? headerOf(_ptr)->base : _ptr);
        }
        return nullptr;
    }
    if (!aligned) {
        return std::realloc(_ptr, _size);
    }
    // Aligned blocks never grow in place: a new block is made, the smaller of the old and new
    // sizes is copied, then the old block is freed. If allocation fails, the old block is left as
    // it was.
    void* fresh = alignedAlloc(_size, _align);
    if (fresh != nullptr && _ptr != nullptr) {
        AlignedHeader* old = headerOf(_ptr);
        std::memcpy(fresh, _ptr, old->size < _size ? old->size : _size);
        std::free(old->base);
    }
    return fresh;
}

void* alloc(AllocatorI* _allocator, size_t _size, size_t _align, const char* _file,
            uint32_t _line) {
    return _allocator->realloc(nullptr, _size, _align, _file, _line);
}

void free(AllocatorI* _allocator, void* _ptr, size_t _align, const char* _file, uint32_t _line) {
    _allocator->realloc(_ptr, 0, _align, _file, _line);
}

void* realloc(AllocatorI* _allocator, void* _ptr, size_t _size, size_t _align, const char* _file,
              uint32_t _line) {
    return _allocator->realloc(_ptr, _size, _align, _file, _line);
}

}  // namespace bx
