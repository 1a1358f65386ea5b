// Face geometry: the face-off and face mesh point sets, their weights, the
// mesh triangle list and the point functions. Work is done in double
// precision and stored as float, so that the sets of a face do not depend
// on the order in which intermediate values would round.
#include "FaceGeometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "JsonResource.h"
#include "Vec2.h"

namespace glimr {
namespace {

// π in double precision; all geometry here works in double before storing floats.
constexpr double kPi = 3.141592653589793;
// Below this length an axis is taken as undefined.
constexpr double kMinAxisLength = 1e-12;

using Vec = Vec2;

Vec vec(GRPoint p) {
    return {p.x, p.y};
}
// Narrows to float only when a point is stored.
GRPoint point(Vec v) {
    return {float(v.x), float(v.y)};
}

// An angle in degrees as the rings form it: converted and rounded to float.
double ringRadians(double degrees) {
    // 60° becomes 1.0471975511965976 rad, which is stored as the float 1.0471975803375244, so ring
    // angles carry float rounding.
    return double(float(degrees * kPi / 180.0));
}

// Picks the corner reference points in eyeRings and the lower-lid factor in lidRing.
enum class SetKind { kFaceOff, kMesh };

// What the shared head yields besides the points it writes.
struct FaceFrame {
    Vec e35, e39, e45, e49;  // eye corners after the eye-order exchange
    Vec up;                  // unit vector from the chin towards C
    double alpha;            // axis angle, 2 pi for an upright face
};

// P reads the input points; Q reads points already written to the output. After head's copy they
// agree, except where exchanges and sets have changed the output.
class Builder {
public:
    Builder(const GRPoint* in, GRPoint* out) : in_(in), out_(out) {}

    Vec P(int i) const { return vec(in_[i]); }
    Vec Q(int i) const { return vec(out_[i]); }
    void set(int i, Vec v) { out_[i] = point(v); }

    FaceFrame head();
    void eyeRings(const FaceFrame& frame, SetKind kind);

private:
    // Swaps output points only; P still returns the unswapped input.
    void exchange(int a, int b) { std::swap(out_[a], out_[b]); }
    Vec cornerRingPoint(int corner, int reference, Vec eyeCorner, Vec contour) const;
    void lidRing(int first, int out, double alpha, double sign, double radius, double base,
                 SetKind kind, bool upper);

