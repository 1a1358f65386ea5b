#include "ReadTextureRenderer.h"

#include "TimeTrace.h"

namespace fusion {

namespace {

// The host reads R, G, B, A.
const bgfx::TextureFormat::Enum kReadFormat = bgfx::TextureFormat::RGBA8;

timeutil::TimeTrace& readTrace() {
    static timeutil::TimeTrace trace("ReadTextureRenderer", true);
    return trace;
}

}  // namespace

ReadTextureRenderer::ReadTextureRenderer(FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_readtexture", "fs_readtexture", 0) {}

ReadTextureRenderer::~ReadTextureRenderer() = default;

bool ReadTextureRenderer::init() {
    SimpleRenderer::init();
    return true;
}

void ReadTextureRenderer::setReadSize(int width, int height) {
    readWidth_ = width;
    readHeight_ = height;
    if (target_ && (target_->width != width || target_->height != height))
        target_.reset();
    if (!target_)
        target_.reset(FrameBufferPool::getInstance()->obtain(width, height, kReadFormat));
}

bool ReadTextureRenderer::read(void* destination) {
    if (target_)
        bgfx::readTexture(target_->getTexture(), destination, 0);
    return true;
}

void ReadTextureRenderer::bindView() {
    if (!drawFlag_ || !target_) {
        SimpleRenderer::bindView();
        return;
    }
    bgfx::setViewRect(viewId_, 0, 0, uint16_t(readWidth_), uint16_t(readHeight_));
    bgfx::setViewFrameBuffer(viewId_, target_->frameBufferHandle);
}

void ReadTextureRenderer::render() {
    timeutil::TimeTrace& trace = readTrace();
    trace.begin();
    // Draw the input into the target, then pass it through: the output is
    // the input, and the target the graph assigned goes back to the pool.
    drawFlag_ = true;
    SimpleRenderer::render();
    drawFlag_ = false;
    SimpleRenderer::render();
    trace.endCount(100);
}

}  // namespace fusion
