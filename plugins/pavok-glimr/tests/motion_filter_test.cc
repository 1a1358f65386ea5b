// Motion, face-off and hand templates through the face-effects filter in a
// headless core: the "motion", "make_up_key", "make_up_value", "motion_path",
// "handgesture" and "handgesture_path" settings load templates made by the
// template generator, a camera plays make_face.py's face (found by the
// tracker stand-in in picture mode) or a picture for the inference
// stand-in's hand, and what comes back is measured (faceoff_measure.py,
// OpenCV).
#include <core_harness.h>
#include <obs-module.h>
#include <obs.h>
#include <core_test_environment.hpp>
#include <core_test_rig.hpp>

#include <gtest/gtest.h>
#include <peers/clip.h>
#include <peers/facetracker.h>
#include <peers/files.h>
#include <peers/kmn.h>
#include <peers/process.h>
#include <peers/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "GlimrTypes.h"
#include "MotionTemplates.h"
#include "glimr_filter_main.hpp"
#include "glimr_filter_run.hpp"
#include "glimr_report.h"

namespace {

using namespace std::chrono_literals;
using core_test::CameraSettings;
using Camera = core_test::FilteredCamera;

constexpr int kWidth = 480;
constexpr int kHeight = 360;
constexpr double kFaceSize = 0.35;
constexpr double kMarkerAbove = 0.35;  // of the height, above the face centre

// ---- pictures and templates ---------------------------------------------------

struct Picture {
    std::string path;
    peers::Bytes bgra;
};

struct FacePicture {
    Picture picture;
    std::string trackerKeys;  // the stand-in's picture-mode line
};

// make_face.py's face at the centre, with the tracker's marker above it.
const FacePicture& face() {
    static const FacePicture made = [] {
        FacePicture f;
        peers::TempDir& dir = peers::ScratchDir();
        f.picture.path = dir.File("face.png");
        const std::string line = dir.File("face.txt");
        const std::string log = dir.File("make_face.log");
        EXPECT_EQ(
            peers::Run({"/usr/bin/python3", FACETRACKER_TOOLS "/make_face.py", "--width",
                        std::to_string(kWidth), "--height", std::to_string(kHeight), "--size",
                        std::to_string(kFaceSize), "--marker", "--dy", std::to_string(kMarkerAbove),
                        "--out", f.picture.path, "--line", line},
                       60s, peers::LogTo(log)),
            0)
            << peers::ReadText(log);
        f.picture.bgra = peers::DecodePicture(f.picture.path, "bgra");
        const std::string text = peers::ReadText(line);
        EXPECT_EQ(text.rfind("face ", 0), 0u) << text;
        f.trackerKeys = text.substr(5, text.find_last_not_of("\n") - 4);
        return f;
    }();
    return made;
}

// A plain dark picture: the inference stand-in's hand comes from its script.
const Picture& darkPicture() {
    static const Picture made = [] {
        Picture p;
        p.path = peers::ScratchDir().File("dark.png");
        std::string errors;
        EXPECT_TRUE(peers::MakePng("color=c=0x202020:size=480x360", p.path, "rgba", &errors))
            << errors;
        p.bgra = peers::DecodePicture(p.path, "bgra");
        return p;
    }();
    return made;
}

// A template folder made by the generator; empty (and a failure) when it
// failed.
std::string makeTemplate(const std::string& name, const std::vector<std::string>& args) {
    const std::string dir = peers::ScratchDir().File("templates/" + name);
    EXPECT_TRUE(peers::MakeFolders(peers::ScratchDir().File("templates")));
    if (!motion_test::makeTemplate(dir, args))
        return {};
    return dir;
}

// The face points of our mouth mask: a face-off picture drawn like it.
std::string maskPointsJson() {
    const std::string text = peers::ReadText(std::string(GLIMR_TEST_RESOURCES) +
                                             "/FilterResource/faceoff/nomouthgray.json");
    const size_t open = text.find('[');
    return text.substr(open, text.rfind(']') - open + 1);
}

// A screen sticker over the middle of the frame, plain magenta.
const std::array<uint8_t, 3> kMagentaBgr = {255, 0, 255};
const std::string& stickerTemplate() {
    static const std::string dir =
        makeTemplate("sticker", {"--params", R"({"itemList": [{"id": "s", "type": 1,
            "triggerType": 1, "frames": 1, "width": 240, "height": 240,
            "position": [0.5, 0.5, 0]}]})",
                                 "--sequence", "s:1:16x16", "--colour", "s:255,0,255,255"});
    return dir;
}

