// Memory allocation through an allocator interface. DefaultAllocator is
// thread-safe (the C run time's heap underneath).
#pragma once

#include <cstddef>
#include <cstdint>

namespace bx {

struct AllocatorI {
    virtual ~AllocatorI();
    // _size 0 frees _ptr and returns null; a null _ptr allocates. _align 0
    // means the platform's natural alignment; the same _align must be
    // passed for every call on one block.
    virtual void* realloc(void* _ptr, size_t _size, size_t _align, const char* _file,
                          uint32_t _line) = 0;
};

class DefaultAllocator : public AllocatorI {
public:
    DefaultAllocator();
    ~DefaultAllocator() override;
    void* realloc(void* _ptr, size_t _size, size_t _align, const char* _file,
                  uint32_t _line) override;
};

void* alloc(AllocatorI* _allocator, size_t _size, size_t _align = 0, const char* _file = nullptr,
            uint32_t _line = 0);
void free(AllocatorI* _allocator, void* _ptr, size_t _align = 0, const char* _file = nullptr,
          uint32_t _line = 0);
void* realloc(AllocatorI* _allocator, void* _ptr, size_t _size, size_t _align = 0,
              const char* _file = nullptr, uint32_t _line = 0);

}  // namespace bx
