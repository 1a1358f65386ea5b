// The capture-and-encode object over the synthetic camera kit, the GDI+
// preprocessor (no window), the software H.264 encoder and the audio engine
// stand-in: the camera road (crop, host pictures, pause), encoder creation,
// events, controls, and a publish through the uploader to nginx's RTMP
// module read back with ffprobe.
#include <gtest/gtest.h>
#include <libyuv.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ZVCCaptureAndEnc.h"
#include "basic/ZVCModule.h"
#include "basic/zvf_util.h"
#include "common/CPictureLayout.h"
#include "network/ZVCStreamUploader.h"
#include "peers/audio.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/gate.h"
#include "peers/nginx.h"
#include "peers/process.h"
#include "peers/wait.h"
#include "peers/xscreen.h"
#include "peers/xvfb.h"
#include "peers/yuv.h"
#include "videodecoder/FFH264Decoder.h"
#include "videoencoder/ZVCSWVideoEncoder.h"

using namespace std::chrono_literals;

namespace {

// The coded frames (not the codec configuration) of a type (audio 8, video
// 9) that an FLV recording holds so far.
size_t RecordedFrames(const std::string& path, int type) {
    size_t frames = 0;
    for (const peers::FlvTag& tag : peers::ReadFlvTags(path))
        frames += tag.type == type && tag.body.size() > 1 && tag.body[1] == 1;
    return frames;
}

// The pusher's part: records what the object hands over and, with an
// uploader, publishes the encoded frames.
class TestPusher : public ZVICaptureAndEncCallback, public ZVINotifyCallback {
public:
    void didCaptureVideo(const uint8_t* picture, int length, int width, int height) override {
        std::lock_guard<std::mutex> lock(mutex_);
        host_.assign(picture, picture + length);
        host_width_ = width;
        host_height_ = height;
        ++host_pictures_;
    }
    void didProcessVideo(const uint8_t*, int, int) override { ++processed_; }
    void didCaptureAudio(const uint8_t*, int, int, int, int64_t) override { ++pcm_blocks_; }
    void didEncVideo(const ZVSNALPacket* frame) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (units_.size() < kKeptUnits)
                units_.push_back(frame->nalData);
        }
        ++encoded_;
        if (uploader)
            uploader->sendVideoPacket(*frame);
    }
    void didEncAudio(const ZVSAudioPacket* frame) override {
        ++aac_frames_;
        if (uploader)
            uploader->sendAudioPacket(frame->timestamp, frame->audioData);
    }
    bool isOutputReady() override { return ready; }
    void onNotifyEvent(int event, const std::map<std::string, std::string>& params) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({event, params});
    }
    void onUploadReady(bool is_ready) override { ready = is_ready; }

    std::vector<uint8_t> host(int* width, int* height) {
        std::lock_guard<std::mutex> lock(mutex_);
        *width = host_width_;
        *height = host_height_;
        return host_;
    }
    std::vector<std::string> units() {
        std::lock_guard<std::mutex> lock(mutex_);
        return units_;
    }
    std::vector<std::pair<int, std::map<std::string, std::string>>> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    bool HasEvent(int event) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& each : events_)
            if (each.first == event)
                return true;
        return false;
    }

    std::atomic<bool> ready{false};
    std::shared_ptr<ZVCStreamUploader> uploader;
    std::atomic<int> host_pictures_{0}, processed_{0}, pcm_blocks_{0}, encoded_{0}, aac_frames_{0};

private:
    static constexpr size_t kKeptUnits = 300;
    std::mutex mutex_;
    std::vector<std::string> units_;
    std::vector<uint8_t> host_;
    int host_width_ = 0, host_height_ = 0;
    std::vector<std::pair<int, std::map<std::string, std::string>>> events_;
};

struct Crop {
    int x, y, width, height;
    bool operator==(const Crop& other) const {
        return x == other.x && y == other.y && width == other.width && height == other.height;
    }
};

// The bytes of a picture of the camera formats the tests hand over, as the
// preprocessor reads them.
size_t PictureBytes(int format, int width, int height) {
    const size_t pixels = static_cast<size_t>(width) * height;
    switch (format) {
        case kZVPixelBGRA32:
            return pixels * 4;
        case kZVPixelBGR24:
        case kZVPixelBGR24Alt:
            return pixels * 3;
        case kZVPixelYUY2:
            return pixels * 2;
        default:
            return pixels * 3 / 2;
    }
}

// The host picture the camera road owes for a camera picture: libyuv's
// conversion to B, G, R, A, rows top-first.
std::vector<uint8_t> HostPicture(const std::vector<uint8_t>& picture, int format, int w, int h) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    const uint8_t* y = picture.data();
    const size_t luma = static_cast<size_t>(w) * h;
    const int stride = w * 4;
    switch (format) {
        case kZVPixelI420:
            libyuv::I420ToARGB(y, w, y + luma, w / 2, y + luma * 5 / 4, w / 2, out.data(), stride,
                               w, h);
            break;
        case kZVPixelYV12:
            libyuv::I420ToARGB(y, w, y + luma * 5 / 4, w / 2, y + luma, w / 2, out.data(), stride,
                               w, h);
            break;
        case kZVPixelNV12:
            libyuv::NV12ToARGB(y, w, y + luma, w, out.data(), stride, w, h);
            break;
        case kZVPixelYUY2:
            libyuv::YUY2ToARGB(y, 2 * w, out.data(), stride, w, h);
            break;
        case kZVPixelBGRA32:
            // Bottom-up rows read from the last; the unused fourth byte
            // becomes an opaque alpha.
            libyuv::ARGBCopy(y + static_cast<size_t>(h - 1) * stride, -stride, out.data(), stride,
                             w, h);
            for (size_t i = 3; i < out.size(); i += 4)
                out[i] = 255;
            break;
        default:
            out.clear();
    }
    return out;
}

