// The face-off program's pixels on OpenGL (EGL surfaceless, no display): a
// plain picture mapped onto a tracked face covers the cheeks, keeps the
// mouth through the mask and leaves everything outside the face alone.
#include <gtest/gtest.h>
#include <peers/files.h>

#include <cstdlib>
#include <string>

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
        // The generator's frame 0 colour: R 17, G 101, B 211.
        auto item = load(R"({"faceOffItemList": [{"featureType": 1, "faceExchangeImage": "f.png",
            "blendAlpha": 1.0, "facePoints": )" +
                             resourcePointsJson() + "}]}",
                         {"--image", "f.png:800x1067"});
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
        const Picture in = sticker_test::plainPicture(kWidth, kHeight, kBackground[0],
                                                      kBackground[1], kBackground[2]);
        fusion::FrameBufferRef input(fusion::FrameBufferPool::getInstance()->obtain(
            kWidth, kHeight, bgfx::TextureFormat::BGRA8));
        input->updateTexture(in.bytes.data(), uint32_t(in.bytes.size()), kWidth, kHeight);
        faceOff_->setInput(input.get());
        faceOff_->setOutput(fusion::FrameBufferPool::getInstance()->obtain(
            kWidth, kHeight, bgfx::TextureFormat::BGRA8));
        faceOff_->render();
        Picture out{kWidth, kHeight, std::vector<uint8_t>(in.bytes.size())};
        bgfx::readTexture(faceOff_->getOutput()->getTexture(), out.bytes.data(), 0);
        bgfx::frame();
        fusion::FrameBufferRef(faceOff_->getOutput()).reset();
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

    std::unique_ptr<motion::FaceOffRenderer> faceOff_;
};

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

}  // namespace
