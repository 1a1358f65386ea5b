#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "GlimrTypes.h"
#include "KmnConfig.h"
#include "kmn.h"

namespace kmn {

// A frame in the engine's layout 6: NV12, the Y plane packed (width bytes a
// row), the interleaved U and V plane right behind it.
struct EngineFrame {
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int rotation = 0;  // degrees
};

// The calls into the inference engine: the run mode, the engine contexts,
// the segmentation and gesture models, one segmentation and one gesture
// recognition per call, and the engine's error codes turned into the
// binding's results (KmnResult) with one log line each.
//
// Set-up runs on the thread that drives the recogniser; the per-frame calls
// run on the inference thread and touch only the handle of their own task,
// which the set-up made before any task was posted.
class KmnCore {
public:
    KmnCore();
    ~KmnCore();
    KmnCore(const KmnCore&) = delete;
    KmnCore& operator=(const KmnCore&) = delete;

    // Starts the task's engine context and creates its model, once.
    int32_t Setup(const KmnConfig& config, int task);
    // The first run mode of the platform's candidates that the engine
    // supports (selector 0: for segmentation; else for a generic model);
    // -1 when none is.
    int isSupport(int platformType, int selector);
    int32_t humanSegment(const EngineFrame& frame, grimg::HumanSegmentResult* result, int argument);
    int32_t HandGestureProcess(const EngineFrame& frame, grimg::HandGestureResult* result,
                               int argument);
    // Destroys the models and the contexts that exist, in that order.
    void release();

    // 0 for code 0; otherwise logs the call's name and code and gives -1.
    static int32_t TranslateKmnCode(const char* name, int code);
    static const char* platformName(int platformType);
    static const char* runModeName(int mode);

private:
    int32_t init(int device, int mode, KMNContext* context);
    int32_t createHumanSegment(const std::string& modelPath, int mode);
    int32_t createGestureRecognizor(const KmnConfig& config, int mode);

    KMNHumanSegmentHandle segmenter_ = nullptr;
    KMNContext segmentContext_ = nullptr;
    KMNContext gestureContext_ = nullptr;
    KMNGestureRecognizorHandle recognizer_ = nullptr;
    // Label text of the engine to gesture code; built before any task runs
    // and only read after.
    std::unordered_map<std::string, int32_t> labels_;
};

// The engine's log function: level 3 reaches the SDK's log as an error.
void KmnLog(int level, const char* text);

}  // namespace kmn
