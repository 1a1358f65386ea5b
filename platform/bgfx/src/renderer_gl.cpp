// OpenGL 4.5 core through EGL on Mesa's surfaceless platform: no display
// and no window; the back buffer is a frame buffer of the reset size.
//
// Direct3D's conventions come from glClipControl(GL_UPPER_LEFT,
// GL_ZERO_TO_ONE): clip-space +y lands on row 0 of the target, and row 0 is
// the first row in memory, so pictures uploaded top row first, drawn, and
// read back come out top row first with no flip anywhere; depth runs 0..1.
#define GL_GLEXT_PROTOTYPES 1
// Both prototype macros come before the EGL and GL headers, which declare their extension entry
// points as functions only when these are defined.
#define EGL_EGLEXT_PROTOTYPES 1

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <cstring>
#include <unordered_map>

#include "context.h"

namespace bgfx {
namespace detail {
namespace {

// internal is the sized format used for immutable storage; format and type describe pixels in
// client memory for uploads and read-backs.
struct GlFormat {
    GLenum internal;
    GLenum format;
    GLenum type;
};

// Allocates the texture's levels. B, G, R, A pictures get storage of that
// byte order: the sized GL_RGBA8 of glTextureStorage2D makes Mesa keep R, G,
// B, A and convert every upload and read-back in B, G, R, A byte by byte,
// where the unsized GL_RGBA with the pictures' own order lets it store them
// as they come and copy rows.
void allocateLevels(GLuint name, const GlFormat& f, GLsizei levels, GLsizei width, GLsizei height) {
    // Only B, G, R, A byte pictures take the glTexImage2D path; every other format gets immutable
    // storage.
    if (f.format != GL_BGRA || f.type != GL_UNSIGNED_BYTE) {
        glTextureStorage2D(name, levels, f.internal, width, height);
        return;
    }
    glBindTexture(GL_TEXTURE_2D, name);
    // Level sizes halve and stop at 1: width 10 gives 10, 5, 2, 1, 1 for levels 0 to 4.
    for (GLint level = 0; level < levels; ++level)
        glTexImage2D(GL_TEXTURE_2D, level, GL_RGBA, std::max(1, width >> level),
                     std::max(1, height >> level), 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    // The texture is unbound again so it does not stay bound on the active unit's 2D target.
    glBindTexture(GL_TEXTURE_2D, 0);
}

// Formats not listed make createTexture and readTexture fail and updateTexture return without
// doing anything.
bool glFormatOf(TextureFormat::Enum format, GlFormat& out) {
    switch (format) {
        case TextureFormat::R8:
            out = {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
            return true;
        case TextureFormat::RG8:
            out = {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
            return true;
        case TextureFormat::R32F:
            out = {GL_R32F, GL_RED, GL_FLOAT};
            return true;
        case TextureFormat::BGRA8:
            // GL_RGBA8 is named here, but allocateLevels sees GL_BGRA with bytes and stores this
            // format unsized instead.
            out = {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE};
            return true;
        case TextureFormat::RGBA8:
            out = {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
            return true;
        default:
            return false;
    }
}

// Blend factors by their number in the state word (1 = ZERO ... 13).
const GLenum kBlendFactor[] = {
    GL_ZERO,                      // 0: unused
    GL_ZERO,                      // ZERO
    GL_ONE,                       // ONE
    GL_SRC_COLOR,                 // SRC_COLOR
    GL_ONE_MINUS_SRC_COLOR,       // INV_SRC_COLOR
    GL_SRC_ALPHA,                 // SRC_ALPHA
    GL_ONE_MINUS_SRC_ALPHA,       // INV_SRC_ALPHA
    GL_DST_ALPHA,                 // DST_ALPHA
    GL_ONE_MINUS_DST_ALPHA,       // INV_DST_ALPHA
    GL_DST_COLOR,                 // DST_COLOR
    GL_ONE_MINUS_DST_COLOR,       // INV_DST_COLOR
    GL_SRC_ALPHA_SATURATE,        // SRC_ALPHA_SAT
    GL_CONSTANT_COLOR,            // FACTOR
    GL_ONE_MINUS_CONSTANT_COLOR,  // INV_FACTOR
    GL_ZERO,
    GL_ZERO,
};

// Indexed by a 3-bit equation field; entries 5 to 7 fall back to ADD.
const GLenum kBlendEquation[] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT,
                                 GL_MIN,      GL_MAX,           GL_FUNC_ADD,
                                 GL_FUNC_ADD, GL_FUNC_ADD};

// Indexed by the state word's primitive field; entries past POINTS fall back to triangles.
const GLenum kPrimitive[] = {GL_TRIANGLES, GL_TRIANGLE_STRIP, GL_LINES,     GL_LINE_STRIP,
                             GL_POINTS,    GL_TRIANGLES,      GL_TRIANGLES, GL_TRIANGLES};

// createProgram looks up each attribute by these names, so a shader attribute under any other name
// is never fed from a vertex stream.
const char* const kAttribNames[Attrib::Count] = {
    "a_position",  "a_normal",    "a_tangent",   "a_bitangent", "a_color0",    "a_color1",
    "a_color2",    "a_color3",    "a_indices",   "a_weight",    "a_texcoord0", "a_texcoord1",
    "a_texcoord2", "a_texcoord3", "a_texcoord4", "a_texcoord5", "a_texcoord6", "a_texcoord7"};

// A 2-bit wrap field: 0 and any other value repeat, 1 mirrors, 2 clamps to edge and 3 clamps to
// border.
GLenum wrapMode(uint32_t bits) {
    switch (bits) {
        case 1:
            return GL_MIRRORED_REPEAT;
        case 2:
            return GL_CLAMP_TO_EDGE;
        case 3:
            return GL_CLAMP_TO_BORDER;
        default:
            return GL_REPEAT;
    }
}

class GlRenderer final : public Renderer {
public:
    explicit GlRenderer(Context& ctx) : m_ctx(ctx) {}

    RendererType::Enum type() const override { return RendererType::OpenGL; }

    bool init(const Init& init, std::string& error) override {
        // Any window or context handed in is ignored; drawing always goes to frame buffers.
        if (init.platformData.nwh != nullptr || init.platformData.context != nullptr) {
            LAYER_TRACE(m_ctx, "platform window and context are not used; rendering off-screen");
        }
        m_display =
            eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (m_display == EGL_NO_DISPLAY) {
            error = "EGL: no surfaceless display";
            return false;
        }
        EGLint major = 0;
        EGLint minor = 0;
        if (!eglInitialize(m_display, &major, &minor)) {
            error = "EGL: eglInitialize failed";
            // Nothing else has been set up yet, so the display is dropped without calling fail().
            m_display = EGL_NO_DISPLAY;
            return false;
        }
        if (!eglBindAPI(EGL_OPENGL_API)) {
            error = "EGL: no desktop OpenGL";
            // fail() releases whatever EGL state exists so far and returns false, so the error can
            // be returned in one step.
            return fail();
        }
        const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                        EGL_OPENGL_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint numConfigs = 0;
        // Only the first matching configuration is taken; it must support pbuffers and desktop
        // OpenGL.
        if (!eglChooseConfig(m_display, configAttribs, &config, 1, &numConfigs) || numConfigs < 1) {
            error = "EGL: no OpenGL configuration";
            return fail();
        }
        const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                                         4,
                                         EGL_CONTEXT_MINOR_VERSION,
                                         5,
                                         EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                         EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                         EGL_NONE};
        m_context = eglCreateContext(m_display, config, EGL_NO_CONTEXT, contextAttribs);
        if (m_context == EGL_NO_CONTEXT) {
            error = "EGL: no OpenGL 4.5 core context";
            return fail();
        }
        // No surface is made current, so the default frame buffer does not exist; the back buffer
        // from resetBackBuffer stands in for it.
        if (!eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context)) {
            error = "EGL: cannot make the context current";
            return fail();
        }
        LAYER_TRACE(m_ctx, "%s, %s", reinterpret_cast<const char*>(glGetString(GL_VERSION)),
                    reinterpret_cast<const char*>(glGetString(GL_RENDERER)));

        glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
        // Alignment 1 keeps rows tightly packed on both upload and read-back: an R8 row 3 pixels
        // wide is 3 bytes, not padded to 4.
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glDisable(GL_DITHER);
        // Depth and stencil tests stay off for every draw, since applyState sets only colour mask,
        // blending, culling and point size.
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_STENCIL_TEST);
        glDisable(GL_MULTISAMPLE);
        // A single vertex array stays bound for the life of the context; bindStreams reprograms
        // its attributes on each draw.
        glCreateVertexArrays(1, &m_vao);
        glBindVertexArray(m_vao);
        // glOk drains every pending error, so a failure anywhere in the start-up calls above is
        // caught here.
        if (!glOk("start-up")) {
            error = "OpenGL: start-up failed";
            return fail();
        }
        return true;
    }

    void shutdown() override {
        // Cached sampler objects are deleted here, since draws only ever add to the cache.
        for (auto& entry : m_samplers) {
            glDeleteSamplers(1, &entry.second);
        }
        m_samplers.clear();
        destroyBackBuffer();
        if (m_vao != 0) {
            glDeleteVertexArrays(1, &m_vao);
            m_vao = 0;
        }
        // fail() doubles as EGL teardown here; its false result means nothing.
        fail();
    }

    void fillCaps(Caps& caps) override {
        GLint maxSize = 0;
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
        // The GL limit can only lower the cap, never raise it.
        if (maxSize > 0 && uint32_t(maxSize) < caps.limits.maxTextureSize) {
            caps.limits.maxTextureSize = uint32_t(maxSize);
        }
    }

    bool resetBackBuffer(uint16_t width, uint16_t height) override {
        // The old back buffer and its contents are discarded; nothing is carried over to the new
        // size.
        destroyBackBuffer();
        glCreateTextures(GL_TEXTURE_2D, 1, &m_backTexture);
        // Read back in B, G, R, A only (screen shots).
        allocateLevels(m_backTexture, GlFormat{GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE}, 1, width,
                       height);
        glCreateFramebuffers(1, &m_backFbo);
        glNamedFramebufferTexture(m_backFbo, GL_COLOR_ATTACHMENT0, m_backTexture, 0);
        const GLfloat zero[4] = {0, 0, 0, 0};
        // The fresh back buffer starts as transparent black, so reads before any clear or draw are
        // defined.
        glClearNamedFramebufferfv(m_backFbo, GL_COLOR, 0, zero);
        m_backWidth = width;
        m_backHeight = height;
        return glCheckNamedFramebufferStatus(m_backFbo, GL_DRAW_FRAMEBUFFER) ==
                   GL_FRAMEBUFFER_COMPLETE &&
               glOk("back buffer");
    }

    // ---- textures ----------------------------------------------------------------

    bool createTexture(TextureRec& tex, const uint8_t* data, uint32_t size) override {
        GlFormat f;
        if (!glFormatOf(tex.format, f)) {
            return false;
        }
        GLuint name = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &name);
        allocateLevels(name, f, tex.numMips, tex.width, tex.height);
        // MAX_LEVEL bounds sampling to the levels allocated. The mutable B, G, R, A path needs
        // this, or GL would treat the texture as incomplete for mip filtering.
        glTextureParameteri(name, GL_TEXTURE_MAX_LEVEL, tex.numMips - 1);
        if (data != nullptr) {
            const uint32_t bpp = bytesPerPixel(tex.format);
            uint32_t offset = 0;
            // The data holds levels back to back. Example: a 4×4 RGBA8 texture with 3 mips and 64
            // bytes uploads level 0 (64 bytes). offset then reaches size with levels left, so the
            // rest are generated from level 0 and the loop ends.
            for (uint8_t m = 0; m < tex.numMips && offset < size; ++m) {
                const uint32_t w = std::max(1, tex.width >> m);
                const uint32_t h = std::max(1, tex.height >> m);
                glTextureSubImage2D(name, m, 0, 0, GLsizei(w), GLsizei(h), f.format, f.type,
                                    data + offset);
                offset += w * h * bpp;
                if (offset >= size && m + 1 < tex.numMips) {
                    glGenerateTextureMipmap(name);  // only level 0 was given
                }
            }
        }
        // On any GL error the new texture is deleted and the record keeps its previous native
        // value.
        if (!glOk("createTexture")) {
            glDeleteTextures(1, &name);
            return false;
        }
        tex.native = name;
        // Owned textures are deleted by destroyTexture; overridden ones are not.
        tex.ownsNative = true;
        return true;
    }

