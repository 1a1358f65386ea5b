#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SequenceStickerProvider.h"
#include "TriggerElement.h"

namespace motion {

struct FloatPair {
    float x = 0;
    float y = 0;
};

// One sticker of a motion template: its keys as parsed, the placement
// values derived from them, and its frame sequence. Render thread only.
class TemplateElement : public TriggerElement {
public:
    TemplateElement() = default;
    ~TemplateElement() override = default;

    // Creates the provider on first use (over elementDir, id and frames)
    // and loads it; the provider's load result.
    bool loadResources() override;
    // Releases the provider's frames; the provider stays for a later load.
    void releaseResources() override;
    // Adds the step to the clocks and recomputes frameIndex and loopCount.
    void advance(int64_t stepMs) override;
    // The provider's texture for frameIndex; the invalid handle without a
    // provider.
    bgfx::TextureHandle getTexture();

    std::string templateName;
    std::string id;
    std::string elementDir;
    int32_t type = 0;
    int32_t stickerType = 0;
    int32_t frameType = 0;
    int64_t frameDuration = 0;
    int32_t frames = 0;
    int32_t zIndex = 0;
    float width = 0;
    float height = 0;
    float minScaledWidth = 0;
    float maxScaledWidth = 3.4028235e38f;
    int32_t blendMode = 1;
    int32_t orderMode = 0;
    float alpha = 1.0f;
    float scale = 1.0f;
    int32_t transformType = 0;
    float angle = 0;
    bool hasAudio = false;
    float dx = 0;
    float dy = 0;
    float renderScaleX = 1.3333f;
    float renderScaleY = 1.0f;
    std::vector<int32_t> scalePivots;
    float scaleFactor = 720.0f;
    std::vector<int32_t> alignFacePoints;
    FloatPair scaleAnchorPoint;
    FloatPair anchor;
    FloatPair position;
    int32_t featureStatType = 0;
    std::shared_ptr<SequenceStickerProvider> provider;
};

}  // namespace motion
