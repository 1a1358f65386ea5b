// The H.264 encoders: what x264 is opened with (read back from the stream
// by ffprobe), the records' indices and times, the one-picture hand-over,
// bitrate changes while running, status values and events; the hardware
// road with Debian's FFmpeg, where the GPU encoders fail to open, and with
// libx264 named as the hardware encoder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/ZVCModule.h"
#include "peers/files.h"
#include "peers/gate.h"
#include "peers/process.h"
#include "peers/wait.h"
#include "videoencoder/ZVCHWVideoEncoder.h"
#include "videoencoder/ZVCSWVideoEncoder.h"
#include "videoencoder/ZVCVideoEncoder.h"

namespace {

using namespace std::chrono_literals;

// A picture of a fixed texture panning two pixels a picture: inter
// prediction finds it all, so x264 never sees a scene cut (a flat gradient
// would be as cheap to code intra and may look like one).
std::string Panning(int width, int height, int index) {
    std::string picture(static_cast<size_t>(width) * height * 3 / 2, '\x80');
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint32_t u = static_cast<uint32_t>(x + index * 2);
            const uint32_t v = static_cast<uint32_t>(y);
            uint32_t hash = (u / 4) * 2654435761u ^ (v / 4) * 40503u;
            hash ^= hash >> 13;
            picture[static_cast<size_t>(y) * width + x] =
                static_cast<char>(64 + (hash & 127) + (u + v) % 32);
        }
    }
    return picture;
}

std::string Noise(int width, int height, uint32_t seed) {
    std::mt19937 random(seed);
    std::string picture(static_cast<size_t>(width) * height * 3 / 2, '\0');
    for (char& c : picture)
        c = static_cast<char>(random());
    return picture;
}

struct Record {
    ZVSNALPacket frame;
    int code = 0;
    bool null_frame = false;
};

// Everything an encoder delivers; can hold the worker inside a delivery.
class Collector : public ZVIVideoEncoderListener {
public:
    void onEncodeNAL(const ZVSNALPacket* frame, int code) override {
        Record record;
        record.code = code;
        record.null_frame = frame == nullptr;
        if (frame)
            record.frame = *frame;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(record);
        }
        changed_.notify_all();
        gate.Pass();
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_.size();
    }
    bool WaitForCount(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return records_.size() >= count; });
    }
    std::vector<Record> Records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    // Held, the worker waits inside its delivery.
    peers::Gate gate;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Record> records_;
};

class Events : public ZVINotifyCallback {
public:
    void onNotifyEvent(int event, const std::map<std::string, std::string>& params) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events.push_back({event, params});
    }
    void onUploadReady(bool) override {}
    std::vector<std::pair<int, std::map<std::string, std::string>>> Copy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, std::map<std::string, std::string>>> events;
};

ZVSVideoEncoderParam Params(int width, int height, int fps, int gop, int profile) {
    ZVSVideoEncoderParam param;
    param.width = width;
    param.height = height;
    param.fps = fps;
    param.gop = gop;
    param.profile = profile;
    param.rateControl = 1;
    param.encodeMode = 0;
    param.bitrate = 200;
    param.lowLatency = 1;
    return param;
}

// Hands over `count` pictures one at a time, each once the encoder took
// the one before; times from 1000 ms in steps of 1000 / fps.
template <typename Encoder>
void Feed(Encoder& encoder, int width, int height, int fps, int first, int count,
          const std::function<std::string(int)>& make) {
    for (int i = first; i < first + count; i++) {
        const int64_t pts = 1000 + int64_t{i} * 1000 / fps;
        ASSERT_EQ(encoder.encode(make(i), width, height, pts), 0);
        ASSERT_TRUE(peers::WaitUntil([&] { return !encoder.pictureWaiting(); }, 10s, 1ms));
    }
}

std::string WriteStream(const peers::TempDir& dir, const std::vector<Record>& records) {
    std::string stream;
    for (const Record& r : records)
        stream += r.frame.nalData;
    const std::string path = dir.File("out.h264");
    EXPECT_TRUE(peers::WriteText(path, stream));
    return path;
}

// ffprobe's answer for `entries` of a raw H.264 file, "key=value" lines.
std::string Probe(const peers::TempDir& dir, const std::string& path, const std::string& entries) {
    const std::string out = dir.File("probe.txt");
    peers::ProcessOptions options;
    options.out = peers::Sink::File(out);
    options.err = peers::Sink::Discard();
    EXPECT_EQ(peers::Run({"ffprobe", "-v", "error", "-f", "h264", "-show_entries", entries, "-of",
                          "default=nw=1", path},
                         60s, options),
              0);
    return peers::ReadText(out);
}

