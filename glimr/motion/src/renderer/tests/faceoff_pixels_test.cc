// The face-off program's pixels on OpenGL (EGL surfaceless, no display): a
// plain blue picture mapped onto a tracked face covers the cheeks and the
// forehead, keeps the mouth through the mask and leaves everything outside
// the face mesh alone. Faces are make_face.py's pictures of the placements
// the tracker stand-in reports, measured with OpenCV (faceoff_measure.py).
#include <gtest/gtest.h>
#include <peers/files.h>
#include <peers/process.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "FaceAnalyzingManager.h"
#include "FaceOffRenderer.h"
#include "FaceShape.h"
#include "StickerTestSupport.h"
#include "TrackedFaceSupport.h"

namespace {

using sticker_test::Picture;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
const uint8_t kBackground[3] = {60, 110, 30};  // B, G, R
// The item's picture: plain blue.
constexpr double kItemHue = 240;
constexpr double kHueTolerance = 10;

std::string resourcePointsJson() {
    const std::string text = peers::ReadText(std::string(GLIMR_TEST_RESOURCES) +
                                             "/FilterResource/faceoff/nomouthgray.json");
    const size_t open = text.find('[');
    return text.substr(open, text.rfind(']') - open + 1);
}

class FaceOffPixels : public sticker_test::StickerTest {
protected:
    void SetUp() override {
        startKit(bgfx::RendererType::OpenGL, kWidth, kHeight);
        std::filesystem::create_symlink(std::string(GLIMR_TEST_RESOURCES) + "/FilterResource",
                                        root_.File("FilterResource"));
        auto item = load(R"({"faceOffItemList": [{"featureType": 1, "faceExchangeImage": "f.png",
            "blendAlpha": 1.0, "facePoints": )" +
                             resourcePointsJson() + "}]}",
                         {"--image", "f.png:800x1067", "--colour", "f.png:0,0,255,255"});
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(item->faceOffItemList.size(), 1u);
        faceOff_ = std::make_unique<motion::FaceOffRenderer>(
            &engine_, "faceoff", "vs_motion_face_off", "fs_motion_face_off", 0);
        ASSERT_TRUE(faceOff_->init());
        faceOff_->setItems(item->faceOffItemList);
    }
    void TearDown() override {
        if (faceOff_ != nullptr)
            faceOff_->release();
        faceOff_.reset();
        sticker_test::StickerTest::TearDown();
    }
    Picture frame() {
        return frame(sticker_test::plainPicture(kWidth, kHeight, kBackground[0], kBackground[1],
                                                kBackground[2]));
    }
    Picture frame(const Picture& in) {
        fusion::FrameBufferRef input(fusion::FrameBufferPool::getInstance()->obtain(
            kWidth, kHeight, bgfx::TextureFormat::BGRA8));
        input->updateTexture(in.bytes.data(), uint32_t(in.bytes.size()), kWidth, kHeight);
        faceOff_->setInput(input.get());
        faceOff_->setOutput(fusion::FrameBufferRef(fusion::FrameBufferPool::getInstance()->obtain(
            kWidth, kHeight, bgfx::TextureFormat::BGRA8)));
        faceOff_->render();
        Picture out{kWidth, kHeight, std::vector<uint8_t>(in.bytes.size())};
        bgfx::readTexture(faceOff_->getOutput()->getTexture(), out.bytes.data(), 0);
        bgfx::frame();
        faceOff_->setOutput(nullptr);
        faceOff_->setInput(nullptr);
        return out;
    }
    static bool isBackground(const uint8_t* p) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(int(p[c]) - int(kBackground[c])) > 2)
                return false;
        return true;
    }

    // make_face.py's picture of the placements, each face taken from its
    // own drawing: the one whose centre is nearest to a column.
    static Picture facePicture(const std::vector<face_test::FacePlacement>& placements) {
        std::vector<std::vector<uint8_t>> drawn;
        for (const auto& placement : placements)
            drawn.push_back(
                face_test::facePicture(FACETRACKER_TOOLS, placement, kWidth, kHeight, 0));
        Picture picture{kWidth, kHeight, std::vector<uint8_t>(size_t(kWidth) * kHeight * 4)};
        for (const auto& one : drawn)
            if (one.size() != picture.bytes.size())
                return picture;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                size_t nearest = 0;
                for (size_t i = 1; i < placements.size(); ++i)
                    if (std::fabs(placements[i].cx * kWidth - x) <
                        std::fabs(placements[nearest].cx * kWidth - x))
                        nearest = i;
                const size_t at = (size_t(y) * kWidth + size_t(x)) * 4;
                std::copy_n(&drawn[nearest][at], 4, &picture.bytes[at]);
            }
        }
        return picture;
    }
    std::string save(const Picture& picture, const std::string& name) {
        const std::string path = root_.File(name);
        EXPECT_TRUE(peers::WriteFile(path, picture.bytes));
        return path;
    }
    // The last pass's triangles in pixels, for the measure's mesh.
    std::string saveMesh() {
        std::string text;
        const float* v = faceOff_->vertices();
        for (int i = 0; i < motion::kFaceOffVertexCount;
             ++i, v += motion::FaceOffRenderer::kVertexStride) {
            char line[64];
            std::snprintf(line, sizeof line, "%.3f %.3f\n", (v[0] + 1.0) / 2.0 * kWidth,
                          (1.0 - v[1]) / 2.0 * kHeight);
            text += line;
        }
        const std::string path = root_.File("mesh.txt");
        EXPECT_TRUE(peers::WriteText(path, text));
        return path;
    }
    // faceoff_measure.py over the picture, every measure in one run: for
    // each, the numbers after each word of its line ("hue 240.0 saturation
    // 0.9" gives {240, 0.9}).
    std::vector<std::vector<double>> measureEach(
        const Picture& picture, const std::vector<std::vector<std::string>>& whats) {
        std::vector<std::string> argv = {"/usr/bin/python3", MEASURE_SCRIPT,
                                         save(picture, "measured.raw"), std::to_string(kWidth),
                                         std::to_string(kHeight)};
        std::vector<std::vector<double>> results;
        std::string output;
        EXPECT_EQ(peers::RunMeasures(argv, whats, std::chrono::seconds(60), &results, &output), 0)
            << output;
        EXPECT_EQ(results.size(), whats.size()) << output;
        results.resize(whats.size());
        return results;
    }
    std::vector<double> measure(const Picture& picture, std::vector<std::string> what) {
        return measureEach(picture, {what})[0];
    }
    // A box of half-width `half` (in units of the face's width) around a
    // point of the canonical face (x right, y down, contour ends a unit
    // apart).
    static std::string faceBox(const face_test::FacePlacement& placement, double ux, double uy,
                               double half) {
        const double unit = placement.size * kWidth;
        const int cx = int(std::lround(placement.cx * kWidth + ux * unit));
        const int cy = int(std::lround(placement.cy * kHeight + uy * unit));
        const int h = std::max(1, int(half * unit));
        return std::to_string(cx - h) + "," + std::to_string(cy - h) + "," +
               std::to_string(cx + h + 1) + "," + std::to_string(cy + h + 1);
    }
    // Blue within the tolerance and clearly coloured: a "hue" measure's
    // numbers.
    static void expectItemHue(const std::vector<double>& hue, const std::string& box) {
        ASSERT_EQ(hue.size(), 2u);
        EXPECT_NEAR(hue[0], kItemHue, kHueTolerance) << "box " << box;
        EXPECT_GT(hue[1], 0.5) << "saturation over " << box;
    }

    std::unique_ptr<motion::FaceOffRenderer> faceOff_;
};

