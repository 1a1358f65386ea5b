/*
 * Draws each picture as a textured quad through a Direct3D device and hands a turned and resized
 * copy to a listener. CZVMDXRenderer::Layout computes the quad's half sizes and corner texture
 * coordinates from the window, the picture and the render settings, and Draw rebuilds the quad
 * only when those inputs change and rolls the camera by the render rotation.
 * CZVMDXPreprocessor::processFrame checks the input, converts it to 32 bits and recompiles the
 * pixel shader when the red-blue order changes. It then draws under mutex_ and passes a copy of
 * the output settings to handOver, which rotates, flips, scales and fills the output buffer
 * outside the lock.
 */
#include "d3d/CZVMDXPreprocessor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"
#include "basic/zvf_util.h"
#include "common/COpenGlUtils.h"
#include "common/CPictureLayout.h"
#include "libyuv.h"

#define VPLOG(level, ...) \
    ZVCVPLog((level), __FILE__, __func__, __LINE__, zvf_current_thread_id(), __VA_ARGS__)

namespace {

constexpr float kNearPlane = 0.1f;
constexpr float kFarPlane = 1000.0f;
const float kCameraPosition[3] = {0.0f, 0.0f, -5.0f};
// Two triangles over the corners top-left, top-right, bottom-right,
// bottom-left: clockwise, so facing the camera.
const uint16_t kQuadIndices[6] = {0, 1, 2, 0, 2, 3};

const char kVertexShader[] =
    "#version 120\n"
    "attribute vec3 position;\n"
    "attribute vec2 texCoord;\n"
    "uniform mat4 world;\n"
    "uniform mat4 view;\n"
    "uniform mat4 projection;\n"
    "varying vec2 tex;\n"
    "void main() {\n"
    "    vec4 point = world * vec4(position, 1.0);\n"
    "    point = view * point;\n"
    "    gl_Position = projection * point;\n"
    "    tex = texCoord;\n"
    "}\n";

const char kPixelShader[] =
    "#version 120\n"
    "uniform sampler2D shaderTexture;\n"
    "varying vec2 tex;\n"
    "void main() {\n"
    "    gl_FragColor = texture2D(shaderTexture, tex);\n"
    "}\n";

// The picture holds R, G, B, A where the texture expects B, G, R, A.
const char kPixelShaderSwapped[] =
    "#version 120\n"
    "uniform sampler2D shaderTexture;\n"
    "varying vec2 tex;\n"
    "void main() {\n"
    "    gl_FragColor = texture2D(shaderTexture, tex).bgra;\n"
    "}\n";

// A message box of the original becomes an error line with its texts.
void ShowMessage(const char* text, const char* caption) {
    VPLOG("ERROR", "%s %s", caption, text);
}

// Only exactly 90 or 270 count as a quarter turn; values such as -90 or 450 lay the picture out as
// upright.
bool Sideways(int rotation) {
    return rotation == 90 || rotation == 270;
}

// Reflects each value within the range the four corners span, so a cropped range stays cropped: u
// of {0.2, 0.8, 0.8, 0.2} becomes {0.8, 0.2, 0.2, 0.8}.
void Reverse(float coordinate[4]) {
    const float low = std::min({coordinate[0], coordinate[1], coordinate[2], coordinate[3]});
    const float high = std::max({coordinate[0], coordinate[1], coordinate[2], coordinate[3]});
    for (int i = 0; i < 4; i++)
        coordinate[i] = low + high - coordinate[i];
}

void SetRange(float coordinate[4], float low, float high, bool across) {
    // Across: u runs left to right (corners 0 and 3 low); else v runs top
    // to bottom (corners 0 and 1 low).
    for (int i = 0; i < 4; i++) {
        const bool first = across ? (i == 0 || i == 3) : (i == 0 || i == 1);
        coordinate[i] = first ? low : high;
    }
}

}  // namespace

