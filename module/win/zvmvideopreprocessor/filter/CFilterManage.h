// The GL side of the OpenGL back end: its context, the filter chain (colour
// swap, crop, beauty, watermark, output), the upload of each picture into a
// texture, the read-back and conversion of the output picture. All GL work
// runs on the thread that delivers pictures; setters that touch GL objects
// post a task that the next picture runs first. Owned by
// CZVMOpenGLPreprocessor, whose lock serialises every call except
// setOutputFrameSize, setOutputRotate and setCrop, which write atomic
// fields.
#pragma once

#include <GL/glew.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "CZVMAbstractVideoPreprocessor.h"
#include "common/COpenGlUtils.h"
#include "filter/CBaseFilter.h"
#include "filter/CGLTaskQueue.h"

class CBeautyInterface;
class CZVCRGBInterChangeFilter;
class CZVCRenderer;
class ZVCGPUWatermarkFilter;
struct ZVSWaterMark;
struct __GLXcontextRec;
struct _XDisplay;

class CFilterManage {
public:
    CFilterManage();
    ~CFilterManage();
    CFilterManage(const CFilterManage&) = delete;
    CFilterManage& operator=(const CFilterManage&) = delete;

    bool Init(int width, int height);
    int InitGL();
    int Draw(const uint8_t* data, int width, int height, int input_format, int output_format,
             bool render, bool beauty);
    void destroyFilter();

    void setRender(HWND window, int width, int height);
    void setRenderMode(int mode) { render_mode_ = mode; }
    void setRenderRotate(int degrees);
    void setBeautyStyle(int style);
    void setBeautyLevel(int level);
    void setWhitenessLevel(int level);
    void setSharpnessLevel(int level);
    void setRenderYMirror(bool mirror);
    void setRenderXMirror(bool mirror);
    void setOutputYMirror(bool mirror);
    void setOutputXMirror(bool mirror);
    void setOutputFrameSize(int width, int height);
    void setOutputRotate(int degrees);
    void setCrop(int x, int y, int width, int height);
    void setListener(CZVIVideoPreprocessorListener* listener) { listener_ = listener; }
    // Null removes the watermark; the record must live until the next
    // picture has run the task (the back end owns it).
    void setWaterMark(ZVSWaterMark* record);

    // What the tests look at.
    int processingWidth() const { return processing_width_; }
    int processingHeight() const { return processing_height_; }
    int outputWidth() const { return output_width_; }
    int outputHeight() const { return output_height_; }
    const CZVCRGBInterChangeFilter* colourSwapFilter() const { return swap_filter_.get(); }
    const CBaseFilter* cropFilter() const { return crop_filter_.get(); }
    const ZVCGPUWatermarkFilter* watermarkFilter() const { return watermark_filter_.get(); }
    const CBeautyInterface* beautyFilter() const { return beauty_filter_.get(); }
    HWND renderWindow() const { return render_window_; }

private:
    // An I420 output gets four bytes beyond its planes, as callers expect.
    static constexpr int kI420Slack = 4;

    bool InitGLContext(bool create);
    bool InitFilter();
    void UninitFilter();
    int Upload(const uint8_t* data, int width, int height, int input_format);
    void createRGBInterChangeFilter(int width, int height);
    void createCrop();
    // Makes the filter of the style when there is none (none for unknown
    // styles) and brings it to the size; false when it failed to initialise.
    bool createBeautyFilter(int width, int height, int style);
    void destroyBeautyFilter();
    void createRenderer();
    void createWaterMarkFilter(ZVSWaterMark* record);
    void resizeOutput();
    void applyOutputSize(int width, int height);
    int outputBytes(int format) const;
    // Draws the output picture and hands it over; the texture it leaves.
    int Output(const uint8_t* data, int width, int height, int input_format, int output_format,
               int texture);
    bool makeShareContext();

    int glut_window_id_ = -1;
    HWND hidden_window_ = 0;
    std::unique_ptr<CBeautyInterface> beauty_filter_;
    std::unique_ptr<CBaseFilter> crop_filter_;
    std::unique_ptr<CBaseFilter> output_filter_;
    std::unique_ptr<CZVCRGBInterChangeFilter> swap_filter_;
    std::unique_ptr<ZVCGPUWatermarkFilter> watermark_filter_;
    CZVIVideoPreprocessorListener* listener_ = nullptr;

    int beauty_level_ = 0;
    int whiteness_level_ = 0;
    int sharpness_level_ = 0;
    int beauty_style_ = 0;
    bool output_x_flip_ = false;
    bool output_y_mirror_ = false;
    bool render_x_flip_ = false;
    bool render_y_mirror_ = false;
    int render_rotate_ = 0;
    bool swap_red_blue_ = false;
    int render_mode_ = kZVRenderModeFit;

    std::vector<uint8_t> conversion_;
    std::vector<uint8_t> read_back_;
    std::vector<uint8_t> output_;
    int output_buffer_format_ = -1;

    HWND render_window_ = 0;
    int render_width_ = 0;
    int render_height_ = 0;
    int input_width_ = 0;
    int input_height_ = 0;
    int processing_width_ = 0;
    int processing_height_ = 0;
    // Written by setOutputFrameSize and setOutputRotate without the back
    // end's lock; the picture thread reads whole values.
    std::atomic<int> output_width_{0};
    std::atomic<int> output_height_{0};
    std::atomic<bool> output_size_explicit_{false};
    std::atomic<int> output_rotate_{0};
    // Written by setCrop without the back end's lock.
    std::atomic<int> crop_x_{-1}, crop_y_{-1}, crop_width_{-1}, crop_height_{-1};

    std::unique_ptr<CZVCRenderer> renderer_;
    std::unique_ptr<ZVSFrameBuffer> output_frame_buffer_;
    GLuint output_texture_ = 0;
    std::unique_ptr<ZVSFrameBuffer> upload_texture_;
    CGLTaskQueue tasks_;

    // The context the chain works on, with what made it current, for a
    // teardown from another thread.
    __GLXcontextRec* stored_context_ = nullptr;
    _XDisplay* stored_display_ = nullptr;
    unsigned long stored_drawable_ = 0;
    __GLXcontextRec* share_context_ = nullptr;
    bool gl_ready_ = false;
};
