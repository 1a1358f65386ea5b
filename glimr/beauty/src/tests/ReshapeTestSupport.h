// Tracked persons for the face reshaping tests: samples built by the
// detector from the face-tracker stand-in's canonical face, placed as the
// stand-in places it.
#pragma once

#include <peers/facetracker.h>

#include <memory>
#include <vector>

#include "FaceAnalyzingManager.h"
#include "FaceShape.h"

namespace reshape_test {

// Where the canonical face goes. cx, cy, size and roll are handed to the tracker's placement;
// pitch and yaw go only onto the built shape. The defaults are 0.5, 0.5 and 0.3, with no roll,
// pitch or yaw.
struct Placement {
    double cx = 0.5;
    double cy = 0.5;
    double size = 0.3;
    double roll = 0;
    float pitch = 0;
    float yaw = 0;
};

inline std::shared_ptr<detector::FaceShape> Shape(const Placement& at, int width, int height) {
    const auto placed = peers::PlaceCanonicalFace(at.cx, at.cy, at.size, at.roll, width, height);
    // The placed points are flattened into x, y pairs, and every one of the 90 scores is 1.
    std::vector<float> tracker, scores(90, 1.0f);
    for (const auto& p : placed) {
        tracker.push_back(float(p.x));
        tracker.push_back(float(p.y));
    }
    auto set0 = std::make_shared<detector::FaceShapePoint>();
    // The detector fills the 95-point set from these pairs, and it is the only point set the shape
    // gets.
    detector::buildFacePoints95(tracker.data(), scores.data(), set0.get());
    auto shape = std::make_shared<detector::FaceShape>();
    shape->pointSets[detector::kPointSet95] = set0;
    shape->pitch = at.pitch;
    shape->yaw = at.yaw;
    return shape;
}

inline std::shared_ptr<glimr::FaceAnalyzingManager> Person(const Placement& at, int width,
                                                           int height) {
    // The manager takes the shape together with the picture size as floats.
    return std::make_shared<glimr::FaceAnalyzingManager>(Shape(at, width, height), float(width),
                                                         float(height));
}

}  // namespace reshape_test
