// The context's life cycle, frames and screen shots, and the helpers its
// parts share. The resources live beside it by kind: context_views.cpp
// (views, draw state, submit), context_textures.cpp (textures and frame
// buffers), context_buffers.cpp and context_programs.cpp (shaders, programs,
// uniforms).
#include "context.h"

#include <cstdio>
#include <cstring>

#include "recording_log.h"

namespace bgfx {
namespace detail {

namespace {

// Indexed by RendererType::Enum value; rendererName returns "Count" for anything outside
// 0..Count-1.
const char* kRendererNames[] = {"Noop",  "Direct3D9", "Direct3D11", "Direct3D12", "Gnm",
                                "Metal", "Nvn",       "OpenGLES",   "OpenGL",     "Vulkan"};

const char* rendererName(RendererType::Enum type) {
    return type >= 0 && type < RendererType::Count ? kRendererNames[type] : "Count";
}

}  // namespace

// Only these five formats have a size. Any other returns 0, which makes size products such as the
// read-back size in frame() zero.
uint8_t bytesPerPixel(TextureFormat::Enum format) {
    switch (format) {
        case TextureFormat::R8:
            return 1;
        case TextureFormat::RG8:
            return 2;
        case TextureFormat::R32F:
        case TextureFormat::BGRA8:
        case TextureFormat::RGBA8:
            return 4;
        default:
            return 0;
    }
}

void mtxIdentity(float* m) {
    std::memset(m, 0, sizeof(float) * 16);
    m[0] = m[5] = m[10] = m[15] = 1.0f;
}

// Column-major: element (row, col) is at col*4+row. The product is built in a local array first,
// so out may be the same array as a or b.
void mtxMul(float* out, const float* a, const float* b) {
    float r[16];
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) {
                sum += a[k * 4 + row] * b[col * 4 + k];
            }
            r[col * 4 + row] = sum;
        }
    }
    std::memcpy(out, r, sizeof(r));
}

bool mtxInverse(float* out, const float* m) {
    // Cofactor expansion; works for any layout as long as in and out share it.
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] +
             m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
             m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] +
             m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
              m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
             m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] +
             m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] -
             m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] +
              m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] -
             m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] +
              m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] -
              m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] -
             m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // The determinant comes from the first row of m and the matching cofactors. Only an exact zero
    // is refused, with out set to identity and false returned; near-singular inputs are still
    // divided.
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    if (det == 0.0f) {
        mtxIdentity(out);
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        out[i] = inv[i] / det;
    }
    return true;
}

// ---- life cycle -----------------------------------------------------------------

Context::Context()
    : m_caps(),
      m_textures(kMaxTextures),
      m_frameBuffers(kMaxFrameBuffers),
      m_uniforms(kMaxUniforms),
      m_shaders(kMaxShaders),
      m_programs(kMaxPrograms),
      m_vertexBuffers(kMaxBuffers),
      m_indexBuffers(kMaxBuffers),
      m_dynamicVertexBuffers(kMaxBuffers) {
    // Every view and the draw model start as identity, so a view or draw that never sets a
    // transform uses identity.
    for (ViewRec& v : m_views) {
        mtxIdentity(v.view);
        mtxIdentity(v.proj);
    }
    mtxIdentity(m_draw.model);
}

Context::~Context() = default;

