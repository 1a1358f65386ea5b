/*
 * Builds the SDK's stages once and then relinks them on every updateGraph. The links follow the
 * user data's chainOptions bits and the recognition outputs the filter manager reports as needed.
 * The stages are: colour-converting input, read-back for recognition, simple beauty, a wait-align
 * stage that blocks on the recogniser and then hands out face data, segment, cosmetic, motion
 * template, reshaping and debug stages, hand template, and display. A stage left out of a rebuild
 * is released, not merely skipped. The filter manager and user data are kept as raw pointers and
 * re-read at each rebuild.
 */
#include "RootRenderChain.h"

#include "CameraImageRecognizer.h"
#include "CosmeticRenderGraph.h"
#include "DebugOverlayRenderer.h"
#include "EffectKeys.h"
#include "FaceAdjustMeshRenderer.h"
#include "FilterManager.h"
#include "FusionEngine.h"
#include "MotionRendererFactory.h"
#include "SegmentGraph.h"
#include "SimpleBeautyGraph.h"
#include "TimeTrace.h"

namespace glimr {

namespace {

// Values of chainOptions.
constexpr int32_t kOptionDisplay = 2;
// Bits of chainOptions: for example, 14 (2|4|8) switches on display, read-back and input.
constexpr int32_t kOptionReadBack = 4;
constexpr int32_t kOptionInput = 8;

// The input stage converts what the user data says comes in.
const char* inputFragmentShader(const GlimrUserData* userData) {
    // NV12 picks fs_nv122rgb and I420 picks fs_yuv2rgb; every other format, and null user data,
    // picks fs_simple. The vertex shader stays vs_yuv2rgb either way.
    if (userData != nullptr && userData->inputFormat == kImageFormatNV12)
        return "fs_nv122rgb";
    if (userData != nullptr && userData->inputFormat == kImageFormatI420)
        return "fs_yuv2rgb";
    return "fs_simple";
}

// The input stage's view: the engine leaves it without a clear.
constexpr bgfx::ViewId kInputView = 2;

}  // namespace

RootRenderChain::RootRenderChain(fusion::FusionEngine* engine, const std::string& name)
    : LinkedRenderGraph(engine, name) {}

RootRenderChain::~RootRenderChain() = default;

// Vertex and fragment pairs for input, read-back, display and simple, in that order. The input
// fragment is chosen by the same rule initFilterChain uses, so the two agree.
std::vector<std::string> RootRenderChain::fixedStageShaders(const GlimrUserData* userData) {
    return {"vs_yuv2rgb",     inputFragmentShader(userData),
            "vs_readtexture", "fs_readtexture",
            "vs_display",     "fs_display",
            "vs_simple",      "fs_simple"};
}

void RootRenderChain::initFilterChain(GlimrUserData* userData, FilterManager* filterManager) {
    // The static trace is shared by every chain in the process.
    static timeutil::TimeTrace trace("initFilterChain", true);
    trace.begin();
    filterManager_ = filterManager;
    userData_ = userData;

    input_ = std::make_shared<fusion::MVPRenderer>(engine_, keys::kMvpRenderer, "vs_yuv2rgb",
                                                   inputFragmentShader(userData), kInputView);

    readBack_ = std::make_shared<fusion::ReadTextureRenderer>(engine_, keys::kReadTexture);
    // Without a filter manager there are no read-back callbacks, the recogniser is null, and the
    // wait-align action does nothing.
    if (filterManager != nullptr) {
        readBack_->setPreRenderCallback([filterManager] { filterManager->readbackPreRender(); });
        readBack_->setPostRenderCallback([filterManager] { filterManager->readbackPostRender(); });
    }

    std::shared_ptr<CameraImageRecognizer> recognizer =
        filterManager != nullptr ? filterManager->recognizer() : nullptr;
    auto simpleBeauty = std::make_shared<SimpleBeautyGraph>(engine_, "simple");
    simpleBeauty->setEqualizationEnable(recognizer != nullptr &&
                                        recognizer->isEqualizationEnabled());
    effects_.simpleBeauty = simpleBeauty;
    effects_.cosmetic = std::make_shared<CosmeticRenderGraph>(engine_, "cosmetic");

    waitAlign_ = std::make_shared<WaitAlignRenderer>(engine_, keys::kWaitAlign);
    // With no recogniser the stage never waits. The captured shared_ptr keeps the recogniser alive
    // as long as the condition is held.
    waitAlign_->setWaitCondition(
        [recognizer] { return recognizer == nullptr || recognizer->WaitComplete(); });
    waitAlign_->setWaitAction([filterManager] {
        if (filterManager != nullptr)
            filterManager->dispatchFaceData();
    });

    effects_.faceAdjustMesh =
        std::make_shared<FaceAdjustMeshRenderer>(engine_, keys::kFaceAdjustMesh);
    effects_.segment = std::make_shared<SegmentGraph>(engine_, "segment");

    effects_.facePoint = std::make_shared<FacePointDebugRenderer>(
        engine_, keys::kFacePoint, FacePointDebugRenderer::kModePoints);
    effects_.faceLine = std::make_shared<FacePointDebugRenderer>(
        engine_, keys::kFaceLine, FacePointDebugRenderer::kModeLines);
    effects_.handDebug = std::make_shared<HandDebugRenderer>(engine_, keys::kHandDebug);
    effects_.motionFactory = std::make_shared<motion::MotionRendererFactory>();
    effects_.handFactory = std::make_shared<motion::MotionRendererFactory>();

    display_ = std::make_shared<fusion::DisplayRenderer>(engine_, keys::kDisplay);

    // Links are built before init so that init sees the final stage list. The graph is then
    // dumped, and one frame is submitted.
    updateGraph();
    init();
    dumpGraph();
    dumpEdges();
    bgfx::frame();
    trace.end();
}

bool RootRenderChain::option(int32_t bit) const {
    return userData_ != nullptr && (userData_->chainOptions & bit) != 0;
}

// The read-back and wait-align stages join the chain only while this is true.
bool RootRenderChain::anyAiNeed() const {
    if (filterManager_ == nullptr)
        return false;
    return filterManager_->needFaceDetect() || filterManager_->needFacePoints() ||
           filterManager_->needSegment() || filterManager_->needHandDetect();
}

void RootRenderChain::appendOrRelease(fusion::Renderer* node, bool attach) {
    if (node == nullptr)
        return;
    if (attach)
        append(node);
    else
        node->release();
}

// A disabled graph is released. An enabled one is appended and its inner graph rebuilt.
void RootRenderChain::appendGraphIfActive(fusion::RenderGraph* graph) {
    if (graph == nullptr)
        return;
    if (!graph->isEnabled()) {
        graph->release();
        return;
    }
    append(graph);
    graph->updateGraph();
}

void RootRenderChain::appendTemplate(motion::MotionRendererFactory* factory) {
    // A template's nodes draw whenever it is loaded, whatever it needs.
    if (factory == nullptr || factory->rootRenderer() == nullptr)
        return;
    // A template's root is a single renderer or a whole graph; only a graph has inner links to
    // rebuild.
    fusion::Renderer* root = factory->rootRenderer().get();
    append(root);
    if (auto* graph = dynamic_cast<fusion::RenderGraph*>(root))
        graph->updateGraph();
}

void RootRenderChain::updateGraph() {
    // The chain is emptied and re-appended, so the append order below is the chain's order on
    // every rebuild.
    clear();
    const bool ai = anyAiNeed();
    appendOrRelease(input_.get(), option(kOptionInput));
    // Read-back needs both option bit 4 and some recognition need. chainOptions 4 with nothing
    // needed releases it.
    appendOrRelease(readBack_.get(), option(kOptionReadBack) && ai);
    appendGraphIfActive(effects_.simpleBeauty.get());
    appendOrRelease(waitAlign_.get(), ai);
    appendGraphIfActive(effects_.segment.get());
    appendGraphIfActive(effects_.cosmetic.get());
    appendTemplate(effects_.motionFactory.get());
    for (fusion::SimpleRenderer* stage :
         {effects_.faceAdjustMesh.get(), effects_.faceLine.get(), effects_.handDebug.get()}) {
        if (stage != nullptr)
            appendOrRelease(stage, stage->isEnabled());
    }
    appendTemplate(effects_.handFactory.get());
    const bool display = option(kOptionDisplay);
    // This is called after every other stage and before display is appended, so lastName() names
    // the stage that will sit just before the display.
    presentSmoothingThrough(display ? display_.get() : nullptr);
    appendOrRelease(display_.get(), display);
    fusion::RenderGraph::updateGraph();
    // The base keeps the mark for a graph without nodes; an empty chain is
    // as rebuilt as any other.
    needUpdate_ = false;
}

void RootRenderChain::presentSmoothingThrough(fusion::DisplayRenderer* display) {
    auto* simple = dynamic_cast<SimpleBeautyGraph*>(effects_.simpleBeauty.get());
    if (simple == nullptr)
        return;
    // Only while nothing comes between the composite and the display does
    // the display's picture equal the composite's.
    const bool next = display != nullptr && !lastName().empty() && lastName() == simple->getName();
    simple->presentThrough(next ? display : nullptr);
}

void RootRenderChain::dumpEdges() {
    if (engine_ == nullptr)
        return;
    engine_->dumper.clear();
    collectEdges();
    engine_->dumper.dump();
}

}  // namespace glimr
