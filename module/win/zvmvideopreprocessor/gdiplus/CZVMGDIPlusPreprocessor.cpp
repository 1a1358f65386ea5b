/*
 * Runs the whole preprocessing on the CPU with GDI+ and OpenCV. Setters write a Settings record
 * under settings_mutex_, and each frame takes one copy of it. process converts the input to BGRA
 * in work_, optionally beautifies it, crops and turns it into a bitmap, draws it into the window's
 * back buffer, and hands a scaled, converted copy to the listener. The window, back buffer, last
 * size and bar flag are guarded by render_mutex_. When the output is only the input mirrored, a
 * direct path hands YUV planes over without the 32-bit round trip, and that conversion is skipped
 * when no window needs the picture.
 */
#include "gdiplus/CZVMGDIPlusPreprocessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "basic/log/ZVCVPLog.h"
#include "basic/zv_system.h"
#include "basic/zvf_util.h"
#include "common/CPictureLayout.h"

// Tags log lines with the source file rather than a fixed module name.
#define VPLOG(level, ...) \
    ZVCVPLog((level), __FILE__, __func__, __LINE__, zvf_current_thread_id(), __VA_ARGS__)

namespace {

// Pictures below this side are never beautified: too small to smooth.
constexpr int kMinBeautySide = 32;
// Every level setter clamps to 0..9: for example, 12 becomes 9 and -3 becomes 0.
constexpr int kMaxLevel = 9;

int ClampLevel(int level) {
    return std::clamp(level, 0, kMaxLevel);
}

// Adds 0.5 and truncates, as the layout rules say.
int Round(double value) {
    return static_cast<int>(value + 0.5);
}

// The whiteness curve t[i] = round(255 * (i / 255)^(1 - w / 20)), one for
// the whole process, rebuilt only when the exponent changes.
class WhitenessTable {
public:
    // Rebuilding and mapping happen under one lock, so a picture is never mapped with a table
    // another thread is halfway through rewriting. Example: whiteness 9 gives exponent 0.55, which
    // maps 64 to round(255 x 0.251^0.55) = 119.
    void MapPixels(uint8_t* pixels, size_t count, int whiteness) {
        std::lock_guard<std::mutex> lock(mutex_);
        const double exponent = 1.0 - whiteness / 20.0;
        // The initial exponent of -1 is outside the 0.55..1 that levels 0..9 produce, so the first
        // call always builds the table.
        if (exponent != exponent_) {
            for (int i = 0; i < 256; i++) {
                double value = std::round(255.0 * std::pow(i / 255.0, exponent));
                table_[i] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
            }
            exponent_ = exponent;
        }
        for (size_t i = 0; i < count; i++) {
            uint8_t* pixel = pixels + i * 4;
            // Only the first three bytes (B, G, R) of each pixel are mapped; alpha is left as it
            // is.
            pixel[0] = table_[pixel[0]];
            pixel[1] = table_[pixel[1]];
            pixel[2] = table_[pixel[2]];
        }
    }

private:
    std::mutex mutex_;
    double exponent_ = -1.0;
    uint8_t table_[256] = {};
};

// Whether a picture of this size is beautified at these levels.
bool BeautyApplies(int style, int beauty_level, int whiteness_level, int width, int height) {
    // Sharpness plays no part here: with beauty and whiteness both at 0 nothing is done, whatever
    // the sharpness level.
    return style >= 0 && (beauty_level != 0 || whiteness_level != 0) && width >= kMinBeautySide &&
           height >= kMinBeautySide;
}

WhitenessTable& TheWhitenessTable() {
    static WhitenessTable* table = new WhitenessTable();  // shared by every instance, never freed
    return *table;
}

}  // namespace

CZVMGDIPlusPreprocessor::CZVMGDIPlusPreprocessor() {
    // The token is kept for the Shutdown in the destructor; the status is only logged, not acted
    // on.
    gdiplus::Status status = gdiplus::Startup(&gdiplus_token_);
    VPLOG("INFO", "GDIPlus startup status %d", static_cast<int>(status));
}

CZVMGDIPlusPreprocessor::~CZVMGDIPlusPreprocessor() {
    {
        // The back buffer is freed under the render lock and before Shutdown, so no bitmap of this
        // object outlives GDI+.
        std::lock_guard<std::mutex> lock(render_mutex_);
        back_buffer_.reset();
    }
    gdiplus::Shutdown(gdiplus_token_);
}