bool Context::init(const Init& init) {
    m_callback = init.callback;
    // Only Noop and OpenGL exist here, so any other request becomes OpenGL. This is traced, unless
    // the request was Count, which falls back silently.
    RendererType::Enum wanted = init.type;
    if (wanted != RendererType::Noop && wanted != RendererType::OpenGL) {
        if (wanted != RendererType::Count) {
            LAYER_TRACE(*this, "renderer %s is not available here; running OpenGL",
                        rendererName(wanted));
        }
        wanted = RendererType::OpenGL;
    }
    // Only the Noop back end turns on the call log written by record().
    if (wanted == RendererType::Noop) {
        m_renderer = createNoopRenderer();
        m_recording = true;
    } else {
        m_renderer = createGlRenderer(*this);
    }
    const uint32_t width = init.resolution.width;
    const uint32_t height = init.resolution.height;
    // The size is checked after the back end object is made but before its init runs, so a bad
    // size never reaches the back end's init.
    if (!textureSizeOk(width, height)) {
        LAYER_TRACE(*this, "init: resolution %ux%u out of range", width, height);
        return false;
    }
    std::string error;
    // If init fails, the back end is dropped without shutdown. If init succeeded but the back
    // buffer fails, shutdown is called first.
    if (!m_renderer->init(init, error)) {
        LAYER_FATAL(*this, Fatal::UnableToInitialize, "cannot start " + error);
        m_renderer.reset();
        return false;
    }
    m_width = uint16_t(width);
    m_height = uint16_t(height);
    if (!m_renderer->resetBackBuffer(m_width, m_height)) {
        LAYER_FATAL(*this, Fatal::UnableToInitialize, "cannot create the back buffer");
        m_renderer->shutdown();
        m_renderer.reset();
        return false;
    }
    // Caps start from defaults and the layer's table limits. fillCaps runs last, so the back end
    // can overwrite any of them.
    m_caps = Caps();
    m_caps.rendererType = m_renderer->type();
    m_caps.vendorId = init.vendorId;
    m_caps.deviceId = init.deviceId;
    m_caps.homogeneousDepth = false;
    m_caps.originBottomLeft = false;
    m_caps.numGPUs = 1;
    m_caps.limits.maxTextureSize = kMaxTextureSide;
    m_caps.limits.maxViews = kMaxViews;
    m_caps.limits.maxFBAttachments = kMaxAttachments;
    m_caps.limits.maxTextureSamplers = kMaxTextureStages;
    m_caps.limits.maxVertexStreams = kMaxVertexStreams;
    m_caps.limits.maxUniforms = kMaxUniforms;
    m_caps.limits.maxShaders = kMaxShaders;
    m_caps.limits.maxPrograms = kMaxPrograms;
    m_caps.limits.maxTextures = kMaxTextures;
    m_caps.limits.maxFrameBuffers = kMaxFrameBuffers;
    m_caps.limits.maxVertexBuffers = kMaxBuffers;
    m_caps.limits.maxIndexBuffers = kMaxBuffers;
    m_caps.limits.maxDynamicVertexBuffers = kMaxBuffers;
    m_renderer->fillCaps(m_caps);
    record("init(%s, %u, %u, 0x%08x)", rendererName(m_caps.rendererType), width, height,
           init.resolution.reset);
    return true;
}

void Context::shutdown() {
    record("shutdown()");
    // Objects the host did not destroy go with the context.
    m_programs.forEach([&](uint16_t, ProgramRec& p) { m_renderer->destroyProgram(p); });
    m_shaders.forEach([&](uint16_t, ShaderRec& s) { m_renderer->destroyShader(s); });
    m_frameBuffers.forEach([&](uint16_t, FrameBufferRec& f) { m_renderer->destroyFrameBuffer(f); });
    m_textures.forEach([&](uint16_t, TextureRec& t) { m_renderer->destroyTexture(t); });
    m_vertexBuffers.forEach([&](uint16_t, BufferRec& b) { m_renderer->destroyBuffer(b); });
    m_indexBuffers.forEach([&](uint16_t, BufferRec& b) { m_renderer->destroyBuffer(b); });
    m_dynamicVertexBuffers.forEach([&](uint16_t, BufferRec& b) { m_renderer->destroyBuffer(b); });
    m_renderer->shutdown();
    m_renderer.reset();
}

