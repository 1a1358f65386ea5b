/*
 * Runs one shader pass over a full-screen quad, plus two variants: one that draws several passes
 * over copies of its own result, and one that crops by moving the quad's texture coordinates. A
 * SimpleRenderer keeps its shader uniforms, textures and geometry as named Parameter objects; each
 * draw binds the inputs as textures, points its view at the output buffer, applies every parameter
 * and submits. render either draws or, with the draw flag cleared, hands the first input on as the
 * output. release drops the program and every parameter, including the quad, so init must run
 * again before the next draw.
 */
#include "SimpleRenderer.h"

#include <cstring>

#include "ResourceManager.h"
#include "quillon/Logger.h"

namespace fusion {

const std::string kParamModel = "model";
const std::string kParamMvp = "mvp";
const std::string kParamVertex = "vertex";

namespace {

// The full-screen quad: x, y, z, u, v. Texture row 0 (v = 0) is at the top.
const float kQuadVertices[20] = {
    -1, 1,  0, 0, 0,  //
    1,  1,  0, 1, 0,  //
    -1, -1, 0, 0, 1,  //
    1,  -1, 0, 1, 1,  //
};
const uint16_t kQuadIndices[6] = {0, 1, 2, 1, 3, 2};

// The buffer's own sampling with the filter replaced by point sampling.
uint32_t pointSampling(const FrameBuffer& buffer) {
    // Only the filter bits are replaced; wrap modes and other flags from the buffer's own options
    // stay as they were.
    const uint32_t own = buffer.options != nullptr ? uint32_t(buffer.options->flags) : 0;
    return (own & ~(BGFX_SAMPLER_MIN_MASK | BGFX_SAMPLER_MAG_MASK | BGFX_SAMPLER_MIP_MASK)) |
           BGFX_SAMPLER_POINT;
}

// Index 0 gives "s_texColor", index 2 gives "s_texColor2", matching the sampler names the shaders
// declare.
std::string samplerName(size_t index) {
    std::string name = "s_texColor";
    if (index > 0)
        name += char('0' + index);
    return name;
}

}  // namespace

void initPosTexLayout(bgfx::VertexLayout& layout) {
    layout.begin()
        .add(bgfx::Attrib::Position, 3, bgfx::AttribType::Float)
        .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float)
        .end();
}

SimpleRenderer::SimpleRenderer(FusionEngine* engine, const std::string& name,
                               const std::string& vertexShader, const std::string& fragmentShader,
                               bgfx::ViewId viewId)
    : engine_(engine),
      vertexShader_(vertexShader),
      fragmentShader_(fragmentShader),
      viewId_(viewId),
      name_(name) {}

SimpleRenderer::~SimpleRenderer() {
    // The class's own release is named explicitly; a subclass's override does not run from this
    // destructor.
    SimpleRenderer::release();
}

bool SimpleRenderer::init() {
    // Destroying the old program first lets init run again, for example after release, without
    // leaking a program handle.
    if (bgfx::isValid(program_))
        bgfx::destroy(program_);
    program_ = loadProgram(vertexShader_.c_str(), fragmentShader_.c_str());
    bgfx::VertexLayout layout;
    initPosTexLayout(layout);
    // Both arrays are static, so the parameter is told it owns neither of them.
    setVertex(kQuadVertices, sizeof(kQuadVertices), layout, kQuadIndices, sizeof(kQuadIndices),
              false, false);
    // This is set even when loadProgram gave an invalid handle.
    initialized_ = true;
    return true;
}

void SimpleRenderer::setName(const std::string& name) {
    // Assigning name_ to itself is skipped.
    if (&name != &name_)
        name_ = name;
}

void SimpleRenderer::setInputs(const std::vector<FrameBuffer*>& inputs) {
    // The input size comes only from a non-null first input; an empty list or a null first input
    // keeps the previous size.
    if (!inputs.empty() && inputs[0] != nullptr) {
        inputWidth_ = inputs[0]->width;
        inputHeight_ = inputs[0]->height;
    }
    inputs_ = inputs;
}

void SimpleRenderer::setInput(FrameBuffer* buffer) {
    setInputs(std::vector<FrameBuffer*>{buffer});
}

void SimpleRenderer::setSize(int width, int height) {
    width_ = width;
    height_ = height;
}

void SimpleRenderer::render() {
    if (drawFlag_)
        draw();
    else
        bypass();
}

