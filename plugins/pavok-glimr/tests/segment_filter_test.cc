// Segmentation through the face-effects filter in a headless core: a camera
// carries the filter between two probes, the inference stand-in segments
// what stands out of a dark backdrop, and the frames the filter returns are
// measured with OpenCV (peers.segmentation) against the frames it was given.
// Flag word 6: the segment values come from the settings and segmentation
// runs, nothing else.
#include <core_harness.h>
#include <obs.h>
#include <core_test_rig.hpp>

#include <gtest/gtest.h>
#include <peers/clip.h>
#include <peers/files.h>
#include <peers/kmn.h>
#include <peers/process.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "glimr_filter_main.hpp"
#include "glimr_filter_run.hpp"

namespace {

using namespace std::chrono_literals;
using core_test::CameraSettings;

constexpr uint64_t kSegmentFlags = 6;

struct Box {
    int x0, y0, x1, y1;
    std::string text() const {
        return std::to_string(x0) + "," + std::to_string(y0) + "," + std::to_string(x1) + "," +
               std::to_string(y1);
    }
};

// An ffmpeg expression: `inside` within the box, `outside` elsewhere.
std::string boxExpression(const Box& box, const std::string& inside, const std::string& outside) {
    return "if(between(X," + std::to_string(box.x0) + "," + std::to_string(box.x1 - 1) +
           ")*between(Y," + std::to_string(box.y0) + "," + std::to_string(box.y1 - 1) + ")," +
           inside + "," + outside + ")";
}

// A PNG of the size: a box of `inside` colour over `outside`, each an
// (r, g, b) expression triple.
std::string makePicture(const std::string& name, int width, int height, const Box& box,
                        const std::string (&inside)[3], const std::string (&outside)[3]) {
    const std::string path = peers::ScratchDir().File(name);
    const char* channels[3] = {"r", "g", "b"};
    std::string lavfi =
        "color=size=" + std::to_string(width) + "x" + std::to_string(height) + ",format=rgba,geq=";
    for (int c = 0; c < 3; ++c)
        lavfi += std::string(channels[c]) + "='" + boxExpression(box, inside[c], outside[c]) + "':";
    lavfi += "a=255";
    std::string errors;
    EXPECT_TRUE(peers::MakePng(lavfi, path, "rgba", &errors)) << errors;
    return path;
}

// The person: a bright checkerboard of 2-pixel squares in the box; the
// backdrop a dark one, within the stand-in's threshold of black.
std::string personPicture(int width, int height, const Box& box) {
    const std::string bright = "if(mod(floor(X/2)+floor(Y/2),2),220,120)";
    const std::string dark = "if(mod(floor(X/2)+floor(Y/2),2),24,0)";
    const std::string inside[3] = {bright, bright, bright};
    const std::string outside[3] = {dark, dark, dark};
    return makePicture("person-" + std::to_string(width) + "x" + std::to_string(height) + ".png",
                       width, height, box, inside, outside);
}

std::string plainBoxPicture(const std::string& name, int width, int height, const Box& box,
                            uint32_t boxRgb, uint32_t backdropRgb) {
    auto triple = [](uint32_t rgb, std::string(&out)[3]) {
        out[0] = std::to_string((rgb >> 16) & 0xff);
        out[1] = std::to_string((rgb >> 8) & 0xff);
        out[2] = std::to_string(rgb & 0xff);
    };
    std::string inside[3];
    std::string outside[3];
    triple(boxRgb, inside);
    triple(backdropRgb, outside);
    return makePicture(name, width, height, box, inside, outside);
}

// The last frame the filter returned with the frame it was given for it.
// The last returned frame with the frame it was made from.
bool lastPair(const std::string& picture, const std::function<void(obs_data_t*)>& edit,
              FramePair* pair) {
    CameraSettings settings;
    settings.paths = {picture};
    settings.effect_flags = kSegmentFlags;
    settings.limit = 6;
    settings.fps = 10;
    GlimrFilterRun run;
    const bool ran = RunGlimrFilter(
        settings,
        [&edit](obs_data_t* glimr) {
            obs_data_set_int(glimr, "simplebeautytype_smooth_blur_strenth", 0);
            edit(glimr);
        },
        &run);
    if (!ran)
        return false;
    const std::vector<FramePair> pairs = PairFrames(run);
    const bool found = !pairs.empty() && pairs.back().number == run.returned.back().reserved;
    EXPECT_TRUE(found) << "no returned frame with its given one";
    if (found)
        *pair = pairs.back();
    return found;
}

// What peers.segmentation measures of the pair, by name.
std::map<std::string, std::string> measure(const FramePair& pair, int width, int height,
                                           const std::vector<std::string>& person) {
    peers::TempDir dir;
    const std::string given = dir.File("given.bgra");
    const std::string returned = dir.File("returned.bgra");
    EXPECT_TRUE(peers::WriteFile(given, pair.given));
    EXPECT_TRUE(peers::WriteFile(returned, pair.returned));
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     "-m",
                                     "peers.segmentation",
                                     returned,
                                     given,
                                     "--size",
                                     std::to_string(width) + "x" + std::to_string(height)};
    argv.insert(argv.end(), person.begin(), person.end());
    peers::Process python(argv, peers::Collect());
    std::map<std::string, std::string> figures;
    if (python.Wait(60s) != 0) {
        ADD_FAILURE() << "peers.segmentation: " << python.output();
        return figures;
    }
    // The figures go to the test's output, for a reader of a failure.
    std::printf("peers.segmentation: %s", python.output().c_str());
    std::istringstream words(python.output());
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals != std::string::npos)
            figures[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return figures;
}

