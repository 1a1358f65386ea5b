// The core object on the recording back end: which stages the root chain
// holds and in which order, the feature flags, and which recognition inputs
// each frame prepares (the skip rules).
#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CameraImageRecognizer.h"
#include "CoreTestSupport.h"
#include "FilterManager.h"
#include "ImagePrefixProcessor.h"

namespace {

using core_test::chainOrder;
using core_test::dumpLines;
using core_test::loggedDumpLines;
using core_test::ShaderRoot;
using Order = std::vector<std::string>;

// Every core in this file is built at 64 by 36. A BGRA picture buffer is therefore kWidth *
// kHeight * 4 = 9216 bytes.
constexpr int kWidth = 64;
constexpr int kHeight = 36;

// Members are destroyed in reverse order, so the core goes before userData (whose address it was
// given) and before the shader root it loads from.
class NoopCore : public ::testing::Test {
protected:
    void TearDown() override {
        if (started_)
            core.shutdown();
    }
    bool start(int options, int flags = 0, ImageFormat input = kImageFormatBGRA) {
        userData.chainOptions = options;
        userData.featureFlags = flags;
        userData.inputFormat = input;
        // This is set before init, so TearDown shuts the core down even when init failed.
        started_ = true;
        return core.init(kRendererTypeNoop, kWidth, kHeight, &userData, nullptr);
    }
    glimr::FilterManager& pipeline() { return *core.filterManager(); }
    glimr::RootRenderChain& chain() { return *pipeline().chain(); }