// Where on the canonical face (x right, y down, unit width) the picture
// must show: the cheeks between the contour and the nose sides, the
// forehead above the brows, the middle of the lips.
struct FaceSpot {
    const char* name;
    double x;
    double y;
};
// The cheeks are taken near the contour: nearer the nose the face-off mesh
// reads the mask where its layout folds over the margin, which the masks
// leave black on both sides.
constexpr FaceSpot kCovered[] = {
    {"cheek A", -0.37, 0.13}, {"cheek B", 0.37, 0.13}, {"forehead", 0.0, -0.42}};
constexpr FaceSpot kMouth = {"mouth", 0.0, 0.30};
constexpr double kSpotHalf = 0.04;

TEST_F(FaceOffPixels, PictureCoversTheCheeksKeepsTheMouthAndLeavesTheRestAlone) {
    face_test::FacePlacement placement;
    placement.size = 0.35;
    auto face = face_test::trackedFace(placement, kWidth, kHeight);
    faceOff_->setFaces({face});
    const Picture out = frame();
    ASSERT_EQ(faceOff_->sentPasses().size(), 1u);

    const detector::FacePoint* p = face->getFirstFacePoints(detector::kPointSet95);
    // A cheek: between the contour and the nose side, nearer the contour.
    const int cheekX = int(p[2].x + 0.3 * (p[56].x - p[2].x));
    const int cheekY = int(p[2].y + 0.3 * (p[56].y - p[2].y));
    const uint8_t* cheek = out.at(cheekX, cheekY);
    EXPECT_GT(int(cheek[0]), int(cheek[2]) + 100)
        << "the cheek turns blue: B " << int(cheek[0]) << " R " << int(cheek[2]);
    // The mouth's middle keeps the picture's own colour.
    const int mouthX = int((p[65].x + p[66].x) / 2);
    const int mouthY = int((p[65].y + p[66].y) / 2);
    EXPECT_TRUE(isBackground(out.at(mouthX, mouthY)));
    // Far outside the face mesh nothing changes.
    for (const auto& corner : {std::pair<int, int>{2, 2}, {kWidth - 3, kHeight - 3}})
        EXPECT_TRUE(isBackground(out.at(corner.first, corner.second)));

    // At template alpha 0 the frame is unchanged.
    faceOff_->setAlpha(0.0f);
    const Picture still = frame();
    EXPECT_TRUE(isBackground(still.at(cheekX, cheekY)));
}

