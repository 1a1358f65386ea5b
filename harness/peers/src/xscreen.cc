// Drawing on and reading back a test X server.
#include "peers/xscreen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "peers/files.h"
#include "peers/process.h"

namespace peers {

namespace {

// The state values of the ICCCM WM_STATE property: withdrawn, normal and iconic.
constexpr long kWithdrawnState = 0;
constexpr long kNormalState = 1;
constexpr long kIconicState = 3;

Window Id(uint64_t window) {
    return static_cast<Window>(window);
}

// Writes WM_STATE as two 32-bit items, the state and an icon window of None, replacing any earlier
// value.
void SetWmState(Display* d, Window w, long state) {
    Atom wm_state = XInternAtom(d, "WM_STATE", False);
    long value[2] = {state, static_cast<long>(None)};
    XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(value), 2);
}

}  // namespace

// When the display cannot be opened, display_ stays null and the screen size is not read.
XScreen::XScreen(const std::string& display) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_)
        return;
    width_ = DisplayWidth(display_, DefaultScreen(display_));
    height_ = DisplayHeight(display_, DefaultScreen(display_));
}

XScreen::~XScreen() {
    if (display_)
        XCloseDisplay(display_);
}

// Gives a fixed 0xRRGGBB value for each coordinate, with each channel masked to 8 bits. For
// example, (1,1) gives r=10, g=13+29+50=92 and b=0*5+1=1, which is 0x0A5C01.
uint32_t XScreen::PatternPixel(int x, int y) {
    uint32_t r = static_cast<uint32_t>(x * 7 + y * 3) & 0xff;
    uint32_t g = static_cast<uint32_t>(x * 13 + y * 29 + 50) & 0xff;
    uint32_t b = static_cast<uint32_t>((x ^ y) * 5 + y) & 0xff;
    return r << 16 | g << 8 | b;
}

uint32_t XScreen::BlockPixel(int x, int y) {
    // Twelve colours, far apart in every channel's pattern; a 4 x 3 grid
    // of them covers 320 x 240, larger screens repeat it.
    static constexpr uint32_t kColours[] = {0xE02020, 0x20C040, 0x2040E0, 0xF0F0F0,
                                            0xF0E020, 0x20D0D0, 0xC020C0, 0x101010,
                                            0x808080, 0xF08020, 0x60A020, 0x8040A0};
    constexpr int kSide = 80;
    constexpr int kColumns = 4;
    constexpr int kRows = 3;
    // For example, (250,100) gives column 3 and row 1, so index 7 and 0x101010. At x=330 the
    // column wraps back to 0.
    int column = (x / kSide) % kColumns;
    int row = (y / kSide) % kRows;
    return kColours[row * kColumns + column];
}

