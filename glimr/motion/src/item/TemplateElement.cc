// Sticker elements: the sequence clock and the frame provider.
#include "TemplateElement.h"

#include "TimeTrace.h"

namespace motion {

bool TemplateElement::loadResources() {
    if (provider == nullptr)
        provider = std::make_shared<SequenceStickerProvider>(elementDir, id, frames);
    return provider->load();
}

void TemplateElement::releaseResources() {
    if (provider != nullptr)
        provider->release();
}

void TemplateElement::advance(int64_t stepMs) {
    if (startTime <= 0)
        startTime = timeutil::currentTimeMillis();
    totalTime += stepMs;
    elapsedTime += stepMs;
    int64_t counter = elapsedTime;
    if (frameDuration > 0)
        counter = elapsedTime / frameDuration;
    if (frames >= 1) {
        loopCount = counter / frames;
        frameIndex = int32_t(counter % frames);
    } else {
        loopCount = 0;
        frameIndex = 0;
    }
}

uint16_t TemplateElement::getTexture() {
    return provider != nullptr ? provider->getTexture(frameIndex) : 0xFFFF;
}

}  // namespace motion
