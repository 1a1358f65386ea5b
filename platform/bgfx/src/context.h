// State of the layer between init() and shutdown(): resource tables, views,
// the pending draw state, and the back end that turns draws into pixels.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bgfx/bgfx.h"
#include "bimg/bimg.h"
#include "shader_source.h"

namespace bgfx {
namespace detail {

// Fixed limits of the layer; init copies them into the Caps limits.
constexpr uint16_t kMaxViews = 256;
constexpr uint8_t kMaxTextureStages = 16;
constexpr uint8_t kMaxVertexStreams = 4;
constexpr uint8_t kMaxAttachments = 4;
constexpr size_t kMaxPendingReads = 1024;
constexpr size_t kMaxPendingScreenShots = 64;
// 256 << 20 bytes, which is 256 MiB.
constexpr uint32_t kMaxBufferBytes = 256u << 20;
constexpr uint16_t kMaxTextures = 4096;
constexpr uint16_t kMaxFrameBuffers = 1024;
constexpr uint16_t kMaxUniforms = 512;
constexpr uint16_t kMaxShaders = 512;
constexpr uint16_t kMaxPrograms = 512;
constexpr uint16_t kMaxBuffers = 4096;
// Texture limits come from bimg. The static_assert keeps the side within the uint16_t fields used
// for sizes.
constexpr uint16_t kMaxTextureSide = uint16_t(bimg::kMaxTextureSide);
constexpr uint64_t kMaxTexturePixels = bimg::kMaxTexturePixels;
static_assert(bimg::kMaxTextureSide <= UINT16_MAX, "texture sides are 16-bit");

// The size of a texture, frame buffer or back buffer the layer accepts.
inline bool textureSizeOk(uint32_t width, uint32_t height) {
    // Both sides must be in 1..kMaxTextureSide and their product within kMaxTexturePixels. The
    // product is taken in 64 bits, so it cannot wrap.
    return width > 0 && height > 0 && width <= kMaxTextureSide && height <= kMaxTextureSide &&
           uint64_t(width) * height <= kMaxTexturePixels;
}

// Handles are slots of a table; freed slots are reused oldest first, so a
// stale handle rarely names a new object at once.
template <typename T>
class HandleTable {
public:
    // No slots exist until alloc; they grow one at a time up to capacity.
    explicit HandleTable(uint16_t capacity) : m_capacity(capacity) {}

    // Takes the oldest freed index first, otherwise appends a slot while below capacity, otherwise
    // returns kInvalidHandle. In either success case the value is reset to T().
    uint16_t alloc() {
        uint16_t idx;
        if (!m_free.empty()) {
            idx = m_free.front();
            m_free.pop_front();
        } else if (m_slots.size() < m_capacity) {
            idx = uint16_t(m_slots.size());
            m_slots.emplace_back();
        } else {
            return kInvalidHandle;
        }
        m_slots[idx].live = true;
        m_slots[idx].value = T();
        ++m_live;
        return idx;
    }
    // Precondition: idx names a live slot. The value is reset to T() at once, which releases what
    // it held, such as strings and vectors.
    void release(uint16_t idx) {
        m_slots[idx].live = false;
        m_slots[idx].value = T();
        m_free.push_back(idx);
        --m_live;
    }
    // Out-of-range and released indices both give null, so a stale handle is caught until its slot
    // is reused.
    T* get(uint16_t idx) {
        return idx < m_slots.size() && m_slots[idx].live ? &m_slots[idx].value : nullptr;
    }
    template <typename F>
    void forEach(F&& f) {
        // Visits live slots in index order, passing the index and the value.
        for (size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i].live) {
                f(uint16_t(i), m_slots[i].value);
            }
        }
    }
    uint16_t capacity() const { return m_capacity; }
    uint16_t live() const { return m_live; }

private:
    struct Slot {
        bool live = false;
        T value;
    };
    // Capacity and the live count are 16-bit; the capacities used in this layer are at most 4096.
    uint16_t m_capacity;
    uint16_t m_live = 0;
    std::vector<Slot> m_slots;
    // FIFO of freed indices that alloc uses before growing.
    std::deque<uint16_t> m_free;
};

