// What face reshaping computes on the CPU: people tracking and weights,
// strengths, region vectors against face_reshape_reference.py (written from
// the region table on its own), the fades and the grid strips.
#include <gtest/gtest.h>
#include <peers/files.h>
#include <peers/process.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "FaceDetectorFeature.h"
#include "FaceReshapeSupport.h"
#include "TrackedFaceSupport.h"

namespace {

using face_test::FacePlacement;
using glimr::FaceInfoOfPeople;
using glimr::PeopleList;
using glimr::PersonList;

// Picture size used for the synthetic tracked faces; At's cx is a fraction of kWidth.
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Expected fade weight for a record that has missed missedFrames frames: counts up to 0.9 give 1,
// so -1 and 0 both give 1, and count 1 (1/9 ≈ 0.111, just past 0.1) gives 0.99955.
float WeightAt(int missedFrames) {
    return 1.0f - glimr::smoothStep(0.1f, 1.0f, float(missedFrames) / 9.0f);
}

// One collectPeopleFaces result: persons and weights are parallel, one weight per person.
struct Frame {
    PersonList persons;
    std::vector<float> weights;
};

// people carries the records from call to call, so calls must run in frame order on the same list.
Frame Collect(const PersonList& seen, PeopleList& people) {
    Frame frame;
    glimr::collectPeopleFaces(seen, people, frame.persons, frame.weights);
    return frame;
}

FacePlacement At(double cx) {
    FacePlacement p;
    p.cx = cx;
    return p;
}

TEST(ReshapePeople, WeightsByFramesSinceTheLastMatch) {
    const std::pair<int, float> table[] = {{-1, 1.0f},    {0, 1.0f},    {1, 0.99955f},
                                           {2, 0.94968f}, {4, 0.6727f}, {8, 0.04196f}};
    for (const auto& [count, weight] : table)
        EXPECT_NEAR(WeightAt(count), weight, 5e-6) << "count " << count;
}

// A person matched every frame keeps a weight of about 1, its missed count alternates 0, 1, and
// its history never holds more than two samples.
TEST(ReshapePeople, AMatchedPersonAlternatesBetweenZeroAndOneAndKeepsItsWeight) {
    PeopleList people;
    auto person = face_test::trackedFace(At(0.5), kWidth, kHeight);
    std::vector<int> counts;
    for (int frame = 0; frame < 6; ++frame) {
        // The tracker hands a fresh sample of the same face every frame.
        person->addFeature(
            face_test::trackedFace(At(0.5 + 0.002 * frame), kWidth, kHeight)->getFirstItem());
        const Frame seen = Collect({person}, people);
        ASSERT_EQ(seen.persons.size(), 1u);
        EXPECT_EQ(seen.persons[0], person);
        EXPECT_GT(seen.weights[0], 0.999f) << "frame " << frame;
        counts.push_back(people[0]->missedFrames);
        EXPECT_LE(people[0]->samples.size(), 2u) << "histories collapse every other frame";
    }
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 0, 1, 0, 1}));
}

// Losing the person: weights follow WeightAt for frames 1 to 8 while one sample is kept, and the
// ninth empty frame removes the record.
TEST(ReshapePeople, ALostPersonFadesOverEightFramesAndIsGoneInTheNinth) {
    PeopleList people;
    auto person = face_test::trackedFace(At(0.5), kWidth, kHeight);
    const Frame first = Collect({person}, people);
    ASSERT_EQ(first.weights, std::vector<float>{1.0f}) << "a newly seen person has weight 1";
    ASSERT_EQ(people[0]->missedFrames, 0);
    for (int frame = 1; frame <= 8; ++frame) {
        const Frame seen = Collect({}, people);
        ASSERT_EQ(seen.persons.size(), 1u) << "frame " << frame;
        EXPECT_EQ(seen.persons[0], person);
        EXPECT_NEAR(seen.weights[0], WeightAt(frame), 1e-6);
        ASSERT_EQ(people[0]->samples.size(), 1u) << "a faded record keeps one sample";
    }
    EXPECT_NEAR(WeightAt(8), 0.04196f, 5e-6);
    const Frame ninth = Collect({}, people);
    EXPECT_TRUE(ninth.persons.empty());
    EXPECT_TRUE(people.empty());
}

