// The SDK's core object: start-up, input, the per-frame update, render and
// read-back, the effect setters and the recognition calls on one image. The
// resource-root statics are hosts' names for the loaders' record
// (base/GlimrResourceRoot.h), which the SDK's own layers use directly.
#include "Glimr.h"

#include <limits>

#include "BlankTexture.h"
#include "CameraImageRecognizer.h"
#include "FilterManager.h"
#include "FrameBuffer.h"
#include "GlimrResourceRoot.h"
#include "ImagePrefixProcessor.h"
#include "InternalCallBack.h"
#include "ResourceManager.h"
#include "RootRenderChain.h"
#include "TimeTrace.h"
#include "bgfx/bgfx.h"
#include "quillon/Logger.h"

namespace glimr {

namespace {

// Asks the kit to present once the frame is rendered and read back.
constexpr uint32_t kResetFlipAfterRender = 0x4000;
// The older start-up's colour lookup.
const char kDefaultLookup[] = "FilterResource/sh/baixi_lf.png";

// Adds the mean of every 100 laps of the named stopwatch to the profile.
class LapTrace {
public:
    explicit LapTrace(timeutil::TimeTrace& trace, int64_t every = 100)
        : trace_(trace), every_(every) {
        trace_.begin();
    }
    ~LapTrace() { trace_.endCount(every_); }
    LapTrace(const LapTrace&) = delete;
    LapTrace& operator=(const LapTrace&) = delete;

private:
    timeutil::TimeTrace& trace_;
    int64_t every_;
};

// What the kit still holds once the SDK has let go of everything, named for
// the log; empty when it holds nothing.
std::string heldByTheKit() {
    const bgfx::Stats& s = *bgfx::getStats();
    const std::pair<const char*, int> kinds[] = {
        {"textures", s.numTextures},          {"frame buffers", s.numFrameBuffers},
        {"programs", s.numPrograms},          {"shaders", s.numShaders},
        {"uniforms", s.numUniforms},          {"vertex buffers", s.numVertexBuffers},
        {"index buffers", s.numIndexBuffers}, {"dynamic vertex buffers", s.numDynamicVertexBuffers},
    };
    std::string held;
    for (const auto& kind : kinds) {
        if (kind.second != 0)
            held += " " + std::to_string(kind.second) + " " + kind.first;
    }
    return held;
}

// Whether the resource root is the SDK's resources folder: the shaders of
// the chain's fixed stages are there for the back end that runs. Without
// them no pass draws and every picture would come back transparent black,
// so the start-up fails instead, with one line that a host sees even
// without a log delegate. A back end that does not run (the kit refused the
// type asked for) is the kit's failure, not the root's.
bool rootHoldsShaders(bgfx::RendererType::Enum backEnd, const GlimrUserData* userData) {
    if (backEnd == bgfx::RendererType::Count)
        return true;
    for (const std::string& shader : RootRenderChain::fixedStageShaders(userData)) {
        if (shaderFileExists(backEnd, shader))
            continue;
        QLN_LOG_SHOWN(kLogLevelError,
                      "cannot start: the resource root \"%s\" has no %s%s.bin (nor .wmc); set "
                      "the root to the SDK's resources folder",
                      resourceRoot().resourceRoot.c_str(), shaderDirectory(backEnd),
                      shader.c_str());
        return false;
    }
    return true;
}

}  // namespace

Glimr::Glimr() : monitor_(std::make_shared<PerformanceMonitor>()) {}

Glimr::~Glimr() = default;
Glimr::Glimr(const Glimr& other) = default;
Glimr& Glimr::operator=(const Glimr& other) = default;

bool Glimr::hasFailed() const {
    return internalCallback_ != nullptr && internalCallback_->hasFailed();
}

FilterManager* Glimr::pipeline(const char* operation) {
    if (hasFailed()) {
        if (!failureLogged_) {
            QLN_LOGE("%s refused: the graphics kit reported a fatal error, nothing more is drawn",
                     operation);
            failureLogged_ = true;
        }
        return nullptr;
    }
    return filterManager_.get();
}

// ---- start-up --------------------------------------------------------------------

bool Glimr::init(RendererType type, uint32_t width, uint32_t height, GlimrUserData* userData,
                 GlimrCallback* callback) {
    static timeutil::TimeTrace trace("initGlimr", true);
    trace.begin();
    inputWidth_ = int32_t(width);
    inputHeight_ = int32_t(height);
    if (callback != nullptr)
        internalCallback_ = std::make_shared<InternalCallBack>(callback);
    if (userData == nullptr) {
        QLN_LOGE("FATAL ERROR init sdk  GlimrUserData can't not be null");
        return false;
    }
    monitor_->setResolution(int(width), int(height));
    monitor_->setEnable(userData->profileEnabled);
    monitor_->setUserData(userData);
    monitor_->start();
    reserved0_ = userData->reserved0;
    {
        static timeutil::TimeTrace recognizerTrace("initCameraImageRecognizer", true);
        recognizerTrace.begin();
        recognizer_ = std::make_shared<CameraImageRecognizer>();
        recognizer_->init(userData);
        recognizerTrace.end();
    }
    if (!startPipeline(type, 0, width, height, kResetFlipAfterRender, userData)) {
        // Nothing of the kit stays up for an instance that cannot draw.
        stopKit();
        return false;
    }
    filterManager_->initChain(userData);
    filterManager_->setTextureSize(int(width), int(height));
    filterManager_->setDisplaySize(float(width), float(height));
    trace.end();
    // A fatal report while the chain was built (a shader that does not
    // compile, say) ends the instance before its first frame.
    return !hasFailed();
}

void Glimr::init(int type, uint16_t vendor, uint32_t width, uint32_t height,
                 GlimrUserData* userData, uint32_t resetFlags, GlimrCallback* callback) {
    monitor_->setResolution(int(width), int(height));
    monitor_->start();
    static timeutil::TimeTrace trace("initGlimr", true);
    trace.begin();
    if (callback != nullptr)
        internalCallback_ = std::make_shared<InternalCallBack>(callback);
    if (userData == nullptr) {
        QLN_LOGE("FATAL ERROR init sdk  GlimrUserData can't not be null");
        return;
    }
    recognizer_ = std::make_shared<CameraImageRecognizer>();
    recognizer_->init(userData);
    // Whether the kit runs the type asked for is not this start-up's
    // concern; a root without shaders leaves the instance inert.
    startPipeline(type, vendor, width, height, resetFlags, userData);
    if (filterManager_ == nullptr)
        return;
    filterManager_->initChain(userData);
    filterManager_->setTextureSize(int(width), int(height));
    filterManager_->setLookupPath(kDefaultLookup);
    trace.end();
}

bool Glimr::startPipeline(int type, uint16_t vendor, uint32_t width, uint32_t height,
                          uint32_t resetFlags, GlimrUserData* userData) {
    filterManager_ = std::make_shared<FilterManager>();
    filterManager_->setRecognizer(recognizer_);
    const bool started = filterManager_->initFusionEngine(type, vendor, width, height, resetFlags,
                                                          userData, internalCallback_.get());
    if (!rootHoldsShaders(bgfx::getRendererType(), userData)) {
        stopKit();
        return false;
    }
    return started;
}

bool Glimr::Init(int /*unused*/, GlimrUserData* userData, GlimrCallback* /*callback*/) {
    if (userData == nullptr) {
        QLN_LOGE("FATAL ERROR init sdk  GlimrUserData can't not be null");
        return false;
    }
    recognizer_ = std::make_shared<CameraImageRecognizer>();
    recognizer_->init(userData);
    monitor_->start();
    return true;
}

void Glimr::notifyUserDataChanged() {
    if (FilterManager* manager = pipeline("notifyUserDataChanged"))
        manager->notifyUserDataChanged();
}

// ---- input ---------------------------------------------------------------------------

void Glimr::setTextureSize(int width, int height) {
    if (width == inputWidth_ && height == inputHeight_) {
        sizeChanged_ = false;
    } else {
        if (inputWidth_ != 0)
            bgfx::reset(uint32_t(width), uint32_t(height), BGFX_RESET_NONE,
                        bgfx::TextureFormat::Count);
        monitor_->setResolution(width, height);
        sizeChanged_ = true;
    }
    inputWidth_ = width;
    inputHeight_ = height;
    filterManager_->setTextureSize(width, height);
}

void Glimr::setRawData(void* data, int width, int height, ImageFormat format, int /*reserved*/,
                       int rotation, bool flip) {
    FilterManager* manager = pipeline("setRawData");
    if (manager == nullptr)
        return;
    static timeutil::TimeTrace trace("inputSetRawData", true);
    LapTrace lap(trace);
    // A picture the kit can hold: sides of 1 to 16384 (its own limits refuse
    // the rest, with a trace) and a byte count that fits 32 bits.
    const bool usable =
        data != nullptr && width > 0 && height > 0 && width <= 16384 && height <= 16384 &&
        uint64_t(width) * uint64_t(height) * 4 <= std::numeric_limits<uint32_t>::max();
    if (!usable) {
        QLN_LOGE("setRawData: no usable picture (%dx%d)", width, height);
        update();
        return;
    }
    setTextureSize(width, height);
    switch (format) {
        case kImageFormatBGRA:
        case kImageFormatRGBA: {
            const uint64_t index = frameCounter_++;
            manager->setRawData(data, uint32_t(width) * uint32_t(height) * 4, width, height,
                                int(index),
                                format == kImageFormatBGRA ? bgfx::TextureFormat::BGRA8
                                                           : bgfx::TextureFormat::RGBA8,
                                sizeChanged_);
            break;
        }
        case kImageFormatI420:
            manager->setYUVData(data, width, height, rotation, flip);
            break;
        default:
            QLN_LOGE("unsupport image format");
            break;
    }
    update();
}

void Glimr::setYUVData(const uint8_t* y, int strideY, const uint8_t* u, int strideU,
                       const uint8_t* v, int strideV, int width, int height, int rotation,
                       bool flip) {
    FilterManager* manager = pipeline("setYUVData");
    if (manager == nullptr)
        return;
    ++frameCounter_;
    manager->setYUVData(y, strideY, u, strideU, v, strideV, width, height, rotation, flip);
}

void Glimr::setYUVData(const uint8_t* y, int strideY, const uint8_t* uv, int strideUV, int width,
                       int height, int rotation, bool flip) {
    FilterManager* manager = pipeline("setYUVData");
    if (manager == nullptr)
        return;
    ++frameCounter_;
    manager->setYUVData(y, strideY, uv, strideUV, width, height, rotation, flip);
}

void Glimr::setInputTexture(uint32_t handle, uint16_t width, uint16_t height, ImageFormat format,
                            int rotation, bool flip) {
    setInputTextures({GRNativeTextureInfo{handle, width, height, format}}, rotation, flip);
}

void Glimr::setInputTextures(const std::vector<GRNativeTextureInfo>& textures, int rotation,
                             bool flip) {
    if (FilterManager* manager = pipeline("setInputTextures"))
        manager->setInputTextures(textures, rotation, flip);
}

void Glimr::setInputPic(const std::string& path) {
    FilterManager* manager = pipeline("setInputPic");
    if (manager == nullptr)
        return;
    ++frameCounter_;
    static timeutil::TimeTrace trace("setInputPic", true);
    trace.begin();
    manager->setInputPic(path);
    trace.end();
}

// ---- per frame -------------------------------------------------------------------------

void Glimr::update() {
    if (FilterManager* manager = pipeline("update"))
        manager->update();
}

void Glimr::render() {
    FilterManager* manager = pipeline("render");
    if (manager == nullptr)
        return;
    static timeutil::TimeTrace trace("renderTotal", true);
    {
        LapTrace lap(trace);
        manager->render();
    }
    monitor_->updateFps();
}

void Glimr::requestOutput() {
    if (pipeline("requestOutput") == nullptr)
        return;
    static timeutil::TimeTrace trace("requestOutput", true);
    LapTrace lap(trace);
    // The kit draws each submit at once and delivers the shot inside this
    // frame: the host has its copy when the call returns.
    bgfx::requestScreenShot(BGFX_INVALID_HANDLE, std::to_string(frameCounter_).c_str());
    bgfx::frame();
}

void Glimr::setDisplaySize(int width, int height) {
    if (FilterManager* manager = pipeline("setDisplaySize"))
        manager->setDisplaySize(float(width), float(height));
}

uint32_t Glimr::getOutputTexture() {
    FilterManager* manager = pipeline("getOutputTexture");
    return manager != nullptr ? uint32_t(manager->getOutputTexture()) : 0;
}

void Glimr::GetOutputData(void* buffer) {
    if (FilterManager* manager = pipeline("GetOutputData"))
        manager->getOutputData(buffer);
}

int Glimr::faceCount() {
    if (filterManager_ != nullptr)
        return filterManager_->faceCount();
    return recognizer_ != nullptr ? recognizer_->faceCount() : 0;
}

// ---- effect setters --------------------------------------------------------------------

void Glimr::setSmoothParam(SimpleBeautyType type, float value) {
    if (FilterManager* manager = pipeline("setSmoothParam"))
        manager->setSmoothParam(type, value);
}

void Glimr::setCosmeticStrength(CosmeticType type, float value) {
    if (FilterManager* manager = pipeline("setCosmeticStrength"))
        manager->setCosmeticStrength(type, value);
}

void Glimr::setFaceAdjustStrength(FaceAdjustType type, float value) {
    if (FilterManager* manager = pipeline("setFaceAdjustStrength"))
        manager->setFaceAdjustStrength(type, value);
}

void Glimr::setFaceMeshStrength(FaceMeshType type, float value) {
    if (FilterManager* manager = pipeline("setFaceMeshStrength"))
        manager->setFaceMeshStrength(type, value);
}

void Glimr::SetSegmentType(SegmentType type, int value) {
    if (FilterManager* manager = pipeline("SetSegmentType"))
        manager->SetSegmentType(type, value);
}

void Glimr::setSegmentBackground(const GlimrResource& resource) {
    if (FilterManager* manager = pipeline("setSegmentBackground"))
        manager->setSegmentBackground(resource);
}

void Glimr::SetLookUpFaceColorPath(const std::string& path) {
    if (FilterManager* manager = pipeline("SetLookUpFaceColorPath"))
        manager->SetLookUpFaceColorPath(path);
}

void Glimr::SetMotionTemplate(const std::string& key, const std::string& directory) {
    if (FilterManager* manager = pipeline("SetMotionTemplate"))
        manager->SetMotionTemplate(key, directory);
}

void Glimr::SetHandTemplate(const std::string& key, const std::string& directory) {
    if (FilterManager* manager = pipeline("SetHandTemplate"))
        manager->SetHandTemplate(key, directory);
}

void Glimr::SetMotionTemplateAlpha(float alpha) {
    if (FilterManager* manager = pipeline("SetMotionTemplateAlpha"))
        manager->SetMotionTemplateAlpha(alpha);
}

void Glimr::setFacePointDebugOn(bool on) {
    if (FilterManager* manager = pipeline("setFacePointDebugOn"))
        manager->setFacePointDebugOn(on);
}

void Glimr::SetHandDebugOn(bool on) {
    if (FilterManager* manager = pipeline("SetHandDebugOn"))
        manager->setHandDebugOn(on);
}

void Glimr::setBeauty(float value) {
    setSmoothParam(kSimpleBeautySmooth, value);
    setSmoothParam(kSimpleBeautyFilter, value);
}

void Glimr::setLookupPath(const std::string& path, float strength) {
    FilterManager* manager = pipeline("setLookupPath");
    if (manager == nullptr)
        return;
    manager->setLookupPath(path);
    setSmoothParam(kSimpleBeautyFilter, path.empty() ? 0.0f : strength);
}

// ---- feature flags -------------------------------------------------------------------

void Glimr::addFlag(uint64_t flags) {
    if (FilterManager* manager = pipeline("addFlag"))
        manager->addFlag(flags);
}

void Glimr::removeFlag(uint64_t flags) {
    if (FilterManager* manager = pipeline("removeFlag"))
        manager->removeFlag(flags);
}

bool Glimr::hasFlag(uint64_t flags) {
    return filterManager_ != nullptr && filterManager_->hasFlag(flags);
}

// ---- recognition on one image ---------------------------------------------------------

void Glimr::SetAiInput(grimg::GRFrame* frame, int width, int height) {
    recognizer_->getImagePrefixProcessor()->setSourceFrame(frame);
    monitor_->setResolution(width, height);
}

bool Glimr::Detect(grimg::GRFrame* frame) {
    if (recognizer_ == nullptr)
        return false;
    monitor_->updateFps();
    static timeutil::TimeTrace trace("Detect", true);
    LapTrace lap(trace);
    SetAiInput(frame, inputWidth_, inputHeight_);
    recognizer_->getImagePrefixProcessor()->process(0, grimg::kGRFormatRGBA, true, 0, 0);
    const bool detected = recognizer_->detect();
    recognizer_->WaitComplete();
    return detected;
}

bool Glimr::Segment(grimg::GRFrame* frame, float** mask, int* width, int* height, bool* flag) {
    if (recognizer_ == nullptr)
        return false;
    monitor_->updateFps();
    static timeutil::TimeTrace trace("GlimrSegment", true);
    LapTrace lap(trace);
    SetAiInput(frame, inputWidth_, inputHeight_);
    recognizer_->getImagePrefixProcessor()->process(1, grimg::kGRFormatNV12, true, 1.0f, 180);
    if (!recognizer_->Segment())
        return false;
    recognizer_->WaitComplete();
    const grimg::HumanSegmentResult* result = GetHumanSegmentResult();
    if (result == nullptr)
        return false;
    // The mask stays the SDK's, valid until the next segmentation.
    if (mask != nullptr)
        *mask = const_cast<float*>(result->mask.data());
    if (width != nullptr)
        *width = int(result->width);
    if (height != nullptr)
        *height = int(result->height);
    if (flag != nullptr)
        *flag = result->hasForeground;
    return true;
}

bool Glimr::HandGestureProcess(grimg::GRFrame* frame) {
    if (recognizer_ == nullptr)
        return true;
    monitor_->updateFps();
    static timeutil::TimeTrace trace("GlimrHandGestureProcess", true);
    LapTrace lap(trace);
    SetAiInput(frame, inputWidth_, inputHeight_);
    recognizer_->getImagePrefixProcessor()->process(1, grimg::kGRFormatNV12, true, 1.0f, 0);
    recognizer_->postHandGesture();
    recognizer_->WaitComplete();
    // The post collected the previous image's task and the wait found it
    // collected: this image's own result is taken here, so that it is
    // readable on return. The hand list follows at the next collection.
    recognizer_->waitForInference();
    return true;
}

detector::DetectorFace* Glimr::GetDetectorFace() {
    return recognizer_ != nullptr ? recognizer_->getDetectorFace() : nullptr;
}

grimg::HumanSegmentResult* Glimr::GetHumanSegmentResult() {
    return recognizer_ != nullptr ? recognizer_->getHumanSegmentResult() : nullptr;
}

grimg::HandGestureResult* Glimr::GetHandGesureResult() {
    return recognizer_ != nullptr ? recognizer_->getHandGestureResult() : nullptr;
}

std::shared_ptr<PerformanceMonitor> Glimr::getPerformaceMonitor() {
    return monitor_;
}

void Glimr::SimpleDumpProfiler() {
    std::map<std::string, MethodCall> profile;
    monitor_->dumpProfile(profile);
}

void Glimr::debugTest() {}

// ---- shutdown ----------------------------------------------------------------------------

void Glimr::stopKit() {
    bgfx::frame();
    filterManager_.reset();
    releaseBlankTexture();
    fusion::FrameBufferPool::getInstance()->clear();
    grimg::releaseShared();
    // By now the SDK holds nothing of the kit's; anything left is a leak
    // that the kit's shutdown would otherwise hide.
    const std::string held = heldByTheKit();
    if (!held.empty())
        QLN_LOGW("the graphics kit still holds%s at shutdown", held.c_str());
    bgfx::shutdown();
}

void Glimr::shutdown() {
    stopKit();
    internalCallback_.reset();
    monitor_->stop();
    QLN_LOGI("shutdown");
}

// ---- resource roots --------------------------------------------------------------------

ResourceRoot& Glimr::GetResourceRoot() {
    return resourceRoot();
}

void Glimr::SetResourceRoot(const std::string& root) {
    setResourceRoot(root);
}

void Glimr::SetWriterRoot(const std::string& root) {
    setWriterRoot(root);
}

}  // namespace glimr