// Stands between the preprocessor and the road it hands its pictures to,
// keeping the last one: what the encoder is fed.
class OutputTap : public CZVIVideoPreprocessorListener {
public:
    int onPreprocessorEvent(int event, int value) override {
        return road ? road->onPreprocessorEvent(event, value) : 0;
    }
    void onProcessedFrame(const uint8_t* data, int width, int height, int format,
                          int64_t time_ms) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            last_format = format;
            last.assign(data, data + PictureBytes(format, width, height));
        }
        if (road)
            road->onProcessedFrame(data, width, height, format, time_ms);
    }
    void onProcessedTexture(unsigned int texture, int width, int height, int64_t time_ms) override {
        if (road)
            road->onProcessedTexture(texture, width, height, time_ms);
    }

    CZVIVideoPreprocessorListener* road = nullptr;  // set on the loop before pictures
    std::mutex mutex;
    int last_format = 0;        // guarded by mutex
    std::vector<uint8_t> last;  // guarded by mutex
};

// The real facade, with the calls the road makes on it noted.
class SpyPreprocessor : public CZVMVideoPreprocessor {
public:
    void setListener(CZVIVideoPreprocessorListener* listener) override {
        output.road = listener;
        CZVMVideoPreprocessor::setListener(listener ? &output : nullptr);
    }
    void setCrop(int x, int y, int width, int height) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            crops.push_back({x, y, width, height});
        }
        CZVMVideoPreprocessor::setCrop(x, y, width, height);
    }
    int onCaptureVideo(const uint8_t* data, int width, int height, int input_format,
                       int output_format) override {
        note(data, width, height, input_format);
        return CZVMVideoPreprocessor::onCaptureVideo(data, width, height, input_format,
                                                     output_format);
    }
    // The road hands the host's conversion along with the picture: what it
    // hands must be the conversion the back end would make of it.
    int onCaptureConvertedVideo(const uint8_t* data, const uint8_t* bgra, int width, int height,
                                int input_format, int output_format) override {
        note(data, width, height, input_format);
        {
            std::vector<uint8_t> own(static_cast<size_t>(width) * height * 4);
            const bool converted =
                picture_layout::ToBGRA(data, width, height, input_format, own.data());
            std::lock_guard<std::mutex> lock(mutex);
            ++converted_inputs;
            if (!converted || std::memcmp(own.data(), bgra, own.size()) != 0)
                ++conversions_unlike_own;
        }
        return CZVMVideoPreprocessor::onCaptureConvertedVideo(data, bgra, width, height,
                                                              input_format, output_format);
    }
    void note(const uint8_t* data, int width, int height, int input_format) {
        gate.Pass();
        std::lock_guard<std::mutex> lock(mutex);
        inputs.push_back({width, height, input_format});
        last_picture.assign(data, data + PictureBytes(input_format, width, height));
    }
    void setRenderMode(int mode) override {
        render_modes.push_back(mode);
        CZVMVideoPreprocessor::setRenderMode(mode);
    }
    struct Input {
        int width, height, format;
    };
    std::mutex mutex;
    std::vector<Crop> crops;
    std::vector<Input> inputs;
    std::vector<uint8_t> last_picture;  // the bytes of the last input
    int converted_inputs = 0;           // handed with the host's conversion
    int conversions_unlike_own = 0;     // of them, unlike ToBGRA's
    std::vector<int> render_modes;      // the loop's
    OutputTap output;
    size_t inputCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return inputs.size();
    }
    // Held, inputs wait on the loop.
    peers::Gate gate;
};

// The decoded pictures' sizes and mean luma, in decoding order.
class LumaDecoder : public IZVCVideoDecoder {
public:
    void onVideoDecoded(const ZVSDecodedFrame* frame, int) override {
        double sum = 0;
        for (int y = 0; y < frame->height; ++y)
            for (int x = 0; x < frame->width; ++x)
                sum += frame->y[static_cast<size_t>(y) * frame->yStride + x];
        pictures.push_back({frame->width, frame->height,
                            sum / (static_cast<double>(frame->width) * frame->height)});
    }
    void onVideoSizeChanged(int, int) override {}
    struct Picture {
        int width, height;
        double mean_luma;
    };
    std::vector<Picture> pictures;
};

std::vector<LumaDecoder::Picture> Decode(const std::vector<std::string>& units) {
    LumaDecoder sink;
    FFH264Decoder decoder;
    EXPECT_TRUE(decoder.Init(false));
    decoder.callback = &sink;
    int pts = 0;
    for (const std::string& unit : units) {
        EXPECT_TRUE(decoder.DoCodec(reinterpret_cast<const uint8_t*>(unit.data()),
                                    static_cast<int>(unit.size()), pts, pts));
        pts += 66;
    }
    decoder.Close();
    return sink.pictures;
}

const RECT kNoRect = {0, 0, 0, 0};

