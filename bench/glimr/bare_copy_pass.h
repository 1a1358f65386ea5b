// The reference of the engine's, the core object's and the smoothing's
// benchmarks: one copy pass drawn with bare graphics-layer calls, its
// program, sampler and quad made once; the quad can draw other programs.
// With it, the kit started on OpenGL, the set-up the pass benchmarks share
// and a timed round of the pass.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "FusionEngine.h"
#include "ResourceManager.h"
#include "SimpleRenderer.h"
#include "bgfx/bgfx.h"
#include "frame_timing.h"

class BareCopyPass {
public:
    BareCopyPass()
        : program_(loadProgram("vs_simple", "fs_simple")),
          sampler_(bgfx::createUniform("s_texColor", bgfx::UniformType::Sampler)) {
        static const float quad[20] = {-1, 1,  0, 0, 0, 1, 1,  0, 1, 0,
                                       -1, -1, 0, 0, 1, 1, -1, 0, 1, 1};
        static const uint16_t indices[6] = {0, 1, 2, 1, 3, 2};
        bgfx::VertexLayout layout;
        fusion::initPosTexLayout(layout);
        vertices_ = bgfx::createVertexBuffer(bgfx::makeRef(quad, sizeof(quad)), layout);
        indices_ = bgfx::createIndexBuffer(bgfx::makeRef(indices, sizeof(indices)));
    }
    ~BareCopyPass() {
        bgfx::destroy(vertices_);
        bgfx::destroy(indices_);
        bgfx::destroy(sampler_);
        bgfx::destroy(program_);
    }
    BareCopyPass(const BareCopyPass&) = delete;
    BareCopyPass& operator=(const BareCopyPass&) = delete;

    // Draws `input` over the whole of `target` (the back buffer when
    // invalid) on view 0; the caller ends the frame.
    void draw(bgfx::TextureHandle input, bgfx::FrameBufferHandle target, uint16_t width,
              uint16_t height) const {
        bgfx::setTexture(0, sampler_, input);
        drawWith(program_, target, width, height);
    }
    // The quad with another program; the caller has set its samplers and
    // uniforms.
    void drawWith(bgfx::ProgramHandle program, bgfx::FrameBufferHandle target, uint16_t width,
                  uint16_t height) const {
        bgfx::setViewRect(0, 0, 0, width, height);
        bgfx::setViewFrameBuffer(0, target);
        bgfx::setVertexBuffer(0, vertices_);
        bgfx::setIndexBuffer(indices_);
        bgfx::setState(fusion::SimpleRenderer::kDefaultState);
        bgfx::submit(0, program);
    }

private:
    bgfx::ProgramHandle program_;
    bgfx::UniformHandle sampler_;
    bgfx::VertexBufferHandle vertices_;
    bgfx::IndexBufferHandle indices_;
};

inline bool startKitOnOpenGL(fusion::FusionEngine& engine, int width, int height) {
    return engine.init(bgfx::RendererType::OpenGL, 0, width, height, 0x4000, nullptr, nullptr);
}

// What a pass benchmark on OpenGL starts from: the kit started at the frame
// size (Mesa's llvmpipe), the pattern picture in a pooled input buffer, a
// pooled target of the same size and a read-back buffer. Declared before
// the renderers it feeds, it goes after them: it gives the buffers back to
// the pool and shuts the kit down.
class GlPassSetup {
public:
    GlPassSetup(int width, int height)
        : started(startKitOnOpenGL(engine, width, height)),
          picture(glimr_bench::patternPicture(width, height)),
          readBack(picture.size()) {
        if (!started) {
            std::fprintf(stderr, "the kit did not start on OpenGL\n");
            return;
        }
        fusion::FrameBufferPool* pool = fusion::FrameBufferPool::getInstance();
        input.reset(pool->obtain(width, height, bgfx::TextureFormat::BGRA8));
        input->updateTexture(picture.data(), uint32_t(picture.size()), width, height);
        target.reset(pool->obtain(width, height, bgfx::TextureFormat::BGRA8));
    }
    ~GlPassSetup() {
        if (!started)
            return;
        input.reset();
        target.reset();
        fusion::FrameBufferPool::getInstance()->clear();
        bgfx::shutdown();
    }
    GlPassSetup(const GlPassSetup&) = delete;
    GlPassSetup& operator=(const GlPassSetup&) = delete;

    fusion::FusionEngine engine;
    const bool started;
    const std::vector<uint8_t> picture;
    std::vector<uint8_t> readBack;
    fusion::FrameBufferRef input;
    fusion::FrameBufferRef target;
};

// Reads a result back and waits for it: every pass before it has run.
inline void readBackAndWait(bgfx::TextureHandle result, std::vector<uint8_t>& readBack) {
    bgfx::readTexture(result, readBack.data(), 0);
    bgfx::frame();
}

// Milliseconds a frame of the bare copy of `picture` into a target of its
// size, read back once at the end; negative when the kit did not start.
inline double bareCopyRound(const std::vector<uint8_t>& picture, int width, int height, int warmUp,
                            int frames, std::vector<uint8_t>& readBack) {
    fusion::FusionEngine engine;
    if (!startKitOnOpenGL(engine, width, height))
        return -1;
    const bgfx::TextureHandle input = bgfx::createTexture2D(
        uint16_t(width), uint16_t(height), false, 1, bgfx::TextureFormat::BGRA8,
        BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP,
        bgfx::copy(picture.data(), uint32_t(picture.size())));
    const bgfx::FrameBufferHandle target =
        bgfx::createFrameBuffer(uint16_t(width), uint16_t(height), bgfx::TextureFormat::BGRA8,
                                BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP);
    double ms = -1;
    {
        const BareCopyPass copy;
        auto frame = [&] {
            copy.draw(input, target, uint16_t(width), uint16_t(height));
            bgfx::frame();
        };
        ms = glimr_bench::msPerFrame(
            warmUp, frames, frame, [&] { readBackAndWait(bgfx::getTexture(target, 0), readBack); });
    }
    bgfx::destroy(target);
    bgfx::destroy(input);
    bgfx::shutdown();
    return ms;
}
