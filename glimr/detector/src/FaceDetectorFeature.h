#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "FaceShape.h"

namespace glimr {

// One timed sample of one tracked person: the tracker's shape with its
// point sets, the bounding box of its 95 points and the picture size. The
// renderers and the face-action analysis read faces through it.
struct FaceDetectorFeature {
    float faceRect[4] = {0, 0, 0, 0};  // left, top, width, height of set-0 points
    float imageWidth = 0;
    float imageHeight = 0;
    // Served as minimum or maximum of a blink that fired.
    bool usedForBlink = false;
    std::shared_ptr<detector::FaceShape> face;

    // Keeps the shape; faceRect becomes the box of set-0 points 0..94 (it
    // stays as it was for a shape without set 0).
    void setFace(std::shared_ptr<detector::FaceShape> shape);
    // The 165 entries of a set; null without a shape or that set.
    const detector::FacePoint* getPoints(int32_t set) const;
    const float* getPointScores(int32_t set) const;
    // The tracker's rectangle; zeros without a shape.
    std::array<float, 4> getFaceRect() const;
    float getPitch() const;
    float getYaw() const;
    float getRoll() const;
    int32_t getFaceId() const;  // -1 without a shape
    // 0 for a missing set or an index outside 0..164.
    float getPointDistance(int32_t a, int32_t b, int32_t set) const;
    // Sum of the scores over the list's length; 0 for an empty list.
    float getMeanPointScore(const std::vector<int32_t>& indices, int32_t set) const;
    // The midpoints of set-0 points 0 and 18 lie closer together than half
    // the smaller contour width of the two.
    bool isSameFace(const FaceDetectorFeature& other) const;
};

}  // namespace glimr