void SimpleRenderer::release() {
    if (bgfx::isValid(program_)) {
        bgfx::destroy(program_);
        program_ = BGFX_INVALID_HANDLE;
    }
    parameters_.clear();
    initialized_ = false;
}

void SimpleRenderer::setParameter(const std::string& name, std::unique_ptr<Parameter> parameter) {
    parameters_[name] = std::move(parameter);
}

void SimpleRenderer::removeParameter(const std::string& name) {
    parameters_.erase(name);
}

void SimpleRenderer::setVertex(const void* vertices, uint32_t vertexBytes,
                               bgfx::VertexLayout layout, const void* indices, uint32_t indexBytes,
                               bool ownVertices, bool ownIndices) {
    // Buffers are made from the memory as it is now: new geometry needs new
    // buffers.
    setParameter(kParamVertex,
                 std::make_unique<VertexParameter>(vertices, vertexBytes, layout, indices,
                                                   indexBytes, ownVertices, ownIndices));
}

void SimpleRenderer::setVertexArray(const void* vertices, uint32_t vertexBytes,
                                    bgfx::VertexLayout layout, bool ownVertices) {
    // This uses the same key as setVertex, so it replaces any indexed geometry and is replaced by
    // it in turn.
    setParameter(kParamVertex, std::make_unique<VertexArrayParameter>(vertices, vertexBytes, layout,
                                                                      ownVertices));
}

void SimpleRenderer::setTexture(const std::string& sampler, TextureInfo texture, int stage) {
    updateParameter<Texture2DParameter>(
        sampler,
        [&](Texture2DParameter& p) {
            p.set(texture, stage);
            return true;
        },
        [&] { return std::make_unique<Texture2DParameter>(sampler, texture, stage); });
}

void SimpleRenderer::setVec4(const std::string& uniform, float x, float y, float z, float w) {
    updateParameter<Vec4Parameter>(
        uniform,
        [&](Vec4Parameter& p) {
            p.set(x, y, z, w);
            return true;
        },
        [&] { return std::make_unique<Vec4Parameter>(uniform, x, y, z, w); });
}

void SimpleRenderer::setMat4(const std::string& uniform, const float* matrix) {
    updateParameter<Mat4Parameter>(
        uniform,
        [&](Mat4Parameter& p) {
            p.set(matrix);
            return true;
        },
        [&] { return std::make_unique<Mat4Parameter>(uniform, matrix); });
}

void SimpleRenderer::setArray(const std::string& uniform, const float* values, int count) {
    updateParameter<ArrayParameter>(
        uniform, [&](ArrayParameter& p) { return p.set(values, count); },
        [&] { return std::make_unique<ArrayParameter>(uniform, values, count); });
}

void SimpleRenderer::setMVP(const float* model, const float* view, const float* projection) {
    updateParameter<MVPParameter>(
        kParamMvp,
        [&](MVPParameter& p) {
            // The view id is read at the time of the call, so a later setViewId does not reach an
            // MVP parameter that was already set.
            p.set(viewId_, model, view, projection);
            return true;
        },
        [&] { return std::make_unique<MVPParameter>(viewId_, model, view, projection); });
}

void SimpleRenderer::setModel(const float* model) {
    updateParameter<ModelParameter>(
        kParamModel,
        [&](ModelParameter& p) {
            p.set(model);
            return true;
        },
        [&] { return std::make_unique<ModelParameter>(model); });
}

void SimpleRenderer::setReadAtTexelCentres(size_t index, bool atCentres) {
    // The mask has 32 bits. Higher indices are ignored, which also keeps the shift below 32, where
    // it would be undefined.
    if (index >= 32)
        return;
    if (atCentres)
        texelCentredInputs_ |= 1u << index;
    else
        texelCentredInputs_ &= ~(1u << index);
}

bool SimpleRenderer::readsAtTexelCentres(size_t index) const {
    return index < 32 && (texelCentredInputs_ & (1u << index)) != 0;
}

std::pair<int, int> SimpleRenderer::drawnSize() const {
    if (output_)
        return {output_->width, output_->height};
    return {width_, height_};
}

bool SimpleRenderer::samplesPointwise(size_t index) const {
    if (index >= inputs_.size() || inputs_[index] == nullptr || !readsAtTexelCentres(index))
        return false;
    const std::pair<int, int> drawn = drawnSize();
    // For example, a 640x480 input drawn to a 640x480 output is point sampled. Drawn into a
    // 1280x960 output, it keeps its own filter.
    return inputs_[index]->width == drawn.first && inputs_[index]->height == drawn.second;
}

