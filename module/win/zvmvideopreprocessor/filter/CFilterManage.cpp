/*
 * Drives one frame through the GL chain. Draw first runs the settings posted since the last frame,
 * then uploads the caller's picture as a texture. It passes that texture through an optional
 * red/blue swap, crop, beauty style and watermark, and hands the result out as a texture, as a
 * converted buffer for the listener, or back into the caller's picture; it can also render it into
 * a window. Setters record their value at once and post a task that the next Draw runs before
 * drawing. Init must come before Draw; destroyFilter tears everything down.
 */
#include "filter/CFilterManage.h"

#include <GL/glx.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"
#include "basic/zvf_util.h"
#include "common/CGlutUtils.h"
#include "filter/Beauty/CBoxBlurBeautyFilter.h"
#include "filter/Beauty3/CBeauty3Filter.h"
#include "filter/CBeautyInterface.h"
#include "filter/CZVCRGBInterChangeFilter.h"
#include "filter/CZVCRenderer.h"
#include "filter/ZVCGPUWatermarkFilter.h"
#include "filter/beauty2/CBeauty2Filter.h"
#include "libyuv.h"

#define VPLOG(level, ...) \
    ZVCVPLog((level), "FilterManage", __func__, __LINE__, zvf_current_thread_id(), __VA_ARGS__)

namespace {

constexpr char kContextNamePrefix[] = "filter";
constexpr int kContextNameSize = 256;

// Beauty levels run from 0 to 9; the styles' formulas go wild beyond (a
// negative smoothing degree divides by nearly nothing).
constexpr int kMaxLevel = 9;

// Example: -3 becomes 0 and 12 becomes 9; the clamped value is the one both stored and posted.
int ClampLevel(int level) {
    return std::clamp(level, 0, kMaxLevel);
}

// The numbers callers pass as a style; NewBeautyFilter maps each one to an implementation.
enum BeautyStyle { kBeautySkinSmoothing = 0, kBeautyGreenChannel = 1, kBeautyGuided = 2 };

// Any other style yields null, so createBeautyFilter returns false and Draw skips beauty on every
// frame until a known style is set.
std::unique_ptr<CBeautyInterface> NewBeautyFilter(int style) {
    switch (style) {
        case kBeautySkinSmoothing:
            return std::make_unique<CBeauty2Filter>();
        case kBeautyGreenChannel:
            return std::make_unique<CBeauty3Filter>();
        case kBeautyGuided:
            return std::make_unique<CBoxBlurBeautyFilter>();
        default:
            return nullptr;
    }
}

// Only these exact values swap width and height; -90 or 450 count as upright.
bool Sideways(int degrees) {
    return degrees == 90 || degrees == 270;
}

// Bytes of a picture of this layout, as the caller handed it in.
size_t PictureBytes(int format, int width, int height) {
    // Example: a 640x480 I420 picture has 307200 pixels and 460800 bytes; an unlisted layout is
    // taken as three bytes per pixel.
    const size_t pixels = static_cast<size_t>(width) * height;
    switch (format) {
        case kZVPixelI420:
        case kZVPixelNV12:
        case kZVPixelNV21:
        case kZVPixelYV12:
            return pixels * 3 / 2;
        case kZVPixelYUY2:
            return pixels * 2;
        case kZVPixelRGBA32:
        case kZVPixelBGRA32:
            return pixels * 4;
        default:
            return pixels * 3;
    }
}

}  // namespace

CFilterManage::CFilterManage() = default;

// tasks_ is stopped before destroyFilter removes the filters its pending tasks point at.
CFilterManage::~CFilterManage() {
    tasks_.stop();
    destroyFilter();
}