    ShaderRoot root;
    glimr_test::LogCapture log;
    GlimrUserData userData;
    glimr::Glimr core;

private:
    bool started_ = false;
};

// These rows show options 2, 4 and 8 selecting display, readTexture and mvpRenderer. Any feature
// flag adds waitAlign. readTexture appears only when option 4 and a flag are both set: options 14
// with flags 0 give just mvpRenderer and display. Input formats 0 and 5 use fs_simple, 2 uses
// fs_yuv2rgb and 3 uses fs_nv122rgb.
TEST(RootChain, HoldsTheStagesTheOptionsAndTheRecognitionNeedsAskFor) {
    ShaderRoot root;
    struct Case {
        int options;
        int flags;
        int inputFormat;
        Order order;
        const char* inputShader;
    } cases[] = {
        {0, 0, 0, {}, "fs_simple"},
        {0, 1, 2, {"waitAlign"}, "fs_yuv2rgb"},
        {2, 0, 3, {"display"}, "fs_nv122rgb"},
        {2, 8, 0, {"waitAlign", "display"}, "fs_simple"},
        {4, 0, 2, {}, "fs_yuv2rgb"},
        {4, 4, 0, {"readTexture", "waitAlign"}, "fs_simple"},
        {8, 0, 3, {"mvpRenderer"}, "fs_nv122rgb"},
        {8, 2, 2, {"mvpRenderer", "waitAlign"}, "fs_yuv2rgb"},
        {14, 0, 0, {"mvpRenderer", "display"}, "fs_simple"},
        {14, 1, 3, {"mvpRenderer", "readTexture", "waitAlign", "display"}, "fs_nv122rgb"},
        {14, 8, 2, {"mvpRenderer", "readTexture", "waitAlign", "display"}, "fs_yuv2rgb"},
        {14, 4, 5, {"mvpRenderer", "readTexture", "waitAlign", "display"}, "fs_simple"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("options " + std::to_string(c.options) + ", flags " + std::to_string(c.flags) +
                     ", input " + std::to_string(c.inputFormat));
        glimr_test::LogCapture log;
        GlimrUserData userData;
        userData.chainOptions = c.options;
        userData.featureFlags = c.flags;
        userData.inputFormat = ImageFormat(c.inputFormat);
        glimr::Glimr core;
        ASSERT_TRUE(core.init(kRendererTypeNoop, kWidth, kHeight, &userData, nullptr));
        glimr::RootRenderChain& chain = *core.filterManager()->chain();
        EXPECT_EQ(chainOrder(chain), c.order);
        // dumpGraph logs one arrow per link, so an empty or single-node chain logs no such lines.
        EXPECT_EQ(loggedDumpLines(log), dumpLines(c.order));
        EXPECT_EQ(chain.inputStage()->getFragmentShaderName(), c.inputShader);
        // init builds the chain completely, so no rebuild is pending afterwards.
        EXPECT_FALSE(chain.needUpdate());
        core.shutdown();
    }

    // Without user data: the plain input shader, no options, no flags.
    {
        glimr::FilterManager manager;
        ASSERT_TRUE(manager.initFusionEngine(kRendererTypeNoop, 0, kWidth, kHeight, 0x4000, nullptr,
                                             nullptr));
        // With null user data, the manager builds a chain with the plain input shader and no
        // stages, and creates a recogniser itself.
        manager.initChain(nullptr);
        EXPECT_EQ(manager.chain()->inputStage()->getFragmentShaderName(), "fs_simple");
        EXPECT_EQ(chainOrder(*manager.chain()), Order{});
        ASSERT_NE(manager.recognizer(), nullptr) << "a recogniser of its own";
        EXPECT_EQ(manager.recognizer()->detectorConfig()->trackerModelDir, "heliq/track/models");
        // Without user data there is no word to hold the flag, so hasFlag stays false and the
        // chain is not marked.
        manager.addFlag(1);
        EXPECT_FALSE(manager.hasFlag(1));
        EXPECT_FALSE(manager.chain()->needUpdate()) << "nothing changed";
    }
    // The frame-buffer pool is shared across the process, so it is emptied before checking that
    // the kit holds nothing. The kit is shut down after every core here has been shut down.
    fusion::FrameBufferPool::getInstance()->clear();
    EXPECT_TRUE(engine_test::kitHoldsNothing());
    bgfx::shutdown();
}

// An effect stage in its slot: switched on and off by the test, counting the
// times the chain gives back its buffers.
template <typename Base>
class ProbeStage : public Base {
public:
    // Forwards every constructor argument to the base, so one template wraps both a linked graph
    // and a simple renderer.
    template <typename... Args>
    explicit ProbeStage(Args&&... args) : Base(std::forward<Args>(args)...) {}
    // The chain reads this at update, so flipping `enabled` and then notifying is enough to add a
    // stage or drop it.
    bool isEnabled() override { return enabled; }
    // Counts each release, then delegates so the base still gives its buffers back.
    void release() override {
        ++releases;
        Base::release();
    }
    bool enabled = true;
    int releases = 0;
};
using ProbeGraph = ProbeStage<fusion::LinkedRenderGraph>;
using ProbeRenderer = ProbeStage<fusion::SimpleRenderer>;

TEST_F(NoopCore, EffectStagesTakeTheirFixedPlacesWhileActive) {
    ASSERT_TRUE(start(14));
    fusion::FusionEngine* engine = pipeline().engine().get();
    glimr::EffectStages& stages = chain().effects();
    auto graph = [&](const char* name) {
        auto stage = std::make_shared<ProbeGraph>(engine, name);
        return stage;
    };
    auto renderer = [&](const char* name) {
        return std::make_shared<ProbeRenderer>(engine, name, "vs_simple", "fs_simple", 0);
    };
    auto simple = graph("simple");
    auto segment = graph("segment");
    auto cosmetic = graph("cosmetic");
    auto roi = graph("roi");
    auto faceAdjust = renderer("faceAdjustMesh");
    auto facePoint = renderer("facePoint");
    auto faceLine = renderer("faceLine");
    auto handDebug = renderer("handDebug");
    stages.simpleBeauty = simple;
    stages.segment = segment;
    stages.cosmetic = cosmetic;
    stages.roi = roi;
    stages.faceAdjustMesh = faceAdjust;
    stages.facePoint = facePoint;
    stages.faceLine = faceLine;
    stages.handDebug = handDebug;

    // The log is cleared between notifying and updating, so only the rebuild's dump lines are
    // compared.
    core.notifyUserDataChanged();
    log.clear();
    core.update();
    const Order all = {"mvpRenderer", "readTexture",    "simple",   "waitAlign", "segment",
                       "cosmetic",    "faceAdjustMesh", "faceLine", "handDebug", "display"};
    // roi and facePoint are both set but never appear in the order. The effect stages sit between
    // readTexture and display, split around waitAlign.
    EXPECT_EQ(chainOrder(chain()), all);
    EXPECT_EQ(loggedDumpLines(log), dumpLines(all));
    EXPECT_TRUE(pipeline().needFaceDetect());
    EXPECT_TRUE(pipeline().needSegment());
    EXPECT_TRUE(pipeline().needHandDetect());

    // The face-line stage alone still needs faces: the wait-align and
    // read-back stages stay; the others drop out and give back their
    // buffers.
    for (auto* stage : {simple.get(), segment.get(), cosmetic.get()})
        stage->enabled = false;
    for (auto* stage : {faceAdjust.get(), handDebug.get()})
        stage->enabled = false;
    core.notifyUserDataChanged();
    core.update();
    EXPECT_EQ(chainOrder(chain()),
              (Order{"mvpRenderer", "readTexture", "waitAlign", "faceLine", "display"}));
    EXPECT_FALSE(pipeline().needSegment());
    EXPECT_FALSE(pipeline().needHandDetect());
    for (auto* stage : {simple.get(), segment.get(), cosmetic.get()})
        EXPECT_GE(stage->releases, 1) << stage->getName();
    EXPECT_GE(faceAdjust->releases, 1);
    // faceLine stayed in the chain, so it was never released.
    EXPECT_EQ(faceLine->releases, 0);

    // The face-point stage needs faces too, though it never joins.
    faceLine->enabled = false;
    core.notifyUserDataChanged();
    core.update();
    EXPECT_EQ(chainOrder(chain()), (Order{"mvpRenderer", "readTexture", "waitAlign", "display"}));
    // The enabled facePoint stage keeps face detection needed even though readTexture and
    // waitAlign have left the chain.
    EXPECT_TRUE(pipeline().needFaceDetect());

    facePoint->enabled = false;
    core.notifyUserDataChanged();
    core.update();
    EXPECT_EQ(chainOrder(chain()), (Order{"mvpRenderer", "display"}));
    EXPECT_FALSE(pipeline().needFaceDetect());
    EXPECT_FALSE(pipeline().needFacePoints());
    // facePoint and roi never joined the chain, so the chain never released them.
    EXPECT_EQ(facePoint->releases, 0) << "never in the chain, never released by it";
    EXPECT_EQ(roi->releases, 0);
}

// Each step toggles one switch. The chain is marked only when the state changes, and the overlay
// appears or disappears at the following update.
TEST_F(NoopCore, DebugSwitchesAttachTheirOverlaysAtTheNextUpdateAndMarkOnlyOnChange) {
    ASSERT_TRUE(start(2));
    core.update();
    ASSERT_EQ(chainOrder(chain()), Order{"display"});
    struct Step {
        const char* what;
        bool facePoints;
        bool on;
        bool marks;
        Order order;
    } steps[] = {
        {"face points on", true, true, true, {"waitAlign", "faceLine", "display"}},
        {"face points on again", true, true, false, {"waitAlign", "faceLine", "display"}},
        {"hands on", false, true, true, {"waitAlign", "faceLine", "handDebug", "display"}},
        {"hands on again", false, true, false, {"waitAlign", "faceLine", "handDebug", "display"}},
        {"face points off", true, false, true, {"waitAlign", "handDebug", "display"}},
        {"hands off", false, false, true, {"display"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.facePoints)
            core.setFacePointDebugOn(s.on);
        else
            core.SetHandDebugOn(s.on);
        // Repeating a value already set leaves the chain unmarked, and the update afterwards
        // yields the same order.
        EXPECT_EQ(chain().needUpdate(), s.marks);
        core.update();
        EXPECT_EQ(chainOrder(chain()), s.order);
    }
    // "facePoint" follows the switch but never enters the chain.
    core.setFacePointDebugOn(true);
    // facePoint's enabled state follows the switch.
    EXPECT_TRUE(chain().effects().facePoint->isEnabled());
    core.update();
    EXPECT_EQ(chainOrder(chain()), (Order{"waitAlign", "faceLine", "display"}));
}

// userData.featureFlags is 32 bits wide, so only the low half of a mask is stored. Adding
// 0x100000004 stores 4, and hasFlag(0x100000000) is false. Adding the top bit makes the word
// 0x80000004; read sign-extended into 64 bits it sets every high bit, so hasFlag(0x100000000)
// becomes true.
TEST_F(NoopCore, FeatureFlagsTakeTheLowThirtyTwoBitsAndMarkTheChain) {
    ASSERT_TRUE(start(2));
    struct Step {
        const char* what;
        bool add;
        uint64_t mask;
        int32_t word;
        uint64_t asked;
        bool has;
        Order order;
    } steps[] = {
        {"add 4", true, 4, 4, 4, true, {"waitAlign", "display"}},
        {"remove 4", false, 4, 0, 4, false, {"display"}},
        {"add above 32 bits",
         true,
         0x100000004ull,
         4,
         0x100000000ull,
         false,
         {"waitAlign", "display"}},
        // The word is read sign-extended: its top bit answers for the high
        // half of a mask.
        {"add the top bit",
         true,
         0x80000000ull,
         int32_t(0x80000004u),
         0x100000000ull,
         true,
         {"waitAlign", "display"}},
        {"remove all", false, ~0ull, 0, ~0ull, false, {"display"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.add)
            core.addFlag(s.mask);
        else
            core.removeFlag(s.mask);
        EXPECT_EQ(userData.featureFlags, s.word);
        EXPECT_EQ(core.hasFlag(s.asked), s.has);
        // Each step here changes the word, and each change marks the chain; update then clears the
        // mark.
        EXPECT_TRUE(chain().needUpdate()) << "every change marks the chain";
        core.update();
        EXPECT_FALSE(chain().needUpdate());
        EXPECT_EQ(chainOrder(chain()), s.order);
    }

    // Without user data there is no word to change.
    glimr::Glimr bare;
    // init fails without user data. The flag calls must still run without effect, leaving hasFlag
    // false.
    EXPECT_FALSE(bare.init(kRendererTypeNoop, kWidth, kHeight, nullptr, nullptr));
    bare.addFlag(4);
    EXPECT_FALSE(bare.hasFlag(4));
    bare.removeFlag(4);
}

TEST_F(NoopCore, CpuAndPlanarInputLeaveTheReadSizeUnsetAndTheReadBackIdle) {
    // These are BGRA frames read on the CPU under options 14 and flag 1. The read size stays (0,
    // 0) and no read-back buffer is held, while each frame takes the next index: 0, then 1.
    ASSERT_TRUE(start(14, 1));
    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4, 0x40);
    for (int n = 0; n < 2; ++n) {
        core.update();
        core.setRawData(picture.data(), kWidth, kHeight, kImageFormatBGRA, 0, 0, false);
        core.render();
        EXPECT_EQ(chain().readBackStage()->getReadSize(), std::make_pair(0, 0));
        EXPECT_EQ(pipeline().readBackBufferSize(), 0u);
        EXPECT_EQ(pipeline().frameIndex(), n) << "only the CPU input numbered the frame";
    }
    core.shutdown();

    glimr::Glimr planar;
    GlimrUserData planarData;
    planarData.chainOptions = 14;
    planarData.featureFlags = 1;
    planarData.inputFormat = kImageFormatI420;
    ASSERT_TRUE(planar.init(kRendererTypeNoop, kWidth, kHeight, &planarData, nullptr));
    // I420 is width * height * 3 / 2 bytes: 2304 bytes of luma plus 1152 of chroma.
    std::vector<uint8_t> yuv(size_t(kWidth) * kHeight * 3 / 2, 0x80);
    planar.setRawData(yuv.data(), kWidth, kHeight, kImageFormatI420, 0, 0, false);
    planar.render();
    EXPECT_EQ(planar.filterManager()->chain()->readBackStage()->getReadSize(),
              std::make_pair(0, 0));
    EXPECT_EQ(planar.filterManager()->readBackBufferSize(), 0u);
    // After one planar frame the index is still 0 and no detection input was prepared.
    EXPECT_EQ(planar.filterManager()->frameIndex(), 0);
    EXPECT_EQ(planar.recognizer()->getImagePrefixProcessor()->getResult(0), nullptr);
    planar.shutdown();
}

TEST_F(NoopCore, AnInputPictureIsHeldUntilTheFaceDataHandOver) {
    ASSERT_TRUE(start(2, 1));  // flag 1: the wait-align stage hands the face data over
    peers::TempDir dir;
    peers::ClipOptions png;
    png.video = "testsrc=size=32x16";
    png.audio.clear();
    png.frames = 1;
    png.video_codec = {"-c:v", "png"};
    png.format = "image2";
    std::string errors;
    ASSERT_TRUE(peers::MakeClip(png, dir.File("picture.png"), &errors)) << errors;

    core.setInputPic(dir.File("picture.png"));
    ASSERT_NE(pipeline().inputPicture(), nullptr);
    EXPECT_EQ(pipeline().inputPicture()->m_width, 32u);
    // A second picture replaces the first, which is freed at once (the leak
    // check at exit would name it otherwise); one that cannot be read
    // leaves none.
    core.setInputPic(dir.File("picture.png"));
    ASSERT_NE(pipeline().inputPicture(), nullptr);
    core.setInputPic(dir.File("missing.png"));
    EXPECT_EQ(pipeline().inputPicture(), nullptr);
    core.setInputPic(dir.File("picture.png"));
    ASSERT_NE(pipeline().inputPicture(), nullptr);
    // Four setInputPic calls were made, the unreadable one included, and the counter stands at 4.
    EXPECT_EQ(core.frameCounter(), 4u);

    std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4, 0x40);
    core.setRawData(picture.data(), kWidth, kHeight, kImageFormatBGRA, 0, 0, false);
    // Rendering with flag 1 makes the wait-align stage hand the face data over, which frees the
    // held picture.
    core.render();
    EXPECT_EQ(pipeline().inputPicture(), nullptr) << "freed by the hand-over";
}

// A grey that names frame n.
uint8_t greyOf(int n) {
    // Frame 0 gives 10 and frame 11 gives 230, so every frame of the 12 has its own grey and stays
    // within a byte.
    return uint8_t(10 + 20 * n);
}

// The luma libyuv gives that grey.
uint8_t lumaOf(uint8_t grey) {
    std::vector<uint8_t> bgra(2 * 2 * 4, grey);
    uint8_t y[4];
    uint8_t uv[2];
    // The 2 by 2 BGRA source has a stride of 8 bytes. The Y and UV planes each have a stride of 2.
    // The first luma byte is what a gesture input made from this grey should start with.
    libyuv::ARGBToNV12(bgra.data(), 8, y, 2, uv, 2, 2, 2);
    return y[0];
}

// With flags 1 and a detection interval of 2, the odd frames are skipped, giving 6 jumps over 12
// frames. Flags 13 with all three intervals set to 0 prepare both inputs on every frame. A
// detection interval of -2 prepares the detection input on every frame.
TEST(SkipRules, EachFramePreparesWhatItsRecognitionNeedsWhenItIsDue) {
    ShaderRoot root;
    // Per frame 0 to 11: '-' skipped before anything was prepared (the
    // previous frame's results stay readable), 'n' nothing prepared, '0'
    // the detection input, '1' the gesture or segmentation input, 'b' both.
    struct Case {
        const char* what;
        int flags;
        int detectEvery;
        int segmentEvery;
        int gestureEvery;
        const char* frames;
        int detectJumps;
        int segmentJumps;
        size_t warnings;
    } cases[] = {
        {"face detection", 1, 2, 4, 3, "0-0-0-0-0-0-", 6, 0, 0},
        {"hand gestures", 8, 2, 4, 3, "1nnnnn1nnnnn", 0, 0, 0},
        {"hand gestures on frame 1 too", 8, 1, 4, 3, "11n1nn1nn1nn", 0, 0, 0},
        {"segmentation", 4, 2, 4, 3, "1-1-1-1-1-1-", 0, 6, 0},
        {"detection and segmentation", 5, 2, 4, 3, "b-b-b-b-b-b-", 6, 6, 0},
        {"no recognition", 0, 2, 4, 3, "------------", 0, 0, 0},
        {"intervals of 0 count as 1", 13, 0, 0, 0, "bbbbbbbbbbbb", 0, 0, 1},
        {"negative intervals count as 1", 1, -2, 4, 3, "000000000000", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        glimr_test::LogCapture log;
        GlimrUserData userData;
        userData.featureFlags = c.flags;
        userData.detectInterval = c.detectEvery;
        userData.segmentInterval = c.segmentEvery;
        userData.gestureInterval = c.gestureEvery;
        glimr::Glimr core;
        ASSERT_TRUE(core.init(kRendererTypeNoop, kWidth, kHeight, &userData, nullptr));
        std::shared_ptr<grimg::ImagePrefixProcessor> processor =
            core.recognizer()->getImagePrefixProcessor();

        int held[2] = {-1, -1};  // the frame each mode's readable result is from
        for (int n = 0; n < 12; ++n) {
            SCOPED_TRACE(n);
            std::vector<uint8_t> picture(size_t(kWidth) * kHeight * 4, greyOf(n));
            core.update();
            core.setRawData(picture.data(), kWidth, kHeight, kImageFormatBGRA, 0, 0, false);
            const char prepared = c.frames[n];
            // On a skipped frame `held` stays as it was, so the earlier frame's results are still
            // expected.
            if (prepared != '-') {
                // An 'n' frame sets both entries to -1, so no result is readable on it.
                held[0] = (prepared == '0' || prepared == 'b') ? n : -1;
                held[1] = (prepared == '1' || prepared == 'b') ? n : -1;
            }
            const grimg::GRFrame* detection = processor->getResult(0);
            const grimg::GRFrame* gesture = processor->getResult(1);
            if (held[0] < 0) {
                EXPECT_EQ(detection, nullptr);
            } else {
                ASSERT_NE(detection, nullptr);
                // Every BGRA channel carries the grey, so the detection input's first byte is the
                // grey itself.
                EXPECT_EQ(detection->data[0][0], greyOf(held[0])) << "detection input";
            }
            if (held[1] < 0) {
                EXPECT_EQ(gesture, nullptr);
            } else {
                ASSERT_NE(gesture, nullptr);
                // The gesture input is NV12, so its first byte is the luma libyuv computes for the
                // grey.
                EXPECT_EQ(gesture->format, grimg::kGRFormatNV12);
                EXPECT_EQ(gesture->data[0][0], lumaOf(greyOf(held[1]))) << "gesture input";
            }
        }
        EXPECT_EQ(core.filterManager()->detectJumpCount(), c.detectJumps);
        EXPECT_EQ(core.filterManager()->segmentJumpCount(), c.segmentJumps);
        size_t warnings = 0;
        for (const std::string& text : log.texts(kLogLevelWarning))
            warnings += text.find("counts as 1") != std::string::npos ? 1 : 0;
        EXPECT_EQ(warnings, c.warnings);

        // The log is cleared so that only the lines shutdown writes are searched. The summary
        // names the last frame index, 11, and the two jump counts.
        log.clear();
        core.shutdown();
        const std::string line = "frame_index 11,detect_jump_frame " +
                                 std::to_string(c.detectJumps) + ",segment_jump_frame " +
                                 std::to_string(c.segmentJumps) + ",alingn_jump_frame 0";
        const std::vector<std::string> info = log.texts(kLogLevelInfo);
        EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
    }
}

}  // namespace