void Context::trace(const char* file, uint16_t line, const char* format, ...) {
    // Without a callback, traces are dropped, while fatal errors fall back to stderr.
    if (m_callback == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    m_callback->traceVargs(file, line, format, args);
    va_end(args);
}

void Context::fatal(const char* file, uint16_t line, Fatal::Enum code, const std::string& message) {
    if (m_callback != nullptr) {
        m_callback->fatal(file, line, code, message.c_str());
    } else {
        std::fprintf(stderr, "bgfx fatal 0x%08x: %s\n", unsigned(code), message.c_str());
    }
}

void Context::record(const char* format, ...) {
    if (!m_recording) {
        return;
    }
    // Lines longer than 511 characters are cut off by vsnprintf.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    recordingAppend(line);
}

void Context::reset(uint32_t width, uint32_t height, uint32_t flags, TextureFormat::Enum) {
    // The call is logged before validation, so rejected resets still appear in the log.
    record("reset(%u, %u, 0x%08x)", width, height, flags);
    if (!textureSizeOk(width, height)) {
        LAYER_TRACE(*this, "reset: size %ux%u out of range", width, height);
        return;
    }
    // The same size does nothing. If the back end cannot resize, the old size is kept.
    if (width == m_width && height == m_height) {
        return;
    }
    if (m_renderer->resetBackBuffer(uint16_t(width), uint16_t(height))) {
        m_width = uint16_t(width);
        m_height = uint16_t(height);
    } else {
        LAYER_TRACE(*this, "reset: cannot resize the back buffer to %ux%u", width, height);
    }
}

void Context::stats(Stats& stats) const {
    // Stats is reset first, so fields the layer does not track keep their defaults.
    stats = Stats();
    stats.numDynamicVertexBuffers = m_dynamicVertexBuffers.live();
    stats.numFrameBuffers = m_frameBuffers.live();
    stats.numIndexBuffers = m_indexBuffers.live();
    stats.numPrograms = m_programs.live();
    stats.numShaders = m_shaders.live();
    stats.numTextures = m_textures.live();
    stats.numUniforms = m_uniforms.live();
    stats.numVertexBuffers = m_vertexBuffers.live();
    stats.width = m_width;
    stats.height = m_height;
}

// ---- frames ---------------------------------------------------------------------

bool Context::resolveTarget(const ViewRec& view, FrameBufferRec*& target) {
    // An invalid handle means the back buffer: the result is true with a null target. A valid
    // handle that names no live frame buffer gives false and a trace.
    target = nullptr;
    if (!isValid(view.frameBuffer)) {
        return true;
    }
    target = m_frameBuffers.get(view.frameBuffer.idx);
    if (target == nullptr) {
        LAYER_TRACE(*this, "view uses frame buffer %u, which does not exist", view.frameBuffer.idx);
        return false;
    }
    return true;
}

void Context::clearViewIfDue(ViewRec& view, FrameBufferRec* target) {
    if (view.cleared) {
        return;
    }
    // The view is marked cleared even without a colour flag or with an empty rect, so each view
    // tries at most one clear per frame.
    view.cleared = true;
    if ((view.clearFlags & BGFX_CLEAR_COLOR) != 0 && view.width > 0 && view.height > 0) {
        m_renderer->clear(target, view);
    }
}

uint32_t Context::frame() {
    // Views that were touched but never drawn still get their clear here. Then touched and cleared
    // are reset for the next frame.
    for (ViewRec& view : m_views) {
        if (view.touched && !view.cleared) {
            FrameBufferRec* target = nullptr;
            if (resolveTarget(view, target)) {
                clearViewIfDue(view, target);
            }
        }
        view.touched = false;
        view.cleared = false;
    }

    std::vector<PendingRead> reads;
    // Swapping takes the queued reads out before they run and leaves m_reads empty for the next
    // frame. Reads whose texture no longer exists are skipped.
    reads.swap(m_reads);
    for (const PendingRead& read : reads) {
        TextureRec* tex = m_textures.get(read.texture.idx);
        if (tex == nullptr) {
            continue;
        }
        // Mip sizes halve at each level but stop at 1: width 256 at mip 3 gives 32, and width 4 at
        // mip 3 gives 0, raised to 1.
        const uint32_t w = std::max(1, tex->width >> read.mip);
        const uint32_t h = std::max(1, tex->height >> read.mip);
        // The expected size is width times height times bytesPerPixel, so a format not listed
        // there gives size 0.
        if (!m_renderer->readTexture(*tex, read.mip, read.data,
                                     w * h * bytesPerPixel(tex->format))) {
            LAYER_TRACE(*this, "readTexture of %u failed", read.texture.idx);
        }
    }

    std::vector<PendingShot> shots;
    shots.swap(m_shots);
    for (const PendingShot& shot : shots) {
        FrameBufferRec* target = nullptr;
        uint32_t w = m_width;
        uint32_t h = m_height;
        // Without a frame buffer, the shot reads the back buffer at its current size.
        if (isValid(shot.frameBuffer)) {
            target = m_frameBuffers.get(shot.frameBuffer.idx);
            if (target == nullptr) {
                continue;
            }
            w = target->width;
            h = target->height;
        }
        // Four bytes per pixel for the BGRA read. A frame buffer destroyed since the request skips
        // the shot, and m_shotBuffer is reused from shot to shot.
        const uint32_t size = w * h * 4;
        m_shotBuffer.resize(size);
        if (!m_renderer->readTargetBgra(target, m_shotBuffer.data(), size)) {
            LAYER_TRACE(*this, "screen shot '%s' failed", shot.path.c_str());
            continue;
        }
        // The row pitch passed on is w*4, with rows top first as readTargetBgra delivers them.
        if (m_callback != nullptr) {
            m_callback->screenShot(shot.path.c_str(), w, h, w * 4, m_shotBuffer.data(), size,
                                   false);
        }
    }

    // The count goes up after all the work, so the first frame() returns 1.
    ++m_frame;
    record("frame() -> %u", m_frame);
    return m_frame;
}

void Context::requestScreenShot(FrameBufferHandle h, const char* path) {
    record("requestScreenShot(%u, %s)", h.idx, path != nullptr ? path : "");
    // The frame buffer is checked here and again in frame(), since it may be destroyed in between.
    if (isValid(h) && m_frameBuffers.get(h.idx) == nullptr) {
        LAYER_TRACE(*this, "requestScreenShot: no frame buffer %u", h.idx);
        return;
    }
    // At most kMaxPendingScreenShots (64) may wait for one frame(); extra requests are dropped
    // with a trace.
    if (m_shots.size() >= kMaxPendingScreenShots) {
        LAYER_TRACE(*this, "requestScreenShot: too many screen shots before frame()");
        return;
    }
    m_shots.push_back({h, path != nullptr ? path : ""});
}

}  // namespace detail
}  // namespace bgfx
