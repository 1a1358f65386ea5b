#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

// The face records of one detection: every face the tracker reports becomes
// one FaceShape with its point sets; a DetectorFace lists the shapes of a
// frame. Coordinates are pixels of the picture the tracker received, x to
// the right and y downwards.
namespace detector {

// Point sets by number: 0 the 95-point layout, 1 the 165-point layout.
constexpr int32_t kPointSet95 = 0;
constexpr int32_t kPointSet165 = 1;
constexpr int32_t kSet0Count = 95;
constexpr int32_t kSet1Count = 165;
constexpr int32_t kMaxSetPoints = 165;
constexpr int32_t kTrackerPoints = 90;

struct FacePoint {
    float x;
    float y;
};

// One point set of a face; entries beyond `count` are (0, 0) with score 0.
struct FaceShapePoint {
    FacePoint points[kMaxSetPoints];
    float scores[kMaxSetPoints];
    int32_t count;
};
static_assert(sizeof(FaceShapePoint) == 165 * 8 + 165 * 4 + 4, "point set layout");

struct FaceShape {
    FaceShape() : pointSets(8) { pointSets.max_load_factor(1.0f); }

    // A set that was not built is absent.
    std::unordered_map<int32_t, std::shared_ptr<FaceShapePoint>> pointSets;
    // The tracker's head angles with their sign inverted, in degrees.
    float pitch = 0;
    float yaw = 0;
    float roll = 0;
    float faceRect[4] = {0, 0, 0, 0};  // x, y, width, height from the tracker
    int32_t faceId = 0;
};

// One detection. Owned by the detector, which destroys it at its next
// detection: callers keep only a plain pointer until then.
struct DetectorFace {
    std::vector<std::shared_ptr<FaceShape>> faces;  // in the tracker's order
    bool hasFaces = false;
    int32_t faceCount = 0;
    float scale = 3.0f;  // the picture scale ratio of the detection
    float width = 0;     // size of the picture the points refer to
    float height = 0;
};

// Builds set 0 (95 points) into `work` from the tracker's 90 points
// (x0, y0, x1, y1, ...) and their scores; `work` is zeroed first.
void buildFacePoints95(const float* trackerPoints, const float* trackerScores,
                       FaceShapePoint* work);

// Set 1 in three steps on the same arrays, after set 0 has been copied out:
// the extension proper (points 90..96, 99..130 and, for an eye labelled the
// other way round, its exchanged points), the scores of points 90..130, and
// the outer ring 131..164.
void ExtendFacePoints(FacePoint* points, float extensionScale);
void extendFacePointScores(const FacePoint* points, float* scores);
void extendFaceRing(FacePoint* points, float* scores);
// The three steps and count 165.
void buildFacePoints165(FaceShapePoint* work, float extensionScale);

}  // namespace detector
