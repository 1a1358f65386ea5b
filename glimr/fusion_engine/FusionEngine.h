#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bgfx/bgfx.h"

// Collects the links of render graphs for a debug listing.
class GrahpDumper {
public:
    struct Edge {
        std::string graphName;
        std::string from;
        std::string to;
        int layer;  // of the `to` node when recorded
    };

    void clear() { edges.clear(); }
    void addEdge(const std::string& graphName, const std::string& from, const std::string& to,
                 int layer);
    // Logs the edges at Debug level, grouped by graph in the order the graphs
    // were first recorded, each group by ascending layer; nodes nested three
    // or more levels deep (three underscores in the name) are left out.
    void dump();

    std::vector<Edge> edges;
};

namespace fusion {

// The render-graph engine of one SDK instance: starts the graphics kit and
// sets the clears of the engine's views. Render thread only.
class FusionEngine {
public:
    // Starts the kit with the requested back end; true when the kit runs
    // exactly that back end. Platform data is handed over only when one of
    // its pointers is set.
    bool init(int rendererType, uint16_t vendorId, unsigned width, unsigned height,
              unsigned resetFlags, bgfx::PlatformData* platformData, bgfx::CallbackI* callback);
    // Does nothing: the SDK shuts the kit down itself.
    void shutdown() {}

    int rendererType = 0;
    GrahpDumper dumper;
};

}  // namespace fusion
