// The graphics-kit interface the effects SDK renders through: start-up,
// views, render state, shaders and programs, uniforms, textures, frame
// buffers, vertex and index buffers, read-back and screen shots.
//
// Drawing is immediate: every submit draws at once with the view's
// rectangle, frame buffer and clear as they stand at that submit; frame()
// runs the clears of views that were only touched, the pending texture
// reads and screen shots, and counts frames. Coordinates follow Direct3D:
// texture row 0 is the top row, clip-space +y is up, depth runs 0..1 and
// screen shots come top row first in B, G, R, A byte order.
//
// Everything here is called from one thread, the one that called init().
#pragma once

#include <cstdarg>
#include <cstdint>

#include "defines.h"

namespace bx {
struct AllocatorI;
}

namespace bgfx {

struct Fatal {
    enum Enum {
        DebugCheck,
        InvalidShader,
        UnableToInitialize,
        UnableToCreateTexture,
        DeviceLost,
        Count
    };
};

struct RendererType {
    enum Enum {
        Noop,  // records calls, draws nothing
        Direct3D9,
        Direct3D11,
        Direct3D12,
        Gnm,
        Metal,
        Nvn,
        OpenGLES,
        OpenGL,
        Vulkan,
        Count  // as init's request: the default back end (OpenGL)
    };
};

struct Access {
    enum Enum { Read, Write, ReadWrite, Count };
};

struct Attrib {
    enum Enum {
        Position,
        Normal,
        Tangent,
        Bitangent,
        Color0,
        Color1,
        Color2,
        Color3,
        Indices,
        Weight,
        TexCoord0,
        TexCoord1,
        TexCoord2,
        TexCoord3,
        TexCoord4,
        TexCoord5,
        TexCoord6,
        TexCoord7,
        Count
    };
};

struct AttribType {
    enum Enum { Uint8, Uint10, Int16, Half, Float, Count };
};

// The formats this layer supports, under the kit's numbers.
struct TextureFormat {
    enum Enum {
        Unknown = 26,
        R8 = 29,
        R32F = 40,
        RG8 = 41,
        BGRA8 = 58,
        RGBA8 = 59,
        Count = 96  // as an argument: "keep the current format"
    };
};

struct UniformType {
    enum Enum { Sampler, End, Vec4, Mat3, Mat4, Count };
};

typedef uint16_t ViewId;

#define BGFX_LAYER_HANDLE(name)          \
    struct name {                        \
        uint16_t idx;                    \
    };                                   \
    inline bool isValid(name handle) {   \
        return handle.idx != UINT16_MAX; \
    }

BGFX_LAYER_HANDLE(DynamicVertexBufferHandle)
BGFX_LAYER_HANDLE(FrameBufferHandle)
BGFX_LAYER_HANDLE(IndexBufferHandle)
BGFX_LAYER_HANDLE(ProgramHandle)
BGFX_LAYER_HANDLE(ShaderHandle)
BGFX_LAYER_HANDLE(TextureHandle)
BGFX_LAYER_HANDLE(UniformHandle)
BGFX_LAYER_HANDLE(VertexBufferHandle)

#undef BGFX_LAYER_HANDLE

constexpr uint16_t kInvalidHandle = UINT16_MAX;

// Called when the layer no longer needs memory handed over with makeRef.
typedef void (*ReleaseFn)(void* _ptr, void* _userData);

// Memory handed to a creation or update call is consumed by that call
// (released, or given back through its release function), whatever the
// call's outcome.
struct Memory {
    uint8_t* data;
    uint32_t size;
};

// The host's callbacks, in the kit's slot order.
struct CallbackI {
    virtual ~CallbackI();
    virtual void fatal(const char* _filePath, uint16_t _line, Fatal::Enum _code,
                       const char* _str) = 0;
    virtual void traceVargs(const char* _filePath, uint16_t _line, const char* _format,
                            va_list _argList) = 0;
    virtual void profilerBegin(const char* _name, uint32_t _abgr, const char* _filePath,
                               uint16_t _line) = 0;
    virtual void profilerBeginLiteral(const char* _name, uint32_t _abgr, const char* _filePath,
                                      uint16_t _line) = 0;
    virtual void profilerEnd() = 0;
    virtual uint32_t cacheReadSize(uint64_t _id) = 0;
    virtual bool cacheRead(uint64_t _id, void* _data, uint32_t _size) = 0;
    virtual void cacheWrite(uint64_t _id, const void* _data, uint32_t _size) = 0;
    virtual void screenShot(const char* _filePath, uint32_t _width, uint32_t _height,
                            uint32_t _pitch, const void* _data, uint32_t _size, bool _yflip) = 0;
    virtual void captureBegin(uint32_t _width, uint32_t _height, uint32_t _pitch,
                              TextureFormat::Enum _format, bool _yflip) = 0;
    virtual void captureEnd() = 0;
    virtual void captureFrame(const void* _data, uint32_t _size) = 0;
};

struct PlatformData {
    PlatformData();
    void* ndt;           // native display type
    void* nwh;           // native window handle
    void* context;       // graphics context
    void* backBuffer;    // back-buffer render target
    void* backBufferDS;  // back-buffer depth-stencil
};

struct Resolution {
    Resolution();
    TextureFormat::Enum format;
    uint32_t width;
    uint32_t height;
    uint32_t reset;
    uint8_t numBackBuffers;
    uint8_t maxFrameLatency;
};

struct Init {
    Init();
    RendererType::Enum type;
    uint16_t vendorId;
    uint16_t deviceId;
    bool debug;
    bool profile;
    PlatformData platformData;
    Resolution resolution;
    CallbackI* callback;
    bx::AllocatorI* allocator;
};

struct Caps {
    RendererType::Enum rendererType;
    uint64_t supported;
    uint16_t vendorId;
    uint16_t deviceId;
    bool homogeneousDepth;  // false: depth runs 0..1
    bool originBottomLeft;  // false: row 0 is the top row
    uint8_t numGPUs;
    struct Limits {
        uint32_t maxTextureSize;
        uint32_t maxViews;
        uint32_t maxFBAttachments;
        uint32_t maxTextureSamplers;
        uint32_t maxVertexStreams;
        uint32_t maxUniforms;
        uint32_t maxShaders;
        uint32_t maxPrograms;
        uint32_t maxTextures;
        uint32_t maxFrameBuffers;
        uint32_t maxVertexBuffers;
        uint32_t maxIndexBuffers;
        uint32_t maxDynamicVertexBuffers;
    } limits;
};

// Objects the layer holds, as getStats() counts them. An object counts
// from its creation until the layer frees it: a texture whose handle was
// destroyed while a frame buffer still uses it, or a shader while a program
// uses it, counts until then; a uniform counts while any user holds its name.
struct Stats {
    uint16_t numDynamicVertexBuffers;
    uint16_t numFrameBuffers;
    uint16_t numIndexBuffers;
    uint16_t numPrograms;
    uint16_t numShaders;
    uint16_t numTextures;
    uint16_t numUniforms;
    uint16_t numVertexBuffers;
    uint16_t width;  // the back buffer's
    uint16_t height;
};

struct UniformInfo {
    char name[256];
    UniformType::Enum type;
    uint16_t num;
};

struct TextureInfo {
    TextureFormat::Enum format;
    uint32_t storageSize;
    uint16_t width;
    uint16_t height;
    uint16_t depth;
    uint16_t numLayers;
    uint8_t numMips;
    uint8_t bitsPerPixel;
    bool cubeMap;
};

struct Attachment {
    void init(TextureHandle _handle, Access::Enum _access = Access::Write, uint16_t _layer = 0,
              uint16_t _numLayers = 1, uint16_t _mip = 0,
              uint8_t _resolve = BGFX_RESOLVE_AUTO_GEN_MIPS);
    Access::Enum access;
    TextureHandle handle;
    uint16_t mip;
    uint16_t layer;
    uint16_t numLayers;
    uint8_t resolve;
};

// Vertex attributes reach the shader under the names a_position, a_normal,
// a_tangent, a_bitangent, a_color0..3, a_indices, a_weight, a_texcoord0..7.
struct VertexLayout {
    VertexLayout();
    VertexLayout& begin(RendererType::Enum _renderer = RendererType::Noop);
    void end();
    VertexLayout& add(Attrib::Enum _attrib, uint8_t _num, AttribType::Enum _type,
                      bool _normalized = false, bool _asInt = false);
    VertexLayout& skip(uint8_t _num);
    void decode(Attrib::Enum _attrib, uint8_t& _num, AttribType::Enum& _type, bool& _normalized,
                bool& _asInt) const;
    bool has(Attrib::Enum _attrib) const { return m_attributes[_attrib] != UINT16_MAX; }
    uint16_t getOffset(Attrib::Enum _attrib) const { return m_offset[_attrib]; }
    uint16_t getStride() const { return m_stride; }
    uint32_t getSize(uint32_t _num) const { return _num * m_stride; }