TEST(ReshapePeople, AFrameWithoutPersonsAgesEveryRecord) {
    PeopleList people;
    Collect({face_test::trackedFace(At(0.25), kWidth, kHeight),
             face_test::trackedFace(At(0.75), kWidth, kHeight)},
            people);
    ASSERT_EQ(people.size(), 2u);
    // With no persons seen, every record ages by one per call.
    Collect({}, people);
    Collect({}, people);
    EXPECT_EQ(people[0]->missedFrames, 2);
    EXPECT_EQ(people[1]->missedFrames, 2);
}

TEST(ReshapePeople, APersonCloseToTwoRecordsTakesTheFirstAndTheSecondAges) {
    PeopleList people;
    // Contour about 96 pixels wide: 64 pixels apart are two faces, 32 one.
    auto left = face_test::trackedFace(At(0.35), kWidth, kHeight);
    // 0.55 − 0.35 = 0.2 of 320 = 64 pixels, so these are kept as two people; the face at 0.45 is
    // 32 pixels from each and counts as the same face as both.
    auto right = face_test::trackedFace(At(0.55), kWidth, kHeight);
    Collect({left, right}, people);
    ASSERT_EQ(people.size(), 2u);
    auto between = face_test::trackedFace(At(0.45), kWidth, kHeight);
    ASSERT_TRUE(between->getFirstItem()->isSameFace(*left->getFirstItem()));
    ASSERT_TRUE(between->getFirstItem()->isSameFace(*right->getFirstItem()));
    // The middle face goes to the first record; the second record gets no match and its missed
    // count rises once per frame.
    for (int frame = 1; frame <= 3; ++frame) {
        Collect({between}, people);
        ASSERT_EQ(people.size(), 2u);
        EXPECT_EQ(people[0]->person, between);
        EXPECT_EQ(people[1]->person, right);
        EXPECT_EQ(people[1]->missedFrames, frame);
    }
}

TEST(ReshapePeople, RecordHistoryKeepsTenAndCollapsesToTheNewestSameFace) {
    FaceInfoOfPeople record;
    // A null sample is ignored.
    record.addSample(nullptr);
    EXPECT_TRUE(record.samples.empty());
    EXPECT_EQ(record.lastSample(), nullptr);
    std::vector<std::shared_ptr<glimr::FaceDetectorFeature>> samples;
    for (int i = 0; i < 12; ++i)
        samples.push_back(
            face_test::trackedFace(At(0.3 + 0.002 * i), kWidth, kHeight)->getFirstItem());
    for (const auto& sample : samples)
        record.addSample(sample);
    // History is capped at ten: of twelve samples the oldest two are dropped, so the front is
    // samples[2].
    ASSERT_EQ(record.samples.size(), 10u);
    EXPECT_EQ(record.samples.front(), samples[2]);
    // A newest sample far away from the oldest is passed over.
    auto far = face_test::trackedFace(At(0.8), kWidth, kHeight)->getFirstItem();
    record.addSample(far);
    record.collapseSamples();
    ASSERT_EQ(record.samples.size(), 1u);
    EXPECT_EQ(record.samples[0], samples[11]);
    // reset empties the history and sets missedFrames back to -1.
    record.reset();
    EXPECT_TRUE(record.samples.empty());
    EXPECT_EQ(record.missedFrames, -1);
}