void SimpleRenderer::bindInputTextures() {
    for (size_t i = 0; i < inputs_.size(); ++i) {
        const FrameBuffer* input = inputs_[i];
        // A null input is skipped, but the index still advances, so each later input keeps its own
        // stage and sampler name.
        if (input == nullptr)
            continue;
        TextureInfo texture;
        texture.handle =
            input->isTexture ? input->textureHandle : bgfx::getTexture(input->frameBufferHandle, 0);
        texture.width = input->width;
        texture.height = input->height;
        if (samplesPointwise(i))
            texture.samplerFlags = pointSampling(*input);
        setTexture(samplerName(i), texture, int(i));
    }
}

void SimpleRenderer::bindView() {
    if (output_) {
        bgfx::setViewRect(viewId_, 0, 0, output_->width, output_->height);
        bgfx::setViewFrameBuffer(viewId_, output_->frameBufferHandle);
    } else {
        // With no output, the invalid handle sends the view to the back buffer, and the view rect
        // is left as it was.
        bgfx::setViewFrameBuffer(viewId_, BGFX_INVALID_HANDLE);
    }
}

void SimpleRenderer::applyParameters() {
    // The map is unordered, so parameters are applied in no fixed order.
    for (auto& entry : parameters_)
        entry.second->apply();
}

void SimpleRenderer::draw() {
    bgfx::touch(viewId_);
    if (preRender_)
        preRender_();
    bindInputTextures();
    bindView();
    applyParameters();
    bgfx::setState(renderState_, 0);
    // BGFX_DISCARD_ALL resets the bound state after submitting, which is why every draw binds
    // textures and parameters again.
    bgfx::submit(viewId_, getProgram(), 0, BGFX_DISCARD_ALL);
    // The frame ends here, so a buffer written by this pass is finished before any later pass
    // samples it.
    bgfx::frame();
    if (postRender_)
        postRender_();
}

void SimpleRenderer::bypass() {
    // With no first input, the output edge is left as it was.
    if (inputs_.empty() || inputs_[0] == nullptr) {
        QLN_LOGE("%s: nothing to pass through", name_.c_str());
        return;
    }
    // The output becomes the input with a reference of its own; the target
    // it held goes back.
    setOutput(FrameBufferRef::retain(inputs_[0]));
}

void SimpleRenderer::setPreRenderCallback(std::function<void()> callback) {
    preRender_ = std::move(callback);
}

void SimpleRenderer::setPostRenderCallback(std::function<void()> callback) {
    postRender_ = std::move(callback);
}

// ---- frame-buffer fetch --------------------------------------------------------------

FrameBufferFetchRenderer::~FrameBufferFetchRenderer() {
    FrameBufferFetchRenderer::release();
}

bool FrameBufferFetchRenderer::init() {
    // The state is reset before the base init, so each pass replaces the pixels it draws rather
    // than blending with them.
    renderState_ = kDefaultState;
    // The helper draws plain copies on view 0. A new one replaces, and so destroys, any helper
    // left from an earlier init.
    copy_ = std::make_unique<SimpleRenderer>(engine_, "copy", "vs_simple", "fs_simple", 0);
    copy_->init();
    return SimpleRenderer::init();
}

void FrameBufferFetchRenderer::render() {
    const unsigned passes = getPassCount();
    // Any missing piece makes the node pass its input through instead of drawing.
    if (passes == 0 || copy_ == nullptr || inputs_.empty() || inputs_[0] == nullptr) {
        drawFlag_ = false;
        SimpleRenderer::render();
        return;
    }
    drawFlag_ = true;
    FrameBuffer* const input = inputs_[0];
    copy_->setInput(input);
    // The helper draws into the same target through a shared reference.
    copy_->setOutput(output_.share());
    copy_->render();
    // The helper gives its reference back at once, so it holds nothing between frames.
    copy_->setOutput(nullptr);
    setupPass(0);
    SimpleRenderer::render();
    if (passes < 2)
        return;

    // Later passes alternate between the assigned target and a pooled spare:
    // the buffer the last pass drew into is the output, the other goes back.
    FrameBufferRef spare(FrameBufferPool::getInstance()->obtain(input->width, input->height,
                                                                bgfx::TextureFormat::BGRA8));
    for (unsigned pass = 1; pass < passes; ++pass) {
        FrameBuffer* const previous = output_.get();
        copy_->setInput(previous);
        copy_->setOutput(spare.share());
        copy_->render();
        copy_->setOutput(nullptr);
        setInput(previous);
        // The output and the spare change places.
        swap(output_, spare);
        setupPass(int(pass));
        SimpleRenderer::render();
    }
    // The input is restored so the graph sees the input it set.
    setInput(input);
}

