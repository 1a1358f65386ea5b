// The manager on OpenGL (Mesa, no display): parameters handed to the render
// thread with setBeautyParams are in force for a block posted right after
// them, as the picture read back inside that block shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "CoreTestSupport.h"
#include "Glimr.h"
#include "GlimrManager.h"

namespace {

using core_test::HostCallback;
using core_test::ShaderRoot;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// One frame through the core object, as a host's block makes it.
void frameOnCore(glimr::Glimr& core, std::vector<uint8_t>& picture) {
    core.update();
    core.setRawData(picture.data(), kWidth, kHeight, kImageFormatBGRA, 1, 0, false);
    core.setDisplaySize(kWidth, kHeight);
    core.render();
    core.requestOutput();
}

TEST(ManagerPixels, ABlockAfterSetBeautyParamsReadsBackWithTheNewParameters) {
    ShaderRoot root;
    HostCallback host;
    GlimrUserData userData;
    glimr::GlimrManager manager;
    manager.init(kRendererTypeOpenGL, kWidth, kHeight, true, &userData, &host);

    // B, G, R and a half-transparent alpha, in every pixel.
    std::vector<uint8_t> picture;
    for (int i = 0; i < kWidth * kHeight; ++i)
        picture.insert(picture.end(), {40, 90, 200, 128});

    struct Step {
        int segmentFeature;
        uint8_t alpha;
    } steps[] = {{1, 128}, {0, 255}, {1, 128}, {0, 255}};
    for (const Step& step : steps) {
        GlimrParams params;
        params.segmentValues[0] = step.segmentFeature;
        manager.setBeautyParams(params);
        manager.runBlockSync([&] { frameOnCore(*manager.getGlimrCore(), picture); });
        ASSERT_FALSE(host.shots.empty());
        const core_test::Shot& shot = host.shots.back();
        ASSERT_EQ(shot.bytes.size(), picture.size());
        bool colourKept = true;
        bool alphaAsExpected = true;
        for (size_t i = 0; i < shot.bytes.size(); i += 4) {
            colourKept = colourKept && shot.bytes[i] == 40 && shot.bytes[i + 1] == 90 &&
                         shot.bytes[i + 2] == 200;
            alphaAsExpected = alphaAsExpected && shot.bytes[i + 3] == step.alpha;
        }
        EXPECT_TRUE(colourKept) << "segment feature " << step.segmentFeature;
        EXPECT_TRUE(alphaAsExpected) << "segment feature " << step.segmentFeature << ": alpha "
                                     << int(shot.bytes[3]) << ", expected " << int(step.alpha);
    }
    EXPECT_EQ(host.shots.size(), 4u);
    EXPECT_TRUE(host.fatals.empty());
    manager.shutdown();
}

}  // namespace
