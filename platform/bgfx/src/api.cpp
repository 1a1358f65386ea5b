// The public functions: each forwards to the context started by init().
// Before init() and after shutdown() they do nothing and return invalid
// handles (memory handed to them is still released).
#include <cstdio>
#include <cstring>
#include <memory>

#include "context.h"
#include "memory.h"
#include "recording_log.h"

namespace bgfx {

using detail::Context;
using detail::MemoryGuard;

namespace {

// The one running context: non-null only between a successful init and shutdown, and every public
// function below tests it before forwarding.
std::unique_ptr<Context> g_context;
// Kept by setPlatformData whether or not a context runs, so that init can fall back on it.
PlatformData g_platformData;

// Handle of type H holding kInvalidHandle, returned whenever nothing runs or the request is not
// supported.
template <typename H>
H invalid() {
    return H{kInvalidHandle};
}

// Null gives an empty name; INT32_MAX or a negative length measures the text with strlen,
// otherwise strnlen stops at the first NUL within _len, so ("ab\0cd", 5) gives "ab".
std::string nameOf(const char* name, int32_t len) {
    if (name == nullptr) {
        return std::string();
    }
    const size_t n = len == INT32_MAX || len < 0 ? std::strlen(name) : size_t(len);
    return std::string(name, strnlen(name, n));
}

}  // namespace

CallbackI::~CallbackI() = default;

PlatformData::PlatformData()
    : ndt(nullptr), nwh(nullptr), context(nullptr), backBuffer(nullptr), backBufferDS(nullptr) {}

// Defaults: a 1280x720 RGBA8 back buffer, no reset flags, two back buffers, and a zero frame
// latency.
Resolution::Resolution()
    : format(TextureFormat::RGBA8),
      width(1280),
      height(720),
      reset(BGFX_RESET_NONE),
      numBackBuffers(2),
      maxFrameLatency(0) {}

// Type Count asks for no particular back end; the null callback and allocator are passed on to the
// context as they are.
Init::Init()
    : type(RendererType::Count),
      vendorId(BGFX_PCI_ID_NONE),
      deviceId(0),
      debug(false),
      profile(false),
      callback(nullptr),
      allocator(nullptr) {}

void Attachment::init(TextureHandle _handle, Access::Enum _access, uint16_t _layer,
                      uint16_t _numLayers, uint16_t _mip, uint8_t _resolve) {
    access = _access;
    handle = _handle;
    mip = _mip;
    layer = _layer;
    numLayers = _numLayers;
    resolve = _resolve;
}

// ---- vertex layout ---------------------------------------------------------------

namespace {

// Byte size of one component, indexed by the AttribType value; attribBytes multiplies it by the
// component count.
constexpr uint8_t kAttribTypeSize[AttribType::Count] = {1, 4, 2, 2, 4};

// Bytes one attribute adds to the stride: Uint10 always packs into 4 bytes whatever the count, any
// other type takes count times component size, so 3 components of size 4 give 12.
uint8_t attribBytes(uint8_t num, AttribType::Enum type) {
    return type == AttribType::Uint10 ? 4 : uint8_t(num * kAttribTypeSize[type]);
}

}  // namespace

// UINT16_MAX in m_attributes marks an attribute never added; offsets and the stride start at zero.
VertexLayout::VertexLayout() : m_stride(0) {
    for (int i = 0; i < Attrib::Count; ++i) {
        m_offset[i] = 0;
        m_attributes[i] = UINT16_MAX;
    }
}

// The renderer argument is ignored; assigning a fresh layout throws away every attribute and the
// stride built before.
VertexLayout& VertexLayout::begin(RendererType::Enum) {
    *this = VertexLayout();
    return *this;
}

// Nothing to finish: add and skip keep the stride current after each call.
void VertexLayout::end() {}

VertexLayout& VertexLayout::add(Attrib::Enum _attrib, uint8_t _num, AttribType::Enum _type,
                                bool _normalized, bool _asInt) {
    // An attribute, type or count (1 to 4) out of range leaves the layout unchanged, with no
    // report.
    if (_attrib < 0 || _attrib >= Attrib::Count || _type < 0 || _type >= AttribType::Count ||
        _num < 1 || _num > 4) {
        return *this;
    }
    // Packs the description into 16 bits, which decode unpacks: bits 0-1 hold count minus one,
    // bits 2-4 the type, bit 5 normalized, bit 6 asInt; 3 components of type 2, normalized, give 2
    // | 8 | 32 = 42.
    m_attributes[_attrib] =
        uint16_t((_num - 1) | (_type << 2) | (_normalized ? 1 << 5 : 0) | (_asInt ? 1 << 6 : 0));
    // Attributes lie in the order they are added, each at the stride as it stood before it; adding
    // one attribute twice gives it a new offset and grows the stride again.
    m_offset[_attrib] = m_stride;
    m_stride = uint16_t(m_stride + attribBytes(_num, _type));
    return *this;
}

// Padding bytes no attribute occupies, still counted in the stride.
VertexLayout& VertexLayout::skip(uint8_t _num) {
    m_stride = uint16_t(m_stride + _num);
    return *this;
}

// For an attribute never added, UINT16_MAX decodes as count 4, type 7 and both flags set, so this
// result alone does not tell whether it is present.
void VertexLayout::decode(Attrib::Enum _attrib, uint8_t& _num, AttribType::Enum& _type,
                          bool& _normalized, bool& _asInt) const {
    const uint16_t v = m_attributes[_attrib];
    _num = uint8_t((v & 3) + 1);
    _type = AttribType::Enum((v >> 2) & 7);
    _normalized = (v & (1 << 5)) != 0;
    _asInt = (v & (1 << 6)) != 0;
}

// ---- start-up -------------------------------------------------------------------------

void setPlatformData(const PlatformData& _data) {
    // Stored even with no context, since init reads it when its own platform data is empty.
    g_platformData = _data;
    // Hosts call it before init, when no back end is chosen yet: the call
    // log takes it then, so that tests can see whether it was made.
    if (g_context) {
        g_context->record("setPlatformData()");
    } else {
        detail::recordingAppend("setPlatformData()");
    }
}

bool init(const Init& _init) {
    // A second init while one runs fails and leaves the running context untouched.
    if (g_context) {
        return false;
    }
    // Built locally and stored only once its init succeeds, so a failed init leaves g_context null
    // and init may be called again.
    auto context = std::make_unique<Context>();
    Init settings = _init;
    const PlatformData& given = _init.platformData;
    // Only when all five pointers are null is the data from setPlatformData used; partly filled
    // data is taken as given.
    if (given.ndt == nullptr && given.nwh == nullptr && given.context == nullptr &&
        given.backBuffer == nullptr && given.backBufferDS == nullptr) {
        settings.platformData = g_platformData;
    }
    if (!context->init(settings)) {
        return false;
    }
    g_context = std::move(context);
    return true;
}

// The context shuts itself down while g_context still holds it, then is destroyed; a second
// shutdown finds nothing and does nothing.
void shutdown() {
    if (g_context) {
        g_context->shutdown();
        g_context.reset();
    }
}

void reset(uint32_t _width, uint32_t _height, uint32_t _flags, TextureFormat::Enum _format) {
    if (g_context) {
        g_context->reset(_width, _height, _flags, _format);
    }
}

// The bool argument is ignored; 0 comes back when nothing runs.
uint32_t frame(bool) {
    return g_context ? g_context->frame() : 0;
}

RendererType::Enum getRendererType() {
    // Not running: no back end, which no successful start reports.
    return g_context ? g_context->rendererType() : RendererType::Count;
}

const Caps* getCaps() {
    return g_context ? g_context->caps() : nullptr;
}

// One static Stats for every caller, overwritten by each call, so an earlier pointer sees the
// newest values; with no context it is reset to default values.
const Stats* getStats() {
    static Stats stats;
    if (g_context) {
        g_context->stats(stats);
    } else {
        stats = Stats();
    }
    return &stats;
}

// ---- shaders and programs -------------------------------------------------------------

ShaderHandle createShader(const Memory* _mem) {
    // The Memory belongs to this call: it is released even when nothing is created, so the caller
    // never frees it either way.
    if (!g_context) {
        detail::releaseMemory(_mem);
        return invalid<ShaderHandle>();
    }
    return g_context->createShader(_mem);
}

void setName(ShaderHandle _handle, const char* _name, int32_t _len) {
    if (g_context) {
        g_context->setName(_handle, nameOf(_name, _len));
    }
}

void destroy(ShaderHandle _handle) {
    if (g_context) {
        g_context->destroy(_handle);
    }
}

ProgramHandle createProgram(ShaderHandle _vsh, ShaderHandle _fsh, bool _destroyShaders) {
    return g_context ? g_context->createProgram(_vsh, _fsh, _destroyShaders)
                     : invalid<ProgramHandle>();
}

// Compute programs always yield an invalid handle; with a context the call is traced and logged,
// and the shader is still destroyed when asked.
ProgramHandle createProgram(ShaderHandle _csh, bool _destroyShader) {
    if (g_context) {
        LAYER_TRACE(*g_context, "compute programs are not supported");
        g_context->record("createProgram(%u) -> 65535", _csh.idx);
        if (_destroyShader) {
            g_context->destroy(_csh);
        }
    }
    return invalid<ProgramHandle>();
}

void destroy(ProgramHandle _handle) {
    if (g_context) {
        g_context->destroy(_handle);
    }
}

// ---- uniforms ---------------------------------------------------------------------------

UniformHandle createUniform(const char* _name, UniformType::Enum _type, uint16_t _num) {
    return g_context ? g_context->createUniform(_name, _type, _num) : invalid<UniformHandle>();
}

void destroy(UniformHandle _handle) {
    if (g_context) {
        g_context->destroy(_handle);
    }
}

void getUniformInfo(UniformHandle _handle, UniformInfo& _info) {
    // Zeroed first, so no context or an unknown handle leaves an empty name and zero type and
    // count; snprintf cuts a long name to fit and ends it with a NUL.
    std::memset(&_info, 0, sizeof(_info));
    const detail::UniformRec* u = g_context ? g_context->uniform(_handle) : nullptr;
    if (u != nullptr) {
        std::snprintf(_info.name, sizeof(_info.name), "%s", u->name.c_str());
        _info.type = u->type;
        _info.num = u->num;
    }
}

// ---- textures ---------------------------------------------------------------------------

bool isTextureValid(uint16_t _depth, bool _cubeMap, uint16_t _numLayers,
                    TextureFormat::Enum _format, uint64_t) {
    // Only single 2-D textures pass: depth and layers at most 1, no cube map, and a format with a
    // known pixel size; the flags are ignored.
    return _depth <= 1 && !_cubeMap && _numLayers <= 1 && detail::bytesPerPixel(_format) != 0;
}

void calcTextureSize(TextureInfo& _info, uint16_t _width, uint16_t _height, uint16_t _depth,
                     bool _cubeMap, bool _hasMips, uint16_t _numLayers,
                     TextureFormat::Enum _format) {
    // An unknown format gives 0 here, making the storage size 0.
    const uint32_t bpp = detail::bytesPerPixel(_format);
    const uint16_t depth = std::max<uint16_t>(_depth, 1);
    const uint16_t layers = std::max<uint16_t>(_numLayers, 1);
    // Counts halvings of the largest side down to 1, plus the base level: for 256x64, sides 256
    // down to 1 give 9 levels.
    uint8_t numMips = 1;
    if (_hasMips) {
        for (uint32_t side = std::max({_width, _height, depth}); side > 1; side >>= 1) {
            ++numMips;
        }
    }
    uint64_t size = 0;
    // Each level halves every side, floored at 1: a 4x2 RGBA8 texture with mips sums 32 + 8 + 4 =
    // 44 bytes over its 3 levels.
    for (uint8_t m = 0; m < numMips; ++m) {
        size += uint64_t(std::max(1, _width >> m)) * std::max(1, _height >> m) *
                std::max(1, depth >> m) * bpp;
    }
    // The whole chain is repeated for each layer and, for a cube map, each of the 6 faces.
    size *= layers * (_cubeMap ? 6 : 1);
    _info.format = _format;
    // A size past 32 bits is clamped to UINT32_MAX rather than wrapped.
    _info.storageSize = size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
    _info.width = _width;
    _info.height = _height;
    _info.depth = depth;
    _info.numLayers = layers;
    _info.numMips = numMips;
    // Derived from whole bytes per pixel, so every format reports a multiple of 8.
    _info.bitsPerPixel = uint8_t(bpp * 8);
    _info.cubeMap = _cubeMap;
}

TextureHandle createTexture2D(uint16_t _width, uint16_t _height, bool _hasMips, uint16_t _numLayers,
                              TextureFormat::Enum _format, uint64_t _flags, const Memory* _mem) {
    if (!g_context) {
        detail::releaseMemory(_mem);
        return invalid<TextureHandle>();
    }
    return g_context->createTexture2D(_width, _height, _hasMips, _numLayers, _format, _flags, _mem);
}

TextureHandle createTexture3D(uint16_t, uint16_t, uint16_t, bool, TextureFormat::Enum, uint64_t,
                              const Memory* _mem) {
    // Releases the Memory when the function returns, on every path.
    const MemoryGuard guard(_mem);
    if (g_context) {
        LAYER_TRACE(*g_context, "3-D textures are not supported");
        g_context->record("createTexture3D() -> 65535");
    }
    return invalid<TextureHandle>();
}

TextureHandle createTextureCube(uint16_t, bool, uint16_t, TextureFormat::Enum, uint64_t,
                                const Memory* _mem) {
    const MemoryGuard guard(_mem);
    if (g_context) {
        LAYER_TRACE(*g_context, "cube textures are not supported");
        g_context->record("createTextureCube() -> 65535");
    }
    return invalid<TextureHandle>();
}

void updateTexture2D(TextureHandle _handle, uint16_t _layer, uint8_t _mip, uint16_t _x, uint16_t _y,
                     uint16_t _width, uint16_t _height, const Memory* _mem, uint16_t _pitch) {
    if (!g_context) {
        detail::releaseMemory(_mem);
        return;
    }
    g_context->updateTexture2D(_handle, _layer, _mip, _x, _y, _width, _height, _mem, _pitch);
}

uint32_t readTexture(TextureHandle _handle, void* _data, uint8_t _mip) {
    return g_context ? g_context->readTexture(_handle, _data, _mip) : 0;
}

void setName(TextureHandle _handle, const char* _name, int32_t _len) {
    if (g_context) {
        g_context->setName(_handle, nameOf(_name, _len));
    }
}

void destroy(TextureHandle _handle) {
    if (g_context) {
        g_context->destroy(_handle);
    }
}

uintptr_t getInternalTexture(TextureHandle _handle) {
    return g_context ? g_context->getInternalTexture(_handle) : 0;
}

uintptr_t overrideInternal(TextureHandle _handle, uintptr_t _ptr) {
    return g_context ? g_context->overrideInternal(_handle, _ptr) : 0;
}

// ---- frame buffers -------------------------------------------------------------------------

FrameBufferHandle createFrameBuffer(uint16_t _width, uint16_t _height, TextureFormat::Enum _format,
                                    uint64_t _textureFlags) {
    return g_context ? g_context->createFrameBuffer(_width, _height, _format, _textureFlags)
                     : invalid<FrameBufferHandle>();
}

FrameBufferHandle createFrameBuffer(uint8_t _num, const TextureHandle* _handles,
                                    bool _destroyTextures) {
    // A null array or more than kMaxAttachments handles is refused before the context is reached;
    // each handle becomes an attachment whose other fields take init's declared defaults.
    if (!g_context || _handles == nullptr || _num > detail::kMaxAttachments) {
        return invalid<FrameBufferHandle>();
    }
    Attachment attachments[detail::kMaxAttachments];
    for (uint8_t i = 0; i < _num; ++i) {
        attachments[i].init(_handles[i]);
    }
    return g_context->createFrameBuffer(_num, attachments, _destroyTextures);
}

FrameBufferHandle createFrameBuffer(uint8_t _num, const Attachment* _attachment,
                                    bool _destroyTextures) {
    return g_context ? g_context->createFrameBuffer(_num, _attachment, _destroyTextures)
                     : invalid<FrameBufferHandle>();
}

TextureHandle getTexture(FrameBufferHandle _handle, uint8_t _attachment) {
    return g_context ? g_context->getTexture(_handle, _attachment) : invalid<TextureHandle>();
}

void destroy(FrameBufferHandle _handle) {
    if (g_context) {
        g_context->destroy(_handle);
    }
}

// ---- buffers ---------------------------------------------------------------------------------

VertexBufferHandle createVertexBuffer(const Memory* _mem, const VertexLayout& _layout,
                                      uint16_t _flags) {
    if (!g_context) {
        detail::releaseMemory(_mem);
        return invalid<VertexBufferHandle>();
    }
    return g_context->createVertexBuffer(_mem, _layout, _flags);
}

void destroy(VertexBufferHandle _handle) {
    if (g_context) {
        g_context->destroy(_handle);
    }
}

IndexBufferHandle createIndexBuffer(const Memory* _mem, uint16_t _flags) {
    if (!g_context) {
        detail::releaseMemory(_mem);
        return invalid<IndexBufferHandle>();
    }
    return g_context->createIndexBuffer(_mem, _flags);
}

void destroy(IndexBufferHandle _handle) {
    if (g_context) {
        g_context->destroy(_handle);
    }
}

DynamicVertexBufferHandle createDynamicVertexBuffer(uint32_t _num, const VertexLayout& _layout,
                                                    uint16_t _flags) {
    // No initial data: the context gets the vertex count and a null Memory.
    return g_context ? g_context->createDynamicVertexBuffer(_num, nullptr, _layout, _flags)
                     : invalid<DynamicVertexBufferHandle>();
}

DynamicVertexBufferHandle createDynamicVertexBuffer(const Memory* _mem, const VertexLayout& _layout,
                                                    uint16_t _flags) {
    if (!g_context) {
        detail::releaseMemory(_mem);
        return invalid<DynamicVertexBufferHandle>();
    }
    // Count 0, with the Memory carrying the data.
    return g_context->createDynamicVertexBuffer(0, _mem, _layout, _flags);
}

void update(DynamicVertexBufferHandle _handle, uint32_t _startVertex, const Memory* _mem) {
    if (!g_context) {
        detail::releaseMemory(_mem);
        return;
    }
    g_context->update(_handle, _startVertex, _mem);
}

void destroy(DynamicVertexBufferHandle _handle) {
    if (g_context) {
        g_context->destroy(_handle);
    }
}

// ---- views -----------------------------------------------------------------------------------

void setViewRect(ViewId _id, uint16_t _x, uint16_t _y, uint16_t _width, uint16_t _height) {
    if (g_context) {
        g_context->setViewRect(_id, _x, _y, _width, _height);
    }
}

void setViewClear(ViewId _id, uint16_t _flags, uint32_t _rgba, float _depth, uint8_t _stencil) {
    if (g_context) {
        g_context->setViewClear(_id, _flags, _rgba, _depth, _stencil);
    }
}

void setViewFrameBuffer(ViewId _id, FrameBufferHandle _handle) {
    if (g_context) {
        g_context->setViewFrameBuffer(_id, _handle);
    }
}

void setViewTransform(ViewId _id, const void* _view, const void* _proj) {
    if (g_context) {
        g_context->setViewTransform(_id, _view, _proj);
    }
}

void touch(ViewId _id) {
    if (g_context) {
        g_context->touch(_id);
    }
}

// ---- draw state --------------------------------------------------------------------------------

void setState(uint64_t _state, uint32_t _rgba) {
    if (g_context) {
        g_context->setState(_state, _rgba);
    }
}

uint32_t setTransform(const void* _mtx, uint16_t _num) {
    return g_context ? g_context->setTransform(_mtx, _num) : 0;
}

void setUniform(UniformHandle _handle, const void* _value, uint16_t _num) {
    if (g_context) {
        g_context->setUniform(_handle, _value, _num);
    }
}

void setTexture(uint8_t _stage, UniformHandle _sampler, TextureHandle _handle, uint32_t _flags) {
    if (g_context) {
        g_context->setTexture(_stage, _sampler, _handle, _flags);
    }
}

void setVertexBuffer(uint8_t _stream, VertexBufferHandle _handle) {
    // The same as the ranged form with start 0 and UINT32_MAX as the count; what that count
    // selects is left to the context.
    setVertexBuffer(_stream, _handle, 0, UINT32_MAX);
}

void setVertexBuffer(uint8_t _stream, VertexBufferHandle _handle, uint32_t _startVertex,
                     uint32_t _numVertices) {
    if (g_context) {
        // Static and dynamic vertex buffers share one context entry, told apart by the Kind tag
        // and the raw index.
        g_context->setVertexBuffer(_stream, detail::StreamBinding::Kind::Static, _handle.idx,
                                   _startVertex, _numVertices);
    }
}

void setVertexBuffer(uint8_t _stream, DynamicVertexBufferHandle _handle) {
    setVertexBuffer(_stream, _handle, 0, UINT32_MAX);
}

void setVertexBuffer(uint8_t _stream, DynamicVertexBufferHandle _handle, uint32_t _startVertex,
                     uint32_t _numVertices) {
    if (g_context) {
        g_context->setVertexBuffer(_stream, detail::StreamBinding::Kind::Dynamic, _handle.idx,
                                   _startVertex, _numVertices);
    }
}

void setIndexBuffer(IndexBufferHandle _handle) {
    setIndexBuffer(_handle, 0, UINT32_MAX);
}

void setIndexBuffer(IndexBufferHandle _handle, uint32_t _firstIndex, uint32_t _numIndices) {
    if (g_context) {
        g_context->setIndexBuffer(_handle, _firstIndex, _numIndices);
    }
}

// The unnamed uint32_t argument is ignored; only view, program and flags reach the context.
void submit(ViewId _id, ProgramHandle _program, uint32_t, uint8_t _flags) {
    if (g_context) {
        g_context->submit(_id, _program, _flags);
    }
}

void requestScreenShot(FrameBufferHandle _handle, const char* _filePath) {
    if (g_context) {
        g_context->requestScreenShot(_handle, _filePath);
    }
}

}  // namespace bgfx
