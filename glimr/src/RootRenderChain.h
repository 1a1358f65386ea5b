#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DisplayRenderer.h"
#include "GlimrTypes.h"
#include "MVPRenderer.h"
#include "ReadTextureRenderer.h"
#include "RenderGraph.h"
#include "WaitAlignRenderer.h"

namespace motion {
class MotionRendererFactory;
}

namespace glimr {

class FilterManager;

// The effect stages the chain can hold, by role. Each is filled by the code
// of its effect; an empty slot counts as inactive, is never appended, and
// the filter manager's setters and face-data hand-over skip it.
struct EffectStages {
    std::shared_ptr<fusion::RenderGraph> simpleBeauty;       // "simple"
    std::shared_ptr<fusion::RenderGraph> cosmetic;           // "cosmetic"
    std::shared_ptr<fusion::RenderGraph> segment;            // "segment"
    std::shared_ptr<fusion::SimpleRenderer> faceAdjustMesh;  // "faceAdjustMesh"
    std::shared_ptr<fusion::RenderGraph> roi;                // never filled, never appended
    std::shared_ptr<fusion::SimpleRenderer> facePoint;       // "facePoint", never appended
    std::shared_ptr<fusion::SimpleRenderer> faceLine;        // "faceLine"
    std::shared_ptr<fusion::SimpleRenderer> handDebug;       // "handDebug"
    std::shared_ptr<motion::MotionRendererFactory> motionFactory;
    std::shared_ptr<motion::MotionRendererFactory> handFactory;
};

// The top render graph of an SDK instance: one chain of the active stages,
// from the input buffers to the output picture. Rebuilt from scratch, in a
// fixed order, whenever the filter manager finds it marked (the render
// graph's need-update flag). With every stage active and chain options 8, 4
// and 2:
//   mvpRenderer, readTexture, simple, waitAlign, segment, cosmetic,
//   (motion template), faceAdjustMesh, faceLine, handDebug, (hand template),
//   display.
// Render thread only.
class RootRenderChain : public fusion::LinkedRenderGraph {
public:
    RootRenderChain(fusion::FusionEngine* engine, const std::string& name);
    ~RootRenderChain() override;

    // The shaders of the stages every chain for this user data (may be
    // null) is built from: the input stage, the read-back, the display and
    // the copy passes. Without them the resource root is not the SDK's.
    static std::vector<std::string> fixedStageShaders(const GlimrUserData* userData);

    // Creates the stages for the user data (may be null) and the filter
    // manager (not owned; its callbacks are installed on the read-back and
    // wait-align stages), builds the chain and initialises it.
    void initFilterChain(GlimrUserData* userData, FilterManager* filterManager);
    // Rebuilds the chain from the active stages and clears the mark.
    void updateGraph() override;
    // Logs every link once, through the engine's dumper.
    void dumpEdges();

    GlimrUserData* userData() const { return userData_; }
    fusion::MVPRenderer* inputStage() const { return input_.get(); }
    fusion::ReadTextureRenderer* readBackStage() const { return readBack_.get(); }
    WaitAlignRenderer* waitAlignStage() const { return waitAlign_.get(); }
    fusion::DisplayRenderer* displayStage() const { return display_.get(); }
    EffectStages& effects() { return effects_; }

private:
    // Appends the node when `attach` holds; otherwise gives back its buffers
    // (it keeps its settings).
    void appendOrRelease(fusion::Renderer* node, bool attach);
    // A sub-graph: appended and laid out while active, released otherwise.
    void appendGraphIfActive(fusion::RenderGraph* graph);
    // A template factory's nodes, when it has built any.
    void appendTemplate(motion::MotionRendererFactory* factory);
    // Lets the smoothing's composite draw into the back buffer in the
    // display's place when the display (null: not in the chain) follows it
    // directly.
    void presentSmoothingThrough(fusion::DisplayRenderer* display);
    bool anyAiNeed() const;
    bool option(int32_t bit) const;

    std::shared_ptr<fusion::MVPRenderer> input_;
    std::shared_ptr<fusion::ReadTextureRenderer> readBack_;
    std::shared_ptr<WaitAlignRenderer> waitAlign_;
    std::shared_ptr<fusion::DisplayRenderer> display_;
    EffectStages effects_;
    GlimrUserData* userData_ = nullptr;
    FilterManager* filterManager_ = nullptr;
};

}  // namespace glimr