class CaptureAndEnc : public ::testing::Test {
protected:
    // One stand-in camera per size, each offering one format; then further
    // script lines, which may name those cameras.
    void Cameras(const std::vector<std::pair<int, std::string>>& cameras,
                 const std::string& more_lines = "") {
        std::string text;
        for (size_t i = 0; i < cameras.size(); ++i)
            text += "camera name=Camera " + std::to_string(i) +
                    "\ncaps camera=" + std::to_string(i) +
                    " format=" + std::to_string(cameras[i].first) + " " + cameras[i].second +
                    " interval=333333-10000000\n";
        text += more_lines;
        ASSERT_TRUE(peers::WriteText(script_.File("cameras.txt"), text));
        setenv("PAVOK_CAMERA_SCRIPT", script_.File("cameras.txt").c_str(), 1);
    }
    void Make() {
        object_ = std::make_shared<ZVCCaptureAndEnc>();
        object_->setPreprocessorFactory([this] {
            auto spy = std::make_shared<SpyPreprocessor>();
            std::lock_guard<std::mutex> lock(spies_mutex_);
            spies_.push_back(spy);
            return spy;
        });
        object_->setCallBack(&pusher_);
    }
    // The audio engine stand-in, with this script (its microphone, its
    // call log), for the object made next.
    void UseAudioEngine(const std::string& script) {
        const std::string settings = script_.File("settings.reg");
        ASSERT_TRUE(peers::WriteText(settings,
                                     "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                     "\"AudioEngineLibrary\"=\"" QUOR_LIBRARY "\"\n"));
        setenv("PAVOK_REGISTRY_FILE", settings.c_str(), 1);
        ASSERT_TRUE(peers::WriteText(script_.File("quor.txt"), script));
        setenv("PAVOK_QUOR_SCRIPT", script_.File("quor.txt").c_str(), 1);
    }
    // An uploader to nginx's live/rec that the pusher feeds, connected.
    void StartUploader(peers::NginxRtmp& nginx) {
        auto uploader = std::make_shared<ZVCStreamUploader>(ZVSUploadConfig{});
        uploader->setNotifyListener(&pusher_);
        uploader->setID("capenc-upload");
        pusher_.uploader = uploader;
        uploader->start(nginx.Url("live", "rec"));
        ASSERT_TRUE(peers::WaitUntil([&] { return pusher_.ready.load(); }, 10s));
    }
    // Stops the sources, the encoder and the upload, then nginx, which
    // finishes its recording.
    void StopPublishing(peers::NginxRtmp& nginx) {
        object_->stopVideoPreview();
        object_->stopEncode();
        object_->stopAudioCapture();
        object_->setCallBack(nullptr);
        pusher_.uploader->stop();
        pusher_.uploader->setNotifyListener(nullptr);
        pusher_.uploader.reset();
        EXPECT_EQ(nginx.Stop(), 0);
    }
    // A camera preview whose camera is lost right after its start: from
    // the loss on (event 1009) no camera picture arrives, so the pictures
    // a test hands in are the only ones and none is replaced.
    void StartQuietCamera() {
        Cameras({{200, "min=320x240 max=320x240"}}, "unplug camera=0 at_ms=1\n");
        Make();
        ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
        const auto lost = [&] { return pusher_.HasEvent(ZV_EVT_CAMERA_REMOVED); };
        ASSERT_TRUE(peers::WaitUntil(lost, 10s));
        object_->waitForLoop();
        ASSERT_TRUE(Spy());
        ASSERT_EQ(object_->activeCamera(), 0);
    }
    std::shared_ptr<SpyPreprocessor> Spy() {
        std::lock_guard<std::mutex> lock(spies_mutex_);
        return spies_.empty() ? nullptr : spies_.back();
    }
    bool WaitInputs(size_t count) {
        return peers::WaitUntil([&] { return Spy() && Spy()->inputCount() >= count; }, 10s);
    }
    void TearDown() override {
        if (auto uploader = pusher_.uploader) {
            uploader->stop();
            uploader->setNotifyListener(nullptr);
        }
        if (object_)
            object_->setCallBack(nullptr);
        object_.reset();
        unsetenv("PAVOK_CAMERA_SCRIPT");
        unsetenv("PAVOK_QUOR_SCRIPT");
        unsetenv("PAVOK_REGISTRY_FILE");
    }

    peers::TempDir script_;
    TestPusher pusher_;
    std::shared_ptr<ZVCCaptureAndEnc> object_;
    std::mutex spies_mutex_;
    std::vector<std::shared_ptr<SpyPreprocessor>> spies_;
};