gdiplus::RotateFlipType CZVMGDIPlusPreprocessor::RotateFlipFor(int degrees, bool mirror,
                                                               bool upside_down) {
    // Rows: rotation 0, 90, 180, 270; columns: neither, mirror, upside
    // down, both.
    static const gdiplus::RotateFlipType kTable[4][4] = {
        {gdiplus::RotateNoneFlipNone, gdiplus::RotateNoneFlipX, gdiplus::Rotate180FlipX,
         gdiplus::Rotate180FlipNone},
        {gdiplus::Rotate90FlipNone, gdiplus::Rotate90FlipX, gdiplus::Rotate270FlipX,
         gdiplus::Rotate270FlipNone},
        {gdiplus::Rotate180FlipNone, gdiplus::Rotate180FlipX, gdiplus::RotateNoneFlipX,
         gdiplus::RotateNoneFlipNone},
        {gdiplus::Rotate270FlipNone, gdiplus::Rotate270FlipX, gdiplus::Rotate90FlipX,
         gdiplus::Rotate90FlipNone},
    };
    // Unsupported angles such as 45 give no rotation and no flip, whatever the mirror flags.
    // Example: 90 with mirror gives Rotate90FlipX, and 0 upside down gives Rotate180FlipX.
    int row;
    switch (degrees) {
        case 0:
            row = 0;
            break;
        case 90:
            row = 1;
            break;
        case 180:
            row = 2;
            break;
        case 270:
            row = 3;
            break;
        default:
            return gdiplus::RotateNoneFlipNone;
    }
    return kTable[row][(mirror ? 1 : 0) + (upside_down ? 2 : 0)];
}

gdiplus::RotateFlipType CZVMGDIPlusPreprocessor::rotateFlip() {
    return settingsCopy().rotate_flip;
}

// One copy per frame keeps a frame consistent even when a setter runs while the frame is being
// processed.
CZVMGDIPlusPreprocessor::Settings CZVMGDIPlusPreprocessor::settingsCopy() {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    return settings_;
}

void CZVMGDIPlusPreprocessor::setRender(HWND window, int width, int height, int, int) {
    // The bitmap is allocated before the lock is taken, so a running render is not held up by the
    // allocation. The position arguments are ignored.
    std::unique_ptr<gdiplus::Bitmap> back_buffer(new gdiplus::Bitmap(width, height));
    std::lock_guard<std::mutex> lock(render_mutex_);
    window_ = window;
    back_buffer_ = std::move(back_buffer);
    // The new buffer has never had its letterbox bars painted.
    repaint_bars_ = true;
}

int CZVMGDIPlusPreprocessor::initRenderContext() {
    return 0;
}

void CZVMGDIPlusPreprocessor::setRenderMode(int mode) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.render_mode = mode;
}

void CZVMGDIPlusPreprocessor::setRenderRotate(int degrees) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.render_rotation = degrees;
    // rotate_flip is recomputed from all three render fields on every change, so the frame path
    // reads one ready value.
    settings_.rotate_flip =
        RotateFlipFor(degrees, settings_.render_mirror, settings_.render_upside_down);
}

void CZVMGDIPlusPreprocessor::setWaterMark(const char*, float, float, float) {}

void CZVMGDIPlusPreprocessor::setBeautyStyle(int style) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.beauty_style = style;
}

void CZVMGDIPlusPreprocessor::setBeautyLevel(int level) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.beauty_level = ClampLevel(level);
}

void CZVMGDIPlusPreprocessor::setWhitenessLevel(int level) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.whiteness_level = ClampLevel(level);
}

void CZVMGDIPlusPreprocessor::setSharpnessLevel(int level) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.sharpness_level = ClampLevel(level);
}

void CZVMGDIPlusPreprocessor::setRenderYMirror(bool mirror) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.render_mirror = mirror;
    settings_.rotate_flip =
        RotateFlipFor(settings_.render_rotation, mirror, settings_.render_upside_down);
}

