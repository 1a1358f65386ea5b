// The tracker stand-in, driven through its seven functions as the SDK
// calls them. Each test runs in a process of its own, so call numbers
// start at 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hv_face_tracker_test.h"
#include "peers/facetracker.h"
#include "peers/files.h"

namespace {

// Points at the running test's lines_ between SetUp and TearDown and is null outside that window,
// so collectLine drops any line that arrives while no fixture is live.
std::vector<std::string>* gLines = nullptr;

// Registered as the tracker's text callback; it appends each line in arrival order, which lets
// tests check the exact sequence of messages.
void collectLine(const char* text) {
    if (gLines != nullptr)
        gLines->push_back(text);
}

// One tracker session over a folder of its own.
class Tracker : public ::testing::Test {
protected:
    // The variable is cleared first so that init reads the fixture's folder rather than one named
    // by the environment, as the first test shows the environment wins when set and non-empty.
    void SetUp() override {
        unsetenv("PAVOK_FACETRACKER_DIR");
        gLines = &lines_;
        hv_face_tracker_register_callback(collectLine);
    }
    // The handle is destroyed only if one was made, then the tracker is shut down, and the
    // callback is removed before gLines is cleared, so no line can reach a vector that is going
    // away.
    void TearDown() override {
        if (handle_ != nullptr)
            hv_face_tracker_destroy_handle(handle_);
        hv_face_tracker_deinit();
        hv_face_tracker_register_callback(nullptr);
        gLines = nullptr;
    }

    // Writes config.ini and the script (plus an optional dump file name) into the fixture folder,
    // then initialises from it; a handle is created only after a successful init and only once, so
    // a second Init keeps the same handle.
    int Init(const std::string& mode, const peers::FaceTrackerScript& script,
             const std::string& dump = std::string()) {
        peers::WriteFaceTracker(dir_.path(), mode, script, dump);
        const int result = hv_face_tracker_init(dir_.path().c_str(), "config.ini");
        if (result == 0 && handle_ == nullptr)
            hv_face_tracker_create_handle(&handle_);
        return result;
    }

    // Tracks a width x height picture of one colour (B, G, R).
    int Track(int width, int height, std::vector<hv_face_record>* faces, int* count,
              const std::vector<uint8_t>* pixels = nullptr) {
        // Every byte is 40, so the default picture is one flat grey; a caller's pixels must hold
        // width * height * 3 bytes in B, G, R order.
        std::vector<uint8_t> plain(size_t(width) * height * 3, 40);
        hv_image image{pixels != nullptr ? pixels->data() : plain.data(), width, height,
                       HV_IMAGE_BGR24};
        // Starts null so that a call that hands out no array leaves nothing to release.
        hv_face_record* array = nullptr;
        const int result = hv_face_tracker_track(handle_, image, &array, count);
        faces->clear();
        if (array != nullptr) {
            // A negative count is treated as zero; the records are copied before release because
            // the array is not used after it is handed back.
            faces->assign(array, array + (*count > 0 ? *count : 0));
            hv_face_tracker_release_tracked_faces(array);
        }
        return result;
    }

