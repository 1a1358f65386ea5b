// The H.264 decoder on clips that ffmpeg encodes: the pictures against
// ffmpeg's own decode of the same file, the size bound, the order of the
// callbacks, time stamps, the single- and multi-threaded decoders, the
// drain at a stream's end, and the calls it refuses. Access units come out
// of the clip's FLV tags through the play road's own tag parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "basic/log/testing/captured_log.h"
#include "network/Flv/FlvParser.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/process.h"
#include "videodecoder/FFH264Decoder.h"

namespace {

using namespace std::chrono_literals;

struct AccessUnit {
    std::string data;
    int64_t pts;
    int64_t dts;
};

// The clip's video frames as Annex-B access units, in decoding order.
std::vector<AccessUnit> AccessUnits(const std::string& flvPath) {
    std::vector<AccessUnit> units;
    CZVFlvParser parser;
    for (const auto& tag : peers::ReadFlvTags(flvPath)) {
        if (tag.type != peers::kFlvVideo)
            continue;
        ZVSRtmpVideoFrame frame = {};
        if (parser.parseData(tag.body.data(), (int)tag.body.size(), &frame) != CZVFlvParser::kFrame)
            continue;
        units.push_back({std::string((const char*)frame.data, frame.size),
                         (int64_t)tag.timestamp + parser.compositionTime(), tag.timestamp});
    }
    return units;
}

std::string MakeFlvClip(const peers::TempDir& dir, const std::string& size, int frames, int bFrames,
                        const std::string& encoder = "libx264",
                        const std::string& pixelFormat = "yuv420p") {
    peers::ClipOptions options;
    options.video = "testsrc=size=" + size + ":rate=25";
    options.audio = "";
    options.frames = frames;
    options.video_codec = {"-c:v",      encoder,    "-preset",
                           "ultrafast", "-bf",      std::to_string(bFrames),
                           "-pix_fmt",  pixelFormat};
    std::string path =
        dir.File(pixelFormat == "yuv420p" ? "clip-" + size + ".flv"
                                          : "clip-" + size + "-" + pixelFormat + ".flv");
    std::string errors;
    EXPECT_TRUE(peers::MakeClip(options, path, &errors)) << errors;
    return path;
}

// ffmpeg's pictures of the file, packed I420 (limited range), in
// presentation order.
std::vector<std::string> FfmpegPictures(const peers::TempDir& dir, const std::string& path,
                                        int width, int height) {
    std::string raw = dir.File("ffmpeg.yuv");
    EXPECT_EQ(peers::Run({"/usr/bin/ffmpeg", "-v", "error", "-y", "-threads", "1", "-i", path,
                          "-sws_flags", "bilinear+accurate_rnd", "-f", "rawvideo", "-pix_fmt",
                          "yuv420p", raw},
                         60s),
              0);
    std::string all = peers::ReadText(raw);
    size_t pictureSize =
        (size_t)width * height + 2 * (size_t)((width + 1) / 2) * ((height + 1) / 2);
    std::vector<std::string> pictures;
    for (size_t at = 0; at + pictureSize <= all.size(); at += pictureSize)
        pictures.push_back(all.substr(at, pictureSize));
    return pictures;
}

struct Picture {
    std::string pixels;  // packed I420
    int timestamp;
    int size;
};

struct RecordingDecoderCallback : IZVCVideoDecoder {
    std::vector<std::string> calls;  // "size WxH" and "picture" in order
    std::vector<Picture> pictures;

    void onVideoDecoded(const ZVSDecodedFrame* frame, int size) override {
        calls.push_back("picture");
        Picture picture{"", frame->timestamp, size};
        auto rows = [&](const uint8_t* plane, int stride, int width, int height) {
            for (int row = 0; row < height; ++row)
                picture.pixels.append((const char*)plane + (size_t)row * stride, width);
        };
        rows(frame->y, frame->yStride, frame->width, frame->height);
        rows(frame->u, frame->uStride, (frame->width + 1) / 2, (frame->height + 1) / 2);
        rows(frame->v, frame->vStride, (frame->width + 1) / 2, (frame->height + 1) / 2);
        EXPECT_EQ(frame->reserved, 0);
        pictures.push_back(std::move(picture));
    }
    void onVideoSizeChanged(int width, int height) override {
        calls.push_back("size " + std::to_string(width) + "x" + std::to_string(height));
    }
};

class H264Decoder : public ::testing::Test {
protected:
    // First in, last out: the code under test may log until it is gone.
    CapturedLog log_;

    // Every unit through a decoder; false results are counted.
    int DecodeAll(FFH264Decoder* decoder, const std::vector<AccessUnit>& units) {
        int refused = 0;
        for (const auto& unit : units)
            refused += !decoder->DoCodec((const uint8_t*)unit.data.data(), (int)unit.data.size(),
                                         (int)unit.pts, (int)unit.dts);
        return refused;
    }

