// The face-off program's pixels on OpenGL (EGL surfaceless, no display): a
// plain blue picture mapped onto a tracked face, upright or rolled, covers
// all of its skin but what the mask (the mouth or the eyes) and the nose
// image keep, and leaves everything beyond the face alone. Faces are make_face.py's pictures of the
// placements the tracker stand-in reports, measured with OpenCV (faceoff_measure.py).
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
const char kItemBgr[] = "255,0,0";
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
        items_ = item->faceOffItemList;
        faceOff_ = makeRenderer(0);
        ASSERT_TRUE(faceOff_->isLoaded());
    }
    // A renderer of the item with the mask the selector chooses.
    std::unique_ptr<motion::FaceOffRenderer> makeRenderer(int32_t maskSelector) {
        auto renderer = std::make_unique<motion::FaceOffRenderer>(
            &engine_, "faceoff" + std::to_string(maskSelector), "vs_motion_face_off",
            "fs_motion_face_off", maskSelector);
        EXPECT_TRUE(renderer->init());
        renderer->setItems(items_);
        return renderer;
    }
    void TearDown() override {
        if (faceOff_ != nullptr)
            faceOff_->release();
        faceOff_.reset();
        items_.clear();
        sticker_test::StickerTest::TearDown();
    }
    Picture frame() {
        return frame(sticker_test::plainPicture(kWidth, kHeight, kBackground[0], kBackground[1],
                                                kBackground[2]));
    }
    Picture frame(const Picture& in) { return frame(*faceOff_, in); }
    static Picture frame(motion::FaceOffRenderer& renderer, const Picture& in) {
        fusion::FrameBufferRef input(fusion::FrameBufferPool::getInstance()->obtain(
            kWidth, kHeight, bgfx::TextureFormat::BGRA8));
        input->updateTexture(in.bytes.data(), uint32_t(in.bytes.size()), kWidth, kHeight);
        renderer.setInput(input.get());
        renderer.setOutput(fusion::FrameBufferRef(fusion::FrameBufferPool::getInstance()->obtain(
            kWidth, kHeight, bgfx::TextureFormat::BGRA8)));
        renderer.render();
        Picture out{kWidth, kHeight, std::vector<uint8_t>(in.bytes.size())};
        bgfx::readTexture(renderer.getOutput()->getTexture(), out.bytes.data(), 0);
        bgfx::frame();
        renderer.setOutput(nullptr);
        renderer.setInput(nullptr);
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
        return measureSaved(save(picture, "measured.raw"), whats);
    }
    // As measureEach, over a saved picture; a measure may name another
    // ("of", path, ...).
    std::vector<std::vector<double>> measureSaved(
        const std::string& raw, const std::vector<std::vector<std::string>>& whats) {
        std::vector<std::string> argv = {"/usr/bin/python3", MEASURE_SCRIPT, raw,
                                         std::to_string(kWidth), std::to_string(kHeight)};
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

    // "x y" lines of points, written to a file of the test's folder.
    template <typename Points>
    std::string savePoints(const Points& points, size_t count, const std::string& name) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += std::to_string(points[i].x) + " " + std::to_string(points[i].y) + "\n";
        const std::string path = root_.File(name);
        EXPECT_TRUE(peers::WriteText(path, text));
        return path;
    }
    // A box of half-width `half` (of the face's width) around a pixel.
    static std::string boxAround(const face_test::FacePlacement& placement, double x, double y,
                                 double half) {
        const int h = std::max(1, int(half * placement.size * kWidth));
        const int cx = int(std::lround(x)), cy = int(std::lround(y));
        return std::to_string(cx - h) + "," + std::to_string(cy - h) + "," +
               std::to_string(cx + h + 1) + "," + std::to_string(cy + h + 1);
    }

    std::vector<std::shared_ptr<motion::FaceOffElement>> items_;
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
constexpr FaceSpot kCovered[] = {{"inner cheek A", -0.24, 0.16}, {"inner cheek B", 0.24, 0.16},
                                 {"outer cheek A", -0.37, 0.13}, {"outer cheek B", 0.37, 0.13},
                                 {"forehead", 0.0, -0.42},       {"chin", 0.0, 0.47}};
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
    // A cheek: between the contour and the nose side.
    const int cheekX = int((p[4].x + p[56].x) / 2);
    const int cheekY = int((p[4].y + p[56].y) / 2);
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
        const uint8_t* cheek = out.at(int((p[4].x + p[56].x) / 2), int((p[4].y + p[56].y) / 2));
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

// The two masks, each with the regions that it and the nose image leave to
// the face (as make_faceoff_resources.py draws them).
struct MaskCase {
    int32_t selector;
    const char* kept;
};
constexpr MaskCase kMasks[] = {{0, "nomouthgray+faceoffnose"},
                               {motion::FaceOffRenderer::kEyeMask, "noeyegray+faceoffnose"}};
// Degrees, clockwise on screen.
constexpr double kRolls[] = {0, 15, -15, 30, -30};
// Pixels of the edges left out of the count: the skin's outline and the
// kept regions are drawn anti-aliased, a pixel wide, and make_face.py
// centres pixel i on the tracker's coordinate i where the renderer's
// device coordinates span i..i+1, half a pixel further.
constexpr int kEdge = 2;