// Only a change of input size does any work: the first call, or one after destroyFilter zeroed the
// size. The processing size is the crop when both crop sides are at least 1, else the input. The
// output size follows it, turned for 90 or 270 degrees, unless setOutputFrameSize fixed it.
// Example: a 640x480 input with a 320x240 crop and rotation 90 gives processing 320x240 and output
// 240x320.
bool CFilterManage::Init(int width, int height) {
    if (width == input_width_ && height == input_height_)
        return true;
    VPLOG("DEBUG", "CFilterManage::Init width[%d] height[%d]", width, height);
    input_width_ = width;
    input_height_ = height;
    if (crop_width_ >= 1 && crop_height_ >= 1) {
        processing_width_ = crop_width_;
        processing_height_ = crop_height_;
    } else {
        processing_width_ = width;
        processing_height_ = height;
    }
    InitGL();
    if (!output_size_explicit_) {
        bool sideways = Sideways(output_rotate_);
        output_width_ = sideways ? processing_height_ : processing_width_;
        output_height_ = sideways ? processing_width_ : processing_height_;
    }
    InitFilter();
    // The crop pass draws at the processing size: it follows the new one.
    if (crop_filter_)
        createCrop();
    resizeOutput();
    // The context current now is remembered with its display and drawable, so destroyFilter can
    // later tell whether it must make a share context to delete these objects.
    GLXContext current = glXGetCurrentContext();
    if (current != stored_context_) {
        VPLOG("DEBUG", "Update Current GL Context");
        stored_context_ = current;
        stored_display_ = glXGetCurrentDisplay();
        stored_drawable_ = glXGetCurrentDrawable();
    }
    return true;
}

// Does its work once: after a success, every later call returns 0 at once and keeps the first
// renderer and context. A renderer is made only when there is a window and a positive size; -1
// means no context could be set up.
int CFilterManage::InitGL() {
    if (gl_ready_) {
        VPLOG("ERROR", "GLContext has be Inited!");
        return 0;
    }
    if (render_window_ && render_width_ > 0 && render_height_ > 0) {
        createRenderer();
    } else {
        VPLOG("ERROR", "rendHwnd[%p] is null, or width[%d] height[%d] illegle",
              reinterpret_cast<void*>(render_window_), render_width_, render_height_);
    }
    // A hidden window only where no window's context is current.
    if (!InitGLContext(!renderer_)) {
        VPLOG("ERROR", "InitGlut failed!");
        return -1;
    }
    VPLOG("DEBUG", "set GLContext Init stat true");
    gl_ready_ = true;
    return 0;
}

// A renderer whose Init fails is dropped, leaving renderer_ null; Draw then never renders, and
// InitGLContext is asked for a hidden window. Mirror settings recorded before the renderer existed
// are applied here, because their posted tasks skipped a null renderer.
void CFilterManage::createRenderer() {
    if (renderer_)
        return;
    renderer_ = std::make_unique<CZVCRenderer>();
    if (!renderer_->Init(render_window_, render_width_, render_height_)) {
        renderer_.reset();
        return;
    }
    if (render_x_flip_)
        renderer_->setXFlip(true);
    if (render_y_mirror_)
        renderer_->setYMirror(true);
}

// The context name joins the prefix, the calling thread's id and a fresh number from CGlutUtils,
// e.g. filter-1234-7 for thread 1234; snprintf cuts it to fit the 256-byte buffer.
bool CFilterManage::InitGLContext(bool create) {
    char name[kContextNameSize];
    std::snprintf(name, sizeof(name), "%s-%ld-%d", kContextNamePrefix,
                  static_cast<long>(zvf_current_thread_id()), CGlutUtils::NextContextNumber());
    return CGlutUtils::InitGLContext(&glut_window_id_, &hidden_window_, create, name);
}

// The output pass is created once and takes the mirror and rotation already recorded; every call
// resizes it to the current output size. If it fails it stays null, and Draw then skips Output.
bool CFilterManage::InitFilter() {
    if (!output_filter_) {
        output_filter_ = std::make_unique<CBaseFilter>();
        if (!output_filter_->Init()) {
            VPLOG("ERROR", "InitOpengl failed!");
            output_filter_.reset();
            return false;
        }
        output_filter_->setXMirror(output_x_flip_);
        output_filter_->setYMirror(output_y_mirror_);
        output_filter_->setRotation(output_rotate_);
    }
    output_filter_->onOutputSizeChanged(output_width_, output_height_);
    return true;
}