    void updateTexture(TextureRec& tex, uint8_t mip, uint16_t x, uint16_t y, uint16_t w, uint16_t h,
                       const uint8_t* data, uint32_t pitch) override {
        GlFormat f;
        if (!glFormatOf(tex.format, f)) {
            return;
        }
        // The pitch is in bytes, but GL wants the row length in pixels: 256 bytes of RGBA8 is 64.
        // It is put back to 0 afterwards so later uploads read tight rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(pitch / bytesPerPixel(tex.format)));
        glTextureSubImage2D(tex.native, mip, x, y, w, h, f.format, f.type, data);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glOk("updateTexture2D");
    }

    bool readTexture(const TextureRec& tex, uint8_t mip, void* dst, uint32_t size) override {
        GlFormat f;
        if (!glFormatOf(tex.format, f)) {
            return false;
        }
        const GLsizei w = std::max(1, tex.width >> mip);
        const GLsizei h = std::max(1, tex.height >> mip);
        // size caps how much GL may write into dst; if the level does not fit, GL raises an error,
        // which glOk reports.
        glGetTextureSubImage(tex.native, mip, 0, 0, 0, w, h, 1, f.format, f.type, GLsizei(size),
                             dst);
        return glOk("readTexture");
    }

    bool overrideTexture(TextureRec& tex, uintptr_t native) override {
        // The handle must be non-zero, fit a 32-bit GL name and name an existing texture.
        if (native == 0 || native > UINT32_MAX || !glIsTexture(GLuint(native))) {
            return false;
        }
        // A texture this record created is deleted when replaced, unless it is the very same name.
        if (tex.ownsNative && tex.native != 0 && tex.native != native) {
            glDeleteTextures(1, &tex.native);
        }
        tex.native = uint32_t(native);
        tex.ownsNative = false;
        return true;
    }

