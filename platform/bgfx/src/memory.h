// Memory blocks handed to the layer (alloc, copy, makeRef).
#pragma once

#include "bgfx/bgfx.h"

namespace bgfx {
namespace detail {

// Frees a block from alloc or copy, or calls a makeRef block's release
// function. Null is ignored.
void releaseMemory(const Memory* mem);

// Releases a block when the call that consumes it returns, on every path.
class MemoryGuard {
public:
    explicit MemoryGuard(const Memory* mem) : m_mem(mem) {}
    ~MemoryGuard() { releaseMemory(m_mem); }
    MemoryGuard(const MemoryGuard&) = delete;
    MemoryGuard& operator=(const MemoryGuard&) = delete;

private:
    const Memory* m_mem;
};

}  // namespace detail
}  // namespace bgfx
