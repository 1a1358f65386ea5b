// The face sliders of the face-effects filter in a headless core: a camera
// plays faces drawn by make_face.py, the face tracker finds them in picture
// mode by their marker, and what comes back past the filter is measured
// with OpenCV (face_reshape_measure.py). The SDK's resources are ours, but
// for the tracker's configuration.
#include <core_harness.h>
#include <obs-module.h>
#include <obs.h>
#include <core_test_environment.hpp>
#include <core_test_rig.hpp>

#include <gtest/gtest.h>
#include <peers/facetracker.h>
#include <peers/files.h>
#include <peers/process.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "glimr_filter_main.hpp"
#include "glimr_filter_run.hpp"

namespace {

using core_test::CameraSettings;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kWideWidth = 400;
constexpr double kFaceSize = 0.3;
// Frames of the new size the filter holds back when a face was present.
constexpr size_t kHoldAfterResize = 8;
// Frames of the first size the filter is given before the size changes, and
// frames of the new size it hands on after those it holds back.
constexpr uint64_t kFramesBefore = 6;
constexpr uint64_t kFramesKeptAfter = 3;

struct Pictures {
    std::string face;      // kWidth x kHeight, with the tracker's marker
    std::string wideFace;  // kWideWidth x kHeight, with the marker
    std::string noFace;    // a drawn face without a marker: nothing tracked
    std::string wideNoFace;
    std::string faceLine;  // the tracker's line for the marked faces
};

// make_face.py's face at the picture's centre; with the marker there too.
std::string drawFace(const std::string& name, int width, bool marker, std::string* keys) {
    peers::TempDir& dir = peers::ScratchDir();
    const std::string png = dir.File(name + ".png");
    const std::string line = dir.File(name + ".txt");
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     FACETRACKER_TOOLS "/make_face.py",
                                     "--width",
                                     std::to_string(width),
                                     "--height",
                                     std::to_string(kHeight),
                                     "--size",
                                     std::to_string(kFaceSize),
                                     "--out",
                                     png,
                                     "--line",
                                     line};
    if (marker)
        argv.push_back("--marker");
    EXPECT_EQ(peers::Run(argv, std::chrono::seconds(60), peers::LogTo(dir.File(name + ".log"))), 0)
        << peers::ReadText(dir.File(name + ".log"));
    if (keys != nullptr) {
        std::string text = peers::ReadText(line);
        EXPECT_EQ(text.rfind("face ", 0), 0u) << text;
        *keys = text.substr(5, text.find_last_not_of("\n") - 4);
    }
    return png;
}

const Pictures& pictures() {
    static const Pictures p = [] {
        Pictures made;
        made.face = drawFace("face", kWidth, true, &made.faceLine);
        made.wideFace = drawFace("wide_face", kWideWidth, true, nullptr);
        made.noFace = drawFace("no_face", kWidth, false, nullptr);
        made.wideNoFace = drawFace("wide_no_face", kWideWidth, false, nullptr);
        return made;
    }();
    return p;
}

std::function<void(obs_data_t*)> bigEyes(int enlargeEye) {
    return [enlargeEye](obs_data_t* s) {
        obs_data_set_int(s, "simplebeautytype_smooth_blur_strenth", 0);
        obs_data_set_int(s, "facemeshtype_enlarge_eye", enlargeEye);
    };
}

void runCamera(const CameraSettings& settings, int enlargeEye, GlimrFilterRun* run) {
    ASSERT_TRUE(RunGlimrFilter(settings, bigEyes(enlargeEye), run));
}

// The camera plays `before` until the filter has been given kFramesBefore
// frames of it, then `after` (of width kWideWidth) until the filter has been
// given the changed frame, the kHoldAfterResize it may hold back and
// kFramesKeptAfter more. The switch and the end follow what reached the
// filter: the core passes over frames that wait while the one before is
// filtered, so frame numbers say nothing about what the filter saw.
void runSizeChange(const std::string& before, const std::string& after, GlimrFilterRun* run) {
    CameraSettings settings;
    settings.paths = {before};
    settings.limit = 0;
    settings.fps = 20;
    GlimrCamera camera(settings, bigEyes(100));
    ASSERT_TRUE(camera.Start());
    ASSERT_TRUE(camera.WaitForGiven(kFramesBefore));
    settings.paths = {after};
    camera.Update(settings);
    ASSERT_TRUE(camera.WaitForGiven(
        1 + kHoldAfterResize + kFramesKeptAfter,
        [](const core_harness_probed_frame& f) { return f.width == uint32_t(kWideWidth); }));
    camera.Take(run);
}

