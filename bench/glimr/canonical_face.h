// The face-tracker stand-in's canonical face as a tracked person, for the
// benchmarks of face renderers: point set 0 built by the detector from the
// stand-in's placement, every score 1.
#pragma once

#include <peers/facetracker.h>

#include <memory>
#include <vector>

#include "FaceAnalyzingManager.h"
#include "FaceShape.h"

namespace glimr_bench {

// Centred in a width x height frame, `size` of the width across.
inline std::shared_ptr<glimr::FaceAnalyzingManager> canonicalFace(int width, int height,
                                                                  double size) {
    const auto placed = peers::PlaceCanonicalFace(0.5, 0.5, size, 0, width, height);
    std::vector<float> tracker, scores(placed.size(), 1.0f);
    for (const auto& p : placed) {
        tracker.push_back(float(p.x));
        tracker.push_back(float(p.y));
    }
    auto set0 = std::make_shared<detector::FaceShapePoint>();
    detector::buildFacePoints95(tracker.data(), scores.data(), set0.get());
    auto shape = std::make_shared<detector::FaceShape>();
    shape->pointSets[detector::kPointSet95] = set0;
    return std::make_shared<glimr::FaceAnalyzingManager>(shape, float(width), float(height));
}

}  // namespace glimr_bench