void CZVMGDIPlusPreprocessor::setRenderXMirror(bool mirror) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // The X mirror sets the upside-down column of the rotate-flip table.
    settings_.render_upside_down = mirror;
    settings_.rotate_flip =
        RotateFlipFor(settings_.render_rotation, settings_.render_mirror, mirror);
}

void CZVMGDIPlusPreprocessor::setOutputYMirror(bool mirror) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.output_mirror = mirror;
}

void CZVMGDIPlusPreprocessor::setOutputXMirror(bool mirror) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.output_upside_down = mirror;
}

void CZVMGDIPlusPreprocessor::setOutputFrameSize(int width, int height) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.output_width = width;
    settings_.output_height = height;
}

void CZVMGDIPlusPreprocessor::setOutputRotate(int degrees) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.output_rotation = degrees;
}

void CZVMGDIPlusPreprocessor::setCrop(int x, int y, int width, int height) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    // The rectangle is taken unchecked; shapePicture cuts it to each picture.
    settings_.crop = {x, y, width, height};
    settings_.crop_on = true;
}

void CZVMGDIPlusPreprocessor::setListener(CZVIVideoPreprocessorListener* listener) {
    std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_.listener = listener;
}

bool CZVMGDIPlusPreprocessor::isAvailable() {
    return true;
}

// Nothing to free early; GDI+ and the back buffer go in the destructor.
void CZVMGDIPlusPreprocessor::release() {}

bool CZVMGDIPlusPreprocessor::convertInput(const uint8_t* data, const uint8_t* converted, int width,
                                           int height, int input_format) {
    // Four bytes per pixel: for example, 640x480 needs 1,228,800 bytes.
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    work_.resize(bytes);
    // Recorded so that shapePicture makes a 32-bit input opaque before it is drawn or handed over.
    input_had_alpha_ = input_format == kZVPixelBGRA32;
    // A pre-converted picture must already be width x height BGRA and is copied as it stands.
    if (converted) {
        memcpy(work_.data(), converted, bytes);
        return true;
    }
    return picture_layout::ToBGRA(data, width, height, input_format, work_.data());
}

void CZVMGDIPlusPreprocessor::applyBeauty(const Settings& settings, int width, int height) {
    if (!BeautyApplies(settings.beauty_style, settings.beauty_level, settings.whiteness_level,
                       width, height))
        return;
    // The clone gives OpenCV a buffer of its own; the result is copied back over work_ at the end.
    cv::Mat picture = cv::Mat(height, width, CV_8UC4, work_.data()).clone();
    if (settings.whiteness_level > 0)
        TheWhitenessTable().MapPixels(picture.data, static_cast<size_t>(width) * height,
                                      settings.whiteness_level);
    if (settings.beauty_level > 0) {
        // Levels 1..4 use a 1x1 kernel, which leaves pixels unchanged, and levels 5..9 use 3x3.
        // Edge pixels are reflected without repeating the border.
        const int side = settings.beauty_level < 5 ? 1 : 3;
        cv::GaussianBlur(picture, picture, cv::Size(side, side), 0, 0, cv::BORDER_REFLECT_101);
    }
    memcpy(work_.data(), picture.data, work_.size());
}

// Crop, opaque alpha and the render rotate-flip: the picture that is both
// drawn and handed over.
std::unique_ptr<gdiplus::Bitmap> CZVMGDIPlusPreprocessor::shapePicture(const Settings& settings,
                                                                       int width, int height) {
    // The picture starts as a bitmap over work_ with rows of width x 4 bytes.
    std::unique_ptr<gdiplus::Bitmap> picture(
        new gdiplus::Bitmap(width, height, width * 4, work_.data()));
    if (settings.crop_on) {
        // A crop rectangle is cut to the picture; one that misses it
        // entirely leaves the picture whole.
        const int64_t left = std::max<int64_t>(settings.crop.x, 0);
        const int64_t top = std::max<int64_t>(settings.crop.y, 0);
        const int64_t right =
            std::min<int64_t>(int64_t{settings.crop.x} + settings.crop.width, width);
        const int64_t bottom =
            std::min<int64_t>(int64_t{settings.crop.y} + settings.crop.height, height);
        if (right > left && bottom > top) {
            const gdiplus::Rect kept{static_cast<int32_t>(left), static_cast<int32_t>(top),
                                     static_cast<int32_t>(right - left),
                                     static_cast<int32_t>(bottom - top)};
            std::unique_ptr<gdiplus::Bitmap> cropped(new gdiplus::Bitmap(kept.width, kept.height));
            gdiplus::DrawImage(cropped.get(), {0, 0, kept.width, kept.height}, *picture, kept);
            picture = std::move(cropped);
        }
    }
    // The crop, if any, has already been applied, so the loop walks the bitmap in hand using its
    // own stride.
    if (input_had_alpha_) {
        for (int y = 0; y < picture->height(); y++) {
            uint8_t* row = picture->scan0() + static_cast<size_t>(y) * picture->stride();
            for (int x = 0; x < picture->width(); x++)
                row[x * 4 + 3] = 255;
        }
    }
    // Turning comes last, so crop coordinates always refer to the unturned picture.
    picture->RotateFlip(settings.rotate_flip);
    return picture;
}