// Recreates the output frame buffer and its texture only when the output size changed; the record
// keeps the size, so repeated calls at one size do nothing. The old GL objects are deleted before
// new ones take over the record.
void CFilterManage::resizeOutput() {
    if (!output_frame_buffer_)
        output_frame_buffer_ = std::make_unique<ZVSFrameBuffer>();
    ZVSFrameBuffer& record = *output_frame_buffer_;
    if (record.width == output_width_ && record.height == output_height_)
        return;
    if (record.frame_buffer > 0) {
        GLuint frame_buffer = static_cast<GLuint>(record.frame_buffer);
        glDeleteFramebuffers(1, &frame_buffer);
    }
    if (output_texture_)
        glDeleteTextures(1, &output_texture_);
    record.width = output_width_;
    record.height = output_height_;
    COpenGlUtils::createFrameBuffer(&record, &output_texture_, record.width, record.height);
    record.texture = static_cast<int32_t>(output_texture_);
}

// Runs as a posted task. The pass and the frame buffer change together so that Output reads back a
// picture of the size it converts.
void CFilterManage::applyOutputSize(int width, int height) {
    output_width_ = width;
    output_height_ = height;
    if (output_filter_)
        output_filter_->onOutputSizeChanged(width, height);
    resizeOutput();
}

// Returns the id of a texture holding the picture. YUV layouts are converted to four bytes per
// pixel in conversion_, which grows to width*height*4 and never shrinks here. RGBA, BGRA and
// three-byte layouts upload the caller's bytes directly. swap marks pictures whose bytes come out
// blue first: libyuv's ARGB lies B,G,R,A in memory, and BGRA and BGR inputs already do; Draw runs
// the swap pass on these.
int CFilterManage::Upload(const uint8_t* data, int width, int height, int input_format) {
    const size_t pixels = static_cast<size_t>(width) * height;
    if (conversion_.size() < pixels * 4)
        conversion_.resize(pixels * 4);
    uint8_t* converted = conversion_.data();
    const int stride = width * 4;
    const uint8_t* upload = converted;
    bool swap = false;
    bool four_bytes = true;
    switch (input_format) {
        case kZVPixelI420:
            COpenGlUtils::I420ToRGBA(data, width, height, converted);
            break;
        case kZVPixelYV12: {
            const uint8_t* v = data + pixels;
            // YV12 stores V before U: V begins right after the luma plane and U a quarter plane
            // later. Example at 640x480: V at byte 307200, U at 384000, each chroma row 320 bytes.
            const uint8_t* u = data + pixels * 5 / 4;
            libyuv::I420ToABGR(data, width, u, width / 2, v, width / 2, converted, stride, width,
                               height);
            break;
        }
        case kZVPixelNV12:
            libyuv::NV12ToARGB(data, width, data + pixels, width, converted, stride, width, height);
            swap = true;
            break;
        case kZVPixelNV21:
            libyuv::NV21ToARGB(data, width, data + pixels, width, converted, stride, width, height);
            swap = true;
            break;
        case kZVPixelYUY2:
            libyuv::YUY2ToARGB(data, width * 2, converted, stride, width, height);
            swap = true;
            break;
        case kZVPixelRGBA32:
            upload = data;
            break;
        case kZVPixelBGRA32:
            upload = data;
            swap = true;
            break;
        case kZVPixelBGR24:
        case kZVPixelBGR24Alt:
            upload = data;
            swap = true;
            four_bytes = false;
            break;
        // Any other layout is uploaded as three bytes per pixel in the order given, with no swap.
        default:
            upload = data;
            four_bytes = false;
            break;
    }

    // A change of swap state drops the swap pass. It is then rebuilt or resized for every swapped
    // picture, so it keeps matching the current input size.
    if (swap != swap_red_blue_) {
        if (swap_filter_)
            swap_filter_->Release();
        swap_filter_.reset();
        swap_red_blue_ = swap;
    }
    if (swap)
        createRGBInterChangeFilter(width, height);

    if (!upload_texture_)
        upload_texture_ = std::make_unique<ZVSFrameBuffer>();
    ZVSFrameBuffer& record = *upload_texture_;
    const GLint gl_format = four_bytes ? GL_RGBA : GL_RGB;
    // A texture is defined once per size and layout and then only refilled.
    if (record.texture >= 0 &&
        (record.width != width || record.height != height || record.frame_buffer != gl_format)) {
        GLuint texture = static_cast<GLuint>(record.texture);
        glDeleteTextures(1, &texture);
        record.texture = -1;
    }
    record.width = width;
    record.height = height;
    record.frame_buffer = gl_format;  // no frame buffer here: holds the layout
    // loadTexture gets the kept id, or -1 after a delete, and its result is kept for the next
    // frame.
    record.texture = static_cast<int32_t>(
        COpenGlUtils::loadTexture(upload, gl_format, gl_format, width, height, record.texture));
    return record.texture;
}