// Indices of the pictures ffprobe sees as key frames.
std::vector<int> KeyFrames(const std::string& probe) {
    std::vector<int> keys;
    std::istringstream lines(probe);
    std::string line;
    int index = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("key_frame=", 0) != 0)
            continue;
        if (line == "key_frame=1")
            keys.push_back(index);
        index++;
    }
    return keys;
}

// The stream `count` panning pictures give, handed over one at a time as
// copies or, the way the capture road hands them, taken: then the buffer
// handed back is refilled with the next picture.
template <typename Encoder>
std::string StreamOf(Encoder& encoder, bool taking, int count) {
    Collector collector;
    encoder.setListener(&collector);
    EXPECT_EQ(encoder.start(Params(320, 240, 15, 1, 1)), 0);
    std::string picture;
    for (int i = 0; i < count; i++) {
        const int64_t pts = 1000 + int64_t{i} * 1000 / 15;
        picture.assign(Panning(320, 240, i));
        const int result = taking ? encoder.encodeTaking(&picture, 320, 240, pts)
                                  : encoder.encode(picture, 320, 240, pts);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(peers::WaitUntil([&] { return !encoder.pictureWaiting(); }, 10s, 1ms));
    }
    encoder.stop();  // delivers, or drains, every picture taken
    encoder.setListener(nullptr);
    const std::vector<Record> records = collector.Records();
    EXPECT_EQ(records.size(), static_cast<size_t>(count));
    std::string stream;
    for (const Record& record : records)
        stream += record.frame.nalData;
    return stream;
}

TEST(SoftwareVideoEncoder, StreamCarriesProfileLevelStudioRangeAndKeyFramesEveryGop) {
    const struct {
        int profile;
        std::vector<std::string> names;
    } cases[] = {{1, {"Constrained Baseline", "Baseline"}}, {2, {"Main"}}, {3, {"High"}}};
    for (const auto& c : cases) {
        peers::TempDir dir;
        Collector collector;
        ZVCSWVideoEncoder encoder;
        encoder.setListener(&collector);
        // 15 pictures a second, a key frame every 2 seconds.
        ASSERT_EQ(encoder.start(Params(640, 480, 15, 2, c.profile)), 0);
        // No bitrate asked for: sqrt(640^2 + 480^2) * 1.2.
        EXPECT_EQ(encoder.appliedBitrate(), 960);
        Feed(encoder, 640, 480, 15, 0, 75, [](int i) { return Panning(640, 480, i); });
        ASSERT_TRUE(collector.WaitForCount(75));
        encoder.stop();

        const std::vector<Record> records = collector.Records();
        ASSERT_EQ(records.size(), 75u);
        uint64_t previous_dts = 0;
        std::vector<int> record_keys;
        for (size_t i = 0; i < records.size(); i++) {
            const ZVSNALPacket& f = records[i].frame;
            EXPECT_EQ(records[i].code, 0);
            EXPECT_EQ(f.frameIndex, i);
            if (i > 0) {
                EXPECT_GT(f.dts, previous_dts) << i;
            }
            previous_dts = f.dts;
            EXPECT_EQ(f.pts, 1000 + i * 1000 / 15);
            if (f.nalType == ZV_NAL_KEY_FRAME) {
                record_keys.push_back(static_cast<int>(i));
                EXPECT_EQ(f.gopIndex, record_keys.size());  // the first group is 1
                EXPECT_EQ(f.gopFrameIndex, 0u);
                EXPECT_EQ(f.refFrameIndex, 0u);
            } else {
                EXPECT_EQ(f.gopFrameIndex, i - record_keys.back());
                EXPECT_EQ(f.refFrameIndex, f.gopFrameIndex - 1);
            }
        }
        EXPECT_EQ(record_keys, (std::vector<int>{0, 30, 60}));

        const std::string path = WriteStream(dir, records);
        const std::string stream = Probe(dir, path, "stream=profile,level,color_range,color_space");
        bool profile_found = false;
        for (const std::string& name : c.names)
            profile_found |= stream.find("profile=" + name + "\n") != std::string::npos;
        EXPECT_TRUE(profile_found) << stream;
        EXPECT_NE(stream.find("level=41\n"), std::string::npos) << stream;
        EXPECT_NE(stream.find("color_range=tv\n"), std::string::npos) << stream;
        EXPECT_NE(stream.find("color_space=smpte170m\n"), std::string::npos) << stream;
        EXPECT_EQ(KeyFrames(Probe(dir, path, "frame=key_frame")), (std::vector<int>{0, 30, 60}));
    }
}

