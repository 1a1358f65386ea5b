/*
 * Builds the region-blur graph in one of two shapes fixed by the version at construction. The
 * constructor creates only that version's renderers, buildGraph adds them and links them by node
 * name, and setFaceData passes the current faces to them. Version 1 composes the sharp picture
 * over a blurred copy; version 2 puts a rectangle-mark pass between the blur and the composition.
 * The nodes refer to renderers owned here through raw pointers, so the graph is cleared in the
 * destructor.
 */
#include "ROIRenderGraph.h"

namespace glimr {

ROIRenderGraph::ROIRenderGraph(fusion::FusionEngine* engine, const std::string& name)
    : ROIRenderGraph(engine, name, 1) {}

ROIRenderGraph::ROIRenderGraph(fusion::FusionEngine* engine, const std::string& name, int version)
    : RenderGraph(engine, name),
      pass_(std::make_shared<fusion::SimpleRenderer>(engine, "pass", "vs_simple", "fs_simple", 0)),
      version_(version) {
    // The pass only hands the picture to both branches.
    pass_->setDrawFlag(false);
    if (version_ == 1) {
        roiBlurV1_ = std::make_shared<ROIBlurRendererV1>(engine, "roiBlur");
        roiV1_ = std::make_shared<ROIRendererV1>(engine, "roi");
    } else {
        roiBlurV2_ = std::make_shared<ROIBlurRendererV2>(engine, "roiBlur");
        roiBlurFactor_ = std::make_shared<ROIBlurFactorRenderer>(engine, "roiBlurFator");
        roiV2_ = std::make_shared<ROIRendererV2>(engine, "roi");
    }
}

ROIRenderGraph::~ROIRenderGraph() {
    // The nodes point at the members: drop them first.
    RenderGraph::clear();
}

void ROIRenderGraph::buildGraph() {
    if (version_ == 1) {
        addNode(pass_.get(), "pass");
        addNode(roiV1_.get(), "roi");
        addNode(roiBlurV1_.get(), "roiBlur");
        // "roi" takes (pass, roiBlur): the sharp picture, then its blur.
        link("pass", "roi");
        // The order of links sets the order of inputs, so "roi" receives "pass" before "roiBlur".
        link("pass", "roiBlur");
        link("roiBlur", "roi");
        return;
    }
    addNode(pass_.get(), "pass");
    addNode(roiBlurV2_.get(), "roiBlur");
    addNode(roiBlurFactor_.get(), "roiBlurFator");
    addNode(roiV2_.get(), "roi");
    // As in version 1, "roi" is linked from "pass" before its second input, so the sharp picture
    // stays input 0.
    link("pass", "roi");
    link("pass", "roiBlur");
    link("roiBlur", "roiBlurFator");
    link("roiBlurFator", "roi");
}

void ROIRenderGraph::setFaceData(const ROIFaces& faces) {
    // With no faces, the blur pass stops drawing, and the region passes receive the empty list and
    // hand the picture on.
    const bool present = !faces.empty();
    if (version_ == 1) {
        roiBlurV1_->setDrawFlag(present);
        roiV1_->setFaces(faces);
        return;
    }
    roiBlurV2_->setDrawFlag(present);
    roiBlurFactor_->setFaces(faces);
    roiV2_->setFaces(faces);
}

}  // namespace glimr