// A texture record: size, format, mip count and debug name, plus the reference state that keeps it
// alive for frame buffers, and the back end's native object.
struct TextureRec {
    uint16_t width = 0;
    uint16_t height = 0;
    TextureFormat::Enum format = TextureFormat::Unknown;
    uint64_t flags = 0;
    uint8_t numMips = 1;
    std::string name;
    // The owner let the handle go (destroy, or its frame buffer destroyed
    // with destroyTextures); the object lives on while frame buffers use it.
    bool released = false;
    // Number of frame buffers that attach this texture.
    uint16_t frameBufferRefs = 0;
    // Back end: the native texture and whether the layer created it.
    uint32_t native = 0;
    bool ownsNative = true;
};

// One frame buffer attachment: the texture handle, its mip level and the resolve setting.
struct AttachmentRec {
    TextureHandle texture;
    uint16_t mip = 0;
    uint8_t resolve = 0;
};

// A frame buffer record: its size, its attachments, the native object and the native textures that
// were attached.
struct FrameBufferRec {
    uint16_t width = 0;
    uint16_t height = 0;
    std::vector<AttachmentRec> attachments;
    // Set when the frame buffer was created to destroy its textures along with it.
    bool destroyTextures = false;
    uint32_t native = 0;
    // Native textures the back end attached, to notice overrideInternal.
    std::vector<uint32_t> attachedNative;
};

// A named uniform. Type and element count set the size of value, and refs counts the references
// held on it, such as one per shader that lists it.
struct UniformRec {
    std::string name;
    UniformType::Enum type = UniformType::Vec4;
    uint16_t num = 1;
    uint32_t refs = 0;
    std::vector<uint8_t> value;  // num elements of the type's size
    uint32_t version = 0;
};

// A shader record: parsed source, the uniforms it references, its name and the native object.
struct ShaderRec {
    ShaderSource source;
    std::vector<UniformHandle> uniforms;  // one reference each
    std::string name;
    bool released = false;
    uint16_t programRefs = 0;
    uint32_t native = 0;
};

struct ProgramUniform {
    int32_t location = -1;
    UniformType::Enum type = UniformType::Vec4;
    uint16_t num = 1;
    Predefined predefined = Predefined::None;
    UniformHandle handle{kInvalidHandle};
    // Starts at UINT32_MAX, unlike the 0 a new UniformRec version starts at, so the first
    // comparison of the two differs.
    uint32_t uploadedVersion = UINT32_MAX;
};

// A program record: its two shaders, the native object, the uniforms it uses and attribute
// locations indexed by Attrib.
struct ProgramRec {
    ShaderHandle vs{kInvalidHandle};
    ShaderHandle fs{kInvalidHandle};
    // The flag passed to createProgram.
    bool destroyShaders = false;
    std::string label;  // shader names, for the call log
    uint32_t native = 0;
    std::vector<ProgramUniform> uniforms;
    int32_t attribLocation[Attrib::Count];
};

// One record type for vertex, index and dynamic vertex buffers. layout applies only to vertex
// buffers, and indices only to index buffers.
struct BufferRec {
    VertexLayout layout;  // vertex buffers
    uint16_t flags = 0;
    uint32_t size = 0;
    uint32_t native = 0;
    std::vector<uint8_t> indices;  // index buffers: a copy, to check draws
};

// Per-view settings from the setView calls. touched and cleared last one frame: frame() clears any
// touched, uncleared view and then resets both.
struct ViewRec {
    uint16_t x = 0, y = 0, width = 0, height = 0;
    uint16_t clearFlags = BGFX_CLEAR_NONE;
    uint32_t clearRgba = 0x000000ff;
    float clearDepth = 1.0f;
    uint8_t clearStencil = 0;
    FrameBufferHandle frameBuffer{kInvalidHandle};
    float view[16];
    float proj[16];
    bool touched = false;
    bool cleared = false;
};

// One stream slot of the draw state: which buffer table idx refers to, and the vertex range, with
// UINT32_MAX as the unset count.
struct StreamBinding {
    enum class Kind { None, Static, Dynamic } kind = Kind::None;
    uint16_t idx = kInvalidHandle;
    uint32_t start = 0;
    uint32_t num = UINT32_MAX;
};