TEST_F(FaceOffPixels, DrawnFaceTurnsBlueButForTheMouthAndNothingOutsideTheMeshChanges) {
    face_test::FacePlacement placement;
    placement.size = 0.35;
    const Picture in = facePicture({placement});
    faceOff_->setFaces({face_test::trackedFace(placement, kWidth, kHeight)});
    const Picture out = frame(in);
    ASSERT_EQ(faceOff_->sentPasses().size(), 1u);
    const std::string reference = save(in, "in.raw");

    std::vector<std::vector<std::string>> hues;
    for (const FaceSpot& spot : kCovered)
        hues.push_back({"hue", faceBox(placement, spot.x, spot.y, kSpotHalf)});
    // The covered spots, then the mouth and the mesh, of the frame.
    std::vector<std::vector<std::string>> ofOut = hues;
    ofOut.push_back({"change", reference, faceBox(placement, kMouth.x, kMouth.y, 0.02)});
    // Every changed pixel lies on the mesh (a pixel's slack for its edges).
    ofOut.push_back({"mesh", reference, saveMesh(), "1"});
    const std::vector<std::vector<double>> before = measureEach(in, hues);
    const std::vector<std::vector<double>> after = measureEach(out, ofOut);
    for (size_t i = 0; i < std::size(kCovered); ++i) {
        SCOPED_TRACE(kCovered[i].name);
        ASSERT_EQ(before[i].size(), 2u);
        EXPECT_GT(std::fabs(before[i][0] - kItemHue), 60) << "the drawn skin is not blue already";
        expectItemHue(after[i], hues[i][1]);
    }
    const std::vector<double>& mouth = after[std::size(kCovered)];
    ASSERT_EQ(mouth.size(), 1u);
    EXPECT_LT(mouth[0], 8) << "the lips keep their colour";

    const std::vector<double>& mesh = after[std::size(kCovered) + 1];
    ASSERT_EQ(mesh.size(), 2u);
    EXPECT_EQ(mesh[0], 0) << "pixels changed outside the mesh";
    EXPECT_GT(mesh[1], 0.25 * placement.size * kWidth * placement.size * kWidth);

    // At template alpha 0 no pixel changes.
    faceOff_->setAlpha(0.0f);
    const std::vector<double> still = measure(frame(in), {"mesh", reference, saveMesh(), "1"});
    EXPECT_EQ(still, (std::vector<double>{0, 0}));
}

