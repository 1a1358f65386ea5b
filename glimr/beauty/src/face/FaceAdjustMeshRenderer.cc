/*
 * Reshapes the faces of the picture in three kinds of pass per frame. Adjust passes, one per
 * person with points, and mesh passes, one per batch of deformations per person, each ping-pong
 * between their own two pooled 65 x 65 maps. A final pass of the base renderer then draws the
 * picture through a grid, sampling the last-written map of each kind. Setters only store
 * strengths: adjust strengths are kept per type, and mesh strengths scale working copies of the
 * items' deformations while the base copies keep the loaded values. init must run before render.
 * Every early exit of render draws through passThrough instead.
 */
#include "FaceAdjustMeshRenderer.h"

#include <algorithm>
#include <cmath>

#include "FaceAnalyzingManager.h"
#include "FaceDetectorFeature.h"
#include "FaceGeometry.h"
#include "quillon/Logger.h"

namespace glimr {

namespace {

// Above this a strength counts as on.
constexpr float kStrengthOn = 0.01f;
// Smaller changes of a mesh strength, and smaller deformation strengths in
// force, are not worth a pass.
constexpr float kStrengthStep = 0.001f;
// Radii and offsets of the reshape items are in units of 1/375 of the
// face's contour width.
constexpr float kFaceUnits = 375.0f;
// Head angles are exaggerated for the fades, then held below a quarter
// turn so that their tangents stay finite.
constexpr float kYawGain = 1.5f;
constexpr float kPitchGain = 1.4f;
// About 0.835 rad. At this limit the tangent is about 1.1, so tanY and tanP in drawMeshPass stay
// small.
constexpr float kAngleLimit = float(M_PI / 4) + 0.05f;
// Size of the detector's kPointSet95; it bounds every point index that is read from an item entry.
constexpr int kPointCount = 95;
// Sampler stages of the adjust map and the mesh map in the final pass.
constexpr int kAdjustStage = 1;
constexpr int kMeshStage = 2;
// The final pass's step: a texel of the output scaled to a 480-pixel side.
constexpr float kStepReference = 480.0f;
// Pass mask bits of the final pass.
constexpr int kPassAdjust = 1;
// The mask is also sent to the final shader as u_vType, after drawFinalPass drops any kind that
// drew nothing.
constexpr int kPassMesh = 2;
// Types whose direction names a target point.
bool pullsToTarget(int32_t type) {
    // For these two types the entry's direction holds a point index. drawMeshPass replaces it with
    // an angle before sending it.
    return type == 4 || type == 5;
}
bool validPoint(int32_t index) {
    return index >= 0 && index < kPointCount;
}

// Clamps to [low, 1]: 1.7 with low 0 gives 1, -0.3 with low 0 gives 0, and -0.3 with low -1 stays
// -0.3.
float clampStrength(float value, float low) {
    return std::max(std::min(value, 1.0f), low);
}

// The stored value of an adjust strength: which codes go both ways, and
// the scales that keep a full slider within what looks like a face.
float storedAdjustStrength(int32_t type, float value) {
    // Worked values: Width at 0.8 is stored as 0.4, EyeDistance at -2 clamps to -1 and is stored
    // as -0.35, Chin at -0.5 stays -0.5. Any unlisted type is one-sided in 0..1.
    switch (type) {
        case kFaceAdjustWidth:
        case kFaceAdjustVShape:
            return clampStrength(value, 0.0f) * 0.5f;
        case kFaceAdjustChin:
        case kFaceAdjustForehead:
        case kFaceAdjustEyeAngle:
        case kFaceAdjustNoseWing:
        case kFaceAdjustNoseHeight:
        case kFaceAdjustMouthSize:
        case kFaceAdjustMouthHeight:
            return clampStrength(value, -1.0f);
        case kFaceAdjustEyeDistance:
            return clampStrength(value, -1.0f) * 0.35f;
        default:
            return clampStrength(value, 0.0f);
    }
}

// The map must be non-null; the final pass only calls this once render has checked that both pairs
// hold two maps.
fusion::TextureInfo mapTexture(const fusion::FrameBuffer* map) {
    fusion::TextureInfo info;
    info.handle = map->getTexture();
    info.width = map->width;
    info.height = map->height;
    return info;
}

GRPoint point(const detector::FacePoint& p) {
    return {p.x, p.y};
}

// A deformation's offset from `dx`, `dy` (face units) into pixels: along
// the face's axis at angle `theta`, foreshortened by the head's turn.
GRPoint faceOffset(float dx, float dy, float scale, float theta, float cosYaw, float cosPitch) {
    // With theta 0 and no head turn, dx = 375 moves one full face width along +x, and dy moves
    // towards smaller y. Yaw shortens dx, pitch shortens dy.
    return {(dx * cosYaw * std::cos(theta) + dy * cosPitch * std::sin(theta)) * scale / kFaceUnits,
            (dx * cosYaw * std::sin(theta) - dy * cosPitch * std::cos(theta)) * scale / kFaceUnits};
}

}  // namespace

const char* const FaceAdjustMeshRenderer::kItemFolder = "FilterResource/realtimefaceedit/";
// loadItems appends ".wmc" to each name; the array order is the item order used by meshStrengths_
// and the batches.
const char* const FaceAdjustMeshRenderer::kItemNames[kItemCount] = {"basic3", "duanlian", "dayan"};

// The final pass uses the pass2 shaders. The adjust and mesh passes run on their own renderers.
// The grid buffers are sized once here, so buildGrid rewrites them in place.
FaceAdjustMeshRenderer::FaceAdjustMeshRenderer(fusion::FusionEngine* engine,
                                               const std::string& name)
    : SimpleRenderer(engine, name, "vs_face_adjust_total_pass2", "fs_face_adjust_total_pass2", 0),
      adjustRenderer_(std::make_shared<fusion::SimpleRenderer>(
          engine, "adjust", "vs_face_adjust_total_pass1", "fs_face_adjust_total_pass1", 0)),
      meshRenderer_(std::make_shared<fusion::SimpleRenderer>(engine, "mesh", "vs_face_mesh_v3",
                                                             "fs_face_mesh_v3", 0)),
      gridVertices_(size_t(kGridVertexCount) * kFloatsPerVertex, 0.0f),
      gridIndices_(size_t(kGridIndexCount), 0) {
    // Four floats per vertex, matching kFloatsPerVertex: position in floats 0 and 1, texture
    // coordinate in floats 2 and 3.
    gridLayout_.begin()
        .add(bgfx::Attrib::Position, 2, bgfx::AttribType::Float)
        .add(bgfx::Attrib::TexCoord0, 2, bgfx::AttribType::Float)
        .end();
}

FaceAdjustMeshRenderer::~FaceAdjustMeshRenderer() {
    // Qualified so this class's release runs: it frees the items, sub-renderers and maps before
    // the base's release.
    FaceAdjustMeshRenderer::release();
}

// The order matters. The maps and items must exist before the forced reapply, so strengths set
// before init, which were stored without any items to scale, reach the new working items.
bool FaceAdjustMeshRenderer::init() {
    SimpleRenderer::init();
    adjustRenderer_->init();
    meshRenderer_->init();
    obtainMaps();
    loadItems();
    for (int type = 0; type < kItemCount; ++type)
        applyMeshStrength(type, meshStrengths_[size_t(type)], true);
    // Triangle k uses vertices k, k+1 and k+2: indices 3, 4 and 5 give vertices 1, 2 and 3. This
    // is the strip as a list of V - 2 triangles.
    for (size_t i = 0; i < gridIndices_.size(); ++i)
        gridIndices_[i] = uint16_t(i / 3 + i % 3);
    // The base put its quad in place of any grid: the next frame builds it.
    imageSize_[0] = imageSize_[1] = 0;
    return true;
}

void FaceAdjustMeshRenderer::obtainMaps() {
    // Releasing first keeps a repeated init from piling up maps; render requires exactly two of
    // each kind.
    releaseMaps();
    fusion::TextureOptions options;
    options.format = bgfx::TextureFormat::BGRA8;
    options.flags =
        BGFX_TEXTURE_RT | BGFX_SAMPLER_U_CLAMP | BGFX_SAMPLER_V_CLAMP | BGFX_SAMPLER_W_CLAMP;
    fusion::FrameBufferPool* pool = fusion::FrameBufferPool::getInstance();
    // Two of each kind, so every pass reads one map and writes the other.
    for (int i = 0; i < 2; ++i) {
        adjustMaps_.emplace_back(pool->obtain(kMapSide, kMapSide, &options, false));
        meshMaps_.emplace_back(pool->obtain(kMapSide, kMapSide, &options, false));
    }
}

void FaceAdjustMeshRenderer::releaseMaps() {
    adjustMaps_.clear();
    meshMaps_.clear();
}

fusion::FrameBuffer* FaceAdjustMeshRenderer::adjustMap(int index) const {
    // A negative index becomes a huge size_t and also yields nullptr.
    return size_t(index) < adjustMaps_.size() ? adjustMaps_[size_t(index)].get() : nullptr;
}

fusion::FrameBuffer* FaceAdjustMeshRenderer::meshMap(int index) const {
    return size_t(index) < meshMaps_.size() ? meshMaps_[size_t(index)].get() : nullptr;
}

// Each file is loaded twice. The base copy keeps the file's strengths as the scale reference. The
// working copy is zeroed, so nothing is in force until a mesh strength is applied.
void FaceAdjustMeshRenderer::loadItems() {
    baseItems_.clear();
    workingItems_.clear();
    for (const char* name : kItemNames) {
        const std::string path = std::string(kItemFolder) + name + ".wmc";
        auto base = std::make_shared<FaceMeshSingleItem>(path);
        auto working = std::make_shared<FaceMeshSingleItem>(path);
        bool badTarget = false;
        for (size_t i = 0; i < working->count(); ++i) {
            const std::shared_ptr<FaceMetaDistortion> entry = working->getDistortion(i);
            entry->currentStrength = 0;
            badTarget |= pullsToTarget(entry->distortion) && !validPoint(entry->direction);
        }
        // Such entries are sent as zeros: they would pull towards a point
        // the face does not have.
        if (badTarget)
            QLN_LOGW(
                "%s: a pull names a target outside the 95 face points; those entries do "
                "nothing",
                path.c_str());
        baseItems_.push_back(std::move(base));
        workingItems_.push_back(std::move(working));
    }
}

// Zeroing imageSize_ makes the first frame after a later init see a size change and rebuild the
// grid.
void FaceAdjustMeshRenderer::release() {
    baseItems_.clear();
    workingItems_.clear();
    if (adjustRenderer_)
        adjustRenderer_->release();
    if (meshRenderer_)
        meshRenderer_->release();
    releaseMaps();
    imageSize_[0] = imageSize_[1] = 0;
    SimpleRenderer::release();
}

// ---- strengths ------------------------------------------------------------------------

void FaceAdjustMeshRenderer::setFaceAdjustStrength(FaceAdjustType type, float value) {
    // Each type's value passes through storedAdjustStrength, so some types keep negative values
    // and others are clamped to 0..1.
    adjustStrengths_[int32_t(type)] = storedAdjustStrength(int32_t(type), value);
}

void FaceAdjustMeshRenderer::setFaceMeshStrength(FaceMeshType type, float value) {
    // Types outside the three items are ignored.
    if (type < 0 || type >= kItemCount)
        return;
    applyMeshStrength(int(type), std::clamp(value, 0.0f, 1.0f), false);
}

// Stores the value even when no items are loaded yet, so init can apply it later. Each working
// strength is the base strength times value, for example 0.8 × 0.5 = 0.4. The basic item also gets
// a curved strength, and the short item has its direction restored from the base copy.
void FaceAdjustMeshRenderer::applyMeshStrength(int type, float value, bool force) {
    float& stored = meshStrengths_[size_t(type)];
    // A move from 0.5 to 0.5008 is ignored unless forced.
    if (!force && std::fabs(value - stored) < kStrengthStep)
        return;
    stored = value;
    if (size_t(type) >= baseItems_.size() || size_t(type) >= workingItems_.size())
        return;
    const FaceMeshSingleItem& base = *baseItems_[size_t(type)];
    const FaceMeshSingleItem& working = *workingItems_[size_t(type)];
    // Walks the shorter of the two entry lists.
    for (size_t i = 0; i < working.count() && i < base.count(); ++i) {
        const FaceMetaDistortion& from = *base.getDistortion(i);
        FaceMetaDistortion& to = *working.getDistortion(i);
        to.currentStrength = from.currentStrength * value;
        if (type == kFaceMeshBasic)
            to.curvedStrength = applyStrengthCurve(value, 2) * from.currentStrength;
        if (type == kFaceMeshShort)
            to.direction = from.direction;
    }
}

bool FaceAdjustMeshRenderer::hasAdjust() const {
    // The magnitude is tested because several adjust types keep negative values.
    return std::any_of(adjustStrengths_.begin(), adjustStrengths_.end(),
                       [](const auto& entry) { return std::fabs(entry.second) > kStrengthOn; });
}

bool FaceAdjustMeshRenderer::isEnabled() {
    // Mesh strengths are clamped to 0..1, so only positive values can count.
    return std::any_of(meshStrengths_.begin(), meshStrengths_.end(),
                       [](float v) { return v > kStrengthOn; }) ||
           hasAdjust();
}

void FaceAdjustMeshRenderer::setFaceData(
    const std::vector<std::shared_ptr<FaceAnalyzingManager>>& faces) {
    // Guards against assigning the member to itself.
    if (&faces != &faces_)
        faces_ = faces;
}

// ---- crop and grid ----------------------------------------------------------------------

void FaceAdjustMeshRenderer::setImageSize(float width, float height) {
    // The crop is a square with the longer side, centred. At 720 x 1280 the side is 1280 and the
    // offset is (-280, 0), negative on the shorter axis.
    imageSize_[0] = width;
    imageSize_[1] = height;
    const float side = std::max(width, height);
    cropSize_[0] = cropSize_[1] = side;
    cropOffset_[0] = (width - side) / 2;
    cropOffset_[1] = (height - side) / 2;
    buildGrid();
}

void FaceAdjustMeshRenderer::buildGrid() {
    const float w = imageSize_[0], h = imageSize_[1];
    // Written as negations so that NaN sizes are skipped as well.
    if (!(w > 0) || !(h > 0))
        return;
    const float side = cropSize_[0];
    // The grid reaches a 64th of the square beyond each edge, so that a
    // border pulled inwards still has picture to show.
    const float margin = side / 64;
    // Fractions of the image. At 720 x 1280 the margin is 20, x starts at (-280 - 20) / 720 ≈
    // -0.417, and the width is 1320 / 720 ≈ 1.83.
    const GridRect positions{(cropOffset_[0] - margin) / w, (cropOffset_[1] - margin) / h,
                             (side + 2 * margin) / w, (side + 2 * margin) / h};
    buildGridStripNdc(gridVertices_.data(), kGridCells, kGridCells, positions, 2);
    // 1.03125 is 1 + 2/64: the texture rectangle runs from -1/64 to 1 + 1/64, matching the margin
    // added to the positions.
    const GridRect texture{-1.0f / 64, -1.0f / 64, 1.03125f, 1.03125f};
    // Offset by two floats, so texture coordinates fill the second half of each interleaved
    // vertex.
    buildGridStrip(gridVertices_.data() + 2, kGridCells, kGridCells, texture, 2);
    setVertex(gridVertices_.data(), uint32_t(gridVertices_.size() * sizeof(float)), gridLayout_,
              gridIndices_.data(), uint32_t(gridIndices_.size() * sizeof(uint16_t)), false, false);
    ++gridBuilds_;
}

// ---- batches ----------------------------------------------------------------------------

std::vector<FaceAdjustMeshRenderer::Batch> FaceAdjustMeshRenderer::makeBatches() const {
    std::vector<Batch> batches;
    for (const auto& item : workingItems_) {
        for (size_t i = 0; i < item->count(); ++i) {
            std::shared_ptr<FaceMetaDistortion> entry = item->getDistortion(i);
            if (entry->currentStrength < kStrengthStep)
                continue;
            if (batches.empty() || batches.back().size() >= size_t(kMaxBatchEntries))
                batches.emplace_back();
            batches.back().push_back(std::move(entry));
        }
    }
    // With 61 entries in force the result is three batches, not fewer than the three items, so
    // each item is sent whole instead, including its zero-strength entries.
    if (batches.size() < workingItems_.size())
        return batches;
    // So many deformations are in force that one pass per item is fewer.
    batches.clear();
    for (const auto& item : workingItems_) {
        Batch whole;
        for (size_t i = 0; i < item->count(); ++i)
            whole.push_back(item->getDistortion(i));
        batches.push_back(std::move(whole));
    }
    return batches;
}

// ---- the frame --------------------------------------------------------------------------

void FaceAdjustMeshRenderer::passThrough() {
    setDrawFlag(false);
    SimpleRenderer::render();
}

void FaceAdjustMeshRenderer::render() {
    setDrawFlag(true);
    meshPassEntries_.clear();
    PersonList persons;
    std::vector<float> weights;
    // Fills persons and one weight per person; weights[i] goes with persons[i].
    collectPeopleFaces(faces_, people_, persons, weights);
    if (persons.empty()) {
        passThrough();
        return;
    }

    // Kept alive for the whole frame, because each PassRecord points into this vector.
    const std::vector<Batch> batches = makeBatches();
    std::vector<PassRecord> records;
    for (size_t i = 0; i < persons.size(); ++i) {
        std::shared_ptr<FaceDetectorFeature> sample = persons[i]->getFirstItem();
        if (!sample)
            continue;
        for (const Batch& batch : batches)
            records.push_back({&batch, sample, weights[i]});
    }
    const int passMask = (records.empty() ? 0 : kPassMesh) | (hasAdjust() ? kPassAdjust : 0);
    float w = 0, h = 0;
    // The grid and crop follow the first person's image size.
    persons.front()->getFirstFaceImageSize(&w, &h);
    if (passMask == 0 || !(w > 0) || !(h > 0) || adjustMaps_.size() != 2 || meshMaps_.size() != 2) {
        passThrough();
        return;
    }
    // Rebuilds the grid only when the size moves by more than a pixel.
    if (std::fabs(imageSize_[0] - w) > 1 || std::fabs(imageSize_[1] - h) > 1)
        setImageSize(w, h);

    // The counts select the ping-pong maps, and they tell the first pass of each kind that it has
    // no prior result.
    adjustPassCount_ = 0;
    meshPassCount_ = 0;
    if (passMask & kPassAdjust)
        drawAdjustPasses(persons);
    for (const PassRecord& record : records)
        drawMeshPass(record);
    drawFinalPass(passMask);
}

// Pass k reads map k % 2 and writes map 1 - k % 2, so after N passes the result is in map N % 2,
// which is finalAdjustMap. A person without points is skipped and does not advance the count.
void FaceAdjustMeshRenderer::drawAdjustPasses(const PersonList& persons) {
    for (const auto& person : persons) {
        if (!setupAdjustPass(*person))
            continue;
        const int in = adjustPassCount_ % 2;
        adjustRenderer_->setInput(adjustMaps_[size_t(in)].get());
        adjustRenderer_->setOutput(adjustMaps_[size_t(1 - in)].share());
        adjustRenderer_->render();
        // Clears the output so the sub-renderer holds no reference to the map between passes.
        adjustRenderer_->setOutput(nullptr);
        ++adjustPassCount_;
    }
}

bool FaceAdjustMeshRenderer::setupAdjustPass(FaceAnalyzingManager& person) {
    const detector::FacePoint* points = person.getFirstFacePoints(detector::kPointSet95);
    if (points == nullptr)
        return false;
    float pitch = 0, yaw = 0, roll = 0;
    person.getFirstFaceAngles(&pitch, &yaw, &roll);
    GRPoint shifted[kPointCount];
    // Moves the points into the square crop's coordinates, where the adjust map lives.
    for (int i = 0; i < kPointCount; ++i)
        shifted[i] = {points[i].x - cropOffset_[0], points[i].y - cropOffset_[1]};
    float regions[kFaceAdjustRegionFloats];
    float angles[3];
    computeFaceAdjustPositions(shifted, cropSize_[0], cropSize_[1], regions, pitch, yaw, angles);
    float strengths[kFaceAdjustEntryCount];
    computeFaceAdjustStrengths(strengths, adjustStrengths_);

    // 0 on the frame's first adjust pass and 1 on later ones, which read the previous pass's map.
    adjustRenderer_->setVec4("u_param1", adjustPassCount_ > 0 ? 1.0f : 0.0f, 0, 0, 0);
    adjustRenderer_->setVec4("u_param2", std::sin(angles[2]), std::cos(angles[2]), float(kMapSide),
                             float(kMapSide));
    adjustRenderer_->setVec4("u_param3", angles[0], angles[1], angles[2], 0);
    adjustRenderer_->setArray("u_posV", regions, kFaceAdjustRegionFloats);
    adjustRenderer_->setArray("u_paramV", strengths, kFaceAdjustEntryCount);
    return true;
}

void FaceAdjustMeshRenderer::drawMeshPass(const PassRecord& record) {
    const Batch& batch = *record.batch;
    // Capped at 100 because itemUniforms_ holds 8 floats for at most 100 entries.
    const int n = std::min(int(batch.size()), kMaxPassEntries);
    const FaceDetectorFeature& sample = *record.sample;
    const float w = sample.imageWidth, h = sample.imageHeight;
    const detector::FacePoint* P = sample.getPoints(detector::kPointSet95);
    if (n == 0 || P == nullptr || !(w > 0) || !(h > 0))
        return;
    const float yaw = sample.getYaw() * float(M_PI / 180);
    const float pitch = sample.getPitch() * float(M_PI / 180);

    // The face's frame: its width, the angle of its axis, and the axis
    // through the chin and the top of the nose bridge.
    const float scale = std::hypot(P[18].x - P[0].x, P[18].y - P[0].y);
    const float theta = std::atan2(P[9].x - P[84].x, P[84].y - P[9].y) + float(M_PI);
    const GRPoint axisA = toAspectNdc(point(P[9]), w, h);
    const GRPoint axisB = toAspectNdc(point(P[89]), w, h);
    // A 30° yaw gives 1.5 × 0.524 ≈ 0.785 rad, which is kept. A 40° yaw gives about 1.047 rad and
    // is held at about 0.835.
    const float yawFade = std::clamp(kYawGain * yaw, -kAngleLimit, kAngleLimit);
    const float pitchFade = std::clamp(kPitchGain * pitch, -kAngleLimit, kAngleLimit);
    const float tanY = std::tan(yawFade), cosY = std::cos(yawFade);
    const float tanP = std::tan(pitchFade), cosP = std::cos(pitchFade);

    for (int j = 0; j < n; ++j) {
        const FaceMetaDistortion& e = *batch[size_t(j)];
        float* out = &itemUniforms_[size_t(j) * 8];
        // Two vec4 per entry. Zeroing first means a skipped entry is sent as type 0 with no
        // strength.
        std::fill(out, out + 8, 0.0f);
        const int32_t type = e.distortion;
        if (type <= 0 || (pullsToTarget(type) && !validPoint(e.direction)))
            continue;
        // The basic item's curved strength is used once it has been computed; other entries use
        // their current strength.
        float strength = e.curvedStrength > FaceMetaDistortion::kCurveNotComputed
                             ? e.curvedStrength
                             : e.currentStrength;
        strength *= record.weight;
        const GRPoint anchor = validPoint(e.position) ? point(P[e.position]) : GRPoint{0, 0};
        // Pixels divided by the shorter image side. A radius of 75 with a 300-pixel face on a
        // 720-pixel side gives 75 × 300 / 720 / 375 ≈ 0.083.
        const float r = e.radius * scale / std::min(w, h) / kFaceUnits;
        const GRPoint off = faceOffset(e.dx, e.dy, scale, theta, cosY, cosP);
        float direction = float(e.direction);
        // A pull sends an angle derived from the vector from the deformation's centre to the
        // target point plus its own offset, in place of the point index.
        if (pullsToTarget(type)) {
            const GRPoint t = faceOffset(e.targetDx, e.targetDy, scale, theta, cosY, cosP);
            const float gx = P[e.direction].x + t.x - anchor.x - off.x;
            const float gy = P[e.direction].y + t.y - anchor.y - off.y;
            int32_t packed = int32_t(std::atan2(gy, gx));
            if (type == 5)
                packed = int32_t(float(packed) + float(M_PI));
            direction = float(packed);
        }
        // With boundFix_ at 1 the border fade applies fully; at 0 only the turn fade remains.
        if (type >= 2 && r > 0) {
            const float turn = computeTurnFade(e.position, tanY, tanP, angleFadeThreshold_);
            const float border =
                computeBorderFade({anchor.x, anchor.y, strength, r, off.x, off.y}, sample);
            strength *= turn * (boundFix_ * border + 1 - boundFix_);
        }
        // Centre in NDC: (360, 640) on a 720 x 1280 image gives (0, 0).
        const float X = 2 * (anchor.x + off.x) / w - 1;
        const float Y = 2 * (anchor.y + off.y) / h - 1;
        // d is the distance from the centre to the face's axis line in aspect-corrected NDC, times
        // tan of the yaw fade. Its sign comes from the side of the line, through the cross
        // product. With d = 0 the radius is unchanged; a positive d shrinks it by 2.5 / (d + 2.5).
        float d = pointLineDistance({X, Y * h / w}, axisA, axisB) * tanY;
        if ((axisA.x - axisB.x) * (Y - axisB.y) - (axisA.y - axisB.y) * (X - axisB.x) > 0)
            d = -d;
        out[0] = float(type);
        out[1] = strength;
        out[2] = X;
        out[3] = Y;
        out[4] = r * 2.5f / (d + 2.5f);
        out[5] = direction;
        out[6] = d + 2.5f;
        out[7] = 0;
    }

    const float param[8] = {
        h / w,           theta,           yawFade,   pitchFade, meshPassCount_ > 0 ? 1.0f : 0.0f,
        float(kMapSide), float(kMapSide), meshParam_};
    meshRenderer_->setArray("u_param", param, 8);
    meshRenderer_->setVec4("u_itemCount", float(n), 0, 0, 0);
    meshRenderer_->setArray("u_item", itemUniforms_.data(), int(itemUniforms_.size()));
    // Same ping-pong as the adjust passes; finalMeshMap picks the last map written.
    const int in = meshPassCount_ % 2;
    meshRenderer_->setInput(meshMaps_[size_t(in)].get());
    meshRenderer_->setOutput(meshMaps_[size_t(1 - in)].share());
    meshRenderer_->render();
    meshRenderer_->setOutput(nullptr);
    ++meshPassCount_;
    meshPassEntries_.push_back(n);
}

void FaceAdjustMeshRenderer::drawFinalPass(int passMask) {
    // A kind whose passes all came to nothing (a sample without points, an
    // empty item) has only a stale pooled map to offer: leave it out.
    if (adjustPassCount_ == 0)
        passMask &= ~kPassAdjust;
    if (meshPassCount_ == 0)
        passMask &= ~kPassMesh;
    // Tells the shader which maps hold this frame's results.
    setVec4("u_vType", float(passMask), 0, 0, 0);
    setVec4("u_texMapSize", float(kMapSide), float(kMapSide), 0, 0);
    setVec4("u_srcSize", imageSize_[0], imageSize_[1], 0, 0);
    setVec4("u_cropSize", cropSize_[0], cropSize_[1], 0, 0);
    setVec4("u_boundFix", boundFix_, 0, 0, 0);
    if (output_ && output_->width > 0 && output_->height > 0) {
        const float W = output_->width, H = output_->height;
        // For a 1080 x 1920 output, k = 480 / 1920 = 0.25 and the step is (1/270, 1/480).
        const float k = kStepReference / std::max(W, H);
        setVec4("u_stepSize", 1 / (W * k), 1 / (H * k), 0, 0);
    }
    // Map pass-count % 2 holds the last write. With zero passes map 0 is bound, but its bit is
    // already cleared from the mask.
    setTexture("s_texColor1", mapTexture(adjustMaps_[size_t(finalAdjustMap())].get()),
               kAdjustStage);
    setTexture("s_texColor2", mapTexture(meshMaps_[size_t(finalMeshMap())].get()), kMeshStage);
    SimpleRenderer::render();
}

}  // namespace glimr
