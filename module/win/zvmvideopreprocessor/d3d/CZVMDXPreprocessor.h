// The Direct3D back end of the video preprocessor, over our Direct3D
// layer: each picture is converted to 32 bits, drawn as a textured quad
// into a swap chain on the host window (fit or fill, rolled by the render
// rotation, mirrored as seen on the screen), and, when a listener is set,
// flipped, rotated and resized on the CPU for the encoder. No beauty,
// watermark or crop. The facade reaches it only when GDI+ and OpenGL are
// both unavailable, which GDI+ never is.
//
// Threads: pictures arrive on the pipeline's capture or decode thread,
// settings on its message loop. The setters write under `mutex_`, and each
// picture starts from a copy of them; the renderer is replaced and drawn
// under the same lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CZVMAbstractVideoPreprocessor.h"
#include "common/CPictureLayout.h"
#include "d3d11.h"

// Where the quad lies, centred on the window (x to the right, y up), and
// which texture coordinates its corners take.
struct ZVMDXQuadLayout {
    float half_width = 0;
    float half_height = 0;
    // Top-left, top-right, bottom-right, bottom-left corners before the
    // camera's roll.
    float u[4] = {0, 1, 1, 0};
    float v[4] = {0, 0, 1, 1};
    bool defined = false;  // false for render modes without a layout
};

// The camera, the quad and the shader object around one device.
class CZVMDXRenderer {
public:
    // Null when the device or the shader cannot be made (logged with the
    // texts the back end shows for them).
    static std::unique_ptr<CZVMDXRenderer> Create(HWND window, int width, int height);

    // The quad for a window, a picture and the render settings.
    static ZVMDXQuadLayout Layout(int window_width, int window_height, int picture_width,
                                  int picture_height, int mode, int rotation, bool mirror,
                                  bool upside_down);

    // Compiles the vertex and pixel programs; on failure logs as the back
    // end does and writes the compiler's messages to "shader-error.txt".
    bool InitializeShader(const std::string& vertex_glsl, const std::string& pixel_glsl);
    // The built-in programs, with or without the red-blue exchange.
    bool InitializeShader(bool swap_red_blue);

    void setMode(int mode) { mode_ = mode; }
    void setRotation(int degrees) { rotation_ = degrees; }
    void setMirror(bool mirror) { mirror_ = mirror; }
    void setUpsideDown(bool upside_down) { upside_down_ = upside_down; }

    // Clears, lays out and draws the picture (B, G, R, A bytes, or R, G,
    // B, A when the shader exchanges them) and presents it.
    bool Draw(const uint8_t* pixels, int width, int height);

    // The quad as last drawn (for the tests).
    const ZVMDXQuadLayout& layout() const { return layout_; }
    const d3d11::Matrix& view() const { return view_; }

private:
    CZVMDXRenderer() = default;
    void rebuildQuad(int width, int height);

    std::unique_ptr<d3d11::Device> device_;
    d3d11::Matrix view_ = d3d11::Identity();
    int view_rotation_ = 0;
    int mode_ = kZVRenderModeFit;
    int rotation_ = 0;
    bool mirror_ = false;       // left to right
    bool upside_down_ = false;  // top to bottom
    // What the quad was built for: picture size, mode, rotation, mirrors.
    int quad_key_[6] = {-1, -1, -1, -1, -1, -1};
    ZVMDXQuadLayout layout_;
    d3d11::Vertex vertices_[4] = {};
};

class CZVMDXPreprocessor : public CZVMAbstractVideoPreprocessor {
public:
    CZVMDXPreprocessor() = default;
    ~CZVMDXPreprocessor() override = default;
    CZVMDXPreprocessor(const CZVMDXPreprocessor&) = delete;
    CZVMDXPreprocessor& operator=(const CZVMDXPreprocessor&) = delete;

    int processFrame(const uint8_t* data, int width, int height, int input_format,
                     int output_format, bool render, bool beauty) override;
    void setRender(HWND window, int width, int height, int x, int y) override;
    int initRenderContext() override;
    void setRenderMode(int mode) override;
    void setRenderRotate(int degrees) override;
    void setWaterMark(const char* path, float x, float y, float width) override;
    void setBeautyStyle(int style) override;
    void setBeautyLevel(int level) override;
    void setWhitenessLevel(int level) override;
    void setSharpnessLevel(int level) override;
    void setRenderYMirror(bool mirror) override;
    void setRenderXMirror(bool mirror) override;
    void setOutputYMirror(bool mirror) override;
    void setOutputXMirror(bool mirror) override;
    void setOutputFrameSize(int width, int height) override;
    void setOutputRotate(int degrees) override;
    void setCrop(int x, int y, int width, int height) override;
    void setListener(CZVIVideoPreprocessorListener* listener) override;
    bool isAvailable() override;
    void release() override;

    // For the tests: whether the pixel shader exchanges red and blue, and
    // the quad of the last picture drawn (undefined without a renderer).
    bool swapsRedBlue();
    ZVMDXQuadLayout quadLayout();

private:
    struct OutputSettings {
        int width = 0;
        int height = 0;
        int rotation = 0;
        bool mirror = false;       // left to right
        bool upside_down = false;  // top to bottom
        CZVIVideoPreprocessorListener* listener = nullptr;
    };

    // The work picture's pixels, or null for input it cannot take.
    const uint8_t* convertInput(const uint8_t* data, int width, int height, int input_format,
                                bool* swap_red_blue);
    void handOver(const OutputSettings& settings, const uint8_t* bgra, int width, int height,
                  int output_format);

    std::mutex mutex_;  // guards the renderer, the settings and the flags below
    std::unique_ptr<CZVMDXRenderer> renderer_;
    bool available_ = false;
    bool swap_red_blue_ = false;
    OutputSettings output_settings_;

    // Picture thread only.
    std::vector<uint8_t> work_;  // width * height * 4 for converted input
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> turned_;
    std::vector<uint8_t> resized_;
    picture_layout::OutputBuffer output_;
};