// Builds a client-side image in the default visual and depth, fills it through pixel, and uploads
// it with a temporary GC. Each value is written as a raw pixel, which the visual's colour masks
// interpret. XDestroyImage also frees the malloc'd data. The sync makes the drawing complete on
// return.
void XScreen::DrawPattern(uint64_t drawable, int width, int height, PixelAt pixel) {
    int screen = DefaultScreen(display_);
    XImage* image =
        XCreateImage(display_, DefaultVisual(display_, screen),
                     static_cast<unsigned>(DefaultDepth(display_, screen)), ZPixmap, 0, nullptr,
                     static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
    image->data = static_cast<char*>(
        std::malloc(static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(height)));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            XPutPixel(image, x, y, pixel(x, y));
    GC gc = XCreateGC(display_, Id(drawable), 0, nullptr);
    XPutImage(display_, Id(drawable), gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    XDestroyImage(image);
    XSync(display_, False);
}

void XScreen::DrawTestPicture() {
    DrawRootPicture(PatternPixel);
}

void XScreen::DrawBlockPicture() {
    DrawRootPicture(BlockPixel);
}

// Draws into a pixmap the size of the screen and sets it as the root background. Clearing the root
// repaints it. The pixmap can be freed at once because the server keeps the background.
void XScreen::DrawRootPicture(PixelAt pixel) {
    Window root = DefaultRootWindow(display_);
    Pixmap pixmap =
        XCreatePixmap(display_, root, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                      static_cast<unsigned>(DefaultDepth(display_, DefaultScreen(display_))));
    DrawPattern(pixmap, width_, height_, pixel);
    XSetWindowBackgroundPixmap(display_, root, pixmap);
    XClearWindow(display_, root);
    XFreePixmap(display_, pixmap);
    XSync(display_, False);
}

// Creates a borderless window whose background is rgb as a raw pixel, with 0 in transient_for
// meaning no hint. Structure events are selected so that Map can wait for MapNotify.
uint64_t XScreen::CreateWindow(int x, int y, int width, int height, uint32_t rgb,
                               const std::string& title, uint64_t transient_for) {
    Window w =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y,
                            static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, rgb);
    if (!title.empty())
        XStoreName(display_, w, title.c_str());
    if (transient_for)
        XSetTransientForHint(display_, w, Id(transient_for));
    XSelectInput(display_, w, ExposureMask | StructureNotifyMask);
    XSync(display_, False);
    return w;
}

// Marks the window normal, maps it, and waits for MapNotify. XWindowEvent blocks until a structure
// event arrives, so the 5 s deadline is checked only after each event. The default pattern is then
// drawn across the window's current size.
void XScreen::Map(uint64_t window) {
    SetWmState(display_, Id(window), kNormalState);
    XMapWindow(display_, Id(window));
    XEvent event;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        XWindowEvent(display_, Id(window), StructureNotifyMask, &event);
    } while (event.type != MapNotify && std::chrono::steady_clock::now() < deadline);
    XWindowAttributes attr;
    XGetWindowAttributes(display_, Id(window), &attr);
    DrawPattern(window, attr.width, attr.height);
}

void XScreen::Unmap(uint64_t window) {
    XUnmapWindow(display_, Id(window));
    XSync(display_, False);
}

// Marks the window iconic before unmapping it. Restore maps it again, which sets it back to normal
// and redraws it.
void XScreen::Minimise(uint64_t window) {
    SetWmState(display_, Id(window), kIconicState);
    Unmap(window);
}

void XScreen::Restore(uint64_t window) {
    Map(window);
}

void XScreen::Move(uint64_t window, int x, int y) {
    XMoveWindow(display_, Id(window), x, y);
    XSync(display_, False);
}

void XScreen::Destroy(uint64_t window) {
    SetWmState(display_, Id(window), kWithdrawnState);
    XDestroyWindow(display_, Id(window));
    XSync(display_, False);
}

void XScreen::WarpPointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
}

// A 1-bit pixmap of all ones serves as both source and mask, so every pixel of the side-by-side
// square is opaque foreground. The *257 spreads 8 bits over 16, so 0xff becomes 0xffff and 0x80
// becomes 0x8080. The server keeps the cursor for the root after it is freed.
void XScreen::SetRootCursor(int side, uint32_t rgb, int hot_x, int hot_y) {
    Window root = DefaultRootWindow(display_);
    Pixmap bits =
        XCreatePixmap(display_, root, static_cast<unsigned>(side), static_cast<unsigned>(side), 1);
    GC gc = XCreateGC(display_, bits, 0, nullptr);
    XSetForeground(display_, gc, 1);
    XFillRectangle(display_, bits, gc, 0, 0, static_cast<unsigned>(side),
                   static_cast<unsigned>(side));
    XFreeGC(display_, gc);
    XColor colour = {};
    colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
    colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
    colour.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    Cursor cursor = XCreatePixmapCursor(display_, bits, bits, &colour, &colour,
                                        static_cast<unsigned>(hot_x), static_cast<unsigned>(hot_y));
    XDefineCursor(display_, root, cursor);
    XFreeCursor(display_, cursor);
    XFreePixmap(display_, bits);
    XSync(display_, False);
}

void XScreen::Sync() {
    XSync(display_, False);
}

namespace {
// Errors counted while ReadWindow has its handler installed. The counter is global because an Xlib
// error handler is a plain function.
int g_read_errors = 0;
int CountReadError(Display*, XErrorEvent*) {
    g_read_errors++;
    return 0;
}
}  // namespace

