// The recording back end: keeps no pixels. Reads and screen shots deliver
// zeros of the right size, so code that waits for them runs on.
#include <cstring>

#include "context.h"

namespace bgfx {
namespace detail {
namespace {

// Every create call reports success without making a GPU object, and every destroy does nothing,
// so records only gain the few fields set below.
class NoopRenderer final : public Renderer {
public:
    RendererType::Enum type() const override { return RendererType::Noop; }
    bool init(const Init&, std::string&) override { return true; }
    void shutdown() override {}
    void fillCaps(Caps&) override {}
    bool resetBackBuffer(uint16_t, uint16_t) override { return true; }

    bool createTexture(TextureRec&, const uint8_t*, uint32_t) override { return true; }
    void updateTexture(TextureRec&, uint8_t, uint16_t, uint16_t, uint16_t, uint16_t, const uint8_t*,
                       uint32_t) override {}
    // The mip level is ignored; dst receives size zero bytes, so it must hold at least that many.
    bool readTexture(const TextureRec&, uint8_t, void* dst, uint32_t size) override {
        std::memset(dst, 0, size);
        return true;
    }
    // Adopts a handle only if it is nonzero and fits in 32 bits: 7 is stored as 7, while 0 or 2^32
    // returns false and leaves the record untouched. The handle is then marked as not owned by the
    // record.
    bool overrideTexture(TextureRec& tex, uintptr_t native) override {
        if (native == 0 || native > UINT32_MAX) {
            return false;
        }
        tex.native = uint32_t(native);
        tex.ownsNative = false;
        return true;
    }
    void destroyTexture(TextureRec&) override {}

    bool createFrameBuffer(FrameBufferRec&) override { return true; }
    void destroyFrameBuffer(FrameBufferRec&) override {}

    bool createShader(ShaderRec&, std::string&) override { return true; }
    void destroyShader(ShaderRec&) override {}
    bool createProgram(ProgramRec&, const ShaderRec&, const ShaderRec&, std::string&) override {
        return true;
    }
    void destroyProgram(ProgramRec&) override {}

    bool createBuffer(BufferRec& buffer, const uint8_t*, uint32_t size, bool) override {
        buffer.size = size;
        return true;
    }
    // Only the size is tracked and contents are dropped; it grows to cover the written range and
    // never shrinks: size 64 updated at offset 48 with 32 bytes becomes 80, while offset 0 with 16
    // bytes stays 64.
    bool updateBuffer(BufferRec& buffer, uint32_t offset, const uint8_t*, uint32_t size) override {
        buffer.size = std::max(buffer.size, offset + size);
        return true;
    }
    void destroyBuffer(BufferRec&) override {}

    void clear(FrameBufferRec*, const ViewRec&) override {}
    void draw(const DrawCall&) override {}
    // As with readTexture, dst gets size zero bytes whatever the target.
    bool readTargetBgra(FrameBufferRec*, void* dst, uint32_t size) override {
        std::memset(dst, 0, size);
        return true;
    }
};

}  // namespace

std::unique_ptr<Renderer> createNoopRenderer() {
    return std::make_unique<NoopRenderer>();
}

}  // namespace detail
}  // namespace bgfx
