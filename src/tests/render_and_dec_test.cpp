// The render-and-decode object fed with ffmpeg's H.264 clips, access unit
// by access unit: pictures to the player against ffmpeg's own decode, the
// play types' decoder and engine figures, the pictures a stream's end
// drains out of the decoder, size changes, the render statistics under a
// test clock, and drawing into an X window under Xvfb (fit layout, 32-bit
// pictures) through the GDI+ preprocessor.
#include <gtest/gtest.h>
#include <libyuv.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ZVCRenderAndDec.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "basic/log/zvlog.h"
#include "basic/log/zvlog_appender.h"
#include "network/ZVINotifyCallback.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/h264.h"
#include "peers/lines.h"
#include "peers/wait.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"

using namespace std::chrono_literals;

namespace {

void CaptureLog(const zvclogger_info*, const char* text) {
    peers::ProgramLines().Add(0, text != nullptr ? text : "");
}

// The player's part: what the object hands over, in order.
class TestPlayer : public ZVIRenderAndDecCallback, public ZVINotifyCallback {
public:
    struct Item {
        int event = 0;  // 0 for a picture
        std::map<std::string, std::string> params;
        std::vector<uint8_t> picture;
        int width = 0;
        int height = 0;
        int format = 0;
    };

    bool onVideoData(const uint8_t* data, int length, int width, int height, int format) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Item item;
        item.picture.assign(data, data + length);
        item.width = width;
        item.height = height;
        item.format = format;
        items_.push_back(std::move(item));
        return true;
    }
    bool onAudioData(const uint8_t*, int, int, int, int, int) override { return true; }
    bool onAudioPlayData(const uint8_t*, int, int, int, int, int) override { return true; }
    void onNotifyEvent(int event, const std::map<std::string, std::string>& params) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Item item;
        item.event = event;
        item.params = params;
        items_.push_back(std::move(item));
    }
    void onUploadReady(bool) override {}

    std::vector<Item> items() {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    size_t pictures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count_if(items_.begin(), items_.end(),
                             [](const Item& item) { return item.event == 0; });
    }

private:
    std::mutex mutex_;
    std::vector<Item> items_;
};

// An H.264 clip (no B-frames, a key frame every 10 pictures) as the
// packets a downloader hands on, and ffmpeg's decode of the same clip.
struct Clip {
    std::vector<ZVSNALPacketPtr> packets;
    std::vector<peers::Bytes> reference;
};

Clip MakeH264Clip(const peers::TempDir& dir, const std::string& name, const std::string& source,
                  int width, int height, int frames) {
    peers::ClipOptions options;
    options.video =
        source + "=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
    options.audio = "";
    options.frames = frames;
    options.video_codec = {"-c:v", "libx264", "-preset", "veryfast", "-bf",
                           "0",    "-g",      "10",      "-pix_fmt", "yuv420p"};
    options.format = "h264";
    const std::string path = dir.File(name + ".h264");
    Clip clip;
    std::string errors;
    EXPECT_TRUE(peers::MakeClip(options, path, &errors)) << errors;
    uint64_t time = 40;
    for (const peers::H264AccessUnit& unit : peers::SplitH264AccessUnits(peers::ReadFile(path))) {
        auto packet = std::make_shared<ZVSNALPacket>();
        packet->nalType = unit.idr ? ZV_NAL_KEY_FRAME : ZV_NAL_INTER_FRAME;
        packet->nalData.assign(unit.bytes.begin(), unit.bytes.end());
        packet->pts = packet->dts = time;
        time += 40;
        clip.packets.push_back(packet);
    }
    clip.reference = peers::DecodeVideoFrames(path, width, height);
    return clip;
}

// B, G, R, A pixels of a packed I420 picture, scaled when asked.
std::vector<uint8_t> ToBgra(const peers::Bytes& i420, int width, int height, int outWidth,
                            int outHeight) {
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    const uint8_t* y = i420.data();
    const uint8_t* u = y + width * height;
    const uint8_t* v = u + (width / 2) * (height / 2);
    libyuv::I420ToARGB(y, width, u, width / 2, v, width / 2, bgra.data(), width * 4, width, height);
    if (outWidth == width && outHeight == height)
        return bgra;
    std::vector<uint8_t> scaled(static_cast<size_t>(outWidth) * outHeight * 4);
    libyuv::ARGBScale(bgra.data(), width * 4, width, height, scaled.data(), outWidth * 4, outWidth,
                      outHeight, libyuv::kFilterBilinear);
    return scaled;
}

// Mean absolute difference of the colour bytes (alpha left out).
double MeanColourDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3)
            continue;
        sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
        ++count;
    }
    return sum / static_cast<double>(count);
}

