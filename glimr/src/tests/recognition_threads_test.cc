// The recogniser driven from a render thread of its own while another
// thread hands it blocks and waits for them, as the SDK's manager does;
// each block reads both result records as the filter plug-in's report
// does, and the host reads them between blocks. Run under
// ThreadSanitizer, this shows whether "kmn_thread", the render thread and
// the reader share anything unguarded.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "CameraImageRecognizer.h"
#include "GlimrResourceRoot.h"
#include "HandAnalyzing.h"
#include "ImagePrefixProcessor.h"
#include "kmn_script.h"
#include "peers/files.h"

namespace {

// A thread that runs one block at a time and lets its caller wait for it.
class RenderThread {
public:
    RenderThread() : thread_([this] { loop(); }) {}
    ~RenderThread() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void runBlockSync(std::function<void()> block) {
        std::unique_lock<std::mutex> guard(lock_);
        block_ = std::move(block);
        wake_.notify_all();
        done_.wait(guard, [this] { return !block_; });
    }

private:
    void loop() {
        pthread_setname_np(pthread_self(), "RenderThread");
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return quit_ || block_; });
            if (quit_)
                return;
            block_();
            block_ = nullptr;
            done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::function<void()> block_;
    bool quit_ = false;
    std::thread thread_;
};

TEST(RecognitionThreads, ResultsAreReadOnTheRenderThreadAndByTheHostWithoutARace) {
    unsetenv("PAVOK_KMN_DIR");
    peers::TempDir root;
    ASSERT_TRUE(peers::MakeFolders(root.File("kmn/hand")));
    ASSERT_TRUE(peers::MakeFolders(root.File("kmn/humansegment")));
    ASSERT_TRUE(peers::WriteText(root.File("kmn/humansegment/model"), "m"));
    ASSERT_TRUE(peers::WriteText(root.File("kmn/hand/gesturerecognizor_model"), "m"));
    ASSERT_EQ(kmn_script_set("segment=picture\nhand=picture\ngesture=ok score=1 rect=0,0,0,0\n"),
              0);
    glimr::setResourceRoot(root.path() + "/");

    GlimrUserData userData;
    userData.featureFlags = 4 | 8;
    std::unique_ptr<glimr::CameraImageRecognizer> recognizer;
    RenderThread render;
    render.runBlockSync([&] {
        recognizer = std::make_unique<glimr::CameraImageRecognizer>();
        recognizer->init(&userData);
    });

    constexpr int kWidth = 256;
    constexpr int kHeight = 144;
    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4, 0);
    float reportedForeground = 0;
    int reportedGestures = 0;
    for (int n = 0; n < 40; ++n) {
        // A white square that moves: both records change from frame to
        // frame.
        std::fill(picture.begin(), picture.end(), uint8_t(0));
        for (int y = 20; y < 60; ++y)
            std::fill_n(&picture[(size_t(y) * kWidth + 2 * n) * 4], 40 * 4, uint8_t(255));
        render.runBlockSync([&] {
            auto processor = recognizer->getImagePrefixProcessor();
            processor->setSource(picture.data(), kWidth, kHeight, grimg::kGRFormatBGRA);
            processor->process(1, grimg::kGRFormatNV12, true, 1.0f, 144);
            recognizer->postHandGesture();
            recognizer->Segment();
            recognizer->WaitComplete();
            // The report: both records, inside the block.
            const grimg::HumanSegmentResult* mask = recognizer->getHumanSegmentResult();
            const grimg::HandGestureResult* hand = recognizer->getHandGestureResult();
            reportedForeground += std::accumulate(mask->mask.begin(), mask->mask.end(), 0.0f);
            reportedGestures += hand->valid ? 1 : 0;
        });
        // The host between blocks.
        const grimg::HumanSegmentResult* mask = recognizer->getHumanSegmentResult();
        ASSERT_NE(mask, nullptr);
        EXPECT_EQ(mask->mask.size(), size_t(kWidth) * kHeight);
        EXPECT_TRUE(mask->hasForeground);
        EXPECT_EQ(recognizer->getHandGestureResult()->boxX, float(2 * n)) << "this frame's hand";
    }
    EXPECT_EQ(reportedForeground, 40.0f * 40 * 40);
    EXPECT_EQ(reportedGestures, 40);
    render.runBlockSync([&] {
        EXPECT_EQ(recognizer->getHandList().size(), 1u);
        recognizer.reset();
    });
    glimr::setResourceRoot("");
    kmn_script_reset();
}

}  // namespace
