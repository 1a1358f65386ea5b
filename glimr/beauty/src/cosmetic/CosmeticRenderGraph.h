#pragma once

#include <memory>
#include <string>

#include "DeepSmoothGraph.h"
#include "DeepTuneRenderer.h"
#include "FaceFeatureRenderer.h"
#include "FaceMeshPass.h"
#include "GlimrTypes.h"
#include "RenderGraph.h"
#include "WrinkleSmoothGraph.h"

namespace glimr {

// The cosmetic stage of the root chain ("cosmetic"): a chain of the active
// members only, always in this order: face-feature make-up, skin tone,
// deep smoothing (with eye lightening and eye pouches), wrinkle removal.
// The host's eleven strengths are routed to the members; a strength that
// switches a member on or off marks the graph, and the next updateGraph
// rebuilds the chain (inactive members give back their GPU resources).
// Render thread only.
class CosmeticRenderGraph : public fusion::LinkedRenderGraph {
public:
    CosmeticRenderGraph(fusion::FusionEngine* engine, const std::string& name);
    ~CosmeticRenderGraph() override;

    // Whether any member is active.
    bool isEnabled() override;
    void updateGraph() override;

    // Types above 10 (as unsigned) are ignored; see the routing table in
    // the source.
    void setCosmeticStrength(CosmeticType type, float value);
    void setFaceData(const FaceManagers& faces);
    void setLipsLutPath(const std::string& path);

    FaceFeatureRenderer* faceFeature() const { return faceFeature_.get(); }
    DeepTuneRenderer* deepTune() const { return deepTune_.get(); }
    DeepSmoothGraph* deepSmoothGraph() const { return deepSmoothGraph_.get(); }
    WrinkleSmoothGraph* wrinkleSmoothGraph() const { return wrinkleSmoothGraph_.get(); }

private:
    std::shared_ptr<FaceFeatureRenderer> faceFeature_;
    std::shared_ptr<DeepTuneRenderer> deepTune_;
    std::shared_ptr<DeepSmoothGraph> deepSmoothGraph_;
    std::shared_ptr<WrinkleSmoothGraph> wrinkleSmoothGraph_;
};

}  // namespace glimr