    peers::TempDir dir_;
};

// B-frame reordering (and, multi-threaded, the frame threads) hold the last
// pictures of a stream back until it is drained; the drain hands them
// over in order and readies the decoder for the next stream.
TEST_F(H264Decoder, EveryPictureMatchesFfmpegsDecodeInPresentationOrderOnceDrained) {
    std::string clip = MakeFlvClip(dir_, "320x240", 40, 2);
    auto units = AccessUnits(clip);
    ASSERT_EQ(units.size(), 40u);
    auto reference = FfmpegPictures(dir_, clip, 320, 240);
    ASSERT_EQ(reference.size(), 40u);
    std::vector<int64_t> shown;
    for (const auto& unit : units)
        shown.push_back(unit.pts + 1);
    std::sort(shown.begin(), shown.end());

    FFH264Decoder single;
    RecordingDecoderCallback heard;
    ASSERT_TRUE(single.Init(false));
    single.callback = &heard;
    EXPECT_EQ(DecodeAll(&single, units), 0);
    ASSERT_FALSE(heard.pictures.empty());
    EXPECT_EQ(heard.calls.front(), "size 320x240");
    EXPECT_EQ(heard.calls[1], "picture");
    const size_t beforeDrain = heard.pictures.size();
    EXPECT_LT(beforeDrain, 40u) << "the reordering holds pictures back";
    EXPECT_EQ(single.Drain(), static_cast<int>(40 - beforeDrain));
    ASSERT_EQ(heard.pictures.size(), 40u);
    for (size_t i = 0; i < heard.pictures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(heard.pictures[i].timestamp, shown[i]);
        EXPECT_EQ(heard.pictures[i].size, 320 * 240 * 3 / 2);
        ASSERT_TRUE(heard.pictures[i].pixels == reference[i]);
    }
    EXPECT_EQ(single.Drain(), 0) << "nothing is held twice";

    FFH264Decoder threaded;
    RecordingDecoderCallback heardThreaded;
    ASSERT_TRUE(threaded.Init(true));
    ASSERT_GT(threaded.threadCount(), 1) << "frame threads hold pictures back";
    threaded.callback = &heardThreaded;
    // Two streams, each drained at its end: the second decodes from its
    // key frame as the first did.
    for (int stream = 1; stream <= 2; ++stream) {
        SCOPED_TRACE(stream);
        EXPECT_EQ(DecodeAll(&threaded, units), 0);
        const size_t held = 40u * stream - heardThreaded.pictures.size();
        EXPECT_GT(held, 0u);
        EXPECT_EQ(threaded.Drain(), static_cast<int>(held));
        ASSERT_EQ(heardThreaded.pictures.size(), 40u * stream);
    }
    for (size_t i = 0; i < heardThreaded.pictures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(heardThreaded.pictures[i].timestamp, heard.pictures[i % 40].timestamp);
        ASSERT_TRUE(heardThreaded.pictures[i].pixels == heard.pictures[i % 40].pixels);
    }
    EXPECT_EQ(threaded.Close(), 1);
    EXPECT_EQ(threaded.Drain(), 0) << "a closed decoder holds nothing";
}

TEST_F(H264Decoder, PicturesWithBothSidesAbove1920AreReportedButRefused) {
    struct Case {
        const char* size;
        int width, height;
        bool delivered;
    } cases[] = {
        {"2560x1440", 2560, 1440, true},
        {"1080x1920", 1080, 1920, true},
        {"3840x2160", 3840, 2160, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto units = AccessUnits(MakeFlvClip(dir_, c.size, 3, 0));
        ASSERT_EQ(units.size(), 3u);
        FFH264Decoder decoder;
        RecordingDecoderCallback heard;
        ASSERT_TRUE(decoder.Init(false));
        decoder.callback = &heard;
        int refused = DecodeAll(&decoder, units);
        std::string size = "size " + std::to_string(c.width) + "x" + std::to_string(c.height);
        ASSERT_FALSE(heard.calls.empty());
        EXPECT_EQ(heard.calls.front(), size);
        EXPECT_EQ(std::count(heard.calls.begin(), heard.calls.end(), size), 1);
        if (c.delivered) {
            EXPECT_EQ(refused, 0);
            EXPECT_EQ(heard.pictures.size(), 3u);
        } else {
            EXPECT_EQ(refused, 3);
            EXPECT_TRUE(heard.pictures.empty());
        }
    }
    EXPECT_EQ(
        CapturedLog::Count("FFH264Decoder::DoCodec ERROR!!! width or height overflow. width = "
                           "3840, height = 2160"),
        3);
}

// Streams in 4:2:2 or 4:4:4 (ffmpeg's choice for an R, G, B source), full
// range, or coded as R, G, B reach the owner as limited-range I420, as
// ffmpeg converts them; an odd size keeps its last chroma column and row.
TEST_F(H264Decoder, EveryEightBitLayoutComesOutAsLimitedRangeI420) {
    struct Case {
        const char* encoder;
        const char* pixelFormat;
        int width, height;
    } cases[] = {
        {"libx264", "yuvj420p", 320, 240}, {"libx264", "yuv422p", 320, 240},
        {"libx264", "yuvj422p", 320, 240}, {"libx264", "yuv444p", 320, 240},
        {"libx264", "yuvj444p", 320, 240}, {"libx264rgb", "bgr0", 320, 240},
        {"libx264", "yuv444p", 321, 241},
    };
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(std::string(c.pixelFormat) + " " + size);
        const std::string clip = MakeFlvClip(dir_, size, 10, 0, c.encoder, c.pixelFormat);
        const auto units = AccessUnits(clip);
        ASSERT_EQ(units.size(), 10u);
        const auto reference = FfmpegPictures(dir_, clip, c.width, c.height);
        ASSERT_EQ(reference.size(), 10u);
        FFH264Decoder decoder;
        RecordingDecoderCallback heard;
        ASSERT_TRUE(decoder.Init(false));
        decoder.callback = &heard;
        EXPECT_EQ(DecodeAll(&decoder, units), 0);
        ASSERT_FALSE(heard.pictures.empty());
        EXPECT_EQ(heard.calls.front(), "size " + size);
        for (size_t i = 0; i < heard.pictures.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(heard.pictures[i].size, c.width * c.height * 3 / 2);
            const std::string& got = heard.pictures[i].pixels;
            const std::string& want = reference[i];
            EXPECT_GT(peers::Psnr(peers::Bytes(got.begin(), got.end()),
                                  peers::Bytes(want.begin(), want.end())),
                      45.0);
        }
    }
    EXPECT_EQ(CapturedLog::Count("cannot be"), 0);
}

// Deeper than 8 bits the owner cannot be given the pictures: their size
// is reported, they are dropped without failing the unit, and one line says
// why; a decoder opened again says it again.
TEST_F(H264Decoder, TenBitPicturesAreDroppedWithOneLogLine) {
    const auto units = AccessUnits(MakeFlvClip(dir_, "160x120", 10, 0, "libx264", "yuv420p10le"));
    ASSERT_EQ(units.size(), 10u);
    FFH264Decoder decoder;
    RecordingDecoderCallback heard;
    for (int open = 1; open <= 2; ++open) {
        SCOPED_TRACE(open);
        ASSERT_TRUE(decoder.Init(open == 2));
        decoder.callback = &heard;
        EXPECT_EQ(DecodeAll(&decoder, units), 0);
        EXPECT_TRUE(heard.pictures.empty());
        EXPECT_EQ(CapturedLog::Count("H.264 pictures in yuv420p10le cannot be shown"), open);
    }
    EXPECT_EQ(heard.calls, std::vector<std::string>{"size 160x120"});
}

TEST_F(H264Decoder, RefusedCallsAndUnitsWithoutAPicture) {
    auto units = AccessUnits(MakeFlvClip(dir_, "160x120", 2, 0));
    ASSERT_EQ(units.size(), 2u);
    const auto* first = (const uint8_t*)units[0].data.data();
    int firstSize = (int)units[0].data.size();

    FFH264Decoder decoder;
    RecordingDecoderCallback heard;
    decoder.callback = &heard;
    EXPECT_FALSE(decoder.DoCodec(first, firstSize, 0, 0));
    ASSERT_TRUE(decoder.Init(false));
    EXPECT_FALSE(decoder.DoCodec(nullptr, 10, 0, 0));
    EXPECT_FALSE(decoder.DoCodec(first, -1, 0, 0));
    EXPECT_TRUE(heard.calls.empty());

    // The parameter sets alone: accepted, no picture. An empty unit changes
    // nothing either.
    CZVFlvParser parser;
    std::string sets;
    for (const auto& tag : peers::ReadFlvTags(dir_.File("clip-160x120.flv"))) {
        ZVSRtmpVideoFrame frame = {};
        if (tag.type == peers::kFlvVideo &&
            parser.parseData(tag.body.data(), (int)tag.body.size(), &frame) ==
                CZVFlvParser::kSequenceHeader)
            break;
    }
    for (const auto* list : {&parser.spsList(), &parser.ppsList()})
        for (const auto& set : *list)
            sets += std::string("\0\0\0\1", 4) + set;
    ASSERT_FALSE(sets.empty());
    EXPECT_TRUE(decoder.DoCodec((const uint8_t*)sets.data(), (int)sets.size(), 0, 0));
    EXPECT_TRUE(decoder.DoCodec(first, 0, 0, 0));
    EXPECT_TRUE(heard.calls.empty());
    // The decoder still decodes after all of that.
    EXPECT_EQ(DecodeAll(&decoder, units), 0);
    EXPECT_EQ(heard.pictures.size(), 2u);

    // Closed again, it refuses; reopened, the same size is not reported again.
    EXPECT_EQ(decoder.Close(), 1);
    EXPECT_FALSE(decoder.DoCodec(first, firstSize, 0, 0));
    ASSERT_TRUE(decoder.Init(false));
    heard.calls.clear();
    EXPECT_EQ(DecodeAll(&decoder, units), 0);
    EXPECT_EQ(heard.calls, (std::vector<std::string>{"picture", "picture"}));
}

}  // namespace