TEST_F(CaptureAndEnc, CameraRoadCropsToTheEncodeShapeOnlyWhenShapesDiffer) {
    struct Case {
        int width, height, encode_width, encode_height;
        std::vector<Crop> crops;
    };
    const Case cases[] = {
        {640, 480, 640, 360, {{0, 64, 640, 352}}},
        {1280, 720, 640, 480, {{160, 0, 960, 720}}},
        {1280, 720, 960, 540, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        Cameras({{200, "min=" + size + " max=" + size}});
        Make();
        ASSERT_EQ(object_->cameraCount(), 1);
        object_->setCaptureVideoResolution(c.width, c.height);
        object_->setEncodeSize(c.encode_width, c.encode_height, true);
        ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
        ASSERT_TRUE(WaitInputs(3));
        object_->stopVideoPreview();
        object_->waitForLoop();
        {
            const auto spy = Spy();
            std::lock_guard<std::mutex> lock(spy->mutex);
            EXPECT_TRUE(spy->crops == c.crops) << spy->crops.size();
            EXPECT_EQ(spy->inputs[0].width, c.width);
            EXPECT_EQ(spy->inputs[0].format, kZVPixelI420);
        }
        object_.reset();
        spies_.clear();
    }
}

TEST_F(CaptureAndEnc, ZeroEncodeSizeDropsOnePictureThenPassesWithoutCrop) {
    Cameras({{200, "min=640x480 max=640x480"}});
    Make();
    object_->setEncodeSize(0, 0, true);
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
    ASSERT_TRUE(peers::WaitUntil([&] { return pusher_.host_pictures_ >= 2; }, 10s));
    object_->stopVideoPreview();
    object_->waitForLoop();
    // The first picture stopped before the host conversion; every later
    // one reached both the host and the preprocessor, with no crop.
    EXPECT_EQ(Spy()->inputCount(), static_cast<size_t>(pusher_.host_pictures_.load()));
    EXPECT_TRUE(Spy()->crops.empty());
}

// Host pictures are libyuv's conversion of the camera frame, whatever the
// camera's format; bottom-up 32-bit frames come out upright.
TEST_F(CaptureAndEnc, HostGetsTheCameraPictureAsBgraForEveryFormat) {
    for (int format : {200, 201, 202, 301, 101}) {
        SCOPED_TRACE(format);
        Cameras({{format, "min=320x240 max=320x240"}});
        Make();
        // The pusher counts across the formats; the host gets each picture
        // before the preprocessor does.
        ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
        ASSERT_TRUE(WaitInputs(2));
        object_->stopVideoPreview();
        object_->waitForLoop();
        int width = 0, height = 0;
        auto host = pusher_.host(&width, &height);
        ASSERT_EQ(width, 320);
        ASSERT_EQ(height, 240);
        ASSERT_EQ(host.size(), 320u * 240 * 4);
        // The kit's frame shows eight vertical bars (white, yellow, cyan,
        // green, magenta, red, blue, black) moved right by 4 x n: sample
        // the middle of each bar's span on the middle row, away from edges,
        // for the bar colour nearest it in any shift.
        int matched = 0;
        for (int bar = 0; bar < 8; ++bar) {
            const uint8_t* px = &host[(120 * 320 + bar * 40 + 20) * 4];
            EXPECT_EQ(px[3], 255);
            bool saturated = true;
            for (int c = 0; c < 3; ++c)
                saturated = saturated && (px[c] < 40 || px[c] > 215);
            matched += saturated;
        }
        // A shift puts at most two bar edges near the samples.
        EXPECT_GE(matched, 6);
        // The last host picture and the last preprocessor input came from
        // the same camera picture.
        {
            const auto spy = Spy();
            std::lock_guard<std::mutex> lock(spy->mutex);
            const int input_format = spy->inputs.back().format;
            EXPECT_EQ(input_format, ZVCCaptureAndEnc::convertToProcessFormat(format));
            EXPECT_TRUE(host == HostPicture(spy->last_picture, input_format, 320, 240));
            // A YUV picture is converted once, for the host and the back
            // end alike; the host's upright 32-bit picture is not the back
            // end's, which turns the camera's rows itself.
            if (input_format == kZVPixelBGRA32)
                EXPECT_EQ(spy->converted_inputs, 0);
            else
                EXPECT_EQ(static_cast<size_t>(spy->converted_inputs), spy->inputs.size());
            EXPECT_EQ(spy->conversions_unlike_own, 0);
        }
        object_.reset();
        spies_.clear();
    }
}

// A camera published at its capture size with no effect on: the encoder is
// fed the camera's own YUV samples, mirrored left to right unless the host
// turns the mirror off, while the host still gets its 32-bit picture.
TEST_F(CaptureAndEnc, EncoderInputIsTheCameraPictureMirroredAsAsked) {
    const struct {
        int format;
        peers::YuvLayout layout;
    } cameras[] = {{200, peers::YuvLayout::kI420},
                   {201, peers::YuvLayout::kNV12},
                   {202, peers::YuvLayout::kYV12}};
    for (const auto& camera : cameras) {
        for (bool mirror : {true, false}) {
            SCOPED_TRACE("format " + std::to_string(camera.format) + ", mirror " +
                         std::to_string(mirror));
            Cameras({{camera.format, "min=320x240 max=320x240"}});
            Make();
            object_->setEncodeSize(320, 240, true);
            ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
            ASSERT_TRUE(WaitInputs(1));
            // The mirror is a preview setting: taken once the preview runs.
            object_->setRenderYMirror(mirror);
            object_->waitForLoop();
            ASSERT_TRUE(WaitInputs(Spy()->inputCount() + 2));
            object_->stopVideoPreview();
            object_->waitForLoop();
            EXPECT_GT(pusher_.host_pictures_.load(), 0);
            {
                const auto spy = Spy();
                std::lock_guard<std::mutex> lock(spy->mutex);
                std::lock_guard<std::mutex> output_lock(spy->output.mutex);
                ASSERT_EQ(spy->output.last_format, kZVPixelI420);
                EXPECT_TRUE(spy->output.last == peers::TurnedI420(spy->last_picture.data(), 320,
                                                                  240, camera.layout, mirror,
                                                                  false));
            }
            object_.reset();
            spies_.clear();
        }
    }
}

TEST_F(CaptureAndEnc, PausedCameraEncodesBlackWhileTheHostStillGetsThePicture) {
    Cameras({{200, "min=320x240 max=320x240"}});
    Make();
    object_->setEncodeSize(320, 240, true);
    pusher_.ready = true;
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
    object_->setVideoPaused(true);
    object_->waitForLoop();
    const int host_before = pusher_.host_pictures_;
    const size_t inputs_before = Spy()->inputCount();
    ASSERT_TRUE(peers::WaitUntil([&] { return pusher_.encoded_ >= 8; }, 10s));
    object_->stopVideoPreview();
    object_->waitForLoop();
    EXPECT_GT(pusher_.host_pictures_, host_before + 2);
    {
        std::lock_guard<std::mutex> lock(Spy()->mutex);
        for (size_t i = inputs_before; i < Spy()->inputs.size(); ++i) {
            EXPECT_EQ(Spy()->inputs[i].width, 32);
            EXPECT_EQ(Spy()->inputs[i].height, 24);
            EXPECT_EQ(Spy()->inputs[i].format, kZVPixelBGR24);
        }
    }
    // The encoder got the black picture at the encode size: its decoded
    // output is black (luma 16) after the first pictures, which may still
    // show the bars.
    const auto pictures = Decode(pusher_.units());
    ASSERT_GE(pictures.size(), 4u);
    EXPECT_EQ(pictures.back().width, 320);
    EXPECT_EQ(pictures.back().height, 240);
    EXPECT_LT(pictures.back().mean_luma, 24.0);
}

// The camera's pictures still waiting on the loop when the preview stops
// were taken while paused: the stop ends the pause, but they stay out of
// the preprocessor (and so of the stream).
TEST_F(CaptureAndEnc, PicturesTakenWhilePausedStayOutWhenThePreviewStops) {
    StartQuietCamera();
    object_->setEncodeSize(320, 240, true);
    pusher_.ready = true;
    object_->setVideoPaused(true);
    const std::vector<uint8_t> i420(320 * 240 * 3 / 2, 0x80);
    const auto spy = Spy();
    const size_t from = spy->inputCount();
    spy->gate.Hold();
    object_->onCameraVideoData(0, i420.data(), static_cast<int>(i420.size()), 320, 240, 200);
    const bool holding = spy->gate.WaitForWaiting();
    if (!holding)
        spy->gate.Release();
    ASSERT_TRUE(holding);
    // The next picture waits behind the held one.
    object_->onCameraVideoData(0, i420.data(), static_cast<int>(i420.size()), 320, 240, 200);
    object_->stopVideoPreview();
    spy->gate.Release();
    object_->waitForLoop();
    std::lock_guard<std::mutex> lock(spy->mutex);
    ASSERT_EQ(spy->inputs.size(), from + 1);
    EXPECT_EQ(spy->inputs[from].width, 32);
    EXPECT_EQ(spy->inputs[from].format, kZVPixelBGR24);
}

// 24-bit bottom-up pictures (103) have no host conversion: they reach the
// preprocessor, and the host gets nothing for them.
TEST_F(CaptureAndEnc, Format103ReachesThePreprocessorButNotTheHost) {
    StartQuietCamera();
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    const std::vector<uint8_t> picture(kWidth * kHeight * 3, 0x50);
    object_->onCameraVideoData(0, picture.data(), static_cast<int>(picture.size()), kWidth, kHeight,
                               103);
    const auto arrived = [&] {
        std::lock_guard<std::mutex> lock(Spy()->mutex);
        for (const auto& input : Spy()->inputs)
            if (input.format == kZVPixelBGR24Alt)
                return true;
        return false;
    };
    ASSERT_TRUE(peers::WaitUntil(arrived, 10s));
    object_->stopVideoPreview();
    object_->waitForLoop();
    int camera_pictures = 0, bgr_pictures = 0;
    {
        const auto spy = Spy();
        std::lock_guard<std::mutex> lock(spy->mutex);
        for (const auto& input : spy->inputs) {
            camera_pictures += input.format == kZVPixelI420;
            if (input.format == kZVPixelBGR24Alt) {
                ++bgr_pictures;
                EXPECT_EQ(input.width, kWidth);
                EXPECT_EQ(input.height, kHeight);
            }
        }
    }
    EXPECT_EQ(bgr_pictures, 1);
    EXPECT_EQ(pusher_.host_pictures_, camera_pictures);
    int width = 0, height = 0;
    pusher_.host(&width, &height);
    EXPECT_NE(width, kWidth);
}

// Layouts with halved chroma need even sides (the conversions would read
// past the picture): such pictures are dropped, the road goes on.
TEST_F(CaptureAndEnc, OddSidesOfHalvedChromaLayoutsAreDropped) {
    StartQuietCamera();
    struct Case {
        int format, width, height;
    };
    const Case cases[] = {{200, 65, 48}, {200, 64, 49}, {201, 64, 49},
                          {202, 65, 48}, {301, 65, 48}, {200, 64, 48}};
    for (const Case& c : cases) {
        // Room for any layout of the size: only the sides decide.
        const std::vector<uint8_t> picture(static_cast<size_t>(c.width) * c.height * 4, 0x80);
        object_->onCameraVideoData(0, picture.data(), static_cast<int>(picture.size()), c.width,
                                   c.height, c.format);
        object_->waitForLoop();
    }
    object_->stopVideoPreview();
    object_->waitForLoop();
    const auto spy = Spy();
    std::lock_guard<std::mutex> lock(spy->mutex);
    int even_pictures = 0;
    for (const auto& input : spy->inputs) {
        EXPECT_EQ(input.width % 2, 0);
        EXPECT_EQ(input.height % 2, 0);
        even_pictures += input.width == 64;
    }
    EXPECT_EQ(even_pictures, 1);
    EXPECT_EQ(pusher_.host_pictures_, static_cast<int>(spy->inputs.size()));
}

// After a switch both cameras run; only the active one's pictures are
// taken.
TEST_F(CaptureAndEnc, PicturesOfACameraOtherThanTheActiveOneAreIgnored) {
    Cameras({{200, "min=320x240 max=320x240"}, {200, "min=640x480 max=640x480"}});
    Make();
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
    ASSERT_TRUE(WaitInputs(2));
    ASSERT_EQ(object_->switchCamera(1), 0);
    const auto wide_inputs = [&] {
        std::lock_guard<std::mutex> lock(Spy()->mutex);
        size_t count = 0;
        for (const auto& input : Spy()->inputs)
            count += input.width == 640;
        return count;
    };
    ASSERT_TRUE(peers::WaitUntil([&] { return wide_inputs() >= 2; }, 10s));
    const size_t from = Spy()->inputCount();
    // A picture of camera 0 handed in directly goes the same way.
    const std::vector<uint8_t> i420(320 * 240 * 3 / 2, 0x80);
    object_->onCameraVideoData(0, i420.data(), static_cast<int>(i420.size()), 320, 240, 200);
    ASSERT_TRUE(WaitInputs(from + 6));
    EXPECT_EQ(object_->camera(0)->openedIndex(), 0) << "camera 0 kept running";
    object_->stopVideoPreview();
    object_->waitForLoop();
    const auto spy = Spy();
    std::lock_guard<std::mutex> lock(spy->mutex);
    for (size_t i = from; i < spy->inputs.size(); ++i)
        EXPECT_EQ(spy->inputs[i].width, 640) << "input " << i;
}

// A second start, even for another source, leaves the running recording:
// stopping then stops the engine's recording it started.
TEST_F(CaptureAndEnc, SecondAudioStartIsIgnored) {
    const std::string calls = script_.File("calls.txt");
    UseAudioEngine("mic tone=1000\ncalls path=" + calls + "\n");
    Cameras({});
    Make();
    object_->startAudioCapture(1, 48000, 1, 16);
    object_->startAudioCapture(1001, 44100, 2, 16);
    ASSERT_TRUE(peers::WaitUntil([&] { return pusher_.aac_frames_ >= 5; }, 10s));
    object_->stopAudioCapture();
    const std::string log = peers::ReadText(calls);
    int formats = 0;
    size_t at = 0;
    while ((at = log.find(" set_record_format ", at)) != std::string::npos) {
        ++formats;
        ++at;
    }
    EXPECT_EQ(formats, 1) << log;
    const size_t format = log.find(" set_record_format 48000 1");
    ASSERT_NE(format, std::string::npos) << log;
    EXPECT_NE(log.find(" stop", format), std::string::npos) << log;
}

TEST_F(CaptureAndEnc, FirstProcessedPictureStartsAnEncoderThatEncodesOnlyWhileOutputIsReady) {
    Cameras({{200, "min=640x480 max=640x480"}});
    Make();
    object_->setID("capenc-test");
    EXPECT_EQ(object_->getIntStatus(ZV_STATUS_AUDIO_SAMPLE_RATE), 48000);
    object_->setEncodeSize(640, 360, true);
    object_->changeEncodeParam([](ZVSVideoEncoderParam& param) { param.hardware = 1; });
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
    ASSERT_TRUE(peers::WaitUntil([&] { return object_->encoder() != nullptr; }, 10s));
    EXPECT_EQ(object_->getIntStatus(ZV_STATUS_ENCODER_KIND), 2);
    EXPECT_EQ(object_->getStringStatus(ZV_STATUS_ENCODE_SIZE), "640x360");
    EXPECT_EQ(object_->encoder()->get()->getID(), "capenc-test");
    // A later id goes to the running encoder and the active camera too.
    object_->setID("capenc-renamed");
    EXPECT_EQ(object_->encoder()->get()->getID(), "capenc-renamed");
    EXPECT_EQ(object_->camera(0)->getID(), "capenc-renamed");
    ASSERT_TRUE(WaitInputs(5));
    EXPECT_EQ(pusher_.encoded_, 0);
    EXPECT_EQ(pusher_.processed_, 0);
    pusher_.ready = true;
    ASSERT_TRUE(peers::WaitUntil([&] { return pusher_.encoded_ >= 3; }, 10s));
    // A picture is handed to the encoder's thread before the host hears it
    // was processed: that thread may have encoded it first.
    EXPECT_TRUE(peers::WaitUntil([&] { return pusher_.processed_ >= 3; }, 10s))
        << pusher_.processed_;

    // A second start replaces the encoder on the next processed picture.
    object_->startEncode();
    auto first = object_->encoder();
    object_->startEncode();
    ASSERT_TRUE(peers::WaitUntil([&] { return object_->encoder() != first; }, 10s));
    object_->stopVideoPreview();
}

// The bitrate x264 runs at in the software encoder now (0 without one).
int AppliedBitrate(ZVCCaptureAndEnc& object) {
    auto holder = object.encoder();
    auto* software = holder ? dynamic_cast<ZVCSWVideoEncoder*>(holder->get()) : nullptr;
    return software ? software->appliedBitrate() : 0;
}

TEST_F(CaptureAndEnc, SetBitrateReachesTheRunningEncoderAndTheNextOne) {
    Cameras({{200, "min=640x480 max=640x480"}});
    Make();
    object_->setEncodeSize(640, 360, true);
    object_->changeEncodeParam([](ZVSVideoEncoderParam& param) {
        param.hardware = 0;
        param.bitrate = 600;
    });
    pusher_.ready = true;
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
    ASSERT_TRUE(peers::WaitUntil([&] { return AppliedBitrate(*object_) == 600; }, 10s));

    object_->setBitrate(900);
    EXPECT_EQ(object_->encodeParam().bitrate, 900);
    // Applied with the next picture the running encoder takes.
    ASSERT_TRUE(peers::WaitUntil([&] { return AppliedBitrate(*object_) == 900; }, 10s));

    // An encoder started later starts at the rate set.
    auto first = object_->encoder();
    object_->startEncode();
    ASSERT_TRUE(peers::WaitUntil([&] { return object_->encoder() != first; }, 10s));
    ASSERT_TRUE(peers::WaitUntil([&] { return AppliedBitrate(*object_) == 900; }, 10s));
    object_->stopVideoPreview();
}

TEST_F(CaptureAndEnc, CameraCallbacksRaiseTheirEventsForValidIndexes) {
    Cameras({{200, "min=320x240 max=320x240"}});
    Make();
    object_->onCameraOpened(0);
    object_->onCameraClosed(0);
    object_->onCameraOpenFailed(0);
    object_->onCameraOccupy(0);
    object_->onCameraRemoved(0);
    object_->onCameraAvailable(0);
    object_->onCameraOpened(1);  // no such camera
    const auto events = pusher_.events();
    const int expected[] = {1003, 1011, -1301, -1308, 1009, 1010};
    ASSERT_EQ(events.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(events[i].first, expected[i]);
        EXPECT_EQ(events[i].second.at("EVT_PARAM1"), "0");
    }
}

// A camera preview that opens nothing tells the pusher once, with the index
// the host asked for: no camera at all (the kit could not read its script),
// an index beyond the cameras, every camera (-1) of none, and a camera the
// kit refuses to start.
TEST_F(CaptureAndEnc, CameraThatCannotOpenRaisesOpenFailedWithTheIndexAskedFor) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> cameras;
        std::string more_lines;
        int index;
    };
    const Case cases[] = {
        {"unreadable script", {}, "nonsense here\n", 0},
        {"beyond the cameras", {{200, "min=320x240 max=320x240"}}, "", 2},
        {"every camera of none", {}, "nonsense here\n", -1},
        {"kit refuses", {{200, "min=320x240 max=320x240"}}, "start camera=0 result=error\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cameras(c.cameras, c.more_lines);
        Make();
        const size_t before = pusher_.events().size();
        object_->switchCamera(c.index);
        ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
        const auto events = pusher_.events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().first, ZV_EVT_CAMERA_OPEN_FAILED);
        EXPECT_EQ(events.back().second.at("EVT_PARAM1"), std::to_string(c.index));
        object_->stopVideoPreview();
        object_->setCallBack(nullptr);
        object_.reset();
    }
}