    void destroyTexture(TextureRec& tex) override {
        if (tex.ownsNative && tex.native != 0) {
            glDeleteTextures(1, &tex.native);
        }
        tex.native = 0;
    }

    // ---- frame buffers ---------------------------------------------------------------

    bool createFrameBuffer(FrameBufferRec& fb) override {
        GLuint name = 0;
        glCreateFramebuffers(1, &name);
        fb.native = name;
        // Starting every slot at 0 makes attach bind each attachment the first time.
        fb.attachedNative.assign(fb.attachments.size(), 0);
        attach(fb);
        GLenum buffers[kMaxAttachments];
        for (size_t i = 0; i < fb.attachments.size(); ++i) {
            // Fragment output i writes to colour attachment i.
            buffers[i] = GLenum(GL_COLOR_ATTACHMENT0 + i);
        }
        glNamedFramebufferDrawBuffers(name, GLsizei(fb.attachments.size()), buffers);
        if (glCheckNamedFramebufferStatus(name, GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE ||
            !glOk("createFrameBuffer")) {
            glDeleteFramebuffers(1, &name);
            fb.native = 0;
            return false;
        }
        return true;
    }

    void destroyFrameBuffer(FrameBufferRec& fb) override {
        if (fb.native != 0) {
            glDeleteFramebuffers(1, &fb.native);
            fb.native = 0;
        }
    }

    // ---- shaders and programs ------------------------------------------------------------

    bool createShader(ShaderRec& shader, std::string& log) override {
        // Any stage other than vertex is compiled as a fragment shader.
        const GLenum stage =
            shader.source.stage == ShaderStage::Vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER;
        const std::string glsl = buildGlsl(shader.source);
        const GLchar* text = glsl.c_str();
        const GLuint name = glCreateShader(stage);
        glShaderSource(name, 1, &text, nullptr);
        glCompileShader(name);
        GLint ok = GL_FALSE;
        glGetShaderiv(name, GL_COMPILE_STATUS, &ok);
        if (ok != GL_TRUE) {
            log = infoLog(name, false);
            glDeleteShader(name);
            return false;
        }
        shader.native = name;
        return true;
    }

    void destroyShader(ShaderRec& shader) override {
        if (shader.native != 0) {
            glDeleteShader(shader.native);
            shader.native = 0;
        }
    }

    bool createProgram(ProgramRec& program, const ShaderRec& vs, const ShaderRec& fs,
                       std::string& log) override {
        const GLuint name = glCreateProgram();
        glAttachShader(name, vs.native);
        glAttachShader(name, fs.native);
        glLinkProgram(name);
        // Detaching after the link means deleting a shader later does not depend on this program.
        glDetachShader(name, vs.native);
        glDetachShader(name, fs.native);
        GLint ok = GL_FALSE;
        glGetProgramiv(name, GL_LINK_STATUS, &ok);
        if (ok != GL_TRUE) {
            log = infoLog(name, true);
            glDeleteProgram(name);
            return false;
        }
        program.native = name;
        // Attributes the program does not use get -1, which bindStreams skips.
        for (int a = 0; a < Attrib::Count; ++a) {
            program.attribLocation[a] = glGetAttribLocation(name, kAttribNames[a]);
        }
        collectUniforms(program, vs, fs);
        return glOk("createProgram");
    }

    void destroyProgram(ProgramRec& program) override {
        if (program.native != 0) {
            // The cached name is cleared too, so draw calls glUseProgram again even if GL later
            // reuses this name.
            if (m_currentProgram == program.native) {
                glUseProgram(0);
                m_currentProgram = 0;
            }
            glDeleteProgram(program.native);
            program.native = 0;
        }
    }

    // ---- buffers ---------------------------------------------------------------------------

    bool createBuffer(BufferRec& buffer, const uint8_t* data, uint32_t size, bool) override {
        std::vector<uint8_t> zeros;
        // Null data still gets defined contents: a zero-filled buffer of the requested size.
        if (data == nullptr) {
            zeros.assign(size, 0);
            data = zeros.data();
        }
        GLuint name = 0;
        glCreateBuffers(1, &name);
        glNamedBufferData(name, size, data, GL_DYNAMIC_DRAW);
        if (!glOk("createBuffer")) {
            glDeleteBuffers(1, &name);
            return false;
        }
        buffer.native = name;
        buffer.size = size;
        return true;
    }

    bool updateBuffer(BufferRec& buffer, uint32_t offset, const uint8_t* data,
                      uint32_t size) override {
        // Example: a 64-byte buffer written with 16 bytes at offset 60 needs 76 bytes. A new
        // 76-byte buffer gets the old 64 bytes copied in, replaces the old one, and the write
        // lands at 60.
        const uint32_t end = offset + size;
        if (end > buffer.size) {
            // Grown buffers keep their contents.
            GLuint grown = 0;
            glCreateBuffers(1, &grown);
            std::vector<uint8_t> zeros(end, 0);
            glNamedBufferData(grown, end, zeros.data(), GL_DYNAMIC_DRAW);
            glCopyNamedBufferSubData(buffer.native, grown, 0, 0, buffer.size);
            glDeleteBuffers(1, &buffer.native);
            buffer.native = grown;
            buffer.size = end;
        }
        glNamedBufferSubData(buffer.native, offset, size, data);
        return glOk("update");
    }

    void destroyBuffer(BufferRec& buffer) override {
        if (buffer.native != 0) {
            glDeleteBuffers(1, &buffer.native);
            buffer.native = 0;
        }
    }

    // ---- drawing -----------------------------------------------------------------------------

    void clear(FrameBufferRec* target, const ViewRec& view) override {
        // The scissor limits the clear to the view rectangle, and only colour is cleared; the
        // view's depth and stencil values are not used here.
        bindTarget(target);
        glEnable(GL_SCISSOR_TEST);
        glScissor(view.x, view.y, view.width, view.height);
        // The mask is forced on because glClear honours it, and the last draw's applyState may
        // have masked channels.
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        const uint32_t c = view.clearRgba;
        // Red sits in the top byte: 0xff000080 clears to red 1, green 0, blue 0 and alpha about
        // 0.5.
        glClearColor(float((c >> 24) & 0xff) / 255.0f, float((c >> 16) & 0xff) / 255.0f,
                     float((c >> 8) & 0xff) / 255.0f, float(c & 0xff) / 255.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        glOk("clear");
    }

    void draw(const DrawCall& call) override {
        const ViewRec& view = *call.view;
        bindTarget(call.target);
        glViewport(view.x, view.y, view.width, view.height);
        applyState(call.state, call.rgba);
        // The program in use is cached so consecutive draws with the same program skip
        // glUseProgram.
        if (m_currentProgram != call.program->native) {
            glUseProgram(call.program->native);
            m_currentProgram = call.program->native;
        }
        uploadUniforms(call);
        bindTextures(call);
        bindStreams(call);

        const GLenum primitive =
            kPrimitive[(call.state & BGFX_STATE_PT_MASK) >> BGFX_STATE_PT_SHIFT];
        if (call.indexBuffer != nullptr) {
            const bool index32 = (call.indexBuffer->flags & BGFX_BUFFER_INDEX32) != 0;
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, call.indexBuffer->native);
            glDrawElements(
                primitive, GLsizei(call.numIndices), index32 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
                reinterpret_cast<const void*>(uintptr_t(call.firstIndex) * (index32 ? 4 : 2)));
        } else {
            // Non-indexed draws always start at vertex 0; each stream's start is already folded
            // into its attribute offsets by bindStreams.
            glDrawArrays(primitive, 0, GLsizei(call.numVertices));
        }
        // Attachments marked for automatic mips get their chain rebuilt after every draw into the
        // target.
        if (call.target != nullptr) {
            for (const AttachmentRec& a : call.target->attachments) {
                TextureRec* tex = m_ctx.texture(a.texture);
                if (tex != nullptr && tex->numMips > 1 &&
                    (a.resolve & BGFX_RESOLVE_AUTO_GEN_MIPS) != 0) {
                    glGenerateTextureMipmap(tex->native);
                }
            }
        }
        glOk("submit");
    }

    bool readTargetBgra(FrameBufferRec* target, void* dst, uint32_t size) override {
        GLuint texture = m_backTexture;
        GLint mip = 0;
        GLsizei w = m_backWidth;
        GLsizei h = m_backHeight;
        if (target != nullptr) {
            // Only the first attachment of a target is read, at its attached mip and the target's
            // size.
            TextureRec* tex = m_ctx.texture(target->attachments[0].texture);
            if (tex == nullptr) {
                return false;
            }
            texture = tex->native;
            mip = target->attachments[0].mip;
            w = target->width;
            h = target->height;
        }
        // The read is always in B, G, R, A bytes, whatever the texture's format.
        glGetTextureSubImage(texture, mip, 0, 0, 0, w, h, 1, GL_BGRA, GL_UNSIGNED_BYTE,
                             GLsizei(size), dst);
        return glOk("screen shot");
    }

private:
    bool fail() {
        if (m_display != EGL_NO_DISPLAY) {
            // The context is released from the thread before it is destroyed.
            eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
            if (m_context != EGL_NO_CONTEXT) {
                eglDestroyContext(m_display, m_context);
                m_context = EGL_NO_CONTEXT;
            }
            // The display stays initialised for the life of the process:
            // terminating it unloads Mesa's driver while some of the
            // driver's memory is still held, and a later init reuses it.
            m_display = EGL_NO_DISPLAY;
        }
        eglReleaseThread();
        return false;
    }

    bool glOk(const char* what) {
        bool ok = true;
        // glGetError returns one error at a time, so the loop drains them all; a stale error would
        // otherwise be blamed on the next check.
        for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
            LAYER_TRACE(m_ctx, "OpenGL error 0x%04x in %s", e, what);
            ok = false;
        }
        return ok;
    }