// A face-off picture, plain blue, with a lips lookup that turns every lip
// colour green.
const std::string& faceOffTemplate() {
    static const std::string dir = makeTemplate(
        "faceoff", {"--params",
                    R"({"lipsLut": "lips.png", "faceOffItemList": [{"featureType": 1,
                        "faceExchangeImage": "f.png", "blendAlpha": 1.0, "facePoints": )" +
                        maskPointsJson() + "}]}",
                    "--image", "f.png:800x1067", "--colour", "f.png:0,0,255,255", "--image",
                    "lips.png:512x512", "--colour", "lips.png:0,255,0,255"});
    return dir;
}

// A hand sticker, plain green, on every hand.
const std::array<uint8_t, 3> kGreenBgr = {0, 255, 0};
const std::string& handTemplate() {
    static const std::string dir =
        makeTemplate("hand", {"--params", R"({"itemList": [{"id": "h", "type": 4,
            "triggerType": 200, "frames": 1, "width": 60, "height": 60,
            "anchorPoint": [30, 30], "alignFacePoints": [0]}]})",
                              "--sequence", "h:1:12x12", "--colour", "h:0,255,0,255"});
    return dir;
}

// ---- measures ---------------------------------------------------------------

// Pixels within 8 of the colour, and their bounding box's centre.
struct ColourSpot {
    size_t count = 0;
    double cx = 0;
    double cy = 0;
};

ColourSpot findColour(const peers::Bytes& bgra, const std::array<uint8_t, 3>& colour) {
    ColourSpot spot;
    int x0 = kWidth, y0 = kHeight, x1 = -1, y1 = -1;
    for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
        bool near = true;
        for (int c = 0; c < 3; ++c)
            near = near && std::abs(int(bgra[i + size_t(c)]) - int(colour[size_t(c)])) <= 8;
        if (!near)
            continue;
        const int x = int(i / 4 % kWidth), y = int(i / 4 / kWidth);
        ++spot.count;
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    if (spot.count > 0) {
        spot.cx = (x0 + x1 + 1) / 2.0;
        spot.cy = (y0 + y1 + 1) / 2.0;
    }
    return spot;
}

// faceoff_measure.py over the picture, every measure in one run (loading
// OpenCV is what costs): for each, the numbers after each word of its line.
std::vector<std::vector<double>> measureEach(const peers::Bytes& bgra,
                                             const std::vector<std::vector<std::string>>& whats) {
    peers::TempDir dir;
    const std::string raw = dir.File("measured.raw");
    EXPECT_TRUE(peers::WriteFile(raw, bgra));
    std::vector<std::string> argv = {"/usr/bin/python3", MEASURE_SCRIPT, raw,
                                     std::to_string(kWidth), std::to_string(kHeight)};
    std::vector<std::vector<double>> results;
    std::string output;
    EXPECT_EQ(peers::RunMeasures(argv, whats, 60s, &results, &output), 0) << output;
    EXPECT_EQ(results.size(), whats.size()) << output;
    results.resize(whats.size());
    return results;
}

// A box of half-width `half` (of the face's width) around a point of the
// canonical face (x right, y down, the contour's ends a unit apart), as the
// stand-in places the face of face().
std::string faceBox(double ux, double uy, double half) {
    const double unit = kFaceSize * kWidth;
    const int cx = int(std::lround(0.5 * kWidth + ux * unit));
    const int cy = int(std::lround(0.5 * kHeight + uy * unit));
    const int h = std::max(1, int(half * unit));
    return std::to_string(cx - h) + "," + std::to_string(cy - h) + "," +
           std::to_string(cx + h + 1) + "," + std::to_string(cy + h + 1);
}