TEST_F(CaptureAndEnc, SwitchCameraStartsTheOtherAndMovesTheModuleId) {
    Cameras({{200, "min=320x240 max=320x240"}, {200, "min=320x240 max=320x240"}});
    Make();
    ASSERT_EQ(object_->cameraCount(), 2);
    // Without an active camera only the selection changes: the preview
    // opens the selected one.
    EXPECT_EQ(object_->switchCamera(1), -1);
    EXPECT_EQ(object_->switchCamera(0), -1);
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
    EXPECT_EQ(object_->activeCamera(), 0);
    object_->setID("switch-test");
    EXPECT_EQ(object_->camera(0)->getID(), "switch-test");
    EXPECT_EQ(object_->switchCamera(1), 0);
    EXPECT_EQ(object_->activeCamera(), 1);
    EXPECT_EQ(object_->camera(0)->openedIndex(), 0);
    EXPECT_TRUE(peers::WaitUntil([&] { return object_->camera(1)->openedIndex() == 1; }, 10s));
    EXPECT_EQ(object_->camera(1)->getID(), "switch-test");
    EXPECT_EQ(object_->camera(0)->getID(), "");
    EXPECT_EQ(object_->switchCamera(2), -1);
    EXPECT_EQ(object_->switchCamera(-1), -1);
    object_->stopVideoPreview();
}