    static std::string infoLog(GLuint name, bool program) {
        GLint length = 0;
        if (program) {
            glGetProgramiv(name, GL_INFO_LOG_LENGTH, &length);
        } else {
            glGetShaderiv(name, GL_INFO_LOG_LENGTH, &length);
        }
        // At least one byte is allocated so &log[0] is valid when GL reports an empty log.
        std::string log(size_t(std::max(length, 1)), '\0');
        if (program) {
            glGetProgramInfoLog(name, GLsizei(log.size()), nullptr, &log[0]);
        } else {
            glGetShaderInfoLog(name, GLsizei(log.size()), nullptr, &log[0]);
        }
        // The string is cut at the terminator GL wrote.
        log.resize(std::strlen(log.c_str()));
        return log;
    }

    void destroyBackBuffer() {
        if (m_backFbo != 0) {
            glDeleteFramebuffers(1, &m_backFbo);
            m_backFbo = 0;
        }
        if (m_backTexture != 0) {
            glDeleteTextures(1, &m_backTexture);
            m_backTexture = 0;
        }
    }

    // Attaches the textures' current native objects (they change with
    // overrideInternal).
    void attach(FrameBufferRec& fb) {
        // Each attachment is re-attached only when its texture's native name has changed since the
        // last attach; a texture that no longer resolves detaches the slot with 0.
        for (size_t i = 0; i < fb.attachments.size(); ++i) {
            TextureRec* tex = m_ctx.texture(fb.attachments[i].texture);
            const uint32_t native = tex != nullptr ? tex->native : 0;
            if (native != fb.attachedNative[i]) {
                glNamedFramebufferTexture(fb.native, GLenum(GL_COLOR_ATTACHMENT0 + i), native,
                                          fb.attachments[i].mip);
                fb.attachedNative[i] = native;
            }
        }
    }

