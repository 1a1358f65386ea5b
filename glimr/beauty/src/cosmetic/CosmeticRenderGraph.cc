#include "CosmeticRenderGraph.h"

#include <algorithm>

namespace glimr {

namespace {

constexpr uint32_t kLastCosmeticType = 10;
// The tone factor moves 0.2 either way of 1 over the host's -1..1.
constexpr float kToneRange = 0.2f;
// White teeth reach the renderer 1.2 times as strong.
constexpr float kTeethGain = 1.2f;

float clamp01(float v) {
    return std::max(std::min(v, 1.0f), 0.0f);
}

float clampSigned(float v) {
    return std::max(std::min(v, 1.0f), -1.0f);
}

}  // namespace

CosmeticRenderGraph::CosmeticRenderGraph(fusion::FusionEngine* engine, const std::string& name)
    : LinkedRenderGraph(engine, name),
      faceFeature_(std::make_shared<FaceFeatureRenderer>(engine, getNodeName("faceFeature"))),
      deepTune_(std::make_shared<DeepTuneRenderer>(engine, getNodeName("deepTune"))),
      deepSmoothGraph_(std::make_shared<DeepSmoothGraph>(engine, getNodeName("deepSmooth"))),
      wrinkleSmoothGraph_(
          std::make_shared<WrinkleSmoothGraph>(engine, getNodeName("wrinkleSmooth"))) {}

CosmeticRenderGraph::~CosmeticRenderGraph() {
    // The nodes point at the members: drop them first.
    LinkedRenderGraph::clear();
}

bool CosmeticRenderGraph::isEnabled() {
    return faceFeature_->isEnabled() || deepTune_->isEnabled() || deepSmoothGraph_->isEnabled() ||
           wrinkleSmoothGraph_->isEnabled();
}

void CosmeticRenderGraph::updateGraph() {
    if (!needUpdate())
        return;
    clear();
    auto appendOrRelease = [this](fusion::Renderer* member, fusion::RenderGraph* nested) {
        if (!member->isEnabled()) {
            member->release();
            return;
        }
        append(member);
        if (nested != nullptr)
            nested->updateGraph();
    };
    appendOrRelease(faceFeature_.get(), nullptr);
    appendOrRelease(deepTune_.get(), nullptr);
    appendOrRelease(deepSmoothGraph_.get(), deepSmoothGraph_.get());
    appendOrRelease(wrinkleSmoothGraph_.get(), wrinkleSmoothGraph_.get());
    RenderGraph::updateGraph();
    // The base keeps the mark for a graph without nodes; an empty chain is
    // as rebuilt as any other.
    needUpdate_ = false;
}

// type          goes to                                   watched
// 0, 2, 3, 4    deep smoothing (m)                        deep smoothing
// 1             wrinkles (m)                              wrinkles
// 5, 6, 8       face features (m)                         face features
// 7             face features (1.2 m)                     face features
// 9             deep smoothing and skin tone (0.2 c + 1)  skin tone
// 10            deep smoothing and skin tone (c)          skin tone
// with m = v clamped to 0..1 and c = v clamped to -1..1.
void CosmeticRenderGraph::setCosmeticStrength(CosmeticType type, float value) {
    const uint32_t kind = uint32_t(type);
    if (kind > kLastCosmeticType)
        return;
    const float m = clamp01(value);
    const float c = clampSigned(value);
    fusion::Renderer* watched = nullptr;
    bool before = false;
    auto watch = [&](fusion::Renderer* member) {
        watched = member;
        before = member->isEnabled();
    };
    switch (kind) {
        case 0:
        case 2:
        case 3:
        case 4:
            watch(deepSmoothGraph_.get());
            deepSmoothGraph_->setStrength(int(kind), m);
            break;
        case 1:
            watch(wrinkleSmoothGraph_.get());
            wrinkleSmoothGraph_->setStrength(1, m);
            break;
        case 5:
        case 6:
        case 8:
            watch(faceFeature_.get());
            faceFeature_->setStrength(int(kind), m);
            break;
        case 7:
            watch(faceFeature_.get());
            faceFeature_->setStrength(7, kTeethGain * m);
            break;
        case 9:
            deepSmoothGraph_->setStrength(9, kToneRange * c + 1);
            watch(deepTune_.get());
            deepTune_->setToneFactor(kToneRange * c + 1);
            break;
        case 10:
            deepSmoothGraph_->setStrength(10, c);
            watch(deepTune_.get());
            deepTune_->setSkinColor(c);
            break;
        default:
            return;
    }
    if (watched->isEnabled() != before)
        setNeedUpdate();
}

void CosmeticRenderGraph::setFaceData(const FaceManagers& faces) {
    faceFeature_->setFaceData(faces);
    deepSmoothGraph_->setFaceData(faces);
    wrinkleSmoothGraph_->setFaceData(faces);
}

void CosmeticRenderGraph::setLipsLutPath(const std::string& path) {
    faceFeature_->setLipsLutPath(path);
}

}  // namespace glimr