// Both cheeks between the nose and the outer cheek, and both outer cheeks.
const std::string kCheekA = faceBox(-0.24, 0.16, 0.04);
const std::string kCheekB = faceBox(0.24, 0.16, 0.04);
const std::string kOuterCheekA = faceBox(-0.37, 0.13, 0.04);
const std::string kOuterCheekB = faceBox(0.37, 0.13, 0.04);
const std::string kForehead = faceBox(0.0, -0.42, 0.04);
// The lower lip, below the mouth's line.
const std::string kLowerLip = faceBox(0.0, 0.33, 0.015);

// ---- runs -------------------------------------------------------------------

obs_data_t* filterSettings(const std::function<void(obs_data_t*)>& edit) {
    obs_data_t* s = obs_data_create();
    obs_data_set_int(s, "simplebeautytype_smooth_blur_strenth", 0);
    edit(s);
    return s;
}

// The pairs of a run of a few frames of the picture with the settings.
std::vector<FramePair> runCamera(const Picture& picture, uint64_t flags,
                                 const std::function<void(obs_data_t*)>& edit) {
    CameraSettings settings;
    settings.paths = {picture.path};
    settings.effect_flags = flags;
    settings.limit = 6;
    settings.fps = 10;
    GlimrFilterRun run;
    if (!RunGlimrFilter(
            settings,
            [&](obs_data_t* s) {
                obs_data_set_int(s, "simplebeautytype_smooth_blur_strenth", 0);
                edit(s);
            },
            &run))
        return {};
    return PairFrames(run);
}

class MotionFilter : public ::testing::Test {};

TEST_F(MotionFilter, StickerTemplateDrawsUntilMotionIsEmptiedAndThenFramesComeBackPlain) {
    ASSERT_FALSE(stickerTemplate().empty());
    for (const char* key : {"motion", "make_up_key"}) {
        SCOPED_TRACE(key);
        CameraSettings settings;
        settings.paths = {face().picture.path};
        settings.effect_flags = 1;
        settings.limit = 0;
        settings.fps = 20;
        obs_data_t* s = filterSettings([&](obs_data_t* d) {
            obs_data_set_string(d, key, "sticker");
            obs_data_set_string(d, "motion_path", stickerTemplate().c_str());
            obs_data_set_int(d, "make_up_value", 100);
        });
        const uint64_t from = core_harness_log_count();
        Camera camera(settings, "glimr_filter", s);
        obs_data_release(s);
        ASSERT_TRUE(core_test::WaitForLine(from, kGlimrInitDone));
        camera.Start();

        // The sticker: 240 template units of the 720-wide reference, its
        // top left corner at the position, the frame's middle.
        auto newest = [&camera] {
            std::vector<core_harness_probed_frame> returned = camera.Returned();
            peers::Bytes last =
                returned.empty() ? peers::Bytes() : core_test::Plane0(returned.back());
            core_test::FreeFrames(returned);
            return last;
        };
        ASSERT_TRUE(
            peers::WaitUntil([&] { return findColour(newest(), kMagentaBgr).count > 0; }, 30s))
            << "the sticker was drawn";
        const ColourSpot spot = findColour(newest(), kMagentaBgr);
        const double side = 240.0 / 720 * kWidth;
        EXPECT_NEAR(double(spot.count), side * side, 0.05 * side * side);
        EXPECT_NEAR(spot.cx, kWidth / 2.0 + side / 2, 1.0);
        EXPECT_NEAR(spot.cy, kHeight / 2.0 + side / 2, 1.0);

        // Emptied (the core applies the change on its next tick): from the
        // first frame that comes back plain on, every frame does.
        obs_data_t* off = filterSettings([&](obs_data_t* d) {
            obs_data_set_string(d, key, "");
            obs_data_set_string(d, "motion_path", stickerTemplate().c_str());
        });
        obs_source_update(camera.filter, off);
        obs_data_release(off);
        const uint64_t returnedBefore = core_harness_probe_count(camera.after);
        ASSERT_TRUE(peers::WaitUntil(
            [&] { return core_harness_probe_count(camera.after) > returnedBefore + 6; }, 30s));
        GlimrFilterRun run;
        run.given = camera.Given();
        run.returned = camera.Returned();
        bool plain = false;
        size_t plainFrames = 0;
        for (const FramePair& pair : PairFrames(run)) {
            const bool same = pair.returned == pair.given;
            if (plain) {
                EXPECT_TRUE(same) << "frame " << pair.number << " after the template was unloaded";
            } else if (!same) {
                EXPECT_GT(findColour(pair.returned, kMagentaBgr).count, 0u)
                    << "frame " << pair.number << " changed only by the sticker";
            }
            plain = plain || same;
            plainFrames += same ? 1 : 0;
        }
        EXPECT_GE(plainFrames, 4u);
    }
}