    void bindTarget(FrameBufferRec* target) {
        GLuint fbo = m_backFbo;
        if (target != nullptr) {
            attach(*target);
            fbo = target->native;
        }
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    }

    void applyState(uint64_t state, uint32_t rgba) {
        glColorMask((state & BGFX_STATE_WRITE_R) != 0, (state & BGFX_STATE_WRITE_G) != 0,
                    (state & BGFX_STATE_WRITE_B) != 0, (state & BGFX_STATE_WRITE_A) != 0);
        const uint32_t blend = uint32_t((state & BGFX_STATE_BLEND_MASK) >> BGFX_STATE_BLEND_SHIFT);
        const uint32_t equation =
            uint32_t((state & BGFX_STATE_BLEND_EQUATION_MASK) >> BGFX_STATE_BLEND_EQUATION_SHIFT);
        // ONE/ZERO with ADD writes the source unchanged: without blending
        // the rasteriser need not read the target at all.
        const bool replaces = blend == 0x1212 && equation == 0;
        if (blend != 0 && !replaces) {
            glEnable(GL_BLEND);
            glBlendFuncSeparate(kBlendFactor[blend & 0xf], kBlendFactor[(blend >> 4) & 0xf],
                                kBlendFactor[(blend >> 8) & 0xf],
                                kBlendFactor[(blend >> 12) & 0xf]);
            // The colour equation is in the low 3 bits and the alpha equation in the next 3.
            glBlendEquationSeparate(kBlendEquation[equation & 7],
                                    kBlendEquation[(equation >> 3) & 7]);
            // The blend constant is unpacked the same way as the clear colour: red in the top
            // byte.
            glBlendColor(float((rgba >> 24) & 0xff) / 255.0f, float((rgba >> 16) & 0xff) / 255.0f,
                         float((rgba >> 8) & 0xff) / 255.0f, float(rgba & 0xff) / 255.0f);
        } else {
            glDisable(GL_BLEND);
        }
        // Winding is judged as Direct3D sees it (y up in clip space), which
        // the upper-left clip origin keeps.
        const uint64_t cull = state & BGFX_STATE_CULL_MASK;
        if (cull != 0) {
            glEnable(GL_CULL_FACE);
            glCullFace(GL_BACK);
            // CULL_CW makes counter-clockwise the front face, so GL_BACK drops clockwise
            // triangles. Any other non-zero cull value makes clockwise the front instead.
            glFrontFace(cull == BGFX_STATE_CULL_CW ? GL_CCW : GL_CW);
        } else {
            glDisable(GL_CULL_FACE);
        }
        const uint32_t pointSize =
            uint32_t((state & BGFX_STATE_POINT_SIZE_MASK) >> BGFX_STATE_POINT_SIZE_SHIFT);
        // A point size field of 0 draws 1-pixel points.
        glPointSize(float(std::max<uint32_t>(pointSize, 1)));
    }

