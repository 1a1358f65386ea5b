// The reference of the engine's, the core object's and the smoothing's
// benchmarks: one copy pass drawn with bare graphics-layer calls, its
// program, sampler and quad made once; the quad can draw other programs.
// With it, the kit started on OpenGL, the set-up the pass benchmarks share
// and a timed round of the pass.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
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

// One program with its samplers ("s_texColor", "s_texColor1", ...), drawn
// over a target with the quad; `flags` are per sampler, the texture's own
// where none is given.
class BarePass {
public:
    BarePass(const std::string& vertex, const std::string& fragment, int samplers)
        : program_(loadProgram(vertex.c_str(), fragment.c_str())) {
        for (int i = 0; i < samplers; ++i) {
            const std::string sampler = i == 0 ? "s_texColor" : "s_texColor" + std::to_string(i);
            samplers_.push_back(bgfx::createUniform(sampler.c_str(), bgfx::UniformType::Sampler));
        }
    }
    ~BarePass() {
        for (bgfx::UniformHandle sampler : samplers_)
            bgfx::destroy(sampler);
        bgfx::destroy(program_);
    }
    BarePass(const BarePass&) = delete;
    BarePass& operator=(const BarePass&) = delete;

    void draw(const BareCopyPass& quad, const std::vector<bgfx::TextureHandle>& inputs,
              bgfx::FrameBufferHandle target, uint16_t width, uint16_t height,
              const std::vector<uint32_t>& flags = {}) const {
        for (size_t i = 0; i < inputs.size() && i < samplers_.size(); ++i)
            bgfx::setTexture(uint8_t(i), samplers_[i], inputs[i],
                             i < flags.size() ? flags[i] : UINT32_MAX);
        quad.drawWith(program_, target, width, height);
    }

private:
    bgfx::ProgramHandle program_;
    std::vector<bgfx::UniformHandle> samplers_;
};

// A BGRA8 frame buffer, clamped at its edges.
struct Target {
    Target(uint16_t width, uint16_t height)
        : handle(bgfx::createFrameBuffer(width, height, bgfx::TextureFormat::BGRA8,
                                         BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP)) {}
    ~Target() { bgfx::destroy(handle); }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    bgfx::TextureHandle texture() const { return bgfx::getTexture(handle, 0); }
    bgfx::FrameBufferHandle handle;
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