// Draw settings gathered by the set calls before submit; the bind steps read them into a DrawCall.
struct DrawState {
    uint64_t state = BGFX_STATE_DEFAULT;
    uint32_t rgba = 0;
    float model[16];
    bool hasModel = false;
    struct Binding {
        TextureHandle texture{kInvalidHandle};
        uint32_t flags = UINT32_MAX;
        bool set = false;
    } bindings[kMaxTextureStages];
    StreamBinding streams[kMaxVertexStreams];
    IndexBufferHandle indexBuffer{kInvalidHandle};
    uint32_t firstIndex = 0;
    // First index 0 and a count of UINT32_MAX are the defaults until setIndexBuffer.
    uint32_t numIndices = UINT32_MAX;
};

// One draw, resolved: every pointer names a live record.
struct DrawCall {
    FrameBufferRec* target;  // null: the back buffer
    const ViewRec* view;
    ProgramRec* program;
    uint64_t state;
    uint32_t rgba;
    const float* model;
    struct Stage {
        TextureRec* texture;  // null: nothing bound
        uint32_t samplerFlags;
    } stages[kMaxTextureStages];
    struct Stream {
        BufferRec* buffer;
        uint32_t start;
        uint32_t count;
    } streams[kMaxVertexStreams];
    uint8_t numStreams;
    BufferRec* indexBuffer;
    uint32_t firstIndex;
    uint32_t numIndices;
    uint32_t numVertices;
};

class Context;

// What draws: OpenGL, or nothing (the recording back end).
class Renderer {
public:
    virtual ~Renderer() = default;
    virtual RendererType::Enum type() const = 0;
    virtual bool init(const Init& init, std::string& error) = 0;
    virtual void shutdown() = 0;
    virtual void fillCaps(Caps& caps) = 0;
    virtual bool resetBackBuffer(uint16_t width, uint16_t height) = 0;

    // Create calls return false on failure; shader and program creation also fill a log string.
    virtual bool createTexture(TextureRec& tex, const uint8_t* data, uint32_t size) = 0;
    virtual void updateTexture(TextureRec& tex, uint8_t mip, uint16_t x, uint16_t y, uint16_t w,
                               uint16_t h, const uint8_t* data, uint32_t pitch) = 0;
    // For the queued reads, frame() passes a size of mip width times height times bytes per pixel.
    virtual bool readTexture(const TextureRec& tex, uint8_t mip, void* dst, uint32_t size) = 0;
    virtual bool overrideTexture(TextureRec& tex, uintptr_t native) = 0;
    virtual void destroyTexture(TextureRec& tex) = 0;

    virtual bool createFrameBuffer(FrameBufferRec& fb) = 0;
    virtual void destroyFrameBuffer(FrameBufferRec& fb) = 0;

    virtual bool createShader(ShaderRec& shader, std::string& log) = 0;
    virtual void destroyShader(ShaderRec& shader) = 0;
    virtual bool createProgram(ProgramRec& program, const ShaderRec& vs, const ShaderRec& fs,
                               std::string& log) = 0;
    virtual void destroyProgram(ProgramRec& program) = 0;

    virtual bool createBuffer(BufferRec& buffer, const uint8_t* data, uint32_t size,
                              bool index) = 0;
    virtual bool updateBuffer(BufferRec& buffer, uint32_t offset, const uint8_t* data,
                              uint32_t size) = 0;
    virtual void destroyBuffer(BufferRec& buffer) = 0;

    // frame() reaches clear through clearViewIfDue for views with a colour clear; draw gets one
    // resolved call.
    virtual void clear(FrameBufferRec* target, const ViewRec& view) = 0;
    virtual void draw(const DrawCall& call) = 0;
    // Colour attachment 0 of the target (null: the back buffer) as BGRA,
    // rows top first.
    virtual bool readTargetBgra(FrameBufferRec* target, void* dst, uint32_t size) = 0;
};

// Back end factories; init picks one by the requested renderer type.
std::unique_ptr<Renderer> createGlRenderer(Context& ctx);
std::unique_ptr<Renderer> createNoopRenderer();

