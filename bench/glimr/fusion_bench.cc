// Costs of the render-graph engine on OpenGL (Mesa's llvmpipe), each as a
// ratio against a named reference:
// - a node's target taken from the frame-buffer pool and given back,
//   against creating and destroying the frame buffer through the graphics
//   layer (what the pool saves every frame);
// - a 1280x720 copy pass through fusion::SimpleRenderer (parameters rebuilt
//   per draw, one frame per draw), against the same pass drawn with bare
//   layer calls and buffers made once.
// Each pair is measured in turn over several rounds; the figures and the
// ratios are the median and range over the rounds.
#include <chrono>
#include <cstdio>
#include <vector>

#include "FrameBuffer.h"
#include "FusionEngine.h"
#include "GlimrResourceRoot.h"
#include "ResourceManager.h"
#include "SimpleRenderer.h"
#include "bare_copy_pass.h"
#include "peers/stats.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double poolNanoseconds(int rounds) {
    fusion::FrameBufferPool* pool = fusion::FrameBufferPool::getInstance();
    pool->obtain(kWidth, kHeight, bgfx::TextureFormat::BGRA8)->release();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        pool->obtain(kWidth, kHeight, bgfx::TextureFormat::BGRA8)->release();
    return secondsSince(start) * 1e9 / rounds;
}

double createNanoseconds(int rounds) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        const bgfx::FrameBufferHandle fb =
            bgfx::createFrameBuffer(kWidth, kHeight, bgfx::TextureFormat::BGRA8,
                                    BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP);
        bgfx::destroy(fb);
    }
    bgfx::frame();
    return secondsSince(start) * 1e9 / rounds;
}

double nodeMilliseconds(fusion::FusionEngine* engine, fusion::FrameBuffer* in,
                        fusion::FrameBuffer* out, int passes) {
    fusion::SimpleRenderer node(engine, "copy", "vs_simple", "fs_simple", 0);
    node.init();
    node.setInput(in);
    node.setOutput(fusion::FrameBufferRef::retain(out));
    node.render();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < passes; ++i)
        node.render();
    // Wait for the last pass: a read-back finishes the queue.
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    bgfx::readTexture(out->getTexture(), pixels.data());
    bgfx::frame();
    return secondsSince(start) * 1e3 / passes;
}

double bareMilliseconds(fusion::FrameBuffer* in, fusion::FrameBuffer* out, int passes) {
    const BareCopyPass copy;
    auto pass = [&] {
        bgfx::touch(0);
        copy.draw(in->getTexture(), out->frameBufferHandle, kWidth, kHeight);
        bgfx::frame();
    };
    pass();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < passes; ++i)
        pass();
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
    bgfx::readTexture(out->getTexture(), pixels.data());
    bgfx::frame();
    return secondsSince(start) * 1e3 / passes;
}

}  // namespace

int main() {
    glimr::setResourceRoot(GLIMR_BENCH_RESOURCES);
    fusion::FusionEngine engine;
    if (!engine.init(bgfx::RendererType::OpenGL, 0, kWidth, kHeight, 0x4000, nullptr, nullptr)) {
        std::fprintf(stderr, "the graphics layer did not start on OpenGL\n");
        return 1;
    }
    constexpr int kRounds = 9;
    constexpr int kPasses = 100;
    std::vector<double> pooled, created, targetRatio;
    for (int round = 0; round < kRounds; ++round) {
        pooled.push_back(poolNanoseconds(20000));
        created.push_back(createNanoseconds(200));
        targetRatio.push_back(pooled.back() / created.back());
    }
    std::printf("node target, %d rounds:\n", kRounds);
    std::printf("  pool                          %s\n",
                peers::Describe(peers::Summarize(pooled), 0, "ns").c_str());
    std::printf("  create+destroy                %s\n",
                peers::Describe(peers::Summarize(created), 0, "ns").c_str());
    std::printf("  ratio pool / create+destroy   %s\n",
                peers::Describe(peers::Summarize(targetRatio), 4).c_str());

    fusion::FrameBufferPool* pool = fusion::FrameBufferPool::getInstance();
    fusion::FrameBuffer* in = pool->obtain(kWidth, kHeight, bgfx::TextureFormat::BGRA8);
    fusion::FrameBuffer* out = pool->obtain(kWidth, kHeight, bgfx::TextureFormat::BGRA8);
    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4, 0x80);
    in->updateTexture(picture.data(), uint32_t(picture.size()), kWidth, kHeight);
    std::vector<double> node, bare, passRatio;
    for (int round = 0; round < kRounds; ++round) {
        node.push_back(nodeMilliseconds(&engine, in, out, kPasses));
        bare.push_back(bareMilliseconds(in, out, kPasses));
        passRatio.push_back(node.back() / bare.back());
    }
    std::printf("1280x720 copy pass, %d rounds of %d passes:\n", kRounds, kPasses);
    std::printf("  SimpleRenderer                %s\n",
                peers::Describe(peers::Summarize(node), 3, "ms").c_str());
    std::printf("  bare layer                    %s\n",
                peers::Describe(peers::Summarize(bare), 3, "ms").c_str());
    std::printf("  ratio SimpleRenderer / bare   %s\n",
                peers::Describe(peers::Summarize(passRatio), 3).c_str());
    in->release();
    out->release();
    pool->clear();
    bgfx::shutdown();
    return 0;
}