TEST(SoftwareVideoEncoder, OnlyTheNewestPictureWithATimeIsEncoded) {
    Collector collector;
    ZVCSWVideoEncoder encoder;
    encoder.setListener(&collector);
    const std::string picture = Panning(320, 240, 0);
    // Before start: dropped.
    EXPECT_EQ(encoder.encode(picture, 320, 240, 1000), 0);
    EXPECT_FALSE(encoder.pictureWaiting());
    ASSERT_EQ(encoder.start(Params(320, 240, 15, 1, 1)), 0);

    // Time 0 means no picture.
    ASSERT_EQ(encoder.encode(picture, 320, 240, 0), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(collector.Count(), 0u);

    // While the worker is held inside the first delivery, two pictures
    // arrive; only the second is encoded.
    collector.gate.Hold();
    ASSERT_EQ(encoder.encode(picture, 320, 240, 1000), 0);
    ASSERT_TRUE(collector.WaitForCount(1));
    ASSERT_EQ(encoder.encode(Panning(320, 240, 1), 320, 240, 1066), 0);
    ASSERT_EQ(encoder.encode(Panning(320, 240, 2), 320, 240, 1133), 0);
    collector.gate.Release();
    ASSERT_TRUE(collector.WaitForCount(2));
    ASSERT_TRUE(peers::WaitUntil([&] { return !encoder.pictureWaiting(); }));
    std::this_thread::sleep_for(50ms);
    std::vector<Record> records = collector.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].frame.pts, 1000u);
    EXPECT_EQ(records[1].frame.pts, 1133u);

    // A picture of the wrong length stays pending and is never encoded.
    ASSERT_EQ(encoder.encode(picture.substr(1), 320, 240, 1200), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(encoder.pictureWaiting());
    EXPECT_EQ(collector.Count(), 2u);

    // Another size: refused with an error record.
    EXPECT_EQ(encoder.encode(Panning(640, 480, 0), 640, 480, 1300), ZV_VENC_BAD_PARAM);
    records = collector.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].code, ZV_VENC_BAD_PARAM);
    EXPECT_EQ(records[2].frame.nalType, -1);
    EXPECT_TRUE(records[2].frame.nalData.empty());
    EXPECT_EQ(records[2].frame.frameIndex, 2u);
    encoder.stop();
}

TEST(SoftwareVideoEncoder, TakenPicturesGiveTheStreamOfCopiedOnes) {
    ZVCSWVideoEncoder copied, taken;
    const std::string stream = StreamOf(copied, false, 20);
    ASSERT_FALSE(stream.empty());
    EXPECT_TRUE(StreamOf(taken, true, 20) == stream);
}

TEST(SoftwareVideoEncoder, BadParametersFailStartWithAnErrorRecord) {
    const struct {
        int width, height, fps, gop, mode;
        int result;
    } cases[] = {
        {0, 240, 15, 1, 0, ZV_VENC_BAD_PARAM},   {320, 0, 15, 1, 0, ZV_VENC_BAD_PARAM},
        {320, 240, 0, 1, 0, ZV_VENC_BAD_PARAM},  {320, 240, 15, 0, 0, ZV_VENC_BAD_PARAM},
        {320, 240, 15, 1, 3, ZV_VENC_BAD_PARAM}, {321, 240, 15, 1, 0, ZV_VENC_BAD_PARAM},
    };
    for (const auto& c : cases) {
        Collector collector;
        Events events;
        ZVCSWVideoEncoder encoder;
        encoder.setListener(&collector);
        encoder.setNotifyListener(&events);
        ZVSVideoEncoderParam param = Params(c.width, c.height, c.fps, c.gop, 1);
        param.encodeMode = c.mode;
        EXPECT_EQ(encoder.start(param), c.result);
        const std::vector<Record> records = collector.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].code, c.result);
        EXPECT_EQ(records[0].frame.frameIndex, 0u);
        // The error record becomes 5005 on its way through; then 5004.
        const auto list = events.Copy();
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].first, ZV_VENC_EVT_ENCODE_FAILED);
        EXPECT_EQ(list[0].second.at("EVT_MSG"), "\xb1\xe0\xc2\xeb\xca\xa7\xb0\xdc");  // 编码失败
        EXPECT_EQ(list[1].first, ZV_VENC_EVT_SW_START_FAILED);
        EXPECT_EQ(encoder.encode(Panning(320, 240, 0), 320, 240, 1000), 0);
    }
}