class RenderAndDec : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The engine stand-in for the play processor, before its first use.
        static peers::TempDir settings_dir;
        const std::string settings = settings_dir.File("settings.reg");
        peers::WriteText(settings,
                         "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                         "\"AudioEngineLibrary\"=\"" QUOR_LIBRARY "\"\n");
        setenv("PAVOK_REGISTRY_FILE", settings.c_str(), 1);
        // The mix goes to a file, never to a sound device.
        peers::WriteText(settings_dir.File("quor.txt"),
                         "playout wav=" + settings_dir.File("playout.wav") + "\n");
        setenv("PAVOK_QUOR_SCRIPT", settings_dir.File("quor.txt").c_str(), 1);
    }
    void SetUp() override {
        zvclogger_set_appender(&CaptureLog);
        zvclogger_set_min_level(0);
        peers::ProgramLines().Clear();
        object_ = std::make_shared<ZVCRenderAndDec>();
        owner_ = std::make_shared<int>(0);
        object_->setCallBack(&player_, owner_);
        object_->setID("render-and-dec-test");
    }
    void TearDown() override {
        object_.reset();
        zvclogger_set_appender(nullptr);
    }

    void Feed(const Clip& clip) {
        for (const auto& packet : clip.packets)
            object_->appendVideoPacket(packet);
    }

    peers::TempDir dir_;
    TestPlayer player_;
    std::shared_ptr<int> owner_;
    std::shared_ptr<ZVCRenderAndDec> object_;
};

TEST_F(RenderAndDec, PlayTypesSetTheEngineJitterAndTheDecodersThreads) {
    struct Case {
        int type;
        int minimum, target, maximum;
        bool singleThreaded;
    };
    for (const Case& c : {Case{1, 120, 400, 500, true}, Case{0, 400, 1200, 1500, false},
                          Case{7, 400, 1200, 1500, false}}) {
        SCOPED_TRACE(c.type);
        object_->start(c.type);
        int minimum = 0, target = 0, maximum = 0;
        object_->updateAudioInfo(&minimum, &target, &maximum);
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(target, c.target);
        EXPECT_EQ(maximum, c.maximum);
        EXPECT_EQ(object_->getIntStatus(ZV_RENDER_JITTER_MIN), c.minimum);
        EXPECT_EQ(object_->getIntStatus(ZV_RENDER_JITTER_MAX), c.maximum);
        if (c.singleThreaded)
            EXPECT_EQ(object_->decoderThreads(), 1);
        else
            EXPECT_NE(object_->decoderThreads(), 1);
        object_->stop();
        EXPECT_EQ(object_->decoderThreads(), 0);
    }
}

TEST_F(RenderAndDec, WithoutAWindowEveryPictureReachesThePlayerAsI420InDecodeOrder) {
    const Clip clip = MakeH264Clip(dir_, "bars", "testsrc", 320, 240, 30);
    ASSERT_EQ(clip.reference.size(), 30u);
    // The output format does not matter without a window.
    object_->setOutputVideoFormat(ZV_RENDER_OUTPUT_32BIT);
    object_->start(1);
    Feed(clip);
    ASSERT_TRUE(peers::WaitUntil([&] { return player_.pictures() >= 30; }, 20s));
    size_t index = 0;
    for (const TestPlayer::Item& item : player_.items()) {
        if (item.event != 0)
            continue;
        SCOPED_TRACE(index);
        EXPECT_EQ(item.format, ZV_RENDER_OUTPUT_I420);
        EXPECT_EQ(item.width, 320);
        EXPECT_EQ(item.height, 240);
        ASSERT_EQ(item.picture.size(), 320u * 240 * 3 / 2);
        EXPECT_TRUE(item.picture == clip.reference[index]);
        ++index;
    }
    EXPECT_EQ(index, 30u);
    EXPECT_EQ(object_->pictureWidth(), 320);
    EXPECT_GT(object_->getIntStatus(ZV_RENDER_FIRST_PICTURE_TIME), 0);
    // The jitter buffer's figures go under the object's id: the 30 packets
    // came at once, so the buffer held several.
    object_->updateStatistics();
    EXPECT_GT(object_->getIntStatus(ZV_RENDER_CACHE_MAX), 1);
    EXPECT_GE(object_->getIntStatus(ZV_RENDER_CACHE_MAX),
              object_->getIntStatus(ZV_RENDER_CACHE_AVERAGE));
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            object_->updateStatistics();
            return object_->getIntStatus(ZV_RENDER_IN_FLIGHT) == 0;
        },
        5s))
        << "every packet decoded leaves none in flight";

    // Once the owner is gone nothing more reaches the player.
    owner_.reset();
    Feed(clip);
    peers::WaitUntil([] { return false; }, 500ms);
    EXPECT_EQ(player_.pictures(), 30u);
}