    uint16_t m_stride;
    uint16_t m_offset[Attrib::Count];
    // Per attribute: components - 1 (2 bits), type (3 bits), normalised,
    // as-integer; UINT16_MAX when absent.
    uint16_t m_attributes[Attrib::Count];
};

// ---- start-up ----------------------------------------------------------------
void setPlatformData(const PlatformData& _data);
bool init(const Init& _init = {});
void shutdown();
void reset(uint32_t _width, uint32_t _height, uint32_t _flags = BGFX_RESET_NONE,
           TextureFormat::Enum _format = TextureFormat::Count);
// Runs what the frame still owes (clears of touched views, texture reads,
// screen shots) and returns the number of the frame it ended (1, 2, ...).
uint32_t frame(bool _capture = false);
// The running back end; Count before init() and after shutdown().
RendererType::Enum getRendererType();
const Caps* getCaps();
// Counted at the call; the record stays valid until the next call. Before
// init() and after shutdown() every count is 0.
const Stats* getStats();

// ---- memory ------------------------------------------------------------------
const Memory* alloc(uint32_t _size);
const Memory* copy(const void* _data, uint32_t _size);
const Memory* makeRef(const void* _data, uint32_t _size, ReleaseFn _releaseFn = nullptr,
                      void* _userData = nullptr);

// ---- shaders and programs ------------------------------------------------------
// Shader memory holds this layer's shader text (see README.md).
ShaderHandle createShader(const Memory* _mem);
void setName(ShaderHandle _handle, const char* _name, int32_t _len = INT32_MAX);
void destroy(ShaderHandle _handle);
ProgramHandle createProgram(ShaderHandle _vsh, ShaderHandle _fsh, bool _destroyShaders = false);
// Compute programs are not supported: always the invalid handle.
ProgramHandle createProgram(ShaderHandle _csh, bool _destroyShader = false);
void destroy(ProgramHandle _handle);

// ---- uniforms ------------------------------------------------------------------
// One handle per name, counted by user; creating a name again with more
// elements or a larger type enlarges it.
UniformHandle createUniform(const char* _name, UniformType::Enum _type, uint16_t _num = 1);
void destroy(UniformHandle _handle);
// Name, type and element count of a live uniform; an empty name otherwise.
void getUniformInfo(UniformHandle _handle, UniformInfo& _info);

// ---- textures ------------------------------------------------------------------
bool isTextureValid(uint16_t _depth, bool _cubeMap, uint16_t _numLayers,
                    TextureFormat::Enum _format, uint64_t _flags);
void calcTextureSize(TextureInfo& _info, uint16_t _width, uint16_t _height, uint16_t _depth,
                     bool _cubeMap, bool _hasMips, uint16_t _numLayers,
                     TextureFormat::Enum _format);
TextureHandle createTexture2D(uint16_t _width, uint16_t _height, bool _hasMips, uint16_t _numLayers,
                              TextureFormat::Enum _format,
                              uint64_t _flags = BGFX_TEXTURE_NONE | BGFX_SAMPLER_NONE,
                              const Memory* _mem = nullptr);
// 3-D and cube textures are not supported: the invalid handle.
TextureHandle createTexture3D(uint16_t _width, uint16_t _height, uint16_t _depth, bool _hasMips,
                              TextureFormat::Enum _format, uint64_t _flags = BGFX_TEXTURE_NONE,
                              const Memory* _mem = nullptr);
TextureHandle createTextureCube(uint16_t _size, bool _hasMips, uint16_t _numLayers,
                                TextureFormat::Enum _format, uint64_t _flags = BGFX_TEXTURE_NONE,
                                const Memory* _mem = nullptr);
void updateTexture2D(TextureHandle _handle, uint16_t _layer, uint8_t _mip, uint16_t _x, uint16_t _y,
                     uint16_t _width, uint16_t _height, const Memory* _mem,
                     uint16_t _pitch = UINT16_MAX);
// Copies the texture's mip level into _data (width x height x bytes per
// pixel, rows top first) inside the next frame(), after that frame's draws.
// Returns the number that frame() will return; 0 when refused.
uint32_t readTexture(TextureHandle _handle, void* _data, uint8_t _mip = 0);
void setName(TextureHandle _handle, const char* _name, int32_t _len = INT32_MAX);
void destroy(TextureHandle _handle);
// The texture's native object (the OpenGL texture name); 0 when there is none.
uintptr_t getInternalTexture(TextureHandle _handle);
// Makes the texture use a texture created by the host in this layer's
// graphics context. Returns the new native object, 0 when refused.
uintptr_t overrideInternal(TextureHandle _handle, uintptr_t _ptr);

// ---- frame buffers -------------------------------------------------------------
FrameBufferHandle createFrameBuffer(uint16_t _width, uint16_t _height, TextureFormat::Enum _format,
                                    uint64_t _textureFlags = BGFX_SAMPLER_U_CLAMP |
                                                             BGFX_SAMPLER_V_CLAMP);
FrameBufferHandle createFrameBuffer(uint8_t _num, const TextureHandle* _handles,
                                    bool _destroyTextures = false);
FrameBufferHandle createFrameBuffer(uint8_t _num, const Attachment* _attachment,
                                    bool _destroyTextures = false);
TextureHandle getTexture(FrameBufferHandle _handle, uint8_t _attachment = 0);
void destroy(FrameBufferHandle _handle);

// ---- buffers -------------------------------------------------------------------
VertexBufferHandle createVertexBuffer(const Memory* _mem, const VertexLayout& _layout,
                                      uint16_t _flags = BGFX_BUFFER_NONE);
void destroy(VertexBufferHandle _handle);
IndexBufferHandle createIndexBuffer(const Memory* _mem, uint16_t _flags = BGFX_BUFFER_NONE);
void destroy(IndexBufferHandle _handle);
DynamicVertexBufferHandle createDynamicVertexBuffer(uint32_t _num, const VertexLayout& _layout,
                                                    uint16_t _flags = BGFX_BUFFER_NONE);
DynamicVertexBufferHandle createDynamicVertexBuffer(const Memory* _mem, const VertexLayout& _layout,
                                                    uint16_t _flags = BGFX_BUFFER_NONE);
void update(DynamicVertexBufferHandle _handle, uint32_t _startVertex, const Memory* _mem);
void destroy(DynamicVertexBufferHandle _handle);

// ---- views ---------------------------------------------------------------------
void setViewRect(ViewId _id, uint16_t _x, uint16_t _y, uint16_t _width, uint16_t _height);
void setViewClear(ViewId _id, uint16_t _flags, uint32_t _rgba = 0x000000ff, float _depth = 1.0f,
                  uint8_t _stencil = 0);
// The invalid handle means the back buffer.
void setViewFrameBuffer(ViewId _id, FrameBufferHandle _handle);
void setViewTransform(ViewId _id, const void* _view, const void* _proj);
void touch(ViewId _id);

// ---- draw state, consumed by the next submit -------------------------------------
void setState(uint64_t _state, uint32_t _rgba = 0);
uint32_t setTransform(const void* _mtx, uint16_t _num = 1);
void setUniform(UniformHandle _handle, const void* _value, uint16_t _num = 1);
void setTexture(uint8_t _stage, UniformHandle _sampler, TextureHandle _handle,
                uint32_t _flags = UINT32_MAX);
void setVertexBuffer(uint8_t _stream, VertexBufferHandle _handle);
void setVertexBuffer(uint8_t _stream, VertexBufferHandle _handle, uint32_t _startVertex,
                     uint32_t _numVertices);
void setVertexBuffer(uint8_t _stream, DynamicVertexBufferHandle _handle);
void setVertexBuffer(uint8_t _stream, DynamicVertexBufferHandle _handle, uint32_t _startVertex,
                     uint32_t _numVertices);
void setIndexBuffer(IndexBufferHandle _handle);
void setIndexBuffer(IndexBufferHandle _handle, uint32_t _firstIndex, uint32_t _numIndices);
// Draws now; the invalid program draws nothing and only touches the view.
void submit(ViewId _id, ProgramHandle _program, uint32_t _depth = 0,
            uint8_t _flags = BGFX_DISCARD_ALL);

// Delivered through CallbackI::screenShot inside the next frame(); the
// invalid handle means the back buffer.
void requestScreenShot(FrameBufferHandle _handle, const char* _filePath);

}  // namespace bgfx
