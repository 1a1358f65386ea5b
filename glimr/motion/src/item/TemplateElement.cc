// Sticker elements: the sequence clock and the frame provider.
#include "TemplateElement.h"

namespace motion {

// Creates the provider only once, so a later load after releaseResources reuses it.
bool TemplateElement::loadResources() {
    if (provider == nullptr)
        provider = std::make_shared<SequenceStickerProvider>(elementDir, id, frames);
    // False on the first call, while decoding starts; true once already loaded.
    return provider->load();
}

void TemplateElement::releaseResources() {
    if (provider != nullptr)
        provider->release();
}

void TemplateElement::advance(int64_t stepMs) {
    stepClock(stepMs);
    // With a frame duration of 0 or less, elapsed milliseconds count as frames. With 40 ms frames,
    // 250 ms elapsed gives counter 6.
    setFrameCounter(frameDuration > 0 ? elapsedTime / frameDuration : elapsedTime, frames);
}

bgfx::TextureHandle TemplateElement::getTexture() {
    return provider != nullptr ? provider->getTexture(frameIndex)
                               : bgfx::TextureHandle(BGFX_INVALID_HANDLE);
}

}  // namespace motion