TEST_F(MotionFilter, FaceOffTemplateCoversTheFaceAtTheMakeUpValueAndItsLipsLookupFollows) {
    ASSERT_FALSE(faceOffTemplate().empty());
    struct Run {
        int value;
        std::vector<FramePair> pairs;
    } runs[] = {{100, {}}, {35, {}}, {0, {}}};
    for (Run& r : runs) {
        r.pairs = runCamera(face().picture, 1, [&](obs_data_t* s) {
            obs_data_set_string(s, "make_up_key", "faceoff");
            obs_data_set_string(s, "motion_path", faceOffTemplate().c_str());
            obs_data_set_int(s, "make_up_value", r.value);
        });
        ASSERT_FALSE(r.pairs.empty()) << r.value;
    }
    const peers::Bytes& given = runs[0].pairs.back().given;
    const peers::Bytes& full = runs[0].pairs.back().returned;

    // Each picture measured in one run: the covered spots' hues (and the
    // lips' on the full one), the change against the given frame over a
    // cheek and the lips.
    peers::TempDir dir;
    const std::string reference = dir.File("reference.raw");
    ASSERT_TRUE(peers::WriteFile(reference, given));
    const std::vector<std::string> covered = {kCheekA, kCheekB, kOuterCheekA, kOuterCheekB,
                                              kForehead};
    const std::vector<std::string> moved = {kCheekA, kLowerLip};
    std::vector<std::vector<std::string>> hues, changes;
    for (const std::string& box : covered)
        hues.push_back({"hue", box});
    for (const std::string& box : moved)
        changes.push_back({"change", reference, box});
    std::vector<std::vector<std::string>> ofFull = hues;
    ofFull.push_back({"hue", kLowerLip});
    ofFull.insert(ofFull.end(), changes.begin(), changes.end());
    const std::vector<std::vector<double>> before = measureEach(given, hues);
    const std::vector<std::vector<double>> after = measureEach(full, ofFull);

    // At 100 the cheeks and the forehead take the picture's blue.
    for (size_t i = 0; i < covered.size(); ++i) {
        SCOPED_TRACE(covered[i]);
        ASSERT_EQ(before[i].size(), 2u);
        ASSERT_EQ(after[i].size(), 2u);
        EXPECT_GT(std::fabs(before[i][0] - 240), 60) << "the skin is not blue already";
        EXPECT_NEAR(after[i][0], 240, 10);
        EXPECT_GT(after[i][1], 0.5) << "saturation";
    }
    // The lips are kept from the picture and coloured through the lookup.
    const std::vector<double>& lips = after[covered.size()];
    ASSERT_EQ(lips.size(), 2u);
    EXPECT_NEAR(lips[0], 120, 20) << "green lips";

    // At 35 both move by about 0.35 of the way.
    const std::vector<std::vector<double>> ofThird =
        measureEach(runs[1].pairs.back().returned, changes);
    for (size_t i = 0; i < moved.size(); ++i) {
        SCOPED_TRACE(moved[i]);
        const std::vector<double>& whole = after[covered.size() + 1 + i];
        ASSERT_EQ(whole.size(), 1u);
        ASSERT_EQ(ofThird[i].size(), 1u);
        ASSERT_GT(whole[0], 40);
        EXPECT_NEAR(ofThird[i][0] / whole[0], 0.35, 0.08);
    }
    // At 0 nothing changes.
    for (const FramePair& pair : runs[2].pairs)
        EXPECT_TRUE(pair.returned == pair.given) << "frame " << pair.number;
}

