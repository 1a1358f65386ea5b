#include "context.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "memory.h"
#include "recording_log.h"

namespace bgfx {
namespace detail {

namespace {

constexpr uint16_t kMaxTextures = 4096;
constexpr uint16_t kMaxFrameBuffers = 1024;
constexpr uint16_t kMaxUniforms = 512;
constexpr uint16_t kMaxShaders = 512;
constexpr uint16_t kMaxPrograms = 512;
constexpr uint16_t kMaxBuffers = 4096;
constexpr uint16_t kMaxTextureSide = 16384;

uint32_t uniformElementSize(UniformType::Enum type) {
    switch (type) {
        case UniformType::Sampler:
            return sizeof(int32_t);
        case UniformType::Vec4:
            return 4 * sizeof(float);
        case UniformType::Mat3:
            return 9 * sizeof(float);
        case UniformType::Mat4:
            return 16 * sizeof(float);
        default:
            return 0;
    }
}

bool supportedFormat(TextureFormat::Enum format) {
    return bytesPerPixel(format) != 0;
}

const char* kRendererNames[] = {"Noop",  "Direct3D9", "Direct3D11", "Direct3D12", "Gnm",
                                "Metal", "Nvn",       "OpenGLES",   "OpenGL",     "Vulkan"};

const char* rendererName(RendererType::Enum type) {
    return type >= 0 && type < RendererType::Count ? kRendererNames[type] : "Count";
}

}  // namespace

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
    for (ViewRec& v : m_views) {
        mtxIdentity(v.view);
        mtxIdentity(v.proj);
    }
    mtxIdentity(m_draw.model);
}

Context::~Context() = default;

bool Context::init(const Init& init) {
    m_callback = init.callback;
    RendererType::Enum wanted = init.type;
    if (wanted != RendererType::Noop && wanted != RendererType::OpenGL) {
        if (wanted != RendererType::Count) {
            LAYER_TRACE(*this, "renderer %s is not available here; running OpenGL",
                        rendererName(wanted));
        }
        wanted = RendererType::OpenGL;
    }
    if (wanted == RendererType::Noop) {
        m_renderer = createNoopRenderer();
        m_recording = true;
    } else {
        m_renderer = createGlRenderer(*this);
    }
    const uint32_t width = init.resolution.width;
    const uint32_t height = init.resolution.height;
    if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide) {
        LAYER_TRACE(*this, "init: resolution %ux%u out of range", width, height);
        return false;
    }
    std::string error;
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
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    recordingAppend(line);
}

