// Shared by the face renderers' tests: tracked persons built by the
// detector from the face-tracker stand-in's placement, and the pictures
// make_face.py draws of the same faces.
#pragma once

#include <gtest/gtest.h>
#include <peers/facetracker.h>
#include <peers/files.h>
#include <peers/process.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FaceAnalyzingManager.h"
#include "FaceShape.h"

namespace face_test {

// Where the stand-in puts a face and how it looks.
struct FacePlacement {
    double cx = 0.5;
    double cy = 0.5;
    double size = 0.3;
    double mouth = 0;  // the stand-in's "mouth" key
    double roll = 0;   // degrees, clockwise on screen
    float pitch = 0;   // the shape's head angles, degrees
    float yaw = 0;
};

// The 90 tracker points of the placement in a width x height picture.
inline std::vector<peers::TrackerPoint> trackerPoints(const FacePlacement& face, int width,
                                                      int height) {
    const std::vector<peers::TrackerPoint> unit = peers::OpenMouthFacePoints(face.mouth);
    return peers::PlaceCanonicalFace(face.cx, face.cy, face.size, face.roll, width, height, &unit);
}

// A tracked person with point sets 0 and 1 built by the detector from the
// placement, every score `score`.
inline std::shared_ptr<glimr::FaceAnalyzingManager> trackedFace(const FacePlacement& face,
                                                                int width, int height,
                                                                float score = 1.0f) {
    std::vector<float> tracker, scores(detector::kTrackerPoints, score);
    for (const peers::TrackerPoint& p : trackerPoints(face, width, height)) {
        tracker.push_back(float(p.x));
        tracker.push_back(float(p.y));
    }
    auto set0 = std::make_shared<detector::FaceShapePoint>();
    detector::buildFacePoints95(tracker.data(), scores.data(), set0.get());
    auto set1 = std::make_shared<detector::FaceShapePoint>(*set0);
    detector::buildFacePoints165(set1.get(), 3.0f);
    auto shape = std::make_shared<detector::FaceShape>();
    shape->pointSets[detector::kPointSet95] = set0;
    shape->pointSets[detector::kPointSet165] = set1;
    shape->pitch = face.pitch;
    shape->yaw = face.yaw;
    return std::make_shared<glimr::FaceAnalyzingManager>(shape, float(width), float(height));
}

// make_face.py's picture of the placement as B, G, R, A bytes, with noise
// of that standard deviation per channel; empty (and a failure) when the
// tools failed. `tools` is the stand-in's tools folder.
inline std::vector<uint8_t> facePicture(const std::string& tools, const FacePlacement& face,
                                        int width, int height, double noise) {
    peers::TempDir dir;
    const std::string png = dir.File("face.png");
    const std::string raw = dir.File("face.raw");
    const std::vector<std::string> draw = {"/usr/bin/python3",
                                           tools + "/make_face.py",
                                           "--width",
                                           std::to_string(width),
                                           "--height",
                                           std::to_string(height),
                                           "--cx",
                                           std::to_string(face.cx),
                                           "--cy",
                                           std::to_string(face.cy),
                                           "--size",
                                           std::to_string(face.size),
                                           "--mouth",
                                           std::to_string(face.mouth),
                                           "--roll",
                                           std::to_string(face.roll),
                                           "--noise",
                                           std::to_string(noise),
                                           "--out",
                                           png};
    if (peers::Run(draw, std::chrono::seconds(60), peers::LogTo(dir.File("make_face.log"))) != 0) {
        ADD_FAILURE() << peers::ReadText(dir.File("make_face.log"));
        return {};
    }
    if (peers::Run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", png, "-f", "rawvideo", "-pix_fmt",
                    "bgra", raw},
                   std::chrono::seconds(60), peers::LogTo(dir.File("ffmpeg.log"))) != 0) {
        ADD_FAILURE() << peers::ReadText(dir.File("ffmpeg.log"));
        return {};
    }
    const peers::Bytes bytes = peers::ReadFile(raw);
    std::vector<uint8_t> picture(bytes.begin(), bytes.end());
    EXPECT_EQ(picture.size(), size_t(width) * size_t(height) * 4);
    return picture;
}

}  // namespace face_test