    void collectUniforms(ProgramRec& program, const ShaderRec& vs, const ShaderRec& fs) {
        // The list is rebuilt from what the linker kept, so uniforms optimised out of the program
        // never appear.
        program.uniforms.clear();
        GLint count = 0;
        glGetProgramiv(program.native, GL_ACTIVE_UNIFORMS, &count);
        for (GLint i = 0; i < count; ++i) {
            char name[kMaxUniformName + 8];
            GLsizei length = 0;
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(program.native, GLuint(i), sizeof(name), &length, &size, &type,
                               name);
            std::string n(name, size_t(length));
            // Array uniforms come back as "name[0]"; the suffix is cut so "u_lights[0]" matches
            // "u_lights".
            const size_t bracket = n.find('[');
            if (bracket != std::string::npos) {
                n.resize(bracket);
            }
            ProgramUniform u;
            u.location = glGetUniformLocation(program.native, n.c_str());
            u.num = uint16_t(std::max(size, 1));
            // Only 2D samplers, vec4, mat3 and mat4 are kept; any other type is traced and left
            // for GL to default.
            switch (type) {
                case GL_SAMPLER_2D:
                    u.type = UniformType::Sampler;
                    break;
                case GL_FLOAT_VEC4:
                    u.type = UniformType::Vec4;
                    break;
                case GL_FLOAT_MAT3:
                    u.type = UniformType::Mat3;
                    break;
                case GL_FLOAT_MAT4:
                    u.type = UniformType::Mat4;
                    break;
                default:
                    LAYER_TRACE(m_ctx, "uniform %s has a type the layer does not set", n.c_str());
                    continue;
            }
            // Predefined names are filled from view and draw state. Every other uniform must match
            // a uniform listed by the vertex or fragment shader, or it is dropped.
            if (const PredefinedInfo* info = findPredefined(n)) {
                u.predefined = info->which;
            } else {
                u.handle = findHandle(n, vs, fs);
                if (!isValid(u.handle)) {
                    LAYER_TRACE(m_ctx, "uniform %s is not named in a shader header", n.c_str());
                    continue;
                }
            }
            // A location of -1 would make every upload a no-op, so such uniforms are not kept.
            if (u.location >= 0) {
                program.uniforms.push_back(u);
            }
        }
    }

    UniformHandle findHandle(const std::string& name, const ShaderRec& vs, const ShaderRec& fs) {
        // The vertex shader is searched first, so a name listed by both shaders resolves to the
        // vertex shader's handle.
        for (const ShaderRec* shader : {&vs, &fs}) {
            for (UniformHandle h : shader->uniforms) {
                const UniformRec* rec = m_ctx.uniform(h);
                if (rec != nullptr && rec->name == name) {
                    return h;
                }
            }
        }
        return UniformHandle{kInvalidHandle};
    }