// Frame threads keep the last pictures of a stream until its end is told;
// then every picture reaches the player, in order, and the next stream
// after that end plays from its first picture.
TEST_F(RenderAndDec, AtAStreamsEndTheDecodersLastPicturesReachThePlayerBeforeTheNextStreams) {
    const Clip clip = MakeH264Clip(dir_, "bars", "testsrc", 320, 240, 30);
    ASSERT_EQ(clip.reference.size(), 30u);
    object_->start(0);
    ASSERT_GT(object_->decoderThreads(), 1);
    Feed(clip);
    object_->endVideoStream();
    Feed(clip);
    object_->endVideoStream();
    ASSERT_TRUE(peers::WaitUntil([&] { return player_.pictures() >= 60; }, 30s))
        << player_.pictures() << " of 60 pictures";
    size_t index = 0;
    for (const TestPlayer::Item& item : player_.items()) {
        if (item.event != 0)
            continue;
        SCOPED_TRACE(index);
        ASSERT_LT(index, 60u);
        ASSERT_TRUE(item.picture == clip.reference[index % 30]);
        ++index;
    }
    EXPECT_EQ(index, 60u);
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            object_->updateStatistics();
            return object_->getIntStatus(ZV_RENDER_IN_FLIGHT) == 0 &&
                   object_->getPendingDecodeCount() == 0;
        },
        5s))
        << "a drained decoder holds nothing";
}

TEST_F(RenderAndDec, ASizeChangeRaisesItsEventBeforeThePictureOfTheNewSize) {
    const Clip small = MakeH264Clip(dir_, "small", "testsrc", 160, 120, 5);
    const Clip large = MakeH264Clip(dir_, "large", "testsrc", 320, 240, 5);
    object_->start(1);
    Feed(small);
    Feed(large);
    ASSERT_TRUE(peers::WaitUntil([&] { return player_.pictures() >= 10; }, 20s));
    const auto items = player_.items();
    std::vector<std::string> order;
    for (const auto& item : items)
        order.push_back(item.event == ZV_EVT_VIDEO_SIZE_CHANGED
                            ? "size " + item.params.at("EVT_PARAM1") + "x" +
                                  item.params.at("EVT_PARAM2")
                            : "picture " + std::to_string(item.width));
    const std::vector<std::string> expected = {
        "size 160x120", "picture 160", "picture 160", "picture 160", "picture 160", "picture 160",
        "size 320x240", "picture 320", "picture 320", "picture 320", "picture 320", "picture 320"};
    EXPECT_EQ(order, expected);
    for (const auto& item : items) {
        if (item.event != ZV_EVT_VIDEO_SIZE_CHANGED)
            continue;
        EXPECT_EQ(item.params.at("EVT_DESCRIPTION"), "\xB7\xD6\xB1\xE6\xC2\xCA\xB8\xC4\xB1\xE4");
        EXPECT_GT(std::stoll(item.params.at("EVT_TIME")), 0);
    }
}

// A 2 x 2 grey picture: what the statistics count needs no decoder.
void DecodedAt(ZVCRenderAndDec& object, std::atomic<uint64_t>& clock, uint64_t time) {
    static const uint8_t plane[4] = {128, 128, 128, 128};
    ZVSDecodedFrame frame = {plane, plane, plane, 2, 1, 1, 2, 2, 0, 1};
    clock = time;
    object.onVideoDecoded(&frame, 6);
}

TEST_F(RenderAndDec, RenderIntervalsCountAndLogByTheirLength) {
    std::atomic<uint64_t> clock{0};
    object_->setClockForTesting([&] { return clock.load(); });
    object_->start(0);
    DecodedAt(*object_, clock, 10000);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_FIRST_PICTURE_TIME), 10000);
    // 900 ms: over 500 and 800, not over 1000; no rate before a second.
    DecodedAt(*object_, clock, 10900);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_BLOCKS_OVER_500), 1);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_BLOCKS_OVER_1000), 0);
    EXPECT_EQ(object_->getDoubleStatus(ZV_RENDER_FPS), 0.0);
    EXPECT_EQ(peers::ProgramLines().Count("render frame count:2 block time:900 > 500"), 1u);
    EXPECT_EQ(peers::ProgramLines().Count("render frame count:2 block time:900 > 800"), 1u);
    EXPECT_EQ(peers::ProgramLines().Count("> 1000"), 0u);
    // 1,200 ms: counts in both.
    DecodedAt(*object_, clock, 12100);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_BLOCKS_OVER_500), 2);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_BLOCKS_OVER_1000), 1);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_LONGEST_BLOCK), 1200);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_BLOCK_SUM), 2100);
    EXPECT_EQ(peers::ProgramLines().Count("render frame count:3 block time:1200 > 1000"), 1u);
    EXPECT_DOUBLE_EQ(object_->getDoubleStatus(ZV_RENDER_FPS), 3 * 1000.0 / 2100);
    // Short intervals count nowhere; a new start resets the figures.
    DecodedAt(*object_, clock, 12140);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_BLOCKS_OVER_500), 2);
    object_->start(0);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_BLOCKS_OVER_500), 0);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_BLOCKS_OVER_1000), 0);
    EXPECT_EQ(object_->getIntStatus(ZV_RENDER_LONGEST_BLOCK), 0);
    EXPECT_EQ(object_->getDoubleStatus(ZV_RENDER_FPS), 0.0);
}

