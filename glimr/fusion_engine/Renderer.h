#pragma once

#include <string>
#include <utility>
#include <vector>

#include "FrameBuffer.h"
#include "Parameter.h"
#include "bgfx/bgfx.h"

namespace fusion {

class FusionEngine;

// Names of the fixed shader parameters of a node.
extern const std::string kParamModel;   // "model"
extern const std::string kParamMvp;     // "mvp"
extern const std::string kParamVertex;  // "vertex"

// The abstract render node. Render graphs are nodes too, so graphs nest.
// Owners keep nodes through shared pointers of their concrete types (the
// root declares no virtual destructor; each concrete branch does).
class Renderer {
public:
    virtual bool init() = 0;
    virtual void setName(const std::string& name) = 0;
    virtual std::string getName() = 0;
    // Whether the node currently has an effect.
    virtual bool isEnabled() = 0;
    // The per-frame preparation hook. Graphs pass `hint` on to every node
    // and answer whether any node answered true; what the hint and the
    // answer mean is the node's own.
    virtual bool prepare(int hint) = 0;
    virtual void setInputs(const std::vector<FrameBuffer*>& inputs) = 0;
    virtual void setInput(FrameBuffer* buffer) = 0;
    // The output edge holds its buffer's reference: setOutput takes one
    // over (giving back the one held before), takeOutput hands it on and
    // leaves the edge empty, and the node gives it back when it goes. So a
    // renderer that replaces its target (passing its input on, say) cannot
    // lose or leak a reference.
    virtual void setOutput(FrameBufferRef buffer) = 0;
    virtual FrameBufferRef takeOutput() = 0;
    virtual void setSize(int /*width*/, int /*height*/) {}
    virtual std::pair<int, int> getSize() { return {0, 0}; }
    // The buffer the edge holds, to look at; its reference stays there.
    virtual FrameBuffer* getOutput() = 0;
    virtual void render() = 0;
    // Frees GPU resources; the node can be initialised again afterwards.
    virtual void release() = 0;

protected:
    ~Renderer() = default;
};

// A node that draws through the graphics kit.
class GLRenderer : public Renderer {
public:
    virtual void setVertex(const void* vertices, uint32_t vertexBytes, bgfx::VertexLayout layout,
                           const void* indices, uint32_t indexBytes, bool ownVertices,
                           bool ownIndices) = 0;
    virtual void setTexture(const std::string& sampler, TextureInfo texture, int stage) = 0;
    virtual void setVec4(const std::string& uniform, float x, float y, float z, float w) = 0;
    virtual void setMat4(const std::string& uniform, const float* matrix) = 0;
    // `count` in floats.
    virtual void setArray(const std::string& uniform, const float* values, int count) = 0;
    virtual void setMVP(const float* model, const float* view, const float* projection) = 0;
    virtual void setModel(const float* model) = 0;
    virtual void bindInputTextures() = 0;
    virtual void bindView() = 0;
    virtual void applyParameters() = 0;

protected:
    ~GLRenderer() = default;
};

// Position (3 floats) and texture coordinate 0 (2 floats): 20 bytes.
void initPosTexLayout(bgfx::VertexLayout& layout);

}  // namespace fusion