// Bytes per pixel of a supported format; 0 for any other.
uint8_t bytesPerPixel(TextureFormat::Enum format);
// Bytes of one element of a uniform type; 0 for a type uniforms cannot have.
uint32_t uniformElementSize(UniformType::Enum type);

// Column-major 4x4 helpers (the layout the shaders receive).
void mtxIdentity(float* m);
void mtxMul(float* out, const float* a, const float* b);  // out = a * b
bool mtxInverse(float* out, const float* m);

class Context {
public:
    Context();
    ~Context();

    bool init(const Init& init);
    void shutdown();

    // Trace and fatal reports go to the host's callback.
    void trace(const char* file, uint16_t line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void fatal(const char* file, uint16_t line, Fatal::Enum code, const std::string& message);
    // A line of the call log (recording back end only).
    bool recording() const { return m_recording; }
    void record(const char* format, ...) __attribute__((format(printf, 2, 3)));

    UniformRec* uniform(UniformHandle h) { return m_uniforms.get(h.idx); }
    TextureRec* texture(TextureHandle h) { return m_textures.get(h.idx); }
    // No range check here: id must be below kMaxViews.
    const ViewRec* view(ViewId id) const { return &m_views[id]; }
    uint16_t backBufferWidth() const { return m_width; }
    uint16_t backBufferHeight() const { return m_height; }

    // The public functions land here.
    void reset(uint32_t width, uint32_t height, uint32_t flags, TextureFormat::Enum format);
    uint32_t frame();
    // Valid only while m_renderer is set, from init until shutdown.
    RendererType::Enum rendererType() const { return m_renderer->type(); }
    const Caps* caps() const { return &m_caps; }
    void stats(Stats& stats) const;

    ShaderHandle createShader(const Memory* mem);
    void setName(ShaderHandle h, const std::string& name);
    void destroy(ShaderHandle h);
    ProgramHandle createProgram(ShaderHandle vsh, ShaderHandle fsh, bool destroyShaders);
    void destroy(ProgramHandle h);

    UniformHandle createUniform(const char* name, UniformType::Enum type, uint16_t num);
    void destroy(UniformHandle h);

    TextureHandle createTexture2D(uint16_t w, uint16_t h, bool hasMips, uint16_t numLayers,
                                  TextureFormat::Enum format, uint64_t flags, const Memory* mem);
    void updateTexture2D(TextureHandle h, uint16_t layer, uint8_t mip, uint16_t x, uint16_t y,
                         uint16_t w, uint16_t hgt, const Memory* mem, uint16_t pitch);
    uint32_t readTexture(TextureHandle h, void* data, uint8_t mip);
    void setName(TextureHandle h, const std::string& name);
    void destroy(TextureHandle h);
    uintptr_t getInternalTexture(TextureHandle h);
    uintptr_t overrideInternal(TextureHandle h, uintptr_t ptr);

    FrameBufferHandle createFrameBuffer(uint16_t w, uint16_t h, TextureFormat::Enum format,
                                        uint64_t flags);
    FrameBufferHandle createFrameBuffer(uint8_t num, const Attachment* attachments,
                                        bool destroyTextures);
    TextureHandle getTexture(FrameBufferHandle h, uint8_t attachment);
    void destroy(FrameBufferHandle h);

    VertexBufferHandle createVertexBuffer(const Memory* mem, const VertexLayout& layout,
                                          uint16_t flags);
    void destroy(VertexBufferHandle h);
    IndexBufferHandle createIndexBuffer(const Memory* mem, uint16_t flags);
    void destroy(IndexBufferHandle h);
    DynamicVertexBufferHandle createDynamicVertexBuffer(uint32_t num, const Memory* mem,
                                                        const VertexLayout& layout, uint16_t flags);
    void update(DynamicVertexBufferHandle h, uint32_t startVertex, const Memory* mem);
    void destroy(DynamicVertexBufferHandle h);

    void setViewRect(ViewId id, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
    void setViewClear(ViewId id, uint16_t flags, uint32_t rgba, float depth, uint8_t stencil);
    void setViewFrameBuffer(ViewId id, FrameBufferHandle h);
    void setViewTransform(ViewId id, const void* view, const void* proj);
    void touch(ViewId id);

    void setState(uint64_t state, uint32_t rgba);
    uint32_t setTransform(const void* mtx, uint16_t num);
    void setUniform(UniformHandle h, const void* value, uint16_t num);
    void setTexture(uint8_t stage, UniformHandle sampler, TextureHandle h, uint32_t flags);
    void setVertexBuffer(uint8_t stream, StreamBinding::Kind kind, uint16_t idx, uint32_t start,
                         uint32_t num);
    void setIndexBuffer(IndexBufferHandle h, uint32_t first, uint32_t num);
    void submit(ViewId id, ProgramHandle program, uint8_t flags);
    void requestScreenShot(FrameBufferHandle h, const char* path);

private:
    bool viewOk(ViewId id, const char* what);
    void clearViewIfDue(ViewRec& view, FrameBufferRec* target);
    bool resolveTarget(const ViewRec& view, FrameBufferRec*& target);
    void discard(uint8_t flags);
    // The steps of submit: each binding step fills the call from the draw
    // state and refuses the draw (with a trace) when a handle names nothing
    // or a range does not fit.
    bool bindTarget(ViewId id, ProgramRec* program, DrawCall& call);
    void bindDrawState(DrawCall& call);
    bool bindVertexStreams(DrawCall& call);
    bool checkStreamRange(uint8_t stream, const StreamBinding& binding, const BufferRec& buf,
                          uint32_t& count);
    bool bindIndexBuffer(DrawCall& call);
    bool checkIndices(const BufferRec& ib, uint32_t first, uint32_t count, uint32_t numVertices);
    void drawIfVisible(const DrawCall& call);
    void maybeFreeTexture(uint16_t idx);
    void maybeFreeShader(uint16_t idx);
    void unrefUniform(uint16_t idx);
    UniformHandle refUniform(const std::string& name, UniformType::Enum type, uint16_t num);
    void dropPendingFor(TextureHandle h);

    // Null before init and after shutdown.
    std::unique_ptr<Renderer> m_renderer;
    CallbackI* m_callback = nullptr;
    // Set only by init for the Noop back end; record() does nothing while it is false.
    bool m_recording = false;
    Caps m_caps;
    // Back buffer size, changed by init and by a successful reset.
    uint16_t m_width = 0;
    uint16_t m_height = 0;
    // Frames completed; frame() increments it and returns it.
    uint32_t m_frame = 0;

    HandleTable<TextureRec> m_textures;
    HandleTable<FrameBufferRec> m_frameBuffers;
    HandleTable<UniformRec> m_uniforms;
    HandleTable<ShaderRec> m_shaders;
    HandleTable<ProgramRec> m_programs;
    HandleTable<BufferRec> m_vertexBuffers;
    HandleTable<BufferRec> m_indexBuffers;
    HandleTable<BufferRec> m_dynamicVertexBuffers;
    // Maps uniform names to their table slots, for refUniform.
    std::unordered_map<std::string, uint16_t> m_uniformByName;

    // Indexed directly by ViewId.
    ViewRec m_views[kMaxViews];
    DrawState m_draw;

    // A readTexture request waiting for the next frame(); data is where the pixels are written
    // then.
    struct PendingRead {
        TextureHandle texture;
        void* data;
        uint8_t mip;
    };
    // Emptied by swapping at the start of each frame() pass.
    std::vector<PendingRead> m_reads;
    struct PendingShot {
        FrameBufferHandle frameBuffer;
        std::string path;
    };
    std::vector<PendingShot> m_shots;
    // Scratch space for screen shot pixels, resized for each shot and kept between frames.
    std::vector<uint8_t> m_shotBuffer;
};

// The line number is narrowed to uint16_t to match trace and fatal.
#define LAYER_TRACE(ctx, ...) (ctx).trace(__FILE__, uint16_t(__LINE__), __VA_ARGS__)
#define LAYER_FATAL(ctx, code, msg) (ctx).fatal(__FILE__, uint16_t(__LINE__), code, msg)

}  // namespace detail
}  // namespace bgfx