TEST(SoftwareVideoEncoder, AverageBitrateModeOpensInBothConfigurations) {
    // x264 refuses average-bitrate mode without a target: both
    // configurations give it the bitrate they open with.
    for (int mode : {0, 1, 2}) {
        Collector collector;
        ZVCSWVideoEncoder encoder;
        encoder.setListener(&collector);
        ZVSVideoEncoderParam param = Params(320, 240, 15, 1, 2);
        param.rateControl = 0;
        param.encodeMode = mode;
        param.bitrate = 500;
        ASSERT_EQ(encoder.start(param), 0) << mode;
        EXPECT_EQ(encoder.appliedBitrate(), mode == 1 ? 500 : 480) << mode;
        // The still-picture configuration keeps x264's frame threads, which
        // hold a few pictures back.
        Feed(encoder, 320, 240, 15, 0, 30, [](int i) { return Panning(320, 240, i); });
        EXPECT_TRUE(collector.WaitForCount(1)) << mode;
        encoder.stop();
    }
}

TEST(SoftwareVideoEncoder, LoweredBitrateAppliesBeforeTheNextPictureWithoutRestart) {
    Collector collector;
    ZVCSWVideoEncoder encoder;
    encoder.setListener(&collector);
    encoder.setBitrate(3000);
    ASSERT_EQ(encoder.start(Params(320, 240, 15, 4, 1)), 0);
    EXPECT_EQ(encoder.appliedBitrate(), 3000);
    auto noise = [](int i) { return Noise(320, 240, static_cast<uint32_t>(i)); };
    Feed(encoder, 320, 240, 15, 0, 30, noise);
    ASSERT_TRUE(collector.WaitForCount(30));

    encoder.setBitrate(300);
    Feed(encoder, 320, 240, 15, 30, 1, noise);
    ASSERT_TRUE(collector.WaitForCount(31));
    EXPECT_EQ(encoder.appliedBitrate(), 300);
    Feed(encoder, 320, 240, 15, 31, 29, noise);
    ASSERT_TRUE(collector.WaitForCount(60));
    encoder.stop();

    const std::vector<Record> records = collector.Records();
    // Busy pictures after the first second, before and after the change.
    size_t high = 0, low = 0;
    for (size_t i = 15; i < 30; i++)
        high += records[i].frame.nalData.size();
    for (size_t i = 45; i < 60; i++)
        low += records[i].frame.nalData.size();
    const double high_kbps = high * 8.0 / 1000;  // 15 pictures: one second
    const double low_kbps = low * 8.0 / 1000;
    EXPECT_GT(high_kbps, 1500) << low_kbps;
    EXPECT_LT(low_kbps, 600) << high_kbps;
    // No restart: one run of frame numbers. (Noise is a scene cut to x264
    // at every picture, so key frames say nothing here.)
    for (size_t i = 0; i < records.size(); i++)
        EXPECT_EQ(records[i].frame.frameIndex, i);
}

TEST(SoftwareVideoEncoder, StatusValuesFollowOutputAndEventsCarryGbkTexts) {
    Collector collector;
    Events events;
    ZVCSWVideoEncoder encoder;
    encoder.setListener(&collector);
    encoder.setNotifyListener(&events);
    encoder.setID("venc-status");
    ZVCModule reader;
    reader.setID("venc-status");
    ASSERT_EQ(encoder.start(Params(320, 240, 15, 1, 1)), 0);

    const auto list = events.Copy();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, ZV_VENC_EVT_SW_STARTED);
    EXPECT_EQ(list[0].second.at("EVT_MSG"), "\xc6\xf4\xb6\xaf\xc8\xed\xb1\xe0");  // 启动软编
    EXPECT_EQ(list[0].second.at("EVT_PARAM1"), "2");
    EXPECT_FALSE(list[0].second.at("EVT_TIME").empty());

    // Pictures until both windows have closed once (2 s and more).
    int index = 0;
    ASSERT_TRUE(peers::WaitUntil(
        [&] {
            encoder.encode(Panning(320, 240, index), 320, 240, 1000 + index * 66);
            index++;
            return reader.getIntStatus(ZV_STATUS_ENCODED_BITRATE) > 0 &&
                   reader.getDoubleStatus(ZV_STATUS_ENCODED_FPS) > 0;
        },
        15s, 40ms));
    EXPECT_GT(encoder.getEncodedBitrate(), 0u);
    EXPECT_GT(encoder.getEncodedFps(), 0u);
    // A picture still on its way while the encoder stops.
    encoder.encode(Panning(320, 240, index), 320, 240, 1000 + index * 66);
    encoder.stop();
    EXPECT_EQ(reader.getIntStatus(ZV_STATUS_ENCODED_BITRATE), 0);
    EXPECT_EQ(reader.getDoubleStatus(ZV_STATUS_ENCODED_FPS), 0.0);
}

