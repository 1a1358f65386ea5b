// The OpenGL back end of the video preprocessor: a locked front over
// CFilterManage, which does the GL work on the thread that delivers each
// picture. Available when the machine's OpenGL is 2.0 or newer (checked
// once per process). After release the back end is inert: pictures are
// accepted (0) and nothing is done.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "CZVMAbstractVideoPreprocessor.h"

class CFilterManage;
struct ZVSWaterMark;

class CZVMOpenGLPreprocessor : public CZVMAbstractVideoPreprocessor {
public:
    CZVMOpenGLPreprocessor();
    ~CZVMOpenGLPreprocessor() override;
    CZVMOpenGLPreprocessor(const CZVMOpenGLPreprocessor&) = delete;
    CZVMOpenGLPreprocessor& operator=(const CZVMOpenGLPreprocessor&) = delete;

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

    // Fills the render window with the colour (each 0..1).
    void setRenderFillColor(float red, float green, float blue);
    // The filter manager, for the tests (null after release).
    CFilterManage* filterManager() { return manager_.get(); }

    // Sides beyond this are refused, of pictures and of the output: no
    // texture of this back end is larger.
    static constexpr int kMaxSide = 8192;

private:
    std::unique_ptr<CFilterManage> manager_;
    std::unique_ptr<ZVSWaterMark> watermark_;
    std::recursive_mutex lock_;
    const bool available_;
};