    void uploadUniforms(const DrawCall& call) {
        const ViewRec& view = *call.view;
        float m[16];
        float tmp[16];
        for (ProgramUniform& u : call.program->uniforms) {
            switch (u.predefined) {
                case Predefined::None: {
                    const UniformRec* rec = m_ctx.uniform(u.handle);
                    // The version is tracked per program uniform, so each program uploads a
                    // changed value once. A record whose type differs from the shader's is never
                    // uploaded.
                    if (rec == nullptr || rec->version == u.uploadedVersion ||
                        rec->type != u.type) {
                        continue;
                    }
                    // The count is the smaller of the shader's array size and the record's, so
                    // neither side is overrun.
                    const GLsizei n = std::min<GLsizei>(u.num, rec->num);
                    const auto* f = reinterpret_cast<const float*>(rec->value.data());
                    switch (u.type) {
                        case UniformType::Sampler: {
                            int32_t stage;
                            std::memcpy(&stage, rec->value.data(), sizeof(stage));
                            glUniform1i(u.location, stage);
                            break;
                        }
                        case UniformType::Vec4:
                            glUniform4fv(u.location, n, f);
                            break;
                        case UniformType::Mat3:
                            glUniformMatrix3fv(u.location, n, GL_FALSE, f);
                            break;
                        case UniformType::Mat4:
                            glUniformMatrix4fv(u.location, n, GL_FALSE, f);
                            break;
                        default:
                            break;
                    }
                    u.uploadedVersion = rec->version;
                    continue;
                }
                // Predefined values are uploaded on every draw, since they come from view and draw
                // state, which have no version.
                case Predefined::ViewRect: {
                    const float v[4] = {float(view.x), float(view.y), float(view.width),
                                        float(view.height)};
                    glUniform4fv(u.location, 1, v);
                    continue;
                }
                case Predefined::ViewTexel: {
                    // A view with zero width or height is treated as 1 here rather than divided by
                    // zero.
                    const float v[4] = {1.0f / float(std::max<uint16_t>(view.width, 1)),
                                        1.0f / float(std::max<uint16_t>(view.height, 1)), 0, 0};
                    glUniform4fv(u.location, 1, v);
                    continue;
                }
                case Predefined::AlphaRef4: {
                    // The alpha reference field is scaled to 0..1: 128 gives about 0.502.
                    const float ref = float((call.state & BGFX_STATE_ALPHA_REF_MASK) >>
                                            BGFX_STATE_ALPHA_REF_SHIFT) /
                                      255.0f;
                    const float v[4] = {ref, 0, 0, 0};
                    glUniform4fv(u.location, 1, v);
                    continue;
                }
                // The matrix cases only fill m; the single Mat4 upload after the switch sends them
                // all.
                case Predefined::View:
                    std::memcpy(m, view.view, sizeof(m));
                    break;
                case Predefined::InvView:
                    mtxInverse(m, view.view);
                    break;
                case Predefined::Proj:
                    std::memcpy(m, view.proj, sizeof(m));
                    break;
                case Predefined::InvProj:
                    mtxInverse(m, view.proj);
                    break;
                case Predefined::ViewProj:
                    mtxMul(m, view.proj, view.view);
                    break;
                case Predefined::InvViewProj:
                    mtxMul(tmp, view.proj, view.view);
                    mtxInverse(m, tmp);
                    break;
                case Predefined::Model:
                    std::memcpy(m, call.model, sizeof(m));
                    break;
                case Predefined::ModelView:
                    mtxMul(m, view.view, call.model);
                    break;
                case Predefined::ModelViewProj:
                    // The model-view-projection product is built as in ModelView, then multiplied
                    // by proj in the same argument order as ViewProj.
                    mtxMul(tmp, view.view, call.model);
                    mtxMul(m, view.proj, tmp);
                    break;
            }
            glUniformMatrix4fv(u.location, 1, GL_FALSE, m);
        }
    }

    GLuint sampler(uint32_t flags, bool mipmapped) {
        const uint32_t bits =
            flags & (BGFX_SAMPLER_U_MASK | BGFX_SAMPLER_V_MASK | BGFX_SAMPLER_W_MASK |
                     BGFX_SAMPLER_MIN_MASK | BGFX_SAMPLER_MAG_MASK | BGFX_SAMPLER_MIP_MASK);
        // The key holds only the sampler bits that affect the object, plus bit 32 for mipmapped
        // textures, so textures with the same filtering share one sampler.
        const uint64_t key = uint64_t(bits) | (mipmapped ? uint64_t(1) << 32 : 0);
        auto found = m_samplers.find(key);
        if (found != m_samplers.end()) {
            return found->second;
        }
        GLuint name = 0;
        glCreateSamplers(1, &name);
        const bool minPoint = (bits & BGFX_SAMPLER_MIN_POINT) != 0;
        const bool magPoint = (bits & BGFX_SAMPLER_MAG_POINT) != 0;
        const bool mipPoint = (bits & BGFX_SAMPLER_MIP_POINT) != 0;
        GLenum minFilter = minPoint ? GL_NEAREST : GL_LINEAR;
        if (mipmapped) {
            // Mip filtering applies only to mipmapped textures; single-level textures keep a plain
            // nearest or linear minification.
            minFilter = minPoint ? (mipPoint ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_LINEAR)
                                 : (mipPoint ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR);
        }
        glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, GLint(minFilter));
        glSamplerParameteri(name, GL_TEXTURE_MAG_FILTER, magPoint ? GL_NEAREST : GL_LINEAR);
        glSamplerParameteri(name, GL_TEXTURE_WRAP_S, GLint(wrapMode(bits & BGFX_SAMPLER_U_MASK)));
        glSamplerParameteri(name, GL_TEXTURE_WRAP_T,
                            GLint(wrapMode((bits & BGFX_SAMPLER_V_MASK) >> BGFX_SAMPLER_V_SHIFT)));
        glSamplerParameteri(name, GL_TEXTURE_WRAP_R,
                            GLint(wrapMode((bits & BGFX_SAMPLER_W_MASK) >> BGFX_SAMPLER_W_SHIFT)));
        m_samplers.emplace(key, name);
        return name;
    }