// Sized to the input because it runs before the crop. If Init fails it stays null, and Draw then
// uses the upload unswapped.
void CFilterManage::createRGBInterChangeFilter(int width, int height) {
    if (!swap_filter_) {
        swap_filter_ = std::make_unique<CZVCRGBInterChangeFilter>(true);
        if (!swap_filter_->Init()) {
            VPLOG("ERROR", "InitOpengl failed!");
            swap_filter_.reset();
            return;
        }
    }
    swap_filter_->onOutputSizeChanged(width, height);
}

// The crop pass draws at the processing size chosen by the last Init and takes the crop relative
// to the full input, e.g. x 100, y 50, 320x240 out of 640x480.
void CFilterManage::createCrop() {
    if (!crop_filter_) {
        crop_filter_ = std::make_unique<CBaseFilter>();
        if (!crop_filter_->Init()) {
            VPLOG("ERROR", "InitOpengl failed!");
            crop_filter_.reset();
            return;
        }
    }
    crop_filter_->onOutputSizeChanged(processing_width_, processing_height_);
    CropRect crop{crop_x_, crop_y_, crop_width_, crop_height_, input_width_, input_height_};
    crop_filter_->setCrop(&crop);
}

// Bytes of the listener's buffer for an output format; any unlisted format is taken as I420 plus
// kI420Slack bytes. Example at 640x480: RGB24 921600, YUY2 614400, RGBA 1228800, and I420 460800
// plus the slack.
int CFilterManage::outputBytes(int format) const {
    const int pixels = output_width_ * output_height_;
    switch (format) {
        case kZVPixelRGB24:
            return pixels * 3;
        case kZVPixelYUY2:
            return pixels * 2;
        case kZVPixelRGBA32:
            return pixels * 4;
        default:
            return pixels * 3 / 2 + kI420Slack;
    }
}