double number(const std::map<std::string, std::string>& figures, const std::string& name) {
    auto it = figures.find(name);
    if (it == figures.end()) {
        ADD_FAILURE() << "no figure " << name;
        return -1;
    }
    return std::stod(it->second);
}

class SegmentFilter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peers::WriteKmnConfig(engine_.path(), "segment=picture\n"));
        setenv("PAVOK_KMN_DIR", engine_.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("PAVOK_KMN_DIR"); }

private:
    peers::TempDir engine_;
};

std::function<void(obs_data_t*)> segmentSettings(int feature, int mode, int colorKey = 0x00ff00) {
    return [=](obs_data_t* s) {
        obs_data_set_int(s, "segment_feature", feature);
        obs_data_set_int(s, "segment_mode", mode);
        obs_data_set_int(s, "similiarity", 400);
        obs_data_set_int(s, "color_key", colorKey);
    };
}

TEST_F(SegmentFilter, FeatureOneKeepsThePersonAndMakesTheBackdropTransparent) {
    const Box box = {400, 160, 880, 600};
    FramePair pair;
    ASSERT_TRUE(lastPair(personPicture(1280, 720, box), segmentSettings(1, 1), &pair));
    const auto figures = measure(pair, 1280, 720, {"--picture-mask"});
    EXPECT_GE(number(figures, "iou"), 0.9);
    EXPECT_GE(number(figures, "inside_alpha_min"), 200);
    EXPECT_LE(number(figures, "outside_alpha_max"), 55);
    EXPECT_LE(number(figures, "inside_colour_error"), 2);
}

TEST_F(SegmentFilter, FeatureTwoPutsTheBackgroundForTheFramesShapeBehindThePerson) {
    struct Case {
        int width, height;
        Box box;
        const char* bgr;  // the plain colour of the background picture
    } cases[] = {
        {1280, 720, {400, 160, 880, 600}, "168,120,24"},  // "_16x9"
        {640, 480, {200, 120, 440, 400}, "120,64,168"},   // "_4x3"
    };
    // Each size in a run of its own: the filter picks the background when
    // it applies the settings again, not when the frame size changes.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        FramePair pair;
        ASSERT_TRUE(
            lastPair(personPicture(c.width, c.height, c.box), segmentSettings(2, 1), &pair));
        const auto figures = measure(pair, c.width, c.height, {"--picture-mask"});
        ASSERT_NE(figures.count("outside_bgr"), 0u);
        int bgr[3];
        ASSERT_EQ(
            std::sscanf(figures.at("outside_bgr").c_str(), "%d,%d,%d", &bgr[0], &bgr[1], &bgr[2]),
            3);
        int expected[3];
        ASSERT_EQ(std::sscanf(c.bgr, "%d,%d,%d", &expected[0], &expected[1], &expected[2]), 3);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(bgr[i], expected[i], 3) << "channel " << i;
        EXPECT_LE(number(figures, "outside_colour_spread"), 3);
        EXPECT_LE(number(figures, "inside_colour_error"), 2);
    }
}

TEST_F(SegmentFilter, FeatureThreeBlursTheBackdropAndKeepsThePersonSharp) {
    const Box box = {400, 160, 880, 600};
    FramePair pair;
    ASSERT_TRUE(lastPair(personPicture(1280, 720, box), segmentSettings(3, 1), &pair));
    const auto figures = measure(pair, 1280, 720, {"--picture-mask"});
    const double outsideGiven = number(figures, "outside_lap_given");
    const double insideGiven = number(figures, "inside_lap_given");
    ASSERT_GT(outsideGiven, 10.0) << "the backdrop has detail to lose";
    EXPECT_LE(number(figures, "outside_lap_returned"), 0.5 * outsideGiven);
    EXPECT_NEAR(number(figures, "inside_lap_returned"), insideGiven, 0.1 * insideGiven);
}

TEST_F(SegmentFilter, ColourKeyRemovesTheKeyColourAndKeepsTheBox) {
    const Box box = {80, 40, 240, 140};
    struct Case {
        const char* what;
        int key;
        uint32_t backdrop;
        uint32_t box;
    } cases[] = {
        {"green", 0x00ff00, 0x00ff00, 0xd02020},
        {"magenta", 0xff00ff, 0xff00ff, 0x20c040},
        {"orange", 0xff9900, 0xff9900, 0x2040e0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string picture = plainBoxPicture(std::string("key-") + c.what + ".png", 320, 180,
                                                    box, c.box, c.backdrop);
        FramePair pair;
        ASSERT_TRUE(lastPair(picture, segmentSettings(1, 2, c.key), &pair));
        const auto figures = measure(pair, 320, 180, {"--box", box.text(), "--margin", "4"});
        EXPECT_LE(number(figures, "outside_alpha_max"), 55);
        EXPECT_GE(number(figures, "inside_alpha_min"), 200);
    }
}

}  // namespace

int main(int argc, char** argv) {
    return RunGlimrFilterTests(argc, argv, 64, 48);
}