void CZVMGDIPlusPreprocessor::render(const Settings& settings, const gdiplus::Bitmap& picture) {
    std::lock_guard<std::mutex> lock(render_mutex_);
    // Without a window nothing would show the back buffer, and a new window
    // gets a new one (setRender): drawing into it would be work for nothing.
    if (window_ == 0 || !back_buffer_ || back_buffer_->status() != gdiplus::Ok)
        return;
    gdiplus::Bitmap& back = *back_buffer_;
    const double window_width = back.width();
    const double window_height = back.height();
    // Window aspect, compared with the picture's to choose which side to crop or letterbox.
    const double a = window_width / window_height;
    const double w = picture.width();
    const double h = picture.height();
    if (settings.render_mode == kZVRenderModeFill) {
        gdiplus::Rect source{0, 0, picture.width(), picture.height()};
        // Fill crops the picture to the window's shape. Example: window 640x360 (1.778) and
        // picture 640x480 (1.333) keep rows 60..420, a centred 640x360.
        if (a > w / h) {
            source.y = Round((h - w / a) / 2);
            source.height = Round(w / a);
        } else {
            source.x = Round((w - h * a) / 2);
            source.width = Round(h * a);
        }
        gdiplus::DrawImage(&back, {0, 0, back.width(), back.height()}, picture, source);
        // Fill covers the whole buffer, so a later switch to Fit must paint its bars again.
        repaint_bars_ = true;
    } else if (settings.render_mode == kZVRenderModeFit) {
        const double c = w / h;
        gdiplus::Rect dest{0, 0, back.width(), back.height()};
        gdiplus::Rect bar_one, bar_two;
        if (a > c) {
            // Example: window 640x360 and picture 4:3 give dest.x = Round(0.125 x 640) = 80 and
            // width 480, with black bars over 0..80 and 560..640.
            dest.x = Round((1 - c / a) / 2 * window_width);
            dest.width = Round(c / a * window_width);
            bar_one = {0, 0, dest.x, back.height()};
            bar_two = {dest.x + dest.width, 0, back.width() - dest.x - dest.width, back.height()};
        } else {
            dest.y = Round((1 - a / c) / 2 * window_height);
            dest.height = Round(a / c * window_height);
            bar_one = {0, 0, back.width(), dest.y};
            bar_two = {0, dest.y + dest.height, back.width(), back.height() - dest.y - dest.height};
        }
        // Bars are painted only when the buffer, the picture size or the mode has changed; the
        // picture area is overdrawn every frame and the bars stay as they were.
        if (repaint_bars_) {
            gdiplus::FillRectangle(&back, bar_one, 0xff000000u);
            gdiplus::FillRectangle(&back, bar_two, 0xff000000u);
            repaint_bars_ = false;
        }
        gdiplus::DrawImage(&back, dest, picture, {0, 0, picture.width(), picture.height()});
    }
    // Other render modes draw nothing new, but the buffer is still presented.
    gdiplus::Present(window_, back);
}

