#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Renderer.h"

namespace fusion {

class FusionEngine;
class RenderGraph;

// A node of a render graph; owned by its graph.
struct GraphNode {
    GraphNode(const std::string& nodeName, Renderer* nodeRenderer);

    // Takes over one reference of the buffer; an empty holder is kept as a
    // missing input.
    void addInput(FrameBufferRef buffer) { inputs.push_back(std::move(buffer)); }
    void addNext(GraphNode* node) { next.push_back(node); }

    std::string name;
    Renderer* renderer;                  // not owned
    std::vector<FrameBufferRef> inputs;  // empty between frames
    std::vector<GraphNode*> next;        // successors, in the order of linking
    unsigned layer = 0;
};

// A named, acyclic network of render nodes, rendered layer by layer with
// pooled targets. A graph is a node itself, so graphs nest. Render thread
// only.
//
// Counting: render() consumes one reference of each input; every node's
// result is handed to its successors or released, and the result of the
// node visited last stays as `output` until the next render or clear.
class RenderGraph : public Renderer {
public:
    using Visitor = std::function<void(GraphNode*)>;

    explicit RenderGraph(FusionEngine* engine);
    RenderGraph(FusionEngine* engine, const std::string& name);

    bool init() override;
    void setName(const std::string& name) override { name_ = name; }
    std::string getName() override { return name_; }
    bool isEnabled() override { return false; }
    bool prepare(int hint) override;
    // A graph holds one reference of each input from here until its render
    // consumes them; new inputs, clear() or its end give back those it
    // still holds. These two take references of their own, as a node only
    // looks at what it is given (a parent graph passes its inputs so); the
    // two below take over the caller's.
    void setInputs(const std::vector<FrameBuffer*>& inputs) final;
    void setInput(FrameBuffer* buffer) final;
    void setInputs(std::vector<FrameBufferRef> inputs);
    void setInput(FrameBufferRef buffer);
    void setOutput(FrameBufferRef buffer) override { output_ = std::move(buffer); }
    FrameBufferRef takeOutput() override { return std::move(output_); }
    FrameBuffer* getOutput() override { return output_.get(); }
    void render() override;
    void release() override;

    virtual ~RenderGraph();
    // Deletes every node (not the renderers) and releases `output`.
    virtual void clear();
    // Lays the nodes out in layers: every link leads to a higher layer.
    virtual void updateGraph();
    virtual bool hasNode(const std::string& name);
    // Renames the renderer and adds it as a root. Adding a name that exists
    // replaces that node and its links.
    virtual RenderGraph* addNode(Renderer* renderer, const std::string& name);
    // Both names must have been added.
    virtual RenderGraph* link(const std::string& from, const std::string& to);
    // Records the links into the engine's dumper, nested graphs too.
    virtual void collectEdges();
    // Logs the links in Graphviz edge form, nested graphs first.
    virtual void dumpGraph();
    // Every node reachable from `roots`, once, in layer order.
    virtual void traverse(std::vector<GraphNode*> roots, const Visitor& visitor);
    // Consumes the inputs' references; the result carries its own.
    virtual FrameBufferRef renderLayers(std::vector<GraphNode*> roots,
                                        std::vector<FrameBufferRef> inputs);

    RenderGraph* addNode(Renderer* renderer);
    RenderGraph* link(Renderer* from, Renderer* to);
    // "<graph name>_<name>", or `name` for a graph without a name.
    std::string getNodeName(const std::string& name) const;
    void setNeedUpdate() { needUpdate_ = true; }
    bool needUpdate() const { return needUpdate_; }

    const std::vector<GraphNode*>& roots() const { return roots_; }
    // Null when absent.
    GraphNode* node(const std::string& name) const;

protected:
    RenderGraph* insertNode(Renderer* renderer, const std::string& name);
    void removeNode(GraphNode* node);
    // Gives back the previous result, or the target a parent graph assigned.
    void dropOutput();
    // Called once new inputs are held (width_ and height_ are the first
    // one's): a graph that sizes its passes by its input does it here.
    virtual void inputsChanged() {}

    std::vector<FrameBufferRef> inputs_;
    int width_ = 0;
    int height_ = 0;
    FusionEngine* engine_;
    std::string name_;
    bool needUpdate_ = true;
    std::vector<GraphNode*> roots_;
    std::map<std::string, GraphNode*> nodes_;
    FrameBufferRef output_;
};

// A chain: each appended renderer is linked after the one before.
class LinkedRenderGraph : public RenderGraph {
public:
    LinkedRenderGraph(FusionEngine* engine, const std::string& name);
    ~LinkedRenderGraph() override;

    void clear() override;
    LinkedRenderGraph* append(Renderer* renderer);
    // The name of the renderer appended last; empty for an empty chain.
    const std::string& lastName() const { return lastName_; }

private:
    std::string lastName_;
};

}  // namespace fusion
