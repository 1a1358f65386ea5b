// Our layer in place of the Direct3D 11 calls of the Direct3D video
// preprocessor, over OpenGL through GLX on the host X11 window.
//
// Direct3D's conventions hold: row-vector matrices (a point times world,
// view, projection), a left-handed view, clockwise triangles face the
// viewer, texture row 0 at the top (v = 0), +y up in clip space.
//
// Error rule: creation returns null and says why in `error`; drawing calls
// return false when the device cannot draw. A Device is used by one thread
// at a time; each drawing call makes its context current and releases it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;

namespace d3d11 {

// Larger textures and surfaces than this are refused.
constexpr int kMaxSide = 16384;

struct Matrix {
    float m[4][4];
};

Matrix Identity();
Matrix Multiply(const Matrix& a, const Matrix& b);
// Left-handed orthographic projection of a view of width x height.
Matrix OrthographicLH(float width, float height, float near_plane, float far_plane);
// Left-handed view from `eye` looking along +z, its up vector (+y) rolled
// by `roll_degrees` about the view axis.
Matrix RolledViewLH(const float eye[3], float roll_degrees);
// The point (x, y, z, 1) times m: x, y, z, w.
void TransformPoint(const Matrix& m, const float point[3], float out[4]);

struct Vertex {
    float x, y, z;
    float u, v;
};

class Device {
public:
    // A window surface of width x height on `window` (an X window id on
    // $DISPLAY), with depth and stencil, presenting on the vertical blank.
    static std::unique_ptr<Device> Create(uint64_t window, int width, int height,
                                          std::string* error);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // Compiles and links the vertex and pixel programs (GLSL). The vertex
    // program reads "position" and "texCoord" and the uniforms "world",
    // "view" and "projection"; the pixel program samples "shaderTexture".
    // On failure `messages` holds the compiler's text (possibly empty).
    bool CompileShaders(const std::string& vertex_glsl, const std::string& pixel_glsl,
                        std::string* messages);
    bool HasShaders() const { return program_ != 0; }
    // Drops the shaders.
    void ReleaseShaders();

    // Clears the back buffer to the colour, depth to `depth`, stencil to 0.
    bool Clear(const float rgba[4], float depth);
    // Draws the quad's 6 indices with a texture made of `bgra` (B, G, R, A
    // bytes, rows top-down, full mip chain, linear filtering, wrap) and the
    // three matrices, depth test less-than and stencil on, back faces culled.
    bool DrawQuad(const Vertex vertices[4], const uint16_t indices[6], const uint8_t* bgra,
                  int width, int height, const Matrix& world, const Matrix& view,
                  const Matrix& projection);
    // Swaps the buffers (waits for the vertical blank) and waits until the
    // server shows the picture.
    bool Present();

private:
    Device() = default;
    bool MakeCurrent();
    void ReleaseCurrent();
    void SetStates();

    ::_XDisplay* display_ = nullptr;
    unsigned long surface_ = 0;   // our child window of the host window
    unsigned long colormap_ = 0;  // of the surface's visual
    void* context_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    unsigned int program_ = 0;
    unsigned int texture_ = 0;
    unsigned int vertex_buffer_ = 0;
    unsigned int index_buffer_ = 0;
};

}  // namespace d3d11