TEST_F(CaptureAndEnc, RenderModeAndRotationApplyOnThePreview) {
    Cameras({{200, "min=320x240 max=320x240"}});
    Make();
    object_->setRotation(2);  // no preprocessor yet: dropped
    object_->waitForLoop();
    EXPECT_EQ(object_->rotation(), 1);
    object_->setEncodeSize(640, 360, true);
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
    object_->waitForLoop();
    object_->setRenderMode(3);
    object_->waitForLoop();
    EXPECT_EQ(object_->renderMode(), 3);
    // Only the preview's own mode 1 (as 2) reached the back end.
    EXPECT_EQ(Spy()->render_modes, std::vector<int>({2}));
    object_->setRotation(2);
    object_->waitForLoop();
    EXPECT_EQ(object_->encodeParam().width, 360);
    EXPECT_EQ(object_->encodeParam().height, 640);
    EXPECT_FALSE(object_->cropPending());
    object_->setRotation(4);
    object_->waitForLoop();
    EXPECT_EQ(object_->encodeParam().width, 360);
    EXPECT_EQ(object_->rotation(), 4);
    object_->stopVideoPreview();
}

// The colour bars of the camera kit, in order from the left (B, G, R).
constexpr uint8_t kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                 {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};

// The bar whose colour a B, G, R pixel shows within `tolerance` in every
// channel, or -1.
int BarAt(const uint8_t* pixel, int tolerance) {
    for (int bar = 0; bar < 8; ++bar) {
        bool near = true;
        for (int c = 0; c < 3; ++c)
            near = near && std::abs(pixel[c] - kBars[bar][c]) <= tolerance;
        if (near)
            return bar;
    }
    return -1;
}

