#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "FaceGeometry.h"

// What face reshaping computes on the CPU: one record per person seen, kept
// across frames so that a face the tracker loses fades out over a few
// frames instead of snapping back; the 23 strengths and 23 region vectors
// the adjust program is fed; the fades of the template deformations; and
// the grid strips of the final pass. Render thread only; nothing here
// allocates except the people list and the records' sample histories.
namespace glimr {

class FaceAnalyzingManager;
struct FaceDetectorFeature;

constexpr int kFaceAdjustEntryCount = 23;
constexpr int kFaceAdjustRegionFloats = 4 * kFaceAdjustEntryCount;
// Points 0 to 79 of point set 0 are read; the array holds the whole set.
constexpr int kFaceAdjustPointCount = 95;

// One person seen in recent frames, matched from frame to frame by the
// position of its newest sample.
struct FaceInfoOfPeople {
    std::shared_ptr<FaceAnalyzingManager> person;
    // Oldest first.
    std::vector<std::shared_ptr<FaceDetectorFeature>> samples;
    // -1 at creation; frames since the last match otherwise (a person
    // matched every frame alternates between 0 and 1).
    int32_t missedFrames = -1;

    static constexpr size_t kMaxSamples = 10;

    void addSample(const std::shared_ptr<FaceDetectorFeature>& sample);
    void clearSamples() { samples.clear(); }
    void reset();
    std::shared_ptr<FaceDetectorFeature> lastSample() const;
    // Keeps only the newest sample that is still the same face as the
    // oldest one (none when no sample is).
    void collapseSamples();
};

using PeopleList = std::vector<std::shared_ptr<FaceInfoOfPeople>>;
using PersonList = std::vector<std::shared_ptr<FaceAnalyzingManager>>;

// Matches the frame's persons to records, creates records for new ones,
// ages every record and drops those unmatched for long enough. A person
// without any sample is skipped.
void updatePeopleFaces(const PersonList& frame, PeopleList& people);
// updatePeopleFaces, then one person and one weight in 0..1 per record,
// in record order.
void collectPeopleFaces(const PersonList& frame, PeopleList& people, PersonList& persons,
                        std::vector<float>& weights);

float smoothStep(float edge0, float edge1, float x);

// Stored strengths by FaceAdjustType code.
using FaceAdjustStrengths = std::unordered_map<int32_t, float>;
// The stored strengths into the adjust program's 23 entries (a missing
// code is 0).
void computeFaceAdjustStrengths(float* out, const FaceAdjustStrengths& map);

// Region vectors of one face: `points` (95, relative to the region's
// top-left corner) over a region of width x height; `angles` gets pitch and
// yaw in radians and the eye-line angle.
void computeFaceAdjustPositions(const GRPoint* points, float width, float height, float* out,
                                float pitchDegrees, float yawDegrees, float* angles);

// Curve type 2 softens small strengths: 0.625 v up to 0.4, then linear up
// to 1 at 1. Any other type, or a value outside 0..1, is returned as is.
float applyStrengthCurve(float value, int32_t curveType);
float evaluateLine(float x, GRPoint a, GRPoint b);

// Where one deformation lands: centre and offset in pixels, radius as a
// fraction of the picture's smaller side.
struct DeformationPlacement {
    float x;
    float y;
    float strength;
    float radius;
    float dx;
    float dy;
};
// 1 well inside the picture, falling to 0 as the displaced centre reaches
// an edge.
float computeBorderFade(const DeformationPlacement& placement, const FaceDetectorFeature& sample);
// Fades contour deformations on the side a turned head hides, and the lower
// face of a head tilted far back.
float computeTurnFade(int32_t point, float turn, float tilt, float threshold);

struct GridRect {
    float x;
    float y;
    float w;
    float h;
};
// A zigzag strip over columns x rows cells: 2 (rows + 1) vertices a column;
// `skip` floats after each vertex are left as they are.
void buildGridStrip(float* out, int columns, int rows, GridRect rect, int skip);
// The same over the rectangle mapped to normalised device coordinates
// (2 v - 1 on both axes, y not turned over).
void buildGridStripNdc(float* out, int columns, int rows, GridRect rect, int skip);

}  // namespace glimr
