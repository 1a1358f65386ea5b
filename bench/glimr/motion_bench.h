// What the benchmarks of the motion renderers share: templates from the
// template generator, and one frame of a renderer into a pooled buffer.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "FrameBuffer.h"
#include "bgfx/bgfx.h"
#include "peers/process.h"

namespace glimr_bench {

// Runs the template generator with --out `dir` and `args`, its complaints
// discarded; false when it failed.
inline bool makeMotionTemplate(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", MOTION_TEMPLATE_GENERATOR, "--out", dir};
    argv.insert(argv.end(), args.begin(), args.end());
    peers::ProcessOptions quiet;
    quiet.err = peers::Sink::Discard();
    return peers::Run(argv, std::chrono::seconds(120), quiet) == 0;
}

// One frame of `renderer` over `input`. Its result is a pooled buffer of
// its own choosing, which goes back to the pool when the caller drops it.
template <class Renderer>
fusion::FrameBufferRef renderIntoPool(Renderer& renderer, fusion::FrameBuffer* input) {
    renderer.setInput(input);
    renderer.setOutput(fusion::FrameBufferRef(fusion::FrameBufferPool::getInstance()->obtain(
        input->width, input->height, bgfx::TextureFormat::BGRA8)));
    renderer.render();
    return renderer.takeOutput();
}

}  // namespace glimr_bench
