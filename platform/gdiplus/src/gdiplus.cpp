// The GDI+ layer over libyuv (scaling, rotation, mirrors, rectangles,
// premultiplication) and XRender (presentation). Pixels stay B, G, R, A in
// memory with straight alpha, as GDI+'s 32-bit ARGB format keeps them; only
// the copy sent to the X server is premultiplied, which XRender's Over
// operator expects.
#include "gdiplus.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
// Xlib names its result type with a macro; ours is gdiplus::Status.
#undef Status

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "libyuv.h"

namespace gdiplus {

namespace {

// The layer's state across Startup and Shutdown. `mutex` guards the count
// and the display connection; every request on the connection is made
// under it, so presentation from several threads is serialised.
struct Layer {
    std::mutex mutex;
    int startups = 0;
    bool threads_ready = false;
    Display* display = nullptr;
};

Layer& TheLayer() {
    static Layer* layer = new Layer();  // never destroyed: threads may present while exiting
    return *layer;
}

// Errors of our connection are recorded here instead of reaching Xlib's
// default handler, which would end the process (a window destroyed under
// us gives BadWindow). Errors of other connections go to the handler that
// was installed before ours.
std::atomic<Display*> g_trapped_display{nullptr};
std::atomic<int> g_trapped_error{0};
int (*g_previous_handler)(Display*, XErrorEvent*) = nullptr;

int TrapError(Display* display, XErrorEvent* event) {
    if (display == g_trapped_display.load()) {
        g_trapped_error.store(event->error_code);
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

bool ValidSize(int32_t width, int32_t height) {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

// The intersection of `rect` with the bitmap's area.
Rect Clip(const Rect& rect, int32_t width, int32_t height) {
    int64_t left = std::max<int64_t>(rect.x, 0);
    int64_t top = std::max<int64_t>(rect.y, 0);
    int64_t right = std::min<int64_t>(int64_t{rect.x} + rect.width, width);
    int64_t bottom = std::min<int64_t>(int64_t{rect.y} + rect.height, height);
    Rect out;
    if (right <= left || bottom <= top)
        return out;
    out.x = static_cast<int32_t>(left);
    out.y = static_cast<int32_t>(top);
    out.width = static_cast<int32_t>(right - left);
    out.height = static_cast<int32_t>(bottom - top);
    return out;
}

}  // namespace

Status Startup(uintptr_t* token) {
    if (!token)
        return InvalidParameter;
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> lock(layer.mutex);
    if (!layer.threads_ready) {
        XInitThreads();
        layer.threads_ready = true;
    }
    layer.startups++;
    *token = static_cast<uintptr_t>(layer.startups);
    return Ok;
}

void Shutdown(uintptr_t token) {
    if (token == 0)
        return;
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> lock(layer.mutex);
    if (layer.startups == 0)
        return;
    if (--layer.startups > 0 || !layer.display)
        return;
    g_trapped_display.store(nullptr);
    XCloseDisplay(layer.display);
    layer.display = nullptr;
}

Bitmap::Bitmap(int32_t width, int32_t height) {
    if (!ValidSize(width, height)) {
        status_ = InvalidParameter;
        return;
    }
    size_t bytes = static_cast<size_t>(width) * height * 4;
    owned_.reset(new (std::nothrow) uint8_t[bytes]());
    if (!owned_) {
        status_ = OutOfMemory;
        return;
    }
    width_ = width;
    height_ = height;
    stride_ = width * 4;
    scan0_ = owned_.get();
}

Bitmap::Bitmap(int32_t width, int32_t height, int32_t stride, uint8_t* scan0) {
    if (!ValidSize(width, height) || !scan0 || stride < width * 4) {
        status_ = InvalidParameter;
        return;
    }
    width_ = width;
    height_ = height;
    stride_ = stride;
    scan0_ = scan0;
}

Status Bitmap::RotateFlip(RotateFlipType type) {
    if (status_ != Ok)
        return status_;
    if (type < RotateNoneFlipNone || type > Rotate270FlipX)
        return InvalidParameter;
    static const libyuv::RotationMode kRotation[] = {libyuv::kRotate0, libyuv::kRotate90,
                                                     libyuv::kRotate180, libyuv::kRotate270};
    const libyuv::RotationMode rotation = kRotation[type % 4];
    const bool flip_x = type >= RotateNoneFlipX;
    if (rotation == libyuv::kRotate0 && !flip_x)
        return Ok;

    const bool swap = rotation == libyuv::kRotate90 || rotation == libyuv::kRotate270;
    const int32_t width = swap ? height_ : width_;
    const int32_t height = swap ? width_ : height_;
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    // A flip alone (a mirrored camera's every picture) is one pass from the
    // pixels as they are, not a copy that is then mirrored.
    const uint8_t* from = scan0_;
    int32_t from_stride = stride_;
    std::unique_ptr<uint8_t[]> rotated;
    if (rotation != libyuv::kRotate0) {
        rotated.reset(new (std::nothrow) uint8_t[bytes]);
        if (!rotated)
            return OutOfMemory;
        if (libyuv::ARGBRotate(scan0_, stride_, rotated.get(), width * 4, width_, height_,
                               rotation) != 0)
            return GenericError;
        from = rotated.get();
        from_stride = width * 4;
    }
    if (flip_x) {
        std::unique_ptr<uint8_t[]> mirrored(new (std::nothrow) uint8_t[bytes]);
        if (!mirrored)
            return OutOfMemory;
        libyuv::ARGBMirror(from, from_stride, mirrored.get(), width * 4, width, height);
        rotated = std::move(mirrored);
    }
    owned_ = std::move(rotated);
    scan0_ = owned_.get();
    width_ = width;
    height_ = height;
    stride_ = width * 4;
    return Ok;
}

Status Bitmap::ReadRows(std::string* out) const {
    if (status_ != Ok)
        return status_;
    if (!out)
        return InvalidParameter;
    const size_t row = static_cast<size_t>(width_) * 4;
    out->resize(row * height_);
    for (int32_t y = 0; y < height_; y++)
        memcpy(&(*out)[row * y], scan0_ + static_cast<size_t>(stride_) * y, row);
    return Ok;
}

Status DrawImage(Bitmap* dst, const Rect& dest, const Bitmap& src, const Rect& source) {
    if (!dst)
        return InvalidParameter;
    if (dst->status() != Ok)
        return dst->status();
    if (src.status() != Ok)
        return src.status();
    if (dest.width <= 0 || dest.height <= 0 || source.width <= 0 || source.height <= 0)
        return Ok;
    if (source.x < 0 || source.y < 0 || int64_t{source.x} + source.width > src.width() ||
        int64_t{source.y} + source.height > src.height())
        return InvalidParameter;
    if (dest.width > kMaxSide * 4 || dest.height > kMaxSide * 4)
        return InvalidParameter;
    const Rect clip = Clip(dest, dst->width(), dst->height());
    if (clip.width == 0)
        return Ok;

    const uint8_t* from = src.scan0() + static_cast<size_t>(source.y) * src.stride() +
                          static_cast<size_t>(source.x) * 4;
    // libyuv addresses the destination through the rectangle's own origin,
    // which may lie outside the bitmap; it only touches the clipped part.
    const intptr_t origin = reinterpret_cast<intptr_t>(dst->scan0()) +
                            static_cast<intptr_t>(dest.y) * dst->stride() +
                            static_cast<intptr_t>(dest.x) * 4;
    int result = libyuv::ARGBScaleClip(from, src.stride(), source.width, source.height,
                                       reinterpret_cast<uint8_t*>(origin), dst->stride(),
                                       dest.width, dest.height, clip.x - dest.x, clip.y - dest.y,
                                       clip.width, clip.height, libyuv::kFilterBilinear);
    return result == 0 ? Ok : GenericError;
}

Status FillRectangle(Bitmap* dst, const Rect& rect, uint32_t argb) {
    if (!dst)
        return InvalidParameter;
    if (dst->status() != Ok)
        return dst->status();
    const Rect clip = Clip(rect, dst->width(), dst->height());
    if (clip.width == 0)
        return Ok;
    libyuv::ARGBRect(dst->scan0(), dst->stride(), clip.x, clip.y, clip.width, clip.height, argb);
    return Ok;
}

namespace {

// Opens the layer's connection on first use; under the layer's mutex.
Display* Connection(Layer& layer) {
    if (layer.display)
        return layer.display;
    layer.display = XOpenDisplay(nullptr);
    if (!layer.display)
        return nullptr;
    g_trapped_display.store(layer.display);
    int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(TrapError);
    if (previous != TrapError)
        g_previous_handler = previous;
    return layer.display;
}

// Sends the premultiplied pixels to a 32-bit pixmap and composites it over
// the window. Errors come back through the trap, read after XSync.
void Composite(Display* display, Window window, Visual* window_visual, const Bitmap& bitmap,
               std::vector<uint8_t>* premultiplied) {
    const int width = bitmap.width();
    const int height = bitmap.height();
    premultiplied->resize(static_cast<size_t>(width) * height * 4);
    libyuv::ARGBAttenuate(bitmap.scan0(), bitmap.stride(), premultiplied->data(), width * 4, width,
                          height);

    XRenderPictFormat* window_format = XRenderFindVisualFormat(display, window_visual);
    XRenderPictFormat* argb_format = XRenderFindStandardFormat(display, PictStandardARGB32);
    if (!window_format || !argb_format) {
        g_trapped_error.store(BadMatch);
        return;
    }
    Pixmap pixmap = XCreatePixmap(display, window, width, height, 32);
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XImage* image =
        XCreateImage(display, nullptr, 32, ZPixmap, 0,
                     reinterpret_cast<char*>(premultiplied->data()), width, height, 32, width * 4);
    if (image) {
        image->byte_order = LSBFirst;  // B, G, R, A in memory is 0xAARRGGBB little-endian
        XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
        image->data = nullptr;  // the vector owns the pixels
        XDestroyImage(image);
    }
    Picture source = XRenderCreatePicture(display, pixmap, argb_format, 0, nullptr);
    Picture target = XRenderCreatePicture(display, window, window_format, 0, nullptr);
    XRenderComposite(display, PictOpOver, source, None, target, 0, 0, 0, 0, 0, 0, width, height);
    XRenderFreePicture(display, target);
    XRenderFreePicture(display, source);
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
}

}  // namespace

Status Present(uint64_t window, const Bitmap& bitmap) {
    if (bitmap.status() != Ok)
        return bitmap.status();
    if (window == 0)
        return Ok;
    Layer& layer = TheLayer();
    std::lock_guard<std::mutex> lock(layer.mutex);
    if (layer.startups == 0)
        return GdiplusNotInitialized;
    Display* display = Connection(layer);
    if (!display)
        return Win32Error;

    g_trapped_error.store(0);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, static_cast<Window>(window), &attributes)) {
        XSync(display, False);
        return Win32Error;
    }
    std::vector<uint8_t> premultiplied;
    Composite(display, static_cast<Window>(window), attributes.visual, bitmap, &premultiplied);
    XSync(display, False);
    return g_trapped_error.load() == 0 ? Ok : Win32Error;
}

}  // namespace gdiplus
