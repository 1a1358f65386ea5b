/*
 * Keeps render targets under an intrusive count and reuses them through one pool keyed by size and
 * options. obtain hands out a buffer that already carries one reference: a new one starts at 1
 * from Ref, and a reused one is raised from 0 to 1. FrameBufferRef gives that reference back
 * through release, which at zero pushes the buffer onto its key's free list, and the next obtain
 * with that key pops it from the front. Persistent buffers skip counting and never enter the pool;
 * their owner ends them with destroyHandle and delete.
 */
#include "FrameBuffer.h"

namespace fusion {

std::shared_ptr<TextureOptions> TextureOptions::createDefault() {
    return std::make_shared<TextureOptions>();
}

namespace {

// Each buffer owns its own copy of the options, so the caller's record may be temporary; null
// gives the defaults.
std::shared_ptr<TextureOptions> copyOptions(const TextureOptions* options) {
    return std::make_shared<TextureOptions>(options != nullptr ? *options : TextureOptions());
}

// Attachment 0 is the colour texture; an invalid frame buffer yields an invalid handle without
// asking bgfx.
bgfx::TextureHandle attachmentOf(bgfx::FrameBufferHandle handle) {
    if (!bgfx::isValid(handle))
        return BGFX_INVALID_HANDLE;
    return bgfx::getTexture(handle, 0);
}

}  // namespace

FrameBuffer::FrameBuffer(uint16_t w, uint16_t h, const TextureOptions* opts,
                         bgfx::FrameBufferHandle handle, bool isPersistent)
    : width(w),
      height(h),
      frameBufferHandle(handle),
      isTexture(false),
      persistent(isPersistent),
      options(copyOptions(opts)) {}

FrameBuffer::FrameBuffer(uint16_t w, uint16_t h, const TextureOptions* opts,
                         bgfx::TextureHandle handle, bool isPersistent)
    : width(w),
      height(h),
      textureHandle(handle),
      isTexture(true),
      persistent(isPersistent),
      options(copyOptions(opts)) {}

FrameBuffer::~FrameBuffer() = default;

void FrameBuffer::retain(int n) {
    if (!persistent)
        Ref::retain(n);
}

// A buffer that reaches zero is not deleted: it keeps its GPU handles and waits in the pool for
// reuse.
void FrameBuffer::release() {
    if (persistent)
        return;
    Ref::release();
    if (refCount == 0)
        FrameBufferPool::getInstance()->recycle(this);
}

// Adds one to the count, for example 1 to 2, and returns a holder owning that new reference.
FrameBufferRef FrameBufferRef::retain(FrameBuffer* buffer) {
    if (buffer != nullptr)
        buffer->retain(1);
    return FrameBufferRef(buffer);
}

FrameBufferRef& FrameBufferRef::operator=(FrameBufferRef&& other) noexcept {
    if (this != &other)
        reset(other.detach());
    return *this;
}

// buffer_ is swapped first, so it already holds the new buffer when the old one's release may
// recycle it.
void FrameBufferRef::reset(FrameBuffer* buffer) {
    FrameBuffer* previous = std::exchange(buffer_, buffer);
    if (previous != nullptr)
        previous->release();
}

bgfx::TextureHandle FrameBuffer::getTexture() const {
    return isTexture ? textureHandle : attachmentOf(frameBufferHandle);
}

bool FrameBuffer::isValid() const {
    if (isTexture)
        return bgfx::isValid(textureHandle);
    // A frame-buffer-backed buffer counts as valid only when both the frame buffer and its colour
    // attachment are.
    return bgfx::isValid(frameBufferHandle) && bgfx::isValid(attachmentOf(frameBufferHandle));
}

uintptr_t FrameBuffer::getNativeHandle() const {
    return isValid() ? bgfx::getInternalTexture(getTexture()) : 0;
}

// An invalid buffer reports 0, so asking it about native 0 answers false.
bool FrameBuffer::nativeTextureDiffers(uintptr_t native) const {
    return native != getNativeHandle();
}

uintptr_t FrameBuffer::overrideNativeTexture(uintptr_t native) {
    return bgfx::overrideInternal(getTexture(), native);
}

// For example, a 640x480 buffer compared with a 640x480 request in another format differs.
bool FrameBuffer::differsFrom(int w, int h, int format) const {
    return w != width || h != height || format != options->format;
}

void FrameBuffer::updateTexture(const void* data, uint32_t size, int w, int h) {
    // Writes mip 0 from the origin; a pitch of UINT16_MAX makes bgfx work the pitch out from the
    // width.
    bgfx::updateTexture2D(getTexture(), 0, 0, 0, 0, uint16_t(w), uint16_t(h),
                          bgfx::makeRef(data, size), UINT16_MAX);
}

void FrameBuffer::destroyHandle() {
    if (isTexture) {
        if (bgfx::isValid(textureHandle)) {
            bgfx::destroy(textureHandle);
            textureHandle = BGFX_INVALID_HANDLE;
        }
        return;
    }
    // The attachment is looked up before its frame buffer is destroyed. Handles are reset to
    // invalid, so a second call finds nothing to destroy.
    const bgfx::TextureHandle attachment = attachmentOf(frameBufferHandle);
    if (bgfx::isValid(attachment))
        bgfx::destroy(attachment);
    if (bgfx::isValid(frameBufferHandle)) {
        bgfx::destroy(frameBufferHandle);
        frameBufferHandle = BGFX_INVALID_HANDLE;
    }
}

// For example, 640x480 with format 8, flags 0, one layer and one mip as a frame buffer gives
// "fh_640x480_8_0_1_" followed by the byte 1.
std::string frameBufferKey(int width, int height, const TextureOptions& options, bool asTexture) {
    std::string key = asTexture ? "th_" : "fh_";
    key += std::to_string(width);
    key += 'x';
    key += std::to_string(height);
    key += '_';
    key += std::to_string(options.format);
    key += '_';
    key += std::to_string(options.flags);
    key += '_';
    key += std::to_string(options.numLayers);
    key += '_';
    key += char(options.numMips);
    return key;
}

// Starts the free map with 8 buckets, allowing on average one key per bucket before it grows.
FrameBufferPool::FrameBufferPool() {
    free_.max_load_factor(1.0f);
    free_.rehash(8);
}

FrameBufferPool* FrameBufferPool::getInstance() {
    // Created once and never deleted, so it outlives static destructors.
    static FrameBufferPool* pool = new FrameBufferPool();
    return pool;
}

FrameBuffer* FrameBufferPool::obtain(int width, int height, const TextureOptions* options,
                                     bool asTexture) {
    // A null request takes the defaults, both for the key and for a new buffer.
    const TextureOptions opts = options != nullptr ? *options : TextureOptions();
    // operator[] creates an empty list for a key not seen before, so a miss still leaves an entry
    // behind.
    std::deque<FrameBuffer*>& list = free_[frameBufferKey(width, height, opts, asTexture)];
    if (!list.empty()) {
        FrameBuffer* buffer = list.front();
        // A recycled buffer sits at count 0; raising it to 1 matches the one reference a new
        // buffer starts with.
        if (buffer->getRefCount() == 0)
            buffer->retain(1);
        list.pop_front();
        return buffer;
    }
    const auto format = static_cast<bgfx::TextureFormat::Enum>(opts.format);
    // New buffers are pooled rather than persistent; a mip chain is requested only when numMips is
    // above 1.
    if (asTexture) {
        const bgfx::TextureHandle texture =
            bgfx::createTexture2D(uint16_t(width), uint16_t(height), opts.numMips > 1,
                                  opts.numLayers, format, opts.flags, nullptr);
        return new FrameBuffer(uint16_t(width), uint16_t(height), &opts, texture, false);
    }
    const bgfx::FrameBufferHandle fb =
        bgfx::createFrameBuffer(uint16_t(width), uint16_t(height), format, opts.flags);
    return new FrameBuffer(uint16_t(width), uint16_t(height), &opts, fb, false);
}

FrameBuffer* FrameBufferPool::obtain(int width, int height, int format) {
    TextureOptions options;
    options.format = format;
    options.flags = BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP;
    return obtain(width, height, &options, false);
}

// The key comes from the buffer's own size and options, so it lands on the list a matching obtain
// reads; pushing to the back and popping from the front reuses the oldest first.
void FrameBufferPool::recycle(FrameBuffer* buffer) {
    free_[frameBufferKey(buffer->width, buffer->height, *buffer->options, buffer->isTexture)]
        .push_back(buffer);
}

// Buffers in use are not in the map; when they are released later they are recycled into the
// emptied map.
void FrameBufferPool::clear() {
    for (auto& entry : free_) {
        for (FrameBuffer* buffer : entry.second) {
            buffer->destroyHandle();
            delete buffer;
        }
    }
    free_.clear();
    free_.rehash(8);
}

size_t FrameBufferPool::freeCount() const {
    size_t count = 0;
    for (const auto& entry : free_)
        count += entry.second.size();
    return count;
}

// Creates only what is missing: an existing texture is kept even when its size differs. The frame
// buffer does not destroy its texture, which stays the caller's.
void ensureTextureFrameBuffer(int width, int height, int format, bgfx::TextureHandle& texture,
                              bgfx::FrameBufferHandle& frameBuffer) {
    if (!bgfx::isValid(texture))
        texture = bgfx::createTexture2D(uint16_t(width), uint16_t(height), false, 1,
                                        static_cast<bgfx::TextureFormat::Enum>(format), 0, nullptr);
    if (!bgfx::isValid(frameBuffer)) {
        bgfx::Attachment attachment;
        attachment.init(texture, bgfx::Access::ReadWrite, 0, 1, 0, BGFX_RESOLVE_NONE);
        frameBuffer = bgfx::createFrameBuffer(1, &attachment, false);
    }
}

}  // namespace fusion

