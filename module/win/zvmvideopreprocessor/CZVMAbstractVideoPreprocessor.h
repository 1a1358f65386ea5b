// The video preprocessor's back-end interface and its listener. A back end
// converts each picture, draws the preview into the host window and, when
// a listener is set, hands the processed picture back synchronously,
// inside processFrame, on the thread that delivered it. Slot order is kept
// as the pipeline objects and the back ends know it.
#pragma once

#include <cstdint>

#include "zv_win_types.h"

// Picture layouts passed between the sources, the pipeline objects and the
// preprocessors (input and output formats of processFrame).
enum ZVEPixelFormat : int {
    kZVPixelNone = -1,     // as an output format: no output picture
    kZVPixelTexture = 0,   // as an output format: a GL texture
    kZVPixelI420 = 1,      // Y, U, V planes, chroma halved both ways
    kZVPixelNV12 = 2,      // Y plane, interleaved U, V
    kZVPixelNV21 = 3,      // Y plane, interleaved V, U
    kZVPixelRGB24 = 4,     // R, G, B bytes (also any unknown code)
    kZVPixelYUY2 = 5,      // packed 4:2:2
    kZVPixelRGBA32 = 6,    // R, G, B, A bytes
    kZVPixelBGR24 = 7,     // B, G, R bytes
    kZVPixelBGRA32 = 8,    // B, G, R, A (or X) bytes
    kZVPixelBGR24Alt = 9,  // B, G, R bytes
    kZVPixelYV12 = 10,     // Y plane, then V, then U
};

// Render modes: 1 covers the render rectangle, cutting the overflow evenly;
// 2 fits the whole picture, centred, with bars.
enum ZVEPreprocessorRenderMode : int {
    kZVRenderModeFill = 1,
    kZVRenderModeFit = 2,
};

// Preprocessor kinds, the facade's codes of the back ends.
enum ZVEPreprocessorKind : int {
    kZVPreprocessorOpenGL = 1,
    kZVPreprocessorDirect3D = 2,
    kZVPreprocessorGDIPlus = 3,
};

class CZVIVideoPreprocessorListener {
public:
    virtual ~CZVIVideoPreprocessorListener() = default;
    virtual int onPreprocessorEvent(int event, int value) = 0;
    // `data` belongs to the back end and is valid only during the call;
    // `time_ms` is the wall clock when the picture was ready.
    virtual void onProcessedFrame(const uint8_t* data, int width, int height, int format,
                                  int64_t time_ms) = 0;
    virtual void onProcessedTexture(unsigned int texture, int width, int height,
                                    int64_t time_ms) = 0;
};

class CZVMAbstractVideoPreprocessor {
public:
    virtual ~CZVMAbstractVideoPreprocessor() = default;
    // 0 done, -1 refused.
    virtual int processFrame(const uint8_t* data, int width, int height, int input_format,
                             int output_format, bool render, bool beauty) = 0;
    virtual void setRender(HWND window, int width, int height, int x, int y) = 0;
    virtual int initRenderContext() = 0;
    virtual void setRenderMode(int mode) = 0;
    virtual void setRenderRotate(int degrees) = 0;
    // Path of an image file (null removes the watermark); position and
    // width as fractions of the picture.
    virtual void setWaterMark(const char* path, float x, float y, float width) = 0;
    virtual void setBeautyStyle(int style) = 0;
    virtual void setBeautyLevel(int level) = 0;
    virtual void setWhitenessLevel(int level) = 0;
    virtual void setSharpnessLevel(int level) = 0;
    // Y mirror: left to right; X mirror: upside down.
    virtual void setRenderYMirror(bool mirror) = 0;
    virtual void setRenderXMirror(bool mirror) = 0;
    virtual void setOutputYMirror(bool mirror) = 0;
    virtual void setOutputXMirror(bool mirror) = 0;
    virtual void setOutputFrameSize(int width, int height) = 0;
    virtual void setOutputRotate(int degrees) = 0;
    virtual void setCrop(int x, int y, int width, int height) = 0;
    // Null clears; the caller keeps ownership.
    virtual void setListener(CZVIVideoPreprocessorListener* listener) = 0;
    virtual bool isAvailable() = 0;
    // Frees every graphics resource; the object stays.
    virtual void release() = 0;
    // processFrame for a picture whose B, G, R, A conversion the caller made
    // already (`bgra`: width * height pixels, as ToBGRA in
    // common/CPictureLayout.h gives them, read only during the call): a
    // back end that converts on the CPU takes it instead of converting
    // again. The rest read the picture itself.
    virtual int processConvertedFrame(const uint8_t* data, const uint8_t*, int width, int height,
                                      int input_format, int output_format, bool render,
                                      bool beauty) {
        return processFrame(data, width, height, input_format, output_format, render, beauty);
    }
};
