/*
 * Helpers that work on whatever GL context is current: they compile shaders and link programs,
 * read the context's version, upload pictures into textures, build frame buffers around an RGBA
 * texture, read drawn results back, and convert between I420 and R, G, B, A bytes with libyuv. The
 * texture helpers leave their texture bound to GL_TEXTURE_2D. Frame-buffer work ends with the
 * default frame buffer bound. Upload and read-back save the pixel-store alignment and put it back,
 * so the caller's setting is unchanged.
 */
#include "common/COpenGlUtils.h"

#include <cstdlib>
#include <cstring>

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"
#include "libyuv.h"

#define VPLOG(level, ...) \
    ZVCVPLog((level), "COpenGlUtils", __func__, __LINE__, zvf_current_thread_id(), __VA_ARGS__)

namespace {

constexpr int kInfoLogSize = 512;
// Version digits beyond this are not a version this code knows.
constexpr int kMaxVersionDigit = 9;

// A parsed number outside 0..9 becomes 0. For the text "4.6.0" major is 4 and minor is 6, while
// "12.1" gives major 0 and minor 1.
int KeepVersionNumber(long value) {
    return value < 0 || value > kMaxVersionDigit ? 0 : static_cast<int>(value);
}

// Acts on whatever texture is bound to GL_TEXTURE_2D, so callers must bind first. A minifying
// filter that needs no mipmaps keeps single-level textures complete; the default filter would
// treat a texture without mipmaps as incomplete.
void SetStandardTextureParameters() {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

}  // namespace

GLuint COpenGlUtils::loadShader(const char* source, GLenum type) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint compiled = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled)
        return shader;
    // The buffer starts zeroed and the log gets one byte less than its size, so the logged text
    // always ends in a terminator.
    char info[kInfoLogSize] = {};
    glGetShaderInfoLog(shader, sizeof(info) - 1, nullptr, info);
    VPLOG("ERROR", "Load Shader Failed, Compilation [%s]", info);
    glDeleteShader(shader);
    return 0;
}

GLuint COpenGlUtils::loadProgram(const char* vertex_source, const char* fragment_source) {
    GLuint vertex = loadShader(vertex_source, GL_VERTEX_SHADER);
    // If the vertex shader fails, the fragment shader is never compiled. If the fragment shader
    // fails, the vertex shader is deleted, so no shader outlives a failure.
    if (!vertex) {
        VPLOG("ERROR", "Load Program Vertex Shader Failed");
        return 0;
    }
    GLuint fragment = loadShader(fragment_source, GL_FRAGMENT_SHADER);
    if (!fragment) {
        VPLOG("ERROR", "Load Program Fragment Shader Failed");
        glDeleteShader(vertex);
        return 0;
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    // Shaders attached to a program are only flagged for deletion here and are freed with the
    // program, which keeps the linked result. Both are deleted whether or not the link succeeded.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    if (!linked) {
        VPLOG("ERROR", "Load Program Linking Failed");
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

void COpenGlUtils::parseVersionText(const char* text, int* major, int* minor) {
    *major = 0;
    *minor = 0;
    if (!text)
        return;
    *major = KeepVersionNumber(std::strtol(text, nullptr, 10));
    const char* dot = std::strchr(text, '.');
    if (dot)
        *minor = KeepVersionNumber(std::strtol(dot + 1, nullptr, 10));
}

void COpenGlUtils::getGL150Version(int* major, int* minor) {
    GLint queried_major = 0;
    GLint queried_minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &queried_major);
    glGetIntegerv(GL_MINOR_VERSION, &queried_minor);
    // Contexts older than 3.0 refuse the queries (and note an error).
    while (glGetError() != GL_NO_ERROR) {
    }
    *major = queried_major;
    *minor = queried_minor;
    // When both values are still zero, the queries were refused. A 2.1 context, for example,
    // leaves them at 0, and its version text "2.1 ..." is parsed into 2 and 1 instead. The
    // draining loop above also clears errors that earlier calls left pending.
    if (queried_major < 1 && queried_minor < 1)
        parseVersionText(reinterpret_cast<const char*>(glGetString(GL_VERSION)), major, minor);
    VPLOG("DEBUG", "opengl nMajor[%d] nMinor[%d]", *major, *minor);
}

GLuint COpenGlUtils::loadTexture(const void* pixels, GLint internal_format, GLenum format,
                                 int width, int height, int texture) {
    // Rows are tightly packed: 24-bit rows whose length is no multiple of
    // four would otherwise be read from the wrong offsets, and past the end.
    GLint previous_alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &previous_alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    GLuint name;
    // With -1, a new name is generated and given the standard parameters and storage of this size.
    // Otherwise the existing texture is bound and overwritten from its corner, so it must be at
    // least width by height.
    if (texture == -1) {
        glGenTextures(1, &name);
        glBindTexture(GL_TEXTURE_2D, name);
        SetStandardTextureParameters();
        glTexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, format, GL_UNSIGNED_BYTE,
                     pixels);
    } else {
        name = static_cast<GLuint>(texture);
        glBindTexture(GL_TEXTURE_2D, name);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, pixels);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, previous_alignment);
    return name;
}

