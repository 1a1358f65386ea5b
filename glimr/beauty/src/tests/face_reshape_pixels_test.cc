// Face reshaping through the core object on OpenGL (Mesa, no display): a
// face drawn by make_face.py, found by the face tracker in picture mode,
// measured with OpenCV (face_reshape_measure.py) before and after.
#include <gtest/gtest.h>
#include <peers/facetracker.h>
#include <peers/files.h>
#include <peers/process.h>

#include <string>
#include <vector>

#include "CameraImageRecognizer.h"
#include "CoreTestSupport.h"
#include "FaceAnalyzingManager.h"
#include "FilterManager.h"

namespace {

using core_test::HostCallback;
using core_test::ShaderRoot;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// Fixture for whole-frame checks: SetUp draws a face picture and its tracker line with external
// tools, writes a scripted "picture" face tracker that reports that line, then starts the core on
// OpenGL; the models folder is written before init.
class ReshapeCore : public ::testing::Test {
protected:
    void SetUp() override {
        // The face and the tracker's line for it, found by its marker.
        const std::string png = dir_.File("face.png");
        const std::string raw = dir_.File("face.raw");
        const std::string line = dir_.File("face.txt");
        // make_face.py draws a face at size 0.3 with its marker, shifted by 0.05, and writes the
        // tracker's line for it; on a non-zero exit the log is printed with the failure.
        ASSERT_EQ(peers::Run({"/usr/bin/python3", FACETRACKER_TOOLS "/make_face.py", "--width",
                              std::to_string(kWidth), "--height", std::to_string(kHeight), "--size",
                              "0.3", "--marker", "--dy", "0.05", "--out", png, "--line", line},
                             std::chrono::seconds(60), peers::LogTo(dir_.File("make_face.log"))),
                  0)
            << peers::ReadText(dir_.File("make_face.log"));
        // ffmpeg turns the PNG into bare BGRA bytes, the layout later handed to setRawData as
        // kImageFormatBGRA.
        ASSERT_EQ(peers::Run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", png, "-f", "rawvideo",
                              "-pix_fmt", "bgra", raw},
                             std::chrono::seconds(60), peers::LogTo(dir_.File("ffmpeg.log"))),
                  0)
            << peers::ReadText(dir_.File("ffmpeg.log"));
        const peers::Bytes bytes = peers::ReadFile(raw);
        face_.assign(bytes.begin(), bytes.end());
        // A whole BGRA frame is width × height × 4 bytes, here 640 × 360 × 4 = 921600; anything
        // else means the conversion went wrong.
        ASSERT_EQ(face_.size(), size_t(kWidth) * kHeight * 4);
        std::string keys = peers::ReadText(line);
        // rfind with position 0 only matches at the start, so this checks the line begins with
        // "face ".
        ASSERT_EQ(keys.rfind("face ", 0), 0u) << keys;
        // Drops the "face " prefix and any trailing newlines: for "face ab\n" the last non-newline
        // index is 6, so substr(5, 2) gives "ab".
        keys = keys.substr(5, keys.find_last_not_of("\n") - 4);
        const std::string models = root_.File("heliq/face-tracker/models");
        ASSERT_TRUE(peers::MakeFolders(models));
        // The scripted tracker has one step that reports this face, so the core finds exactly the
        // drawn face in picture mode.
        peers::WriteFaceTracker(models, "picture", peers::FaceTrackerScript().Step().Face(keys));

        userData_.chainOptions = 2;
        // Set before init, so TearDown calls shutdown even when init reports failure.
        started_ = true;
        ASSERT_TRUE(core_.init(kRendererTypeOpenGL, kWidth, kHeight, &userData_, &host_));
    }
    void TearDown() override {
        if (started_)
            core_.shutdown();
    }
    // Runs one frame through the core and returns its single screenshot; returns an empty vector
    // after a failure if the host got any other number of shots, which is why callers assert the
    // result is not empty.
    std::vector<uint8_t> through(std::vector<uint8_t> picture) {
        // Cleared first so the count below sees only this frame's output.
        host_.shots.clear();
        core_.update();
        core_.setRawData(picture.data(), kWidth, kHeight, kImageFormatBGRA, 0, 0, false);
        core_.setDisplaySize(kWidth, kHeight);
        core_.render();
        core_.requestOutput();
        if (host_.shots.size() != 1) {
            ADD_FAILURE() << host_.shots.size() << " screen shots";
            return {};
        }
        return host_.shots[0].bytes;
    }
    // Point i of set 0 of the tracked face, in the picture's pixels.
    std::pair<double, double> point(int i) {
        // Tracker points are in the tracked image's own size; scaling by kWidth / w maps them to
        // picture pixels, e.g. x 100 in a 320-wide image becomes 200.
        const auto& faces = core_.filterManager()->recognizer()->getFaceList();
        if (faces.empty()) {
            ADD_FAILURE() << "no face tracked";
            return {0, 0};
        }
        float w = 0, h = 0;
        faces[0]->getFirstFaceImageSize(&w, &h);
        const detector::FacePoint* p = faces[0]->getFirstFacePoints(detector::kPointSet95);
        return {p[i].x * kWidth / w, p[i].y * kHeight / h};
    }
    // Writes the picture to a raw file and runs the measuring script with the size and the extra
    // words; the script's printed integer is the result.
    int measure(const std::vector<uint8_t>& picture, const std::vector<std::string>& what) {
        const std::string raw = dir_.File("measured.raw");
        EXPECT_TRUE(peers::WriteFile(raw, peers::Bytes(picture.begin(), picture.end())));
        std::vector<std::string> argv = {"/usr/bin/python3", MEASURE_SCRIPT, raw,
                                         std::to_string(kWidth), std::to_string(kHeight)};
        argv.insert(argv.end(), what.begin(), what.end());
        peers::ProcessOptions options;
        options.out = peers::Sink::File(dir_.File("measure.txt"));
        options.err = peers::Sink::File(dir_.File("measure.err"));
        EXPECT_EQ(peers::Run(argv, std::chrono::seconds(60), options), 0)
            << peers::ReadText(dir_.File("measure.err"));
        // The leading "0" makes empty output read as 0 instead of making stoi throw; "0" + "412"
        // still reads 412.
        return std::stoi("0" + peers::ReadText(dir_.File("measure.txt")));
    }
    // Measures the eye around tracked point centre, which is 43 or 53 in the tests.
    int eyeArea(const std::vector<uint8_t>& picture, int centre) {
        const auto [x, y] = point(centre);
        return measure(picture, {"eye", std::to_string(x), std::to_string(y)});
    }
    int cheekWidth(const std::vector<uint8_t>& picture) {
        // The measured row lies halfway between the heights of points 4 and 14.
        const double y = (point(4).second + point(14).second) / 2;
        return measure(picture, {"width", std::to_string(y)});
    }

    peers::TempDir dir_;
    ShaderRoot root_;
    HostCallback host_;
    GlimrUserData userData_;
    glimr::Glimr core_;
    std::vector<uint8_t> face_;
    bool started_ = false;
};

