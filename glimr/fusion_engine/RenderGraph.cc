/*
 * Holds render nodes linked into an acyclic graph and renders them layer by layer, passing
 * reference-counted pooled framebuffers from each node to its successors. addNode makes a node a
 * root, and link takes root status from its target. updateGraph then sets the layers that traverse
 * sorts visits by, so it belongs after the last link and before rendering. A render hands every
 * graph input to every root, renders each node into a pooled target and shares its result among
 * its successors; the result of a leaf visited last becomes the graph's output. LinkedRenderGraph
 * links each appended renderer after the previous one.
 */
#include "RenderGraph.h"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include "FusionEngine.h"
#include "SimpleRenderer.h"
#include "quillon/Logger.h"

namespace fusion {

namespace {

// Format of every node's target.
const bgfx::TextureFormat::Enum kNodeTargetFormat = bgfx::TextureFormat::BGRA8;

RenderGraph* asGraph(Renderer* renderer) {
    return dynamic_cast<RenderGraph*>(renderer);
}

// dumpGraph uses this count as the tab indent, so a name like "a_b_c" is indented twice.
size_t underscores(const std::string& name) {
    return size_t(std::count(name.begin(), name.end(), '_'));
}

// Gives every node one reference of the buffer: new ones to all but the
// last, which takes over the caller's.
void handOut(FrameBufferRef buffer, const std::vector<GraphNode*>& nodes) {
    // share gives each of the first nodes a new reference and the last takes the caller's, so
    // three nodes end with three references between them.
    for (size_t i = 0; i + 1 < nodes.size(); ++i)
        nodes[i]->addInput(buffer.share());
    if (!nodes.empty())
        nodes.back()->addInput(std::move(buffer));
}

// The node's inputs for its renderer to look at; the node keeps its
// references until the render is done (a nested graph takes its own).
std::vector<FrameBuffer*> rendererInputs(const GraphNode& n) {
    std::vector<FrameBuffer*> inputs;
    inputs.reserve(n.inputs.size());
    for (const FrameBufferRef& input : n.inputs)
        inputs.push_back(input.get());
    return inputs;
}

// Renders one node into a pooled target of its size (or its first input's)
// and gives back its inputs. The result carries the target's reference, or
// that of the buffer the renderer passed on in the target's place.
FrameBufferRef renderNode(GraphNode& n) {
    Renderer* renderer = n.renderer;
    renderer->setInputs(rendererInputs(n));
    std::pair<int, int> size = renderer->getSize();
    // A renderer reporting a zero width or height gets its first input's size: 0x0 with a 1280x720
    // input draws into 1280x720.
    if ((size.first == 0 || size.second == 0) && !n.inputs.empty() && n.inputs[0])
        size = {n.inputs[0]->width, n.inputs[0]->height};
    renderer->setOutput(FrameBufferRef(
        FrameBufferPool::getInstance()->obtain(size.first, size.second, kNodeTargetFormat)));
    renderer->render();
    // Cleared only after render, because the renderer reads the inputs through raw pointers;
    // clearing gives back the node's references.
    n.inputs.clear();
    return renderer->takeOutput();
}

}  // namespace

GraphNode::GraphNode(const std::string& nodeName, Renderer* nodeRenderer)
    : name(nodeName), renderer(nodeRenderer) {}

RenderGraph::RenderGraph(FusionEngine* engine) : engine_(engine) {}

RenderGraph::RenderGraph(FusionEngine* engine, const std::string& name)
    : engine_(engine), name_(name) {}

RenderGraph::~RenderGraph() {
    // Qualified so that this class's clear runs; the renderers the nodes point at are left alone.
    RenderGraph::clear();
}

void RenderGraph::clear() {
    for (auto& entry : nodes_)
        delete entry.second;
    nodes_.clear();
    roots_.clear();
    inputs_.clear();
    dropOutput();
}

void RenderGraph::dropOutput() {
    output_.reset();
}

std::string RenderGraph::getNodeName(const std::string& name) const {
    // A graph named "main" turns "blur" into "main_blur".
    return name_.empty() ? name : name_ + "_" + name;
}

bool RenderGraph::hasNode(const std::string& name) {
    return nodes_.count(getNodeName(name)) != 0;
}

GraphNode* RenderGraph::node(const std::string& name) const {
    auto it = nodes_.find(name);
    return it == nodes_.end() ? nullptr : it->second;
}

void RenderGraph::removeNode(GraphNode* gone) {
    // Takes the node out of the roots and out of every successor list, so links into it go; its
    // own links are deleted with it. The caller must first erase it from nodes_, as insertNode
    // does, or nodes_ keeps a deleted pointer.
    roots_.erase(std::remove(roots_.begin(), roots_.end(), gone), roots_.end());
    for (auto& entry : nodes_) {
        auto& next = entry.second->next;
        next.erase(std::remove(next.begin(), next.end(), gone), next.end());
    }
    delete gone;
}

RenderGraph* RenderGraph::insertNode(Renderer* renderer, const std::string& name) {
    auto existing = nodes_.find(name);
    if (existing != nodes_.end()) {
        GraphNode* gone = existing->second;
        nodes_.erase(existing);
        removeNode(gone);
    }
    // Every new node starts as a root until a link points at it.
    auto* created = new GraphNode(name, renderer);
    nodes_[name] = created;
    roots_.push_back(created);
    return this;
}

RenderGraph* RenderGraph::addNode(Renderer* renderer, const std::string& name) {
    renderer->setName(name);
    return insertNode(renderer, name);
}

RenderGraph* RenderGraph::addNode(Renderer* renderer) {
    return insertNode(renderer, renderer->getName());
}

RenderGraph* RenderGraph::link(const std::string& from, const std::string& to) {
    GraphNode* a = node(from);
    GraphNode* b = node(to);
    if (a == nullptr || b == nullptr) {
        QLN_LOGE("%s: cannot link %s to %s: no such node", name_.c_str(), from.c_str(), to.c_str());
        return this;
    }
    // Links are not deduplicated: linking a to b twice lists b twice in a's successors, so b is
    // handed a's result twice.
    a->addNext(b);
    auto root = std::find(roots_.begin(), roots_.end(), b);
    if (root != roots_.end())
        roots_.erase(root);
    return this;
}

RenderGraph* RenderGraph::link(Renderer* from, Renderer* to) {
    return link(from->getName(), to->getName());
}

void RenderGraph::updateGraph() {
    // With no roots, needUpdate_ stays set.
    if (roots_.empty())
        return;
    for (auto& entry : nodes_)
        entry.second->layer = 0;
    // Breadth first, once per path (no visited set); the marker is the last
    // node queued for the current level.
    std::deque<GraphNode*> queue(roots_.begin(), roots_.end());
    unsigned level = 0;
    // Each node ends on its longest path from a root. Take roots {A} with links A->B, A->C and
    // B->C. A pops at level 0 as the marker, so level becomes 1 with marker C. B gets 1 and queues
    // C again. The first C gets 1 and, as the marker, raises level to 2. The second C then gets 2.
    GraphNode* marker = roots_.back();
    GraphNode* lastQueued = roots_.back();
    while (!queue.empty()) {
        GraphNode* n = queue.front();
        queue.pop_front();
        // Only raises, so a node reached by several paths keeps its deepest level.
        if (n->layer < level)
            n->layer = level;
        for (GraphNode* s : n->next) {
            queue.push_back(s);
            lastQueued = s;
        }
        if (n == marker) {
            ++level;
            marker = lastQueued;
        }
    }
    needUpdate_ = false;
}

// Collects each reachable node once, breadth first, then groups the nodes by the layer updateGraph
// stored, keeping discovery order within a layer. New nodes all sit at layer 0 until updateGraph
// runs.
void RenderGraph::traverse(std::vector<GraphNode*> roots, const Visitor& visitor) {
    std::vector<std::vector<GraphNode*>> layers;
    std::set<GraphNode*> visited;
    std::deque<GraphNode*> queue;
    for (GraphNode* root : roots) {
        if (visited.insert(root).second)
            queue.push_back(root);
    }
    while (!queue.empty()) {
        GraphNode* n = queue.front();
        queue.pop_front();
        if (layers.size() <= n->layer)
            layers.resize(size_t(n->layer) + 1);
        layers[n->layer].push_back(n);
        for (GraphNode* s : n->next) {
            if (visited.insert(s).second)
                queue.push_back(s);
        }
    }
    for (auto& layer : layers) {
        for (GraphNode* n : layer)
            visitor(n);
    }
}

bool RenderGraph::init() {
    bool ok = true;
    // SimpleRenderers already initialized are skipped. After the first failing init, no other
    // node's init is called and false is returned.
    traverse(roots_, [&](GraphNode* n) {
        auto* simple = dynamic_cast<SimpleRenderer*>(n->renderer);
        if (simple != nullptr && simple->isInitialized())
            return;
        if (ok)
            ok = n->renderer->init();
    });
    return ok;
}

bool RenderGraph::prepare(int hint) {
    bool any = false;
    traverse(roots_, [&](GraphNode* n) {
        if (n->renderer->prepare(hint))
            any = true;
    });
    return any;
}

void RenderGraph::release() {
    traverse(roots_, [](GraphNode* n) { n->renderer->release(); });
    needUpdate_ = false;
}

void RenderGraph::setInputs(std::vector<FrameBufferRef> inputs) {
    inputs_ = std::move(inputs);
    // Without a first input, the previous width and height are kept.
    if (!inputs_.empty() && inputs_[0]) {
        width_ = inputs_[0]->width;
        height_ = inputs_[0]->height;
    }
    inputsChanged();
}

void RenderGraph::setInput(FrameBufferRef buffer) {
    std::vector<FrameBufferRef> inputs;
    inputs.push_back(std::move(buffer));
    setInputs(std::move(inputs));
}

void RenderGraph::setInputs(const std::vector<FrameBuffer*>& inputs) {
    std::vector<FrameBufferRef> held;
    held.reserve(inputs.size());
    for (FrameBuffer* input : inputs)
        held.push_back(FrameBufferRef::retain(input));
    setInputs(std::move(held));
}

void RenderGraph::setInput(FrameBuffer* buffer) {
    setInput(FrameBufferRef::retain(buffer));
}

void RenderGraph::render() {
    output_ = renderLayers(roots_, std::move(inputs_));
    inputs_.clear();
}

FrameBufferRef RenderGraph::renderLayers(std::vector<GraphNode*> roots,
                                         std::vector<FrameBufferRef> inputs) {
    // The inputs' references are this render's: handed to the roots, or
    // given back when nothing renders.
    dropOutput();
    if (roots.empty())
        return FrameBufferRef();
    // Each root receives every input in order: with inputs X, Y and roots R1, R2, both roots get X
    // then Y.
    for (FrameBufferRef& input : inputs)
        handOut(std::move(input), roots);

    // The result of a node without successors is the graph's result only if
    // no node is visited after it; otherwise it goes back.
    FrameBufferRef result;
    traverse(roots, [&](GraphNode* n) {
        FrameBufferRef produced = renderNode(*n);
        // Reset on every visit, so a leaf's result survives only if that leaf is the last node
        // visited: with leaves L1 then L2, L1's result is released at L2's visit.
        result.reset();
        // An empty result from a node with successors is not passed on, so they receive fewer
        // inputs.
        if (n->next.empty())
            result = std::move(produced);
        else if (produced)
            handOut(std::move(produced), n->next);
    });
    return result;
}

void RenderGraph::collectEdges() {
    if (engine_ != nullptr) {
        for (auto& entry : nodes_) {
            for (GraphNode* s : entry.second->next)
                engine_->dumper.addEdge(name_, entry.second->name, s->name, int(s->layer));
        }
    }
    traverse(roots_, [](GraphNode* n) {
        if (RenderGraph* nested = asGraph(n->renderer))
            nested->collectEdges();
    });
}

void RenderGraph::dumpGraph() {
    traverse(roots_, [](GraphNode* n) {
        if (RenderGraph* nested = asGraph(n->renderer))
            nested->dumpGraph();
        std::multimap<unsigned, std::string> lines;
        for (GraphNode* s : n->next) {
            std::string line(underscores(n->name), '\t');
            line += " \"" + n->name + "\" -> \"" + s->name + "\"";
            lines.emplace(s->layer, line);
        }
        for (auto& entry : lines)
            QLN_LOGD("%s", entry.second.c_str());
    });
}

LinkedRenderGraph::LinkedRenderGraph(FusionEngine* engine, const std::string& name)
    : RenderGraph(engine, name) {}

LinkedRenderGraph::~LinkedRenderGraph() = default;

void LinkedRenderGraph::clear() {
    // Cleared so that the next append starts a new chain rather than linking to a deleted node.
    lastName_.clear();
    RenderGraph::clear();
}

LinkedRenderGraph* LinkedRenderGraph::append(Renderer* renderer) {
    const std::string name = renderer->getName();
    addNode(renderer);
    // The first append has no predecessor and stays a root.
    if (!lastName_.empty())
        link(lastName_, name);
    lastName_ = name;
    return this;
}

}  // namespace fusion
