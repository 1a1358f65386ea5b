#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Renderer.h"

namespace fusion {

// One shader pass: a full-screen quad drawn with one vertex and one fragment
// shader into the output frame buffer, sampling the inputs ("s_texColor",
// "s_texColor1", ...). Each draw ends a frame of the graphics kit, so a
// buffer one pass writes is complete before the next samples it.
class SimpleRenderer : public GLRenderer {
public:
    // Write R, G, B and A; blend ONE, ZERO; no depth test, no culling;
    // triangle list (0x000000000121200F).
    static constexpr uint64_t kDefaultState =
        BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A |
        BGFX_STATE_BLEND_FUNC(BGFX_STATE_BLEND_ONE, BGFX_STATE_BLEND_ZERO);

    SimpleRenderer(FusionEngine* engine, const std::string& name, const std::string& vertexShader,
                   const std::string& fragmentShader, bgfx::ViewId viewId);

    // Loads the program and sets the default quad; true whatever the
    // program handle (an invalid program draws nothing).
    bool init() override;
    void setName(const std::string& name) override;
    std::string getName() override { return name_; }
    bool isEnabled() override { return true; }
    bool prepare(int /*hint*/) override { return true; }
    void setInputs(const std::vector<FrameBuffer*>& inputs) override;
    void setInput(FrameBuffer* buffer) override;
    void setOutput(FrameBufferRef buffer) override { output_ = std::move(buffer); }
    FrameBufferRef takeOutput() override { return std::move(output_); }
    void setSize(int width, int height) override;
    std::pair<int, int> getSize() override { return {width_, height_}; }
    FrameBuffer* getOutput() override { return output_.get(); }
    // Draws while the draw flag is set, else passes the first input through.
    void render() override;
    void release() override;

    void setVertex(const void* vertices, uint32_t vertexBytes, bgfx::VertexLayout layout,
                   const void* indices, uint32_t indexBytes, bool ownVertices,
                   bool ownIndices) override;
    void setTexture(const std::string& sampler, TextureInfo texture, int stage) override;
    void setVec4(const std::string& uniform, float x, float y, float z, float w) override;
    void setMat4(const std::string& uniform, const float* matrix) override;
    void setArray(const std::string& uniform, const float* values, int count) override;
    void setMVP(const float* model, const float* view, const float* projection) override;
    void setModel(const float* model) override;
    void bindInputTextures() override;
    void bindView() override;
    void applyParameters() override;

    virtual ~SimpleRenderer();
    virtual bgfx::ProgramHandle getProgram() { return program_; }
    // Vertices without indices; replaces setVertex's geometry and back.
    virtual void setVertexArray(const void* vertices, uint32_t vertexBytes,
                                bgfx::VertexLayout layout, bool ownVertices);

    void draw();
    void bypass();
    // Replaces the parameter of this name with the factory's new one.
    void setParameter(const std::string& name, std::unique_ptr<Parameter> parameter);
    // Drops the parameter of this name (nothing is bound under it any more).
    void removeParameter(const std::string& name);
    void setPreRenderCallback(std::function<void()> callback);
    void setPostRenderCallback(std::function<void()> callback);

    // Input `index` is read only at texel centres of the picture the pass
    // draws (at v_texcoord0, or whole texels away from it): while it has
    // that size, it is bound with point sampling, which reads there exactly
    // what linear filtering would, for a fraction of a software
    // rasteriser's cost.
    void setReadAtTexelCentres(size_t index, bool atCentres);

    bool isInitialized() const { return initialized_; }
    bool getDrawFlag() const { return drawFlag_; }
    void setDrawFlag(bool draw) { drawFlag_ = draw; }
    bgfx::ViewId getViewId() const { return viewId_; }
    void setViewId(bgfx::ViewId viewId) { viewId_ = viewId; }
    uint64_t getRenderState() const { return renderState_; }
    void setRenderState(uint64_t state) { renderState_ = state; }
    const std::vector<FrameBuffer*>& getInputs() const { return inputs_; }
    std::pair<int, int> getInputSize() const { return {inputWidth_, inputHeight_}; }
    bool hasParameter(const std::string& name) const { return parameters_.count(name) != 0; }
    const std::string& getVertexShaderName() const { return vertexShader_; }
    const std::string& getFragmentShaderName() const { return fragmentShader_; }

protected:
    virtual bool readsAtTexelCentres(size_t index) const;
    // The size the pass draws: its output's, or its own before it has one.
    virtual std::pair<int, int> drawnSize() const;
    // Whether input `index` is bound with point sampling this draw.
    bool samplesPointwise(size_t index) const;

    // The parameter of the given kind under `name`, updated in place by
    // `update` (which may refuse, answering false); made by `make` when
    // there is none of that kind or the update refused.
    template <typename Kind, typename Update, typename Make>
    void updateParameter(const std::string& name, Update update, Make make) {
        auto found = parameters_.find(name);
        if (found != parameters_.end()) {
            auto* existing = dynamic_cast<Kind*>(found->second.get());
            if (existing != nullptr && update(*existing))
                return;
        }
        setParameter(name, make());
    }

    std::unordered_map<std::string, std::unique_ptr<Parameter>> parameters_;
    FusionEngine* engine_;
    std::string vertexShader_;
    std::string fragmentShader_;
    bgfx::ProgramHandle program_ = BGFX_INVALID_HANDLE;
    std::vector<FrameBuffer*> inputs_;
    FrameBufferRef output_;
    int width_ = 0;
    int height_ = 0;
    int inputWidth_ = 0;
    int inputHeight_ = 0;
    bool drawFlag_ = true;
    bool initialized_ = false;
    // Bit i: input i is read at texel centres only.
    uint32_t texelCentredInputs_ = 0;
    bgfx::ViewId viewId_;
    uint64_t renderState_ = kDefaultState;
    std::function<void()> preRender_;
    std::function<void()> postRender_;
    std::string name_;
};

// A pass drawn over a copy of its input, possibly several times: each pass
// sees the previous result both as its input and as the background it
// draws over. Subclasses say how many passes a frame has and set each up.
class FrameBufferFetchRenderer : public SimpleRenderer {
public:
    using SimpleRenderer::SimpleRenderer;
    ~FrameBufferFetchRenderer() override;

    bool init() override;
    void render() override;
    void release() override;
    void bindView() override;

    // Passes to draw this frame; 0 passes the input through.
    virtual unsigned getPassCount() = 0;
    virtual void setupPass(int pass) = 0;

private:
    std::unique_ptr<SimpleRenderer> copy_;
};

// Crops the input to the aspect ratio of a target size (mode 1) through the
// quad's texture coordinates.
class CropRenderer : public SimpleRenderer {
public:
    CropRenderer(FusionEngine* engine, const std::string& name);
    ~CropRenderer() override;

    bool init() override;
    void render() override;

    void setCropType(int mode) { cropMode_ = mode; }
    void updateCropSize(int width, int height);

    // Left, top, right and bottom of the crop in texture coordinates.
    float cropLeft() const { return left_; }
    float cropTop() const { return top_; }
    float cropRight() const { return right_; }
    float cropBottom() const { return bottom_; }

private:
    void writeQuad();
    bool cropsNothing() const;

    float* quad_ = nullptr;
    int cropMode_ = 0;
    int targetWidth_ = 0;
    int targetHeight_ = 0;
    float left_ = 0;
    float bottom_ = 1;
    float right_ = 1;
    float top_ = 0;
};

}  // namespace fusion
