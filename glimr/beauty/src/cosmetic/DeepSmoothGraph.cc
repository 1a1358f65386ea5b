/*
 * Implements deep smoothing as a small graph: a pass-through node, a reduced copy, a blur of that
 * copy, and a per-face mesh pass that reads the picture, the reduced copy and the blurred copy.
 * The graph keeps its own copy of the smoothing and eye-pouch strengths, so inputsChanged can
 * decide whether the copy is reduced and the blur runs. It forwards strengths to the per-face pass
 * and marks a rebuild when that pass turns on or off. The per-face pass loads its masks, lookups
 * and mask template in init, then on each pass writes its uniforms and one face's mesh positions
 * before submitting the mesh; the face list set through setFaceData sets the pass count.
 */
#include "DeepSmoothGraph.h"

#include <cmath>

#include "FaceAnalyzingManager.h"
#include "quillon/Logger.h"

namespace glimr {

namespace {

// A strength below this leaves its effect out of the pass.
constexpr float kStrengthOn = 0.01f;
// Above this the reduced copy and its blur are made.
constexpr float kReduceOn = 0.001f;
// The blur reaches this many texels of the reduced copy on each axis.
constexpr float kBlurStep = 3.4f;
// The eye-lightening size is the picture scaled to this short side.
constexpr double kLightenShortSide = 480.0;
// Lightening reaches the shader at this share of the strength.
constexpr float kLightenShare = 0.45f;
// The size of the mask space that the eyeLighten template is loaded into.
constexpr float kMaskWidth = 400.0f;
constexpr float kMaskHeight = 534.0f;

// Texture stages for the two masks and the chosen skin lookup bound on each pass.
enum Stage : int {
    kEyeMaskStage = 3,
    kEyebrowMaskStage = 4,
    kSkinLutStage = 5,
};

// An invalid handle is still passed on with the default size, so the slot is bound even when the
// image failed to load.
fusion::TextureInfo infoOf(bgfx::TextureHandle handle) {
    fusion::TextureInfo info;
    info.handle = handle;
    if (bgfx::isValid(handle)) {
        // The program samples by normalised coordinates: the size is
        // informative only.
        info.width = 1;
        info.height = 1;
    }
    return info;
}

}  // namespace

// ---- blur ---------------------------------------------------------------------------

DeepBlurRenderer::DeepBlurRenderer(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_beauty_deep_blur", "fs_beauty_deep_blur", 0) {}

DeepBlurRenderer::~DeepBlurRenderer() = default;

void DeepBlurRenderer::setSteps(float stepX, float stepY) {
    stepX_ = stepX;
    stepY_ = stepY;
}

void DeepBlurRenderer::render() {
    // Absolute values are tested, so a negative step turns the blur on as well; the graph only
    // ever sets 3.4 or 0.
    if (std::fabs(stepX_) > kReduceOn || std::fabs(stepY_) > kReduceOn) {
        // Its own size is the target the graph gave it, the reduced copy's.
        int width = output_ ? output_->width : getInputSize().first;
        int height = output_ ? output_->height : getInputSize().second;
        // With a zero size the offset keeps its last value and no uniform is written this frame.
        if (width > 0 && height > 0) {
            texelOffset_ = {stepX_ / float(width), stepY_ / float(height)};
            setVec4("u_texelOffset", texelOffset_[0], texelOffset_[1], 0, 0);
        }
        setDrawFlag(true);
    } else {
        // Without drawing, the node hands its input on unchanged.
        setDrawFlag(false);
    }
    SimpleRenderer::render();
}

// ---- per-face pass -------------------------------------------------------------------

const char* const DeepSmoothRenderer::kEyeMaskPath = "FilterResource/faceoff/eyemask.jpg";
const char* const DeepSmoothRenderer::kEyebrowMaskPath = "FilterResource/faceoff/eyebrowmask.jpg";
const char* const DeepSmoothRenderer::kRedSkinLutPath = "FilterResource/facecolor/lut_redskin.png";
const char* const DeepSmoothRenderer::kWhiteSkinLutPath =
    "FilterResource/facecolor/lut_whiteskin.png";
const char* const DeepSmoothRenderer::kTemplateItem = "eyeLighten.json";

DeepSmoothRenderer::DeepSmoothRenderer(fusion::FusionEngine* engine, const std::string& name)
    : FrameBufferFetchRenderer(engine, name, "vs_beauty_deep_smooth_v5", "fs_beauty_deep_smooth_v5",
                               0),
      layout_(meshLayout({2})) {}

DeepSmoothRenderer::~DeepSmoothRenderer() {
    // The qualified call releases this class's textures and then the base's resources.
    DeepSmoothRenderer::release();
}

bool DeepSmoothRenderer::init() {
    // The base result is ignored, and init returns true even when images are missing;
    // resourceMissing_ records that instead.
    FrameBufferFetchRenderer::init();
    resourceMissing_ = false;
    fusion::TextureInfo info;
    const std::pair<bgfx::TextureHandle*, const char*> images[] = {
        {&eyeMaskTexture_, kEyeMaskPath},
        {&eyebrowMaskTexture_, kEyebrowMaskPath},
        {&redSkinLutTexture_, kRedSkinLutPath},
        {&whiteSkinLutTexture_, kWhiteSkinLutPath},
    };
    for (const auto& image : images) {
        // The old handle is destroyed first, so calling init again does not leak it.
        destroyTexture(image.first);
        *image.first = loadCosmeticImage(image.second, &info);
        if (!bgfx::isValid(*image.first))
            resourceMissing_ = true;
    }
    // Positions start at zero and are filled in per pass; the template below fills the mask-space
    // floats.
    vertices_.fill(0.0f);
    // Indices are copied once, because every face uses the same mesh topology.
    copyFaceMeshIndices(indices_.data());
    if (!loadTemplate())
        resourceMissing_ = true;
    return true;
}

bool DeepSmoothRenderer::loadTemplate() {
    GRPoint mesh[kFaceMeshPointCount];
    if (!loadMeshTemplate(kTemplateItem, kMaskWidth, kMaskHeight, mesh))
        return false;
    // The template points are written into each 6-float vertex, starting at kMeshPositionFloats.
    writeMeshTemplate(mesh, nullptr, kMeshPositionFloats, vertices_.data(), kVertexFloats);
    return true;
}

bool DeepSmoothRenderer::isEnabled() {
    // Tone factor and skin colour are not tested, so either one alone never turns the pass on. For
    // example, colour -1 with everything else at 0 gives zero passes.
    return smoothStrength_ >= kStrengthOn || eyeLightenStrength_ >= kStrengthOn ||
           eyePouchStrength_ >= kStrengthOn || type3Strength_ >= kStrengthOn;
}

unsigned DeepSmoothRenderer::getPassCount() {
    // One pass per face entry; zero when the pass is off or no faces are set.
    return isEnabled() ? unsigned(faces_.size()) : 0u;
}

// Values are stored unclamped, and any type not listed changes nothing.
void DeepSmoothRenderer::setStrength(int type, float value) {
    switch (type) {
        case 0:
            smoothStrength_ = value;
            break;
        case 2:
            eyeLightenStrength_ = value;
            break;
        case 3:
            type3Strength_ = value;
            break;
        case 4:
            eyePouchStrength_ = value;
            break;
        case 9:
            skinToneFactor_ = value;
            break;
        case 10:
            skinColorStrength_ = value;
            break;
        default:
            break;
    }
}

void DeepSmoothRenderer::setFaceData(const FaceManagers& faces) {
    // Guards against self-assignment; the list of shared pointers is copied.
    if (&faces != &faces_)
        faces_ = faces;
}

void DeepSmoothRenderer::setupPass(int pass) {
    const std::pair<int, int> size = getInputSize();
    if (size.first > 0 && size.second > 0) {
        // The picture is scaled so its short side becomes 480: for 720 x 1280, s = 480 / 720 ≈
        // 0.667, which gives 480 x 853 after rounding. A zero size keeps the last value.
        const float s = float(kLightenShortSide / double(std::min(size.first, size.second)));
        lightenSize_ = {float(std::lround(float(size.first) * s)),
                        float(std::lround(float(size.second) * s))};
    }
    setVec4("u_lightenSize", lightenSize_[0], lightenSize_[1], 0, 0);

    // The sign picks the lookup: a negative value selects the red-skin table, while zero or
    // positive selects the white-skin table. Only the magnitude goes into u_skinParam.
    boundSkinLut_ = skinColorStrength_ < 0 ? redSkinLutTexture_ : whiteSkinLutTexture_;
    setTexture("s_texColor3", infoOf(eyeMaskTexture_), kEyeMaskStage);
    setTexture("s_texColor4", infoOf(eyebrowMaskTexture_), kEyebrowMaskStage);
    setTexture("s_texColor5", infoOf(boundSkinLut_), kSkinLutStage);

    skinParam_ = {smoothStrength_, std::fabs(skinColorStrength_), skinToneFactor_};
    // Lightening reaches the shader at 0.45 of its strength, so a strength of 1 becomes 0.45.
    eyeParam_ = {kLightenShare * eyeLightenStrength_, eyePouchStrength_, type3Strength_};
    setVec4("u_eyeParam", eyeParam_[0], eyeParam_[1], eyeParam_[2], 0);
    setVec4("u_skinParam", skinParam_[0], skinParam_[1], skinParam_[2], 0);

    // A pass out of range or a null face keeps the positions already in the array.
    if (pass >= 0 && size_t(pass) < faces_.size() && faces_[size_t(pass)] != nullptr)
        writeMeshPositions(*faces_[size_t(pass)], vertices_.data(), kVertexFloats);
    setVertex(vertices_.data(), uint32_t(sizeof(vertices_)), layout_, indices_.data(),
              kMeshIndexBytes, false, false);
}

void DeepSmoothRenderer::release() {
    // All four loaded images are destroyed here; boundSkinLut_ only aliases one of them, so it is
    // reset without being destroyed.
    for (bgfx::TextureHandle* texture :
         {&eyeMaskTexture_, &eyebrowMaskTexture_, &redSkinLutTexture_, &whiteSkinLutTexture_})
        destroyTexture(texture);
    boundSkinLut_ = BGFX_INVALID_HANDLE;
    FrameBufferFetchRenderer::release();
}

// ---- graph ---------------------------------------------------------------------------

DeepSmoothGraph::DeepSmoothGraph(fusion::FusionEngine* engine, const std::string& name)
    : RenderGraph(engine, name),
      passth_(std::make_shared<fusion::SimpleRenderer>(engine, getNodeName("passth"), "vs_simple",
                                                       "fs_simple", 0)),
      small_(std::make_shared<fusion::SimpleRenderer>(engine, getNodeName("small"), "vs_simple",
                                                      "fs_simple", 0)),
      deepBlur_(std::make_shared<DeepBlurRenderer>(engine, getNodeName("deepBlur"))),
      deepSmooth_(std::make_shared<DeepSmoothRenderer>(engine, getNodeName("deepSmooth"))) {
    // passth never draws; it only hands the picture to its two consumers.
    passth_->setDrawFlag(false);
}

DeepSmoothGraph::~DeepSmoothGraph() {
    // The nodes point at the members: drop them first.
    RenderGraph::clear();
}

bool DeepSmoothGraph::isEnabled() {
    return deepSmooth_->isEnabled();
}

void DeepSmoothGraph::inputsChanged() {
    // Only smoothing or eye pouches need the reduced copy and its blur; eye lightening alone
    // leaves both as plain hand-ons.
    const bool reduce = smoothStrength_ > kReduceOn || eyePouchStrength_ > kReduceOn;
    if (reduce) {
        const std::pair<int, int> reduced = nearestReducedSize(width_, height_);
        small_->setSize(reduced.first, reduced.second);
        small_->setDrawFlag(true);
        deepBlur_->setSteps(kBlurStep, kBlurStep);
    } else {
        // At full size and without drawing, small hands the picture on, and the zero steps turn
        // the blur off too.
        small_->setSize(width_, height_);
        small_->setDrawFlag(false);
        deepBlur_->setSteps(0, 0);
    }
}

void DeepSmoothGraph::updateGraph() {
    if (!needUpdate())
        return;
    clear();
    addNode(passth_.get(), getNodeName("passth"));
    addNode(small_.get(), getNodeName("small"));
    addNode(deepBlur_.get(), getNodeName("deepBlur"));
    addNode(deepSmooth_.get(), getNodeName("deepSmooth"));
    // deepSmooth takes (picture, reduced copy, blurred copy) in this order.
    link(passth_.get(), small_.get());
    // The three links into deepSmooth must stay in this order, because it fixes which input each
    // one becomes.
    link(small_.get(), deepBlur_.get());
    link(passth_.get(), deepSmooth_.get());
    link(small_.get(), deepSmooth_.get());
    link(deepBlur_.get(), deepSmooth_.get());
    RenderGraph::updateGraph();
}

// The graph keeps only 0 and 4 for inputsChanged; the new reduce choice takes effect the next time
// inputsChanged runs.
void DeepSmoothGraph::setStrength(int type, float value) {
    switch (type) {
        case 0:
            smoothStrength_ = value;
            break;
        case 4:
            eyePouchStrength_ = value;
            break;
        case 2:
        case 3:
        case 9:
        case 10:
            break;
        default:
            // Unknown types return here and are not forwarded to the per-face pass.
            return;
    }
    const bool before = deepSmooth_->isEnabled();
    deepSmooth_->setStrength(type, value);
    // A change that switches the pass on or off marks a rebuild. For example, smoothing going from
    // 0 to 0.5 turns the pass on.
    if (deepSmooth_->isEnabled() != before)
        setNeedUpdate();
}

void DeepSmoothGraph::setFaceData(const FaceManagers& faces) {
    // Only the per-face pass uses faces; the other nodes work on the whole picture.
    deepSmooth_->setFaceData(faces);
}

}  // namespace glimr
