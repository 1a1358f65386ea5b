#pragma once

#include <memory>
#include <string>

#include "ROIRenderers.h"
#include "RenderGraph.h"
#include "SimpleRenderer.h"

namespace glimr {

// Blurs the picture around the faces and keeps the faces sharp:
//   version 1: pass -> roiBlur -> roi, pass -> roi (the face meshes drawn
//              sharp over the blurred copy);
//   version 2: pass -> roiBlur -> roiBlurFator -> roi, pass -> roi (the face
//              rectangles marked, then composed).
// The root chain keeps a slot for it but never fills it. With no face the
// blur is off and the region passes draw nothing: the picture passes
// unchanged. Render thread only.
class ROIRenderGraph : public fusion::RenderGraph {
public:
    // Always version 1.
    ROIRenderGraph(fusion::FusionEngine* engine, const std::string& name);
    ~ROIRenderGraph() override;

    // Adds and links the version's nodes; neither clears the graph first nor
    // lays it out (updateGraph does).
    virtual void buildGraph();
    // The blur pass draws only with a face; the region passes get the list.
    void setFaceData(const ROIFaces& faces);

    int version() const { return version_; }
    fusion::SimpleRenderer* pass() const { return pass_.get(); }
    ROIRendererV1* roiV1() const { return roiV1_.get(); }
    ROIBlurRendererV1* roiBlurV1() const { return roiBlurV1_.get(); }
    ROIBlurRendererV2* roiBlurV2() const { return roiBlurV2_.get(); }
    ROIBlurFactorRenderer* roiBlurFactor() const { return roiBlurFactor_.get(); }
    ROIRendererV2* roiV2() const { return roiV2_.get(); }

protected:
    // Either version; only tests reach version 2.
    ROIRenderGraph(fusion::FusionEngine* engine, const std::string& name, int version);

private:
    std::shared_ptr<fusion::SimpleRenderer> pass_;
    std::shared_ptr<ROIRendererV1> roiV1_;
    std::shared_ptr<ROIBlurRendererV1> roiBlurV1_;
    std::shared_ptr<ROIBlurRendererV2> roiBlurV2_;
    std::shared_ptr<ROIBlurFactorRenderer> roiBlurFactor_;
    std::shared_ptr<ROIRendererV2> roiV2_;
    int version_ = 1;
};

}  // namespace glimr