// Returns the default, undefined layout for any side of zero or less and for a mode other than fit
// or fill; half sizes are in window pixels.
ZVMDXQuadLayout CZVMDXRenderer::Layout(int window_width, int window_height, int picture_width,
                                       int picture_height, int mode, int rotation, bool mirror,
                                       bool upside_down) {
    ZVMDXQuadLayout quad;
    if (window_width <= 0 || window_height <= 0 || picture_width <= 0 || picture_height <= 0)
        return quad;
    const float W = static_cast<float>(window_width);
    const float H = static_cast<float>(window_height);
    const float a = W / H;
    const float p = static_cast<float>(picture_width) / static_cast<float>(picture_height);
    const bool sideways = Sideways(rotation);
    // Example: a 1280 x 720 window (a = 1.78) and a 640 x 480 picture (p = 1.33); the window is
    // the wider, so the quad takes the full height: half sizes 480 and 360, a 960 x 720 quad.
    if (mode == kZVRenderModeFit && !sideways) {
        quad.half_width = a <= p ? W / 2 : p * H / 2;
        quad.half_height = a <= p ? W / (2 * p) : H / 2;
    } else if (mode == kZVRenderModeFit) {
        // Fit within the window's width, then within its height; this also
        // covers a portrait picture in a landscape window, whose upright
        // quad would otherwise be wider than the window.
        const float k = std::min(1.0f, H / (W * p));
        // Same window and picture turned 90: k = min(1, 720 / 1706.7) = 0.42, so the half sizes
        // are 360 and 270; the quad keeps the picture's aspect and, rolled a quarter turn, shows
        // 540 wide by 720 high.
        quad.half_width = W * p * k / 2;
        quad.half_height = W * k / 2;
    } else if (mode == kZVRenderModeFill && !sideways) {
        quad.half_width = W / 2;
        quad.half_height = H / 2;
        // Example: a 720 x 720 window (a = 1) and a 1280 x 720 picture (p = 1.78) give a / p =
        // 0.56, so u runs from 0.22 to 0.78 and the sides beyond are cut while the quad fills the
        // window.
        if (a <= p)
            SetRange(quad.u, (1 - a / p) / 2, 1 - (1 - a / p) / 2, true);
        else
            SetRange(quad.v, (1 - p / a) / 2, 1 - (1 - p / a) / 2, false);
    } else if (mode == kZVRenderModeFill) {
        // The sides are exchanged so that after the camera's quarter roll the quad covers the
        // window exactly.
        quad.half_width = H / 2;
        quad.half_height = W / 2;
        // Upright, the picture's aspect is 1 / p: the window cuts its
        // height (u) when the window is the wider, else its width (v).
        const float ap = a * p;
        if (ap <= 1)
            SetRange(quad.v, (1 - ap) / 2, 1 - (1 - ap) / 2, false);
        else
            SetRange(quad.u, (1 - 1 / ap) / 2, 1 - (1 - 1 / ap) / 2, true);
    } else {
        return quad;
    }
    // Mirrors as seen on the screen: sideways, v runs across it.
    if (mirror)
        Reverse(sideways ? quad.v : quad.u);
    if (upside_down)
        Reverse(sideways ? quad.u : quad.v);
    // Set only here, so Draw draws nothing after the early returns above.
    quad.defined = true;
    return quad;
}

// The camera starts unrolled, and the shader is compiled without the red-blue exchange, which
// matches the flag setRender resets; either failure frees the partly made renderer with the
// unique_ptr.
std::unique_ptr<CZVMDXRenderer> CZVMDXRenderer::Create(HWND window, int width, int height) {
    std::unique_ptr<CZVMDXRenderer> renderer(new CZVMDXRenderer());
    std::string error;
    renderer->device_ = d3d11::Device::Create(window, width, height, &error);
    if (!renderer->device_) {
        VPLOG("ERROR", "Direct3D device: %s", error.c_str());
        ShowMessage("Could not initialize Direct3D.", "Error");
        return nullptr;
    }
    renderer->view_ = d3d11::RolledViewLH(kCameraPosition, 0.0f);
    if (!renderer->InitializeShader(false)) {
        ShowMessage("Could not initialize the color shader object.", "Error");
        return nullptr;
    }
    return renderer;
}

bool CZVMDXRenderer::InitializeShader(bool swap_red_blue) {
    return InitializeShader(kVertexShader, swap_red_blue ? kPixelShaderSwapped : kPixelShader);
}

bool CZVMDXRenderer::InitializeShader(const std::string& vertex_glsl,
                                      const std::string& pixel_glsl) {
    std::string messages;
    if (device_->CompileShaders(vertex_glsl, pixel_glsl, &messages))
        return true;
    // A failure with no messages is only logged; otherwise the messages go to shader-error.txt in
    // the current directory, and if that file cannot be opened the call still logs and returns
    // false.
    if (messages.empty()) {
        ShowMessage("", "Missing VS Shader Setting");
        return false;
    }
    FILE* file = fopen("shader-error.txt", "w");
    if (file) {
        fwrite(messages.data(), 1, messages.size(), file);
        fclose(file);
    }
    ShowMessage("", "Error compiling shader.  Check shader-error.txt for message.");
    return false;
}