// At full eye strength each eye's measured area must grow by at least 15% and stay within three
// times its size.
TEST_F(ReshapeCore, BigEyesEnlargeEachEyeByAtLeastFifteenPercent) {
    core_.setFaceMeshStrength(kFaceMeshEnlargeEye, 1.0f);
    const std::vector<uint8_t> out = through(face_);
    ASSERT_FALSE(out.empty());
    for (int eye : {43, 53}) {
        const int before = eyeArea(face_, eye);
        const int after = eyeArea(out, eye);
        ASSERT_GT(before, 100) << "eye " << eye << " measured on the drawn face";
        // Integer comparison without division: a before of 400 needs an after of at least 460.
        EXPECT_GE(after * 100, before * 115) << "eye " << eye << ": " << before << " -> " << after;
        EXPECT_LE(after, before * 3) << "still an eye, not the whole face";
    }
}

TEST_F(ReshapeCore, FaceWidthNarrowsTheFaceAtCheekHeight) {
    core_.setFaceAdjustStrength(kFaceAdjustWidth, 1.0f);
    const std::vector<uint8_t> out = through(face_);
    ASSERT_FALSE(out.empty());
    const int before = cheekWidth(face_);
    const int after = cheekWidth(out);
    ASSERT_GT(before, 100);
    // The width must shrink by 3% to 30%: a before of 200 allows an after between 140 and 194.
    EXPECT_LE(after * 100, before * 97) << before << " -> " << after;
    EXPECT_GE(after * 100, before * 70) << "narrower, not gone";
    // The eyes stay where they were, give or take a pixel or two.
    for (int eye : {43, 53})
        EXPECT_NEAR(eyeArea(out, eye), eyeArea(face_, eye), eyeArea(face_, eye) * 0.1);
}

// Strengths at zero, and strengths switched on then back to zero, must leave the frame
// byte-identical; so must a picture with no face even when strengths are on.
TEST_F(ReshapeCore, EveryStrengthZeroOrNoFacePassesTheFrameByteForByte) {
    EXPECT_EQ(through(face_), face_) << "every strength 0";
    core_.setFaceMeshStrength(kFaceMeshEnlargeEye, 1.0f);
    core_.setFaceAdjustStrength(kFaceAdjustWidth, 1.0f);
    core_.setFaceMeshStrength(kFaceMeshEnlargeEye, 0.0f);
    core_.setFaceAdjustStrength(kFaceAdjustWidth, 0.0f);
    EXPECT_EQ(through(face_), face_) << "strengths set back to 0";

    // No marker, no face: with strengths on, the picture comes back as it was.
    std::vector<uint8_t> plain(face_.size());
    for (size_t i = 0; i < plain.size(); i += 4) {
        // A plain picture whose first byte cycles 0..199 per pixel with fixed other channels and
        // full alpha; it has no marker, so the tracker reports no face.
        plain[i] = uint8_t(i / 4 % 200), plain[i + 1] = 90, plain[i + 2] = 40, plain[i + 3] = 255;
    }
    core_.setFaceMeshStrength(kFaceMeshEnlargeEye, 1.0f);
    core_.setFaceAdjustStrength(kFaceAdjustWidth, 1.0f);
    // Ten frames is more than the nine empty frames after which the support tests show a lost
    // person is dropped.
    for (int i = 0; i < 10; ++i)
        through(plain);  // a person seen before fades out first
    EXPECT_EQ(through(plain), plain) << "strengths but no face";
}

}  // namespace