void Context::reset(uint32_t width, uint32_t height, uint32_t flags, TextureFormat::Enum) {
    record("reset(%u, %u, 0x%08x)", width, height, flags);
    if (width == 0 || height == 0 || width > kMaxTextureSide || height > kMaxTextureSide) {
        LAYER_TRACE(*this, "reset: size %ux%u out of range", width, height);
        return;
    }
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

// ---- frames ---------------------------------------------------------------------

bool Context::resolveTarget(const ViewRec& view, FrameBufferRec*& target) {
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
    view.cleared = true;
    if ((view.clearFlags & BGFX_CLEAR_COLOR) != 0 && view.width > 0 && view.height > 0) {
        m_renderer->clear(target, view);
    }
}

uint32_t Context::frame() {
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
    reads.swap(m_reads);
    for (const PendingRead& read : reads) {
        TextureRec* tex = m_textures.get(read.texture.idx);
        if (tex == nullptr) {
            continue;
        }
        const uint32_t w = std::max(1, tex->width >> read.mip);
        const uint32_t h = std::max(1, tex->height >> read.mip);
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
        if (isValid(shot.frameBuffer)) {
            target = m_frameBuffers.get(shot.frameBuffer.idx);
            if (target == nullptr) {
                continue;
            }
            w = target->width;
            h = target->height;
        }
        const uint32_t size = w * h * 4;
        m_shotBuffer.resize(size);
        if (!m_renderer->readTargetBgra(target, m_shotBuffer.data(), size)) {
            LAYER_TRACE(*this, "screen shot '%s' failed", shot.path.c_str());
            continue;
        }
        if (m_callback != nullptr) {
            m_callback->screenShot(shot.path.c_str(), w, h, w * 4, m_shotBuffer.data(), size,
                                   false);
        }
    }

    ++m_frame;
    record("frame() -> %u", m_frame);
    return m_frame;
}

// ---- shaders and programs -----------------------------------------------------------

UniformHandle Context::refUniform(const std::string& name, UniformType::Enum type, uint16_t num) {
    auto found = m_uniformByName.find(name);
    if (found != m_uniformByName.end()) {
        UniformRec* u = m_uniforms.get(found->second);
        // A larger type or more elements enlarge the uniform; the values
        // already set stay at the front.
        const UniformType::Enum newType = std::max(u->type, type);
        const uint16_t newNum = std::max(u->num, num);
        if (newType != u->type || newNum != u->num) {
            u->type = newType;
            u->num = newNum;
            u->value.resize(size_t(uniformElementSize(newType)) * newNum, 0);
            ++u->version;
        }
        ++u->refs;
        return UniformHandle{found->second};
    }
    const uint16_t idx = m_uniforms.alloc();
    if (idx == kInvalidHandle) {
        LAYER_TRACE(*this, "too many uniforms (%u)", m_uniforms.capacity());
        return UniformHandle{kInvalidHandle};
    }
    UniformRec* u = m_uniforms.get(idx);
    u->name = name;
    u->type = type;
    u->num = num;
    u->refs = 1;
    u->value.assign(size_t(uniformElementSize(type)) * num, 0);
    m_uniformByName.emplace(name, idx);
    return UniformHandle{idx};
}

void Context::unrefUniform(uint16_t idx) {
    UniformRec* u = m_uniforms.get(idx);
    if (u == nullptr) {
        return;
    }
    if (--u->refs == 0) {
        m_uniformByName.erase(u->name);
        m_uniforms.release(idx);
    }
}

ShaderHandle Context::createShader(const Memory* mem) {
    ShaderHandle handle{kInvalidHandle};
    if (mem == nullptr) {
        LAYER_TRACE(*this, "createShader without memory");
        record("createShader(null) -> 65535");
        return handle;
    }
    ShaderSource source;
    std::string error;
    const bool parsed = parseShaderSource(mem->data, mem->size, source, error);
    releaseMemory(mem);
    if (!parsed) {
        LAYER_TRACE(*this, "createShader: %s", error.c_str());
        record("createShader() -> 65535");
        return handle;
    }
    const uint16_t idx = m_shaders.alloc();
    if (idx == kInvalidHandle) {
        LAYER_TRACE(*this, "too many shaders (%u)", m_shaders.capacity());
        return handle;
    }
    ShaderRec* shader = m_shaders.get(idx);
    shader->source = std::move(source);
    std::string log;
    if (!m_renderer->createShader(*shader, log)) {
        m_shaders.release(idx);
        LAYER_FATAL(*this, Fatal::InvalidShader, "shader does not compile: " + log);
        record("createShader() -> 65535");
        return handle;
    }
    for (const ShaderUniform& u : shader->source.uniforms) {
        if (u.predefined == Predefined::None) {
            const UniformHandle uh = refUniform(u.name, u.type, u.num);
            if (isValid(uh)) {
                shader->uniforms.push_back(uh);
            }
        }
    }
    handle.idx = idx;
    record("createShader() -> %u", idx);
    return handle;
}

void Context::setName(ShaderHandle h, const std::string& name) {
    if (ShaderRec* shader = m_shaders.get(h.idx)) {
        shader->name = name;
        record("setName(shader %u, %s)", h.idx, name.c_str());
    }
}

void Context::maybeFreeShader(uint16_t idx) {
    ShaderRec* shader = m_shaders.get(idx);
    if (shader == nullptr || !shader->released || shader->programRefs != 0) {
        return;
    }
    for (UniformHandle u : shader->uniforms) {
        unrefUniform(u.idx);
    }
    m_renderer->destroyShader(*shader);
    m_shaders.release(idx);
}

void Context::destroy(ShaderHandle h) {
    ShaderRec* shader = m_shaders.get(h.idx);
    record("destroy(shader %u)", h.idx);
    if (shader == nullptr || shader->released) {
        LAYER_TRACE(*this, "destroy of shader %u, which does not exist", h.idx);
        return;
    }
    shader->released = true;
    maybeFreeShader(h.idx);
}

ProgramHandle Context::createProgram(ShaderHandle vsh, ShaderHandle fsh, bool destroyShaders) {
    ProgramHandle handle{kInvalidHandle};
    ShaderRec* vs = m_shaders.get(vsh.idx);
    ShaderRec* fs = m_shaders.get(fsh.idx);
    auto giveUp = [&](const char* why) {
        LAYER_TRACE(*this, "createProgram: %s", why);
        record("createProgram(%u, %u) -> 65535", vsh.idx, fsh.idx);
        if (destroyShaders) {
            if (vs != nullptr && !vs->released)
                destroy(vsh);
            if (fs != nullptr && !fs->released && fs != vs)
                destroy(fsh);
        }
        return handle;
    };
    if (vs == nullptr || vs->released || fs == nullptr || fs->released) {
        return giveUp("a shader does not exist");
    }
    if (vs->source.stage != ShaderStage::Vertex || fs->source.stage != ShaderStage::Fragment) {
        return giveUp("needs a vertex and a fragment shader");
    }
    const uint16_t idx = m_programs.alloc();
    if (idx == kInvalidHandle) {
        return giveUp("too many programs");
    }
    ProgramRec* program = m_programs.get(idx);
    program->vs = vsh;
    program->fs = fsh;
    program->destroyShaders = destroyShaders;
    program->label =
        (vs->name.empty() ? "?" : vs->name) + "+" + (fs->name.empty() ? "?" : fs->name);
    std::string log;
    if (!m_renderer->createProgram(*program, *vs, *fs, log)) {
        m_programs.release(idx);
        LAYER_FATAL(*this, Fatal::InvalidShader, "program does not link: " + log);
        return giveUp("link failed");
    }
    ++vs->programRefs;
    ++fs->programRefs;
    handle.idx = idx;
    record("createProgram(%u, %u) -> %u", vsh.idx, fsh.idx, idx);
    return handle;
}

void Context::destroy(ProgramHandle h) {
    ProgramRec* program = m_programs.get(h.idx);
    record("destroy(program %u)", h.idx);
    if (program == nullptr) {
        LAYER_TRACE(*this, "destroy of program %u, which does not exist", h.idx);
        return;
    }
    const ShaderHandle shaders[2] = {program->vs, program->fs};
    const bool destroyShaders = program->destroyShaders;
    m_renderer->destroyProgram(*program);
    m_programs.release(h.idx);
    for (ShaderHandle s : shaders) {
        ShaderRec* shader = m_shaders.get(s.idx);
        if (shader == nullptr) {
            continue;
        }
        --shader->programRefs;
        if (destroyShaders) {
            shader->released = true;
        }
        maybeFreeShader(s.idx);
    }
}

// ---- uniforms ---------------------------------------------------------------------------

UniformHandle Context::createUniform(const char* name, UniformType::Enum type, uint16_t num) {
    const std::string n = name != nullptr ? name : "";
    if (n.empty() || n.size() > kMaxUniformName || uniformElementSize(type) == 0) {
        LAYER_TRACE(*this, "createUniform: bad name or type");
        record("createUniform(%s, %d, %u) -> 65535", n.c_str(), int(type), num);
        return UniformHandle{kInvalidHandle};
    }
    if (findPredefined(n) != nullptr) {
        LAYER_TRACE(*this, "createUniform: %s is filled in by the layer", n.c_str());
        record("createUniform(%s, %d, %u) -> 65535", n.c_str(), int(type), num);
        return UniformHandle{kInvalidHandle};
    }
    const uint16_t elements = std::min<uint16_t>(std::max<uint16_t>(num, 1), kMaxUniformElements);
    const UniformHandle h = refUniform(n, type, elements);
    record("createUniform(%s, %d, %u) -> %u", n.c_str(), int(type), num, h.idx);
    return h;
}

void Context::destroy(UniformHandle h) {
    record("destroy(uniform %u)", h.idx);
    if (m_uniforms.get(h.idx) == nullptr) {
        LAYER_TRACE(*this, "destroy of uniform %u, which does not exist", h.idx);
        return;
    }
    unrefUniform(h.idx);
}

// ---- textures ---------------------------------------------------------------------------

TextureHandle Context::createTexture2D(uint16_t w, uint16_t h, bool hasMips, uint16_t numLayers,
                                       TextureFormat::Enum format, uint64_t flags,
                                       const Memory* mem) {
    TextureHandle handle{kInvalidHandle};
    const MemoryGuard guard(mem);
    uint8_t numMips = 1;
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
    if (w == 0 || h == 0 || w > kMaxTextureSide || h > kMaxTextureSide) {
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
    for (uint8_t m = 0; m < numMips; ++m) {
        chain += uint32_t(std::max(1, w >> m)) * std::max(1, h >> m) * bpp;
    }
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
    const uint32_t mipW = std::max(1, tex->width >> mip);
    const uint32_t mipH = std::max(1, tex->height >> mip);
    if (layer != 0 || mip >= tex->numMips || w == 0 || hgt == 0 || uint32_t(x) + w > mipW ||
        uint32_t(y) + hgt > mipH) {
        LAYER_TRACE(*this, "updateTexture2D: region outside texture %u", h.idx);
        return;
    }
    const uint32_t bpp = bytesPerPixel(tex->format);
    const uint32_t rowBytes = uint32_t(w) * bpp;
    const uint32_t rowPitch = pitch == UINT16_MAX ? rowBytes : pitch;
    if (rowPitch < rowBytes || rowPitch % bpp != 0 ||
        uint64_t(rowPitch) * (hgt - 1) + rowBytes > mem->size) {
        LAYER_TRACE(*this, "updateTexture2D: %u bytes do not hold %ux%u with pitch %u", mem->size,
                    w, hgt, rowPitch);
        return;
    }
    m_renderer->updateTexture(*tex, mip, x, y, w, hgt, mem->data, rowPitch);
}

uint32_t Context::readTexture(TextureHandle h, void* data, uint8_t mip) {
    TextureRec* tex = m_textures.get(h.idx);
    if (tex == nullptr || tex->released || data == nullptr || mip >= tex->numMips) {
        LAYER_TRACE(*this, "readTexture: no texture %u, no destination or no mip %u", h.idx, mip);
        record("readTexture(%u, %u) -> 0", h.idx, mip);
        return 0;
    }
    if (m_reads.size() >= kMaxPendingReads) {
        LAYER_TRACE(*this, "readTexture: too many reads before frame()");
        record("readTexture(%u, %u) -> 0", h.idx, mip);
        return 0;
    }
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
            it = m_reads.erase(it);
        } else {
            ++it;
        }
    }
}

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
    dropPendingFor(h);
    maybeFreeTexture(h.idx);
}