void CZVMGDIPlusPreprocessor::handOver(const Settings& settings, const gdiplus::Bitmap& picture,
                                       int output_format) {
    // Other formats are never asked for; unfilled bytes are not handed
    // over.
    if (output_format != kZVPixelI420 && output_format != kZVPixelRGBA32)
        return;
    const int width = settings.output_width;
    const int height = settings.output_height;
    // The stride test matters because Fill reads rows as exactly width x 4 bytes.
    if (width == picture.width() && height == picture.height() && picture.stride() == width * 4) {
        // Already the output size: scaling would be an exact copy.
        const uint8_t* output = output_.Fill(picture.scan0(), width, height, output_format);
        settings.listener->onProcessedFrame(output, width, height, output_format,
                                            static_cast<int64_t>(zvf_gettimems()));
        return;
    }
    gdiplus::Bitmap scaled(width, height);
    // If the scaled bitmap cannot be made (for example, an output size of 0), the frame is
    // silently not handed over.
    if (scaled.status() != gdiplus::Ok)
        return;
    gdiplus::DrawImage(&scaled, {0, 0, width, height}, picture,
                       {0, 0, picture.width(), picture.height()});
    // A bitmap of its own has rows of exactly width * 4 bytes: converted
    // where it lies, without reading the rows out first.
    const uint8_t* output = output_.Fill(scaled.scan0(), width, height, output_format);
    settings.listener->onProcessedFrame(output, width, height, output_format,
                                        static_cast<int64_t>(zvf_gettimems()));
}

bool CZVMGDIPlusPreprocessor::drawsToWindow() {
    std::lock_guard<std::mutex> lock(render_mutex_);
    // The same conditions under which render draws, so the direct path is taken only when render
    // would have done nothing.
    return window_ != 0 && back_buffer_ && back_buffer_->status() == gdiplus::Ok;
}

bool CZVMGDIPlusPreprocessor::outputIsTheInputTurned(const Settings& settings, int width,
                                                     int height, int output_format, bool beautify) {
    // Rotations by a quarter and odd sides (whose last chroma column or
    // row would change partners in a mirror) take the general road.
    const bool turned_in_place = settings.rotate_flip == gdiplus::RotateNoneFlipNone ||
                                 settings.rotate_flip == gdiplus::RotateNoneFlipX ||
                                 settings.rotate_flip == gdiplus::Rotate180FlipNone ||
                                 settings.rotate_flip == gdiplus::Rotate180FlipX;
    // The listener check comes first because the direct path hands over without checking it again.
    return settings.listener && output_format == kZVPixelI420 && !beautify && !settings.crop_on &&
           turned_in_place && settings.output_width == width && settings.output_height == height &&
           width % 2 == 0 && height % 2 == 0;
}

CZVMGDIPlusPreprocessor::Turn CZVMGDIPlusPreprocessor::TurnOf(gdiplus::RotateFlipType rotate_flip) {
    // Rotating by a half is both mirrors; a half turn mirrored is upside
    // down alone.
    Turn turn;
    // Example: RotateNoneFlipX gives mirror only, Rotate180FlipNone gives both, Rotate180FlipX
    // gives upside down only, and RotateNoneFlipNone gives neither.
    turn.mirror =
        rotate_flip == gdiplus::RotateNoneFlipX || rotate_flip == gdiplus::Rotate180FlipNone;
    turn.upside_down =
        rotate_flip == gdiplus::Rotate180FlipNone || rotate_flip == gdiplus::Rotate180FlipX;
    return turn;
}

void CZVMGDIPlusPreprocessor::handOverTurned(const Settings& settings, const uint8_t* bgra,
                                             int width, int height) {
    const Turn turn = TurnOf(settings.rotate_flip);
    // The output has the input's size, since outputIsTheInputTurned required equal sizes and no
    // quarter turn.
    const uint8_t* output =
        output_.FillTurnedI420(bgra, width, height, turn.mirror, turn.upside_down);
    settings.listener->onProcessedFrame(output, width, height, kZVPixelI420,
                                        static_cast<int64_t>(zvf_gettimems()));
}

void CZVMGDIPlusPreprocessor::handOverPlanes(const Settings& settings, const uint8_t* data,
                                             int width, int height, int input_format) {
    const Turn turn = TurnOf(settings.rotate_flip);
    const uint8_t* output = output_.FillTurnedFromPlanes(data, width, height, input_format,
                                                         turn.mirror, turn.upside_down);
    // A null result means the planes could not be turned, and the frame is dropped without an
    // error code.
    if (!output)
        return;
    settings.listener->onProcessedFrame(output, width, height, kZVPixelI420,
                                        static_cast<int64_t>(zvf_gettimems()));
}

