// Sequence frames on OpenGL (EGL surfaceless, no display): the texture a
// frame request returns holds that frame's pixels as ffmpeg decodes the
// same file, in eager and lazy mode, and the generator's frame colours are
// what later tests rely on.
#include <gtest/gtest.h>
#include <peers/clip.h>

#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "MotionTemplates.h"
#include "SequenceStickerProvider.h"

namespace {

// Small frames keep readback cheap: 40 x 24 RGBA is 3840 bytes per frame.
constexpr int kWidth = 40;
constexpr int kHeight = 24;
constexpr int kFrames = 6;

// Reads mip 0 into a tightly packed RGBA buffer. The frame() call lets bgfx carry out the queued
// read before the buffer is returned.
std::vector<uint8_t> ReadBack(bgfx::TextureHandle texture) {
    std::vector<uint8_t> out(size_t(kWidth) * kHeight * 4);
    bgfx::readTexture(texture, out.data(), 0);
    bgfx::frame();
    return out;
}

class SequencePixels : public engine_test::EngineTest {
protected:
    void SetUp() override { start(bgfx::RendererType::OpenGL); }
    std::string Frames(const std::vector<std::string>& extra) {
        // Each call writes a new numbered folder, so earlier templates in the same test stay
        // intact.
        const std::string dir = root_.File("t" + std::to_string(count_++));
        // Worked: the sequence argument comes out as ab:6:40x24.
        std::vector<std::string> args = {"--params", "{}", "--sequence",
                                         "ab:" + std::to_string(kFrames) + ":" +
                                             std::to_string(kWidth) + "x" +
                                             std::to_string(kHeight)};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(motion_test::makeTemplate(dir, args));
        return dir + "/ab";
    }
    int count_ = 0;
};

TEST_F(SequencePixels, EachFrameRequestShowsThatFrameAsFfmpegDecodesIt) {
    const std::string dir = Frames({"--noise"});
    // Lazy value 0 loads eagerly and 1 lazily, and both must give the same pixels.
    for (int64_t lazyValue : {0, 1}) {
        motion::SequenceStickerProvider provider(dir, "ab", kFrames);
        provider.lazyLoadValue = lazyValue;
        provider.load();
        // The order jumps ahead, goes back and revisits frame 0, so frames are checked out of
        // order and after others have replaced them.
        for (int i : {0, 1, 2, 5, 3, 4, 0}) {
            const bgfx::TextureHandle texture = provider.getTexture(i);
            ASSERT_TRUE(bgfx::isValid(texture)) << lazyValue << " frame " << i;
            // The reference is ffmpeg's decode of the same file, so this check does not rely on
            // the generator's colours.
            const std::vector<uint8_t> expected =
                peers::DecodePicture(provider.framePath(i), "rgba");
            ASSERT_EQ(expected.size(), size_t(kWidth) * kHeight * 4);
            EXPECT_TRUE(ReadBack(texture) == expected) << lazyValue << " frame " << i;
        }
        provider.release();
    }
}

TEST_F(SequencePixels, GeneratedFramesHaveTheirDocumentedColours) {
    motion::SequenceStickerProvider provider(Frames({}), "ab", kFrames);
    provider.load();
    // Each frame is compared pixel by pixel with frameColour(i). A pixel counts as wrong if any of
    // its four channels differs.
    for (int i = 0; i < kFrames; ++i) {
        const std::vector<uint8_t> pixels = ReadBack(provider.getTexture(i));
        const auto colour = motion_test::frameColour(i);
        size_t wrong = 0;
        for (size_t p = 0; p < pixels.size(); p += 4)
            wrong += pixels[p] != colour[0] || pixels[p + 1] != colour[1] ||
                     pixels[p + 2] != colour[2] || pixels[p + 3] != colour[3];
        EXPECT_EQ(wrong, 0u) << "frame " << i;
    }
    provider.release();
}

}  // namespace