// Storage is allocated with null pixels, so the contents stay undefined until something is drawn
// into it. The name is stored through `texture` and also returned.
GLuint COpenGlUtils::createTexture(int width, int height, GLuint* texture) {
    genTexture(texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    return *texture;
}

void COpenGlUtils::genTexture(GLuint* texture) {
    glGenTextures(1, texture);
    glBindTexture(GL_TEXTURE_2D, *texture);
    SetStandardTextureParameters();
}

void COpenGlUtils::createFrameBuffer(ZVSFrameBuffer* record, GLuint* texture, int width,
                                     int height) {
    GLuint frame_buffer = 0;
    glGenFramebuffers(1, &frame_buffer);
    createTexture(width, height, texture);
    // The texture is attached as colour target 0, and then the default frame buffer is bound
    // again, so later drawing does not reach this one until readPixels binds it. Only the record's
    // frame_buffer field is written.
    glBindFramebuffer(GL_FRAMEBUFFER, frame_buffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, *texture, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    record->frame_buffer = static_cast<int32_t>(frame_buffer);
}

void COpenGlUtils::readPixels(uint8_t* destination, const ZVGlDrawTexture& draw, int frame_buffer,
                              int texture, int width, int height) {
    if (frame_buffer > 0)
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(frame_buffer));
    if (draw) {
        glViewport(0, 0, width, height);
        draw(texture);
    }
    GLint previous_alignment = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &previous_alignment);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);  // 32-bit rows are always aligned
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, destination);
    glPixelStorei(GL_PACK_ALIGNMENT, previous_alignment);
    // Whatever was passed, the default frame buffer is bound on return. A frame_buffer of 0 or
    // below leaves the previous binding in place for the draw and the read. `destination` must
    // hold width * height * 4 bytes.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void COpenGlUtils::I420ToRGBA(const uint8_t* i420, int width, int height, uint8_t* destination) {
    const uint8_t* y = i420;
    // The planes sit back to back. For 640 x 480, Y takes 307200 bytes, U starts at 307200 and V
    // at 384000, and each chroma row is width / 2 bytes.
    const uint8_t* u = i420 + width * height;
    const uint8_t* v = i420 + width * height * 5 / 4;
    // libyuv names formats by the order within a little-endian word: its
    // ABGR writes the bytes R, G, B, A.
    libyuv::I420ToABGR(y, width, u, width / 2, v, width / 2, destination, width * 4, width, height);
}

void COpenGlUtils::convertRGBA(const uint8_t* rgba, uint8_t* destination, int width, int height,
                               int format) {
    // Format 1 reads R, G, B, A bytes and writes Y followed by U and V, each (width / 2) * (height
    // / 2) bytes. For 640 x 480 that is 460800 bytes.
    if (format == 1) {
        uint8_t* y = destination;
        uint8_t* u = destination + width * height;
        uint8_t* v = u + (width / 2) * (height / 2);
        libyuv::ABGRToI420(rgba, width * 4, y, width, u, width / 2, v, width / 2, width, height);
        return;
    }
    if (format == 6)
        std::memcpy(destination, rgba, static_cast<size_t>(width) * height * 4);
}