uintptr_t Context::getInternalTexture(TextureHandle h) {
    TextureRec* tex = m_textures.get(h.idx);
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
    return tex->native;
}

// ---- frame buffers ------------------------------------------------------------------------

FrameBufferHandle Context::createFrameBuffer(uint16_t w, uint16_t h, TextureFormat::Enum format,
                                             uint64_t flags) {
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
    if (num == 0 || num > kMaxAttachments || attachments == nullptr) {
        return refuse("1 to 4 attachments");
    }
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
    if (!m_renderer->createFrameBuffer(*fb)) {
        m_frameBuffers.release(idx);
        return refuse("back end failed");
    }
    std::string list;
    for (const AttachmentRec& a : fb->attachments) {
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
    const std::vector<AttachmentRec> attachments = fb->attachments;
    const bool destroyTextures = fb->destroyTextures;
    m_renderer->destroyFrameBuffer(*fb);
    m_frameBuffers.release(h.idx);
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
            tex->released = true;
        }
        maybeFreeTexture(a.texture.idx);
    }
}

// ---- buffers ------------------------------------------------------------------------------

VertexBufferHandle Context::createVertexBuffer(const Memory* mem, const VertexLayout& layout,
                                               uint16_t flags) {
    const MemoryGuard guard(mem);
    VertexBufferHandle handle{kInvalidHandle};
    if (mem == nullptr || mem->size == 0 || mem->size > kMaxBufferBytes ||
        layout.getStride() == 0) {
        LAYER_TRACE(*this, "createVertexBuffer: no data or no layout");
        record("createVertexBuffer() -> 65535");
        return handle;
    }
    const uint16_t idx = m_vertexBuffers.alloc();
    if (idx == kInvalidHandle) {
        LAYER_TRACE(*this, "too many vertex buffers");
        return handle;
    }
    BufferRec* buf = m_vertexBuffers.get(idx);
    buf->layout = layout;
    buf->flags = flags;
    if (!m_renderer->createBuffer(*buf, mem->data, mem->size, false)) {
        m_vertexBuffers.release(idx);
        return handle;
    }
    handle.idx = idx;
    record("createVertexBuffer(%u bytes, stride %u) -> %u", mem->size, layout.getStride(), idx);
    return handle;
}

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
    const uint64_t offset = uint64_t(startVertex) * buf->layout.getStride();
    const uint64_t end = offset + mem->size;
    if (end > kMaxBufferBytes ||
        (end > buf->size && (buf->flags & BGFX_BUFFER_ALLOW_RESIZE) == 0)) {
        LAYER_TRACE(*this, "update: %u bytes at %" PRIu64 " do not fit dynamic buffer %u",
                    mem->size, offset, h.idx);
        return;
    }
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