// Returns the texture id of the last stage, or -1 for null data. Stages run in a fixed order, each
// replacing texture with its output: swap, crop, beauty, watermark, output; rendering then draws
// the final texture. Swap draws at the input size, crop and beauty at the processing size. Beauty
// runs only when asked for with at least one level above 0, and it creates or resizes the style on
// each such frame.
int CFilterManage::Draw(const uint8_t* data, int width, int height, int input_format,
                        int output_format, bool render, bool beauty) {
    if (!data) {
        VPLOG("ERROR", "inOutBuffer is NULL, can't draw!");
        return -1;
    }
    // Posted settings run first, so a setter called between frames takes effect from this frame
    // on.
    tasks_.runPending();
    glViewport(0, 0, width, height);
    int texture = Upload(data, width, height, input_format);
    if (swap_filter_) {
        glViewport(0, 0, width, height);
        texture = static_cast<int>(swap_filter_->onDrawToTexture(texture));
    }
    if (crop_filter_) {
        glViewport(0, 0, processing_width_, processing_height_);
        texture = static_cast<int>(crop_filter_->onDrawToTexture(texture));
    }
    if (beauty && (beauty_level_ > 0 || whiteness_level_ > 0 || sharpness_level_ > 0)) {
        glViewport(0, 0, processing_width_, processing_height_);
        createBeautyFilter(processing_width_, processing_height_, beauty_style_);
        if (beauty_filter_)
            texture = static_cast<int>(
                beauty_filter_->onDrawTextureToTexture(static_cast<GLuint>(texture)));
    }
    if (watermark_filter_)
        texture = static_cast<int>(watermark_filter_->onDrawToTexture(texture));
    if (output_format != kZVPixelNone && output_filter_)
        texture = Output(data, width, height, input_format, output_format, texture);
    if (render_window_ && render && renderer_) {
        glViewport(0, 0, processing_width_, processing_height_);
        renderer_->render(render_mode_, processing_width_, processing_height_, render_rotate_,
                          render_width_, render_height_, texture);
    }
    return texture;
}

// Texture output draws the output pass into its own texture and gives that texture to the
// listener. Any other format draws the pass into the output frame buffer and reads it back as RGBA
// into read_back_ (width*height*4 bytes). It then converts that either in place into the caller's
// picture, when there is no listener, or into output_ for the listener. The return is the pass's
// texture for texture output, else the input texture.
int CFilterManage::Output(const uint8_t* data, int width, int height, int input_format,
                          int output_format, int texture) {
    const int output_width = output_width_;
    const int output_height = output_height_;
    if (output_format == kZVPixelTexture) {
        glViewport(0, 0, output_width, output_height);
        texture = static_cast<int>(output_filter_->onDrawToTexture(texture));
        if (listener_)
            listener_->onProcessedTexture(static_cast<unsigned int>(texture), output_width,
                                          output_height, static_cast<int64_t>(zvf_gettimems()));
        return texture;
    }
    const size_t read_back_size = static_cast<size_t>(output_width) * output_height * 4;
    if (read_back_.size() != read_back_size)
        read_back_.assign(read_back_size, 0);
    CBaseFilter* output_filter = output_filter_.get();
    ZVGlDrawTexture draw;
    if (output_filter)
        draw = [output_filter](int input) { output_filter->onDraw(input); };
    COpenGlUtils::readPixels(read_back_.data(), draw, output_frame_buffer_->frame_buffer, texture,
                             output_width, output_height);
    if (!listener_) {
        // The output goes back into the caller's picture, so it must fit
        // there: a larger one (more pixels, or more bytes per pixel) would
        // write past its end.
        size_t room = PictureBytes(input_format, width, height);
        // Example: a 640x480 I420 picture has room for 460800 bytes; I420 output at 1280x720 needs
        // 1382400, so nothing is written back.
        size_t needed = output_format == kZVPixelI420
                            ? static_cast<size_t>(output_width) * output_height * 3 / 2
                            : static_cast<size_t>(output_width) * output_height * 4;
        if (output_format != kZVPixelI420 && output_format != kZVPixelRGBA32)
            needed = 0;  // nothing is written for other formats
        if (needed > room) {
            VPLOG("ERROR", "output of %d bytes does not fit the picture's %zu", (int)needed, room);
            return texture;
        }
        COpenGlUtils::convertRGBA(read_back_.data(), const_cast<uint8_t*>(data), output_width,
                                  output_height, output_format);
        return texture;
    }
    // output_ is reallocated only when the size or format changes, so at a steady size the
    // listener gets the same buffer frame after frame.
    const size_t bytes = static_cast<size_t>(outputBytes(output_format));
    if (output_.size() != bytes || output_buffer_format_ != output_format) {
        output_.assign(bytes, 0);
        output_buffer_format_ = output_format;
    }
    COpenGlUtils::convertRGBA(read_back_.data(), output_.data(), output_width, output_height,
                              output_format);
    listener_->onProcessedFrame(output_.data(), output_width, output_height, output_format,
                                static_cast<int64_t>(zvf_gettimems()));
    return texture;
}

