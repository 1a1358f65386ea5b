// The reference of the engine's, the core object's and the smoothing's
// benchmarks: one copy pass drawn with bare graphics-layer calls, its
// program, sampler and quad made once; the quad can draw other programs.
#pragma once

#include <cstdint>

#include "ResourceManager.h"
#include "SimpleRenderer.h"
#include "bgfx/bgfx.h"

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