class RenderAndDecWindow : public RenderAndDec {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        screen_ = std::make_unique<peers::XScreen>(xvfb_.display());
        ASSERT_TRUE(screen_->ok());
        window_ = screen_->CreateWindow(0, 0, kWindow, kWindow, 0x808080, "player");
        screen_->Map(window_);
        RenderAndDec::SetUp();
    }
    void TearDown() override {
        RenderAndDec::TearDown();
        screen_.reset();
        unsetenv("DISPLAY");
    }

    static constexpr int kWindow = 400;
    peers::Xvfb xvfb_{640, 480};
    std::unique_ptr<peers::XScreen> screen_;
    uint64_t window_ = 0;
};

TEST_F(RenderAndDecWindow, DrawsFittedIntoTheWindowAndHandsOutOnlyTheFormatAskedFor) {
    // Still bars: whichever picture was drawn last, it looks the same.
    const Clip clip = MakeH264Clip(dir_, "bars", "smptebars", 320, 240, 20);
    ASSERT_EQ(clip.reference.size(), 20u);
    object_->setRenderFrame(window_, RECT{0, 0, kWindow, kWindow});
    object_->waitForLoop();
    ASSERT_TRUE(object_->previewReady());
    object_->start(1);
    Feed(clip);
    // Fit: 400 x 300 in the middle, black bars above and below.
    const std::vector<uint8_t> expected = ToBgra(clip.reference.back(), 320, 240, 400, 300);
    double difference = 0;
    EXPECT_TRUE(peers::WaitUntil(
        [&] {
            difference =
                MeanColourDifference(screen_->ReadWindow(window_, 0, 50, kWindow, 300), expected);
            return difference < 6.0;
        },
        10s))
        << difference;
    const std::vector<uint8_t> bar = screen_->ReadWindow(window_, 0, 0, kWindow, 50);
    EXPECT_LT(MeanColourDifference(bar, std::vector<uint8_t>(bar.size(), 0)), 1.0);
    ASSERT_TRUE(peers::WaitUntil(
        [&] { return object_->getIntStatus(ZV_RENDER_FIRST_PICTURE_TIME) != 0; }, 10s));
    object_->waitForLoop();
    EXPECT_EQ(player_.pictures(), 0u) << "output format 1 hands out nothing";

    // 32-bit pictures in B, G, R, A at the picture's own size; a rotation
    // outside 1..4 is kept and changes nothing.
    object_->setRotation(5);
    object_->setOutputVideoFormat(ZV_RENDER_OUTPUT_32BIT);
    object_->waitForLoop();
    EXPECT_EQ(object_->rotation(), 5);
    // A window slower than the decoder skips pictures, as on a busy machine,
    // but the last of a feed is always drawn: feed again until five came.
    for (int round = 0; round < 10 && player_.pictures() < 5; ++round) {
        const size_t before = player_.pictures();
        Feed(clip);
        ASSERT_TRUE(peers::WaitUntil([&] { return player_.pictures() > before; }, 30s));
    }
    ASSERT_GE(player_.pictures(), 5u);
    const std::vector<uint8_t> bgra = ToBgra(clip.reference.back(), 320, 240, 320, 240);
    for (const TestPlayer::Item& item : player_.items()) {
        if (item.event != 0)
            continue;
        EXPECT_EQ(item.format, ZV_RENDER_OUTPUT_32BIT);
        EXPECT_EQ(item.width, 320);
        EXPECT_EQ(item.height, 240);
        ASSERT_EQ(item.picture.size(), 320u * 240 * 4);
        EXPECT_LT(MeanColourDifference(item.picture, bgra), 3.0);
    }
}

}  // namespace
