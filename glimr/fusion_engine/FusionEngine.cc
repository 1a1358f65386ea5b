/*
 * Records render-graph edges for a debug log and starts the graphics kit. GrahpDumper stores each
 * edge as it is added, then in dump groups the edges by graph before logging them.
 * FusionEngine::init hands bgfx the platform data, the requested back end and the resolution, then
 * sets the clears of views 0, 1, 3 and 4.
 */
#include "FusionEngine.h"

#include <tsl/ordered_map.h>

#include <algorithm>

#include "quillon/Logger.h"

void GrahpDumper::addEdge(const std::string& graphName, const std::string& from,
                          const std::string& to, int layer) {
    edges.push_back(Edge{graphName, from, to, layer});
}

void GrahpDumper::dump() {
    // tsl::ordered_map keeps graphs in the order they were first seen; the pointers into edges
    // stay valid because edges is not changed during the dump.
    tsl::ordered_map<std::string, std::vector<const Edge*>> groups;
    for (const Edge& edge : edges)
        groups[edge.graphName].push_back(&edge);
    for (auto& group : groups) {
        std::vector<const Edge*> sorted = group.second;
        // stable_sort keeps the recording order among edges of equal layer.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Edge* a, const Edge* b) { return a->layer < b->layer; });
        for (const Edge* edge : sorted) {
            // For example "a_b_c_d" has three underscores and is skipped, while "a_b_c" is logged.
            if (std::count(edge->from.begin(), edge->from.end(), '_') >= 3)
                continue;
            QLN_LOGD("%s -> %s :layer %d", edge->from.c_str(), edge->to.c_str(), edge->layer);
        }
    }
}

namespace fusion {

namespace {

struct ViewClear {
    bgfx::ViewId view;
    uint16_t flags;
    uint32_t rgba;
};

// View 2, the input stage's, keeps the kit's default: no clear.
const ViewClear kViewClears[] = {
    {0, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, 0x303030ff},
    {1, BGFX_CLEAR_NONE, 0x303030ff},
    {3, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, 0},
    {4, BGFX_CLEAR_COLOR | BGFX_CLEAR_DEPTH, 0},
};

}  // namespace

bool FusionEngine::init(int type, uint16_t vendorId, unsigned width, unsigned height,
                        unsigned resetFlags, bgfx::PlatformData* platformData,
                        bgfx::CallbackI* callback) {
    rendererType = type;
    // A record whose pointers are all null is not passed on, so bgfx keeps whatever platform data
    // it already had.
    if (platformData != nullptr &&
        (platformData->ndt != nullptr || platformData->nwh != nullptr ||
         platformData->context != nullptr || platformData->backBuffer != nullptr ||
         platformData->backBufferDS != nullptr))
        bgfx::setPlatformData(*platformData);

    bgfx::Init init;
    init.type = static_cast<bgfx::RendererType::Enum>(type);
    init.vendorId = vendorId;
    init.resolution.width = width;
    init.resolution.height = height;
    init.resolution.reset = resetFlags;
    init.callback = callback;
    bgfx::init(init);

    // Clears are set only after bgfx::init, each with depth 1.0 and stencil 0.
    for (const ViewClear& clear : kViewClears)
        bgfx::setViewClear(clear.view, clear.flags, clear.rgba, 1.0f, 0);
    // The result depends on the back end bgfx actually chose, not on what bgfx::init returned.
    return bgfx::getRendererType() == static_cast<bgfx::RendererType::Enum>(type);
}

}  // namespace fusion
