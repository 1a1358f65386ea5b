// The face records: samples built from shapes, their boxes, lookups and
// the same-face test; set 0's unused entries.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "FaceDetectorFeature.h"
#include "FaceShape.h"

namespace {

using detector::FaceShape;
using detector::FaceShapePoint;

// Points step along x by dx while y cycles through seven values via i % 7, and every score is 0.5.
// For example, SetOf(95, -200, 1, -90, -2) gives x from -200 to -106 and y from -90 down to -102.
std::shared_ptr<FaceShapePoint> SetOf(int count, float x0, float dx, float y0, float dy) {
    auto set = std::make_shared<FaceShapePoint>();
    *set = FaceShapePoint{};
    set->count = count;
    for (int i = 0; i < count; ++i) {
        set->points[i] = {x0 + dx * float(i), y0 + dy * float(i % 7)};
        set->scores[i] = 0.5f;
    }
    return set;
}

// A shape whose set-0 contour ends are at (x, y) and (x + width, y).
std::shared_ptr<FaceShape> ContourShape(float x, float y, float width) {
    auto shape = std::make_shared<FaceShape>();
    // All 95 points sit at (x, y); only point 18 is moved, giving a contour of exactly the
    // requested width.
    auto set = SetOf(95, x, 0, y, 0);
    set->points[18] = {x + width, y};
    shape->pointSets[detector::kPointSet95] = set;
    return shape;
}

glimr::FaceDetectorFeature Sample(std::shared_ptr<FaceShape> shape) {
    glimr::FaceDetectorFeature sample;
    sample.setFace(std::move(shape));
    return sample;
}

TEST(FaceRecords, AShapeWithSetOneOnlyHasNoSetZeroAndTheLookupAddsNone) {
    auto shape = std::make_shared<FaceShape>();
    shape->pointSets[detector::kPointSet165] = SetOf(165, 1, 1, 1, 1);
    glimr::FaceDetectorFeature sample = Sample(shape);
    EXPECT_EQ(sample.getPoints(0), nullptr);
    EXPECT_EQ(sample.getPointScores(0), nullptr);
    EXPECT_NE(sample.getPoints(1), nullptr);
    EXPECT_EQ(shape->pointSets.size(), 1u);
    // With no set 0 present, the distance lookup answers 0 and, as the size check shows, adds no
    // entry to pointSets.
    EXPECT_EQ(sample.getPointDistance(0, 1, 0), 0.0f);
    // Without set 0 the box stays zero.
    for (float value : sample.faceRect)
        EXPECT_EQ(value, 0.0f);
}

TEST(FaceRecords, TheBoxOfNegativePointsSpansFromTheSmallestToTheLargest) {
    auto shape = std::make_shared<FaceShape>();
    shape->pointSets[0] = SetOf(95, -200, 1, -90, -2);  // x -200..-106, y -102..-90
    shape->pointSets[0]->points[100] = {5000, 5000};    // beyond point 94: not counted
    glimr::FaceDetectorFeature sample = Sample(shape);
    EXPECT_FLOAT_EQ(sample.faceRect[0], -200);
    EXPECT_FLOAT_EQ(sample.faceRect[1], -102);
    // The box is x, y, width, height: width is -106 - (-200) = 94 and height is -90 - (-102) = 12.
    EXPECT_FLOAT_EQ(sample.faceRect[2], 94);
    EXPECT_FLOAT_EQ(sample.faceRect[3], 12);
}

TEST(FaceRecords, SamplesAreTheSameFaceOnlyWhileTheirMidpointsAreCloserThanHalfAWidth) {
    const glimr::FaceDetectorFeature base = Sample(ContourShape(100, 100, 100));
    struct Case {
        float dx;
        float dy;
        float width;
        bool same;
    } cases[] = {
        {0, 0, 100, true},                          // ends coincide
        {50, 0, 100, false},                        // exactly half the smaller width
        {49.5f, 0, 100, true}, {0, 30, 60, false},  // half of the smaller width (60) is 30
        {0, 29, 60, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " width " << c.width);
        // The other's contour is centred on the base's midpoint plus the offset.
        const float x = 150 + c.dx - c.width / 2;
        const glimr::FaceDetectorFeature other = Sample(ContourShape(x, 100 + c.dy, c.width));
        EXPECT_EQ(base.isSameFace(other), c.same);
        // Both directions are checked, so the test does not depend on which sample is asked.
        EXPECT_EQ(other.isSameFace(base), c.same);
    }
    // A default sample is never the same face as a real one.
    EXPECT_FALSE(base.isSameFace(glimr::FaceDetectorFeature()));
}

TEST(FaceRecords, AnEmptySampleAnswersZerosAndNoIdentifier) {
    const glimr::FaceDetectorFeature empty;
    EXPECT_EQ(empty.getFaceId(), -1);
    EXPECT_EQ(empty.getPitch(), 0.0f);
    EXPECT_EQ(empty.getYaw(), 0.0f);
    EXPECT_EQ(empty.getRoll(), 0.0f);
    EXPECT_EQ(empty.getFaceRect(), (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(empty.getPoints(0), nullptr);
    const glimr::FaceDetectorFeature scored = Sample(ContourShape(0, 0, 10));
    // An empty index list gives 0 rather than dividing by zero. Indices 1 to 3 all score 0.5.
    EXPECT_EQ(scored.getMeanPointScore({}, 0), 0.0f);
    EXPECT_FLOAT_EQ(scored.getMeanPointScore({1, 2, 3}, 0), 0.5f);
}

TEST(FaceRecords, SetZeroLeavesEntriesBeyondItsCountAtZero) {
    // Ninety input points, stored as x, y pairs, and ninety scores are turned into a 95-point set.
    float points[180];
    float scores[90];
    for (int i = 0; i < 90; ++i) {
        points[2 * i] = 100.0f + float(i);
        points[2 * i + 1] = 50.0f + float(i % 13);
        scores[i] = 0.9f;
    }
    FaceShapePoint work;
    // Filling with 0x5A makes any entry the builder leaves unwritten show as nonzero.
    std::memset(&work, 0x5A, sizeof(work));
    detector::buildFacePoints95(points, scores, &work);
    EXPECT_EQ(work.count, 95);
    for (int i = 95; i < 165; ++i) {
        EXPECT_EQ(work.points[i].x, 0.0f) << i;
        EXPECT_EQ(work.points[i].y, 0.0f) << i;
        EXPECT_EQ(work.scores[i], 0.0f) << i;
    }
    // Every input score is 0.9, so a score of 1 at entry 86 must be assigned by buildFacePoints95
    // itself.
    EXPECT_FLOAT_EQ(work.scores[86], 1.0f) << "forehead points score 1";
}

}  // namespace