// ---- views --------------------------------------------------------------------------------

bool Context::viewOk(ViewId id, const char* what) {
    if (id < kMaxViews) {
        return true;
    }
    LAYER_TRACE(*this, "%s: view %u out of range", what, id);
    return false;
}

void Context::setViewRect(ViewId id, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    record("setViewRect(%u, %u, %u, %u, %u)", id, x, y, w, h);
    if (viewOk(id, "setViewRect")) {
        ViewRec& v = m_views[id];
        v.x = x;
        v.y = y;
        v.width = w;
        v.height = h;
    }
}

void Context::setViewClear(ViewId id, uint16_t flags, uint32_t rgba, float depth, uint8_t stencil) {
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
        m_views[id].touched = true;
    }
}

// ---- draw state -----------------------------------------------------------------------------

void Context::setState(uint64_t state, uint32_t rgba) {
    record("setState(0x%016" PRIx64 ", 0x%08x)", state, rgba);
    m_draw.state = state;
    m_draw.rgba = rgba;
}

uint32_t Context::setTransform(const void* mtx, uint16_t num) {
    record("setTransform(%u)", num);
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
    const uint16_t n = num == UINT16_MAX ? u->num : std::min(num, u->num);
    std::memcpy(u->value.data(), value, size_t(n) * uniformElementSize(u->type));
    ++u->version;
}