TEST(VideoEncoderHolder, KindsMakeTheirEncoders) {
    EXPECT_NE(dynamic_cast<ZVCHWVideoEncoder*>(ZVCVideoEncoder(1).get()), nullptr);
    EXPECT_NE(dynamic_cast<ZVCSWVideoEncoder*>(ZVCVideoEncoder(2).get()), nullptr);
    EXPECT_EQ(ZVCVideoEncoder(3).get(), nullptr);
}

class HardwareVideoEncoder : public ::testing::Test {
protected:
    void UseEncoders(const std::string& names) {
        ASSERT_TRUE(peers::WriteText(settings_,
                                     "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n"
                                     "\"HardwareEncoders\"=\"" +
                                         names + "\"\n"));
        setenv("PAVOK_REGISTRY_FILE", settings_.c_str(), 1);
    }
    void TearDown() override { unsetenv("PAVOK_REGISTRY_FILE"); }
    peers::TempDir dir_;
    std::string settings_ = dir_.File("settings.reg");
};

TEST_F(HardwareVideoEncoder, GpuEncodersFailToOpenWithoutTheirDevice) {
    UseEncoders("h264_nvenc,h264_qsv");
    Collector collector;
    Events events;
    ZVCHWVideoEncoder encoder;
    encoder.setListener(&collector);
    encoder.setNotifyListener(&events);
    EXPECT_EQ(encoder.start(Params(640, 480, 15, 1, 1)), ZV_VENC_OPEN_FAILED);
    const std::vector<Record> records = collector.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].null_frame);
    EXPECT_EQ(records[0].code, ZV_VENC_OPEN_FAILED);
    const auto list = events.Copy();
    // The open failure also reaches the wrapper as a failed frame (5005).
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back().first, ZV_VENC_EVT_HW_START_FAILED);
    EXPECT_EQ(encoder.encode(Panning(640, 480, 0), 640, 480, 1000), 0);
}

TEST_F(HardwareVideoEncoder, TakenPicturesGiveTheStreamOfCopiedOnes) {
    UseEncoders("libx264");
    ZVCHWVideoEncoder copied, taken;
    const std::string stream = StreamOf(copied, false, 20);
    ASSERT_FALSE(stream.empty());
    EXPECT_TRUE(StreamOf(taken, true, 20) == stream);
}

TEST_F(HardwareVideoEncoder, Libx264ByNameEncodesWithKeyFramesEveryGopCountingFromZero) {
    UseEncoders("libx264");
    peers::TempDir dir;
    Collector collector;
    Events events;
    ZVCHWVideoEncoder encoder;
    encoder.setListener(&collector);
    encoder.setNotifyListener(&events);
    ASSERT_EQ(encoder.start(Params(320, 240, 10, 1, 2)), 0);
    EXPECT_EQ(encoder.encoderName(), "libx264");
    ASSERT_EQ(events.Copy().size(), 1u);
    EXPECT_EQ(events.Copy()[0].first, ZV_VENC_EVT_HW_STARTED);
    EXPECT_EQ(events.Copy()[0].second.at("EVT_PARAM1"), "1");
    // Another size is refused without a record.
    EXPECT_EQ(encoder.encode(Panning(640, 480, 0), 640, 480, 1000), ZV_VENC_BAD_PARAM);

    Feed(encoder, 320, 240, 10, 0, 35, [](int i) { return Panning(320, 240, i); });
    encoder.stop();  // drains what the encoder still holds
    const std::vector<Record> records = collector.Records();
    ASSERT_EQ(records.size(), 35u);
    std::vector<int> keys;
    uint64_t previous_dts = 0;
    for (size_t i = 0; i < records.size(); i++) {
        const ZVSNALPacket& f = records[i].frame;
        EXPECT_EQ(records[i].code, 0);
        EXPECT_EQ(f.frameIndex, i);
        if (i > 0) {
            EXPECT_GT(f.dts, previous_dts);
        }
        previous_dts = f.dts;
        if (f.nalType == ZV_NAL_KEY_FRAME) {
            EXPECT_EQ(f.gopIndex, keys.size());  // the first group is 0
            keys.push_back(static_cast<int>(i));
        }
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 10, 20, 30}));
    EXPECT_EQ(KeyFrames(Probe(dir, WriteStream(dir, records), "frame=key_frame")),
              (std::vector<int>{0, 10, 20, 30}));
}

}  // namespace
