/*
 * Drives the render engine, the filter chain and the camera recognizer for each frame. Frames
 * arrive as packed RGBA/BGRA pixels, as one I420 buffer or as native textures. Packed pixels go
 * straight to the prefix processor and into a persistent input texture, while native-texture
 * frames are recognized from a read-back copy that readbackPreRender fills and readbackPostRender
 * hands on. imagePrefixProcess chooses, from the feature flags and the enabled stages, which of
 * detection, gestures and segmentation run this frame under their frame intervals.
 * dispatchFaceData passes the recognizer's mask, face list and hand list to the stages in the
 * chain's slots. The effect setters mark the chain for a rebuild, which update carries out.
 */
#include "FilterManager.h"

#include "CameraImageRecognizer.h"
#include "CosmeticRenderGraph.h"
#include "DebugOverlayRenderer.h"
#include "FaceAdjustMeshRenderer.h"
#include "ImagePrefixProcessor.h"
#include "InternalCallBack.h"
#include "MotionRendererFactory.h"
#include "ROIRenderGraph.h"
#include "ResourceManager.h"
#include "RootRenderChain.h"
#include "SegmentGraph.h"
#include "SimpleBeautyGraph.h"
#include "TextureFormat.h"
#include "TimeTrace.h"
#include "quillon/Logger.h"