// Classifies a band of BGRA rows and ignores every alpha byte. level sums all colour components.
// from_first_row sums each component's distance from the one in the same column of the first row.
// For example, rows all at 200 have mean 200 and distance 0, so they are Stripes. All-zero rows
// are Black. Rows all at 10 are Other.
BandLook LookOfBand(const std::vector<uint8_t>& bgra, int width) {
    // Mean levels of the colour components, 0 to 255: bars are drawn as 0;
    // rows of one picture of stripes differ only by scaling's rounding,
    // rows of the windows' test picture by far more.
    constexpr double kBlackAtMost = 4.0;
    constexpr double kPictureAtLeast = 30.0;
    constexpr double kRowsAlikeWithin = 8.0;
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    // The bytes must form whole rows; an empty or partial band is Other.
    if (width <= 0 || bgra.empty() || bgra.size() % row_bytes != 0)
        return BandLook::Other;
    double level = 0;
    double from_first_row = 0;
    for (size_t i = 0; i < bgra.size(); ++i) {
        if (i % 4 == 3)
            continue;
        level += bgra[i];
        from_first_row += std::abs(static_cast<int>(bgra[i]) - bgra[i % row_bytes]);
    }
    const double components = static_cast<double>(bgra.size()) / 4 * 3;
    if (level / components <= kBlackAtMost)
        return BandLook::Black;
    if (level / components >= kPictureAtLeast && from_first_row / components <= kRowsAlikeWithin)
        return BandLook::Stripes;
    return BandLook::Other;
}

// The first sync delivers errors from earlier requests before the counting handler goes in. The
// second makes any error from XGetImage arrive while that handler is still in place. On any error
// or null image the result is empty. Otherwise each pixel's low three bytes become B, G and R,
// with alpha set to 255.
std::vector<uint8_t> XScreen::ReadWindow(uint64_t window, int x, int y, int width, int height) {
    std::vector<uint8_t> pixels;
    if (width <= 0 || height <= 0)
        return pixels;
    XSync(display_, False);
    g_read_errors = 0;
    auto previous = XSetErrorHandler(CountReadError);
    XImage* image =
        XGetImage(display_, static_cast<Window>(window), x, y, static_cast<unsigned>(width),
                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
    XSync(display_, False);
    XSetErrorHandler(previous);
    if (!image || g_read_errors != 0) {
        if (image)
            XDestroyImage(image);
        return pixels;
    }
    pixels.resize(static_cast<size_t>(width) * height * 4);
    for (int row = 0; row < height; row++) {
        for (int column = 0; column < width; column++) {
            unsigned long value = XGetPixel(image, column, row);
            uint8_t* out = &pixels[(static_cast<size_t>(row) * width + column) * 4];
            out[0] = static_cast<uint8_t>(value & 0xff);
            out[1] = static_cast<uint8_t>((value >> 8) & 0xff);
            out[2] = static_cast<uint8_t>((value >> 16) & 0xff);
            out[3] = 255;
        }
    }
    XDestroyImage(image);
    return pixels;
}

// Runs ffmpeg to grab one frame of the given size as raw bgr24 into a temporary file, with a 30 s
// bound and output discarded. A non-zero status, or a size other than width*height*3 bytes, gives
// an empty result.
std::vector<uint8_t> GrabScreenBgr(const std::string& display, int width, int height) {
    TempDir dir;
    const std::string out = dir.File("screen.bgr");
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    ProcessOptions options;
    options.out = Sink::Discard();
    options.err = Sink::Discard();
    int status = Run(
        {"ffmpeg",   "-nostdin",    "-loglevel", "error",    "-f",    "x11grab",   "-draw_mouse",
         "0",        "-video_size", size,        "-i",       display, "-frames:v", "1",
         "-pix_fmt", "bgr24",       "-f",        "rawvideo", "-y",    out},
        std::chrono::seconds(30), options);
    if (status != 0)
        return {};
    Bytes bytes = ReadFile(out);
    if (bytes.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3)
        return {};
    return bytes;
}

}  // namespace peers
