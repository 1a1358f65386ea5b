// The video preprocessor facade: picks the first back end of its
// preference list that works on this machine and forwards every operation
// to it. Without a back end (before a selection, or after one that found
// nothing) every forward is skipped and pictures are dropped without error.
//
// No lock and no thread: the pipeline selects on its message loop before it
// installs the listener, then pictures arrive from its capture or decode
// thread and settings from its loop; the back end serialises those itself.
#pragma once

#include <memory>
#include <vector>

#include "CZVMAbstractVideoPreprocessor.h"

class CZVMVideoPreprocessor : public CZVIVideoPreprocessorListener {
public:
    CZVMVideoPreprocessor() = default;
    ~CZVMVideoPreprocessor() override;
    CZVMVideoPreprocessor(const CZVMVideoPreprocessor&) = delete;
    CZVMVideoPreprocessor& operator=(const CZVMVideoPreprocessor&) = delete;

    int onPreprocessorEvent(int event, int value) override;
    // Pictures handed back by another preprocessor go through this one's
    // back end with input and output in the same format, rendered, without
    // beauty.
    void onProcessedFrame(const uint8_t* data, int width, int height, int format,
                          int64_t time_ms) override;
    void onProcessedTexture(unsigned int texture, int width, int height, int64_t time_ms) override;

    virtual void setListener(CZVIVideoPreprocessorListener* listener);
    // The per-picture entry: rendered, with beauty. Always 0.
    virtual int onCaptureVideo(const uint8_t* data, int width, int height, int input_format,
                               int output_format);
    // The same for a picture the caller converted to B, G, R, A already, as
    // the back ends' own conversion would (`bgra`, read only during the
    // call): the picture is converted once for the host and the back end.
    virtual int onCaptureConvertedVideo(const uint8_t* data, const uint8_t* bgra, int width,
                                        int height, int input_format, int output_format);
    virtual int initRenderContext();
    virtual void setRenderMode(int mode);
    virtual void setRenderRotate(int degrees);
    virtual void setWaterMark(const char* path, float x, float y, float width);
    virtual void setBeautyStyle(int style);
    virtual void setBeautyLevel(int level);
    virtual void setWhitenessLevel(int level);
    virtual void setSharpnessLevel(int level);
    virtual void setRenderYMirror(bool mirror);
    virtual void setRenderXMirror(bool mirror);
    // No back end has a counterpart.
    virtual void setRenderOffset(int first, int second);
    virtual void setOutputYMirror(bool mirror);
    virtual void setOutputXMirror(bool mirror);
    virtual void setOutputFrameSize(int width, int height);
    virtual void setOutputRotate(int degrees);
    virtual void setCrop(int x, int y, int width, int height);
    // Re-targets the back end to another window or size.
    virtual void setRender(HWND window, int width, int height, int x, int y);
    // False without a back end.
    virtual bool isAvailable();
    virtual void release();

    // The preference list becomes GDI+, OpenGL, Direct3D 11; the argument
    // is not read.
    void setPreprocessorOrder(int unused);
    // Creates back ends of the listed kinds in order until one is
    // available; true when one is held. A second call with a back end held
    // returns true at once.
    bool selectPreprocessor(HWND window, RECT rect);

    // Which kind the held back end is (0: none); for the pipeline's log and
    // the tests.
    int selectedKind() const { return selected_kind_; }

private:
    bool ready_ = false;
    std::shared_ptr<CZVMAbstractVideoPreprocessor> backend_;
    std::vector<int> order_;
    int selected_kind_ = 0;
};