void CZVMDXRenderer::rebuildQuad(int width, int height) {
    layout_ = Layout(device_->width(), device_->height(), width, height, mode_, rotation_, mirror_,
                     upside_down_);
    // Corners top-left, top-right, bottom-right, bottom-left with y up, matching the u and v
    // arrays of the layout and the clockwise indices of kQuadIndices.
    const float x[4] = {-layout_.half_width, layout_.half_width, layout_.half_width,
                        -layout_.half_width};
    const float y[4] = {layout_.half_height, layout_.half_height, -layout_.half_height,
                        -layout_.half_height};
    for (int i = 0; i < 4; i++)
        vertices_[i] = d3d11::Vertex{x[i], y[i], 0.0f, layout_.u[i], layout_.v[i]};
}

bool CZVMDXRenderer::Draw(const uint8_t* pixels, int width, int height) {
    const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    if (!device_->Clear(black, 1.0f))
        return false;
    // The view is rebuilt only when the render rotation differs from the one it was last rolled
    // by, which starts at 0 as Create builds it.
    if (rotation_ != view_rotation_) {
        view_ = d3d11::RolledViewLH(kCameraPosition, static_cast<float>(rotation_));
        view_rotation_ = rotation_;
    }
    // The mirror flags widen to 0 or 1; quad_key_ starts at -1, so the first picture always builds
    // the quad, and a new picture size or setting rebuilds it.
    const int key[6] = {width, height, mode_, rotation_, mirror_, upside_down_};
    if (!std::equal(key, key + 6, quad_key_)) {
        rebuildQuad(width, height);
        std::copy(key, key + 6, quad_key_);
    }
    // Spans the device's width and height, so the quad's half sizes, in window pixels, put its
    // edges on the window's edges for a full fill.
    const d3d11::Matrix projection =
        d3d11::OrthographicLH(static_cast<float>(device_->width()),
                              static_cast<float>(device_->height()), kNearPlane, kFarPlane);
    // A mode without a layout leaves the cleared window.
    if (layout_.defined && !device_->DrawQuad(vertices_, kQuadIndices, pixels, width, height,
                                              d3d11::Identity(), view_, projection))
        return false;
    // Presents even when no quad was drawn, which shows the cleared black window.
    return device_->Present();
}

// Creates the device outside the lock so setters and pictures are not held up by it; x and y are
// ignored. A failed Create still drops the old renderer and marks the back end unavailable.
void CZVMDXPreprocessor::setRender(HWND window, int width, int height, int, int) {
    std::unique_ptr<CZVMDXRenderer> renderer = CZVMDXRenderer::Create(window, width, height);
    std::lock_guard<std::mutex> lock(mutex_);
    // The old device goes before the new one draws.
    renderer_ = std::move(renderer);
    available_ = renderer_ != nullptr;
    // A new renderer's shader has no exchange, so the flag must match it; the next picture that
    // needs the exchange recompiles.
    swap_red_blue_ = false;
}

// Nothing to set up: Create has already made the device.
int CZVMDXPreprocessor::initRenderContext() {
    return 0;
}

// Render settings live in the renderer: without one they are dropped, and a renderer made by a
// later setRender starts at fit, no rotation and no mirrors.
void CZVMDXPreprocessor::setRenderMode(int mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (renderer_)
        renderer_->setMode(mode);
}

void CZVMDXPreprocessor::setRenderRotate(int degrees) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (renderer_)
        renderer_->setRotation(degrees);
}

void CZVMDXPreprocessor::setRenderYMirror(bool mirror) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (renderer_)
        renderer_->setMirror(mirror);
}

void CZVMDXPreprocessor::setRenderXMirror(bool mirror) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (renderer_)
        renderer_->setUpsideDown(mirror);
}

void CZVMDXPreprocessor::setWaterMark(const char*, float, float, float) {}
void CZVMDXPreprocessor::setBeautyStyle(int) {}
void CZVMDXPreprocessor::setBeautyLevel(int) {}
void CZVMDXPreprocessor::setWhitenessLevel(int) {}
void CZVMDXPreprocessor::setSharpnessLevel(int) {}
void CZVMDXPreprocessor::setCrop(int, int, int, int) {}