// Spots on a face from its point set 0, both inner cheeks (between the nose
// and the outer cheek) mirrored through the contour's and the nose's
// numbering, so that they turn with the face.
struct PointSpot {
    const char* name;
    double x;
    double y;
};
std::vector<PointSpot> innerSpots(const detector::FacePoint* p) {
    auto mean = [p](int a, int b, int c) {
        return std::pair<double, double>{(p[a].x + p[b].x + p[c].x) / 3.0,
                                         (p[a].y + p[b].y + p[c].y) / 3.0};
    };
    const auto cheekA = mean(2, 3, 57);
    const auto cheekB = mean(16, 15, 61);
    // Along the face's axis, from the chin (9) through the nose (64).
    const double ax = p[64].x - p[9].x, ay = p[64].y - p[9].y;
    return {{"inner cheek A", cheekA.first, cheekA.second},
            {"inner cheek B", cheekB.first, cheekB.second},
            {"forehead", p[64].x + 1.1 * ax, p[64].y + 1.1 * ay},
            {"chin", p[64].x - 0.82 * ax, p[64].y - 0.82 * ay}};
}

TEST_F(FaceOffPixels, PlainPictureCoversAllSkinButWhatTheMaskKeepsUprightAndRolled) {
    std::vector<std::unique_ptr<motion::FaceOffRenderer>> renderers;
    for (const MaskCase& mask : kMasks)
        renderers.push_back(makeRenderer(mask.selector));
    // Every picture is drawn and saved first, then measured in one run: per
    // roll the spots of the drawn face, per roll and mask the spots of the
    // result and its cover.
    struct Checked {
        std::string what;
        size_t spotsBefore;  // first measure of the drawn face's spots
        size_t spotsAfter;   // first of the result's spots, then its cover
    };
    std::vector<Checked> checked;
    std::vector<std::vector<std::string>> whats;
    std::vector<std::string> spotNames;
    for (double roll : kRolls) {
        const std::string tag = std::to_string(int(roll));
        face_test::FacePlacement placement;
        placement.size = 0.35;
        placement.roll = roll;
        const Picture in = facePicture({placement});
        const std::string reference = save(in, "in" + tag + ".raw");
        auto face = face_test::trackedFace(placement, kWidth, kHeight);
        const detector::FacePoint* p = face->getFirstFacePoints(detector::kPointSet95);
        ASSERT_NE(p, nullptr);
        const std::string points = savePoints(p, detector::kTrackerPoints, "points" + tag + ".txt");
        const std::string tracker = savePoints(face_test::trackerPoints(placement, kWidth, kHeight),
                                               detector::kTrackerPoints, "tracker" + tag + ".txt");
        std::vector<std::string> boxes;
        spotNames.clear();
        for (const PointSpot& spot : innerSpots(p)) {
            boxes.push_back(boxAround(placement, spot.x, spot.y, 0.03));
            spotNames.push_back(spot.name);
        }
        const size_t before = whats.size();
        for (const std::string& box : boxes)
            whats.push_back({"of", reference, "hue", box});
        for (size_t m = 0; m < std::size(kMasks); ++m) {
            renderers[m]->setFaces({face});
            const std::string out =
                save(frame(*renderers[m], in), "out" + tag + "_" + std::to_string(m) + ".raw");
            ASSERT_EQ(renderers[m]->sentPasses().size(), 1u);
            checked.push_back(
                {std::string(kMasks[m].kept) + " at roll " + tag, before, whats.size()});
            for (const std::string& box : boxes)
                whats.push_back({"of", out, "hue", box});
            whats.push_back({"of", out, "cover", reference, points, tracker, kMasks[m].kept,
                             std::to_string(kEdge), kItemBgr});
        }
    }
    for (auto& renderer : renderers)
        renderer->release();

    const std::vector<std::vector<double>> measured = measureSaved(root_.File("in0.raw"), whats);
    const double faceArea = 0.35 * kWidth * 0.35 * kWidth;
    for (const Checked& c : checked) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < spotNames.size(); ++i) {
            SCOPED_TRACE(spotNames[i]);
            const std::vector<double>& before = measured[c.spotsBefore + i];
            ASSERT_EQ(before.size(), 2u);
            EXPECT_GT(std::fabs(before[0] - kItemHue), 60) << "the skin is not blue already";
            expectItemHue(measured[c.spotsAfter + i], whats[c.spotsAfter + i].back());
        }
        const std::vector<double>& cover = measured[c.spotsAfter + spotNames.size()];
        ASSERT_EQ(cover.size(), 3u);
        EXPECT_EQ(cover[0], 0) << "pixels inside the face without the picture, of " << cover[1];
        EXPECT_GT(cover[1], 0.5 * faceArea) << "the covered region is most of the face";
        EXPECT_EQ(cover[2], 0) << "pixels changed beyond the face";
    }
}

TEST_F(FaceOffPixels, MasksAreOneWhiteSkinCutOnlyByTheFeaturesTheyKeep) {
    // No stray line or speck: one white region, one black hole per kept
    // feature, none of them small.
    const struct {
        const char* name;
        double holes;
    } masks[] = {{"nomouthgray", 1}, {"noeyegray", 2}};
    std::vector<std::vector<std::string>> whats;
    for (const auto& mask : masks)
        whats.push_back({"regions", std::string(GLIMR_TEST_RESOURCES) + "/FilterResource/faceoff/" +
                                        mask.name + ".png"});
    const std::vector<std::vector<double>> measured = measureEach(frame(), whats);
    for (size_t i = 0; i < std::size(masks); ++i) {
        SCOPED_TRACE(masks[i].name);
        ASSERT_EQ(measured[i].size(), 3u);
        EXPECT_EQ(measured[i][0], 1) << "white regions";
        EXPECT_EQ(measured[i][1], masks[i].holes) << "black holes";
        EXPECT_GT(measured[i][2], 1000) << "pixels in the smallest region";
    }
}

}  // namespace
