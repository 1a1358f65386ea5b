// Views, the draw state the next submit consumes, and submit itself.
#include "context.h"

#include <cinttypes>
#include <cstring>

namespace bgfx {
namespace detail {

// ---- views --------------------------------------------------------------------------------

bool Context::viewOk(ViewId id, const char* what) {
    // Views live in the fixed array m_views and are indexed directly, so an id at or past
    // kMaxViews is traced under the caller's name and rejected. Every view setter, and submit
    // through bindTarget, checks here before touching the array.
    if (id < kMaxViews) {
        return true;
    }
    LAYER_TRACE(*this, "%s: view %u out of range", what, id);
    return false;
}

void Context::setViewRect(ViewId id, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    // The call is recorded before the id is checked, so the call log also holds calls that are
    // then refused.
    record("setViewRect(%u, %u, %u, %u, %u)", id, x, y, w, h);
    if (viewOk(id, "setViewRect")) {
        // The rectangle is stored as given. drawIfVisible skips draws when width or height is
        // zero, and the GL renderer uses the rectangle as both viewport and clear scissor.
        ViewRec& v = m_views[id];
        v.x = x;
        v.y = y;
        v.width = w;
        v.height = h;
    }
}

void Context::setViewClear(ViewId id, uint16_t flags, uint32_t rgba, float depth, uint8_t stencil) {
    // Only id, flags and colour go into the call log; depth and stencil are stored but not logged.
    record("setViewClear(%u, 0x%04x, 0x%08x)", id, flags, rgba);
    if (viewOk(id, "setViewClear")) {
        ViewRec& v = m_views[id];
        v.clearFlags = flags;
        v.clearRgba = rgba;
        v.clearDepth = depth;
        v.clearStencil = stencil;
    }
}

void Context::setViewFrameBuffer(ViewId id, FrameBufferHandle h) {
    record("setViewFrameBuffer(%u, %u)", id, h.idx);
    if (viewOk(id, "setViewFrameBuffer")) {
        m_views[id].frameBuffer = h;
    }
}

void Context::setViewTransform(ViewId id, const void* view, const void* proj) {
    record("setViewTransform(%u)", id);
    if (viewOk(id, "setViewTransform")) {
        ViewRec& v = m_views[id];
        // A null matrix means identity, not "keep the old one", so each call replaces both
        // matrices of the view.
        if (view != nullptr) {
            std::memcpy(v.view, view, sizeof(v.view));
        } else {
            mtxIdentity(v.view);
        }
        if (proj != nullptr) {
            std::memcpy(v.proj, proj, sizeof(v.proj));
        } else {
            mtxIdentity(v.proj);
        }
    }
}

void Context::touch(ViewId id) {
    record("touch(%u)", id);
    if (viewOk(id, "touch")) {
        // The same flag is set by every submit to this view in bindTarget, drawn or not.
        m_views[id].touched = true;
    }
}

// ---- draw state -----------------------------------------------------------------------------

void Context::setState(uint64_t state, uint32_t rgba) {
    record("setState(0x%016" PRIx64 ", 0x%08x)", state, rgba);
    // State and blend colour persist across submits until discard with BGFX_DISCARD_STATE puts
    // back BGFX_STATE_DEFAULT and 0.
    m_draw.state = state;
    m_draw.rgba = rgba;
}

uint32_t Context::setTransform(const void* mtx, uint16_t num) {
    record("setTransform(%u)", num);
    // Exactly one model matrix's bytes are copied for any num above zero, and the result is 0 on
    // every path. Null or num 0 keeps the previous model and hasModel unchanged.
    if (mtx != nullptr && num > 0) {
        std::memcpy(m_draw.model, mtx, sizeof(m_draw.model));
        m_draw.hasModel = true;
    }
    return 0;
}

void Context::setUniform(UniformHandle h, const void* value, uint16_t num) {
    UniformRec* u = m_uniforms.get(h.idx);
    record("setUniform(%s, %u)", u != nullptr ? u->name.c_str() : "?", num);
    if (u == nullptr || value == nullptr) {
        LAYER_TRACE(*this, "setUniform: no uniform %u or no value", h.idx);
        return;
    }
    // UINT16_MAX asks for the uniform's whole declared array; any other count is capped at it.
    // Example: a uniform declared with 4 elements gets 4 copied for num 6, or 2 for num 2, with
    // elements 2 and 3 keeping their old values.
    const uint16_t n = num == UINT16_MAX ? u->num : std::min(num, u->num);
    std::memcpy(u->value.data(), value, size_t(n) * uniformElementSize(u->type));
    // A new version is what lets the renderer's uploadUniforms re-upload this uniform; an
    // unchanged version is skipped.
    ++u->version;
}

void Context::setTexture(uint8_t stage, UniformHandle sampler, TextureHandle h, uint32_t flags) {
    UniformRec* u = m_uniforms.get(sampler.idx);
    record("setTexture(%u, %s, %u, 0x%08x)", stage, u != nullptr ? u->name.c_str() : "?", h.idx,
           flags);
    // The stage indexes m_draw.bindings directly, so it is checked after recording and before use.
    if (stage >= kMaxTextureStages) {
        LAYER_TRACE(*this, "setTexture: stage %u out of range", stage);
        return;
    }
    // The binding is stored even when the sampler handle names no uniform; bindDrawState checks
    // the texture itself at submit.
    DrawState::Binding& b = m_draw.bindings[stage];
    b.texture = h;
    b.flags = flags;
    b.set = true;
    // The sampler uniform names the stage from now on.
    if (u != nullptr && u->type == UniformType::Sampler) {
        int32_t value = stage;
        // Bytes are compared first, so binding the same stage again does not bump the version and
        // does not force a re-upload.
        if (std::memcmp(u->value.data(), &value, sizeof(value)) != 0) {
            std::memcpy(u->value.data(), &value, sizeof(value));
            ++u->version;
        }
    }
}

void Context::setVertexBuffer(uint8_t stream, StreamBinding::Kind kind, uint16_t idx,
                              uint32_t start, uint32_t num) {
    record("setVertexBuffer(%u, %s%u, %u, %u)", stream,
           kind == StreamBinding::Kind::Dynamic ? "dynamic " : "", idx, start, num);
    if (stream >= kMaxVertexStreams) {
        LAYER_TRACE(*this, "setVertexBuffer: stream %u out of range", stream);
        return;
    }
    StreamBinding& s = m_draw.streams[stream];
    // Passing kInvalidHandle switches the stream off (kind None), and bindVertexStreams then skips
    // it.
    s.kind = idx == kInvalidHandle ? StreamBinding::Kind::None : kind;
    s.idx = idx;
    s.start = start;
    s.num = num;
}

void Context::setIndexBuffer(IndexBufferHandle h, uint32_t first, uint32_t num) {
    record("setIndexBuffer(%u, %u, %u)", h.idx, first, num);
    m_draw.indexBuffer = h;
    m_draw.firstIndex = first;
    m_draw.numIndices = num;
}

void Context::discard(uint8_t flags) {
    // Each flag resets only its own group, so a submit can keep, for example, the vertex streams
    // while dropping the textures.
    if ((flags & BGFX_DISCARD_BINDINGS) != 0) {
        for (DrawState::Binding& b : m_draw.bindings) {
            b = DrawState::Binding();
        }
    }
    if ((flags & BGFX_DISCARD_INDEX_BUFFER) != 0) {
        m_draw.indexBuffer.idx = kInvalidHandle;
        m_draw.firstIndex = 0;
        // UINT32_MAX here means "every index from firstIndex on", as bindIndexBuffer reads it.
        m_draw.numIndices = UINT32_MAX;
    }
    if ((flags & BGFX_DISCARD_STATE) != 0) {
        m_draw.state = BGFX_STATE_DEFAULT;
        m_draw.rgba = 0;
    }
    if ((flags & BGFX_DISCARD_TRANSFORM) != 0) {
        mtxIdentity(m_draw.model);
        m_draw.hasModel = false;
    }
    if ((flags & BGFX_DISCARD_VERTEX_STREAMS) != 0) {
        for (StreamBinding& s : m_draw.streams) {
            s = StreamBinding();
        }
    }
}

// ---- submit ---------------------------------------------------------------------------------

void Context::submit(ViewId id, ProgramHandle programHandle, uint8_t flags) {
    // The steps run in order: target, then draw state, then vertex streams, then indices. Any
    // failing check stops the draw, but the discard at the end runs on every path with the
    // caller's flags.
    ProgramRec* program = m_programs.get(programHandle.idx);
    record("submit(%u, %s)", id, program != nullptr ? program->label.c_str() : "invalid");
    // Zero initialisation leaves numStreams 0, no index buffer and empty texture stages, which the
    // later steps fill only when they succeed.
    DrawCall call{};
    if (bindTarget(id, program, call)) {
        bindDrawState(call);
        // Streams must be bound first: bindIndexBuffer checks each index against call.numVertices,
        // which bindVertexStreams sets.
        if (bindVertexStreams(call) && bindIndexBuffer(call)) {
            drawIfVisible(call);
        }
    }
    // A submit that draws nothing still clears the same state a drawn one would.
    discard(flags);
}

// A submit touches its view even when it cannot draw; a live program and
// target make the view's clear due, whatever the later steps decide.
bool Context::bindTarget(ViewId id, ProgramRec* program, DrawCall& call) {
    if (!viewOk(id, "submit")) {
        return false;
    }
    ViewRec& view = m_views[id];
    view.touched = true;
    FrameBufferRec* target = nullptr;
    // A null program, or a target that resolveTarget refuses, ends the submit after the view is
    // touched and before any clear.
    if (program == nullptr || !resolveTarget(view, target)) {
        return false;
    }
    // The clear happens here, before buffers are checked, so a submit whose streams or indices
    // later fail still clears the view.
    clearViewIfDue(view, target);
    call.target = target;
    call.view = &view;
    call.program = program;
    return true;
}

// A stage whose texture is gone is traced and left empty; the draw goes on.
void Context::bindDrawState(DrawCall& call) {
    call.state = m_draw.state;
    call.rgba = m_draw.rgba;
    call.model = m_draw.model;
    for (uint8_t s = 0; s < kMaxTextureStages; ++s) {
        const DrawState::Binding& b = m_draw.bindings[s];
        // Stages never set, or set with an invalid handle, stay empty without a trace; only a
        // handle that no longer resolves is traced.
        if (!b.set || !isValid(b.texture)) {
            continue;
        }
        TextureRec* tex = m_textures.get(b.texture.idx);
        if (tex == nullptr || tex->released) {
            LAYER_TRACE(*this, "submit: texture %u at stage %u does not exist", b.texture.idx, s);
            continue;
        }
        call.stages[s].texture = tex;
        // UINT32_MAX as binding flags means "use the texture's own flags".
        call.stages[s].samplerFlags = b.flags == UINT32_MAX ? uint32_t(tex->flags) : b.flags;
    }
}

// Every stream must hold the vertices drawn; the draw has as many vertices
// as the shortest stream gives.
bool Context::bindVertexStreams(DrawCall& call) {
    // UINT32_MAX marks "no stream seen yet". With no active streams the draw gets 0 vertices; with
    // streams giving 100 and 60 vertices it gets 60.
    uint32_t numVertices = UINT32_MAX;
    for (uint8_t s = 0; s < kMaxVertexStreams; ++s) {
        const StreamBinding& sb = m_draw.streams[s];
        if (sb.kind == StreamBinding::Kind::None) {
            continue;
        }
        // The binding's kind picks the pool, because static and dynamic buffers share index
        // numbers but not records.
        BufferRec* buf = sb.kind == StreamBinding::Kind::Static
                             ? m_vertexBuffers.get(sb.idx)
                             : m_dynamicVertexBuffers.get(sb.idx);
        if (buf == nullptr) {
            LAYER_TRACE(*this, "submit: vertex buffer %u does not exist", sb.idx);
            // Unlike a missing texture, a missing vertex buffer fails the whole submit.
            return false;
        }
        uint32_t count = 0;
        if (!checkStreamRange(s, sb, *buf, count)) {
            return false;
        }
        // Active streams are packed to the front of call.streams, so call.streams[i] need not be
        // stream slot i.
        call.streams[call.numStreams++] = {buf, sb.start, count};
        numVertices = std::min(numVertices, count);
    }
    call.numVertices = numVertices == UINT32_MAX ? 0 : numVertices;
    return true;
}

bool Context::checkStreamRange(uint8_t stream, const StreamBinding& binding, const BufferRec& buf,
                               uint32_t& count) {
    // Only whole vertices count. A 100-byte buffer with stride 12 stores 8 vertices; start 5
    // leaves 3 available, and start 9 leaves 0 rather than wrapping.
    const uint32_t stored = buf.size / buf.layout.getStride();
    const uint32_t available = binding.start < stored ? stored - binding.start : 0;
    // UINT32_MAX asks for every available vertex. Any other count must fit: asking for 4 when 3
    // are available is refused.
    count = binding.num == UINT32_MAX ? available : binding.num;
    if (count <= available) {
        return true;
    }
    LAYER_TRACE(*this, "submit: stream %u asks for %u vertices, buffer holds %u", stream, count,
                available);
    return false;
}

bool Context::bindIndexBuffer(DrawCall& call) {
    // Without an index buffer the draw is non-indexed, which is not an error.
    if (!isValid(m_draw.indexBuffer)) {
        return true;
    }
    BufferRec* ib = m_indexBuffers.get(m_draw.indexBuffer.idx);
    if (ib == nullptr) {
        LAYER_TRACE(*this, "submit: index buffer %u does not exist", m_draw.indexBuffer.idx);
        return false;
    }
    const bool index32 = (ib->flags & BGFX_BUFFER_INDEX32) != 0;
    // The element size follows the buffer's BGFX_BUFFER_INDEX32 flag: 4 bytes, or 2 otherwise.
    const uint32_t stored = uint32_t(ib->indices.size() / (index32 ? 4 : 2));
    const uint32_t first = m_draw.firstIndex;
    // Example: 20 bytes of 16-bit indices store 10. First 4 leaves 6 available, so UINT32_MAX
    // draws 6 and a request for 8 is refused.
    const uint32_t available = first < stored ? stored - first : 0;
    const uint32_t count = m_draw.numIndices == UINT32_MAX ? available : m_draw.numIndices;
    if (count > available) {
        LAYER_TRACE(*this, "submit: %u indices asked, buffer holds %u", count, available);
        return false;
    }
    // Index values are also checked against the shortest stream. With no vertex streams
    // numVertices is 0, so any index at all fails here.
    if (!checkIndices(*ib, first, count, call.numVertices)) {
        return false;
    }
    call.indexBuffer = ib;
    call.firstIndex = first;
    call.numIndices = count;
    return true;
}

// An index past the vertices would make the draw read outside the vertex
// buffers.
bool Context::checkIndices(const BufferRec& ib, uint32_t first, uint32_t count,
                           uint32_t numVertices) {
    const bool index32 = (ib.flags & BGFX_BUFFER_INDEX32) != 0;
    for (uint32_t i = first; i < first + count; ++i) {
        uint32_t index;
        if (index32) {
            // memcpy reads each index out of the byte array without relying on its alignment.
            std::memcpy(&index, &ib.indices[size_t(i) * 4], 4);
        } else {
            uint16_t small;
            std::memcpy(&small, &ib.indices[size_t(i) * 2], 2);
            index = small;
        }
        if (index >= numVertices) {
            LAYER_TRACE(*this, "submit: index %u past the %u vertices", index, numVertices);
            return false;
        }
    }
    return true;
}

// Without vertices, or into an empty view rectangle, nothing is drawn.
void Context::drawIfVisible(const DrawCall& call) {
    // Even with valid buffers, a draw without streams or into a view with zero width or height
    // never reaches the renderer.
    if (call.numStreams > 0 && call.view->width > 0 && call.view->height > 0) {
        m_renderer->draw(call);
    }
}

}  // namespace detail
}  // namespace bgfx