// Each code with a value must write exactly one strength entry and leave all others 0; positive
// and negative values use different scales, e.g. code 1 gives 0.138 at 1 but -0.12 at -1, and
// codes 402 and 404 flip the sign.
TEST(ReshapeParameters, StrengthsFollowTheTableAndItsSignRules) {
    struct Case {
        int32_t code;
        float value;
        int entry;
        float expected;
    };
    const Case cases[] = {
        {1, 1.0f, 19, 0.138f},  {1, -1.0f, 19, -0.12f},   {404, 0.5f, 13, -0.7f},
        {404, -0.5f, 13, 0.5f}, {3, 1.0f, 21, 3.0f},      {3, -1.0f, 21, -2.0f},
        {4, 1.0f, 20, 0.1955f}, {402, 1.0f, 11, -0.304f}, {402, -1.0f, 11, 0.38f},
        {201, 1.0f, 0, -0.32f}, {5, 1.0f, 22, 0.17f},     {204, 0.35f, 4, 0.56f},
    };
    for (const Case& c : cases) {
        float out[glimr::kFaceAdjustEntryCount];
        glimr::computeFaceAdjustStrengths(out, {{c.code, c.value}});
        EXPECT_NEAR(out[c.entry], c.expected, 1e-6) << "code " << c.code << " at " << c.value;
        for (int i = 0; i < glimr::kFaceAdjustEntryCount; ++i) {
            if (i != c.entry) {
                EXPECT_EQ(out[i], 0.0f) << "code " << c.code << " reached entry " << i;
            }
        }
    }
    float out[glimr::kFaceAdjustEntryCount];
    glimr::computeFaceAdjustStrengths(out, {{2, 0.7f}});
    // Entry 0 is filled only from code 201.
    EXPECT_EQ(out[0], 0.0f) << "a map without 201 gives entry 0 = 0";
}

// Curve type 2 bends values between 0 and 1 (0.2 → 0.125, 0.4 → 0.25, 0.7 → 0.625) and passes 0,
// 1, values above 1 and negatives through unchanged; type 1 passes 0.5 through.
TEST(ReshapeParameters, StrengthCurveAndLine) {
    const std::tuple<float, int, float> cases[] = {
        {0.2f, 2, 0.125f}, {0.7f, 2, 0.625f}, {1.2f, 2, 1.2f},   {0.5f, 1, 0.5f},
        {0.4f, 2, 0.25f},  {1.0f, 2, 1.0f},   {-0.1f, 2, -0.1f}, {0.0f, 2, 0.0f},
    };
    for (const auto& [value, type, expected] : cases)
        EXPECT_NEAR(glimr::applyStrengthCurve(value, type), expected, 1e-6)
            << value << " type " << type;
    // Two points with nearly equal x make a vertical line, for which evaluateLine returns x
    // itself.
    EXPECT_EQ(glimr::evaluateLine(3.0f, {1.0f, 5.0f}, {1.000001f, 9.0f}), 3.0f)
        << "a vertical line gives x back";
}

class ReshapeRegions : public ::testing::Test {
protected:
    // Point set 0 of a canonical face, shifted as the renderer shifts it.
    std::vector<glimr::GRPoint> Points(const FacePlacement& at, float shiftY) {
        // Takes the first kFaceAdjustPointCount points of point set 95 and moves each up by
        // shiftY.
        auto shape = face_test::trackedFace(at, kWidth, kHeight)->getFirstItem()->face;
        const detector::FacePoint* p = shape->pointSets[detector::kPointSet95]->points;
        std::vector<glimr::GRPoint> out;
        for (int i = 0; i < glimr::kFaceAdjustPointCount; ++i)
            out.push_back({p[i].x, p[i].y - shiftY});
        return out;
    }
    std::vector<double> Reference(const std::vector<glimr::GRPoint>& points, float side,
                                  float pitch, float yaw) {
        std::ostringstream text;
        // Nine digits, so the reference reads the float coordinates back unchanged.
        text.precision(9);
        for (const auto& p : points)
            text << p.x << " " << p.y << "\n";
        const std::string input = dir_.File("face.txt");
        EXPECT_TRUE(peers::WriteText(input, text.str()));
        std::vector<std::string> argv = {"/usr/bin/python3", REFERENCE_SCRIPT, input};
        // The script takes width, height, pitch and yaw; width and height are both side.
        for (float v : {side, side, pitch, yaw})
            argv.push_back(std::to_string(v));
        peers::ProcessOptions options;
        options.out = peers::Sink::File(dir_.File("out.txt"));
        options.err = peers::Sink::File(dir_.File("err.txt"));
        EXPECT_EQ(peers::Run(argv, std::chrono::seconds(60), options), 0)
            << peers::ReadText(dir_.File("err.txt"));
        std::istringstream in(peers::ReadText(dir_.File("out.txt")));
        std::vector<double> values;
        // Reads every number printed: the region floats followed by the three angles, 95 in all.
        for (double v; in >> v;)
            values.push_back(v);
        return values;
    }

