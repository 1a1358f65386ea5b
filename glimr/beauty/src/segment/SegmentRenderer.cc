#include "SegmentRenderer.h"

#include <cmath>
#include <cstring>

#include "BlankTexture.h"
#include "ResourceManager.h"
#include "bimg/bimg.h"
#include "quillon/Logger.h"

namespace glimr {

namespace {

constexpr bgfx::ViewId kView = 3;
constexpr uint64_t kState =
    BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A |
    BGFX_STATE_BLEND_FUNC(BGFX_STATE_BLEND_SRC_ALPHA, BGFX_STATE_BLEND_DST_ALPHA);
constexpr int kMaskStage = 2;
constexpr int kBackgroundStage = 3;
// How far, in pixels of the picture, the program reaches around a pixel to
// soften the mask's edge.
constexpr float kFeatherPixels = 3.4f;

fusion::TextureInfo textureInfo(bgfx::TextureHandle handle, int width, int height) {
    fusion::TextureInfo info;
    info.handle = handle;
    info.width = width;
    info.height = height;
    return info;
}

// A mask side the kit can hold as a texture: a whole number from 1 to the
// largest side.
bool usableSide(float side) {
    return side >= 1.0f && side <= float(bimg::kMaxTextureSide) && std::floor(side) == side;
}

}  // namespace

SegmentRenderer::SegmentRenderer(fusion::FusionEngine* engine, const std::string& name)
    : SimpleRenderer(engine, name, "vs_segment", "fs_segment", kView) {
    setRenderState(kState);
}

SegmentRenderer::~SegmentRenderer() {
    SegmentRenderer::release();
    destroyMask();
}

bool SegmentRenderer::init() {
    QLN_LOGI("SegmentRenderer::init()");
    const bool ok = SimpleRenderer::init();
    if (!bgfx::isValid(backgroundTexture_))
        setTexture("s_texColor3", textureInfo(getBlankTexture(), 1, 1), kBackgroundStage);
    // A release dropped the uniforms with the other parameters.
    updateUniforms();
    return ok;
}

bool SegmentRenderer::isEnabled() {
    switch (feature_) {
        case 1:
        case 3:
            return true;
        case 2:
            return !backgroundPath_.empty();
        default:
            return false;
    }
}

void SegmentRenderer::render() {
    if (!texelOffsetKnown_)
        updateUniforms();
    if (maskMode_ == kMaskMode)
        setDrawFlag(segmentResult_ != nullptr && !segmentResult_->mask.empty() && maskUploaded_);
    else
        // Any other mode has nothing that says where the person is (no mask
        // is handed over, no key pass runs): drawing would compose with
        // whatever the mask sampler last held.
        setDrawFlag(maskMode_ == kColorKeyMode);
    SimpleRenderer::render();
}

void SegmentRenderer::release() {
    QLN_LOGI("SegmentRenderer::release()");
    if (bgfx::isValid(backgroundTexture_)) {
        bgfx::destroy(backgroundTexture_);
        backgroundTexture_ = BGFX_INVALID_HANDLE;
    }
    backgroundPath_.clear();
    SimpleRenderer::release();
}

void SegmentRenderer::destroyMask() {
    if (bgfx::isValid(maskFrameBuffer_)) {
        bgfx::destroy(maskFrameBuffer_);
        maskFrameBuffer_ = BGFX_INVALID_HANDLE;
    }
    if (bgfx::isValid(maskTexture_)) {
        bgfx::destroy(maskTexture_);
        maskTexture_ = BGFX_INVALID_HANDLE;
    }
}

void SegmentRenderer::setBackground(const GlimrResource& resource) {
    if (resource.path.empty() || resource.path == backgroundPath_)
        return;
    if (bgfx::isValid(backgroundTexture_)) {
        bgfx::destroy(backgroundTexture_);
        backgroundTexture_ = BGFX_INVALID_HANDLE;
    }
    QLN_LOGI("setSegmentBackground %s", resource.path.c_str());
    bgfx::TextureInfo info{};
    backgroundTexture_ = loadTexture(resource, 0, 0, &info, nullptr);
    backgroundPath_ = resource.path;
    // An unreadable image leaves the invalid handle bound, which samples
    // nothing; the path still counts.
    setTexture("s_texColor3", textureInfo(backgroundTexture_, info.width, info.height),
               kBackgroundStage);
}

bool SegmentRenderer::uploadMask(const grimg::HumanSegmentResult& result) {
    if (!usableSide(result.width) || !usableSide(result.height))
        return false;
    const uint64_t pixels = uint64_t(result.width) * uint64_t(result.height);
    if (pixels > bimg::kMaxTexturePixels || result.mask.size() < pixels)
        return false;
    if (result.width != maskWidth_ || result.height != maskHeight_) {
        destroyMask();
        fusion::ensureTextureFrameBuffer(int(result.width), int(result.height),
                                         bgfx::TextureFormat::R32F, maskTexture_, maskFrameBuffer_);
        maskWidth_ = result.width;
        maskHeight_ = result.height;
    }
    if (!bgfx::isValid(maskTexture_))
        return false;
    const uint32_t bytes = uint32_t(pixels * sizeof(float));
    const bgfx::Memory* memory = bgfx::alloc(bytes);
    std::memcpy(memory->data, result.mask.data(), bytes);
    bgfx::updateTexture2D(maskTexture_, 0, 0, 0, 0, uint16_t(result.width), uint16_t(result.height),
                          memory);
    setTexture("s_texColor2", textureInfo(maskTexture_, int(result.width), int(result.height)),
               kMaskStage);
    return true;
}

void SegmentRenderer::setSegmentData(grimg::HumanSegmentResult* result) {
    const bool hadFace = hasFace_;
    maskUploaded_ = false;
    if (result != nullptr) {
        hasFace_ = result->hasForeground;
        maskUploaded_ = uploadMask(*result);
        if (!maskUploaded_ && !result->mask.empty())
            QLN_LOGW("segment mask %gx%g with %zu values refused", double(result->width),
                     double(result->height), result->mask.size());
    } else {
        hasFace_ = false;
    }
    segmentResult_ = result;
    if (hasFace_ != hadFace)
        QLN_LOGI("has seg face %d ", int(hasFace_));
}

void SegmentRenderer::updateUniforms() {
    setVec4("u_feature", float(feature_), float(maskMode_), 0, 0);
    // Before the first input the size is unknown: no reach until the first
    // render, which sets it.
    texelOffsetKnown_ = inputWidth_ > 0 && inputHeight_ > 0;
    if (texelOffsetKnown_)
        setVec4("u_texelOffset", kFeatherPixels / float(inputWidth_),
                kFeatherPixels / float(inputHeight_), 0, 0);
    else
        setVec4("u_texelOffset", 0, 0, 0, 0);
}

}  // namespace glimr