// Only recorded: the renderer is created by the first InitGL, so a window set later is not used
// until destroyFilter and a new Init.
void CFilterManage::setRender(HWND window, int width, int height) {
    render_window_ = window;
    render_width_ = width;
    render_height_ = height;
}

// render_rotate_ changes only inside the task, so until the next Draw repeated calls compare with
// the old value and each one posts.
void CFilterManage::setRenderRotate(int degrees) {
    if (degrees == render_rotate_)
        return;
    tasks_.post([this, degrees] { render_rotate_ = degrees; });
}

// beauty_style_ changes at once, so asking twice for the same style posts only once; the task
// replaces the style at the current processing size.
void CFilterManage::setBeautyStyle(int style) {
    if (style == beauty_style_) {
        VPLOG("DEBUG", "Same beautyType");
        return;
    }
    beauty_style_ = style;
    tasks_.post([this, style] {
        destroyBeautyFilter();
        createBeautyFilter(processing_width_, processing_height_, style);
    });
}

// A new style receives the recorded levels above 0, because one made after the levels were set
// never saw their posted tasks. Returns false for an unknown style or a failed Init; a failed
// style is kept, so later calls only resize it.
bool CFilterManage::createBeautyFilter(int width, int height, int style) {
    if (!beauty_filter_) {
        beauty_filter_ = NewBeautyFilter(style);
        if (!beauty_filter_)
            return false;
        // A filter that failed stays: it hands pictures through.
        if (!beauty_filter_->Init(width, height)) {
            VPLOG("ERROR", "InitOpengl failed!");
            return false;
        }
        if (beauty_level_ > 0)
            beauty_filter_->setBeautyLevel(beauty_level_);
        if (whiteness_level_ > 0)
            beauty_filter_->setWhitenessLevel(whiteness_level_);
        if (sharpness_level_ > 0)
            beauty_filter_->setSharpnessLevel(sharpness_level_);
    }
    beauty_filter_->checkSize(width, height);
    return true;
}

void CFilterManage::destroyBeautyFilter() {
    if (beauty_filter_)
        beauty_filter_->UninitFilter();
    beauty_filter_.reset();
}

// The level is stored at once, both for styles created later and for Draw's check that beauty is
// on; the task updates any existing style.
void CFilterManage::setBeautyLevel(int requested) {
    const int level = ClampLevel(requested);
    beauty_level_ = level;
    tasks_.post([this, level] {
        if (beauty_filter_)
            beauty_filter_->setBeautyLevel(level);
    });
}

void CFilterManage::setWhitenessLevel(int requested) {
    const int level = ClampLevel(requested);
    whiteness_level_ = level;
    tasks_.post([this, level] {
        if (beauty_filter_)
            beauty_filter_->setWhitenessLevel(level);
    });
}

void CFilterManage::setSharpnessLevel(int requested) {
    const int level = ClampLevel(requested);
    sharpness_level_ = level;
    tasks_.post([this, level] {
        if (beauty_filter_)
            beauty_filter_->setSharpnessLevel(level);
    });
}

void CFilterManage::setRenderYMirror(bool mirror) {
    if (mirror == render_y_mirror_)
        return;
    render_y_mirror_ = mirror;
    tasks_.post([this, mirror] {
        if (renderer_)
            renderer_->setYMirror(mirror);
    });
}

