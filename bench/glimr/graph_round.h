// The timed round of a beauty graph, which the graph benchmarks measure
// against the bare copy pass.
#pragma once

#include <cstdint>
#include <vector>

#include "BlankTexture.h"
#include "FrameBuffer.h"
#include "FusionEngine.h"
#include "bare_copy_pass.h"
#include "bgfx/bgfx.h"
#include "frame_timing.h"

// Milliseconds a frame of a `Graph` named `name` over `picture` (held in one
// persistent pooled buffer), read back once at the end; negative when the
// kit did not start. `configure(graph)` sets the graph up before it is laid
// out; `beforeFrame(graph)` runs ahead of every frame, for what the filter
// manager hands over each frame.
template <typename Graph, typename Configure, typename BeforeFrame>
double graphRound(const std::vector<uint8_t>& picture, int width, int height, int warmUp,
                  int frames, std::vector<uint8_t>& readBack, const char* name,
                  const Configure& configure, const BeforeFrame& beforeFrame) {
    fusion::FusionEngine engine;
    if (!startKitOnOpenGL(engine, width, height))
        return -1;
    fusion::FrameBufferPool& pool = *fusion::FrameBufferPool::getInstance();
    fusion::FrameBuffer* input = pool.obtain(width, height, bgfx::TextureFormat::BGRA8);
    input->persistent = true;
    input->updateTexture(picture.data(), uint32_t(picture.size()), width, height);
    double ms = -1;
    {
        Graph graph(&engine, name);
        configure(graph);
        graph.updateGraph();
        graph.init();
        auto frame = [&] {
            beforeFrame(graph);
            graph.setInput(input);
            graph.render();
        };
        ms = glimr_bench::msPerFrame(warmUp, frames, frame, [&] {
            readBackAndWait(graph.getOutput()->getTexture(), readBack);
        });
        graph.release();
        graph.clear();
    }
    input->destroyHandle();
    delete input;
    pool.clear();
    glimr::releaseBlankTexture();
    bgfx::shutdown();
    return ms;
}

template <typename Graph, typename Configure>
double graphRound(const std::vector<uint8_t>& picture, int width, int height, int warmUp,
                  int frames, std::vector<uint8_t>& readBack, const char* name,
                  const Configure& configure) {
    return graphRound<Graph>(picture, width, height, warmUp, frames, readBack, name, configure,
                             [](Graph&) {});
}
