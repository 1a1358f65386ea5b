// The CPU back end of the video preprocessor, over our GDI+ layer: each
// picture is converted to B, G, R, A, optionally whitened and smoothed,
// cropped, rotated and mirrored, laid out in fill or fit mode in a back
// buffer of the window's size and blended onto the window, then, when a
// listener is set, scaled to the output size and handed over as I420 or
// B, G, R, A. When the output is the picture at its own size in I420,
// turned by mirrors at most (a camera published at its capture size without
// effects), a YUV picture is handed over from its own planes, turned there,
// and a 32-bit one is converted straight to I420 and turned there; either
// way the 32-bit picture is shaped only for a window. Always available.
//
// Threads: pictures arrive on the pipeline's capture or decode thread,
// settings on its message loop. The setters write under `settings_mutex_`
// and each picture starts from a copy of them; the window and back buffer
// are changed and drawn under `render_mutex_`. Everything else belongs to
// the picture thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CZVMAbstractVideoPreprocessor.h"
#include "common/CPictureLayout.h"
#include "gdiplus.h"

class CZVMGDIPlusPreprocessor : public CZVMAbstractVideoPreprocessor {
public:
    CZVMGDIPlusPreprocessor();
    ~CZVMGDIPlusPreprocessor() override;
    CZVMGDIPlusPreprocessor(const CZVMGDIPlusPreprocessor&) = delete;
    CZVMGDIPlusPreprocessor& operator=(const CZVMGDIPlusPreprocessor&) = delete;

    int processFrame(const uint8_t* data, int width, int height, int input_format,
                     int output_format, bool render, bool beauty) override;
    int processConvertedFrame(const uint8_t* data, const uint8_t* bgra, int width, int height,
                              int input_format, int output_format, bool render,
                              bool beauty) override;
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

    // The GDI+ rotate-flip value for a render rotation, a left-right mirror
    // and an upside-down flag.
    static gdiplus::RotateFlipType RotateFlipFor(int degrees, bool mirror, bool upside_down);
    // The current value (for the tests).
    gdiplus::RotateFlipType rotateFlip();

private:
    struct Settings {
        int render_mode = kZVRenderModeFit;
        int render_rotation = 0;
        bool render_mirror = false;       // left to right
        bool render_upside_down = false;  // top to bottom
        gdiplus::RotateFlipType rotate_flip = gdiplus::RotateNoneFlipNone;
        bool crop_on = false;
        gdiplus::Rect crop;
        int beauty_style = -1;
        int beauty_level = 0;
        int whiteness_level = 0;
        int sharpness_level = 0;
        int output_width = 0;
        int output_height = 0;
        bool output_mirror = false;       // stored only
        bool output_upside_down = false;  // stored only
        int output_rotation = 0;          // stored only
        CZVIVideoPreprocessorListener* listener = nullptr;
    };

    Settings settingsCopy();
    // `converted`: the picture in B, G, R, A already, or null.
    int process(const uint8_t* data, const uint8_t* converted, int width, int height,
                int input_format, int output_format, bool beauty);
    bool convertInput(const uint8_t* data, const uint8_t* converted, int width, int height,
                      int input_format);
    bool drawsToWindow();
    // True when the listener gets the picture at its own size in I420,
    // turned by the rotate-flip's mirrors at most and with no effect on it:
    // then it is turned in I420, and no 32-bit picture is shaped for it.
    bool outputIsTheInputTurned(const Settings& settings, int width, int height, int output_format,
                                bool beautify);
    // The mirrors a rotate-flip that keeps the sides amounts to.
    struct Turn {
        bool mirror = false;       // left to right
        bool upside_down = false;  // top to bottom
    };
    static Turn TurnOf(gdiplus::RotateFlipType rotate_flip);
    // The picture when it goes to the listener only, turned in I420.
    int handOverOnly(const Settings& settings, const uint8_t* data, const uint8_t* converted,
                     int width, int height, int input_format);
    void handOverTurned(const Settings& settings, const uint8_t* bgra, int width, int height);
    // From the planes of a layout picture_layout::HasI420Planes takes.
    void handOverPlanes(const Settings& settings, const uint8_t* data, int width, int height,
                        int input_format);
    void applyBeauty(const Settings& settings, int width, int height);
    std::unique_ptr<gdiplus::Bitmap> shapePicture(const Settings& settings, int width, int height);
    void render(const Settings& settings, const gdiplus::Bitmap& picture);
    void handOver(const Settings& settings, const gdiplus::Bitmap& picture, int output_format);

    uintptr_t gdiplus_token_ = 0;

    std::mutex settings_mutex_;
    Settings settings_;  // guarded by settings_mutex_

    std::mutex render_mutex_;  // guards the four below
    HWND window_ = 0;
    std::unique_ptr<gdiplus::Bitmap> back_buffer_;
    bool repaint_bars_ = true;
    int last_width_ = 0;
    int last_height_ = 0;

    // Picture thread only.
    std::vector<uint8_t> work_;  // width * height * 4, B, G, R, A
    bool input_had_alpha_ = false;
    picture_layout::OutputBuffer output_;
};
