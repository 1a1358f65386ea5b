// Face-off elements: their picture (one image or a frame sequence), its
// clock, and the texture coordinates of the face-off mesh over it.
#include "FaceOffElement.h"

#include <cmath>

#include "ResourceManager.h"
#include "quillon/Logger.h"

namespace motion {

FaceOffElement::~FaceOffElement() {
    releaseResources();
}

bool FaceOffElement::loadResources() {
    if (!id.empty()) {
        if (provider == nullptr) {
            provider =
                std::make_shared<SequenceStickerProvider>(templateDir + "/" + id, id, frames);
            if (lazyLoadFlag)
                provider->lazyLoadValue = int64_t(float(frames) * frameDuration);
        }
        const bool loaded = provider->load();
        SetupTexCoord(width, height);
        return loaded;
    }
    if (faceExchangeImage.empty())
        return false;
    // Loading again must not leave the earlier texture alive.
    destroyTexture();
    bgfx::TextureInfo info{};
    const std::string path = templateDir + "/" + faceExchangeImage;
    texture = loadTexture(path.c_str(), &info);
    if (!bgfx::isValid(texture))
        return false;
    SetupTexCoord(float(info.width), float(info.height));
    return true;
}

void FaceOffElement::destroyTexture() {
    if (bgfx::isValid(texture))
        bgfx::destroy(texture);
    texture = BGFX_INVALID_HANDLE;
}

void FaceOffElement::releaseResources() {
    destroyTexture();
    if (provider != nullptr) {
        provider->release();
        provider.reset();
    }
}

void FaceOffElement::advance(int64_t stepMs) {
    stepClock(stepMs);
    setFrameCounter(
        frameDuration > 0 ? int64_t(std::floor(float(elapsedTime) / frameDuration)) : elapsedTime,
        frames);
}

bgfx::TextureHandle FaceOffElement::getTexture() {
    if (id.empty())
        return texture;
    return provider != nullptr ? provider->getTexture(frameIndex)
                               : bgfx::TextureHandle(BGFX_INVALID_HANDLE);
}

void FaceOffElement::SetupTexCoord(float imageWidth, float imageHeight) {
    if (facePoints.size() < kFaceOffMinPoints) {
        QLN_LOGE("face points count err %zu", facePoints.size());
        return;
    }
    // A sequence takes its size from the template, which may leave it out:
    // coordinates over no picture would be infinite, so the element draws
    // nothing instead.
    if (!(imageWidth > 0 && imageHeight > 0 && std::isfinite(imageWidth) &&
          std::isfinite(imageHeight))) {
        QLN_LOGE("face off picture size err %f x %f", double(imageWidth), double(imageHeight));
        texCoords.clear();
        return;
    }
    glimr::GRPoint layout[glimr::kFaceOffPointCount] = {};
    glimr::computeFaceOffPoints(facePoints.data(), layout, 2.0f, 0.0f);
    texCoords.assign(kFaceOffVertexCount, glimr::GRPoint{0, 0});
    for (int i = 0; i < kFaceOffVertexCount; ++i) {
        const glimr::GRPoint& p = layout[faceOffMeshIndices[i]];
        texCoords[size_t(i)] = {p.x / imageWidth, p.y / imageHeight};
    }
}

}  // namespace motion