// Output settings live here rather than in the renderer, so they survive setRender; each picture
// copies them once under the lock.
void CZVMDXPreprocessor::setOutputYMirror(bool mirror) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_settings_.mirror = mirror;
}

void CZVMDXPreprocessor::setOutputXMirror(bool mirror) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_settings_.upside_down = mirror;
}

void CZVMDXPreprocessor::setOutputFrameSize(int width, int height) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_settings_.width = width;
    output_settings_.height = height;
}

void CZVMDXPreprocessor::setOutputRotate(int degrees) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_settings_.rotation = degrees;
}

void CZVMDXPreprocessor::setListener(CZVIVideoPreprocessorListener* listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_settings_.listener = listener;
}

bool CZVMDXPreprocessor::isAvailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    return available_;
}

// The renderer stays; it goes only when setRender replaces it or the object is destroyed.
void CZVMDXPreprocessor::release() {}

bool CZVMDXPreprocessor::swapsRedBlue() {
    std::lock_guard<std::mutex> lock(mutex_);
    return swap_red_blue_;
}

ZVMDXQuadLayout CZVMDXPreprocessor::quadLayout() {
    std::lock_guard<std::mutex> lock(mutex_);
    return renderer_ ? renderer_->layout() : ZVMDXQuadLayout();
}

// Returns the caller's own data for the two 32-bit layouts, setting the flag for R, G, B, A; every
// other layout is converted into work_, which stays valid until the next call.
const uint8_t* CZVMDXPreprocessor::convertInput(const uint8_t* data, int width, int height,
                                                int input_format, bool* swap_red_blue) {
    // For I420 layouts the first chroma plane starts after width * height luma bytes and the
    // second a quarter of that later: for 640 x 480, at 307200 and 384000. AcceptsInput has made
    // the sides even, so width / 2 is the exact chroma stride.
    const size_t pixels = static_cast<size_t>(width) * height;
    const uint8_t* chroma = data + pixels;
    const int stride = width * 4;
    *swap_red_blue = false;
    switch (input_format) {
        case kZVPixelRGBA32:
            *swap_red_blue = true;
            return data;
        case kZVPixelBGRA32:
            return data;
        default:
            break;
    }
    work_.resize(pixels * 4);
    uint8_t* out = work_.data();
    switch (input_format) {
        case kZVPixelI420:
            // R, G, B, A bytes: the pixel shader exchanges red and blue.
            COpenGlUtils::I420ToRGBA(data, width, height, out);
            *swap_red_blue = true;
            return out;
        // YV12 stores V before U, so the second plane is passed as U and the first as V;
        // I420ToABGR writes R, G, B, A bytes, hence the exchange.
        case kZVPixelYV12:
            *swap_red_blue = true;
            return libyuv::I420ToABGR(data, width, chroma + pixels / 4, width / 2, chroma,
                                      width / 2, out, stride, width, height) == 0
                       ? out
                       : nullptr;
        default:
            // ToBGRA refusing the picture makes processFrame fail with -1.
            return picture_layout::ToBGRA(data, width, height, input_format, out) ? out : nullptr;
    }
}

// The render and beauty flags are ignored: the picture is drawn whenever a renderer exists.
int CZVMDXPreprocessor::processFrame(const uint8_t* data, int width, int height, int input_format,
                                     int output_format, bool, bool) {
    if (!data) {
        VPLOG("ERROR", "inData is NULL, can't process!");
        return -1;
    }
    if (!picture_layout::AcceptsInput(width, height, input_format, d3d11::kMaxSide)) {
        VPLOG("ERROR", "picture of %dx%d in format %d refused", width, height, input_format);
        return -1;
    }
    bool swap_red_blue = false;
    const uint8_t* picture = convertInput(data, width, height, input_format, &swap_red_blue);
    if (!picture) {
        VPLOG("ERROR", "cannot convert a picture in format %d", input_format);
        return -1;
    }
    OutputSettings output_settings;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        output_settings = output_settings_;
        // The shader is recompiled only when the byte order differs from the last picture's; a
        // failed compile is logged and the flag still changes, so it is not retried until the
        // order changes again.
        if (swap_red_blue != swap_red_blue_) {
            swap_red_blue_ = swap_red_blue;
            if (renderer_ && !renderer_->InitializeShader(swap_red_blue))
                ShowMessage("Could not initialize the color shader object.", "Error");
        }
        // Drawn under the lock so setRender cannot destroy the renderer mid-draw; a failed draw is
        // logged and the picture still goes to the listener.
        if (renderer_ && !renderer_->Draw(picture, width, height))
            VPLOG("ERROR", "drawing a picture of %dx%d failed", width, height);
    }
    // The output step runs outside the lock on the copied settings, so setters called meanwhile
    // take effect from the next picture.
    if (output_settings.listener && output_format != kZVPixelNone) {
        // The encoder takes B, G, R, A: a picture held as R, G, B, A is
        // exchanged back first.
        if (swap_red_blue) {
            // picture may now point into scratch_: handOver reads it completely into turned_
            // before it reuses scratch_ for the flips.
            scratch_.resize(static_cast<size_t>(width) * height * 4);
            libyuv::ABGRToARGB(picture, width * 4, scratch_.data(), width * 4, width, height);
            picture = scratch_.data();
        }
        handOver(output_settings, picture, width, height, output_format);
    }
    return 0;
}

