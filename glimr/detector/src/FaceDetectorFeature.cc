/*
 * Reads a tracked face through its shared FaceShape. setFace stores the shape and derives faceRect
 * from set 0. Every accessor answers zero, null or -1 when the shape or the asked-for point set is
 * missing. Distances and the same-face test are computed in double from the stored float points.
 */
#include "FaceDetectorFeature.h"

#include <cfloat>
#include <cmath>

namespace glimr {

namespace {

const detector::FaceShapePoint* pointSet(const std::shared_ptr<detector::FaceShape>& shape,
                                         int32_t set) {
    if (shape == nullptr)
        return nullptr;
    // A lookup that adds nothing: a set that was not built stays absent.
    auto it = shape->pointSets.find(set);
    return it != shape->pointSets.end() ? it->second.get() : nullptr;
}

// The range 0..164 holds for both sets, so an index 95..164 of set 0 reads the zero entries past
// its count.
bool inSet(int32_t index) {
    return index >= 0 && index < detector::kMaxSetPoints;
}

}  // namespace

void FaceDetectorFeature::setFace(std::shared_ptr<detector::FaceShape> shape) {
    face = std::move(shape);
    const detector::FaceShapePoint* set0 = pointSet(face, detector::kPointSet95);
    if (set0 == nullptr)
        return;
    // The box starts inverted so the first point sets all four edges; x values 10, 40 and 25 give
    // left 10 and width 30.
    float left = FLT_MAX;
    float top = FLT_MAX;
    float right = -FLT_MAX;
    float bottom = -FLT_MAX;
    for (int i = 0; i < detector::kSet0Count; ++i) {
        left = std::fmin(left, set0->points[i].x);
        top = std::fmin(top, set0->points[i].y);
        right = std::fmax(right, set0->points[i].x);
        bottom = std::fmax(bottom, set0->points[i].y);
    }
    // Only this feature's faceRect changes; the shape keeps the tracker's own rectangle, which
    // getFaceRect returns.
    faceRect[0] = left;
    faceRect[1] = top;
    faceRect[2] = right - left;
    faceRect[3] = bottom - top;
}

const detector::FacePoint* FaceDetectorFeature::getPoints(int32_t set) const {
    const detector::FaceShapePoint* points = pointSet(face, set);
    return points != nullptr ? points->points : nullptr;
}

const float* FaceDetectorFeature::getPointScores(int32_t set) const {
    const detector::FaceShapePoint* points = pointSet(face, set);
    return points != nullptr ? points->scores : nullptr;
}

std::array<float, 4> FaceDetectorFeature::getFaceRect() const {
    if (face == nullptr)
        return {0, 0, 0, 0};
    return {face->faceRect[0], face->faceRect[1], face->faceRect[2], face->faceRect[3]};
}

float FaceDetectorFeature::getPitch() const {
    return face != nullptr ? face->pitch : 0;
}

float FaceDetectorFeature::getYaw() const {
    return face != nullptr ? face->yaw : 0;
}

float FaceDetectorFeature::getRoll() const {
    return face != nullptr ? face->roll : 0;
}

int32_t FaceDetectorFeature::getFaceId() const {
    return face != nullptr ? face->faceId : -1;
}

float FaceDetectorFeature::getPointDistance(int32_t a, int32_t b, int32_t set) const {
    const detector::FacePoint* points = getPoints(set);
    if (points == nullptr || !inSet(a) || !inSet(b))
        return 0;
    // Points (0, 0) and (3, 4) give 5.
    return float(std::hypot(double(points[a].x) - points[b].x, double(points[a].y) - points[b].y));
}

float FaceDetectorFeature::getMeanPointScore(const std::vector<int32_t>& indices,
                                             int32_t set) const {
    const float* scores = getPointScores(set);
    if (scores == nullptr || indices.empty())
        return 0;
    float sum = 0;
    // An index outside 0..164 adds 0 yet still counts in the divisor: scores 0.8 and 0.6 plus one
    // bad index give 1.4 / 3.
    for (int32_t index : indices)
        sum += inSet(index) ? scores[index] : 0;
    return sum / float(indices.size());
}

bool FaceDetectorFeature::isSameFace(const FaceDetectorFeature& other) const {
    const detector::FacePoint* mine = getPoints(detector::kPointSet95);
    const detector::FacePoint* theirs = other.getPoints(detector::kPointSet95);
    if (mine == nullptr || theirs == nullptr)
        return false;
    // A face's width is the distance between its set-0 points 0 and 18.
    auto width = [](const detector::FacePoint* p) {
        return std::hypot(double(p[0].x) - p[18].x, double(p[0].y) - p[18].y);
    };
    const double mx =
        (double(mine[0].x) + mine[18].x) / 2 - (double(theirs[0].x) + theirs[18].x) / 2;
    const double my =
        (double(mine[0].y) + mine[18].y) / 2 - (double(theirs[0].y) + theirs[18].y) / 2;
    // The test is strictly less: widths 100 and 80 accept midpoints less than 40 apart.
    return std::hypot(mx, my) < std::fmin(width(mine), width(theirs)) / 2;
}

}  // namespace glimr