    peers::TempDir dir_;
};

TEST_F(ReshapeRegions, TheNinetyTwoFloatsMatchTheReference) {
    const float side = kWidth;  // the square crop of a landscape picture
    // Square side 320 on a 240-high picture: shiftY = (240 − 320) / 2 = −40, so points move down
    // 40 pixels into the square.
    const float shiftY = (kHeight - side) / 2;
    struct Case {
        double roll;
        float pitch;
        float yaw;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{12, 5, 20}, Case{-20, -8, -35}}) {
        SCOPED_TRACE("roll " + std::to_string(c.roll) + " yaw " + std::to_string(c.yaw));
        FacePlacement at;
        at.roll = c.roll;
        const auto points = Points(at, shiftY);
        float regions[glimr::kFaceAdjustRegionFloats], angles[3];
        glimr::computeFaceAdjustPositions(points.data(), side, side, regions, c.pitch, c.yaw,
                                          angles);
        const std::vector<double> reference = Reference(points, side, c.pitch, c.yaw);
        ASSERT_EQ(reference.size(), 95u);
        for (int i = 0; i < glimr::kFaceAdjustRegionFloats; ++i)
            EXPECT_NEAR(regions[i], reference[size_t(i)], 1e-5) << "float " << i;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(angles[i], reference[size_t(92 + i)], 1e-5) << "angle " << i;
        // Region floats 12 to 15 must sum to exactly zero.
        EXPECT_EQ(regions[12] + regions[13] + regions[14] + regions[15], 0.0f);
    }
}

// Float 68 widens as yaw grows up to about 47.86 degrees and no further; the sign of yaw does not
// change it.
TEST_F(ReshapeRegions, YawBeyondTheLimitWidensTheForeheadNoFurther) {
    const auto points = Points(FacePlacement(), 0);
    auto float68 = [&](float yaw) {
        float regions[glimr::kFaceAdjustRegionFloats], angles[3];
        glimr::computeFaceAdjustPositions(points.data(), kWidth, kHeight, regions, 0, yaw, angles);
        return regions[68];
    };
    EXPECT_GT(float68(30), float68(0)) << "turning widens";
    EXPECT_GT(float68(47), float68(30));
    EXPECT_NEAR(float68(60), float68(47.8648f), 1e-6);
    EXPECT_NEAR(float68(-80), float68(80), 1e-6);
}

TEST(ReshapeFades, BorderFadeFallsToZeroAtTheEdges) {
    glimr::FaceDetectorFeature sample;
    sample.imageWidth = 640;
    sample.imageHeight = 480;
    // With reach 50, fade rises linearly from the edge: a centre at x 25 gives 0.5, and one at y
    // 475 (470 + 5), 5 pixels from the bottom at 480, gives 5 / 50 = 0.1.
    sample.faceRect[2] = 200;  // reach: min(72, 50, radius 480)
    struct Case {
        glimr::DeformationPlacement at;
        float expected;
    };
    const Case cases[] = {
        {{10, 240, 1, 0.2f, -10, 0}, 0.0f},   // displaced onto the left edge
        {{320, 240, 1, 0.2f, 0, 0}, 1.0f},    // well inside
        {{25, 240, 1, 0.2f, 0, 0}, 0.5f},     // half the reach from the left
        {{320, 470, 1, 0.2f, 0, 5}, 0.1f},    // 5 pixels above the bottom
        {{320, 240, 1, 0.01f, 0, 0}, 1.0f},   // a small radius is a small reach
        {{700, 240, 1, 0.2f, 0, 0}, 0.0f},    // beyond the right edge
        {{4.8f, 240, 1, 0.01f, 0, 0}, 1.0f},  // reach 4.8
    };
    for (const Case& c : cases)
        EXPECT_NEAR(glimr::computeBorderFade(c.at, sample), c.expected, 1e-6)
            << "centre " << c.at.x + c.at.dx << ", " << c.at.y + c.at.dy;
    // With faceRect[2] at 0 there is no reach: only a centre on or beyond the edge fades.
    sample.faceRect[2] = 0;
    EXPECT_EQ(glimr::computeBorderFade({320, 240, 1, 0.2f, 0, 0}, sample), 1.0f)
        << "no reach: only the edge fades";
    EXPECT_EQ(glimr::computeBorderFade({0, 240, 1, 0.2f, 0, 0}, sample), 0.0f);
}

