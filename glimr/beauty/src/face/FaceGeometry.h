#pragma once

#include <cstdint>

// Point sets derived from the 90 tracked points of one face (numbered as
// the first 90 points of point set 0), and the small point functions the
// face renderers share. Coordinates are pixels, x to the right and y
// downwards. Every function works on arrays the caller supplies and
// allocates nothing.
//
// Degenerate inputs (coincident contour ends, a chin on the axis point, an
// eye corner straight above or below its reference point) produce no NaN:
// an undefined axis is taken as the upright one, and an undefined line
// slope as the continuation of the segment it belongs to.
namespace glimr {

struct GRPoint {
    float x;
    float y;
};
static_assert(sizeof(GRPoint) == 8, "a point is two floats");

struct FaceExchangeItem;

constexpr int kFaceInputPointCount = 90;
constexpr int kFaceOffPointCount = 135;
constexpr int kFaceMeshPointCount = 165;
constexpr int kFaceMeshTriangleCount = 230;
constexpr int kFaceMeshIndexCount = 3 * kFaceMeshTriangleCount;

// Both coordinates quiet NaN.
GRPoint invalidPoint();
bool isInvalidPoint(GRPoint point);

// The face-off set: the input points, a forehead arc, a margin box of
// `scale` times the face's extents, rings around the eyes and cheek points
// pushed or pulled by the head turn `angle` (radians).
void computeFaceOffPoints(const GRPoint* in, GRPoint* out, float scale, float angle);
// One weight in 0..1 per face-off point: points on the side the head turns
// away fade out.
void computeFaceOffPointAlpha(float angle, float* weights);
// The face mesh set (the numbering of point set 1) with a margin box of
// `scale` times the eye-line vector.
void computeFaceMeshPoints(const GRPoint* in, GRPoint* out, float scale);
// The 230 mesh triangles over points 0..130.
void copyFaceMeshIndices(uint16_t* out);

float getPointDistance(GRPoint a, GRPoint b);
bool isPointEqual(GRPoint a, GRPoint b);
// The invalid point when either end is invalid.
GRPoint lerpPoint(GRPoint a, GRPoint b, float t);
// The crossing of segments a1-a2 and b1-b2 (ends included), or the invalid
// point for parallel or non-crossing segments.
GRPoint intersectSegments(GRPoint a1, GRPoint a2, GRPoint b1, GRPoint b2);
// Distance of `point` from the line through l1 and l2 (0 for a collapsed
// triangle).
float pointLineDistance(GRPoint point, GRPoint l1, GRPoint l2);
// Normalised device coordinates with y scaled to x's unit length.
GRPoint toAspectNdc(GRPoint point, float width, float height);
void copyFaceExchangePoints(const FaceExchangeItem& item, GRPoint* out);

}  // namespace glimr