    void bindTextures(const DrawCall& call) {
        for (uint8_t s = 0; s < kMaxTextureStages; ++s) {
            const TextureRec* tex = call.stages[s].texture;
            // m_boundStages records which units hold a texture, so an empty stage is unbound only
            // if the last draw left something there.
            const uint32_t bit = 1u << s;
            if (tex != nullptr) {
                glBindTextureUnit(s, tex->native);
                glBindSampler(s, sampler(call.stages[s].samplerFlags, tex->numMips > 1));
                m_boundStages |= bit;
            } else if ((m_boundStages & bit) != 0) {
                glBindTextureUnit(s, 0);
                glBindSampler(s, 0);
                m_boundStages &= ~bit;
            }
        }
    }

    void bindStreams(const DrawCall& call) {
        uint32_t enabled = 0;
        for (uint8_t i = 0; i < call.numStreams; ++i) {
            const BufferRec& buf = *call.streams[i].buffer;
            const VertexLayout& layout = buf.layout;
            const uint32_t stride = layout.getStride();
            glBindBuffer(GL_ARRAY_BUFFER, buf.native);
            for (int a = 0; a < Attrib::Count; ++a) {
                const GLint loc = call.program->attribLocation[a];
                // Enabled locations are kept in a 32-bit mask, so locations from 32 up are
                // skipped. The first stream that supplies a location wins it.
                if (!layout.has(Attrib::Enum(a)) || loc < 0 || loc >= 32 ||
                    (enabled & (1u << loc)) != 0) {
                    continue;
                }
                uint8_t num;
                AttribType::Enum type;
                bool normalized;
                bool asInt;
                layout.decode(Attrib::Enum(a), num, type, normalized, asInt);
                // The stream's first vertex is folded into the offset: attribute offset 12, start
                // 10 and stride 32 give byte 332.
                const auto* offset =
                    reinterpret_cast<const void*>(uintptr_t(layout.getOffset(Attrib::Enum(a))) +
                                                  uintptr_t(call.streams[i].start) * stride);
                GLenum glType = GL_FLOAT;
                switch (type) {
                    case AttribType::Uint8:
                        glType = GL_UNSIGNED_BYTE;
                        break;
                    case AttribType::Uint10:
                        glType = GL_UNSIGNED_INT_2_10_10_10_REV;
                        // The packed 10-10-10-2 type is always sent as 4 components, whatever the
                        // layout holds.
                        num = 4;
                        break;
                    case AttribType::Int16:
                        glType = GL_SHORT;
                        break;
                    case AttribType::Half:
                        glType = GL_HALF_FLOAT;
                        break;
                    default:
                        glType = GL_FLOAT;
                        break;
                }
                // Integer attributes use the integer pointer so the shader sees whole numbers.
                // Float, half and the packed type always go through the float path.
                if (asInt && type != AttribType::Half && type != AttribType::Float &&
                    type != AttribType::Uint10) {
                    glVertexAttribIPointer(GLuint(loc), num, glType, GLsizei(stride), offset);
                } else {
                    glVertexAttribPointer(GLuint(loc), num, glType, normalized ? GL_TRUE : GL_FALSE,
                                          GLsizei(stride), offset);
                }
                glEnableVertexAttribArray(GLuint(loc));
                enabled |= 1u << loc;
            }
        }
        // Locations enabled by the previous draw but not this one are disabled, so they do not
        // read from stale buffers.
        const uint32_t stale = m_enabledAttribs & ~enabled;
        for (GLuint loc = 0; loc < 32; ++loc) {
            if ((stale & (1u << loc)) != 0) {
                glDisableVertexAttribArray(loc);
            }
        }
        m_enabledAttribs = enabled;
    }

    Context& m_ctx;
    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLContext m_context = EGL_NO_CONTEXT;
    GLuint m_vao = 0;
    GLuint m_backTexture = 0;
    GLuint m_backFbo = 0;
    GLsizei m_backWidth = 0;
    GLsizei m_backHeight = 0;
    GLuint m_currentProgram = 0;
    uint32_t m_boundStages = 0;
    uint32_t m_enabledAttribs = 0;
    std::unordered_map<uint64_t, GLuint> m_samplers;
};

}  // namespace

std::unique_ptr<Renderer> createGlRenderer(Context& ctx) {
    return std::make_unique<GlRenderer>(ctx);
}

}  // namespace detail
}  // namespace bgfx