    const GRPoint* in_;
    GRPoint* out_;
};

// Copies the input, then swaps an eye's point triples when its corners lie in the other order. For
// example, point 39 being nearer contour point 0 than point 35 triggers the first swap.
FaceFrame Builder::head() {
    std::memcpy(out_, in_, sizeof(GRPoint) * kFaceInputPointCount);
    const bool firstExchanged = dist(P(39), P(0)) < dist(P(35), P(0));
    if (firstExchanged) {
        exchange(35, 39);
        exchange(36, 38);
        exchange(40, 42);
        set(55, P(37) + 3.0 * (P(36) - P(37)));
    }
    const bool secondExchanged = dist(P(49), P(18)) < dist(P(45), P(18));
    if (secondExchanged) {
        exchange(45, 49);
        exchange(46, 48);
        exchange(50, 52);
        set(63, P(47) + 3.0 * (P(46) - P(47)));
    }
    if (firstExchanged || secondExchanged)
        set(83, mid(P(55), P(63)));

    // Defaults used when the axis is too short to define: up = (0, -1) and alpha = 2π.
    FaceFrame frame{Q(35), Q(39), Q(45), Q(49), {0, -1}, 2 * kPi};
    const Vec c = Q(83);
    const Vec axis = c - P(9);
    const double axisLength = std::hypot(axis.x, axis.y);
    if (axisLength > kMinAxisLength) {
        frame.up = (1.0 / axisLength) * axis;
        // An axis of (0, -1) gives atan2(0, -1) + π = 2π, the upright case.
        frame.alpha = std::atan2(axis.x, axis.y) + kPi;
    }

    set(90, P(1) + 2.0 * dist(P(0), P(1)) * frame.up);
    set(91, P(17) + 2.0 * dist(P(17), P(18)) * frame.up);
    const Vec top = P(59) + 2.4 * dist(P(59), c) * frame.up;
    set(94, top);

    const double rTop = dist(top, c), r91 = dist(Q(91), c), r90 = dist(Q(90), c);
    // Rotates by -alpha about c. When upright, alpha = 2π and the rotation is the identity.
    const double cr = std::cos(-frame.alpha), sr = std::sin(-frame.alpha);
    auto rotate = [&](Vec v) {
        const Vec d = v - c;
        return Vec{c.x + cr * d.x - sr * d.y, c.y + sr * d.x + cr * d.y};
    };
    const double arcAngles[2] = {60.0, 30.0};
    const int sideB[2] = {92, 93}, sideA[2] = {95, 96};
    for (int k = 0; k < 2; ++k) {
        // At 60° and 30°, the side points lie on an ellipse about c: r91 across on one side, r90
        // on the other, and rTop vertically, tilted with the face.
        const double theta = arcAngles[k] * kPi / 180.0;
        set(sideB[k], rotate({c.x + std::cos(theta) * r91, c.y - std::sin(theta) * rTop}));
        set(sideA[k], rotate({c.x - std::cos(theta) * r90, c.y - std::sin(theta) * rTop}));
    }
    set(97, {0, 0});
    set(98, {0, 0});
    return frame;
}

// The eye corner continued 0.9 of the way past itself from the reference
// point. This is the line through both evaluated at the continued x, and
// stays defined when the two share an x.
Vec Builder::cornerRingPoint(int corner, int reference, Vec eyeCorner, Vec contour) const {
    // The result is pulled back along its own line to the eye corner so it is never farther from
    // that corner than the contour point is. With a limit of 20 and a reach of 40, it ends
    // halfway.
    Vec ring = P(corner) + 0.9 * (P(corner) - P(reference));
    const double limit = dist(contour, eyeCorner);
    const double reach = dist(ring, eyeCorner);
    if (limit < reach)
        ring = eyeCorner + (limit / reach) * (ring - eyeCorner);
    return ring;
}

// Three ring points over the lid points first..first+2 (m = -1, 0, 1).
void Builder::lidRing(int first, int out, double alpha, double sign, double radius, double base,
                      SetKind kind, bool upper) {
    for (int m = -1; m <= 1; ++m) {
        // Each step of m turns 60°; the second eye passes sign -1 to mirror the turn.
        const double phi = alpha + ringRadians(sign * m * 60.0);
        const int am = std::abs(m);
        double f;
        // Upper lid: 1.3 × base × radius at m = 0 and about 1.21 at m = ±1. Face-off lower lid:
        // about 0.7 at m = 0 and about 1.0 at the sides. Mesh lower lid: about 1.0 at m = 0 and
        // 1.3 at the sides.
        if (upper)
            f = (1 + 0.3 * std::sin(ringRadians((2 - am) * 45.0))) * base * radius;
        else if (kind == SetKind::kFaceOff)
            f = (1 + 0.3 * std::sin(ringRadians((3 - am) * 90.0))) * base * radius;
        else
            f = (1 + 0.3 * std::sin(ringRadians((2 - am) * 90.0))) * base * radius;
        const Vec p = P(first + m + 1);
        const Vec offset{std::sin(phi) * f, std::cos(phi) * f};
        set(out + m + 1, upper ? p + offset : p - offset);
    }
}

void Builder::eyeRings(const FaceFrame& frame, SetKind kind) {
    const bool faceOff = kind == SetKind::kFaceOff;
    // Ring sizes scale with each eye's corner-to-corner width: upper rings reach 10 × width/50,
    // lower rings 16 × width/50, before the factors in lidRing.
    const double r = dist(frame.e35, frame.e39) / 50;
    const double r2 = dist(frame.e45, frame.e49) / 50;

    set(111, cornerRingPoint(35, faceOff ? 43 : 44, frame.e35, P(0)));
    lidRing(36, 112, frame.alpha, 1, r, 10, kind, true);
    set(115, mid(frame.e39, P(55)));
    lidRing(40, 116, frame.alpha, 1, r, 16, kind, false);
    set(119, mid(Q(116), Q(117)));
    set(120, mid(Q(117), Q(118)));

    set(121, cornerRingPoint(45, faceOff ? 53 : 54, frame.e45, P(18)));
    lidRing(46, 122, frame.alpha, -1, r2, 10, kind, true);
    set(125, mid(frame.e49, P(63)));
    lidRing(50, 126, frame.alpha, -1, r2, 16, kind, false);
    set(129, mid(Q(126), Q(127)));
    set(130, mid(Q(127), Q(128)));
}

// The crossing of the far segment from `inner` to `far` with the contour
// segments first..last-1 to first+1..last, or the contour point of that
// range nearest the far line when none crosses.
Vec contourCrossing(const GRPoint* in, Vec inner, Vec far, int first, int last) {
    // Returns the first crossing in segment order.
    const GRPoint a1 = point(inner), a2 = point(far);
    for (int i = first; i < last; ++i) {
        const GRPoint crossing = intersectSegments(a1, a2, in[i], in[i + 1]);
        if (!isInvalidPoint(crossing))
            return vec(crossing);
    }
    // Falls back to the nearest contour point. pointLineDistance gives 0 for near-collinear
    // points, so such a point wins at once.
    int nearest = first;
    float best = pointLineDistance(in[first], a2, a1);
    for (int i = first + 1; i < last; ++i) {
        const float d = pointLineDistance(in[i], a2, a1);
        if (d < best) {
            best = d;
            nearest = i;
        }
    }
    return vec(in[nearest]);
}

double clamp01(double v) {
    return std::min(1.0, std::max(0.0, v));
}

}  // namespace

GRPoint invalidPoint() {
    // NaN marks "no point"; isInvalidPoint tests for it, because comparisons with NaN cannot.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return {nan, nan};
}

bool isInvalidPoint(GRPoint p) {
    return std::isnan(p.x) || std::isnan(p.y);
}

void computeFaceOffPoints(const GRPoint* in, GRPoint* out, float scale, float angle) {
    Builder q(in, out);
    const FaceFrame frame = q.head();
    // angle is in radians, as computeFaceOffPointAlpha's conversion to degrees also assumes.
    const double s = scale, b = angle, cosB = std::cos(b);

    Vec w{1, 0};
    const Vec across = q.P(18) - q.P(0);
    const double acrossLength = std::hypot(across.x, across.y);
    if (acrossLength > kMinAxisLength)
        w = (1.0 / acrossLength) * across;
    // p is the unit normal to w, oriented by whether point 18 lies right of point 0.
    const Vec p = q.P(18).x >= q.P(0).x ? Vec{-w.y, w.x} : Vec{w.y, -w.x};

    const double hL = std::fabs(dot(q.P(1) - q.P(62), w));
    const double hR = std::fabs(dot(q.P(17) - q.P(56), w));
    const double vD = std::fabs(dot(q.P(9) - q.P(64), p));
    const double vU = std::fabs(dot(q.P(87) - q.P(64), p));
    // The box half-extents are measured per side from point 64 and multiplied by scale: hL = 40 at
    // scale 1.5 reaches 60 to the left.
    const Vec c = q.P(64), left = s * hL * w, right = s * hR * w, down = s * vD * p,
              up = s * vU * p;
    q.set(99, c - left - up);
    q.set(100, c - left);
    q.set(101, c - left + down);
    q.set(102, c + down);
    q.set(103, c + right + down);
    q.set(104, c + right);
    q.set(105, c + right - up);
    q.set(106, c - up);

    // At angle 0.5, cos ≈ 0.878, pushOut ≈ -0.49 and pullIn ≈ 0.22. A negative t sets the point
    // past the crossing, away from point 65. At angle 0 both are 0 and the point sits on the
    // crossing. The angle's sign picks which side is pushed.
    const double pushOut = 4 * cosB - 4, pullIn = std::min(1.8 - 1.8 * cosB, 0.5);
    const Vec crossA = contourCrossing(in, q.P(65), q.P(65) - 10 * hL * w, 0, 9);
    q.set(107, lerp(crossA, q.P(65), b >= 0 ? pushOut : pullIn));
    const Vec crossB = contourCrossing(in, q.P(66), q.P(66) + 10 * hR * w, 9, 18);
    q.set(108, lerp(crossB, q.P(66), b < 0 ? pushOut : pullIn));

    const double cheekOut = 3 * cosB - 3, cheekIn = std::min(1.2 - 1.2 * cosB, 0.5);
    if (b >= 0) {
        const bool inward = (q.P(56).x - q.P(0).x) * (q.P(18).x - q.P(0).x) > 0;
        q.set(109, inward ? lerp(q.P(0), q.P(56), cheekOut) : q.P(0));
        q.set(110, lerp(q.P(18), q.P(62), cheekIn));
    } else {
        q.set(109, lerp(q.P(0), q.P(56), cheekIn));
        const bool inward = (q.P(18).x - q.P(62).x) * (q.P(18).x - q.P(0).x) > 0;
        q.set(110, inward ? lerp(q.P(18), q.P(62), cheekOut) : q.P(18));
    }

    q.eyeRings(frame, SetKind::kFaceOff);

    const Vec m = mid(q.P(56), q.P(62));
    const Vec a = mid(q.Q(109), m), bb = mid(q.Q(110), m);
    // The blends are 1 at angle 0 and reach 0 at about 21°, 23.6° and 29°, where cos falls to
    // 14/15, 11/12 and 7/8.
    const double k1 = std::max(0.0, 15 * cosB - 14);
    const double k2 = std::max(0.0, 12 * cosB - 11);
    const double k3 = std::max(0.0, 8 * cosB - 7);
    const Vec g = mid(q.Q(107), q.P(65)), h = mid(q.Q(108), q.P(66));
    if (b >= 0) {
        q.set(131, lerp(mid(frame.e35, q.P(57)), a, k1));
        q.set(132, bb);
        const Vec u = lerp(mid(q.Q(4), q.P(65)), g, k2);
        const Vec v = u + 0.8 * (q.Q(109) - a);
        // This replaces the earlier point 107. With k3 = 1, at small angles, the earlier point is
        // kept.
        q.set(107, lerp(v, q.Q(107), k3));
        q.set(133, u);
        q.set(134, h);
    } else {
        q.set(131, a);
        q.set(132, lerp(mid(frame.e45, q.P(61)), bb, k1));
        const Vec u = lerp(mid(q.Q(14), q.P(66)), h, k2);
        const Vec v = u + 0.8 * (q.Q(110) - bb);
        q.set(108, lerp(v, q.Q(108), k3));
        q.set(133, g);
        q.set(134, u);
    }
}

namespace {

// The mesh ring between the margin box and the outline: point 131 + k is
// the midpoint of kMeshRing[k].
constexpr uint8_t kMeshRing[34][2] = {
    {99, 95},  {99, 96},  {99, 90},  {100, 90}, {100, 0},  {100, 1},  {100, 2},
    {100, 3},  {100, 4},  {101, 4},  {101, 5},  {101, 6},  {101, 7},  {102, 7},
    {102, 8},  {102, 9},  {102, 10}, {102, 11}, {103, 11}, {103, 12}, {103, 13},
    {103, 14}, {104, 14}, {104, 15}, {104, 16}, {104, 17}, {104, 18}, {104, 91},
    {105, 91}, {105, 93}, {105, 92}, {106, 92}, {106, 94}, {106, 95}};

}  // namespace

// Order matters: the margin box, the eye rings and head's points 90–96 must be written before the
// ring loop takes midpoints of them.
void computeFaceMeshPoints(const GRPoint* in, GRPoint* out, float scale) {
    Builder q(in, out);
    const FaceFrame frame = q.head();
    // The box half-size is scale times the step from point 44 to point 54, and n is its
    // perpendicular.
    const Vec v = double(scale) * (q.P(54) - q.P(44));
    const Vec n{-v.y, v.x};
    const Vec c = q.P(64);
    q.set(99, c - v - n);
    q.set(100, c - v);
    q.set(101, c - v + n);
    q.set(102, c + n);
    q.set(103, c + v + n);
    q.set(104, c + v);
    q.set(105, c + v - n);
    q.set(106, c - n);
    q.set(107, mid(q.P(65), q.P(3)));
    q.set(108, mid(q.P(66), q.P(15)));
    q.set(109, mid(q.P(57), frame.e35));
    q.set(110, mid(q.P(61), frame.e45));
    q.eyeRings(frame, SetKind::kMesh);
    for (int k = 0; k < 34; ++k)
        q.set(131 + k, mid(q.Q(kMeshRing[k][0]), q.Q(kMeshRing[k][1])));
}

// Fades points on the far side once |angle| passes 35°. At 45°, points 19 and 35 and the range
// 0..8 reach 0, while points 21, 25, 37 and 41 stay at 1.
void computeFaceOffPointAlpha(float angle, float* w) {
    std::fill(w, w + kFaceOffPointCount, 1.0f);
    const double a = double(angle) * 180.0 / kPi;
    auto scale = [&](std::initializer_list<int> points, double x) {
        for (int i : points)
            w[i] = float(w[i] * clamp01(x));
    };
    auto scaleRange = [&](int first, int last, double x) {
        for (int i = first; i <= last; ++i)
            w[i] = float(w[i] * clamp01(x));
    };
    if (angle < -0.6108652f) {
        scale({27, 45}, (a + 35) * 0.2 + 1);
        scaleRange(10, 18, (a + 40) * 0.2 + 1);
        scale({28, 34, 46, 52, 88}, (a + 40) * 0.2 + 1);
        scale({29, 33, 47, 51}, (a + 45) * 0.1 + 1);
        scale({30, 31, 32, 48, 49, 50}, (a + 50) * 0.2 + 1);
        scale({60, 70, 78}, (a + 45) * 0.2 + 1);
        scale({61, 66}, (a + 45) * 0.5 + 1);
        scale({62, 63}, (a + 55) * 0.1 + 1);
        scale({71, 72, 79, 80}, (a + 45) * 0.3 + 1);
    }
    if (angle > 0.6108652f) {
        scale({19, 35}, 1 - (a - 35) * 0.2);
        scaleRange(0, 8, 1 - (a - 40) * 0.2);
        scale({20, 26, 36, 42, 86}, 1 - (a - 40) * 0.2);
        scale({21, 25, 37, 41}, 1 - (a - 45) * 0.1);
        scale({22, 23, 24, 38, 39, 40}, 1 - (a - 50) * 0.2);
        scale({55, 56}, 1 - (a - 55) * 0.1);
        scale({57, 65}, 1 - (a - 42) * 0.5);
        scale({58, 68, 76}, 1 - (a - 42) * 0.2);
        scale({67, 74, 75, 82}, 1 - (a - 42) * 0.3);
    }
    // Derived points take the weights of the points they are built from, and points 97 and 98 are
    // hidden.
    w[90] = w[1];
    w[91] = w[17];
    std::fill(w + 92, w + 97, 1.0f);
    w[97] = w[98] = 0.0f;
    // The box fades with the weakest of points 44, 54 and 64.
    std::fill(w + 99, w + 107, std::min({w[44], w[54], w[64]}));
    w[107] = w[109] = w[111] = w[35];
    w[108] = w[110] = w[121] = w[45];
    for (int i = 0; i < 7; ++i) {
        w[112 + i] = w[36 + i];
        w[122 + i] = w[46 + i];
    }
    w[119] = (w[40] + w[41]) / 2;
    w[120] = (w[41] + w[42]) / 2;
    w[129] = (w[50] + w[51]) / 2;
    w[130] = (w[51] + w[52]) / 2;
    w[131] = w[133] = w[36];
    w[132] = w[134] = w[46];
}

namespace {

// One triangle of output point indices per row; copyFaceMeshIndices copies the table unchanged.
constexpr uint16_t kFaceMeshTriangles[kFaceMeshTriangleCount][3] = {
    {19, 118, 111},  {118, 19, 20},  {7, 67, 68},     {67, 7, 6},      {1, 0, 111},
    {56, 109, 114},  {109, 56, 57},  {2, 1, 109},     {69, 8, 68},     {8, 69, 9},
    {3, 2, 107},     {58, 76, 75},   {76, 58, 59},    {4, 3, 107},     {65, 75, 82},
    {65, 67, 74},    {65, 82, 74},   {5, 4, 107},     {67, 6, 5},      {109, 107, 2},
    {107, 109, 57},  {114, 55, 56},  {55, 114, 115},  {8, 7, 68},      {114, 113, 38},
    {113, 114, 109}, {10, 9, 69},    {11, 10, 70},    {12, 11, 71},    {36, 113, 112},
    {113, 36, 37},   {13, 12, 66},   {41, 119, 40},   {119, 41, 117},  {14, 13, 108},
    {37, 41, 38},    {41, 37, 42},   {15, 14, 108},   {42, 118, 120},  {118, 42, 35},
    {16, 15, 108},   {1, 111, 112},  {17, 16, 110},   {109, 112, 113}, {112, 109, 1},
    {18, 17, 121},   {25, 20, 26},   {20, 25, 21},    {96, 26, 19},    {26, 96, 95},
    {107, 57, 65},   {19, 111, 90},  {20, 19, 26},    {21, 25, 22},    {58, 64, 59},
    {64, 58, 57},    {20, 21, 120},  {33, 29, 30},    {29, 33, 28},    {51, 129, 127},
    {129, 51, 50},   {21, 22, 117},  {22, 24, 23},    {24, 22, 25},    {121, 17, 122},
    {22, 23, 116},   {52, 128, 45},  {128, 52, 130},  {121, 128, 27},  {128, 121, 45},
    {23, 24, 84},    {92, 33, 32},   {33, 92, 34},    {24, 25, 95},    {24, 95, 94},
    {25, 26, 95},    {121, 91, 18},  {91, 121, 27},   {84, 94, 32},    {94, 84, 24},
    {27, 93, 91},    {93, 27, 34},   {27, 28, 34},    {28, 27, 128},   {32, 30, 31},
    {30, 32, 33},    {28, 33, 34},   {29, 28, 130},   {110, 122, 17},  {122, 110, 123},
    {32, 31, 84},    {30, 29, 127},  {47, 52, 46},    {52, 47, 51},    {31, 30, 129},
    {84, 31, 126},   {92, 32, 94},   {93, 34, 92},    {42, 36, 35},    {36, 42, 37},
    {35, 112, 111},  {112, 35, 36},  {120, 117, 41},  {117, 120, 21},  {38, 41, 40},
    {114, 38, 39},   {22, 116, 119}, {61, 64, 62},    {64, 61, 60},    {37, 38, 113},
    {116, 39, 40},   {39, 116, 115}, {61, 108, 66},   {108, 61, 110},  {39, 38, 40},
    {63, 84, 126},   {84, 63, 83},   {119, 117, 22},  {120, 41, 42},   {120, 118, 20},
    {45, 122, 46},   {122, 45, 121}, {46, 52, 45},    {127, 130, 51},  {130, 127, 29},
    {123, 46, 122},  {46, 123, 47},  {48, 51, 47},    {51, 48, 50},    {124, 48, 123},
    {48, 124, 49},   {64, 60, 59},   {48, 47, 123},   {71, 11, 70},    {31, 129, 126},
    {48, 49, 50},    {84, 116, 23},  {116, 84, 55},   {49, 126, 50},   {126, 49, 125},
    {127, 129, 30},  {51, 130, 52},  {128, 130, 28},  {115, 114, 39},  {83, 56, 55},
    {56, 83, 62},    {64, 57, 56},   {65, 57, 75},    {5, 107, 65},    {10, 69, 70},
    {57, 58, 75},    {60, 79, 78},   {79, 60, 61},    {61, 66, 79},    {108, 13, 66},
    {16, 108, 110},  {59, 60, 78},   {124, 123, 110}, {110, 62, 124},  {62, 110, 61},
    {124, 63, 125},  {63, 124, 62},  {56, 62, 64},    {124, 125, 49},  {63, 62, 83},
    {83, 55, 84},    {5, 65, 67},    {66, 12, 71},    {74, 68, 67},    {68, 74, 73},
    {68, 73, 69},    {73, 70, 69},   {70, 73, 72},    {66, 71, 72},    {66, 79, 80},
    {66, 80, 72},    {71, 70, 72},   {59, 78, 77},    {72, 73, 80},    {81, 80, 73},
    {80, 81, 78},    {73, 74, 81},   {82, 81, 74},    {81, 82, 76},    {75, 76, 82},
    {76, 59, 77},    {77, 81, 76},   {81, 77, 78},    {78, 79, 80},    {19, 90, 96},
    {0, 90, 111},    {35, 111, 118}, {55, 115, 116},  {116, 40, 119},  {125, 63, 126},
    {50, 126, 129},  {99, 106, 96},  {106, 105, 93},  {105, 104, 91},  {104, 103, 14},
    {103, 102, 11},  {102, 101, 7},  {101, 100, 4},   {100, 99, 90},   {0, 1, 100},
    {1, 2, 100},     {2, 3, 100},    {3, 4, 100},     {4, 5, 101},     {5, 6, 101},
    {6, 7, 101},     {7, 8, 102},    {8, 9, 102},     {9, 10, 102},    {10, 11, 102},
    {11, 12, 103},   {12, 13, 103},  {13, 14, 103},   {14, 15, 104},   {15, 16, 104},
    {16, 17, 104},   {17, 18, 104},  {18, 91, 104},   {91, 93, 105},   {93, 92, 106},
    {92, 94, 106},   {94, 95, 106},  {95, 96, 106},   {96, 90, 99},    {90, 0, 100},
};

// Slopes of vertical segments.
constexpr double kVerticalSlope = 3.4028235e38;
constexpr double kSlopeEpsilon = 1e-8;

// Inclusive, and the two ends may come in either order.
bool within(double v, double e1, double e2) {
    return v >= std::min(e1, e2) && v <= std::max(e1, e2);
}

}  // namespace

void copyFaceMeshIndices(uint16_t* out) {
    std::memcpy(out, kFaceMeshTriangles, sizeof(kFaceMeshTriangles));
}

float getPointDistance(GRPoint a, GRPoint b) {
    // Computed in double and stored as float.
    const double dy = double(a.y) - b.y, dx = double(a.x) - b.x;
    return float(std::sqrt(dy * dy + dx * dx));
}

bool isPointEqual(GRPoint a, GRPoint b) {
    return std::fabs(a.x - b.x) <= 1e-5f && std::fabs(a.y - b.y) <= 1e-5f;
}

// An invalid end makes the result invalid.
GRPoint lerpPoint(GRPoint a, GRPoint b, float t) {
    if (isInvalidPoint(a) || isInvalidPoint(b))
        return invalidPoint();
    return point(lerp(vec(a), vec(b), t));
}

// Segments (0,0)–(2,2) and (0,2)–(2,0) have slopes 1 and -1. x = (2 + 2 + 0 - 2) / 2 = 1 and y = 2
// + (1 - 2) = 1, giving (1, 1).
GRPoint intersectSegments(GRPoint a1, GRPoint a2, GRPoint b1, GRPoint b2) {
    const Vec A1 = vec(a1), A2 = vec(a2), B1 = vec(b1), B2 = vec(b2);
    const bool aVertical = std::fabs(A1.x - A2.x) < kSlopeEpsilon;
    const bool bVertical = std::fabs(B1.x - B2.x) < kSlopeEpsilon;
    const double kA = aVertical ? kVerticalSlope : (A1.y - A2.y) / (A1.x - A2.x);
    const double kB = bVertical ? kVerticalSlope : (B1.y - B2.y) / (B1.x - B2.x);
    // Parallel segments, including two vertical ones, have no single crossing.
    if (std::fabs(kA - kB) < kSlopeEpsilon || (aVertical && bVertical))
        return invalidPoint();
    double x, y;
    if (aVertical) {
        x = A1.x;
        y = std::fabs(kB) < kSlopeEpsilon ? B1.y : B2.y + (A1.x - B2.x) * kB;
    } else if (bVertical) {
        x = B1.x;
        y = std::fabs(kA) < kSlopeEpsilon ? A1.y : A2.y + (B1.x - A2.x) * kA;
    } else if (std::fabs(kA) < kSlopeEpsilon) {
        y = A1.y;
        x = B2.x + (A1.y - B2.y) / kB;
    } else if (std::fabs(kB) < kSlopeEpsilon) {
        y = B1.y;
        x = A2.x + (B1.y - A2.y) / kA;
    } else {
        x = (kA * A2.x - kB * B2.x + B2.y - A2.y) / (kA - kB);
        y = A2.y + (x - A2.x) * kA;
    }
    // The line crossing must lie within both segments' bounding boxes, ends included.
    if (!within(x, A1.x, A2.x) || !within(x, B1.x, B2.x) || !within(y, A1.y, A2.y) ||
        !within(y, B1.y, B2.y))
        return invalidPoint();
    return point({x, y});
}

// Twice the triangle's area, from Heron's formula, over the base. For p = (0, 3) and the line
// (0,0)–(4,0): s = 6, k = 36, and the distance is 2 × 6 / 4 = 3.
float pointLineDistance(GRPoint p, GRPoint l1, GRPoint l2) {
    const double a = getPointDistance(l1, p), b = getPointDistance(l2, p),
                 c = getPointDistance(l1, l2);
    const double s = (a + b + c) / 2;
    const double k = s * (s - a) * (s - b) * (s - c);
    // Also covers l1 equal to l2, where k is 0, so c is never divided by zero.
    if (k < 1e-5)
        return 0.0f;
    return float(2 * std::sqrt(k) / c);
}

GRPoint toAspectNdc(GRPoint p, float width, float height) {
    // y is scaled into x's units: (720, 1280) on a 720 x 1280 image gives (1, 1.78).
    return {2 * p.x / width - 1, (2 * p.y / height - 1) * height / width};
}

void copyFaceExchangePoints(const FaceExchangeItem& item, GRPoint* out) {
    std::memcpy(out, item.facePoints, sizeof(item.facePoints));
}

}  // namespace glimr
