#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "bgfx/bgfx.h"

namespace fusion {

// Format and flags a render target is made with.
struct TextureOptions {
    int format = bgfx::TextureFormat::BGRA8;  // a bgfx::TextureFormat
    uint64_t flags = 0;
    uint16_t numLayers = 1;
    uint8_t numMips = 1;  // mips when above 1

    // The default record in shared ownership.
    static std::shared_ptr<TextureOptions> createDefault();
};

// Intrusive count of engine objects; never deletes anything itself.
class Ref {
public:
    virtual ~Ref() = default;
    virtual void retain(int n) { refCount += n; }
    virtual void release() { --refCount; }
    virtual int getRefCount() { return refCount; }

protected:
    int refCount = 1;
};

// A render target: a bgfx frame buffer with one colour texture, or a bare
// texture. Pooled buffers go back to the frame-buffer pool when their count
// reaches zero; persistent ones are not counted and belong to their owner,
// who ends them with destroyHandle and delete. Render thread only.
class FrameBuffer : public Ref {
public:
    FrameBuffer(uint16_t width, uint16_t height, const TextureOptions* options,
                bgfx::FrameBufferHandle handle, bool persistent);
    FrameBuffer(uint16_t width, uint16_t height, const TextureOptions* options,
                bgfx::TextureHandle handle, bool persistent);
    ~FrameBuffer() override;

    void retain(int n) override;
    // At zero a pooled buffer goes back to the pool.
    void release() override;

    bgfx::TextureHandle getTexture() const;
    bool isValid() const;
    // The back end's texture object (the OpenGL texture name); 0 when invalid.
    uintptr_t getNativeHandle() const;
    bool nativeTextureDiffers(uintptr_t native) const;
    uintptr_t overrideNativeTexture(uintptr_t native);
    bool differsFrom(int width, int height, int format) const;
    // Uploads the caller's memory without copying; it must stay valid until
    // the graphics kit has consumed it.
    void updateTexture(const void* data, uint32_t size, int width, int height);
    void destroyHandle();

    uint16_t width;
    uint16_t height;
    bgfx::FrameBufferHandle frameBufferHandle = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle textureHandle = BGFX_INVALID_HANDLE;
    bool isTexture;
    bool persistent;
    std::shared_ptr<TextureOptions> options;
};

// One counted reference of a frame buffer, given back (FrameBuffer::release)
// when the holder goes out of scope, is reset or is assigned over, so that
// no path can forget it. Move-only; share() takes a second reference.
// Persistent buffers pass through unchanged: their counts do nothing.
class FrameBufferRef {
public:
    FrameBufferRef() = default;
    // Empty, like the default: lets a caller pass "no buffer" as nullptr.
    FrameBufferRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
    // Takes over a reference the caller holds: one from the pool's obtain,
    // or the one a renderer's output carries.
    explicit FrameBufferRef(FrameBuffer* buffer) : buffer_(buffer) {}
    // A new reference of `buffer`; empty for null.
    static FrameBufferRef retain(FrameBuffer* buffer);
    FrameBufferRef(FrameBufferRef&& other) noexcept : buffer_(other.detach()) {}
    FrameBufferRef& operator=(FrameBufferRef&& other) noexcept;
    FrameBufferRef(const FrameBufferRef&) = delete;
    friend void swap(FrameBufferRef& a, FrameBufferRef& b) noexcept {
        std::swap(a.buffer_, b.buffer_);
    }
    FrameBufferRef& operator=(const FrameBufferRef&) = delete;
    ~FrameBufferRef() { reset(); }

    FrameBufferRef share() const { return retain(buffer_); }
    // Hands the reference to the caller, who gives it back or passes it on.
    FrameBuffer* detach() { return std::exchange(buffer_, nullptr); }
    // Gives the reference back now and holds `buffer`'s instead.
    void reset(FrameBuffer* buffer = nullptr);

    FrameBuffer* get() const { return buffer_; }
    FrameBuffer* operator->() const { return buffer_; }
    explicit operator bool() const { return buffer_ != nullptr; }

private:
    FrameBuffer* buffer_ = nullptr;
};

// Free render targets kept by size and options, reused first in, first out.
// One per process; render thread only.
class FrameBufferPool {
public:
    static FrameBufferPool* getInstance();

    // A buffer carrying one reference for the caller.
    FrameBuffer* obtain(int width, int height, const TextureOptions* options, bool asTexture);
    // A frame-buffer-backed buffer sampled clamped in U and V.
    FrameBuffer* obtain(int width, int height, int format);
    // Called by FrameBuffer::release only.
    void recycle(FrameBuffer* buffer);
    // Destroys every free buffer; buffers in use are untouched.
    void clear();

    // Free buffers held, for checks.
    size_t freeCount() const;

private:
    FrameBufferPool();
    std::unordered_map<std::string, std::deque<FrameBuffer*>> free_;
};

// The pool key of a request: "th_" or "fh_", width "x" height, then "_"
// format "_" flags "_" layers "_" and the mip count as one raw byte.
std::string frameBufferKey(int width, int height, const TextureOptions& options, bool asTexture);

void ensureTextureFrameBuffer(int width, int height, int format, bgfx::TextureHandle& texture,
                              bgfx::FrameBufferHandle& frameBuffer);

}  // namespace fusion

// A persistent buffer over a texture the host created in the same graphics
// context.
fusion::FrameBuffer* createFrameBufferFromNativeTexture(uintptr_t native, int width, int height,
                                                        const fusion::TextureOptions* options,
                                                        bool asTexture);