TEST_F(FaceOffPixels, UprightFaceChangesBothSidesAlikeAndNothingBeyondTheSkin) {
    // The face's own axis is the picture's middle column.
    face_test::FacePlacement placement;
    placement.size = 0.35;
    faceOff_->setFaces({face_test::trackedFace(placement, kWidth, kHeight)});
    const Picture in =
        sticker_test::plainPicture(kWidth, kHeight, kBackground[0], kBackground[1], kBackground[2]);
    const Picture out = frame(in);
    ASSERT_EQ(faceOff_->sentPasses().size(), 1u);

    std::string points;
    for (const peers::TrackerPoint& t : face_test::trackerPoints(placement, kWidth, kHeight))
        points += std::to_string(t.x) + " " + std::to_string(t.y) + "\n";
    ASSERT_TRUE(peers::WriteText(root_.File("points.txt"), points));
    // Every pixel the picture reaches differs from the plain frame.
    const std::vector<double> sides =
        measure(out, {"face", save(in, "in.raw"), root_.File("points.txt"), FACETRACKER_TOOLS, "3",
                      std::to_string(kWidth / 2)});
    ASSERT_EQ(sides.size(), 3u);
    const double left = sides[0], right = sides[1];
    EXPECT_GT(left + right, 0.3 * placement.size * kWidth * placement.size * kWidth)
        << "the picture covers most of the face";
    EXPECT_LE(std::fabs(left - right), 0.1 * std::max(left, right))
        << "left " << left << " right " << right;
    EXPECT_EQ(sides[2], 0) << "pixels changed beyond the skin grown by 3 pixels";
}

TEST_F(FaceOffPixels, TwoFacesAreBothCovered) {
    std::vector<std::shared_ptr<glimr::FaceAnalyzingManager>> faces;
    for (double cx : {0.3, 0.7}) {
        face_test::FacePlacement placement;
        placement.cx = cx;
        placement.size = 0.2;
        faces.push_back(face_test::trackedFace(placement, kWidth, kHeight));
    }
    faceOff_->setFaces(faces);
    const Picture out = frame();
    ASSERT_EQ(faceOff_->sentPasses().size(), 2u);
    for (const auto& face : faces) {
        const detector::FacePoint* p = face->getFirstFacePoints(detector::kPointSet95);
        const uint8_t* cheek =
            out.at(int(p[2].x + 0.3 * (p[56].x - p[2].x)), int(p[2].y + 0.3 * (p[56].y - p[2].y)));
        EXPECT_GT(int(cheek[0]), int(cheek[2]) + 100)
            << "B " << int(cheek[0]) << " R " << int(cheek[2]);
    }
    EXPECT_TRUE(isBackground(out.at(kWidth / 2, 2)));
}

TEST_F(FaceOffPixels, TwoDrawnFacesBothTurnBlue) {
    std::vector<face_test::FacePlacement> placements(2);
    placements[0].cx = 0.3;
    placements[1].cx = 0.7;
    std::vector<std::shared_ptr<glimr::FaceAnalyzingManager>> faces;
    for (auto& placement : placements) {
        placement.size = 0.2;
        faces.push_back(face_test::trackedFace(placement, kWidth, kHeight));
    }
    faceOff_->setFaces(faces);
    const Picture out = frame(facePicture(placements));
    ASSERT_EQ(faceOff_->sentPasses().size(), 2u);
    std::vector<std::vector<std::string>> hues;
    std::vector<std::string> names;
    for (const auto& placement : placements) {
        for (const FaceSpot& spot : kCovered) {
            hues.push_back({"hue", faceBox(placement, spot.x, spot.y, kSpotHalf)});
            names.push_back(std::string(spot.name) + " of the face at " +
                            std::to_string(placement.cx));
        }
    }
    const std::vector<std::vector<double>> measured = measureEach(out, hues);
    for (size_t i = 0; i < hues.size(); ++i) {
        SCOPED_TRACE(names[i]);
        expectItemHue(measured[i], hues[i][1]);
    }
}

}  // namespace
