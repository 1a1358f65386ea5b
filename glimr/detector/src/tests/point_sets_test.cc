// Point sets 0 and 1 as facedump prints them for stand-in faces, against
// point_sets_reference.py, which builds them from the layout tables on its
// own (placing the faces through the stand-in's face-picture generator).
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <string>
#include <vector>

#include "peers/facetracker.h"
#include "peers/files.h"
#include "peers/process.h"

namespace {

// The same picture size is passed to make_face.py and the reference script, and is used to place
// the explicitly pointed faces.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

using peers::TrackerPoint;

// The unit points are taken by value and each listed pair is swapped once, so the result is the
// same points with those labels exchanged.
std::vector<TrackerPoint> Exchanged(std::vector<TrackerPoint> unit) {
    // Both eyes labelled the other way round: corners, lids and all.
    for (auto pair :
         {std::pair<int, int>{37, 41}, {38, 40}, {42, 44}, {45, 49}, {46, 48}, {50, 52}})
        std::swap(unit[size_t(pair.first)], unit[size_t(pair.second)]);
    return unit;
}

std::vector<TrackerPoint> NarrowTemples(std::vector<TrackerPoint> unit) {
    // The contour's ends drawn in next to the outer eye corners, nearer
    // than the eye tails would reach.
    unit[0] = {-0.30, -0.125};
    unit[1] = {-0.30, -0.10};
    unit[19] = {0.30, -0.10};
    unit[20] = {0.30, -0.125};
    return unit;
}

// A parse error is reported with the first 200 characters of the text. The document is still
// returned, so later checks fail on its contents.
rapidjson::Document Parse(const std::string& path) {
    rapidjson::Document json;
    const std::string text = peers::ReadText(path);
    json.Parse(text.c_str());
    EXPECT_FALSE(json.HasParseError()) << path << ": " << text.substr(0, 200);
    return json;
}

TrackerPoint At(const rapidjson::Value& set, int i) {
    // Each point is stored as a two-element array of x and y.
    const rapidjson::Value& p = set["points"][rapidjson::SizeType(i)];
    return {p[0].GetDouble(), p[1].GetDouble()};
}

double Dist(TrackerPoint a, TrackerPoint b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

class PointSets : public ::testing::Test {
protected:
    // Builds four faces in one step: an upright one with some part scores, a rolled one, one with
    // exchanged eye labels and one with narrowed temples. The last two are given explicit points
    // placed through PlaceCanonicalFace.
    void SetUp() override {
        const std::vector<TrackerPoint>& canonical = peers::CanonicalFacePoints();
        const std::vector<TrackerPoint> exchanged = Exchanged(canonical);
        const std::vector<TrackerPoint> narrow = NarrowTemples(canonical);
        peers::FaceTrackerScript script;
        script.Step()
            .Face("id=1 cx=0.5 cy=0.5 size=0.35 score_eyeA=0.6 score_mouth=0.8 score_nose=0.9")
            .Face("id=2 cx=0.45 cy=0.55 size=0.3 roll=30 mouth=0.2 blinkB=0.5 score_contour=0.7")
            .Face("id=3 " +
                  peers::ExplicitPointsKey(
                      peers::PlaceCanonicalFace(0.5, 0.45, 0.32, 0, kWidth, kHeight, &exchanged),
                      kWidth, kHeight) +
                  " score_eyeB=0.5")
            .Face("id=4 " +
                  peers::ExplicitPointsKey(
                      peers::PlaceCanonicalFace(0.5, 0.5, 0.3, 0, kWidth, kHeight, &narrow), kWidth,
                      kHeight));
        peers::WriteFaceTracker(dir_.path(), "script", script);
        const std::string picture = dir_.File("face.png");
        // Each child process has 60 seconds. A nonzero exit stops SetUp and prints that step's
        // error output.
        ASSERT_EQ(peers::Run({"/usr/bin/python3", FACETRACKER_TOOLS "/make_face.py", "--width",
                              std::to_string(kWidth), "--height", std::to_string(kHeight), "--out",
                              picture},
                             std::chrono::seconds(60), peers::LogTo(dir_.File("make_face.log"))),
                  0)
            << peers::ReadText(dir_.File("make_face.log"));
        ASSERT_EQ(peers::Run({FACEDUMP, picture, dir_.path()}, std::chrono::seconds(60),
                             Outputs("dump.json", "dump.err")),
                  0)
            << peers::ReadText(dir_.File("dump.err"));
        peers::ProcessOptions reference = Outputs("reference.json", "reference.err");
        // PYTHONPATH lets the reference script import the tools that place the faces.
        reference.env = {std::string("PYTHONPATH=") + FACETRACKER_TOOLS};
        ASSERT_EQ(peers::Run({"/usr/bin/python3", REFERENCE_SCRIPT, dir_.File("script.txt"),
                              std::to_string(kWidth), std::to_string(kHeight)},
                             std::chrono::seconds(60), reference),
                  0)
            << peers::ReadText(dir_.File("reference.err"));
        // Parsing happens only after all three processes have succeeded, because each failed
        // ASSERT returns early from SetUp.
        dump_ = Parse(dir_.File("dump.json"));
        reference_ = Parse(dir_.File("reference.json"));
    }

    peers::ProcessOptions Outputs(const std::string& out, const std::string& err) const {
        peers::ProcessOptions options;
        options.out = peers::Sink::File(dir_.File(out));
        options.err = peers::Sink::File(dir_.File(err));
        return options;
    }

    const rapidjson::Value& DumpFace(int index) {
        // Indexes the faces in the order facedump wrote them.
        return dump_["faces"][rapidjson::SizeType(index)];
    }

    peers::TempDir dir_;
    rapidjson::Document dump_;
    rapidjson::Document reference_;
};

TEST_F(PointSets, BothSetsOfUprightRolledAndExchangedFacesEqualTheReference) {
    ASSERT_TRUE(dump_.IsObject());
    EXPECT_EQ(dump_["width"].GetDouble(), kWidth);
    EXPECT_EQ(dump_["height"].GetDouble(), kHeight);
    ASSERT_EQ(dump_["faces"].Size(), 4u);
    ASSERT_EQ(reference_["faces"].Size(), 4u);
    for (rapidjson::SizeType f = 0; f < 4; ++f) {
        const rapidjson::Value& mine = dump_["faces"][f];
        const rapidjson::Value& theirs = reference_["faces"][f];
        SCOPED_TRACE("face " + std::to_string(theirs["id"].GetInt()));
        EXPECT_EQ(mine["id"].GetInt(), theirs["id"].GetInt());
        for (const char* set : {"set0", "set1"}) {
            const rapidjson::Value& a = mine[set];
            const rapidjson::Value& b = theirs[set];
            // Set 0 must have 95 points and scores, and set 1 must have 165.
            const rapidjson::SizeType count = std::string(set) == "set0" ? 95 : 165;
            ASSERT_EQ(a["points"].Size(), count) << set;
            ASSERT_EQ(a["scores"].Size(), count) << set;
            for (rapidjson::SizeType i = 0; i < count; ++i) {
                EXPECT_NEAR(At(a, int(i)).x, At(b, int(i)).x, 1e-4) << set << " point " << i;
                EXPECT_NEAR(At(a, int(i)).y, At(b, int(i)).y, 1e-4) << set << " point " << i;
                EXPECT_NEAR(a["scores"][i].GetDouble(), b["scores"][i].GetDouble(), 1e-4)
                    << set << " score " << i;
            }
        }
        const rapidjson::Value& set1 = mine["set1"];
        // Entries 97 and 98 of set 1 must be exactly zero, with zero scores, so they are compared
        // exactly rather than within a tolerance.
        for (int i : {97, 98}) {
            EXPECT_EQ(At(set1, i).x, 0.0);
            EXPECT_EQ(At(set1, i).y, 0.0);
            EXPECT_EQ(set1["scores"][rapidjson::SizeType(i)].GetDouble(), 0.0);
        }
    }
}

TEST_F(PointSets, AnUprightFaceHasItsForeheadArcTowardsTheContourEnds) {
    const rapidjson::Value& set1 = DumpFace(0)["set1"];
    const TrackerPoint p83 = At(DumpFace(0)["set0"], 83);
    const TrackerPoint end0 = At(set1, 0);
    const TrackerPoint end18 = At(set1, 18);
    // Contour end 0 lying left of end 18 confirms the face is not mirrored, so the left and right
    // checks below are meaningful.
    ASSERT_LT(end0.x, end18.x);
    for (int i : {92, 93}) {
        // The 10-pixel margins require a clear sideways and upward offset, not just rounding on
        // the right side.
        EXPECT_GT(At(set1, i).x, p83.x + 10) << i << " towards contour point 18";
        EXPECT_LT(At(set1, i).y, p83.y) << i;
    }
    for (int i : {95, 96}) {
        EXPECT_LT(At(set1, i).x, p83.x - 10) << i << " towards contour point 0";
        EXPECT_LT(At(set1, i).y, p83.y) << i;
    }
    EXPECT_NEAR(At(set1, 94).x, p83.x, 1e-3) << "straight above";
    EXPECT_LT(At(set1, 94).y, p83.y - 10);
}

TEST_F(PointSets, AnEyeTailThatWouldPassItsContourPointIsShortenedToThatDistance) {
    const rapidjson::Value& set0 = DumpFace(3)["set0"];
    const rapidjson::Value& set1 = DumpFace(3)["set1"];
    // Eye A anchors at P35 with contour point P0, eye B at P45 with P18.
    for (auto eye : {std::pair<int, int>{35, 0}, {45, 18}}) {
        const TrackerPoint corner = At(set0, eye.first);
        const TrackerPoint contour = At(set0, eye.second);
        const TrackerPoint tail = At(set1, eye.first == 35 ? 111 : 121);
        // The unshortened tail length is 0.9 times the distance from the corner to set-0 point 44
        // for eye A, or point 54 for eye B.
        const double unshortened = 0.9 * Dist(corner, At(set0, eye.first == 35 ? 44 : 54));
        // This guards the setup: if the narrowed face did not make the tail too long, the next
        // check would prove nothing.
        ASSERT_GT(unshortened, Dist(corner, contour)) << "the face makes the tail too long";
        EXPECT_NEAR(Dist(corner, tail), Dist(corner, contour), 1e-3) << eye.first;
    }
    // The upright canonical face's tails are not shortened.
    const rapidjson::Value& upright0 = DumpFace(0)["set0"];
    const TrackerPoint corner = At(upright0, 35);
    const TrackerPoint tail = At(DumpFace(0)["set1"], 111);
    // On the upright face the tail keeps the full 0.9 ratio.
    EXPECT_NEAR(Dist(corner, tail), 0.9 * Dist(corner, At(upright0, 44)), 1e-3);
}

}  // namespace