// Camera, encoder and the engine's tone through the object, a pusher and
// the uploader to nginx, which records; ffprobe reads the recording and
// ffmpeg decodes its first picture and its sound.
TEST_F(CaptureAndEnc, PublishesCameraAndToneToNginx) {
    peers::TempDir recordings;
    chmod(recordings.path().c_str(), 0777);
    peers::NginxRtmp nginx("application live { live on; record all; record_path " +
                           recordings.path() + "; }");
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    UseAudioEngine("mic tone=1000\n");
    Cameras({{200, "min=640x480 max=640x480"}});
    Make();
    object_->setID("publish-capenc");
    object_->setEncodeSize(640, 360, true);
    StartUploader(nginx);
    object_->startAudioCapture(1, 48000, 1, 16);
    object_->startEncode();
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
    ASSERT_TRUE(
        peers::WaitUntil([&] { return pusher_.encoded_ >= 45 && pusher_.aac_frames_ >= 100; }, 20s))
        << pusher_.encoded_ << " video, " << pusher_.aac_frames_ << " audio";
    // Frames are counted as they are coded; the upload's stop drops what its
    // queue still holds. The second of sound decoded below (48 frames of
    // 1,024) is to be recorded first.
    const std::string path = recordings.File("rec.flv");
    EXPECT_TRUE(peers::WaitUntil([&] { return RecordedFrames(path, 8) >= 48; }, 20s));
    StopPublishing(nginx);

    peers::Process probe({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_name,width,height,sample_rate,channels,avg_frame_rate",
                          "-of", "csv=p=0", path},
                         peers::Collect());
    ASSERT_EQ(probe.Wait(60s), 0);
    const std::string streams = probe.output();
    EXPECT_NE(streams.find("aac,48000,1"), std::string::npos) << streams;
    const size_t video = streams.find("h264,640,360,");
    ASSERT_NE(video, std::string::npos) << streams;
    // The average rate over the recording: the camera's 15 pictures a
    // second, give or take the stamps' millisecond rounding.
    int numerator = 0, denominator = 0;
    ASSERT_EQ(std::sscanf(streams.c_str() + video, "h264,640,360,%d/%d", &numerator, &denominator),
              2)
        << streams;
    ASSERT_GT(denominator, 0);
    EXPECT_NEAR(static_cast<double>(numerator) / denominator, 15.0, 1.0) << streams;

    // The first picture shows the bars along the middle row (the crop only
    // cut rows), each a wide run of its colour, mirrored left to right as
    // the output Y mirror is by default; a bar cut by the picture's edge may
    // be too short to count.
    const peers::Bytes picture = peers::DecodePicture(path, "bgr24");
    ASSERT_EQ(picture.size(), 640u * 360 * 3);
    std::vector<int> runs;
    int run_bar = -1, run_length = 0;
    for (int x = 0; x <= 640; ++x) {
        const int bar = x < 640 ? BarAt(&picture[(180 * 640 + x) * 3], 40) : -1;
        if (bar == run_bar && bar != -1) {
            ++run_length;
            continue;
        }
        if (run_bar != -1 && run_length >= 48)
            runs.push_back(run_bar);
        run_bar = bar;
        run_length = 1;
    }
    ASSERT_GE(runs.size(), 7u);
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_EQ(runs[i], (runs[i - 1] + 7) % 8) << "run " << i;

    // The sound is the microphone's tone.
    const std::vector<int16_t> sound = peers::DecodeAudio(path, 48000);
    ASSERT_GT(sound.size(), 48000u);
    EXPECT_GT(peers::ToneShare(sound, 48000, 1000), 0.9);
    EXPECT_GT(peers::Rms(sound), 1000.0);
}

TEST_F(CaptureAndEnc, SnapshotRequestsBeforeThePictureKeepTheLastPath) {
    Cameras({{200, "min=320x240 max=320x240"}});
    Make();
    object_->setEncodeSize(320, 240, true);
    // The event carries the path as UTF-8, the file has that name.
    const std::string first = script_.File("first.jpg");
    const std::string second = script_.File("secönd.jpg");
    EXPECT_EQ(object_->captureVideoSnapShot(zvf_utf8_to_wstring(first)), 0);
    EXPECT_EQ(object_->captureVideoSnapShot(zvf_utf8_to_wstring(second)), 0);
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcCamera, 0, kNoRect, 0));
    const auto written = [&] { return pusher_.HasEvent(ZV_EVT_SNAPSHOT_DONE); };
    ASSERT_TRUE(peers::WaitUntil(written, 10s));
    object_->stopVideoPreview();
    object_->waitForLoop();
    std::map<std::string, std::string> params;
    int snapshots = 0;
    for (const auto& event : pusher_.events())
        if (event.first == ZV_EVT_SNAPSHOT_DONE) {
            params = event.second;
            ++snapshots;
        }
    EXPECT_EQ(snapshots, 1);
    EXPECT_EQ(params["EVT_PARAM1"], "0");
    EXPECT_EQ(params["EVT_PARAM2"], second);
    EXPECT_EQ(access(first.c_str(), F_OK), -1);
    peers::Process decode({"/usr/bin/djpeg", "-pnm", second}, peers::Collect());
    ASSERT_EQ(decode.Wait(30s), 0);
    EXPECT_EQ(decode.output().substr(0, 11), "P6\n320 240\n");
}