// The face report's gesture result while it is valid: its box in the
// picture's fractions and its label.
bool peekGesture(const char*, const char* data, int, int, int, int, char* text, size_t size) {
    const auto* faces = reinterpret_cast<const glimr_ai_face_report*>(data);
    if (faces == nullptr)
        return false;
    const auto* hand = static_cast<const grimg::HandGestureResult*>(faces->gesture);
    if (hand == nullptr || !(hand->pictureWidth > 0) || !(hand->pictureHeight > 0)) {
        snprintf(text, size, "no gesture");
        return true;
    }
    snprintf(text, size, "valid %d box %.3f %.3f %.3f %.3f", hand->valid,
             double(hand->boxX / hand->pictureWidth), double(hand->boxY / hand->pictureHeight),
             double(hand->boxWidth / hand->pictureWidth),
             double(hand->boxHeight / hand->pictureHeight));
    return true;
}

TEST_F(MotionFilter, HandTemplateDrawsOnTheStandInsHandAndTheFaceReportCarriesTheGesture) {
    ASSERT_FALSE(handTemplate().empty());
    peers::TempDir engine;
    ASSERT_TRUE(peers::WriteKmnConfig(engine.path(), "gesture=ok score=1 rect=0.2,0.2,0.3,0.3\n"));
    setenv("PAVOK_KMN_DIR", engine.path().c_str(), 1);
    core_harness_set_report_peek("glimr_source_ai_face", peekGesture);
    const uint64_t reportsFrom = core_harness_report_count();

    CameraSettings settings;
    settings.paths = {darkPicture().path};
    settings.effect_flags = 1 | 16;
    settings.limit = 0;
    settings.fps = 20;
    obs_data_t* s = filterSettings([&](obs_data_t* d) {
        obs_data_set_string(d, "handgesture", "hand");
        obs_data_set_string(d, "handgesture_path", handTemplate().c_str());
    });
    const uint64_t from = core_harness_log_count();
    auto camera = std::make_unique<Camera>(settings, "glimr_filter", s);
    obs_data_release(s);
    ASSERT_TRUE(core_test::WaitForLine(from, kGlimrInitDone));
    camera->Start();
    auto newest = [&camera] {
        std::vector<core_harness_probed_frame> returned = camera->Returned();
        peers::Bytes last = returned.empty() ? peers::Bytes() : core_test::Plane0(returned.back());
        core_test::FreeFrames(returned);
        return last;
    };
    const bool drawn =
        peers::WaitUntil([&] { return findColour(newest(), kGreenBgr).count > 0; }, 30s);
    const ColourSpot spot = findColour(newest(), kGreenBgr);
    camera.reset();
    unsetenv("PAVOK_KMN_DIR");
    ASSERT_TRUE(drawn) << "the hand sticker was drawn";

    // The script's box centre, (0.35, 0.35) of the frame.
    EXPECT_NEAR(spot.cx, 168, 3);
    EXPECT_NEAR(spot.cy, 126, 3);
    const std::vector<core_harness_report> reports =
        core_test::ReportsSince(reportsFrom, "glimr_source_ai_face");
    ASSERT_FALSE(reports.empty());
    EXPECT_STREQ(reports.back().text, "valid 1 box 0.200 0.200 0.300 0.300");
}

}  // namespace

int main(int argc, char** argv) {
    return RunGlimrFilterTests(argc, argv, kWidth, kHeight, [] {
        return peers::FaceTrackerScript().Step().Face(face().trackerKeys);
    });
}