// Wraps the host's texture under a new bgfx handle and returns a persistent buffer. In the
// frame-buffer form, destroying the frame buffer also destroys the texture handle.
fusion::FrameBuffer* createFrameBufferFromNativeTexture(uintptr_t native, int width, int height,
                                                        const fusion::TextureOptions* options,
                                                        bool asTexture) {
    const fusion::TextureOptions opts = options != nullptr ? *options : fusion::TextureOptions();
    const bgfx::TextureHandle texture = bgfx::createTexture2D(
        uint16_t(width), uint16_t(height), false, 1,
        static_cast<bgfx::TextureFormat::Enum>(opts.format), opts.flags, nullptr);
    // The back end makes its texture object before it can be overridden.
    bgfx::frame();
    bgfx::overrideInternal(texture, native);
    if (asTexture)
        return new fusion::FrameBuffer(uint16_t(width), uint16_t(height), &opts, texture, true);
    bgfx::Attachment attachment;
    attachment.init(texture, bgfx::Access::ReadWrite, 0, 1, 0, BGFX_RESOLVE_NONE);
    const bgfx::FrameBufferHandle fb = bgfx::createFrameBuffer(1, &attachment, true);
    return new fusion::FrameBuffer(uint16_t(width), uint16_t(height), &opts, fb, true);
}