// The screen road under Xvfb, the screen source without a render window.
// A screen picture must hold what its own format needs: a 32-bit picture
// the size of a 24-bit one never reaches the preprocessor, which reads the
// whole layout.
TEST_F(CaptureAndEnc, ScreenPictureShorterThanItsFormatNeedsIsDropped) {
    Cameras({});
    Make();
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcHost, 0, kNoRect, 0));
    object_->waitForLoop();
    ASSERT_TRUE(Spy());
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    const std::vector<uint8_t> short_picture(kWidth * kHeight * 3, 0x80);
    object_->onScreenVideoData(0, short_picture.data(), static_cast<int>(short_picture.size()),
                               kWidth, kHeight, 101);
    object_->waitForLoop();
    EXPECT_EQ(Spy()->inputCount(), 0u);

    const std::vector<uint8_t> picture(kWidth * kHeight * 4, 0x80);
    object_->onScreenVideoData(0, picture.data(), static_cast<int>(picture.size()), kWidth, kHeight,
                               101);
    ASSERT_TRUE(WaitInputs(1));
    {
        const auto spy = Spy();
        std::lock_guard<std::mutex> lock(spy->mutex);
        EXPECT_EQ(spy->inputs[0].width, kWidth);
        EXPECT_EQ(spy->inputs[0].format, kZVPixelBGRA32);
    }
    object_->stopVideoPreview();
}

class CaptureAndEncScreen : public CaptureAndEnc {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
    }
    void TearDown() override {
        CaptureAndEnc::TearDown();
        unsetenv("DISPLAY");
    }
    peers::Xvfb xvfb_{320, 240};
};

TEST_F(CaptureAndEncScreen, VideoResolutionSetsTheBitrateUnlessTheScreenDecidesTheSize) {
    Cameras({});
    Make();
    object_->setID("screen-test");
    object_->setScreenCaptureParam(0, kNoRect, false, false);
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcScreen, 0, kNoRect, 0));
    struct Case {
        int width, height, bitrate;
    };
    for (const Case& c : {Case{1920, 1080, 828}, Case{320, 240, 140}, Case{3840, 2160, 2000}}) {
        object_->setVideoResolution(c.width, c.height);
        EXPECT_EQ(object_->encodeParam().bitrate, c.bitrate) << c.width;
        EXPECT_EQ(object_->encodeParam().width, c.width);
        EXPECT_EQ(object_->encodeParam().height, c.height);
    }
    // With the screen deciding, its size comes back as event 1005 and
    // setVideoResolution changes nothing.
    object_->setScreenCaptureParam(0, kNoRect, false, true);
    const auto announced = [&] { return pusher_.HasEvent(ZV_EVT_SCREEN_RESOLUTION_CHANGED); };
    ASSERT_TRUE(peers::WaitUntil(announced, 10s));
    std::map<std::string, std::string> params;
    for (const auto& event : pusher_.events())
        if (event.first == ZV_EVT_SCREEN_RESOLUTION_CHANGED)
            params = event.second;
    EXPECT_EQ(params["EVT_PARAM1"], "1");
    EXPECT_EQ(params["EVT_PARAM_VIDEO_WIDTH"], "320");
    EXPECT_EQ(params["EVT_PARAM_VIDEO_HEIGHT"], "240");
    EXPECT_EQ(params["EVT_PARAM_ENCODE_BITRATE"], std::to_string(object_->encodeParam().bitrate));
    EXPECT_EQ(object_->encodeParam().width, 320);
    const int bitrate = object_->encodeParam().bitrate;
    object_->setVideoResolution(1920, 1080);
    EXPECT_EQ(object_->encodeParam().width, 320);
    EXPECT_EQ(object_->encodeParam().bitrate, bitrate);

    // Without a render window the screen goes straight to the encoder,
    // at the screen's size, while output is ready.
    pusher_.ready = true;
    ASSERT_TRUE(peers::WaitUntil([&] { return pusher_.encoded_ >= 3; }, 10s));
    EXPECT_EQ(object_->getStringStatus(ZV_STATUS_ENCODE_SIZE), "320x240");
    object_->stopVideoPreview();
}

// The screen road without a render window: the Xvfb screen, flat colour
// blocks, straight to the encoder and through the uploader to nginx. The
// first recorded picture, decoded by ffmpeg, is the screen upright; turned
// over it would be far off.
TEST_F(CaptureAndEncScreen, ScreenRoadPublishesTheScreenUpright) {
    peers::XScreen screen(xvfb_.display());
    ASSERT_TRUE(screen.ok());
    screen.DrawBlockPicture();
    // The capture draws the cursor in: one pixel of the colour under it.
    screen.WarpPointer(0, 0);
    screen.SetRootCursor(1, peers::XScreen::BlockPixel(0, 0), 0, 0);
    peers::TempDir recordings;
    chmod(recordings.path().c_str(), 0777);
    peers::NginxRtmp nginx("application live { live on; record all; record_path " +
                           recordings.path() + "; }");
    ASSERT_TRUE(nginx.ready()) << nginx.log();
    Cameras({});
    Make();
    object_->setID("screen-publish");
    StartUploader(nginx);
    object_->setScreenCaptureParam(0, kNoRect, false, true);
    object_->startEncode();
    ASSERT_TRUE(object_->startVideoPreview(kZVCaptureSrcScreen, 0, kNoRect, 0));
    ASSERT_TRUE(peers::WaitUntil([&] { return pusher_.encoded_ >= 10; }, 20s)) << pusher_.encoded_;
    // Coded is not yet recorded: the upload's stop drops what its queue holds.
    EXPECT_TRUE(
        peers::WaitUntil([&] { return RecordedFrames(recordings.File("rec.flv"), 9) > 0; }, 20s));
    StopPublishing(nginx);

    const peers::Bytes decoded = peers::DecodePicture(recordings.File("rec.flv"), "bgr24");
    ASSERT_EQ(decoded.size(), 320u * 240 * 3);
    // The block picture as B, G, R rows, top-first or turned over.
    const auto blocks = [](bool turned_over) {
        peers::Bytes out;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                const uint32_t rgb = peers::XScreen::BlockPixel(x, turned_over ? 239 - y : y);
                out.insert(out.end(), {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                                       static_cast<uint8_t>(rgb >> 16)});
            }
        return out;
    };
    const peers::Bytes expected = blocks(false);
    const peers::Bytes turned_over = blocks(true);
    EXPECT_GE(peers::Psnr(decoded, expected), 30.0);
    EXPECT_LT(peers::Psnr(decoded, turned_over), 20.0);
}

}  // namespace
