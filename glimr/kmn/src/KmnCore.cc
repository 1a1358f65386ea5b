/*
 * Wraps the inference engine's C interface. Setup picks a run mode for the platform from
 * kCandidates, starts one engine context per task, and creates the segmenter or gesture recognizer
 * on that context. humanSegment and HandGestureProcess each run one frame through those handles,
 * and release destroys the handles before their contexts. Non-zero engine codes pass through
 * TranslateKmnCode, which logs them and collapses them to -1, and callers map that to the
 * binding's result codes. Setup must succeed for a task before its process call, since that call
 * hands the handle straight to the engine.
 */
#include "KmnCore.h"

#include <algorithm>
#include <cstring>

#include "quillon/Logger.h"

namespace kmn {

namespace {

// Pairs one engine label string with its SDK gesture code; the constructor loads all of them into
// labels_, which is searched by text.
struct Label {
    const char* text;
    int32_t gesture;
};

// The engine's labels and the gesture codes the SDK gives them.
constexpr Label kLabels[] = {
    {"qheart", 17}, {"palm", 18}, {"yeah", 19}, {"fist", 20},  {"point", 21},  {"loveyou", 22},
    {"good", 23},   {"ok", 24},   {"rock", 25}, {"six", 26},   {"middle", 27}, {"three", 28},
    {"four", 29},   {"diss", 30}, {"gun", 31},  {"pinky", 32},
};

// Indexed by platform type 0 to 6; platformName checks the range first.
constexpr const char* kPlatformNames[] = {"CPU_DESKTOP", "Cuda",   "D3D",  "CPU_MOBILE",
                                          "OpenCL",      "OpenGL", "Metal"};

// Run modes -2 to 18, the engine's numbers.
constexpr const char* kRunModeNames[] = {
    "KMNRUNNINGMODE_INT8_DEFAULT", "KMNRUNNINGMODE_DEFAULT",     "KMNRUNNINGMODE_C",
    "KMNRUNNINGMODE_NEON",         "KMNRUNNINGMODE_AVX",         "KMNRUNNINGMODE_METAL_FP32",
    "KMNRUNNINGMODE_METAL_FP16",   "KMNRUNNINGMODE_OPENCL_FP32", "KMNRUNNINGMODE_OPENCL_FP16",
    "KMNRUNNINGMODE_OPENGL",       "KMNRUNNINGMODE_CUDA_FP32",   "KMNRUNNINGMODE_CUDA_FP16",
    "KMNRUNNINGMODE_TRT",          "KMNRUNNINGMODE_OPENVINO",    "KMNRUNNINGMODE_D3D_FP32",
    "KMNRUNNINGMODE_D3D_FP16",     "KMNRUNNINGMODE_C_INT8",      "KMNRUNNINGMODE_AVX2_INT8",
    "KMNRUNNINGMODE_NEON_INT8",    "KMNRUNNINGMODE_OPENGL_FP32", "KMNRUNNINGMODE_OPENGL_FP16",
};
// A mode's index into kRunModeNames is the mode minus this value: mode -2 is entry 0, and mode 12
// is entry 14, D3D_FP32.
constexpr int kFirstRunMode = -2;

// Candidate run modes per platform type, in the order they are tried; the
// CPU platforms take theirs without asking.
struct Candidates {
    // Only the first count entries of modes are read.
    int count;
    int modes[3];
    // When false, the first mode is taken without asking the engine.
    bool ask;
};
// Indexed by platform type in kPlatformNames order; Cuda has no candidates, so isSupport returns
// KMNRUNNINGMODE_DEFAULT for it.
constexpr Candidates kCandidates[] = {
    {1, {KMNRUNNINGMODE_AVX}, false},  // CPU_DESKTOP
    {0, {}, true},                     // Cuda
    {3, {KMNRUNNINGMODE_D3D_FP32, KMNRUNNINGMODE_D3D_FP16, KMNRUNNINGMODE_AVX}, true},  // D3D
    {1, {KMNRUNNINGMODE_NEON}, false},  // CPU_MOBILE
    {3, {KMNRUNNINGMODE_OPENCL_FP32, KMNRUNNINGMODE_OPENCL_FP16, KMNRUNNINGMODE_NEON}, true},
    {2, {KMNRUNNINGMODE_OPENGL, KMNRUNNINGMODE_NEON}, true},  // OpenGL
    {3, {KMNRUNNINGMODE_METAL_FP32, KMNRUNNINGMODE_METAL_FP16, KMNRUNNINGMODE_AVX}, true},
};

// Segmentation has its own support query, which returns 0 when supported; other selectors use the
// general query, and its out value starts at 0, so anything it leaves unwritten reads as
// unsupported.
bool modeSupported(int mode, int selector) {
    if (selector == kTaskHumanSegment)
        return KMNHumanSegmentConfirmIsSupport(mode) == 0;
    int supported = 0;
    KMNIsSupportModelRunningMode(mode, &supported);
    return supported != 0;
}

}  // namespace

// Only level 3 messages from the engine are logged, as errors; a null text is logged as empty.
void KmnLog(int level, const char* text) {
    if (level == 3)
        QLN_LOGE("KmnLog %s", text != nullptr ? text : "");
}

KmnCore::KmnCore() {
    for (const Label& label : kLabels)
        labels_.emplace(label.text, label.gesture);
    // The log callback is registered when the core is built, before any context is started.
    KMNSetLogFuncSimple(KmnLog);
}

KmnCore::~KmnCore() {
    release();
}

const char* KmnCore::platformName(int platformType) {
    if (platformType < 0 || platformType >= int(std::size(kPlatformNames)))
        return "unknown";
    return kPlatformNames[platformType];
}

const char* KmnCore::runModeName(int mode) {
    // An out-of-range mode gives "unknown" instead of reading past the table.
    const int index = mode - kFirstRunMode;
    if (index < 0 || index >= int(std::size(kRunModeNames)))
        return "unknown";
    return kRunModeNames[index];
}

// Every failure collapses to -1, so callers learn only success or failure; the engine's own code
// appears only in the log.
int32_t KmnCore::TranslateKmnCode(const char* name, int code) {
    if (code == 0)
        return 0;
    QLN_LOGE("TranslateKmnCode %s code %d", name, code);
    return -1;
}

// Tries the platform's candidates in order and returns the first one the engine accepts. On D3D,
// if FP32 is refused and FP16 accepted, FP16 is returned. If both are refused, AVX is asked too,
// and DEFAULT is returned if it is also refused. Unknown platform types give DEFAULT as well.
int KmnCore::isSupport(int platformType, int selector) {
    if (platformType < 0 || platformType >= int(std::size(kCandidates)))
        return KMNRUNNINGMODE_DEFAULT;
    const Candidates& candidates = kCandidates[platformType];
    for (int i = 0; i < candidates.count; ++i) {
        if (!candidates.ask || modeSupported(candidates.modes[i], selector))
            return candidates.modes[i];
    }
    return KMNRUNNINGMODE_DEFAULT;
}

// Each task gets its own context, started with device 0; init and the create calls return early
// when their handle already exists, so repeating Setup keeps the first objects.
int32_t KmnCore::Setup(const KmnConfig& config, int task) {
    const int mode = isSupport(config.platformType, task);
    QLN_LOGD("InitContext kmn_business = %d, glimr_run_mode = %s, kmn_run_mode = %s", task,
             platformName(config.platformType), runModeName(mode));
    KMNContext* context = task == kTaskHumanSegment ? &segmentContext_ : &gestureContext_;
    // A context that fails to start returns its code before any model is loaded.
    if (const int32_t started = init(0, mode, context))
        return started;
    if (task == kTaskHumanSegment)
        return segmenter_ != nullptr ? kKmnOk : createHumanSegment(config.segmentModelPath, mode);
    if (recognizer_ != nullptr)
        return kKmnOk;
    return createGestureRecognizor(config, mode);
}

int32_t KmnCore::init(int device, int mode, KMNContext* context) {
    if (*context != nullptr)
        return kKmnOk;
    // Modes with no parameter call of their own start from a zeroed one.
    KMNInitParam param;
    std::memset(&param, 0, sizeof param);
    int32_t fetched = 0;
    // GPU parameters are fetched for OpenCL, OpenGL and D3D modes; the Metal, CUDA, TensorRT and
    // OpenVINO cases keep the zeroed struct; every other mode, DEFAULT included, fetches CPU
    // parameters.
    switch (mode) {
        case KMNRUNNINGMODE_OPENCL_FP32:
        case KMNRUNNINGMODE_OPENCL_FP16:
            fetched =
                TranslateKmnCode("KMNGetInitParam4OpenCL", KMNGetInitParam4OpenCL(device, &param));
            break;
        case KMNRUNNINGMODE_OPENGL:
            fetched =
                TranslateKmnCode("KMNGetInitParam4OpenGL", KMNGetInitParam4OpenGL(device, &param));
            break;
        case KMNRUNNINGMODE_D3D_FP32:
        case KMNRUNNINGMODE_D3D_FP16:
            fetched = TranslateKmnCode("KMNGetInitParam4D3D",
                                       KMNGetInitParam4D3D(device, nullptr, nullptr, &param));
            break;
        case KMNRUNNINGMODE_METAL_FP32:
        case KMNRUNNINGMODE_METAL_FP16:
        case KMNRUNNINGMODE_CUDA_FP32:
        case KMNRUNNINGMODE_CUDA_FP16:
        case KMNRUNNINGMODE_TRT:
        case KMNRUNNINGMODE_OPENVINO:
            break;
        default:
            fetched = TranslateKmnCode("KMNGetInitParam4CPU", KMNGetInitParam4CPU(device, &param));
            break;
    }
    if (fetched != 0)
        return kKmnEngineStartFailed;
    // Clearing the context on a failed start lets the next Setup try again instead of returning
    // early on a stale handle.
    if (TranslateKmnCode("KMNInitialize", KMNInitialize(&param, context)) != 0) {
        *context = nullptr;
        return kKmnEngineStartFailed;
    }
    // A context that cannot be limited to one task stays: release ends it.
    if (TranslateKmnCode("KMNSetParallelTaskCount", KMNSetParallelTaskCount(*context, 1)) != 0)
        return kKmnEngineStartFailed;
    return kKmnOk;
}

int32_t KmnCore::createHumanSegment(const std::string& modelPath, int mode) {
    const int code = KMNHumanSegmentCreate(segmentContext_, modelPath.c_str(), mode, &segmenter_);
    if (TranslateKmnCode("KMNHumanSegmentCreate", code) != 0) {
        // Clearing the handle on failure lets a later Setup load the model again.
        segmenter_ = nullptr;
        return kKmnSegmentModelFailed;
    }
    return kKmnOk;
}

int32_t KmnCore::createGestureRecognizor(const KmnConfig& config, int mode) {
    const int code = KMNGestureRecognizorCreate(gestureContext_, config.gestureModelPath.c_str(), 1,
                                                mode, &recognizer_);
    if (TranslateKmnCode("KMNGestureRecognizorCreate", code) != 0) {
        // As with the segmenter, a cleared handle lets a later Setup retry the model.
        recognizer_ = nullptr;
        return kKmnGestureModelFailed;
    }
    const int threshold =
        KMNGestureRecognizoSetScoreThreshold(recognizer_, config.gestureScoreThreshold);
    if (TranslateKmnCode("KMNGestureRecognizoSetScoreThreshold", threshold) == 0)
        QLN_LOGD("KMNGestureRecognizoSetScoreThreshold score = %lf",
                 double(config.gestureScoreThreshold));
    // A threshold the engine refuses leaves its own: gestures still run.
    return kKmnOk;
}

int32_t KmnCore::humanSegment(const EngineFrame& frame, grimg::HumanSegmentResult* result,
                              int /*argument*/) {
    // Only rotations 0 and 90 are run, with 90 passed to the engine as -90. Any other rotation
    // leaves the mask as it was and reports failure, while hasForeground is still computed from
    // whatever mask the result holds.
    int code = kKmnUnsupportedRotation;
    if (frame.rotation == 0 || frame.rotation == 90) {
        result->width = float(frame.width);
        result->height = float(frame.height);
        // One float per pixel; the mask is sized to the frame before the engine writes into it.
        result->mask.resize(size_t(frame.width) * size_t(frame.height));
        code = KMNHumanSegmentProcess(segmenter_, frame.pixels, frame.width, frame.height,
                                      KMN_PIXEL_FORMAT_NV12, frame.rotation == 0 ? 0 : -90,
                                      result->mask.data());
    }
    result->hasForeground = std::any_of(result->mask.begin(), result->mask.end(),
                                        [](float value) { return value > 0; });
    // A non-zero engine code or the rotation code becomes kKmnSegmentFailed; the engine's code is
    // not logged here.
    return code != 0 ? kKmnSegmentFailed : kKmnOk;
}

int32_t KmnCore::HandGestureProcess(const EngineFrame& frame, grimg::HandGestureResult* result,
                                    int argument) {
    *result = grimg::HandGestureResult();
    // The result is reset first, so any early return leaves valid false with only the picture size
    // set.
    result->pictureWidth = float(frame.width);
    result->pictureHeight = float(frame.height);
    const int processed = KMNGestureRecognizorProcess(
        recognizer_, frame.pixels, frame.width, frame.height, KMN_PIXEL_FORMAT_NV12, argument);
    if (TranslateKmnCode("KMNGestureRecognizorProcess", processed) != 0)
        return kKmnGestureFailed;
    // A failed rectangle call, or a rectangle of zero width or height, counts as no hand: success
    // with valid false.
    int32_t rect[4] = {0, 0, 0, 0};
    if (TranslateKmnCode("KMNGestureRecognizorGetRect",
                         KMNGestureRecognizorGetRect(recognizer_, rect)) != 0 ||
        rect[2] == 0 || rect[3] == 0)
        return kKmnOk;
    // The engine's rectangle is (y, x, width, height).
    result->valid = true;
    // gestureType starts unknown, so a failed label call leaves a valid box of unknown type.
    result->gestureType = grimg::kGRGestureUnknown;
    result->boxX = float(rect[1]);
    result->boxY = float(rect[0]);
    result->boxWidth = float(rect[2]);
    result->boxHeight = float(rect[3]);
    // The last byte stays 0 whatever the engine writes.
    char label[KMN_LABEL_BYTES] = {0};
    double score = 0;
    const int labelled = KMNGestureRecognizorGetGestureLabelInfo(recognizer_, label, &score);
    if (TranslateKmnCode("KMNGestureRecognizorGetGestureLabel", labelled) != 0)
        return kKmnOk;
    label[sizeof label - 1] = '\0';
    auto known = labels_.find(label);
    // A label not in the table invalidates the whole result, box included.
    if (known == labels_.end())
        result->valid = false;
    else
        result->gestureType = known->second;
    QLN_LOGD("KMNGestureRecognizorGetGestureLabelInfo label = %s, score = %lf", label, score);
    return kKmnOk;
}

// Handles are destroyed before the contexts they were created on, and each pointer is cleared, so
// a repeated call, such as the destructor's after an explicit release, does nothing more.
void KmnCore::release() {
    if (segmenter_ != nullptr) {
        KMNHumanSegmentDestroy(segmenter_);
        segmenter_ = nullptr;
    }
    if (recognizer_ != nullptr) {
        KMNGestureRecognizorDestroy(recognizer_);
        recognizer_ = nullptr;
    }
    if (segmentContext_ != nullptr) {
        KMNUninitialize(segmentContext_);
        segmentContext_ = nullptr;
    }
    if (gestureContext_ != nullptr) {
        KMNUninitialize(gestureContext_);
        gestureContext_ = nullptr;
    }
}

}  // namespace kmn