void CFilterManage::setRenderXMirror(bool mirror) {
    if (mirror == render_x_flip_)
        return;
    render_x_flip_ = mirror;
    tasks_.post([this, mirror] {
        if (renderer_)
            renderer_->setXFlip(mirror);
    });
}

void CFilterManage::setOutputYMirror(bool mirror) {
    if (mirror == output_y_mirror_)
        return;
    output_y_mirror_ = mirror;
    tasks_.post([this, mirror] {
        if (output_filter_)
            output_filter_->setYMirror(mirror);
    });
}

void CFilterManage::setOutputXMirror(bool mirror) {
    if (mirror == output_x_flip_)
        return;
    output_x_flip_ = mirror;
    tasks_.post([this, mirror] {
        if (output_filter_)
            output_filter_->setXMirror(mirror);
    });
}

// The fields change now and the pass and frame buffer at the next Draw; the flag keeps this size
// through later Init calls and rotation changes.
void CFilterManage::setOutputFrameSize(int width, int height) {
    if (width == output_width_ && height == output_height_)
        return;
    VPLOG("DEBUG", "setOutputFrameSize width[%d] height[%d]", width, height);
    output_width_ = width;
    output_height_ = height;
    output_size_explicit_ = true;
    tasks_.post([this, width, height] { applyOutputSize(width, height); });
}

// With no fixed size, the output turns with the rotation: 90 on a 640x480 processing size gives
// 480x640.
void CFilterManage::setOutputRotate(int degrees) {
    if (degrees == output_rotate_)
        return;
    VPLOG("DEBUG", "setOutputRotate [%d]", degrees);
    output_rotate_ = degrees;
    tasks_.post([this, degrees] {
        if (!output_size_explicit_) {
            bool sideways = Sideways(degrees);
            applyOutputSize(sideways ? processing_height_ : processing_width_,
                            sideways ? processing_width_ : processing_height_);
        }
        if (output_filter_)
            output_filter_->setRotation(degrees);
    });
}

// The crop pass is made or refitted at the next Draw. The processing size is not recomputed here,
// only by Init when the input size changes.
void CFilterManage::setCrop(int x, int y, int width, int height) {
    if (x == crop_x_ && y == crop_y_ && width == crop_width_ && height == crop_height_)
        return;
    crop_x_ = x;
    crop_y_ = y;
    crop_width_ = width;
    crop_height_ = height;
    VPLOG("DEBUG", "setCrop x[%d] y[%d] cropWidth[%d] cropHeight[%d]", x, y, width, height);
    tasks_.post([this] { createCrop(); });
}

// Returns true only when a context was recorded, its display is known, and another context or none
// is current. It then makes a context with the same frame buffer config that shares objects with
// the recorded one and makes it current on the recorded drawable, so the recorded context's
// objects can be deleted. The config list is freed on every path after it is returned.
bool CFilterManage::makeShareContext() {
    if (!stored_context_ || !stored_display_ || glXGetCurrentContext() == stored_context_)
        return false;
    VPLOG("DEBUG", "GLContext changed! create share context");
    int config_id = 0;
    glXQueryContext(stored_display_, stored_context_, GLX_FBCONFIG_ID, &config_id);
    const int attributes[] = {GLX_FBCONFIG_ID, config_id, None};
    int count = 0;
    GLXFBConfig* configs =
        glXChooseFBConfig(stored_display_, DefaultScreen(stored_display_), attributes, &count);
    if (!configs || count < 1) {
        if (configs)
            XFree(configs);
        return false;
    }
    share_context_ =
        glXCreateNewContext(stored_display_, configs[0], GLX_RGBA_TYPE, stored_context_, True);
    XFree(configs);
    if (!share_context_)
        return false;
    VPLOG("DEBUG", "Make share GLContext");
    glXMakeCurrent(stored_display_, stored_drawable_, share_context_);
    return true;
}

