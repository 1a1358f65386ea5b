// Textures and frame buffers: a texture lives while a frame buffer uses
// it, however its handle was let go.
#include "context.h"

#include <cinttypes>
#include <string>

#include "memory.h"

namespace bgfx {
namespace detail {

namespace {

bool supportedFormat(TextureFormat::Enum format) {
    // A format counts as supported exactly when bytesPerPixel knows a nonzero size for it.
    return bytesPerPixel(format) != 0;
}

}  // namespace

// ---- textures ---------------------------------------------------------------------------

TextureHandle Context::createTexture2D(uint16_t w, uint16_t h, bool hasMips, uint16_t numLayers,
                                       TextureFormat::Enum format, uint64_t flags,
                                       const Memory* mem) {
    TextureHandle handle{kInvalidHandle};
    const MemoryGuard guard(mem);
    uint8_t numMips = 1;
    // The mip count is 1 plus the number of halvings of the larger side until it reaches 1. For
    // example, 256x64 halves 8 times from 256, giving 9 levels.
    if (hasMips) {
        for (uint32_t side = std::max(w, h); side > 1; side >>= 1) {
            ++numMips;
        }
    }
    auto refuse = [&](const char* why) {
        LAYER_TRACE(*this, "createTexture2D(%u, %u, format %d): %s", w, h, int(format), why);
        record("createTexture2D(%u, %u, %d, %d, 0x%016" PRIx64 ") -> 65535", w, h, int(hasMips),
               int(format), flags);
        return handle;
    };
    if (!textureSizeOk(w, h)) {
        return refuse("size out of range");
    }
    if (numLayers > 1) {
        return refuse("texture arrays are not supported");
    }
    if (!supportedFormat(format)) {
        return refuse("format not supported");
    }
    const uint32_t bpp = bytesPerPixel(format);
    uint32_t level0 = uint32_t(w) * h * bpp;
    uint32_t chain = 0;
    // Each level's sides are floored at 1 before multiplying. For example, 4x2 at 4 bytes per
    // pixel with 3 levels gives 32 + 8 + 4 = 44 bytes.
    for (uint8_t m = 0; m < numMips; ++m) {
        chain += uint32_t(std::max(1, w >> m)) * std::max(1, h >> m) * bpp;
    }
    // Stays 0 without memory. For example, with 4x2 at 4 bytes per pixel (level 0 is 32, the chain
    // 44), memory of 40 bytes passes only level 0, and its last 8 bytes are ignored.
    uint32_t dataSize = 0;
    if (mem != nullptr) {
        if (mem->size < level0) {
            return refuse("memory smaller than the picture");
        }
        // All levels when the memory holds them, else level 0 and the
        // back end fills the rest.
        dataSize = mem->size >= chain ? chain : level0;
    }
    const uint16_t idx = m_textures.alloc();
    if (idx == kInvalidHandle) {
        return refuse("too many textures");
    }
    TextureRec* tex = m_textures.get(idx);
    tex->width = w;
    tex->height = h;
    tex->format = format;
    tex->flags = flags;
    tex->numMips = numMips;
    // On back-end failure the slot is returned and a fatal is raised; refuse then logs and returns
    // the invalid handle.
    if (!m_renderer->createTexture(*tex, mem != nullptr ? mem->data : nullptr, dataSize)) {
        m_textures.release(idx);
        LAYER_FATAL(*this, Fatal::UnableToCreateTexture, "cannot create a texture");
        return refuse("back end failed");
    }
    handle.idx = idx;
    record("createTexture2D(%u, %u, %d, %d, 0x%016" PRIx64 ") -> %u", w, h, int(hasMips),
           int(format), flags, idx);
    return handle;
}

void Context::updateTexture2D(TextureHandle h, uint16_t layer, uint8_t mip, uint16_t x, uint16_t y,
                              uint16_t w, uint16_t hgt, const Memory* mem, uint16_t pitch) {
    const MemoryGuard guard(mem);
    record("updateTexture2D(%u, %u, %u, %u, %u, %u, %u)", h.idx, layer, mip, x, y, w, hgt);
    TextureRec* tex = m_textures.get(h.idx);
    if (tex == nullptr || tex->released || mem == nullptr) {
        LAYER_TRACE(*this, "updateTexture2D: no texture %u or no memory", h.idx);
        return;
    }
    // The mip sides are floored at 1, as in the chain size in createTexture2D.
    const uint32_t mipW = std::max(1, tex->width >> mip);
    const uint32_t mipH = std::max(1, tex->height >> mip);
    // Only layer 0 is accepted. The region must be non-empty and lie inside the chosen level, with
    // x + w computed in 32 bits so it cannot wrap.
    if (layer != 0 || mip >= tex->numMips || w == 0 || hgt == 0 || uint32_t(x) + w > mipW ||
        uint32_t(y) + hgt > mipH) {
        LAYER_TRACE(*this, "updateTexture2D: region outside texture %u", h.idx);
        return;
    }
    const uint32_t bpp = bytesPerPixel(tex->format);
    const uint32_t rowBytes = uint32_t(w) * bpp;
    // A pitch of UINT16_MAX means tightly packed rows.
    const uint32_t rowPitch = pitch == UINT16_MAX ? rowBytes : pitch;
    if (rowPitch < rowBytes || rowPitch % bpp != 0 ||
        uint64_t(rowPitch) * (hgt - 1) + rowBytes > mem->size) {
        LAYER_TRACE(*this, "updateTexture2D: %u bytes do not hold %ux%u with pitch %u", mem->size,
                    w, hgt, rowPitch);
        return;
    }
    // The back end's result is not checked.
    m_renderer->updateTexture(*tex, mip, x, y, w, hgt, mem->data, rowPitch);
}

uint32_t Context::readTexture(TextureHandle h, void* data, uint8_t mip) {
    TextureRec* tex = m_textures.get(h.idx);
    if (tex == nullptr || tex->released || data == nullptr || mip >= tex->numMips) {
        LAYER_TRACE(*this, "readTexture: no texture %u, no destination or no mip %u", h.idx, mip);
        record("readTexture(%u, %u) -> 0", h.idx, mip);
        return 0;
    }
    // The queue is capped at kMaxPendingReads; further reads are refused until the queue shrinks.
    if (m_reads.size() >= kMaxPendingReads) {
        LAYER_TRACE(*this, "readTexture: too many reads before frame()");
        record("readTexture(%u, %u) -> 0", h.idx, mip);
        return 0;
    }
    // The read is only queued here. The return value is the number of the next frame, and 0 is
    // reserved for refusal.
    m_reads.push_back({h, data, mip});
    record("readTexture(%u, %u) -> %u", h.idx, mip, m_frame + 1);
    return m_frame + 1;
}

void Context::setName(TextureHandle h, const std::string& name) {
    if (TextureRec* tex = m_textures.get(h.idx)) {
        tex->name = name;
        record("setName(texture %u, %s)", h.idx, name.c_str());
    }
}

void Context::dropPendingFor(TextureHandle h) {
    auto it = m_reads.begin();
    while (it != m_reads.end()) {
        if (it->texture.idx == h.idx) {
            LAYER_TRACE(*this, "texture %u destroyed before its read-back", h.idx);
            // erase returns the following element, so no entry is skipped while removing all reads
            // for this texture.
            it = m_reads.erase(it);
        } else {
            ++it;
        }
    }
}

// A texture is freed only when the host has let it go and no frame buffer still uses it. Its
// queued reads are dropped before the back end destroys it.
void Context::maybeFreeTexture(uint16_t idx) {
    TextureRec* tex = m_textures.get(idx);
    if (tex == nullptr || !tex->released || tex->frameBufferRefs != 0) {
        return;
    }
    dropPendingFor(TextureHandle{idx});
    m_renderer->destroyTexture(*tex);
    m_textures.release(idx);
}

void Context::destroy(TextureHandle h) {
    record("destroy(texture %u)", h.idx);
    TextureRec* tex = m_textures.get(h.idx);
    if (tex == nullptr || tex->released) {
        LAYER_TRACE(*this, "destroy of texture %u, which does not exist", h.idx);
        return;
    }
    tex->released = true;
    // Queued reads are dropped right away, even if a frame buffer keeps the texture alive, so a
    // released texture is never read back.
    dropPendingFor(h);
    maybeFreeTexture(h.idx);
}

uintptr_t Context::getInternalTexture(TextureHandle h) {
    TextureRec* tex = m_textures.get(h.idx);
    // Returns 0 for a missing or released texture.
    return tex != nullptr && !tex->released ? tex->native : 0;
}

uintptr_t Context::overrideInternal(TextureHandle h, uintptr_t ptr) {
    record("overrideInternal(%u, %" PRIuPTR ")", h.idx, ptr);
    TextureRec* tex = m_textures.get(h.idx);
    if (tex == nullptr || tex->released) {
        LAYER_TRACE(*this, "overrideInternal: no texture %u", h.idx);
        return 0;
    }
    if (!m_renderer->overrideTexture(*tex, ptr)) {
        LAYER_TRACE(*this, "overrideInternal: %" PRIuPTR " is not a texture of this context", ptr);
        return 0;
    }
    // Returns the native value as it stands after the override; 0 means refused.
    return tex->native;
}

// ---- frame buffers ------------------------------------------------------------------------

FrameBufferHandle Context::createFrameBuffer(uint16_t w, uint16_t h, TextureFormat::Enum format,
                                             uint64_t flags) {
    // A texture given no render-target flag gets BGFX_TEXTURE_RT, so the texture made for this
    // frame buffer is a render target.
    if ((flags & BGFX_TEXTURE_RT_MASK) == 0) {
        flags |= BGFX_TEXTURE_RT;
    }
    const TextureHandle tex = createTexture2D(w, h, false, 1, format, flags, nullptr);
    if (!isValid(tex)) {
        record("createFrameBuffer(%u, %u, %d) -> 65535", w, h, int(format));
        return FrameBufferHandle{kInvalidHandle};
    }
    Attachment attachment;
    attachment.init(tex, Access::Write, 0, 1, 0, BGFX_RESOLVE_NONE);
    // destroyTextures is true, so the frame buffer takes the texture with it. If the frame buffer
    // is refused, nothing owns the texture, so it is destroyed here.
    const FrameBufferHandle fb = createFrameBuffer(1, &attachment, true);
    if (!isValid(fb)) {
        destroy(tex);
    }
    return fb;
}

FrameBufferHandle Context::createFrameBuffer(uint8_t num, const Attachment* attachments,
                                             bool destroyTextures) {
    FrameBufferHandle handle{kInvalidHandle};
    auto refuse = [&](const char* why) {
        LAYER_TRACE(*this, "createFrameBuffer: %s", why);
        record("createFrameBuffer(%u attachments) -> 65535", num);
        return handle;
    };
    // Refuses zero attachments, more than kMaxAttachments, or a null array.
    if (num == 0 || num > kMaxAttachments || attachments == nullptr) {
        return refuse("1 to 4 attachments");
    }
    // The record is built locally, so a refusal partway through has taken no slot and changed no
    // texture count.
    FrameBufferRec rec;
    for (uint8_t i = 0; i < num; ++i) {
        const Attachment& a = attachments[i];
        TextureRec* tex = m_textures.get(a.handle.idx);
        if (tex == nullptr || tex->released) {
            return refuse("attachment texture does not exist");
        }
        if (a.mip >= tex->numMips || a.layer != 0) {
            return refuse("attachment mip or layer out of range");
        }
        // Sides are measured at the attachment's mip. For example, 256x128 at mip 1 is 128x64, and
        // every other attachment must match the first's size.
        const uint16_t w = uint16_t(std::max(1, tex->width >> a.mip));
        const uint16_t h = uint16_t(std::max(1, tex->height >> a.mip));
        if (i == 0) {
            rec.width = w;
            rec.height = h;
        } else if (w != rec.width || h != rec.height) {
            return refuse("attachments differ in size");
        }
        rec.attachments.push_back({a.handle, a.mip, a.resolve});
    }
    rec.destroyTextures = destroyTextures;
    const uint16_t idx = m_frameBuffers.alloc();
    if (idx == kInvalidHandle) {
        return refuse("too many frame buffers");
    }
    FrameBufferRec* fb = m_frameBuffers.get(idx);
    *fb = std::move(rec);
    // Textures gain their frame buffer references only after the back end succeeds, so the failure
    // path has nothing to undo.
    if (!m_renderer->createFrameBuffer(*fb)) {
        m_frameBuffers.release(idx);
        return refuse("back end failed");
    }
    std::string list;
    for (const AttachmentRec& a : fb->attachments) {
        // The lookup cannot fail, since every attachment texture was checked above and nothing has
        // freed it since.
        ++m_textures.get(a.texture.idx)->frameBufferRefs;
        list += (list.empty() ? "" : " ") + std::to_string(a.texture.idx);
    }
    handle.idx = idx;
    record("createFrameBuffer([%s], %d) -> %u", list.c_str(), int(destroyTextures), idx);
    return handle;
}

TextureHandle Context::getTexture(FrameBufferHandle h, uint8_t attachment) {
    FrameBufferRec* fb = m_frameBuffers.get(h.idx);
    if (fb == nullptr || attachment >= fb->attachments.size()) {
        return TextureHandle{kInvalidHandle};
    }
    return fb->attachments[attachment].texture;
}

void Context::destroy(FrameBufferHandle h) {
    record("destroy(frame buffer %u)", h.idx);
    FrameBufferRec* fb = m_frameBuffers.get(h.idx);
    if (fb == nullptr) {
        LAYER_TRACE(*this, "destroy of frame buffer %u, which does not exist", h.idx);
        return;
    }
    // The attachments and the flag are copied out because the record is released before the
    // textures are handled.
    const std::vector<AttachmentRec> attachments = fb->attachments;
    const bool destroyTextures = fb->destroyTextures;
    m_renderer->destroyFrameBuffer(*fb);
    m_frameBuffers.release(h.idx);
    // Views drawing into this frame buffer are reset to the invalid handle, and queued shots that
    // target it are erased, so neither refers to a freed slot.
    for (ViewRec& view : m_views) {
        if (view.frameBuffer.idx == h.idx) {
            view.frameBuffer.idx = kInvalidHandle;
        }
    }
    auto shot = m_shots.begin();
    while (shot != m_shots.end()) {
        shot = shot->frameBuffer.idx == h.idx ? m_shots.erase(shot) : shot + 1;
    }
    for (const AttachmentRec& a : attachments) {
        TextureRec* tex = m_textures.get(a.texture.idx);
        if (tex == nullptr) {
            continue;
        }
        --tex->frameBufferRefs;
        if (destroyTextures) {
            // With destroyTextures, destroying the frame buffer counts as the host's destroy of
            // its textures. Each one is freed once no other frame buffer uses it.
            tex->released = true;
        }
        maybeFreeTexture(a.texture.idx);
    }
}

}  // namespace detail
}  // namespace bgfx
