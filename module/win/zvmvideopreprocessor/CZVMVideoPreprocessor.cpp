/*
 * Forwards every preprocessor call to one back end picked at selection time, and drops the call
 * when none is held. setPreprocessorOrder fills the preference list; selectPreprocessor then
 * creates each listed kind in turn, points it at the window and rectangle, and keeps the first
 * that reports itself available. Until a selection succeeds, backend_ is null, so each forward is
 * skipped and returns 0 or false. Pictures enter through onCaptureVideo, onCaptureConvertedVideo
 * or, from another preprocessor, onProcessedFrame. The first picture through either capture entry
 * may leave a diagnostic line. setPreprocessorOrder has to run before selection, because with an
 * empty order_ the loop creates nothing and selection fails.
 */
#include "CZVMVideoPreprocessor.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "basic/ZVCSettings.h"
#include "d3d/CZVMDXPreprocessor.h"
#include "filter/CZVMOpenGLPreprocessor.h"
#include "gdiplus/CZVMGDIPlusPreprocessor.h"

namespace {

// A fresh back end of `kind`, or null for a kind there is none of.
std::shared_ptr<CZVMAbstractVideoPreprocessor> CreateBackend(int kind) {
    // An unknown kind gives null, and selectPreprocessor skips it.
    switch (kind) {
        case kZVPreprocessorGDIPlus:
            return std::make_shared<CZVMGDIPlusPreprocessor>();
        case kZVPreprocessorOpenGL:
            return std::make_shared<CZVMOpenGLPreprocessor>();
        case kZVPreprocessorDirect3D:
            return std::make_shared<CZVMDXPreprocessor>();
        default:
            return nullptr;
    }
}

// Once per process, and only while the marker file is in the diagnostic
// folder (setting `DiagnosticFolder`, empty: none), the first forwarded
// picture leaves a line in the draw-frame file. Never fails the picture.
std::atomic<bool> g_first_picture_noted{false};

void NoteFirstPicture() {
    // exchange lets only the first caller across all threads go on. If the folder is unset or the
    // marker file is absent, the one chance is still used up and never retried.
    if (g_first_picture_noted.exchange(true))
        return;
    std::string folder = zv_setting_string("DiagnosticFolder", "");
    if (folder.empty())
        return;
    // A folder given as "diag" becomes "diag/", so the file names join onto it.
    if (folder.back() != '/')
        folder += '/';
    struct stat info;
    if (stat((folder + "outlog_direct.txt").c_str(), &info) != 0)
        return;
    FILE* out = fopen((folder + "ZVPreProcessDrawFrame.txt").c_str(), "a");
    if (!out)
        return;
    // The line records 0 as useTs every time.
    fprintf(out, "ZVCCaptureAndEnc::onCaptureVideo: useTs[%ld]\t\n", 0L);
    fclose(out);
}

// right - left without overflow; the back end judges the size.
int Extent(int32_t low, int32_t high) {
    // The subtraction is done in 64 bits: left -2147483648 with right 2147483647 gives 4294967295,
    // clamped to INT32_MAX. A right below its left passes on as a negative extent.
    int64_t extent = int64_t{high} - low;
    if (extent > INT32_MAX)
        return INT32_MAX;
    if (extent < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(extent);
}

}  // namespace

CZVMVideoPreprocessor::~CZVMVideoPreprocessor() = default;

int CZVMVideoPreprocessor::onPreprocessorEvent(int, int) {
    return 0;
}

void CZVMVideoPreprocessor::onProcessedFrame(const uint8_t* data, int width, int height, int format,
                                             int64_t) {
    // The time is dropped, and the picture is not counted for the first-picture note.
    if (backend_)
        backend_->processFrame(data, width, height, format, format, true, false);
}

void CZVMVideoPreprocessor::onProcessedTexture(unsigned int, int, int, int64_t) {}

void CZVMVideoPreprocessor::setListener(CZVIVideoPreprocessorListener* listener) {
    if (backend_)
        backend_->setListener(listener);
}

int CZVMVideoPreprocessor::onCaptureVideo(const uint8_t* data, int width, int height,
                                          int input_format, int output_format) {
    // Returns 0 whether the picture was forwarded or dropped, so the caller can't tell the two
    // apart.
    if (!backend_)
        return 0;
    NoteFirstPicture();
    backend_->processFrame(data, width, height, input_format, output_format, true, true);
    return 0;
}

int CZVMVideoPreprocessor::onCaptureConvertedVideo(const uint8_t* data, const uint8_t* bgra,
                                                   int width, int height, int input_format,
                                                   int output_format) {
    if (!backend_)
        return 0;
    NoteFirstPicture();
    // The back end's processConvertedFrame decides whether bgra is used; the base version ignores
    // it and calls processFrame.
    backend_->processConvertedFrame(data, bgra, width, height, input_format, output_format, true,
                                    true);
    return 0;
}

int CZVMVideoPreprocessor::initRenderContext() {
    return backend_ ? backend_->initRenderContext() : 0;
}

void CZVMVideoPreprocessor::setRenderMode(int mode) {
    if (backend_)
        backend_->setRenderMode(mode);
}

void CZVMVideoPreprocessor::setRenderRotate(int degrees) {
    if (backend_)
        backend_->setRenderRotate(degrees);
}

void CZVMVideoPreprocessor::setWaterMark(const char* path, float x, float y, float width) {
    if (backend_)
        backend_->setWaterMark(path, x, y, width);
}

void CZVMVideoPreprocessor::setBeautyStyle(int style) {
    if (backend_)
        backend_->setBeautyStyle(style);
}

void CZVMVideoPreprocessor::setBeautyLevel(int level) {
    if (backend_)
        backend_->setBeautyLevel(level);
}

void CZVMVideoPreprocessor::setWhitenessLevel(int level) {
    if (backend_)
        backend_->setWhitenessLevel(level);
}

void CZVMVideoPreprocessor::setSharpnessLevel(int level) {
    if (backend_)
        backend_->setSharpnessLevel(level);
}

void CZVMVideoPreprocessor::setRenderYMirror(bool mirror) {
    if (backend_)
        backend_->setRenderYMirror(mirror);
}

void CZVMVideoPreprocessor::setRenderXMirror(bool mirror) {
    if (backend_)
        backend_->setRenderXMirror(mirror);
}

void CZVMVideoPreprocessor::setRenderOffset(int, int) {}

void CZVMVideoPreprocessor::setOutputYMirror(bool mirror) {
    if (backend_)
        backend_->setOutputYMirror(mirror);
}

void CZVMVideoPreprocessor::setOutputXMirror(bool mirror) {
    if (backend_)
        backend_->setOutputXMirror(mirror);
}

void CZVMVideoPreprocessor::setOutputFrameSize(int width, int height) {
    if (backend_)
        backend_->setOutputFrameSize(width, height);
}

void CZVMVideoPreprocessor::setOutputRotate(int degrees) {
    if (backend_)
        backend_->setOutputRotate(degrees);
}

void CZVMVideoPreprocessor::setCrop(int x, int y, int width, int height) {
    if (backend_)
        backend_->setCrop(x, y, width, height);
}

void CZVMVideoPreprocessor::setRender(HWND window, int width, int height, int x, int y) {
    if (backend_)
        backend_->setRender(window, width, height, x, y);
}

bool CZVMVideoPreprocessor::isAvailable() {
    return backend_ ? backend_->isAvailable() : false;
}

void CZVMVideoPreprocessor::release() {
    if (backend_)
        backend_->release();
}

void CZVMVideoPreprocessor::setPreprocessorOrder(int) {
    // Any earlier list is replaced by the same fixed order whatever the argument.
    order_ = {kZVPreprocessorGDIPlus, kZVPreprocessorOpenGL, kZVPreprocessorDirect3D};
}

bool CZVMVideoPreprocessor::selectPreprocessor(HWND window, RECT rect) {
    // A held back end is kept as is: window and rect are not applied to it, and retargeting needs
    // setRender.
    if (backend_)
        return true;
    ready_ = false;
    std::shared_ptr<CZVMAbstractVideoPreprocessor> candidate;
    for (int kind : order_) {
        std::shared_ptr<CZVMAbstractVideoPreprocessor> created = CreateBackend(kind);
        if (!created)
            continue;
        // Each newly created candidate replaces the previous one, which is destroyed once nothing
        // else holds it. After the loop only the last one created remains.
        candidate = std::move(created);
        // Width and height come from the edges and the origin from left and top: rect {10, 20,
        // 650, 500} gives 640 x 480 at (10, 20).
        candidate->setRender(window, Extent(rect.left, rect.right), Extent(rect.top, rect.bottom),
                             rect.left, rect.top);
        // Availability is checked only after setRender has given the candidate its window and
        // size.
        ready_ = candidate->isAvailable();
        if (ready_) {
            selected_kind_ = kind;
            break;
        }
    }
    if (!ready_) {
        // The last unavailable candidate has its listener cleared before it is destroyed on
        // return. backend_ stays null and selected_kind_ keeps its previous value.
        if (candidate)
            candidate->setListener(nullptr);
        return false;
    }
    backend_ = std::move(candidate);
    return ready_;
}