namespace glimr {

namespace {

// Feature flags.
constexpr uint64_t kFlagFaceDetect = 1;
// Each bit set in the user data's featureFlags turns its task on even when no stage needs it;
// hasFlag reads them.
constexpr uint64_t kFlagFacePoints = 2;
constexpr uint64_t kFlagSegment = 4;
constexpr uint64_t kFlagHandGesture = 8;

// Requests of the prefix processor: mode 0 feeds face detection (180 by
// default), mode 1 gestures and segmentation.
constexpr int kModeDetect = 0;
constexpr int kModeGestureSegment = 1;
constexpr int kDetectTargetDefault = 0;  // the processor's 180

// The short side of the read-back copy never drops below this.
constexpr int kReadBackMinimumSide = 180;

// A slot counts only when it holds a stage and that stage is enabled, so an empty slot or a
// disabled stage asks for no recognition.
bool active(fusion::Renderer* node) {
    return node != nullptr && node->isEnabled();
}

// A scale the AI preparation can divide by.
float usableScale(float scale) {
    // Scales at or below 1e-6, zero and negatives included, become 1; e.g. a detectScale of 0 is
    // read as 1.
    return scale > 0.000001f ? scale : 1.0f;
}

}  // namespace

FilterManager::FilterManager() = default;

// Tears down the chain, the input buffer, the engine and the planes, then frees any loaded picture
// still held.
FilterManager::~FilterManager() {
    release();
    freeInputPicture();
}

void FilterManager::setRecognizer(std::shared_ptr<CameraImageRecognizer> recognizer) {
    recognizer_ = std::move(recognizer);
}

// The user data belongs to the chain, so before initChain and after release every flag check sees
// null and reports no need.
GlimrUserData* FilterManager::userData() const {
    return chain_ != nullptr ? chain_->userData() : nullptr;
}

// Intervals of 1 or more pass unchanged; 0 and negatives become 1 with a single warning per
// manager, e.g. a detectInterval of -3 runs detection on every frame.
int FilterManager::interval(int value) {
    if (value >= 1)
        return value;
    // Every n-th frame for n below 1 has no meaning, and 0 would divide by
    // zero in the skip rules.
    if (!intervalWarned_) {
        QLN_LOGW("frame interval %d counts as 1", value);
        intervalWarned_ = true;
    }
    return 1;
}

// ---- life cycle --------------------------------------------------------------

bool FilterManager::initFusionEngine(int type, uint16_t vendorId, unsigned width, unsigned height,
                                     unsigned resetFlags, GlimrUserData* userData,
                                     InternalCallBack* callback) {
    // Without user data there are no platform handles, no gesture interval and no kept callback,
    // and a new recognizer is made whose detector is set up at once from fixed model directories.
    if (userData == nullptr) {
        initEngine(type, vendorId, width, height, resetFlags, nullptr, callback);
        recognizer_ = std::make_shared<CameraImageRecognizer>();
        detector::DetectorConfig config;
        config.trackerModelDir = "heliq/track/models";
        config.alignmentModelDir = "heliq/alignment/models";
        recognizer_->initDetector(config);
        return true;
    }
    // Only the handles the host actually supplies replace the null defaults, so a host may pass a
    // window without a context, for instance.
    bgfx::PlatformData platformData;  // all null
    if (userData->nativeDisplayType != nullptr)
        platformData.ndt = userData->nativeDisplayType;
    if (userData->nativeWindowHandle != nullptr)
        platformData.nwh = userData->nativeWindowHandle;
    if (userData->nativeContext != nullptr)
        platformData.context = userData->nativeContext;
    if (userData->backBuffer != nullptr)
        platformData.backBuffer = userData->backBuffer;
    if (userData->backBufferDepthStencil != nullptr)
        platformData.backBufferDS = userData->backBufferDepthStencil;
    // Normalized here because imagePrefixProcess takes the frame index modulo gestureInterval_.
    gestureInterval_ = interval(userData->gestureInterval);
    callback_ = callback;

    // Function-static, so every manager shares this one trace of engine start-up.
    static timeutil::TimeTrace trace("initFusionEngine", true);
    trace.begin();
    const bool started =
        initEngine(type, vendorId, width, height, resetFlags, &platformData, callback);
    trace.end();
    return started;
}

bool FilterManager::initEngine(int type, uint16_t vendorId, unsigned width, unsigned height,
                               unsigned resetFlags, bgfx::PlatformData* platformData,
                               bgfx::CallbackI* callback) {
    // Each call replaces engine_ with a new engine.
    engine_ = std::make_shared<fusion::FusionEngine>();
    return engine_->init(type, vendorId, width, height, resetFlags, platformData, callback);
}

// The chain keeps the engine's raw pointer, which is why release resets the chain before it shuts
// the engine down. The update that follows builds the graph if the new chain reports it needs one.
void FilterManager::initChain(GlimrUserData* userData) {
    chain_ = std::make_shared<RootRenderChain>(engine_.get(), "");
    chain_->initFilterChain(userData, this);
    update();
}

// The closing log gives the last frame index and how many detections, segmentations and alignments
// were skipped.
void FilterManager::release() {
    if (chain_ != nullptr) {
        chain_->release();
        chain_.reset();
    }
    destroyInputBuffer();
    if (engine_ != nullptr)
        engine_->shutdown();
    destroyPlanes();
    QLN_LOGI("frame_index %d,detect_jump_frame %d,segment_jump_frame %d,alingn_jump_frame %d",
             frameIndex_, detectJumpCount_, segmentJumpCount_,
             recognizer_ != nullptr ? recognizer_->alignJumpCount() : 0);
}

// The buffer came from the pool marked persistent; here its handle is destroyed and the object
// deleted by hand.
void FilterManager::destroyInputBuffer() {
    if (inputBuffer_ == nullptr)
        return;
    inputBuffer_->destroyHandle();
    delete inputBuffer_;
    inputBuffer_ = nullptr;
}

// Also clears the plane kind, so the next YUV or native-texture call starts empty and creates
// planes of its own kind.
void FilterManager::destroyPlanes() {
    for (fusion::FrameBuffer* plane : inputPlanes_) {
        plane->destroyHandle();
        delete plane;
    }
    inputPlanes_.clear();
    planesAreNative_ = false;
}

// The pointer is cleared after freeing, so the destructor and dispatchFaceData can each call this
// any number of times.
void FilterManager::freeInputPicture() {
    if (inputPicture_ != nullptr) {
        bimg::imageFree(inputPicture_);
        inputPicture_ = nullptr;
    }
}

// ---- input ------------------------------------------------------------------

void FilterManager::setRawData(const void* pixels, uint32_t byteSize, int width, int height,
                               int frameIndex, bgfx::TextureFormat::Enum format,
                               bool /*sizeChanged*/) {
    // Does nothing before initChain.
    if (chain_ == nullptr)
        return;
    // Whenever the held buffer no longer fits the frame, by size or by
    // format: a host that switches between BGRA and RGBA at one size would
    // otherwise upload into a texture of the other byte order.
    if (inputBuffer_ != nullptr &&
        (!inputBuffer_->isValid() || inputBuffer_->differsFrom(width, height, format)))
        destroyInputBuffer();
    // Created at the frame's size and format and marked persistent, then reused by later frames
    // until the size or format changes.
    if (inputBuffer_ == nullptr) {
        std::shared_ptr<fusion::TextureOptions> options = fusion::TextureOptions::createDefault();
        options->format = format;
        inputBuffer_ =
            fusion::FrameBufferPool::getInstance()->obtain(width, height, options.get(), false);
        inputBuffer_->persistent = true;
    }
    // Every frame: after planar or native frames the chain's input was
    // other buffers.
    chain_->setInput(inputBuffer_);
    // The prefix processor reads the CPU pixels directly; every format other than BGRA8 is passed
    // as RGBA.
    imagePrefixProcess(
        pixels, width, height, frameIndex,
        format == bgfx::TextureFormat::BGRA8 ? grimg::kGRFormatBGRA : grimg::kGRFormatRGBA);
    inputBuffer_->updateTexture(pixels, byteSize, width, height);
}

// Takes one I420 buffer: a full-size Y plane, then U and V planes at half width and half height.
void FilterManager::setYUVData(const void* pixels, int width, int height, int rotation, bool flip) {
    if (chain_ == nullptr)
        return;
    // Below 2x2 the chroma planes would have zero width or height.
    if (pixels == nullptr || width < 2 || height < 2) {
        QLN_LOGE("no YUV picture to upload (%dx%d)", width, height);
        return;
    }
    // The existing planes are kept only when they are three pooled R8 planes of this size; native
    // planes or a new size cause a rebuild.
    if (!inputPlanes_.empty() &&
        (planesAreNative_ || inputPlanes_.size() != 3 || !inputPlanes_[0]->isValid() ||
         inputPlanes_[0]->differsFrom(width, height, bgfx::TextureFormat::R8)))
        destroyPlanes();

    // setTextureSize receives the size after the input stage's rotation and flip, not the raw
    // frame size.
    fusion::MVPRenderer* input = chain_->inputStage();
    input->setInputTransform(width, height, rotation, flip);
    const std::pair<int, int> size = input->getSize();
    setTextureSize(size.first, size.second);

    // Halved by shift, e.g. 1280x720 gives 640x360 chroma planes.
    const int chromaWidth = width >> 1;
    const int chromaHeight = height >> 1;
    if (inputPlanes_.empty()) {
        fusion::TextureOptions options;
        options.format = bgfx::TextureFormat::R8;
        fusion::FrameBufferPool* pool = fusion::FrameBufferPool::getInstance();
        inputPlanes_.push_back(pool->obtain(width, height, &options, false));
        inputPlanes_.push_back(pool->obtain(chromaWidth, chromaHeight, &options, false));
        inputPlanes_.push_back(pool->obtain(chromaWidth, chromaHeight, &options, false));
        for (fusion::FrameBuffer* plane : inputPlanes_)
            plane->persistent = true;
    }
    chain_->setInputs(inputPlanes_);

    // Worked offsets for 1280x720: Y takes 921600 bytes, U starts at 921600 and V at 1152000
    // (921600 * 5 / 4), and each chroma plane is 230400 bytes.
    const auto* bytes = static_cast<const uint8_t*>(pixels);
    const size_t lumaBytes = size_t(width) * size_t(height);
    const uint32_t chromaBytes = uint32_t(chromaWidth) * uint32_t(chromaHeight);
    inputPlanes_[0]->updateTexture(bytes, uint32_t(lumaBytes), width, height);
    inputPlanes_[1]->updateTexture(bytes + lumaBytes, chromaBytes, chromaWidth, chromaHeight);
    inputPlanes_[2]->updateTexture(bytes + lumaBytes * 5 / 4, chromaBytes, chromaWidth,
                                   chromaHeight);
}

void FilterManager::setYUVData(const uint8_t* /*y*/, int /*strideY*/, const uint8_t* /*u*/,
                               int /*strideU*/, const uint8_t* /*v*/, int /*strideV*/,
                               int /*width*/, int /*height*/, int /*rotation*/, bool /*flip*/) {}

void FilterManager::setYUVData(const uint8_t* /*y*/, int /*strideY*/, const uint8_t* /*uv*/,
                               int /*strideUV*/, int /*width*/, int /*height*/, int /*rotation*/,
                               bool /*flip*/) {}

// Wraps the host's textures without copying pixels, one frame buffer per texture. The CPU never
// sees these pixels, so recognition works on the read-back copy whose size is set at the end.
void FilterManager::setInputTextures(const std::vector<GRNativeTextureInfo>& textures, int rotation,
                                     bool flip) {
    if (chain_ == nullptr || textures.empty())
        return;
    // A single zero-size texture rejects the whole frame before any plane is touched.
    for (const GRNativeTextureInfo& texture : textures) {
        if (texture.width == 0 || texture.height == 0) {
            QLN_LOGE("native input texture %u of no size (%ux%u)", texture.handle,
                     unsigned(texture.width), unsigned(texture.height));
            return;
        }
    }
    const GRNativeTextureInfo& first = textures[0];
    // A rebuild happens when the planes are not native, their count differs, or the first plane's
    // size or format changed; otherwise each wrapper is repointed only when the host handle
    // changed.
    if (!inputPlanes_.empty() && (!planesAreNative_ || inputPlanes_.size() != textures.size() ||
                                  !inputPlanes_[0]->isValid() ||
                                  inputPlanes_[0]->differsFrom(first.width, first.height,
                                                               toBgfxTextureFormat(first.format))))
        destroyPlanes();

    if (inputPlanes_.empty()) {
        for (const GRNativeTextureInfo& texture : textures) {
            fusion::TextureOptions options;
            options.format = toBgfxTextureFormat(texture.format);
            inputPlanes_.push_back(createFrameBufferFromNativeTexture(
                texture.handle, texture.width, texture.height, &options, false));
        }
        planesAreNative_ = true;
    } else {
        for (size_t i = 0; i < textures.size(); ++i) {
            if (inputPlanes_[i]->nativeTextureDiffers(textures[i].handle))
                inputPlanes_[i]->overrideNativeTexture(textures[i].handle);
        }
    }
    chain_->setInputs(inputPlanes_);

    // Falls back to the first texture's size when the chain has no input stage.
    std::pair<int, int> size(first.width, first.height);
    if (fusion::MVPRenderer* input = chain_->inputStage()) {
        input->setInputTransform(size.first, size.second, rotation, flip);
        size = input->getSize();
    }
    setTextureSize(size.first, size.second);

    // The read-back size follows detectScale, with kReadBackMinimumSide as the floor on the short
    // side; before user data exists the scale is 1.
    const GlimrUserData* data = userData();
    int readWidth = 0;
    int readHeight = 0;
    float factor = 0;
    grimg::computeScaledSize(usableScale(data != nullptr ? data->detectScale : 1.0f), size.first,
                             size.second, kReadBackMinimumSide, &readWidth, &readHeight, &factor);
    chain_->readBackStage()->setReadSize(readWidth, readHeight);
}

// Loads as BGRA8; dispatchFaceData or the destructor frees it.
void FilterManager::setInputPic(const std::string& path) {
    // A second picture before the hand-over replaces the first at once.
    freeInputPicture();
    inputPicture_ = imageLoad(path.c_str(), bgfx::TextureFormat::BGRA8);
}

// Only a change is passed on, to the beauty graph and to both templates' render size. That early
// return is why loadTemplate gives a newly loaded template the current size itself.
void FilterManager::setTextureSize(int width, int height) {
    if (width == textureWidth_ && height == textureHeight_)
        return;
    textureWidth_ = width;
    textureHeight_ = height;
    if (SimpleBeautyGraph* graph = simpleBeauty())
        graph->setTextureSize(width, height);
    for (motion::MotionRendererFactory* factory : {motionFactory(), handFactory()})
        if (factory != nullptr && factory->templateItem() != nullptr)
            factory->templateItem()->setRenderSize(float(width), float(height));
}

// ---- per frame --------------------------------------------------------------

void FilterManager::update() {
    // Runs only once the chain has been marked. The recognizer then treats the face as moved, and
    // on GPU runs imagePrefixProcess reads that to segment rather than skip.
    if (chain_ == nullptr || !chain_->needUpdate())
        return;
    if (recognizer_ != nullptr)
        recognizer_->update();
    chain_->updateGraph();
    chain_->init();
    chain_->dumpGraph();
}

void FilterManager::render() {
    if (chain_ != nullptr)
        chain_->render();
}

// Fractions are dropped: 1080.9 becomes 1080.
void FilterManager::setDisplaySize(float width, float height) {
    if (chain_ != nullptr && chain_->displayStage() != nullptr)
        chain_->displayStage()->setDisplaySize(int(width), int(height));
}

// destination must hold the whole output texture. bgfx::frame then submits a frame so that bgfx
// can carry out the read.
void FilterManager::getOutputData(void* destination) {
    if (chain_ == nullptr || destination == nullptr)
        return;
    fusion::FrameBuffer* output = chain_->getOutput();
    if (output == nullptr)
        return;
    bgfx::readTexture(output->getTexture(), destination, 0);
    bgfx::frame();
}

// The frame is submitted before the handle is fetched; 0 means there is no chain or no output.
uintptr_t FilterManager::getOutputTexture() {
    if (chain_ == nullptr)
        return 0;
    bgfx::frame();
    fusion::FrameBuffer* output = chain_->getOutput();
    return output != nullptr ? output->getNativeHandle() : 0;
}

int FilterManager::faceCount() const {
    return recognizer_ != nullptr ? recognizer_->faceCount() : 0;
}

// ---- feature flags and needs --------------------------------------------------

bool FilterManager::hasFlag(uint64_t mask) const {
    const GlimrUserData* data = userData();
    if (data == nullptr)
        return false;
    // Widened through int64_t, so a negative word also sets every bit above 31; only the low masks
    // above are ever asked.
    const uint64_t word = static_cast<uint64_t>(static_cast<int64_t>(data->featureFlags));
    return (word & mask) != 0;
}

// Changes the bits in place in the chain's user data and marks the chain for a rebuild, so the
// stages can follow the new needs.
void FilterManager::addFlag(uint64_t mask) {
    GlimrUserData* data = userData();
    if (data == nullptr)
        return;
    data->featureFlags = int32_t(uint32_t(data->featureFlags) | uint32_t(mask));
    notifyUserDataChanged();
}

// Same as addFlag, but clearing the bits.
void FilterManager::removeFlag(uint64_t mask) {
    GlimrUserData* data = userData();
    if (data == nullptr)
        return;
    data->featureFlags = int32_t(uint32_t(data->featureFlags) & ~uint32_t(mask));
    notifyUserDataChanged();
}

void FilterManager::notifyUserDataChanged() {
    if (chain_ != nullptr)
        chain_->setNeedUpdate();
}

// Needed through the flag, through any enabled face stage, or through a motion template that asks
// for faces.
bool FilterManager::needFaceDetect() const {
    if (hasFlag(kFlagFaceDetect))
        return true;
    if (chain_ == nullptr)
        return false;
    const EffectStages& stages = chain_->effects();
    return active(stages.cosmetic.get()) || active(stages.faceAdjustMesh.get()) ||
           active(stages.facePoint.get()) || active(stages.faceLine.get()) ||
           (stages.motionFactory != nullptr && stages.motionFactory->needFaceDetect());
}

// The same face stages as detection, but a motion template alone does not ask for points.
bool FilterManager::needFacePoints() const {
    if (hasFlag(kFlagFacePoints))
        return true;
    if (chain_ == nullptr)
        return false;
    const EffectStages& stages = chain_->effects();
    return active(stages.cosmetic.get()) || active(stages.faceAdjustMesh.get()) ||
           active(stages.facePoint.get()) || active(stages.faceLine.get());
}

// Through the flag or an enabled segment graph, whatever its mode.
bool FilterManager::needSegment() const {
    if (hasFlag(kFlagSegment))
        return true;
    return chain_ != nullptr && active(chain_->effects().segment.get());
}

// Through the flag, the hand debug overlay, or either template factory asking for hands.
bool FilterManager::needHandDetect() const {
    if (hasFlag(kFlagHandGesture))
        return true;
    if (chain_ == nullptr)
        return false;
    const EffectStages& stages = chain_->effects();
    return active(stages.handDebug.get()) ||
           (stages.handFactory != nullptr && stages.handFactory->needHandDetect()) ||
           (stages.motionFactory != nullptr && stages.motionFactory->needHandDetect());
}

// ---- effect setters -------------------------------------------------------------
// The stages these reach come with their own effects; until a stage is in
// its slot of the chain, its setters have nothing to set.

SimpleBeautyGraph* FilterManager::simpleBeauty() const {
    // dynamic_cast yields null when the slot holds another kind of stage, and the setters below
    // then do nothing.
    if (chain_ == nullptr)
        return nullptr;
    return dynamic_cast<SimpleBeautyGraph*>(chain_->effects().simpleBeauty.get());
}

// The chain is rebuilt only when the graph reports, after the new value, that it needs an update.
void FilterManager::setSmoothParam(SimpleBeautyType type, float value) {
    SimpleBeautyGraph* graph = simpleBeauty();
    if (graph == nullptr)
        return;
    graph->setSmoothParam(type, value);
    if (graph->needUpdate())
        chain_->setNeedUpdate();
}

void FilterManager::setLookupPath(const std::string& path) {
    if (SimpleBeautyGraph* graph = simpleBeauty())
        graph->setLookupPath(path);
}

void FilterManager::SetLookUpFaceColorPath(const std::string& path) {
    if (SimpleBeautyGraph* graph = simpleBeauty())
        graph->setLookUpFaceColorPath(path);
}

CosmeticRenderGraph* FilterManager::cosmeticGraph() const {
    if (chain_ == nullptr)
        return nullptr;
    return dynamic_cast<CosmeticRenderGraph*>(chain_->effects().cosmetic.get());
}

void FilterManager::setCosmeticStrength(CosmeticType type, float value) {
    CosmeticRenderGraph* graph = cosmeticGraph();
    if (graph == nullptr)
        return;
    graph->setCosmeticStrength(type, value);
    if (graph->needUpdate())
        chain_->setNeedUpdate();
}

FaceAdjustMeshRenderer* FilterManager::faceReshape() const {
    if (chain_ == nullptr)
        return nullptr;
    return dynamic_cast<FaceAdjustMeshRenderer*>(chain_->effects().faceAdjustMesh.get());
}

// Runs a change on the reshape stage and asks for a rebuild only when that change switched the
// stage on or off, so a strength change that keeps its state costs no rebuild.
template <typename Change>
void FilterManager::changeFaceReshape(const Change& change) {
    FaceAdjustMeshRenderer* reshape = faceReshape();
    if (reshape == nullptr)
        return;
    const bool was = reshape->isEnabled();
    change(*reshape);
    if (reshape->isEnabled() != was)
        chain_->setNeedUpdate();
}

void FilterManager::setFaceAdjustStrength(FaceAdjustType type, float value) {
    changeFaceReshape(
        [&](FaceAdjustMeshRenderer& reshape) { reshape.setFaceAdjustStrength(type, value); });
}

void FilterManager::setFaceMeshStrength(FaceMeshType type, float value) {
    changeFaceReshape(
        [&](FaceAdjustMeshRenderer& reshape) { reshape.setFaceMeshStrength(type, value); });
}

// The line overlay decides. Without one, or when it is already in the asked state, nothing
// changes, not even the point overlay; otherwise both overlays follow.
void FilterManager::setFacePointDebugOn(bool on) {
    if (chain_ == nullptr)
        return;
    const EffectStages& stages = chain_->effects();
    auto* lines = dynamic_cast<FacePointDebugRenderer*>(stages.faceLine.get());
    if (lines == nullptr || lines->isEnabled() == on)
        return;
    lines->setDebugOn(on);
    if (auto* points = dynamic_cast<FacePointDebugRenderer*>(stages.facePoint.get()))
        points->setDebugOn(on);
    chain_->setNeedUpdate();
}

// A rebuild is requested only when the overlay's state actually changes.
void FilterManager::setHandDebugOn(bool on) {
    if (chain_ == nullptr)
        return;
    auto* hands = dynamic_cast<HandDebugRenderer*>(chain_->effects().handDebug.get());
    if (hands == nullptr || hands->isEnabled() == on)
        return;
    hands->setDebugOn(on);
    chain_->setNeedUpdate();
}

SegmentGraph* FilterManager::segmentGraph() const {
    if (chain_ == nullptr)
        return nullptr;
    return dynamic_cast<SegmentGraph*>(chain_->effects().segment.get());
}

// The alpha switch at the end runs even when no segment graph is in its slot.
void FilterManager::SetSegmentType(SegmentType type, int value) {
    if (chain_ == nullptr)
        return;
    if (SegmentGraph* graph = segmentGraph()) {
        const bool before = graph->isEnabled();
        graph->setSegmentType(type, value);
        // A new mode changes the graph's nodes even when it stays on.
        if (type == kSegmentMode || graph->isEnabled() != before) {
            graph->setNeedUpdate();
            chain_->setNeedUpdate();
        }
    }
    // The segmentation feature decides whether the display keeps the
    // picture's alpha, whatever the segment graph does with it.
    if (type == kSegmentFeature && chain_->displayStage() != nullptr)
        chain_->displayStage()->SetAlphaEnable(value == 1);
}

// A background change rebuilds the chain only when it switches the graph on or off.
void FilterManager::setSegmentBackground(const GlimrResource& resource) {
    SegmentGraph* graph = segmentGraph();
    if (graph == nullptr)
        return;
    const bool before = graph->isEnabled();
    graph->segment()->setBackground(resource);
    if (graph->isEnabled() != before) {
        graph->setNeedUpdate();
        chain_->setNeedUpdate();
    }
}

motion::MotionRendererFactory* FilterManager::motionFactory() const {
    return chain_ != nullptr ? chain_->effects().motionFactory.get() : nullptr;
}

motion::MotionRendererFactory* FilterManager::handFactory() const {
    return chain_ != nullptr ? chain_->effects().handFactory.get() : nullptr;
}

// factory must be non-null, and the callers check that. A successful load asks for a rebuild;
// either way the current template gets the current texture size, which setTextureSize passes on
// only when the size changes.
void FilterManager::loadTemplate(motion::MotionRendererFactory* factory, const std::string& name,
                                 const std::string& directory) {
    if (factory->loadTemplate(engine_.get(), name, directory))
        chain_->setNeedUpdate();
    if (const auto& item = factory->templateItem())
        item->setRenderSize(float(textureWidth_), float(textureHeight_));
}

void FilterManager::SetMotionTemplate(const std::string& name, const std::string& directory) {
    motion::MotionRendererFactory* factory = motionFactory();
    if (factory == nullptr)
        return;
    loadTemplate(factory, name, directory);
    CosmeticRenderGraph* cosmetic = cosmeticGraph();
    const auto& item = factory->templateItem();
    // The template's lips lookup plays through the cosmetic graph's lips
    // stage, at full strength until the template alpha arrives.
    if (item != nullptr && !item->lipsLut.empty()) {
        if (cosmetic != nullptr)
            cosmetic->setLipsLutPath(item->templateDir + "/" + item->lipsLut);
        setCosmeticStrength(kCosmeticLips, 1.0f);
        return;
    }
    // A template without a lips lookup clears both the lips strength and the path, so the previous
    // template's lips do not carry over.
    setCosmeticStrength(kCosmeticLips, 0.0f);
    if (cosmetic != nullptr)
        cosmetic->setLipsLutPath("");
}

void FilterManager::SetHandTemplate(const std::string& name, const std::string& directory) {
    if (motion::MotionRendererFactory* factory = handFactory())
        loadTemplate(factory, name, directory);
}

// When the template has a lips lookup, the alpha also drives the lips strength, so the lips fade
// together with the template.
void FilterManager::SetMotionTemplateAlpha(float alpha) {
    motion::MotionRendererFactory* factory = motionFactory();
    if (factory == nullptr)
        return;
    factory->setAlpha(alpha);
    const auto& item = factory->templateItem();
    if (item != nullptr && !item->lipsLut.empty())
        setCosmeticStrength(kCosmeticLips, alpha);
}

// ---- the chain's callbacks -----------------------------------------------------

void FilterManager::dispatchFaceData() {
    // Freed first, whatever happens next.
    freeInputPicture();
    // The mask, the face list and the hand list go to the segment, face and
    // hand stages behind the wait-align stage, each when it is in its slot.
    if (chain_ == nullptr || recognizer_ == nullptr)
        return;
    const EffectStages& stages = chain_->effects();
    if (SegmentGraph* graph = segmentGraph()) {
        // Only a graph that composes with the mask gets one; the colour key
        // makes its own.
        const bool wantsMask = graph->isEnabled() && graph->isSegmentOn();
        graph->segment()->setSegmentData(wantsMask ? recognizer_->getHumanSegmentResult()
                                                   : nullptr);
    }
    // This one face list goes to every face consumer: both overlays, reshape, cosmetic, ROI and
    // both template factories.
    const FaceList& faces = recognizer_->getFaceList();
    for (fusion::SimpleRenderer* node : {stages.facePoint.get(), stages.faceLine.get()})
        if (auto* overlay = dynamic_cast<FacePointDebugRenderer*>(node))
            overlay->setFaceData(faces);
    if (FaceAdjustMeshRenderer* reshape = faceReshape())
        reshape->setFaceData(faces);
    if (auto* hands = dynamic_cast<HandDebugRenderer*>(stages.handDebug.get()))
        hands->setHandData(recognizer_->getHandList());
    if (CosmeticRenderGraph* cosmetic = cosmeticGraph())
        cosmetic->setFaceData(faces);
    // The chain never fills this slot; a graph put there gets the faces.
    if (auto* roi = dynamic_cast<ROIRenderGraph*>(stages.roi.get()))
        roi->setFaceData(faces);
    // Both factories get faces and hands, whatever template they hold.
    for (motion::MotionRendererFactory* factory : {motionFactory(), handFactory()}) {
        if (factory == nullptr)
            continue;
        factory->setFaceData(faces);
        factory->setHandData(recognizer_->getHandList());
    }
}

// Copies the read-back stage's pixels into readBack_ at 4 bytes per pixel; e.g. 320x180 needs
// 230400 bytes. The buffer is reallocated and zeroed only when the size changes.
void FilterManager::readbackPreRender() {
    if (chain_ == nullptr)
        return;
    const std::pair<int, int> size = chain_->readBackStage()->getReadSize();
    if (size.first <= 0 || size.second <= 0)
        return;
    const size_t bytes = size_t(size.first) * size_t(size.second) * 4;
    if (bytes != readBack_.size())
        readBack_.assign(bytes, 0);
    chain_->readBackStage()->read(readBack_.data());
}

// Skipped until a pre-render has filled the copy. The copy goes to recognition as RGBA under
// frameIndex_ + 1, and imagePrefixProcess stores that index, so each call advances the count by
// one.
void FilterManager::readbackPostRender() {
    if (chain_ == nullptr)
        return;
    const std::pair<int, int> size = chain_->readBackStage()->getReadSize();
    if (size.first <= 0 || size.second <= 0 || readBack_.empty())
        return;
    imagePrefixProcess(readBack_.data(), size.first, size.second, frameIndex_ + 1,
                       grimg::kGRFormatRGBA);
}

// ---- recognition inputs ------------------------------------------------------------

void FilterManager::imagePrefixProcess(const void* pixels, int width, int height, int frameIndex,
                                       int format) {
    // Stored even when nothing runs, so the read-back path keeps counting frames.
    frameIndex_ = frameIndex;
    const bool face = needFaceDetect();
    const bool points = needFacePoints();
    const bool segment = needSegment();
    const bool hand = needHandDetect();
    if (!(face || points || segment || hand))
        return;
    const GlimrUserData* data = userData();
    if (data == nullptr || recognizer_ == nullptr)
        return;

    static timeutil::TimeTrace trace("imagePrefixProcess", true);
    trace.begin();
    // GPU segmentation needs the run-mode check turned on and a yes from the recognizer, which
    // asks the engine only once.
    const bool gpu =
        data->skipRunModeCheck == 0 && recognizer_->isSegmentD3DSupported(data->inferenceRunMode);
    const int detectEvery = interval(data->detectInterval);
    const int segmentEvery = interval(data->segmentInterval);
    const bool detectFrame = frameIndex % detectEvery == 0;
    bool skipSegment = !segment;

    // Nothing needs preparing when this is not a detection frame, there are no gestures, and
    // segmentation cannot run on the GPU; the skipped tasks are counted. E.g. detectInterval 3 on
    // frame 4 with only face detection: 4 % 3 != 0, so detectJumpCount_ rises and the call
    // returns.
    if (!((gpu && segment) || hand || detectFrame)) {
        if (face)
            ++detectJumpCount_;
        if (segment)
            ++segmentJumpCount_;
        return;
    }

    const std::shared_ptr<grimg::ImagePrefixProcessor> processor =
        recognizer_->getImagePrefixProcessor();
    processor->setSource(pixels, width, height, format);
    // Gestures and the face-based segment skip are decided only on detection frames.
    if (detectFrame) {
        if (face || points) {
            processor->process(kModeDetect, grimg::kGRFormatRGBA, true, 0, kDetectTargetDefault);
            detectEqualization2(frameIndex);
            if (segment) {
                // Segmentation is skipped when the face stayed put and the frame is off the
                // segment interval; e.g. segmentInterval 5, frame 12, face unmoved: 12 % 5 = 2, so
                // it is skipped. Without face detection skipSegment stays false and segmentation
                // runs.
                const bool moved = gpu ? recognizer_->isFaceMoved() : recognizer_->isFaceChanged();
                skipSegment = !moved && frameIndex % segmentEvery != 0;
            }
        }
        // Gestures follow their own interval, and frame 1 always posts. Gestures and segmentation
        // both take their input from mode 1 at aiInputSize.
        if (hand && (frameIndex % gestureInterval_ == 0 || frameIndex == 1)) {
            processor->process(kModeGestureSegment, grimg::kGRFormatNV12, true, 0,
                               data->aiInputSize);
            recognizer_->postHandGesture();
        }
    } else {
        // Off detection frames no gesture is posted, and only GPU segmentation runs, without the
        // face-moved rule.
        if (face)
            ++detectJumpCount_;
        if (!gpu)
            skipSegment = true;
    }

    if (segment) {
        if (skipSegment) {
            ++segmentJumpCount_;
        } else {
            processor->process(kModeGestureSegment, grimg::kGRFormatNV12, true, 0,
                               data->aiInputSize);
            recognizer_->Segment();
        }
    }
    trace.endCount(100);
}

// Detection runs first, so the skin colour and equalization bounds are read after this frame's
// detection; they reach the beauty graph only when equalization is on. The trace times only that
// hand-over, not detect.
void FilterManager::detectEqualization2(int /*frameIndex*/) {
    recognizer_->detect();
    static timeutil::TimeTrace trace("detectEqualization2", true);
    trace.begin();
    SimpleBeautyGraph* graph = simpleBeauty();
    if (graph != nullptr && recognizer_->isEqualizationEnabled()) {
        const float* skin = recognizer_->skinColor();
        graph->setSkinColor(skin[0], skin[1], skin[2], skin[3]);
        graph->setEqualizationParam1(recognizer_->equalizationLow());
        graph->setEqualizationParam2(recognizer_->equalizationHigh());
    }
    trace.endCount(1000);
}

}  // namespace glimr