void FrameBufferFetchRenderer::release() {
    if (copy_ != nullptr) {
        copy_->release();
        copy_.reset();
    }
    SimpleRenderer::release();
}

void FrameBufferFetchRenderer::bindView() {
    // Touching the view makes it run even when this pass submits nothing.
    bgfx::touch(viewId_);
    if (!output_) {
        SimpleRenderer::bindView();
        return;
    }
    bgfx::setViewRect(viewId_, 0, 0, output_->width, output_->height);
    // The pass draws over the copy: the view must not clear it away.
    bgfx::setViewClear(viewId_, BGFX_CLEAR_NONE, 0x000000FF, 1.0f, 0);
    bgfx::setViewFrameBuffer(viewId_, output_->frameBufferHandle);
}

// ---- crop --------------------------------------------------------------------------

CropRenderer::CropRenderer(FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_simple", "fs_simple", 0) {}

CropRenderer::~CropRenderer() {
    // The vertex parameter was made with ownVertices false, so this class frees the quad itself.
    delete[] quad_;
}

bool CropRenderer::init() {
    SimpleRenderer::init();
    // A second init replaces the earlier quad rather than leaking it.
    delete[] quad_;
    quad_ = new float[20];
    // The positions come from the default quad; writeQuad then overwrites only the u and v of each
    // vertex.
    std::memcpy(quad_, kQuadVertices, sizeof(kQuadVertices));
    writeQuad();
    return true;
}

// The quad's buffers are made from its memory as it is: made again only
// when the crop changes it.
void CropRenderer::writeQuad() {
    if (quad_ == nullptr)
        return;
    // The corners follow kQuadVertices: top-left, top-right, bottom-left, bottom-right.
    const float uv[4][2] = {{left_, top_}, {right_, top_}, {left_, bottom_}, {right_, bottom_}};
    for (int i = 0; i < 4; ++i) {
        quad_[i * 5 + 3] = uv[i][0];
        quad_[i * 5 + 4] = uv[i][1];
    }
    bgfx::VertexLayout layout;
    initPosTexLayout(layout);
    setVertex(quad_, 20 * sizeof(float), layout, kQuadIndices, sizeof(kQuadIndices), false, false);
}

bool CropRenderer::cropsNothing() const {
    return left_ == 0 && top_ == 0 && right_ == 1 && bottom_ == 1;
}

void CropRenderer::updateCropSize(int width, int height) {
    // A repeated size returns early and leaves the quad's buffers alone. Zero sizes would divide
    // by zero below.
    if ((width == targetWidth_ && height == targetHeight_) || width == 0 || height == 0 ||
        inputWidth_ == 0 || inputHeight_ == 0)
        return;
    targetWidth_ = width;
    targetHeight_ = height;
    // In any other mode, only the target size is recorded, and the quad is rewritten with the crop
    // unchanged.
    if (cropMode_ == 1) {
        const float a = float(inputWidth_) / float(inputHeight_);
        const float t = float(width) / float(height);
        // For example, a 1080x1080 input (a = 1) cropped to 1920x1080 (t ≈ 1.778) gives r =
        // 0.5625, top = 0.21875 and bottom = 0.78125: a centred horizontal band.
        if (t > a) {
            const float r = a / t;
            left_ = 0;
            right_ = 1;
            top_ = (1 - r) * 0.5f;
            bottom_ = top_ + r;
        } else {
            // For example, a 1920x1080 input cropped to 1080x1080 gives r = 0.5625, left = 0.21875
            // and right = 0.78125.
            const float r = t / a;
            left_ = (1 - r) * 0.5f;
            right_ = left_ + r;
            top_ = 0;
            bottom_ = 1;
        }
    }
    writeQuad();
}

void CropRenderer::render() {
    // A crop of the whole picture would be a copy of it: the input is
    // passed on instead.
    const FrameBuffer* input = inputs_.empty() ? nullptr : inputs_[0];
    // When the output size differs from the input, even an empty crop is drawn, so the picture is
    // scaled to fit.
    if (cropsNothing() && input != nullptr &&
        (!output_ || (output_->width == input->width && output_->height == input->height))) {
        bypass();
        return;
    }
    SimpleRenderer::render();
}

}  // namespace fusion