int CZVMGDIPlusPreprocessor::handOverOnly(const Settings& settings, const uint8_t* data,
                                          const uint8_t* converted, int width, int height,
                                          int input_format) {
    // I420-planed inputs skip BGRA entirely.
    if (picture_layout::HasI420Planes(input_format)) {
        handOverPlanes(settings, data, width, height, input_format);
        return 0;
    }
    // Other layouts are converted to I420 from B, G, R, A where that lies
    // already (the I420 conversion ignores the fourth byte, so a 32-bit
    // input is read as it is, its alpha not made opaque first).
    const uint8_t* bgra = converted;
    // A BGRA32 input is already in the order the converter reads, so it is used in place.
    if (!bgra && input_format == kZVPixelBGRA32)
        bgra = data;
    if (!bgra) {
        // Other layouts are converted into work_, which is then the source.
        if (!convertInput(data, nullptr, width, height, input_format)) {
            VPLOG("ERROR", "cannot convert a picture in format %d", input_format);
            return -1;
        }
        bgra = work_.data();
    }
    handOverTurned(settings, bgra, width, height);
    return 0;
}

int CZVMGDIPlusPreprocessor::processFrame(const uint8_t* data, int width, int height,
                                          int input_format, int output_format, bool, bool beauty) {
    // The render flag is ignored here; drawing depends only on whether a window is set.
    return process(data, nullptr, width, height, input_format, output_format, beauty);
}

// bgra must be the same picture already converted to width x height BGRA; it replaces the
// conversion step.
int CZVMGDIPlusPreprocessor::processConvertedFrame(const uint8_t* data, const uint8_t* bgra,
                                                   int width, int height, int input_format,
                                                   int output_format, bool, bool beauty) {
    return process(data, bgra, width, height, input_format, output_format, beauty);
}

int CZVMGDIPlusPreprocessor::process(const uint8_t* data, const uint8_t* converted, int width,
                                     int height, int input_format, int output_format, bool beauty) {
    if (!data) {
        VPLOG("ERROR", "inData is NULL, can't process!");
        return -1;
    }
    // The size limit is the GDI+ one, not the GL back end's.
    if (!picture_layout::AcceptsInput(width, height, input_format, gdiplus::kMaxSide)) {
        VPLOG("ERROR", "picture of %dx%d in format %d refused", width, height, input_format);
        return -1;
    }
    const Settings settings = settingsCopy();
    {
        std::lock_guard<std::mutex> lock(render_mutex_);
        // A new picture size moves the Fit rectangle, so the bars are marked for repainting before
        // render runs.
        if (width != last_width_ || height != last_height_) {
            repaint_bars_ = true;
            last_width_ = width;
            last_height_ = height;
        }
    }
    // The caller's beauty flag and the settings must both allow it; small pictures and zero levels
    // are excluded.
    const bool beautify = beauty && BeautyApplies(settings.beauty_style, settings.beauty_level,
                                                  settings.whiteness_level, width, height);
    // When the output is the input only turned by mirrors, a YUV picture
    // goes to the listener from its own planes: the encoder gets the
    // camera's samples, not their round trip through 32 bits. The 32-bit
    // picture is then made only for a window that shows it.
    const bool output_turned =
        outputIsTheInputTurned(settings, width, height, output_format, beautify);
    // With no window and only a mirror to apply, the frame goes straight to the listener, and the
    // BGRA picture is never built.
    if (output_turned && !drawsToWindow())
        return handOverOnly(settings, data, converted, width, height, input_format);
    if (!convertInput(data, converted, width, height, input_format)) {
        VPLOG("ERROR", "cannot convert a picture in format %d", input_format);
        return -1;
    }
    if (beautify)
        applyBeauty(settings, width, height);

    std::unique_ptr<gdiplus::Bitmap> picture = shapePicture(settings, width, height);
    render(settings, *picture);
    // With a window shown, planed YUV input still reaches the listener from its own planes; other
    // inputs are handed over from the shaped bitmap.
    if (output_turned && picture_layout::HasI420Planes(input_format))
        handOverPlanes(settings, data, width, height, input_format);
    else if (settings.listener && output_format != kZVPixelNone)
        handOver(settings, *picture, output_format);
    return 0;
}
