/*
 * Wrinkle removal as two types. WrinkleRenderer is the per-face mesh pass that blends towards the
 * reduced copy, following the wrinkle mask. WrinkleSmoothGraph owns three nodes. setStrength
 * stores the strength, forwards it to the renderer, and marks the graph for rebuild only when the
 * renderer's enabled state flips. inputsChanged resizes the reduced copy and passes the matching
 * texel offset to the renderer. updateGraph rebuilds the nodes and links only when marked.
 */
#include "WrinkleSmoothGraph.h"

#include "quillon/Logger.h"

namespace glimr {

namespace {

constexpr float kStrengthOn = 0.01f;
// This is lower than kStrengthOn, so a strength between 0.001 and 0.01 still reduces the picture
// while the per-face pass draws nothing.
constexpr float kReduceOn = 0.001f;
// The reduced copy is read this many of its texels around each pixel.
constexpr float kReach = 3.4f;
constexpr float kMaskWidth = 400.0f;
constexpr float kMaskHeight = 534.0f;
constexpr int kWrinkleMaskStage = 2;
constexpr int kWrinkleType = 1;

}  // namespace

const char* const WrinkleRenderer::kWrinkleMaskPath = "FilterResource/faceoff/wrinklemask.jpg";
const char* const WrinkleRenderer::kTemplateItem = "eyeLighten.json";

// meshLayout({2}) gives 2 + 2 + 2 = 6 floats, matching kVertexFloats, with the template at offset
// 4 in texture coordinate 1.
WrinkleRenderer::WrinkleRenderer(fusion::FusionEngine* engine, const std::string& name)
    : FrameBufferFetchRenderer(engine, name, "vs_beauty_wrinkle", "fs_beauty_wrinkle", 0),
      layout_(meshLayout({2})) {}

WrinkleRenderer::~WrinkleRenderer() {
    WrinkleRenderer::release();
}

bool WrinkleRenderer::init() {
    FrameBufferFetchRenderer::init();
    // init clears the flag first, so a later init whose resources load turns the pass back on.
    resourceMissing_ = false;
    fusion::TextureInfo info;
    destroyTexture(&wrinkleMaskTexture_);
    wrinkleMaskTexture_ = loadCosmeticImage(kWrinkleMaskPath, &info);
    if (!bgfx::isValid(wrinkleMaskTexture_))
        resourceMissing_ = true;
    vertices_.fill(0.0f);
    copyFaceMeshIndices(indices_.data());
    GRPoint mesh[kFaceMeshPointCount];
    // The template is written once; each pass rewrites only the first four floats of every vertex.
    if (loadMeshTemplate(kTemplateItem, kMaskWidth, kMaskHeight, mesh))
        writeMeshTemplate(mesh, nullptr, kMeshPositionFloats, vertices_.data(), kVertexFloats);
    else
        resourceMissing_ = true;
    return true;
}

bool WrinkleRenderer::isEnabled() {
    return wrinkleOpacity_ >= kStrengthOn;
}

unsigned WrinkleRenderer::getPassCount() {
    // One pass per face entry, a null entry included; setupPass skips positioning for it.
    if (wrinkleOpacity_ < kStrengthOn || resourceMissing_)
        return 0;
    return unsigned(faces_.size());
}

void WrinkleRenderer::SetCosmeticStrength(int type, float value) {
    if (type != kWrinkleType) {
        QLN_LOGE("wrinkle renderer not support this type %d", type);
        return;
    }
    wrinkleOpacity_ = value;
}

void WrinkleRenderer::setFaceData(const FaceManagers& faces) {
    if (&faces != &faces_)
        faces_ = faces;
}

void WrinkleRenderer::setupPass(int pass) {
    fusion::TextureInfo mask;
    mask.handle = wrinkleMaskTexture_;
    setTexture("s_texColor2", mask, kWrinkleMaskStage);
    setVec4("u_wrinkleOpacity", wrinkleOpacity_, 0, 0, 0);
    setVec4("u_texelOffset", texelOffset_[0], texelOffset_[1], 0, 0);
    // Positions are rewritten only for an index in range with a non-null face.
    if (pass >= 0 && size_t(pass) < faces_.size() && faces_[size_t(pass)] != nullptr)
        writeMeshPositions(*faces_[size_t(pass)], vertices_.data(), kVertexFloats);
    setVertex(vertices_.data(), uint32_t(sizeof(vertices_)), layout_, indices_.data(),
              kMeshIndexBytes, false, false);
}

void WrinkleRenderer::release() {
    destroyTexture(&wrinkleMaskTexture_);
    FrameBufferFetchRenderer::release();
}

WrinkleSmoothGraph::WrinkleSmoothGraph(fusion::FusionEngine* engine, const std::string& name)
    : RenderGraph(engine, name),
      pass_(std::make_shared<fusion::SimpleRenderer>(engine, getNodeName("pass"), "vs_simple",
                                                     "fs_simple", 0)),
      small_(std::make_shared<fusion::SimpleRenderer>(engine, getNodeName("small"), "vs_simple",
                                                      "fs_simple", 0)),
      wrinkle_(std::make_shared<WrinkleRenderer>(engine, getNodeName("wrinkle"))) {}

WrinkleSmoothGraph::~WrinkleSmoothGraph() {
    // Clearing here removes the nodes while the member pointers still keep them alive.
    RenderGraph::clear();
}

bool WrinkleSmoothGraph::isEnabled() {
    return wrinkle_->isEnabled();
}

void WrinkleSmoothGraph::inputsChanged() {
    // For 1920 x 1080, the reduced copy is 640 x 360, and the offset is (3.4 / 360, 3.4 / 640) ≈
    // (0.0094, 0.0053).
    if (wrinkleStrength_ > kReduceOn) {
        const std::pair<int, int> reduced = nearestReducedSize(width_, height_);
        small_->setSize(reduced.first, reduced.second);
        small_->setDrawFlag(true);
        // A zero size keeps the previous offset instead of dividing by zero.
        if (reduced.first > 0 && reduced.second > 0)
            wrinkle_->setTexelOffset(kReach / float(reduced.second), kReach / float(reduced.first));
    } else {
        // Off, the copy keeps the full size and does not draw, so the picture is passed on
        // unreduced.
        small_->setSize(width_, height_);
        small_->setDrawFlag(false);
    }
}

void WrinkleSmoothGraph::updateGraph() {
    // Rebuilds only after setNeedUpdate; otherwise the existing wiring stays.
    if (!needUpdate())
        return;
    clear();
    addNode(pass_.get(), getNodeName("pass"));
    addNode(small_.get(), getNodeName("small"));
    addNode(wrinkle_.get(), getNodeName("wrinkle"));
    // wrinkle takes (full copy, reduced copy).
    link(pass_.get(), small_.get());
    // The link order sets wrinkle's inputs: the full copy first, then the reduced copy.
    link(pass_.get(), wrinkle_.get());
    link(small_.get(), wrinkle_.get());
    RenderGraph::updateGraph();
}

void WrinkleSmoothGraph::setStrength(int type, float value) {
    if (type != kWrinkleType)
        return;
    wrinkleStrength_ = value;
    // The enabled state is compared before and after the update, so changes within the on or off
    // range do not trigger a rebuild.
    const bool before = wrinkle_->isEnabled();
    wrinkle_->SetCosmeticStrength(kWrinkleType, value);
    if (wrinkle_->isEnabled() != before)
        setNeedUpdate();
}

void WrinkleSmoothGraph::setFaceData(const FaceManagers& faces) {
    wrinkle_->setFaceData(faces);
}

}  // namespace glimr
