// Vertex, index and dynamic vertex buffers.
#include "context.h"

#include <cinttypes>

#include "memory.h"

namespace bgfx {
namespace detail {

// ---- buffers ------------------------------------------------------------------------------

VertexBufferHandle Context::createVertexBuffer(const Memory* mem, const VertexLayout& layout,
                                               uint16_t flags) {
    // The guard is built before any check, so every return below, the early ones included, leaves
    // through its destructor.
    const MemoryGuard guard(mem);
    VertexBufferHandle handle{kInvalidHandle};
    // A request is refused for null or empty memory, more than kMaxBufferBytes, or a layout whose
    // stride is 0. No pool slot is taken, so nothing has to be undone.
    if (mem == nullptr || mem->size == 0 || mem->size > kMaxBufferBytes ||
        layout.getStride() == 0) {
        LAYER_TRACE(*this, "createVertexBuffer: no data or no layout");
        record("createVertexBuffer() -> 65535");
        return handle;
    }
    // Running out of slots only traces. No record line is written on this path.
    const uint16_t idx = m_vertexBuffers.alloc();
    if (idx == kInvalidHandle) {
        LAYER_TRACE(*this, "too many vertex buffers");
        return handle;
    }
    BufferRec* buf = m_vertexBuffers.get(idx);
    buf->layout = layout;
    buf->flags = flags;
    // If the back end cannot create the buffer, the slot goes back to the pool before the invalid
    // handle is returned, so a failed create leaves no live record.
    if (!m_renderer->createBuffer(*buf, mem->data, mem->size, false)) {
        m_vertexBuffers.release(idx);
        return handle;
    }
    handle.idx = idx;
    record("createVertexBuffer(%u bytes, stride %u) -> %u", mem->size, layout.getStride(), idx);
    return handle;
}

// The record call comes before the lookup, so every destroy attempt is logged. Unknown or already
// freed handles are only traced.
void Context::destroy(VertexBufferHandle h) {
    record("destroy(vertex buffer %u)", h.idx);
    if (BufferRec* buf = m_vertexBuffers.get(h.idx)) {
        m_renderer->destroyBuffer(*buf);
        m_vertexBuffers.release(h.idx);
    } else {
        LAYER_TRACE(*this, "destroy of vertex buffer %u, which does not exist", h.idx);
    }
}

IndexBufferHandle Context::createIndexBuffer(const Memory* mem, uint16_t flags) {
    const MemoryGuard guard(mem);
    IndexBufferHandle handle{kInvalidHandle};
    // BGFX_BUFFER_INDEX32 picks 4-byte indices; otherwise they are 2 bytes. For example, 10 bytes
    // with 32-bit indices gives 10 % 4 = 2, so the buffer is refused as holding a partial index.
    const uint32_t indexSize = (flags & BGFX_BUFFER_INDEX32) != 0 ? 4 : 2;
    if (mem == nullptr || mem->size == 0 || mem->size > kMaxBufferBytes ||
        mem->size % indexSize != 0) {
        LAYER_TRACE(*this, "createIndexBuffer: no data or a partial index");
        record("createIndexBuffer() -> 65535");
        return handle;
    }
    const uint16_t idx = m_indexBuffers.alloc();
    if (idx == kInvalidHandle) {
        LAYER_TRACE(*this, "too many index buffers");
        return handle;
    }
    BufferRec* buf = m_indexBuffers.get(idx);
    buf->flags = flags;
    // A copy of the raw index bytes is kept in the record as well as being passed to the back end.
    buf->indices.assign(mem->data, mem->data + mem->size);
    if (!m_renderer->createBuffer(*buf, mem->data, mem->size, true)) {
        m_indexBuffers.release(idx);
        return handle;
    }
    handle.idx = idx;
    record("createIndexBuffer(%u bytes) -> %u", mem->size, idx);
    return handle;
}

void Context::destroy(IndexBufferHandle h) {
    record("destroy(index buffer %u)", h.idx);
    if (BufferRec* buf = m_indexBuffers.get(h.idx)) {
        m_renderer->destroyBuffer(*buf);
        m_indexBuffers.release(h.idx);
    } else {
        LAYER_TRACE(*this, "destroy of index buffer %u, which does not exist", h.idx);
    }
}

DynamicVertexBufferHandle Context::createDynamicVertexBuffer(uint32_t num, const Memory* mem,
                                                             const VertexLayout& layout,
                                                             uint16_t flags) {
    const MemoryGuard guard(mem);
    DynamicVertexBufferHandle handle{kInvalidHandle};
    // The size comes from the memory when it is given, else from num times stride. It is computed
    // in 64 bits so the product cannot wrap before the kMaxBufferBytes check. For example, num
    // 1000 with stride 32 gives 32000 bytes.
    const uint64_t size = mem != nullptr ? mem->size : uint64_t(num) * layout.getStride();
    if (size == 0 || size > kMaxBufferBytes || layout.getStride() == 0) {
        LAYER_TRACE(*this, "createDynamicVertexBuffer: no size or no layout");
        record("createDynamicVertexBuffer() -> 65535");
        return handle;
    }
    const uint16_t idx = m_dynamicVertexBuffers.alloc();
    if (idx == kInvalidHandle) {
        LAYER_TRACE(*this, "too many dynamic vertex buffers");
        return handle;
    }
    BufferRec* buf = m_dynamicVertexBuffers.get(idx);
    buf->layout = layout;
    buf->flags = flags;
    // When only num was given, the back end receives a null data pointer and just the size.
    if (!m_renderer->createBuffer(*buf, mem != nullptr ? mem->data : nullptr, uint32_t(size),
                                  false)) {
        m_dynamicVertexBuffers.release(idx);
        return handle;
    }
    handle.idx = idx;
    record("createDynamicVertexBuffer(%u bytes, stride %u) -> %u", uint32_t(size),
           layout.getStride(), idx);
    return handle;
}

void Context::update(DynamicVertexBufferHandle h, uint32_t startVertex, const Memory* mem) {
    const MemoryGuard guard(mem);
    record("update(dynamic vertex buffer %u, %u)", h.idx, startVertex);
    BufferRec* buf = m_dynamicVertexBuffers.get(h.idx);
    if (buf == nullptr || mem == nullptr) {
        LAYER_TRACE(*this, "update: no dynamic vertex buffer %u or no memory", h.idx);
        return;
    }
    // The byte offset is startVertex times the stride, in 64 bits. For example, stride 16 and
    // startVertex 10 with 64 bytes gives offset 160 and end 224. If the buffer holds 200 bytes and
    // lacks BGFX_BUFFER_ALLOW_RESIZE, this is refused.
    const uint64_t offset = uint64_t(startVertex) * buf->layout.getStride();
    const uint64_t end = offset + mem->size;
    if (end > kMaxBufferBytes ||
        (end > buf->size && (buf->flags & BGFX_BUFFER_ALLOW_RESIZE) == 0)) {
        LAYER_TRACE(*this, "update: %u bytes at %" PRIu64 " do not fit dynamic buffer %u",
                    mem->size, offset, h.idx);
        return;
    }
    // A back-end failure is only traced; the caller gets no result either way.
    if (!m_renderer->updateBuffer(*buf, uint32_t(offset), mem->data, mem->size)) {
        LAYER_TRACE(*this, "update of dynamic vertex buffer %u failed", h.idx);
    }
}

void Context::destroy(DynamicVertexBufferHandle h) {
    record("destroy(dynamic vertex buffer %u)", h.idx);
    if (BufferRec* buf = m_dynamicVertexBuffers.get(h.idx)) {
        m_renderer->destroyBuffer(*buf);
        m_dynamicVertexBuffers.release(h.idx);
    } else {
        LAYER_TRACE(*this, "destroy of dynamic vertex buffer %u, which does not exist", h.idx);
    }
}

}  // namespace detail
}  // namespace bgfx