// On any failure it logs and returns without calling the listener.
void CZVMDXPreprocessor::handOver(const OutputSettings& settings, const uint8_t* bgra, int width,
                                  int height, int output_format) {
    // Rotation first, then the flips of the output settings.
    bool flip_left_right = false;
    bool flip_upside_down = false;
    libyuv::RotationMode rotation = libyuv::kRotate0;
    switch (settings.rotation) {
        // After a quarter turn the input's left-right axis runs top to bottom, so the two flags
        // change places.
        case 90:
        case 270:
            rotation = settings.rotation == 90 ? libyuv::kRotate90 : libyuv::kRotate270;
            flip_left_right = settings.upside_down;
            flip_upside_down = settings.mirror;
            break;
        case 0:
            flip_left_right = settings.mirror;
            flip_upside_down = settings.upside_down;
            break;
        // 180 is done as both flips, and an asked flip cancels one: with mirror set and
        // upside_down clear, only the upside-down flip runs.
        case 180:
            flip_left_right = !settings.mirror;
            flip_upside_down = !settings.upside_down;
            break;
        // Any other angle, such as 45, gives neither rotation nor flips.
        default:
            break;
    }
    // The turned picture has as many bytes as the input, with width and height exchanged for a
    // quarter turn, so one size serves turned_ and scratch_.
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    int turned_width = width;
    int turned_height = height;
    turned_.resize(bytes);
    if (rotation != libyuv::kRotate0) {
        std::swap(turned_width, turned_height);
        if (libyuv::ARGBRotate(bgra, width * 4, turned_.data(), turned_width * 4, width, height,
                               rotation) != 0) {
            VPLOG("ERROR", "FlipRotate failed!");
            return;
        }
    } else {
        memcpy(turned_.data(), bgra, bytes);
    }
    const int turned_stride = turned_width * 4;
    if (flip_left_right) {
        scratch_.resize(bytes);
        libyuv::ARGBMirror(turned_.data(), turned_stride, scratch_.data(), turned_stride,
                           turned_width, turned_height);
        turned_.swap(scratch_);
    }
    if (flip_upside_down) {
        scratch_.resize(bytes);
        // A negative height reads the rows bottom-up.
        libyuv::ARGBCopy(turned_.data(), turned_stride, scratch_.data(), turned_stride,
                         turned_width, -turned_height);
        turned_.swap(scratch_);
    }

    // Output sides must lie in 1..kMaxSide, so while setOutputFrameSize has not been called (0 x
    // 0) no picture reaches the listener.
    const int out_width = settings.width;
    const int out_height = settings.height;
    if (out_width <= 0 || out_height <= 0 || out_width > d3d11::kMaxSide ||
        out_height > d3d11::kMaxSide) {
        VPLOG("ERROR", "Resize failed!");
        return;
    }
    resized_.resize(static_cast<size_t>(out_width) * out_height * 4);
    // Scaled bilinearly even when the sides already match.
    if (libyuv::ARGBScale(turned_.data(), turned_stride, turned_width, turned_height,
                          resized_.data(), out_width * 4, out_width, out_height,
                          libyuv::kFilterBilinear) != 0) {
        VPLOG("ERROR", "Resize failed!");
        return;
    }

    // For layouts other than I420 and 32 bits, Fill sizes the buffer but does not write its bytes
    // before it goes to the listener.
    const uint8_t* output = output_.Fill(resized_.data(), out_width, out_height, output_format);
    settings.listener->onProcessedFrame(output, out_width, out_height, output_format,
                                        zvf_gettimems());
}
