// The Direct3D layer over OpenGL through GLX. The swap chain is a child
// window of the host window with a double-buffered GL visual, so the host
// window's own visual does not have to suit GL; Direct3D's clip depth
// (0..1) fits inside OpenGL's (-1..1), so its projections are used as they
// are.
#define GL_GLEXT_PROTOTYPES 1
#include "d3d11.h"

#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace d3d11 {

namespace {

constexpr float kPi = 3.14159265358979323846f;

// X errors of our own requests (a window destroyed under us) are counted
// here instead of ending the process.
std::mutex g_error_mutex;
int g_x_errors = 0;

// Replaces Xlib's default error handler, which ends the process, with one that only counts and
// returns.
int CountXError(Display*, XErrorEvent*) {
    g_x_errors++;
    return 0;
}

// Runs `request` with errors counted; true when the server reported none.
template <typename Request>
bool WithoutXError(Display* display, Request request) {
    // The handler and counter are process-wide, so the lock keeps two devices from counting each
    // other's errors or restoring the wrong handler.
    std::lock_guard<std::mutex> lock(g_error_mutex);
    g_x_errors = 0;
    XErrorHandler previous = XSetErrorHandler(CountXError);
    request();
    // Errors come back asynchronously; syncing makes the server answer every request above while
    // the counting handler is still installed.
    XSync(display, False);
    // Restoring the previous handler after the sync keeps the counting confined to the requests
    // made inside this call.
    XSetErrorHandler(previous);
    return g_x_errors == 0;
}

void Cross(const float a[3], const float b[3], float out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

float Dot(const float a[3], const float b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Divides each component by the vector's length, e.g. (3, 4, 0) becomes (0.6, 0.8, 0).
void Normalize(float v[3]) {
    const float length = std::sqrt(Dot(v, v));
    for (int i = 0; i < 3; i++)
        v[i] /= length;
}

std::string ShaderLog(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The reported length includes the terminating NUL; the loop below strips it so the text can
    // be appended to other messages cleanly.
    std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        glGetShaderInfoLog(shader, length, nullptr, &text[0]);
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

// Returns the compiled shader name, or 0 after appending the compiler log to `messages` and
// deleting the shader.
GLuint CompileOne(GLenum kind, const std::string& source, std::string* messages) {
    GLuint shader = glCreateShader(kind);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE)
        return shader;
    *messages += ShaderLog(shader);
    glDeleteShader(shader);
    return 0;
}

}  // namespace

Matrix Identity() {
    Matrix m = {};
    for (int i = 0; i < 4; i++)
        m.m[i][i] = 1.0f;
    return m;
}

// Row-major product: out[r][c] sums a[r][k] * b[k][c]; with the row vectors TransformPoint uses,
// Multiply(a, b) applies a first, then b.
Matrix Multiply(const Matrix& a, const Matrix& b) {
    Matrix out = {};
    for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++)
            for (int k = 0; k < 4; k++)
                out.m[r][c] += a.m[r][k] * b.m[k][c];
    return out;
}

// Maps x in -width/2..width/2 to -1..1 and z from near_plane to far_plane onto 0..1; z = near
// gives near/(f-n) - near/(f-n) = 0, z = far gives (f-n)/(f-n) = 1.
Matrix OrthographicLH(float width, float height, float near_plane, float far_plane) {
    Matrix m = {};
    m.m[0][0] = 2.0f / width;
    m.m[1][1] = 2.0f / height;
    m.m[2][2] = 1.0f / (far_plane - near_plane);
    m.m[3][2] = -near_plane / (far_plane - near_plane);
    m.m[3][3] = 1.0f;
    return m;
}

Matrix RolledViewLH(const float eye[3], float roll_degrees) {
    const float roll = roll_degrees * kPi / 180.0f;
    // The up vector (0, 1, 0) times a roll about z.
    float up[3] = {-std::sin(roll), std::cos(roll), 0.0f};
    float z_axis[3] = {0.0f, 0.0f, 1.0f};
    float x_axis[3];
    // up x z works out to (cos r, sin r, 0), already unit length; at roll 0 it is (1, 0, 0), at
    // roll 90 degrees (0, 1, 0).
    Cross(up, z_axis, x_axis);
    Normalize(x_axis);
    float y_axis[3];
    // z x x gives (-sin r, cos r, 0), i.e. the rolled up vector, so the three axes stay
    // orthonormal and the camera always looks along +z.
    Cross(z_axis, x_axis, y_axis);
    Matrix m = Identity();
    for (int i = 0; i < 3; i++) {
        m.m[i][0] = x_axis[i];
        m.m[i][1] = y_axis[i];
        m.m[i][2] = z_axis[i];
    }
    // The translation row moves the eye to the origin; with eye (0, 0, -5) and no roll, the world
    // origin lands at view z = 5.
    m.m[3][0] = -Dot(x_axis, eye);
    m.m[3][1] = -Dot(y_axis, eye);
    m.m[3][2] = -Dot(z_axis, eye);
    return m;
}

// Treats `point` as a row vector with w = 1 and writes all four clip components; out[3] is w, left
// to the caller to divide by.
void TransformPoint(const Matrix& m, const float point[3], float out[4]) {
    for (int c = 0; c < 4; c++)
        out[c] = point[0] * m.m[0][c] + point[1] * m.m[1][c] + point[2] * m.m[2][c] + m.m[3][c];
}

// Every failure returns nullptr, which destroys `device`; its destructor closes the display and
// frees whatever this function had made by then.
std::unique_ptr<Device> Device::Create(uint64_t window, int width, int height, std::string* error) {
    if (window == 0 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        *error = "no window or a size out of range";
        return nullptr;
    }
    std::unique_ptr<Device> device(new Device());
    device->width_ = width;
    device->height_ = height;
    device->display_ = XOpenDisplay(nullptr);
    if (!device->display_) {
        *error = "cannot open the display";
        return nullptr;
    }
    Display* display = device->display_;
    int attributes[] = {GLX_RGBA,
                        GLX_DOUBLEBUFFER,
                        GLX_RED_SIZE,
                        8,
                        GLX_GREEN_SIZE,
                        8,
                        GLX_BLUE_SIZE,
                        8,
                        GLX_DEPTH_SIZE,
                        24,
                        GLX_STENCIL_SIZE,
                        8,
                        None};
    // Chosen independently of the host window's visual; the child window below carries this
    // visual.
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (!visual) {
        *error = "no double-buffered visual with depth and stencil";
        return nullptr;
    }
    bool made = WithoutXError(display, [&] {
        // A child window whose visual differs from its parent's needs a colormap of its own visual
        // and an explicit border pixel, or the server answers BadMatch.
        device->colormap_ =
            XCreateColormap(display, static_cast<Window>(window), visual->visual, AllocNone);
        XSetWindowAttributes set = {};
        set.colormap = device->colormap_;
        set.border_pixel = 0;
        set.background_pixel = 0;
        device->surface_ =
            XCreateWindow(display, static_cast<Window>(window), 0, 0, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, visual->depth, InputOutput,
                          visual->visual, CWColormap | CWBorderPixel | CWBackPixel, &set);
        XMapWindow(display, device->surface_);
    });
    if (made)
        device->context_ = glXCreateContext(display, visual, nullptr, True);
    XFree(visual);
    if (!made || !device->context_) {
        *error = made ? "cannot create a GL context" : "cannot make a surface on the window";
        return nullptr;
    }
    // GL calls below need a current context; every public method makes it current and releases it
    // before returning, so no method relies on another leaving it bound.
    if (!device->MakeCurrent()) {
        *error = "cannot make the GL context current";
        return nullptr;
    }
    // Presentation waits for the vertical blank.
    using SwapIntervalExt = void (*)(Display*, GLXDrawable, int);
    // A non-null pointer from glXGetProcAddress does not prove the extension exists, hence the
    // extension-string check as well.
    auto swap_interval = reinterpret_cast<SwapIntervalExt>(
        glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXSwapIntervalEXT")));
    const char* extensions = glXQueryExtensionsString(display, DefaultScreen(display));
    if (swap_interval && extensions && strstr(extensions, "GLX_EXT_swap_control"))
        swap_interval(display, device->surface_, 1);
    // One texture and two buffers are reused and refilled by every DrawQuad.
    glGenTextures(1, &device->texture_);
    glGenBuffers(1, &device->vertex_buffer_);
    glGenBuffers(1, &device->index_buffer_);
    device->ReleaseCurrent();
    return device;
}

Device::~Device() {
    // A null display means Create failed before anything else was made.
    if (!display_)
        return;
    if (context_) {
        if (MakeCurrent()) {
            ReleaseShaders();
            glDeleteTextures(1, &texture_);
            glDeleteBuffers(1, &vertex_buffer_);
            glDeleteBuffers(1, &index_buffer_);
            ReleaseCurrent();
        }
        glXDestroyContext(display_, static_cast<GLXContext>(context_));
    }
    // The host window may already be gone, taking the child window with it; counting the errors
    // keeps that from ending the process.
    WithoutXError(display_, [&] {
        if (surface_)
            XDestroyWindow(display_, surface_);
        if (colormap_)
            XFreeColormap(display_, colormap_);
    });
    XCloseDisplay(display_);
}

bool Device::MakeCurrent() {
    return glXMakeCurrent(display_, surface_, static_cast<GLXContext>(context_)) == True;
}

void Device::ReleaseCurrent() {
    glXMakeCurrent(display_, None, nullptr);
}

// Returns true only with a linked program; on any failure program_ is 0 and `messages` holds the
// compiler or linker log.
bool Device::CompileShaders(const std::string& vertex_glsl, const std::string& pixel_glsl,
                            std::string* messages) {
    messages->clear();
    if (!MakeCurrent())
        return false;
    // The old program is dropped first, so a failed compile leaves no program and DrawQuad refuses
    // to draw.
    if (program_)
        glDeleteProgram(program_);
    program_ = 0;
    GLuint vertex = CompileOne(GL_VERTEX_SHADER, vertex_glsl, messages);
    // When the vertex shader fails the pixel shader is not compiled, so `messages` holds only the
    // vertex log.
    GLuint pixel = vertex ? CompileOne(GL_FRAGMENT_SHADER, pixel_glsl, messages) : 0;
    if (vertex && pixel) {
        program_ = glCreateProgram();
        glAttachShader(program_, vertex);
        glAttachShader(program_, pixel);
        // The input layout: POSITION then TEXCOORD.
        glBindAttribLocation(program_, 0, "position");
        glBindAttribLocation(program_, 1, "texCoord");
        glLinkProgram(program_);
        GLint linked = GL_FALSE;
        glGetProgramiv(program_, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            GLint length = 0;
            glGetProgramiv(program_, GL_INFO_LOG_LENGTH, &length);
            std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
            if (length > 0)
                glGetProgramInfoLog(program_, length, nullptr, &text[0]);
            *messages += text.c_str();
            glDeleteProgram(program_);
            program_ = 0;
        }
    }
    // The linked program keeps its code; the shader objects are no longer needed after linking.
    if (vertex)
        glDeleteShader(vertex);
    if (pixel)
        glDeleteShader(pixel);
    ReleaseCurrent();
    return program_ != 0;
}

// program_ is cleared even when the context cannot be made current.
void Device::ReleaseShaders() {
    if (program_ && MakeCurrent()) {
        glDeleteProgram(program_);
        ReleaseCurrent();
    }
    program_ = 0;
}

void Device::SetStates() {
    // The viewport covers the whole surface at the size fixed by Create.
    glViewport(0, 0, width_, height_);
    glDepthRange(0.0, 1.0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    // Front faces count up where the depth test fails, back faces down;
    // both always pass the stencil comparison.
    glEnable(GL_STENCIL_TEST);
    // Reference 0 and mask 0xff with GL_ALWAYS; the op arguments are stencil-fail, depth-fail,
    // depth-pass, so only the depth-fail case changes the count, wrapping at 0 and 255.
    glStencilFuncSeparate(GL_FRONT_AND_BACK, GL_ALWAYS, 0, 0xff);
    glStencilOpSeparate(GL_FRONT, GL_KEEP, GL_INCR_WRAP, GL_KEEP);
    glStencilOpSeparate(GL_BACK, GL_KEEP, GL_DECR_WRAP, GL_KEEP);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glEnable(GL_CULL_FACE);
    // Clockwise front faces follow Direct3D's default winding; counter-clockwise triangles are
    // culled.
    glFrontFace(GL_CW);
    glCullFace(GL_BACK);
}

bool Device::Clear(const float rgba[4], float depth) {
    if (!MakeCurrent())
        return false;
    glClearColor(rgba[0], rgba[1], rgba[2], rgba[3]);
    glClearDepth(depth);
    // Stencil is reset to 0 every clear, so the depth-fail counts start fresh each frame.
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    ReleaseCurrent();
    return true;
}

// Uploads the BGRA picture as the quad's texture and draws the two triangles from `indices`; false
// without a program, with no pixels or a size out of range.
bool Device::DrawQuad(const Vertex vertices[4], const uint16_t indices[6], const uint8_t* bgra,
                      int width, int height, const Matrix& world, const Matrix& view,
                      const Matrix& projection) {
    if (!program_ || !bgra || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
        !MakeCurrent())
        return false;
    SetStates();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // Four-byte pixels keep every row four-byte aligned; row length 0 means rows are packed at
    // `width` pixels.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // Row 0 first: texture coordinate v = 0 is the picture's top row.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, bgra);
    // The minification filter samples mipmaps, so they are rebuilt after every upload; without a
    // full chain the texture would be incomplete.
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);

    glUseProgram(program_);
    // Row-major row-vector matrices read column by column are their
    // transposes: column-vector matrices for the GLSL side.
    glUniformMatrix4fv(glGetUniformLocation(program_, "world"), 1, GL_FALSE, &world.m[0][0]);
    glUniformMatrix4fv(glGetUniformLocation(program_, "view"), 1, GL_FALSE, &view.m[0][0]);
    glUniformMatrix4fv(glGetUniformLocation(program_, "projection"), 1, GL_FALSE,
                       &projection.m[0][0]);
    // The sampler reads texture unit 0, where texture_ was bound above; uniforms the shader lacks
    // get location -1, which GL ignores.
    glUniform1i(glGetUniformLocation(program_, "shaderTexture"), 0);

    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(Vertex) * 4, vertices, GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer_);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(uint16_t) * 6, indices, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    // Position is three floats at the start of each Vertex, the texture coordinate two floats
    // starting at `u`.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                          reinterpret_cast<const void*>(offsetof(Vertex, u)));
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr);
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glUseProgram(0);
    ReleaseCurrent();
    return true;
}

// glFinish makes Present return only after the GL commands, including the swap, have completed;
// with the swap interval at 1 that follows the vertical blank.
bool Device::Present() {
    if (!MakeCurrent())
        return false;
    glXSwapBuffers(display_, surface_);
    glFinish();
    ReleaseCurrent();
    // Flushes and waits for the X requests so the server has seen them before returning.
    XSync(display_, False);
    return true;
}

}  // namespace d3d11
