// What a test draws on, and reads back from, an X server (peers::Xvfb):
// a test picture on the root window, plain top-level windows with a title,
// an owner and a state, the pointer and its cursor, and the screen as
// ffmpeg's X11 grabber reads it. Library pavok_test_peers_x11.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace peers {

class XScreen {
public:
    // Connects to `display` (":N"); see ok().
    explicit XScreen(const std::string& display);
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    bool ok() const { return display_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }

    // The test picture's colour (0xRRGGBB) at (x, y): no two neighbouring
    // pixels alike and no row like the one below it, so any shear or
    // shift shows.
    static uint32_t PatternPixel(int x, int y);
    // Puts the test picture on the root window (its background, kept
    // while windows come and go).
    void DrawTestPicture();
    // A picture of flat colour blocks (0xRRGGBB at (x, y)): 80-pixel
    // squares in a 4 x 3 grid of twelve colours, repeated past 320 x 240,
    // so that the picture turned over, mirrored or with red and blue
    // exchanged is far from it. The edges fall on whole macroblocks.
    static uint32_t BlockPixel(int x, int y);
    // Puts the block picture on the root window, as DrawTestPicture does.
    void DrawBlockPicture();

    // A top-level window filled with `rgb`, with the test picture drawn in
    // it from its own origin; not mapped yet. title empty: none.
    // transient_for: its owner (0: none).
    uint64_t CreateWindow(int x, int y, int width, int height, uint32_t rgb,
                          const std::string& title, uint64_t transient_for = 0);
    // Mapping waits until the server has shown the window and its test
    // picture is drawn.
    void Map(uint64_t window);
    void Unmap(uint64_t window);
    // As a window manager minimises: an iconic WM_STATE, then unmapped.
    void Minimise(uint64_t window);
    // Back from minimised: a normal WM_STATE, mapped, drawn again.
    void Restore(uint64_t window);
    void Move(uint64_t window, int x, int y);
    void Destroy(uint64_t window);

    void WarpPointer(int x, int y);
    // The root window's cursor becomes a solid square of `side` pixels in
    // `rgb` with its hot spot at (hot_x, hot_y).
    void SetRootCursor(int side, uint32_t rgb, int hot_x, int hot_y);
    void Sync();
    // The pixels of a rectangle of `window` as the server holds them
    // (XGetImage): rows top-first, 4 bytes B, G, R, 255 a pixel. Empty
    // when the server refuses (the rectangle leaves the window, the window
    // is gone).
    std::vector<uint8_t> ReadWindow(uint64_t window, int x, int y, int width, int height);

private:
    using PixelAt = uint32_t (*)(int x, int y);
    void DrawPattern(uint64_t drawable, int width, int height, PixelAt pixel = PatternPixel);
    void DrawRootPicture(PixelAt pixel);

    _XDisplay* display_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

// What a band of a window read back (ReadWindow's rows of `width` pixels)
// shows: black (a render window's bars), one picture of vertical stripes
// or one flat colour (every row alike and not dark), or something else (a
// window's own test picture, a picture half drawn).
enum class BandLook { Black, Stripes, Other };
BandLook LookOfBand(const std::vector<uint8_t>& bgra, int width);

// One picture of the X display `display` as ffmpeg's x11grab takes it
// (without the pointer): rows top-first, 3 bytes B, G, R a pixel. Empty
// when ffmpeg fails.
std::vector<uint8_t> GrabScreenBgr(const std::string& display, int width, int height);

}  // namespace peers