void Context::setTexture(uint8_t stage, UniformHandle sampler, TextureHandle h, uint32_t flags) {
    UniformRec* u = m_uniforms.get(sampler.idx);
    record("setTexture(%u, %s, %u, 0x%08x)", stage, u != nullptr ? u->name.c_str() : "?", h.idx,
           flags);
    if (stage >= kMaxTextureStages) {
        LAYER_TRACE(*this, "setTexture: stage %u out of range", stage);
        return;
    }
    DrawState::Binding& b = m_draw.bindings[stage];
    b.texture = h;
    b.flags = flags;
    b.set = true;
    // The sampler uniform names the stage from now on.
    if (u != nullptr && u->type == UniformType::Sampler) {
        int32_t value = stage;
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
    if ((flags & BGFX_DISCARD_BINDINGS) != 0) {
        for (DrawState::Binding& b : m_draw.bindings) {
            b = DrawState::Binding();
        }
    }
    if ((flags & BGFX_DISCARD_INDEX_BUFFER) != 0) {
        m_draw.indexBuffer.idx = kInvalidHandle;
        m_draw.firstIndex = 0;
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

void Context::submit(ViewId id, ProgramHandle programHandle, uint8_t flags) {
    ProgramRec* program = m_programs.get(programHandle.idx);
    record("submit(%u, %s)", id, program != nullptr ? program->label.c_str() : "invalid");
    if (!viewOk(id, "submit")) {
        discard(flags);
        return;
    }
    ViewRec& view = m_views[id];
    view.touched = true;
    FrameBufferRec* target = nullptr;
    if (program == nullptr || !resolveTarget(view, target)) {
        discard(flags);
        return;
    }
    clearViewIfDue(view, target);

    DrawCall call;
    std::memset(&call, 0, sizeof(call));
    call.target = target;
    call.view = &view;
    call.program = program;
    call.state = m_draw.state;
    call.rgba = m_draw.rgba;
    call.model = m_draw.model;
    for (uint8_t s = 0; s < kMaxTextureStages; ++s) {
        const DrawState::Binding& b = m_draw.bindings[s];
        if (!b.set || !isValid(b.texture)) {
            continue;
        }
        TextureRec* tex = m_textures.get(b.texture.idx);
        if (tex == nullptr || tex->released) {
            LAYER_TRACE(*this, "submit: texture %u at stage %u does not exist", b.texture.idx, s);
            continue;
        }
        call.stages[s].texture = tex;
        call.stages[s].samplerFlags = b.flags == UINT32_MAX ? uint32_t(tex->flags) : b.flags;
    }

    // Vertices: every stream must hold the vertices drawn.
    bool ok = true;
    uint32_t numVertices = UINT32_MAX;
    for (uint8_t s = 0; s < kMaxVertexStreams && ok; ++s) {
        const StreamBinding& sb = m_draw.streams[s];
        if (sb.kind == StreamBinding::Kind::None) {
            continue;
        }
        BufferRec* buf = sb.kind == StreamBinding::Kind::Static
                             ? m_vertexBuffers.get(sb.idx)
                             : m_dynamicVertexBuffers.get(sb.idx);
        if (buf == nullptr) {
            LAYER_TRACE(*this, "submit: vertex buffer %u does not exist", sb.idx);
            ok = false;
            break;
        }
        const uint32_t stored = buf->size / buf->layout.getStride();
        const uint32_t available = sb.start < stored ? stored - sb.start : 0;
        const uint32_t count = sb.num == UINT32_MAX ? available : sb.num;
        if (count > available) {
            LAYER_TRACE(*this, "submit: stream %u asks for %u vertices, buffer holds %u", s, count,
                        available);
            ok = false;
            break;
        }
        call.streams[call.numStreams++] = {buf, sb.start, count};
        numVertices = std::min(numVertices, count);
    }
    call.numVertices = numVertices == UINT32_MAX ? 0 : numVertices;
    if (ok && isValid(m_draw.indexBuffer)) {
        BufferRec* ib = m_indexBuffers.get(m_draw.indexBuffer.idx);
        if (ib == nullptr) {
            LAYER_TRACE(*this, "submit: index buffer %u does not exist", m_draw.indexBuffer.idx);
            ok = false;
        } else {
            const bool index32 = (ib->flags & BGFX_BUFFER_INDEX32) != 0;
            const uint32_t stored = uint32_t(ib->indices.size() / (index32 ? 4 : 2));
            const uint32_t first = m_draw.firstIndex;
            const uint32_t available = first < stored ? stored - first : 0;
            const uint32_t count = m_draw.numIndices == UINT32_MAX ? available : m_draw.numIndices;
            if (count > available) {
                LAYER_TRACE(*this, "submit: %u indices asked, buffer holds %u", count, available);
                ok = false;
            }
            // An index past the vertices would make the draw read outside
            // the vertex buffers.
            for (uint32_t i = first; ok && i < first + count; ++i) {
                uint32_t index;
                if (index32) {
                    std::memcpy(&index, &ib->indices[size_t(i) * 4], 4);
                } else {
                    uint16_t small;
                    std::memcpy(&small, &ib->indices[size_t(i) * 2], 2);
                    index = small;
                }
                if (index >= call.numVertices) {
                    LAYER_TRACE(*this, "submit: index %u past the %u vertices", index,
                                call.numVertices);
                    ok = false;
                }
            }
            call.indexBuffer = ib;
            call.firstIndex = first;
            call.numIndices = count;
        }
    }
    if (ok && call.numStreams > 0 && view.width > 0 && view.height > 0) {
        m_renderer->draw(call);
    }
    discard(flags);
}

void Context::requestScreenShot(FrameBufferHandle h, const char* path) {
    record("requestScreenShot(%u, %s)", h.idx, path != nullptr ? path : "");
    if (isValid(h) && m_frameBuffers.get(h.idx) == nullptr) {
        LAYER_TRACE(*this, "requestScreenShot: no frame buffer %u", h.idx);
        return;
    }
    if (m_shots.size() >= kMaxPendingScreenShots) {
        LAYER_TRACE(*this, "requestScreenShot: too many screen shots before frame()");
        return;
    }
    m_shots.push_back({h, path != nullptr ? path : ""});
}

}  // namespace detail
}  // namespace bgfx