// The area of the eye whose points are t37..t44 (first 37) of the canonical
// face as make_face.py placed it.
int eyeArea(const std::vector<uint8_t>& bgra, int width, int first) {
    const auto placed = peers::PlaceCanonicalFace(0.5, 0.5, kFaceSize, 0, width, kHeight);
    double x = 0, y = 0;
    for (int i = first; i < first + 8; ++i) {
        x += placed[size_t(i)].x / 8;
        y += placed[size_t(i)].y / 8;
    }
    peers::TempDir& dir = peers::ScratchDir();
    const std::string raw = dir.File("measured.raw");
    EXPECT_TRUE(peers::WriteFile(raw, bgra));
    peers::ProcessOptions options;
    options.out = peers::Sink::File(dir.File("measure.txt"));
    options.err = peers::Sink::File(dir.File("measure.err"));
    EXPECT_EQ(peers::Run({"/usr/bin/python3", MEASURE_SCRIPT, raw, std::to_string(width),
                          std::to_string(kHeight), "eye", std::to_string(x), std::to_string(y)},
                         std::chrono::seconds(60), options),
              0)
        << peers::ReadText(dir.File("measure.err"));
    return std::stoi("0" + peers::ReadText(dir.File("measure.txt")));
}

// The numbers of the given frames the filter hands on: the first of each
// size is dropped, and after a change while a face was present the next
// kHoldAfterResize frames of the new size as well.
std::vector<uint64_t> expectedNumbers(const std::vector<core_harness_probed_frame>& given,
                                      const std::function<bool(uint32_t width)>& faceBefore) {
    std::vector<uint64_t> kept;
    uint32_t lastWidth = 0;
    size_t hold = 0;
    for (const auto& f : given) {
        if (f.width != lastWidth) {
            hold = lastWidth != 0 && faceBefore(lastWidth) ? kHoldAfterResize : 0;
            lastWidth = f.width;
            continue;
        }
        if (hold > 0) {
            --hold;
            continue;
        }
        kept.push_back(f.reserved);
    }
    return kept;
}

TEST(ReshapeFilter, TheBigEyesSliderEnlargesBothEyes) {
    CameraSettings settings;
    settings.paths = {pictures().face};
    settings.limit = 4;
    settings.fps = 10;
    GlimrFilterRun run;
    runCamera(settings, 100, &run);
    ASSERT_FALSE(run.returned.empty());
    const std::vector<uint8_t> given = core_test::Plane0(run.given.front());
    const std::vector<uint8_t> returned = core_test::Plane0(run.returned.back());
    ASSERT_EQ(given.size(), size_t(kWidth) * kHeight * 4);
    ASSERT_EQ(returned.size(), given.size());
    for (int eye : {37, 45}) {
        const int before = eyeArea(given, kWidth, eye);
        const int after = eyeArea(returned, kWidth, eye);
        ASSERT_GT(before, 30) << "eye t" << eye << " on the drawn face";
        EXPECT_GE(after * 100, before * 115) << "eye t" << eye << ": " << before << " -> " << after;
    }
}

TEST(ReshapeFilter, ASizeChangeWithAFaceDropsTheChangedFrameAndTheNextEight) {
    GlimrFilterRun run;
    ASSERT_NO_FATAL_FAILURE(runSizeChange(pictures().face, pictures().wideFace, &run));
    const std::vector<uint64_t> expected =
        expectedNumbers(run.given, [](uint32_t) { return true; });
    EXPECT_EQ(core_test::Numbers(run.returned), expected);
    EXPECT_LT(expected.size(), run.given.size() - kHoldAfterResize) << "frames were held back";
}

TEST(ReshapeFilter, ASizeChangeWithoutAFaceDropsOnlyTheChangedFrame) {
    GlimrFilterRun run;
    ASSERT_NO_FATAL_FAILURE(runSizeChange(pictures().noFace, pictures().wideNoFace, &run));
    EXPECT_EQ(core_test::Numbers(run.returned),
              expectedNumbers(run.given, [](uint32_t) { return false; }));
    // Nothing was tracked, so nothing was reshaped either.
    for (const auto& r : run.returned) {
        for (const auto& g : run.given) {
            if (g.reserved == r.reserved) {
                EXPECT_TRUE(core_test::Plane0(g) == core_test::Plane0(r)) << "frame " << r.reserved;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    return RunGlimrFilterTests(argc, argv, kWidth, kHeight, [] {
        return peers::FaceTrackerScript().Step().Face(pictures().faceLine);
    });
}