// The pointer is read only when the task runs, so the record must outlive the next Draw; null
// removes the watermark pass.
void CFilterManage::setWaterMark(ZVSWaterMark* record) {
    tasks_.post([this, record] {
        if (record) {
            createWaterMarkFilter(record);
            return;
        }
        if (watermark_filter_)
            watermark_filter_->Release();
        watermark_filter_.reset();
    });
}

// The pass is made once, then resized to the processing size and given the record on every call.
void CFilterManage::createWaterMarkFilter(ZVSWaterMark* record) {
    if (!watermark_filter_) {
        VPLOG("DEBUG", "createWaterMarkFilter width[%d] height[%d]", processing_width_,
              processing_height_);
        watermark_filter_ = std::make_unique<ZVCGPUWatermarkFilter>();
        if (!watermark_filter_->Init()) {
            VPLOG("ERROR", "InitOpengl failed!");
            watermark_filter_.reset();
            return;
        }
    }
    watermark_filter_->onOutputSizeChanged(processing_width_, processing_height_);
    watermark_filter_->setWaterMark(record);
}

// Each pass is released while its GL objects can still be deleted, then dropped; the beauty style
// releases its own passes.
void CFilterManage::UninitFilter() {
    destroyBeautyFilter();
    for (CBaseFilter* filter :
         {static_cast<CBaseFilter*>(swap_filter_.get()), output_filter_.get(), crop_filter_.get(),
          static_cast<CBaseFilter*>(watermark_filter_.get())}) {
        if (filter)
            filter->Release();
    }
    watermark_filter_.reset();
    swap_filter_.reset();
    output_filter_.reset();
    crop_filter_.reset();
}

// Deletes GL objects only when some context is current (a share context when the recorded one is
// not), then drops every object either way. Zeroing the input size lets the next Init run in full,
// whatever size it gets.
void CFilterManage::destroyFilter() {
    if (stored_context_ && !stored_display_)
        VPLOG("DEBUG", "get offscreen windows hdc");
    bool shared = makeShareContext();
    if (glXGetCurrentContext()) {
        UninitFilter();
        if (upload_texture_ && upload_texture_->texture >= 0) {
            GLuint texture = static_cast<GLuint>(upload_texture_->texture);
            glDeleteTextures(1, &texture);
        }
        if (output_frame_buffer_ && output_frame_buffer_->frame_buffer > 0) {
            GLuint frame_buffer = static_cast<GLuint>(output_frame_buffer_->frame_buffer);
            glDeleteFramebuffers(1, &frame_buffer);
        }
        if (output_texture_)
            glDeleteTextures(1, &output_texture_);
    }
    if (renderer_ && glXGetCurrentContext())
        renderer_->releaseFilter();
    // Without any context the GL objects went with the one that made them.
    beauty_filter_.reset();
    swap_filter_.reset();
    output_filter_.reset();
    crop_filter_.reset();
    watermark_filter_.reset();
    output_texture_ = 0;
    upload_texture_.reset();
    output_frame_buffer_.reset();
    render_window_ = 0;
    gl_ready_ = false;
    // Swapping with an empty vector frees the memory, which clear would keep.
    std::vector<uint8_t>().swap(conversion_);
    std::vector<uint8_t>().swap(output_);
    std::vector<uint8_t>().swap(read_back_);
    // The share context goes before freeglut closes the display it lives on.
    if (shared) {
        VPLOG("DEBUG", "delete share context");
        glXMakeCurrent(stored_display_, None, nullptr);
        glXDestroyContext(stored_display_, share_context_);
        share_context_ = nullptr;
    }
    // The renderer's display goes last: the share context lived on it.
    renderer_.reset();
    // The glut context is destroyed only when InitGLContext set a window id.
    if (glut_window_id_ >= 0)
        CGlutUtils::DestroyGLContext(&glut_window_id_);
    stored_context_ = nullptr;
    stored_display_ = nullptr;
    stored_drawable_ = 0;
    input_width_ = 0;
    input_height_ = 0;
}