// Turn fade: point 3 turned -1 gives 0.5, -2 gives 0 and -0.3 gives 1; tilting back by -1 gives
// point 9 0.72, and point 6 takes both factors, 0.5 × 0.72.
TEST(ReshapeFades, TurnFadeHidesTheFarSideAndTheLowerFaceTiltedBack) {
    struct Case {
        int point;
        float turn;
        float tilt;
        float expected;
    };
    const Case cases[] = {
        {3, -1.0f, 0, 1 - 0.6f / 1.2f},
        {3, 1.0f, 0, 1.0f},
        {12, 1.0f, 0, 0.5f},
        {9, 1.0f, 0, 1.0f},
        {3, -2.0f, 0, 0.0f},
        {3, -0.3f, 0, 1.0f},
        {20, -1.0f, -0.8f, 1.0f},
        {9, 0, -1.0f, 0.72f},
        {6, -1.0f, -1.0f, 0.5f * 0.72f},
        {9, 0, -3.0f, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(glimr::computeTurnFade(c.point, c.turn, c.tilt, 0.4f), c.expected, 1e-6)
            << "point " << c.point << " turn " << c.turn << " tilt " << c.tilt;
}

TEST(ReshapeGrid, StripsZigzagColumnByColumnAndSkipTheirGaps) {
    float one[8];
    // One cell of rectangle x 10, y 20, width 4, height 6 gives its four corners in zigzag order:
    // top left, top right, bottom left, bottom right.
    glimr::buildGridStrip(one, 1, 1, {10, 20, 4, 6}, 0);
    EXPECT_EQ(std::vector<float>(one, one + 8),
              (std::vector<float>{10, 20, 14, 20, 10, 26, 14, 26}));

    // Two columns of two rows with two skipped floats each: the second
    // column climbs back from where the first ended.
    std::vector<float> strip(12 * 4, -7.0f);
    // A skip of 2 makes each vertex four floats; the skipped pair keeps the -7 it started with,
    // and two columns of two rows give twelve vertices.
    glimr::buildGridStrip(strip.data(), 2, 2, {0, 0, 2, 2}, 2);
    const float expected[12][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2},
                                   {2, 2}, {1, 2}, {2, 1}, {1, 1}, {2, 0}, {1, 0}};
    for (int v = 0; v < 12; ++v) {
        EXPECT_EQ(strip[size_t(v) * 4], expected[v][0]) << "vertex " << v;
        EXPECT_EQ(strip[size_t(v) * 4 + 1], expected[v][1]) << "vertex " << v;
        EXPECT_EQ(strip[size_t(v) * 4 + 2], -7.0f) << "skipped";
        EXPECT_EQ(strip[size_t(v) * 4 + 3], -7.0f) << "skipped";
    }

    float ndc[8];
    // NDC maps each coordinate v to 2v − 1 on both axes with no flip: x 0.25 becomes -0.5, x 0.75
    // becomes 0.5, y 0.5 becomes 0 and y 0.75 becomes 0.5.
    glimr::buildGridStripNdc(ndc, 1, 1, {0.25f, 0.5f, 0.5f, 0.25f}, 0);
    EXPECT_EQ(std::vector<float>(ndc, ndc + 8),
              (std::vector<float>{-0.5f, 0, 0.5f, 0, -0.5f, 0.5f, 0.5f, 0.5f}));
}

}  // namespace
