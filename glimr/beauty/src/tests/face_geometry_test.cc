// Face geometry against face_geometry_reference.py, which builds the sets
// from the construction rules on its own, and the rules' stated cases.
#include <gtest/gtest.h>
#include <peers/facetracker.h>
#include <peers/files.h>
#include <peers/process.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <vector>

#include "FaceGeometry.h"
#include "FaceShape.h"

namespace {

using glimr::GRPoint;
using Points = std::vector<GRPoint>;

// Size of the picture the faces are placed in; positions must match the reference to within 1e-4.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kTolerance = 1e-4;

// Point set 0's first 90 points of the stand-in's canonical face, as the
// detector builds them.
Points TrackedFace(double rollDegrees) {
    const std::vector<peers::TrackerPoint> placed =
        peers::PlaceCanonicalFace(0.5, 0.5, 0.3, rollDegrees, kWidth, kHeight);
    std::vector<float> tracker, scores(90, 1.0f);
    for (const auto& p : placed) {
        tracker.push_back(float(p.x));
        tracker.push_back(float(p.y));
    }
    detector::FaceShapePoint work;
    detector::buildFacePoints95(tracker.data(), scores.data(), &work);
    Points out;
    // Only the first kFaceInputPointCount points of set 0 are used as the geometry's input.
    for (int i = 0; i < glimr::kFaceInputPointCount; ++i)
        out.push_back({work.points[i].x, work.points[i].y});
    return out;
}

// Both eyes numbered the other way round.
Points MirroredEyes(Points face) {
    // Each pair is swapped in the copy `face`; the caller's points are left untouched.
    for (auto pair :
         {std::pair<int, int>{35, 39}, {36, 38}, {40, 42}, {45, 49}, {46, 48}, {50, 52}})
        std::swap(face[size_t(pair.first)], face[size_t(pair.second)]);
    return face;
}

Points FaceOff(const Points& in, float scale, float angle) {
    // Prefilled with invalid points, so any output point the function leaves unwritten stays
    // invalid and fails the checks.
    Points out(glimr::kFaceOffPointCount, glimr::invalidPoint());
    glimr::computeFaceOffPoints(in.data(), out.data(), scale, angle);
    return out;
}

Points Mesh(const Points& in, float scale) {
    Points out(glimr::kFaceMeshPointCount, glimr::invalidPoint());
    glimr::computeFaceMeshPoints(in.data(), out.data(), scale);
    return out;
}

std::vector<float> Weights(float angle) {
    // Prefilled with -1, so an unwritten weight stands out against the reference.
    std::vector<float> out(glimr::kFaceOffPointCount, -1.0f);
    glimr::computeFaceOffPointAlpha(angle, out.data());
    return out;
}

GRPoint Mid(GRPoint a, GRPoint b) {
    return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

void ExpectNear(GRPoint actual, GRPoint expected, double tolerance, const std::string& what) {
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
}

class FaceGeometryReference : public ::testing::Test {
protected:
    // The reference's numbers for `args` over the input `face`.
    std::vector<double> Reference(const Points& face, const std::vector<std::string>& args) {
        std::string text;
        char line[64];
        for (const GRPoint& p : face) {
            // Nine significant digits carry a float's value to the script exactly.
            std::snprintf(line, sizeof(line), "%.9g %.9g\n", double(p.x), double(p.y));
            text += line;
        }
        const std::string input = dir_.File("face.txt");
        EXPECT_TRUE(peers::WriteText(input, text));
        // The script gets the input file's path and the mode arguments. Its standard output holds
        // the numbers, and its error output is shown if it fails.
        std::vector<std::string> argv = {"/usr/bin/python3", REFERENCE_SCRIPT, input};
        argv.insert(argv.end(), args.begin(), args.end());
        peers::ProcessOptions options;
        options.out = peers::Sink::File(dir_.File("out.txt"));
        options.err = peers::Sink::File(dir_.File("err.txt"));
        // Any result but exit code 0 fails the test and prints the script's error output.
        EXPECT_EQ(peers::Run(argv, std::chrono::seconds(60), options), 0)
            << peers::ReadText(dir_.File("err.txt"));
        std::istringstream in(peers::ReadText(dir_.File("out.txt")));
        std::vector<double> values;
        // Reads whitespace-separated numbers until the first one that does not parse.
        for (double v; in >> v;)
            values.push_back(v);
        return values;
    }

    void ExpectPointsMatch(const Points& actual, const std::vector<double>& reference,
                           const std::string& what) {
        // Two numbers per point, x then y. The ASSERT stops the check before a short list is
        // indexed.
        ASSERT_EQ(reference.size(), 2 * actual.size()) << what;
        for (size_t i = 0; i < actual.size(); ++i)
            ExpectNear(actual[i], {float(reference[2 * i]), float(reference[2 * i + 1])},
                       kTolerance, what + " point " + std::to_string(i));
    }

    static std::string Text(float v) {
        char out[32];
        // Uses the same digits as the input file, so the angle the script parses is the float used
        // here.
        std::snprintf(out, sizeof(out), "%.9g", double(v));
        return out;
    }

    peers::TempDir dir_;
};

TEST_F(FaceGeometryReference, FaceOffWeightsAndMeshSetsMatchForCanonicalRolledAndMirroredFaces) {
    // Three input faces: upright, rolled by 25 degrees, and upright with both eyes numbered the
    // other way round.
    const std::vector<std::pair<std::string, Points>> faces = {
        {"canonical", TrackedFace(0)},
        {"rolled", TrackedFace(25)},
        {"mirrored eyes", MirroredEyes(TrackedFace(0))}};
    for (const auto& [name, face] : faces) {
        // Face-off at scale 2 for three angles and the mesh at scale 3; each whole output set is
        // checked against the reference.
        for (float angle : {0.0f, 0.5f, -0.5f}) {
            const std::string what = name + " face-off angle " + Text(angle);
            ExpectPointsMatch(FaceOff(face, 2.0f, angle),
                              Reference(face, {"faceoff", "2.0", Text(angle)}), what);
        }
        ExpectPointsMatch(Mesh(face, 3.0f), Reference(face, {"mesh", "3.0"}), name + " mesh");
    }
    // computeFaceOffPointAlpha takes only the angle, so one face serves the reference; angles go
    // up to ±1.2 radians.
    for (float angle : {0.0f, 0.5f, -0.5f, 0.9f, -0.9f, 1.2f, -1.2f}) {
        const std::vector<float> weights = Weights(angle);
        const std::vector<double> reference = Reference(faces[0].second, {"alpha", Text(angle)});
        ASSERT_EQ(reference.size(), weights.size());
        for (size_t i = 0; i < weights.size(); ++i)
            EXPECT_NEAR(weights[i], reference[i], kTolerance)
                << "weight " << i << " at " << Text(angle);
    }
}

TEST_F(FaceGeometryReference, FarSegmentCrossingNoContourFallsBackToNearestContourPoint) {
    // Nose wing next to the contour point 1: the far segments of side A
    // become 10 times that tiny extent and end inside the face.
    Points face = TrackedFace(0);
    // Point 62 sits half a pixel to the right of contour point 1.
    face[62].x = face[1].x + 0.5f;
    const Points out = FaceOff(face, 2.0f, 0.0f);
    int nearest = 0;
    double best = 1e30;
    // The expected fallback is whichever of contour points 0 to 8 is closest in y to point 65.
    for (int i = 0; i <= 8; ++i) {
        const double d = std::fabs(double(face[size_t(i)].y) - face[65].y);
        if (d < best) {
            best = d;
            nearest = i;
        }
    }
    ExpectNear(out[107], face[size_t(nearest)], 1e-3, "point 107 falls back to the contour");
    // The fallback set must still match the reference as a whole.
    ExpectPointsMatch(out, Reference(face, {"faceoff", "2.0", "0"}), "fallback face");
}

TEST(FaceGeometry, UprightFaceKeepsTheForeheadArcUnrotated) {
    Points face = TrackedFace(0);
    face[83].x = face[9].x;  // C straight above the chin
    for (const Points& out : {FaceOff(face, 2.0f, 0.0f), Mesh(face, 3.0f)}) {
        // Point 94 lies straight above point 59: the same x and a smaller y.
        EXPECT_FLOAT_EQ(out[94].x, face[59].x);
        EXPECT_LT(out[94].y, face[59].y);
        // Point 92 lies above point 91 and more than a pixel to the side of it.
        EXPECT_LT(out[92].y, out[91].y);
        EXPECT_GT(std::fabs(out[92].x - out[91].x), 1.0f);
        // Unrotated: the arc points of one height share it exactly.
        EXPECT_NEAR(out[92].y, out[95].y, 1e-3);
        EXPECT_NEAR(out[93].y, out[96].y, 1e-3);
    }
}

TEST(FaceGeometry, MirroredEyeOrderIsPutBackAndItsDerivedPointsRecomputed) {
    const Points face = MirroredEyes(TrackedFace(0));
    for (const Points& out : {FaceOff(face, 2.0f, 0.0f), Mesh(face, 3.0f)}) {
        // With tolerance 0, the swapped points must be put back exactly.
        ExpectNear(out[35], face[39], 0, "35");
        ExpectNear(out[39], face[35], 0, "39");
        ExpectNear(out[45], face[49], 0, "45");
        ExpectNear(out[49], face[45], 0, "49");
        // Point 55 lies beyond input point 37 at three times the step from input 37 to input 36.
        const GRPoint q55 = {face[37].x + 3 * (face[36].x - face[37].x),
                             face[37].y + 3 * (face[36].y - face[37].y)};
        ExpectNear(out[55], q55, 1e-3, "55");
        // Point 83 is recomputed as the midpoint of input points 55 and 63.
        ExpectNear(out[83], Mid(face[55], face[63]), 1e-3, "83");
    }
    // The tracked order is left alone.
    const Points tracked = TrackedFace(0);
    const Points out = FaceOff(tracked, 2.0f, 0.0f);
    ExpectNear(out[35], tracked[35], 0, "35 kept");
    // For unmirrored input, points 35 and 83 are passed on exactly.
    ExpectNear(out[83], tracked[83], 0, "83 kept");
}

TEST(FaceGeometry, AngleZeroKeepsWeightsAndTakesPlainMidpoints) {
    const std::vector<float> weights = Weights(0.0f);
    // At angle 0 the first 90 weights are 1, and point 97's weight is 0.
    for (int i = 0; i < 90; ++i)
        EXPECT_EQ(weights[size_t(i)], 1.0f) << i;
    EXPECT_EQ(weights[97], 0.0f);
    // Rolled by 10 degrees, so the midpoints are not aligned with the axes.
    const Points face = TrackedFace(10);
    const Points out = FaceOff(face, 2.0f, 0.0f);
    // The plain midpoint of points 56 and 62; points 131 and 132 each lie halfway between it and a
    // side point.
    const GRPoint m = Mid(face[56], face[62]);
    ExpectNear(out[131], Mid(out[109], m), 1e-3, "131");
    ExpectNear(out[132], Mid(out[110], m), 1e-3, "132");
    ExpectNear(out[133], Mid(out[107], face[65]), 1e-3, "133");
    ExpectNear(out[134], Mid(out[108], face[66]), 1e-3, "134");
    // Points 97 and 98 sit exactly at the origin.
    ExpectNear(out[97], {0, 0}, 0, "97");
    ExpectNear(out[98], {0, 0}, 0, "98");
}

TEST(FaceGeometry, TurnOfMinusFiftyDegreesFadesTheFarSide) {
    // -50 degrees is about -0.873 radians.
    const std::vector<float> weights = Weights(float(-50.0 * M_PI / 180.0));
    // Points 27 and 45 fade fully and point 29 by half; point 108 takes point 45's weight, and
    // point 0 keeps 1.
    EXPECT_EQ(weights[27], 0.0f);
    EXPECT_EQ(weights[45], 0.0f);
    EXPECT_NEAR(weights[29], 0.5f, 1e-5);
    EXPECT_EQ(weights[108], weights[45]);
    EXPECT_EQ(weights[0], 1.0f);
}

TEST(FaceGeometry, PointFunctions) {
    // The equality threshold lies between 1e-5 and 2e-5 and is checked on each axis.
    EXPECT_TRUE(glimr::isPointEqual({0.0f, 0.0f}, {1e-5f, 0.0f}));
    EXPECT_FALSE(glimr::isPointEqual({0.0f, 0.0f}, {2e-5f, 0.0f}));
    EXPECT_FALSE(glimr::isPointEqual({0.0f, 0.0f}, {0.0f, -2e-5f}));

    EXPECT_FLOAT_EQ(glimr::getPointDistance({0, 0}, {3, 4}), 5.0f);
    // A point 5 above the line through (-3, 0) and (7, 0) is 5 away from it, and a point on the
    // line is exactly 0 away.
    EXPECT_FLOAT_EQ(glimr::pointLineDistance({0, 5}, {-3, 0}, {7, 0}), 5.0f);
    EXPECT_EQ(glimr::pointLineDistance({2, 0}, {-3, 0}, {7, 0}), 0.0f);
    ExpectNear(glimr::lerpPoint({0, 0}, {10, 20}, 0.25f), {2.5f, 5.0f}, 1e-6, "lerp");
    // An invalid or NaN end gives an invalid result.
    EXPECT_TRUE(glimr::isInvalidPoint(glimr::lerpPoint(glimr::invalidPoint(), {1, 1}, 0.5f)));
    EXPECT_TRUE(glimr::isInvalidPoint(glimr::lerpPoint({1, 1}, {NAN, 0}, 0.5f)));
    // x = 640 of a 640-wide picture maps to 1. The expected y equals (2 × 120 / 480 - 1) × 480 /
    // 640 = -0.375.
    ExpectNear(glimr::toAspectNdc({640, 120}, 640, 480), {1.0f, -0.375f}, 1e-6, "ndc");
}

TEST(FaceGeometry, IntersectSegmentsCases) {
    struct Case {
        const char* name;
        GRPoint a1, a2, b1, b2;
        bool crosses;
        GRPoint at;
    };
    // Parallel, collinear and both-vertical segments give no crossing, and neither do lines that
    // meet beyond the segments' ends; a shared end point counts as a crossing.
    const Case cases[] = {
        {"parallel", {0, 0}, {10, 10}, {0, 1}, {10, 11}, false, {}},
        {"collinear", {0, 0}, {10, 0}, {5, 0}, {20, 0}, false, {}},
        {"lines cross beyond the ends", {0, 0}, {1, 1}, {10, 0}, {9, 1}, false, {}},
        {"first vertical", {3, -5}, {3, 5}, {0, 0}, {10, 10}, true, {3, 3}},
        {"second vertical", {0, 10}, {10, 0}, {4, -5}, {4, 20}, true, {4, 6}},
        {"vertical and horizontal", {3, -5}, {3, 5}, {0, 2}, {10, 2}, true, {3, 2}},
        {"first horizontal", {0, 2}, {10, 2}, {0, 0}, {8, 8}, true, {2, 2}},
        {"second horizontal", {0, 0}, {8, 8}, {-1, 6}, {9, 6}, true, {6, 6}},
        {"general", {0, 0}, {10, 5}, {0, 6}, {6, 0}, true, {4, 2}},
        {"touching at an end", {0, 0}, {4, 2}, {4, 2}, {8, -2}, true, {4, 2}},
        {"both vertical", {1, 0}, {1, 5}, {1, 2}, {1, 9}, false, {}},
    };
    for (const Case& c : cases) {
        const GRPoint got = glimr::intersectSegments(c.a1, c.a2, c.b1, c.b2);
        if (!c.crosses) {
            EXPECT_TRUE(glimr::isInvalidPoint(got)) << c.name;
            continue;
        }
        // The ASSERT keeps an invalid result out of the position check.
        ASSERT_FALSE(glimr::isInvalidPoint(got)) << c.name;
        ExpectNear(got, c.at, 1e-4, c.name);
    }
}

TEST(FaceGeometry, MeshTrianglesCoverPointsUpTo130WithoutTheUnusedOnes) {
    // One slot longer than the index count and filled with 0xFFFF, so the last slot shows whether
    // the copy wrote past the count.
    std::vector<uint16_t> indices(glimr::kFaceMeshIndexCount + 1, 0xFFFF);
    glimr::copyFaceMeshIndices(indices.data());
    EXPECT_EQ(indices.back(), 0xFFFF);  // exactly 690 written
    const std::set<int> unused = {43, 44, 53, 54, 85, 86, 87, 88, 89, 97, 98};
    std::set<int> seen;
    for (int t = 0; t < glimr::kFaceMeshTriangleCount; ++t) {
        const uint16_t* tri = &indices[size_t(3 * t)];
        EXPECT_TRUE(tri[0] != tri[1] && tri[1] != tri[2] && tri[0] != tri[2]) << t;
        for (int k = 0; k < 3; ++k) {
            // Indices stop at 130 and skip the 11 unused points.
            EXPECT_LE(tri[k], 130) << t;
            EXPECT_EQ(unused.count(tri[k]), 0u) << "triangle " << t << " uses " << tri[k];
            seen.insert(tri[k]);
        }
    }
    // 131 - 11 = 120 distinct points, so every other point up to 130 lies in some triangle.
    EXPECT_EQ(seen.size(), 131u - unused.size());
    // The first and last indices fix the table's order.
    EXPECT_EQ(indices[0], 19);
    EXPECT_EQ(indices[689], 100);
}

TEST(FaceGeometry, DegenerateInputsGiveNoNaN) {
    const Points canonical = TrackedFace(0);
    std::vector<std::pair<std::string, Points>> inputs;
    // All 90 points at (100, 100), so every distance is zero.
    inputs.push_back({"all points at one place", Points(90, GRPoint{100, 100})});
    Points ends = canonical;
    // The first and last contour points lie on top of each other.
    ends[18] = ends[0];
    inputs.push_back({"contour ends coincide", ends});
    Points chin = canonical;
    // Chin point 9 is moved onto point 83.
    chin[9] = chin[83];
    inputs.push_back({"chin on the axis point", chin});
    Points corners = canonical;
    // Eye corner points 43, 44, 53 and 54 are given the x of points 35 and 45.
    corners[43].x = corners[35].x;
    corners[44].x = corners[35].x;
    corners[53].x = corners[45].x;
    corners[54].x = corners[45].x;
    inputs.push_back({"eye corners above their reference points", corners});
    for (const auto& [name, face] : inputs) {
        // Face-off at three angles and the mesh; the first invalid point stops the test and names
        // the input and the mode.
        for (float angle : {0.0f, 0.7f, -0.7f})
            for (const GRPoint& p : FaceOff(face, 2.0f, angle))
                ASSERT_FALSE(glimr::isInvalidPoint(p)) << name << " face-off " << angle;
        for (const GRPoint& p : Mesh(face, 3.0f))
            ASSERT_FALSE(glimr::isInvalidPoint(p)) << name << " mesh";
    }
}

}  // namespace
