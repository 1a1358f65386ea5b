// Segmentation and gestures through the threaded manager on the recording
// back end, with both results read inside each block as the filter
// plug-in's report reads them, and the host's thread waiting for the
// blocks. Labelled for ThreadSanitizer: "kmn_thread" writes records of its
// own, the render thread takes them over inside the wait, and the reader
// sees only those.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "CameraImageRecognizer.h"
#include "CoreTestSupport.h"
#include "Glimr.h"
#include "GlimrManager.h"
#include "kmn_script.h"
#include "peers/files.h"

namespace {

using core_test::HostCallback;
using core_test::ShaderRoot;

constexpr int kWidth = 320;
constexpr int kHeight = 180;

TEST(ManagerRecognition, ResultsReadInEachBlockRaceWithNothing) {
    unsetenv("PAVOK_KMN_DIR");
    ShaderRoot root;
    ASSERT_TRUE(peers::MakeFolders(root.File("kmn/hand")));
    ASSERT_TRUE(peers::MakeFolders(root.File("kmn/humansegment")));
    ASSERT_TRUE(peers::WriteText(root.File("kmn/humansegment/model"), "m"));
    ASSERT_TRUE(peers::WriteText(root.File("kmn/hand/gesturerecognizor_model"), "m"));
    ASSERT_EQ(kmn_script_set("segment=picture\nhand=picture\ngesture=ok score=1 rect=0,0,0,0\n"),
              0);
    glimr_test::LogCapture log;
    HostCallback host;
    GlimrUserData userData;
    userData.featureFlags = 4 | 8;
    userData.detectInterval = 1;
    userData.gestureInterval = 1;
    userData.aiInputSize = 180;
    userData.detectScale = 1.0f;
    glimr::GlimrManager manager;
    manager.init(kRendererTypeNoop, kWidth, kHeight, true, &userData, &host);

    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4);
    std::vector<float> foreground;
    std::vector<float> handX;
    for (int n = 0; n < 30; ++n) {
        // A white square moving 4 pixels a frame on black.
        std::fill(picture.begin(), picture.end(), uint8_t(0));
        for (int y = 40; y < 80; ++y)
            std::fill_n(&picture[(size_t(y) * kWidth + 4 * n) * 4], 40 * 4, uint8_t(255));
        manager.runBlockSync([&] {
            std::shared_ptr<glimr::Glimr> core = manager.getGlimrCore();
            core->update();
            core->setRawData(picture.data(), kWidth, kHeight, kImageFormatBGRA, 0, 0, false);
            core->setDisplaySize(kWidth, kHeight);
            core->render();
            // The report: both records, inside the block.
            const grimg::HumanSegmentResult* mask = core->GetHumanSegmentResult();
            const grimg::HandGestureResult* hand = core->GetHandGesureResult();
            foreground.push_back(mask != nullptr
                                     ? std::accumulate(mask->mask.begin(), mask->mask.end(), 0.0f)
                                     : -1.0f);
            handX.push_back(hand != nullptr && hand->valid ? hand->boxX : -1.0f);
            core->requestOutput();
        });
    }
    manager.shutdown();
    kmn_script_reset();

    ASSERT_EQ(foreground.size(), 30u);
    for (size_t n = 0; n < foreground.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(foreground[n], 1600.0f) << "the frame's own square, segmented";
        // Segmentation on every frame collects each frame's own gesture.
        EXPECT_EQ(handX[n], float(4 * n));
    }
}

}  // namespace