    // Holds a temporary folder, one per test.
    peers::TempDir dir_;
    // Stays null until Init succeeds or a test creates a handle itself; TearDown reads it.
    hv_face_tracker_handle handle_ = nullptr;
    std::vector<std::string> lines_;
};

// Uses raw init instead of Init so it can initialise twice under different environment values; the
// handle is made first because Init's creation step is skipped. A non-empty variable selects the
// other folder (face 4), and an empty one falls back to the argument folder (face 9).
TEST_F(Tracker, LooksInTheEnvironmentsFolderWhenItIsSetAndNotEmpty) {
    peers::TempDir other;
    peers::WriteFaceTracker(other.path(), "script",
                            peers::FaceTrackerScript().Step().Face("id=4 size=0.2"));
    peers::WriteFaceTracker(dir_.path(), "script",
                            peers::FaceTrackerScript().Step().Face("id=9 size=0.2"));
    hv_face_tracker_create_handle(&handle_);

    setenv("PAVOK_FACETRACKER_DIR", other.path().c_str(), 1);
    ASSERT_EQ(hv_face_tracker_init(dir_.path().c_str(), "config.ini"), 0);
    std::vector<hv_face_record> faces;
    int count = 0;
    ASSERT_EQ(Track(64, 48, &faces, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(faces[0].face_id, 4);

    setenv("PAVOK_FACETRACKER_DIR", "", 1);
    ASSERT_EQ(hv_face_tracker_init(dir_.path().c_str(), "config.ini"), 0);
    ASSERT_EQ(Track(64, 48, &faces, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(faces[0].face_id, 9);
    unsetenv("PAVOK_FACETRACKER_DIR");
}

// Each case gets a fresh folder and must fail with HV_FACE_TRACKER_ERR_CONFIG, leave a last
// callback line starting "init failed: ", and make a following track fail as not ready with count
// set to 0.
TEST_F(Tracker, RefusesUnusableConfigsAndScriptsAndThenTracksNothing) {
    struct Case {
        const char* what;
        std::string config;  // empty: no config.ini written
        std::string script;
    } cases[] = {
        {"no config", "", "step\n"},
        {"unknown key", "mode=script\nscript=script.txt\ncolour=red\n", "step\n"},
        {"line without =", "mode=script\nscript script.txt\n", "step\n"},
        {"unknown mode", "mode=video\nscript=script.txt\n", "step\n"},
        {"no script named", "mode=script\n", "step\n"},
        {"script missing", "mode=script\nscript=gone.txt\n", "step\n"},
        {"no step", "mode=script\nscript=script.txt\n", "# nothing\n"},
        {"face before a step", "mode=script\nscript=script.txt\n", "face id=1 size=0.2\nstep\n"},
        {"unknown line", "mode=script\nscript=script.txt\n", "step\nsmile id=1\n"},
        {"face without size", "mode=script\nscript=script.txt\n", "step\nface id=1 cx=0.5\n"},
        {"points too few", "mode=script\nscript=script.txt\n", "step\nface id=1 points=0.1,0.2\n"},
        {"number with junk", "mode=script\nscript=script.txt\n", "step\nface id=1 size=0.2x\n"},
        {"unknown face key", "mode=script\nscript=script.txt\n",
         "step\nface id=1 size=0.2 hat=1\n"},
        {"error without code", "mode=script\nscript=script.txt\n", "step\nerror count=2\n"},
        {"error code 0", "mode=script\nscript=script.txt\n", "step\nerror code=0\n"},
        {"repeat 0", "mode=script\nscript=script.txt\n", "step repeat=0\n"},
        {"scores too few", "mode=script\nscript=script.txt\n",
         "step\nface id=1 size=1 scores=1,1\n"},
        {"marker id 0", "mode=picture\nscript=script.txt\n", "step\nface id=0 size=0.2\n"},
        {"marker id 251", "mode=picture\nscript=script.txt\n", "step\nface id=251 size=0.2\n"},
    };
    hv_face_tracker_create_handle(&handle_);
    for (const Case& c : cases) {
        // Labels any failure inside the loop with the case name.
        SCOPED_TRACE(c.what);
        peers::TempDir folder;
        if (!c.config.empty())
            peers::WriteText(folder.File("config.ini"), c.config);
        peers::WriteText(folder.File("script.txt"), c.script);
        EXPECT_EQ(hv_face_tracker_init(folder.path().c_str(), "config.ini"),
                  HV_FACE_TRACKER_ERR_CONFIG);
        // rfind with position 0 only matches at the start, so this is a prefix test.
        ASSERT_FALSE(lines_.empty());
        EXPECT_EQ(lines_.back().rfind("init failed: ", 0), 0u) << lines_.back();
        std::vector<hv_face_record> faces;
        // Starts at -1 so the check below proves the refused track still writes 0.
        int count = -1;
        EXPECT_EQ(Track(32, 32, &faces, &count), HV_FACE_TRACKER_ERR_NOT_READY);
        EXPECT_EQ(count, 0);
    }
    // A null folder is refused the same way as a bad config.
    EXPECT_EQ(hv_face_tracker_init(nullptr, "config.ini"), HV_FACE_TRACKER_ERR_CONFIG);
}

// Step(2) answers calls 1 and 2 with face 1, the empty step answers call 3, Error(7, 3) makes call
// 4 return 7 with count 3 and no array, and the last step answers calls 5, 6 and 7 alike.
TEST_F(Tracker, StepsAnswerCallsInTurnWithRepeatsAndTheLastStepAnswersEveryLaterCall) {
    ASSERT_EQ(Init("script", peers::FaceTrackerScript()
                                 .Step(2)
                                 .Face("id=1 size=0.2")
                                 .Step()
                                 .Step()
                                 .Error(7, 3)
                                 .Step()
                                 .Face("id=2 size=0.2 cx=0.3")
                                 .Face("id=3 size=0.2 cx=0.7")),
              0);
    struct Expect {
        int result;
        int count;
        std::vector<int> ids;
    } calls[] = {{0, 1, {1}},    {0, 1, {1}},    {0, 0, {}},    {7, 3, {}},
                 {0, 2, {2, 3}}, {0, 2, {2, 3}}, {0, 2, {2, 3}}};
    int call = 0;
    for (const Expect& expect : calls) {
        SCOPED_TRACE(++call);
        std::vector<hv_face_record> faces;
        int count = -1;
        // Set to a non-null address so that an empty answer is seen to reset it to null.
        hv_face_record* array = reinterpret_cast<hv_face_record*>(&count);  // not null
        std::vector<uint8_t> pixels(64 * 48 * 3, 0);
        hv_image image{pixels.data(), 64, 48, HV_IMAGE_BGR24};
        EXPECT_EQ(hv_face_tracker_track(handle_, image, &array, &count), expect.result);
        EXPECT_EQ(count, expect.count);
        if (expect.ids.empty()) {
            EXPECT_EQ(array, nullptr) << "no faces, no array";
            continue;
        }
        ASSERT_NE(array, nullptr);
        for (size_t i = 0; i < expect.ids.size(); ++i)
            EXPECT_EQ(array[i].face_id, expect.ids[i]);
        hv_face_tracker_release_tracked_faces(array);
    }
    // Release ran 5 times because only the five calls with faces (1, 2, 5, 6, 7) handed out an
    // array; an unknown function name gives -1.
    EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_track"), 7);
    EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_release_tracked_faces"), 5);
    EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_init"), 1);
    EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_create_handle"), 1);
    EXPECT_EQ(hv_face_tracker_call_count("hv_face_tracker_something"), -1);
    // lines_[0] is skipped; only the first five track lines are compared, against lines_[1] to
    // lines_[5].
    const std::vector<std::string> expected = {"track 1: 1 faces", "track 2: 1 faces",
                                               "track 3: 0 faces", "track 4: error 7",
                                               "track 5: 2 faces"};
    ASSERT_GE(lines_.size(), 6u);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines_[i + 1], expected[i]);
}

// Placement uses roll=30 while the reported roll angle comes from rollangle=31; pitch and yaw go
// to angles[0] and angles[1] unchanged.
TEST_F(Tracker, PlacesTheCanonicalFaceRolledClockwiseWithItsRectangleAnglesAndFill) {
    ASSERT_EQ(Init("script", peers::FaceTrackerScript().Step().Face(
                                 "id=12 cx=0.4 cy=0.6 size=0.3 roll=30 pitch=5 yaw=-7.5 "
                                 "rollangle=31")),
              0);
    std::vector<hv_face_record> faces;
    int count = 0;
    ASSERT_EQ(Track(640, 480, &faces, &count), 0);
    ASSERT_EQ(count, 1);
    const hv_face_record& face = faces[0];
    // Gives the 90 expected pixel points for centre (0.4, 0.6) of the picture, size 0.3 and roll
    // 30 on a 640 x 480 picture.
    const std::vector<peers::TrackerPoint> expected =
        peers::PlaceCanonicalFace(0.4, 0.6, 0.3, 30, 640, 480);
    // The bounds start far outside any point so the first point sets all four.
    double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
    for (int i = 0; i < 90; ++i) {
        EXPECT_NEAR(face.points[2 * i], expected[size_t(i)].x, 1e-3) << i;
        EXPECT_NEAR(face.points[2 * i + 1], expected[size_t(i)].y, 1e-3) << i;
        EXPECT_EQ(face.scores[i], 1.0f);
        minX = std::min(minX, double(face.points[2 * i]));
        minY = std::min(minY, double(face.points[2 * i + 1]));
        maxX = std::max(maxX, double(face.points[2 * i]));
        maxY = std::max(maxY, double(face.points[2 * i + 1]));
    }
    // Clockwise on screen (y down): the side-B contour end t20 lies below
    // the side-A end t0 once the face is turned by 30 degrees.
    EXPECT_GT(face.points[41], face.points[1] + 50);
    // The rectangle is floor of the minimum to ceil of the maximum, so its width is ceil(maxX) -
    // floor(minX), not a rounded span.
    EXPECT_EQ(face.rect[0], int(std::floor(minX)));
    EXPECT_EQ(face.rect[1], int(std::floor(minY)));
    EXPECT_EQ(face.rect[0] + face.rect[2], int(std::ceil(maxX)));
    EXPECT_EQ(face.rect[1] + face.rect[3], int(std::ceil(maxY)));
    EXPECT_EQ(face.face_id, 12);
    EXPECT_EQ(face.angles[0], 5.0f);
    EXPECT_EQ(face.angles[1], -7.5f);
    EXPECT_EQ(face.angles[2], 31.0f);
    // Six byte offsets into the copied record must hold 0xA5, the fill the test name speaks of.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&face);
    for (size_t offset :
         {size_t(720), size_t(751), size_t(1112), size_t(1131), size_t(1148), size_t(1151)})
        EXPECT_EQ(bytes[offset], 0xA5) << offset;
}

// The expected points are built by applying each deformation to the unit canonical face and
// placing the result the same way as an undeformed face, so any point moved that should not be
// shows up.
TEST_F(Tracker, DeformationsMoveOnlyTheirPointsInTheUnitFrame) {
    ASSERT_EQ(Init("script", peers::FaceTrackerScript().Step().Face(
                                 "id=1 cx=0.5 cy=0.5 size=0.5 mouth=0.4 blinkA=1 "
                                 "blinkB=0.5 brow=2")),
              0);
    std::vector<hv_face_record> faces;
    int count = 0;
    ASSERT_EQ(Track(400, 400, &faces, &count), 0);
    ASSERT_EQ(count, 1);
    std::vector<peers::TrackerPoint> unit = peers::CanonicalFacePoints();
    // An untouched copy, so every pair below reads original positions even after earlier points
    // have moved.
    const std::vector<peers::TrackerPoint> c = unit;
    // The mouth width is the distance from point 66 to point 72; mouth=0.4 lowers points 73 to 77
    // and 83 to 87 by 0.4 of it.
    const double mouthWidth = std::hypot(c[72].x - c[66].x, c[72].y - c[66].y);
    for (int i : {73, 74, 75, 76, 77, 83, 84, 85, 86, 87})
        unit[size_t(i)].y += 0.4 * mouthWidth;
    // blinkA=1 closes fully: 38, 39 and 40 land on 44, 43 and 42.
    for (auto pair : {std::pair<int, int>{38, 44}, {39, 43}, {40, 42}})
        unit[size_t(pair.first)] = c[size_t(pair.second)];
    // blinkB=0.5 moves 46, 47 and 48 halfway to 52, 51 and 50.
    for (auto pair : {std::pair<int, int>{46, 52}, {47, 51}, {48, 50}})
        unit[size_t(pair.first)] = {(c[size_t(pair.first)].x + c[size_t(pair.second)].x) / 2,
                                    (c[size_t(pair.first)].y + c[size_t(pair.second)].y) / 2};
    // Points 21 to 36 rise by 0.2 in the unit frame, which is what brow=2 must produce here.
    for (int i = 21; i <= 36; ++i)
        unit[size_t(i)].y -= 0.2;
    const std::vector<peers::TrackerPoint> expected =
        peers::PlaceCanonicalFace(0.5, 0.5, 0.5, 0, 400, 400, &unit);
    for (int i = 0; i < 90; ++i) {
        EXPECT_NEAR(faces[0].points[2 * i], expected[size_t(i)].x, 1e-3) << i;
        EXPECT_NEAR(faces[0].points[2 * i + 1], expected[size_t(i)].y, 1e-3) << i;
    }
}

// Face 1 checks that region scores override the all-points score; face 2 checks that an explicit
// list overrides score_contour and that pixel points and rect are taken as given.
TEST_F(Tracker, ScoresGoFromAllToRegionsToTheListAndExplicitPointsAndRectangleAreTaken) {
    std::vector<peers::TrackerPoint> pixels;
    for (int i = 0; i < 90; ++i)
        pixels.push_back({-20.0 + i, 10.0 + 2 * i});
    std::string scores = "scores=";
    for (int i = 0; i < 90; ++i)
        scores += (i ? "," : "") + std::to_string(i / 100.0);
    ASSERT_EQ(Init("script", peers::FaceTrackerScript()
                                 .Step()
                                 .Face("id=1 size=0.3 score=0.5 score_eyeA=0.25 score_mouth=0.75")
                                 .Face("id=2 " + peers::ExplicitPointsKey(pixels, 200, 100) +
                                       " rect=1,2,3,4 score_contour=0.1 " + scores)),
              0);
    std::vector<hv_face_record> faces;
    int count = 0;
    ASSERT_EQ(Track(200, 100, &faces, &count), 0);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < 90; ++i) {
        // Eye A is points 37 to 44 plus point 88; the mouth is 66 to 87; every other point keeps
        // score=0.5.
        const bool eyeA = (i >= 37 && i <= 44) || i == 88;
        const bool mouth = i >= 66 && i <= 87;
        EXPECT_EQ(faces[0].scores[i], eyeA ? 0.25f : mouth ? 0.75f : 0.5f) << i;
        EXPECT_FLOAT_EQ(faces[1].scores[i], float(i / 100.0)) << i;
        EXPECT_NEAR(faces[1].points[2 * i], -20.0 + i, 1e-4);
        EXPECT_NEAR(faces[1].points[2 * i + 1], 10.0 + 2 * i, 1e-4);
    }
    EXPECT_EQ(std::vector<int>(faces[1].rect, faces[1].rect + 4), (std::vector<int>{1, 2, 3, 4}));
}

// A picture of one background colour with square markers of the given
// identifiers at the given top-left corners.
std::vector<uint8_t> MarkedPicture(int width, int height,
                                   const std::vector<std::pair<int, std::pair<int, int>>>& marks,
                                   int side) {
    // The background is 90 in all three channels, so its red is never 255 and no background pixel
    // can pass for a marker.
    std::vector<uint8_t> bgr(size_t(width) * height * 3, 90);
    // Marker pixels have blue = identifier, green 0 and red 255; later marks overwrite earlier
    // ones, and each square must lie inside the picture.
    for (const auto& mark : marks) {
        for (int y = mark.second.second; y < mark.second.second + side; ++y) {
            for (int x = mark.second.first; x < mark.second.first + side; ++x) {
                uint8_t* pixel = &bgr[(size_t(y) * width + x) * 3];
                pixel[0] = uint8_t(mark.first);
                pixel[1] = 0;
                pixel[2] = 255;
            }
        }
    }
    return bgr;
}

// Only the last line for each identifier counts, so face 3 takes size 0.25 with its offset; face 5
// has no marker and the error line is ignored, so each call returns 0 and reports 3 then 7.
TEST_F(Tracker, PictureModeReportsTheLastLineOfEachMarkedIdentifierAtItsMarker) {
    // Offsets in pixels from the marker; only point 5 moves, by (10, -4).
    std::vector<peers::TrackerPoint> offsets(90, {0.0, 0.0});
    offsets[5] = {10, -4};
    ASSERT_EQ(Init("picture", peers::FaceTrackerScript()
                                  .Step()
                                  .Face("id=3 size=0.9")
                                  .Face("id=5 size=0.2")
                                  .Step()
                                  .Error(9)
                                  .Face("id=3 size=0.25 dx=0.1 dy=-0.05")
                                  .Face("id=7 " + peers::ExplicitPointsKey(offsets, 160, 120))),
              0);
    const std::vector<uint8_t> picture =
        MarkedPicture(160, 120, {{3, {40, 60}}, {7, {100, 20}}}, 8);
    // Two calls give the same answer, showing picture mode does not step through the script.
    for (int call = 0; call < 2; ++call) {
        std::vector<hv_face_record> faces;
        int count = 0;
        ASSERT_EQ(Track(160, 120, &faces, &count, &picture), 0) << "errors are script mode's";
        ASSERT_EQ(count, 2);
        EXPECT_EQ(faces[0].face_id, 3);
        EXPECT_EQ(faces[1].face_id, 7);
        // Marker 3 at (40, 60) with side 8 has centre (44, 64); dx=0.1 adds 16 of 160 and dy=-0.05
        // subtracts 6 of 120, giving (60, 58).
        const std::vector<peers::TrackerPoint> expected =
            peers::PlaceCanonicalFace((44 + 16) / 160.0, (64 - 6) / 120.0, 0.25, 0, 160, 120);
        for (int i = 0; i < 90; ++i) {
            EXPECT_NEAR(faces[0].points[2 * i], expected[size_t(i)].x, 1e-3) << i;
            EXPECT_NEAR(faces[0].points[2 * i + 1], expected[size_t(i)].y, 1e-3) << i;
        }
        // Marker 7 at (100, 20) has centre (104, 24); point 0 has zero offset and point 5 lands at
        // (114, 20).
        EXPECT_NEAR(faces[1].points[0], 104, 1e-4);
        EXPECT_NEAR(faces[1].points[1], 24, 1e-4);
        EXPECT_NEAR(faces[1].points[10], 104 + 10, 1e-3);
        EXPECT_NEAR(faces[1].points[11], 24 - 4, 1e-3);
    }
    // One pixel off the marker colour is no marker.
    std::vector<uint8_t> almost = MarkedPicture(160, 120, {{3, {40, 60}}}, 8);
    // Only marker pixels have red 255, so this raises green to 1 on exactly those.
    for (size_t i = 0; i < almost.size(); i += 3)
        if (almost[i + 2] == 255)
            almost[i + 1] = 1;
    std::vector<hv_face_record> faces;
    int count = -1;
    ASSERT_EQ(Track(160, 120, &faces, &count, &almost), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(Tracker, DumpsEveryPictureAsABinaryPpmInRedGreenBlueOrder) {
    ASSERT_EQ(Init("script", peers::FaceTrackerScript().Step(), "seen.ppm"), 0);
    std::vector<uint8_t> bgr(5 * 3 * 3);
    // Each byte is i * 5, up to 220, so every byte differs.
    for (size_t i = 0; i < bgr.size(); ++i)
        bgr[i] = uint8_t(i * 5);
    std::vector<hv_face_record> faces;
    int count = 0;
    ASSERT_EQ(Track(5, 3, &faces, &count, &bgr), 0);
    // The first pixel has blue 200 and green and red 7.
    std::vector<uint8_t> second(2 * 2 * 3, 7);
    second[0] = 200;
    ASSERT_EQ(Track(2, 2, &faces, &count, &second), 0);
    const peers::Bytes dump = peers::ReadFile(dir_.File("seen.ppm"));
    const std::string header = "P6\n2 2\n255\n";
    // The dump holds only the last picture: the header plus 2 * 2 * 3 bytes.
    ASSERT_EQ(dump.size(), header.size() + 12) << "replaced by the second picture";
    EXPECT_EQ(std::string(dump.begin(), dump.begin() + long(header.size())), header);
    // The first byte is red, 7; the third is blue, 200.
    EXPECT_EQ(dump[header.size()], 7);
    EXPECT_EQ(dump[header.size() + 2], 200) << "blue comes last";
}

TEST_F(Tracker, RefusesBadArgumentsAndIgnoresArraysAndHandlesItDidNotHandOut) {
    ASSERT_EQ(Init("script", peers::FaceTrackerScript().Step().Face("id=1 size=0.3")), 0);
    std::vector<uint8_t> pixels(8 * 8 * 3, 0);
    hv_face_record* array = nullptr;
    int count = 0;
    const hv_image good{pixels.data(), 8, 8, HV_IMAGE_BGR24};
    // In order: no pixels, zero width, negative height, format 1 and a 1 << 20 square.
    const hv_image bad[] = {{nullptr, 8, 8, HV_IMAGE_BGR24},
                            {pixels.data(), 0, 8, HV_IMAGE_BGR24},
                            {pixels.data(), 8, -1, HV_IMAGE_BGR24},
                            {pixels.data(), 8, 8, 1},
                            {pixels.data(), 1 << 20, 1 << 20, HV_IMAGE_BGR24}};
    for (const hv_image& image : bad)
        EXPECT_EQ(hv_face_tracker_track(handle_, image, &array, &count),
                  HV_FACE_TRACKER_ERR_ARGUMENT);
    int stranger = 0;
    EXPECT_EQ(hv_face_tracker_track(reinterpret_cast<hv_face_tracker_handle>(&stranger), good,
                                    &array, &count),
              HV_FACE_TRACKER_ERR_ARGUMENT);
    EXPECT_EQ(hv_face_tracker_track(handle_, good, nullptr, &count), HV_FACE_TRACKER_ERR_ARGUMENT);
    EXPECT_EQ(hv_face_tracker_create_handle(nullptr), HV_FACE_TRACKER_ERR_ARGUMENT);

    // A valid call still works after the refusals above.
    ASSERT_EQ(hv_face_tracker_track(handle_, good, &array, &count), 0);
    ASSERT_EQ(count, 1);
    hv_face_record copy = array[0];
    // These releases and the destroy must not disturb the tracker; the test only relies on
    // reaching the calls after them.
    hv_face_tracker_release_tracked_faces(&copy);  // not the library's: ignored
    hv_face_tracker_release_tracked_faces(array);
    hv_face_tracker_release_tracked_faces(array);  // a second release: ignored
    hv_face_tracker_destroy_handle(reinterpret_cast<hv_face_tracker_handle>(&stranger));

    // After shutdown, tracking with the old handle is not ready; TearDown then destroys that
    // handle and shuts down again.
    hv_face_tracker_deinit();
    EXPECT_EQ(hv_face_tracker_track(handle_, good, &array, &count), HV_FACE_TRACKER_ERR_NOT_READY);
}

}  // namespace
