// The sticker renderer of motion templates: places each triggered sticker
// element on the screen, on each face or on each hand, and blends its
// current frame over the picture, one quad per pass.
#include "MotionCommonRenderer.h"

#include <algorithm>
#include <cmath>

#include "FaceAnalyzingManager.h"
#include "FaceShape.h"
#include "HandAnalyzing.h"
#include "quillon/Logger.h"

namespace motion {

namespace {

// Element types the renderer draws.
constexpr int32_t kScreenSticker = 1;
constexpr int32_t kFaceSticker = 2;
constexpr int32_t kHandSticker = 4;
// Types whose anchoring keys are read (scale pivots and placement).
constexpr int32_t kFirstAnchoredType = 2;
// Types 2 to 5 read pivots and align points, but buildItems draws only types 2 and 4 from this
// range, so elements of types 3 and 5 never become quads.
constexpr int32_t kLastAnchoredType = 5;
// stickerType exempt from the scaled-width bounds.
constexpr int32_t kUnboundedSticker = 5;
// Orders of the quads of one element step by this per face or hand.
constexpr int32_t kOrderPerPerson = 100;
// The template's reference frame.
constexpr float kReferenceWidth = 720.0f;
constexpr float kReferenceHeight = 960.0f;
// A screen sticker turns only when its angle is more than this (radians).
constexpr float kScreenAngleEpsilon = 0.001f;
// An anchor this close to (0, 0) has not been set yet.
constexpr float kUnsetAnchor = 0.00001f;
// The eye line of point set 0 (outer corners) turns face stickers.
constexpr int kEyeLineStart = 35;
// faceAngle measures the line from point 35 to point 45 of the 95 face points.
constexpr int kEyeLineEnd = 45;
// Two triangles (0, 1, 2) and (1, 3, 2) per quad.
constexpr uint16_t kQuadIndices[6] = {0, 1, 2, 1, 3, 2};
constexpr int kQuadVertices = 4;
// Corner 0 of a quad is (x0, y1) and takes texture (0, 1), so the bottom-left corner gets the
// texture's v = 1 row; corner 3, (x1, y0), gets (1, 0).
constexpr FloatPair kQuadTexCoords[kQuadVertices] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
// Colour and alpha blended as source alpha over one minus source alpha.
constexpr uint64_t kStickerState =
    BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A |
    BGFX_STATE_BLEND_FUNC(BGFX_STATE_BLEND_SRC_ALPHA, BGFX_STATE_BLEND_INV_SRC_ALPHA);

bool isAnchoredType(int32_t type) {
    return type >= kFirstAnchoredType && type <= kLastAnchoredType;
}

// When the face has no point set 0, the source stays empty with zero size; buildItems then finds
// fewer than 95 points and skips the face.
PlacementSource faceSource(const glimr::FaceAnalyzingManager& face) {
    PlacementSource source;
    const detector::FacePoint* points = face.getFirstFacePoints(detector::kPointSet95);
    if (points == nullptr)
        return source;
    face.getFirstFaceImageSize(&source.width, &source.height);
    source.points.reserve(MotionCommonRenderer::kFacePointCount);
    for (int i = 0; i < MotionCommonRenderer::kFacePointCount; ++i)
        source.points.push_back({points[i].x, points[i].y});
    return source;
}

// Copies the first nine hand points and the picture size; unlike faceSource, it has no empty case.
PlacementSource handSource(const glimr::HandAnalyzing& hand) {
    PlacementSource source;
    hand.getImageSize(&source.width, &source.height);
    const glimr::HandPoint* points = hand.getHandPoint();
    source.points.reserve(MotionCommonRenderer::kHandPointCount);
    for (int i = 0; i < MotionCommonRenderer::kHandPointCount; ++i)
        source.points.push_back({points[i].x, points[i].y});
    return source;
}

// Points (100, 200) and (300, 200) give atan2(0, 200) = 0, so level eyes leave the sticker
// unturned; a lower end point (larger y) gives a positive angle.
float faceAngle(const PlacementSource& source) {
    const FloatPair& a = source.points[kEyeLineStart];
    const FloatPair& b = source.points[kEyeLineEnd];
    return std::atan2(b.y - a.y, b.x - a.x);
}

// The alpha key reaches the program as a fraction, so that a sticker can be
// drawn partly transparent; out-of-range (and not-a-number) keys are held
// to 0..1.
float programAlpha(float alpha) {
    // The negated compare sends NaN and values at or below 0 to 0; 1.5 becomes 1 and 0.4 stays
    // 0.4.
    if (!(alpha > 0.0f))
        return 0.0f;
    return alpha < 1.0f ? alpha : 1.0f;
}

}  // namespace

// Scales by the pivot distance in reference pixels over scaleFactor. For example, a distance of
// 100 in a 360-wide picture with renderScaleX <= renderScaleY gives k = 720 / 360 = 2, so 200 /
// 100 = 2. With width 200, sx 1 and maxScaledWidth 300, the result is capped to 1.5.
float stickerScale(const TemplateElement& element, const PlacementSource& source,
                   PlacementFaults* faults) {
    if (!isAnchoredType(element.type) || element.scalePivots.size() < 2)
        return 1.0f;
    const int count = int(source.points.size());
    const int a = element.scalePivots[0];
    const int b = element.scalePivots[1];
    // Any pivot outside the points gives scale 1 and is flagged for a once-per-template warning.
    if (a < 0 || b < 0 || a >= count || b >= count) {
        faults->pivotOutOfRange = true;
        return 1.0f;
    }
    const float dx = source.points[size_t(b)].x - source.points[size_t(a)].x;
    const float dy = source.points[size_t(b)].y - source.points[size_t(a)].y;
    const float distance = std::sqrt(dx * dx + dy * dy);
    const float sx = element.renderScaleX;
    // The smaller render factor picks the axis: the width ratio when sx <= sy, otherwise the
    // height ratio.
    const float k = sx <= element.renderScaleY ? kReferenceWidth / source.width
                                               : kReferenceHeight / source.height;
    float s = 1.0f;
    // Coinciding pivots (distance 0) or a NaN product leave s at 1.
    if (distance * k > 0)
        s = distance * k / element.scaleFactor;
    // A zero or negative scaleFactor gives no usable scale.
    if (!std::isfinite(s) || s <= 0)
        s = 1.0f;
    // The bounds keep s * width * sx between minScaledWidth and maxScaledWidth; the minimum is
    // applied only when s is not above the maximum.
    if (element.stickerType != kUnboundedSticker && element.width > 0 && sx > 0) {
        const float largest = element.maxScaledWidth / element.width / sx;
        if (s > largest)
            s = largest;
        else
            s = std::max(s, element.minScaledWidth / element.width / sx);
    }
    return s;
}

// Builds a running midpoint rather than a mean. Points x = 100, 200 and 300 give 100, then 150,
// then 225, so later points weigh more. The result is moved to the centre and divided by the size:
// in a 400-wide picture, (225 - 200) / 400 = 0.0625. With no usable point the result is (-0.5,
// -0.5).
FloatPair stickerAnchor(const TemplateElement& element, const PlacementSource& source,
                        PlacementFaults* faults) {
    FloatPair a;
    const int count = int(source.points.size());
    for (const int32_t i : element.alignFacePoints) {
        if (i < 0) {
            // Would index before the point array.
            faults->negativeAlignPoint = true;
            continue;
        }
        // Indices past the last point are skipped without a fault.
        if (i >= count)
            continue;
        const FloatPair& p = source.points[size_t(i)];
        // While the anchor is still within 0.00001 of the origin, the next point replaces it
        // instead of halving with it.
        if (std::fabs(a.x) < kUnsetAnchor && std::fabs(a.y) < kUnsetAnchor)
            a = p;
        else
            a = {(a.x + p.x) * 0.5f, (a.y + p.y) * 0.5f};
    }
    return {(a.x - 0.5f * source.width) / source.width,
            (a.y - 0.5f * source.height) / source.height};
}

// A screen sticker maps position 0..1 to device -1..1. For example, p.x = 0.25 and width 360 give
// left -0.5 and right 2 * (0.5 + 0.25) - 1 = 0.5. An anchored sticker puts its anchor at 0,
// spanning -anchor..size-anchor. Any other type gets a zero-size quad.
void buildStickerQuad(const TemplateElement& element, CommonSingleStickerItem* item) {
    float left = 0, right = 0, top = 0, bottom = 0;
    if (element.type == kScreenSticker) {
        const FloatPair& p = element.position;
        left = 2 * p.x - 1;
        right = 2 * (element.width / kReferenceWidth + p.x) - 1;
        top = 2 * p.y - 1;
        bottom = 2 * (element.height / kReferenceHeight + p.y) - 1;
    } else if (isAnchoredType(element.type)) {
        const FloatPair& a = element.anchor;
        left = -2 * a.x / kReferenceWidth;
        right = 2 * (element.width - a.x) / kReferenceWidth;
        top = -2 * a.y / kReferenceHeight;
        bottom = 2 * (element.height - a.y) / kReferenceHeight;
    }
    const float sx = element.renderScaleX;
    const float sy = element.renderScaleY;
    const float s = element.scale;
    const FloatPair& pivot = element.scaleAnchorPoint;
    // The quad grows about its pivot, the pivot being a fraction across the quad. With left -0.5,
    // right 0.5, sx 1, pivot 0.5 and s 2, x0 = -0.5 + 0.5 - 1 = -1 and x1 = 1, so the pivot stays
    // at 0.
    const float lx = sx * right - sx * left;
    const float x0 = sx * left + pivot.x * lx - pivot.x * lx * s;
    const float x1 = x0 + lx * s;
    const float ly = sy * bottom - sy * top;
    const float y0 = sy * top + pivot.y * ly - pivot.y * ly * s;
    const float y1 = y0 + ly * s;
    item->quad = {FloatPair{x0, y1}, FloatPair{x1, y1}, FloatPair{x0, y0}, FloatPair{x1, y0}};
    for (int j = 0; j < kQuadVertices; ++j)
        item->texCoords[size_t(j)] = kQuadTexCoords[j];
}

MotionCommonRenderer::MotionCommonRenderer(fusion::FusionEngine* engine, const std::string& name)
    : FrameBufferFetchRenderer(engine, name, "vs_motion_common", "fs_motion_common", 0),
      triggerEngine_(std::make_shared<TriggerEngine>()) {}

// The qualified call runs this class's release, which clears its own buffers before the base
// release.
MotionCommonRenderer::~MotionCommonRenderer() {
    MotionCommonRenderer::release();
}

bool MotionCommonRenderer::init() {
    // A second init keeps the current buffers.
    if (isInitialized())
        return true;
    // Entries 1 to 9 of the arrays are never written: they stay zero.
    anchorScale_.assign(kUniformFloats, 0.0f);
    angles_.assign(kUniformFloats, 0.0f);
    vertices_.assign(kVertexFloats, 0.0f);
    indices_.clear();
    // Sixty indices repeat the same six, but setupPass sends only the first six.
    for (int i = 0; i < kIndexCount; ++i)
        indices_.push_back(kQuadIndices[i % 6]);
    // Three position floats plus three texture floats match kVertexStride of 6.
    layout_.begin()
        .add(bgfx::Attrib::Position, 3, bgfx::AttribType::Float)
        .add(bgfx::Attrib::TexCoord0, 3, bgfx::AttribType::Float)
        .end();
    return FrameBufferFetchRenderer::init();
}

void MotionCommonRenderer::render() {
    // Without a first input, the previous size is kept (0 before any frame); addPlacedItem reads
    // it, so it must be set before buildItems.
    if (!inputs_.empty() && inputs_[0] != nullptr) {
        renderWidth_ = float(inputs_[0]->width);
        renderHeight_ = float(inputs_[0]->height);
    }
    // The items are built before the base render asks getPassCount for the number of passes.
    buildItems();
    FrameBufferFetchRenderer::render();
}

void MotionCommonRenderer::release() {
    anchorScale_.clear();
    angles_.clear();
    vertices_.clear();
    indices_.clear();
    items_.clear();
    FrameBufferFetchRenderer::release();
}

void MotionCommonRenderer::buildItems() {
    items_.clear();
    if (template_ == nullptr || template_->itemList.empty())
        return;
    // A new template (or an expired one, which locks to null) resets the warned flags, so each
    // template warns at most once per fault.
    if (warnedTemplate_.lock() != template_) {
        warnedTemplate_ = template_;
        warned_ = PlacementFaults();
    }
    // The trigger engine must run before the loop reads triggered and isTriggeredFor.
    triggerEngine_->setFaces(faces_);
    triggerEngine_->setHands(hands_);
    triggerEngine_->setTemplate(template_);
    triggerEngine_->update();
    template_->tick();

    // Every face and hand is read once a frame, whatever number of
    // stickers it carries.
    std::vector<PlacementSource> faceSources(faces_.size());
    std::vector<float> faceAngles(faces_.size());
    for (size_t k = 0; k < faces_.size(); ++k) {
        if (faces_[k] != nullptr)
            faceSources[k] = faceSource(*faces_[k]);
        // The angle is taken only from a full set of 95 points; the placement loop applies the
        // same test.
        if (int(faceSources[k].points.size()) == kFacePointCount)
            faceAngles[k] = faceAngle(faceSources[k]);
    }
    std::vector<PlacementSource> handSources(hands_.size());
    for (size_t k = 0; k < hands_.size(); ++k)
        if (hands_[k] != nullptr)
            handSources[k] = handSource(*hands_[k]);

    // The counter grows for null elements too, so order stays the 1-based list place; the third
    // element on face 1 gets 3 + 100 = 103.
    int32_t order = 0;
    for (const auto& element : template_->itemList) {
        ++order;
        if (element == nullptr)
            continue;
        if (element->type == kScreenSticker) {
            // A screen sticker is drawn once whatever the number of faces.
            if (element->triggered)
                addScreenItem(*element, order);
            continue;
        }
        if (element->type == kFaceSticker) {
            for (size_t k = 0; k < faces_.size(); ++k) {
                if (faces_[k] == nullptr || !element->isTriggeredFor(faces_[k]) ||
                    int(faceSources[k].points.size()) != kFacePointCount)
                    continue;
                addPlacedItem(*element, order + kOrderPerPerson * int32_t(k), faceSources[k],
                              faceAngles[k]);
            }
            continue;
        }
        if (element->type == kHandSticker) {
            for (size_t k = 0; k < hands_.size(); ++k) {
                if (hands_[k] == nullptr || !element->isTriggeredFor(hands_[k]))
                    continue;
                // Hand stickers are never turned; a hand with no picture size is dropped in
                // addPlacedItem.
                addPlacedItem(*element, order + kOrderPerPerson * int32_t(k), handSources[k], 0.0f);
            }
        }
    }
}

void MotionCommonRenderer::addScreenItem(TemplateElement& element, int32_t order) {
    const bgfx::TextureHandle texture = element.getTexture();
    // An element whose texture is not yet valid is left out of this frame.
    if (!bgfx::isValid(texture))
        return;
    auto item = std::make_shared<CommonSingleStickerItem>();
    item->order = order;
    item->blendMode = element.blendMode;
    item->zIndex = element.zIndex;
    item->alpha = element.alpha;
    item->transformType = element.transformType;
    // Only the rotate flag reflects the element's angle; the item's own angle stays 0.
    item->rotateFlag = std::fabs(element.angle) > kScreenAngleEpsilon ? 1 : 0;
    item->texture = texture;
    buildStickerQuad(element, item.get());
    items_.push_back(std::move(item));
}

void MotionCommonRenderer::addPlacedItem(TemplateElement& element, int32_t order,
                                         const PlacementSource& source, float angle) {
    // A picture without a size cannot place anything.
    if (!(source.width > 0) || !(source.height > 0))
        return;
    const bgfx::TextureHandle texture = element.getTexture();
    if (!bgfx::isValid(texture))
        return;
    // Faults are gathered per placement and passed to warnOnce.
    PlacementFaults faults;
    const float s = stickerScale(element, source, &faults);
    const FloatPair anchor = stickerAnchor(element, source, &faults);
    warnOnce(faults);
    auto item = std::make_shared<CommonSingleStickerItem>();
    item->order = order;
    item->scale = s;
    // The anchor fraction becomes render pixels from the centre: 0.0625 at width 720 is 45, plus
    // dx scaled by s.
    item->x = element.dx * s + renderWidth_ * anchor.x;
    item->y = element.dy * s + renderHeight_ * anchor.y;
    item->angle = angle;
    item->rotateFlag = 1;
    item->transformType = element.transformType;
    item->blendMode = element.blendMode;
    item->zIndex = element.zIndex;
    item->alpha = element.alpha;
    item->texture = texture;
    buildStickerQuad(element, item.get());
    items_.push_back(std::move(item));
}

void MotionCommonRenderer::warnOnce(const PlacementFaults& faults) {
    const std::string& name = template_->templateName;
    if (faults.pivotOutOfRange && !warned_.pivotOutOfRange) {
        warned_.pivotOutOfRange = true;
        QLN_LOGW("template %s: a scale pivot lies outside the tracked points; scale 1",
                 name.c_str());
    }
    if (faults.negativeAlignPoint && !warned_.negativeAlignPoint) {
        warned_.negativeAlignPoint = true;
        QLN_LOGW("template %s: a negative align point is skipped", name.c_str());
    }
}

void MotionCommonRenderer::setupPass(int pass) {
    // Empty vertices mean init has not run or release has cleared them.
    if (pass < 0 || size_t(pass) >= items_.size() || vertices_.empty())
        return;
    const CommonSingleStickerItem& q = *items_[size_t(pass)];
    rotateFlag_ = q.rotateFlag;
    blendMode_ = q.blendMode;
    valid_ = q.valid;
    alpha_ = programAlpha(q.alpha);

    float scaleX = q.scale, scaleY = q.scale;
    // transformType 1 mirrors vertically and 2 horizontally by negating one scale.
    if (q.transformType == 1)
        scaleY = -q.scale;
    else if (q.transformType == 2)
        scaleX = -q.scale;
    anchorScale_[0] = q.x;
    anchorScale_[1] = q.y;
    anchorScale_[2] = scaleX;
    anchorScale_[3] = scaleY;
    angles_[0] = q.angleVector[0];
    angles_[1] = q.angleVector[1];
    angles_[2] = q.angleVector[2];
    angles_[3] = q.angle;

    // Rotate flag, then 0, then the render width and height.
    param_ = {float(rotateFlag_), 0.0f, renderWidth_, renderHeight_};
    param1_ = {float(blendMode_), 0.0f, 0.0f, 0.0f};
    param2_ = {float(valid_), alpha_, 0.0f, 0.0f};
    setVec4("u_param", param_[0], param_[1], param_[2], param_[3]);
    setArray("u_texAnchorScale", anchorScale_.data(), kUniformFloats);
    setArray("u_angle", angles_.data(), kUniformFloats);
    setVec4("u_param1", param1_[0], param1_[1], param1_[2], param1_[3]);
    setVec4("u_param2", param2_[0], param2_[1], param2_[2], param2_[3]);

    fusion::TextureInfo texture;
    texture.handle = q.texture;
    setTexture("s_texColor1", texture, 1);

    // Only the four quad vertices of six floats each are rewritten; texture z stays 0.
    for (int j = 0; j < kQuadVertices; ++j) {
        float* v = &vertices_[size_t(j * kVertexStride)];
        v[0] = q.quad[size_t(j)].x;
        v[1] = q.quad[size_t(j)].y;
        v[2] = 0;
        v[3] = q.texCoords[size_t(j)].x;
        v[4] = q.texCoords[size_t(j)].y;
        v[5] = 0;
    }
    // The kit copies the vertices when the buffer is made, so each pass
    // draws the quad as it stands here.
    setVertex(vertices_.data(), uint32_t(kQuadVertices * kVertexStride * sizeof(float)), layout_,
              indices_.data(), uint32_t(6 * sizeof(uint16_t)), false, false);
    // Each pass blends its sticker over what earlier passes drew.
    renderState_ = kStickerState;
}

}  // namespace motion
