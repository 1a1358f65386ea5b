// Shader, texture and frame-buffer helpers shared by every GL filter. They
// act on the calling thread's current context and take no lock. Failures
// are logged and answered with 0 (no GL name).
#pragma once

#include <GL/glew.h>

#include <cstdint>
#include <functional>

// A frame buffer and its colour texture; every field -1 when empty.
struct ZVSFrameBuffer {
    int32_t frame_buffer = -1;
    int32_t texture = -1;
    int32_t width = -1;
    int32_t height = -1;
};
static_assert(sizeof(ZVSFrameBuffer) == 16, "four 32-bit integers");

// Draws a texture (its GL name) into the bound frame buffer.
using ZVGlDrawTexture = std::function<void(int texture)>;

class COpenGlUtils {
public:
    static GLuint loadShader(const char* source, GLenum type);
    static GLuint loadProgram(const char* vertex_source, const char* fragment_source);
    // Version of the current context; for contexts older than 3.0, which
    // do not know the integer queries, read from the version text.
    static void getGL150Version(int* major, int* minor);
    // major: the integer at the start of `text`, minor: the one after its
    // first "."; each outside 0..9 becomes 0; no text gives 0, 0.
    static void parseVersionText(const char* text, int* major, int* minor);
    // Uploads a picture (tightly packed rows) into a new texture
    // (texture -1) or over the whole of an existing one of this size.
    static GLuint loadTexture(const void* pixels, GLint internal_format, GLenum format, int width,
                              int height, int texture);
    static GLuint createTexture(int width, int height, GLuint* texture);
    static void genTexture(GLuint* texture);
    static void createFrameBuffer(ZVSFrameBuffer* record, GLuint* texture, int width, int height);
    // Draws `texture` into `frame_buffer` with `draw` (when given) and
    // reads width x height R, G, B, A pixels back into `destination`.
    static void readPixels(uint8_t* destination, const ZVGlDrawTexture& draw, int frame_buffer,
                           int texture, int width, int height);
    static void I420ToRGBA(const uint8_t* i420, int width, int height, uint8_t* destination);
    // Format 1: I420; format 6: a copy; any other: nothing written.
    static void convertRGBA(const uint8_t* rgba, uint8_t* destination, int width, int height,
                            int format);
};
