// The FLV tag readers against tables of tag bodies: Annex-B frames with
// and without the parameter sets in front, the GOP counters, composition
// times, the audio kinds with their rates and channels, and bodies too
// short for what they announce. Every body is copied into a heap block of
// its exact size, so a read past it is caught by the address sanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/log/testing/captured_log.h"
#include "network/Flv/FlvParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the byte runs in order.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The first `length` bytes; `length` must not exceed the size.
Bytes Prefix(const Bytes& bytes, size_t length) {
    return Bytes(bytes.begin(), bytes.begin() + length);
}

// `value` as `bytes` big-endian bytes; Be(8, 4) is 00 00 00 08.
Bytes Be(uint32_t value, int bytes) {
    Bytes out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back((uint8_t)(value >> (8 * i)));
    return out;
}

// Unit types by the low five bits of the first byte: SPS 7, PPS 8, IDR 5, a non-IDR slice 1, SEI
// 6.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kInter = {0x41, 0x9A, 0x02, 0x04};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
const Bytes kStart = {0, 0, 0, 1};

Bytes SequenceHeader(int lengthSize = 4, const std::vector<Bytes>& sps = {kSps},
                     const std::vector<Bytes>& pps = {kPps}) {
    // An AVC key tag with packet type 0, then version 1, profile, compatibility, level, the
    // length-size byte 0xFC | (size - 1) and the SPS count byte 0xE0 | count; after them come the
    // sets with 2-byte lengths and the PPS count byte before the PPS entries.
    Bytes out = {0x17,
                 0,
                 0,
                 0,
                 0,
                 1,
                 0x42,
                 0xC0,
                 0x1E,
                 (uint8_t)(0xFC | (lengthSize - 1)),
                 (uint8_t)(0xE0 | sps.size())};
    for (const auto& set : sps)
        out = Cat({out, Be((uint32_t)set.size(), 2), set});
    out.push_back((uint8_t)pps.size());
    for (const auto& set : pps)
        out = Cat({out, Be((uint32_t)set.size(), 2), set});
    return out;
}

// A frame of length-prefixed units.
Bytes Frame(bool key, const std::vector<Bytes>& units, int lengthSize = 4,
            Bytes composition = {0, 0, 0}) {
    // 0x17 is key AVC and 0x27 inter AVC; packet type 1 comes next, then the three composition
    // bytes.
    Bytes out = {(uint8_t)(key ? 0x17 : 0x27), 1};
    out = Cat({out, composition});
    for (const auto& unit : units)
        out = Cat({out, Be((uint32_t)unit.size(), lengthSize), unit});
    return out;
}

// What the parser must hand on: each unit behind a 4-byte start code.
Bytes AnnexB(const std::vector<Bytes>& units) {
    Bytes out;
    for (const auto& unit : units)
        out = Cat({out, kStart, unit});
    return out;
}

class FlvReaders : public ::testing::Test {
protected:
    // First in, last out: the code under test may log until it is gone.
    CapturedLog log_;

    // The frame points into the parser's reused buffer, so its bytes are copied into data_ before
    // the next call.
    int Parse(const Bytes& body) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[body.size()]);
        if (!body.empty())
            memcpy(exact.get(), body.data(), body.size());
        // Reset so that fields from an earlier call cannot pass a check.
        frame_ = ZVSRtmpVideoFrame{};
        int result = parser_.parseData(exact.get(), (int)body.size(), &frame_);
        if (result == CZVFlvParser::kFrame)
            data_.assign(frame_.data, frame_.data + frame_.size);
        return result;
    }

    bool ReadAudio(const Bytes& body) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[body.size()]);
        if (!body.empty())
            memcpy(exact.get(), body.data(), body.size());
        audio_ = ZVSRtmpAudioFrame{};
        bool handed = audioReader_.read(exact.get(), (int)body.size(), 1234, &audio_);
        if (handed)
            data_.assign(audio_.data, audio_.data + audio_.size);
        return handed;
    }

    CZVFlvParser parser_;
    CZVFlvAudioReader audioReader_;
    ZVSRtmpVideoFrame frame_ = {};
    ZVSRtmpAudioFrame audio_ = {};
    Bytes data_;
};

TEST_F(FlvReaders, KeyFramesGetTheParameterSetsInFrontUnlessTheyCarryBoth) {
    // In the last case the second unit opens with 00 00 01 and an IDR, which makes the frame key:
    // the sets go in front while the inner start code stays inside the unit. A leading SEI keeps
    // each frame off the single-block path.
    struct Case {
        const char* name;
        Bytes frame;
        Bytes expected;
    } cases[] = {
        {"IDR alone", Frame(true, {kIdr}), AnnexB({kSps, kPps, kIdr})},
        {"own SPS and PPS", Frame(true, {kSei, kSps, kPps, kIdr}),
         AnnexB({kSei, kSps, kPps, kIdr})},
        {"own SPS only", Frame(true, {kSps, kIdr}), AnnexB({kSps, kPps, kSps, kIdr})},
        {"inter frame", Frame(false, {kInter}), AnnexB({kInter})},
        {"IDR behind a start code inside a later unit", Frame(true, {kSei, Cat({{0, 0, 1}, kIdr})}),
         Cat({AnnexB({kSps, kPps, kSei}), kStart, {0, 0, 1}, kIdr})},
    };
    // Every case relies on the sets stored here, which are read once; the cases then run in order
    // on the same parser.
    ASSERT_EQ(Parse(SequenceHeader()), CZVFlvParser::kSequenceHeader);
    ASSERT_EQ(parser_.spsList().size(), 1u);
    ASSERT_EQ(parser_.ppsList().size(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Parse(c.frame), CZVFlvParser::kFrame);
        EXPECT_EQ(data_, c.expected);
        EXPECT_EQ(frame_.codec, 0);
        EXPECT_EQ(frame_.reserved, 0);
    }
}

TEST_F(FlvReaders, ThreeByteUnitLengthsFromTheSequenceHeader) {
    ASSERT_EQ(Parse(SequenceHeader(3)), CZVFlvParser::kSequenceHeader);
    // 0xFE in the header selects 3-byte lengths, and each 3-byte field comes out as a 4-byte start
    // code.
    ASSERT_EQ(Parse(Frame(true, {kIdr, kSei}, 3)), CZVFlvParser::kFrame);
    EXPECT_EQ(data_, AnnexB({kSps, kPps, kIdr, kSei}));
}

TEST_F(FlvReaders, ThreeByteLengthFramesLargerThanTheFrameBufferKeepEveryUnit) {
    // 300 units of 1,000 bytes: each start code is a byte longer than its
    // length field, and the frame outgrows the first buffer.
    Bytes unit(1000, 0x5A);
    unit[0] = 0x41;
    std::vector<Bytes> units(300, unit);
    ASSERT_EQ(Parse(SequenceHeader(3)), CZVFlvParser::kSequenceHeader);
    ASSERT_EQ(Parse(Frame(false, units, 3)), CZVFlvParser::kFrame);
    // 300 * 1,004 = 301,200 bytes, more than the 256,000-byte first buffer and more than the
    // 300,905-byte body.
    Bytes expected = AnnexB(units);
    EXPECT_EQ(data_.size(), expected.size());
    EXPECT_TRUE(data_ == expected);
    // No copy was refused, so every unit fit the grown buffer.
    EXPECT_EQ(log_.Count("copy data overload"), 0);
}

TEST_F(FlvReaders, GopIndexFrameTypeAndIndexInGopCountFromTheLastKeyFrame) {
    ASSERT_EQ(Parse(SequenceHeader()), CZVFlvParser::kSequenceHeader);
    // Each step is one frame: its key flag, then the expected gopIndex, frameType, indexInGop and
    // frameNumber.
    struct Step {
        bool key;
        int gop, type, index, number;
    } steps[] = {
        {true, 0, 0, 0, -1}, {false, 0, 1, 1, 0}, {true, 1, 0, 0, 1},
        {false, 1, 1, 1, 2}, {false, 1, 1, 2, 3},
    };
    // Frame numbers run from -1 because the counter starts there, and indexInGop restarts at each
    // key frame.
    for (const auto& s : steps) {
        ASSERT_EQ(Parse(Frame(s.key, {s.key ? kIdr : kInter})), CZVFlvParser::kFrame);
        EXPECT_EQ(frame_.gopIndex, s.gop);
        EXPECT_EQ(frame_.frameType, s.type);
        EXPECT_EQ(frame_.indexInGop, s.index);
        EXPECT_EQ(frame_.frameNumber, s.number);
    }
    // The three non-key steps.
    EXPECT_EQ(parser_.interFrameCount(), 3);
}

TEST_F(FlvReaders, SingleBlockFramesDropInterFramesBeforeTheFirstKeyFrame) {
    // A start code follows the length field, so each of these tags takes the single-block path.
    Bytes block = AnnexB({kSps, kPps, kIdr});
    Bytes key = Cat({{0x17, 1, 0, 0, 0}, Be((uint32_t)block.size(), 4), block});
    Bytes inter = Cat({{0x27, 1, 0, 0, 0}, Be(8, 4), AnnexB({kInter})});
    // No key block has been seen yet, so the inter block is dropped.
    EXPECT_EQ(Parse(inter), CZVFlvParser::kNothing);
    ASSERT_EQ(Parse(key), CZVFlvParser::kFrame);
    EXPECT_EQ(data_, block);
    EXPECT_EQ(frame_.frameType, 0);
    EXPECT_EQ(frame_.gopIndex, 0);
    ASSERT_EQ(Parse(inter), CZVFlvParser::kFrame);
    EXPECT_EQ(data_, AnnexB({kInter}));
    EXPECT_EQ(frame_.frameType, 1);
    EXPECT_EQ(frame_.indexInGop, 1);
    // A block longer than the tag.
    Bytes longBlock = Cat({{0x27, 1, 0, 0, 0}, Be(9, 4), AnnexB({kInter})});
    // The field says 9 but only 8 bytes follow.
    EXPECT_EQ(Parse(longBlock), CZVFlvParser::kNothing);
}

TEST_F(FlvReaders, CompositionTimeIsSigned24Bits) {
    // FF FF F6 is 0xFFFFF6 - 0x1000000 = -10; 80 00 00 is the lowest value and 7F FF FF the
    // highest.
    struct Case {
        Bytes field;
        int32_t expected;
    } cases[] = {
        {{0xFF, 0xFF, 0xF6}, -10},     {{0x00, 0x00, 0x50}, 80}, {{0x80, 0x00, 0x00}, -8388608},
        {{0x7F, 0xFF, 0xFF}, 8388607}, {{0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        // The frame carries its own sets, so no prefix is added; only the composition field
        // changes.
        ASSERT_EQ(Parse(Frame(true, {kSps, kPps, kIdr}, 4, c.field)), CZVFlvParser::kFrame);
        EXPECT_EQ(parser_.compositionTime(), c.expected);
    }
}

TEST_F(FlvReaders, OtherVideoCodecsAreLoggedAndHevcIsMarked) {
    // 0x12 is codec 2, which is logged with its number and dropped.
    EXPECT_EQ(Parse({0x12, 1, 0, 0, 0, 0, 0, 0, 1, 0x65}), CZVFlvParser::kNothing);
    EXPECT_EQ(CapturedLog::Count("CZVFlvParser::parseData Video format not supported: 2"), 1);
    // HEVC: the key frame comes from the FLV frame type, no composition time.
    Bytes hevc = {0x1C, 1, 0xFF, 0xFF, 0xF6, 0, 0, 0, 3, 0x26, 0x01, 0xAF};
    // This parser never read a sequence header, so its lists are empty and the key frame gets no
    // sets in front.
    ASSERT_EQ(Parse(hevc), CZVFlvParser::kFrame);
    EXPECT_EQ(frame_.codec, 1);
    EXPECT_EQ(frame_.frameType, 0);
    EXPECT_EQ(parser_.compositionTime(), 0);
    EXPECT_EQ(data_, Cat({kStart, {0x26, 0x01, 0xAF}}));
}

TEST_F(FlvReaders, ShortBodiesAndLengthsPastTheBodyAreDropped) {
    ASSERT_EQ(Parse(SequenceHeader()), CZVFlvParser::kSequenceHeader);
    Bytes unitPastEnd = Frame(false, {kInter});
    // Raises the first unit's length from 4 to 5, one byte past the body.
    unitPastEnd[8] += 1;
    Bytes secondUnitPastEnd = Frame(false, {kSei, kInter});
    // The last unit is one byte short.
    secondUnitPastEnd.pop_back();
    // The first four are shorter than the 5-byte video header; the next three are too short for
    // the first length field plus three bytes, and the last announces 0xFFFFFFFF bytes.
    const Bytes cases[] = {
        {},
        {0x17},
        {0x17, 1, 0, 0},
        {0x27, 1, 0, 0, 0},
        {0x27, 1, 0, 0, 0, 0, 0, 0},
        {0x27, 1, 0, 0, 0, 0, 0, 0, 1, 0x41},
        unitPastEnd,
        secondUnitPastEnd,
        Cat({{0x27, 1, 0, 0, 0}, Be(0xFFFFFFFFu, 4), {0x41, 0x9A, 0x02}}),
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Parse(cases[i]), CZVFlvParser::kNothing);
    }
    // One line per kind, however often.
    EXPECT_EQ(CapturedLog::Count("dropped a video tag"), 1);
    // All frame drops share one flag, so their different messages make one line between them.
    EXPECT_EQ(CapturedLog::Count("dropped a frame"), 1);
    // The parser goes on with the next whole frame.
    ASSERT_EQ(Parse(Frame(true, {kIdr})), CZVFlvParser::kFrame);
    EXPECT_EQ(data_, AnnexB({kSps, kPps, kIdr}));
}

TEST_F(FlvReaders, SequenceHeadersAreReadOnlyWhileWhole) {
    Bytes cut = SequenceHeader();
    cut.resize(cut.size() - 2);  // the PPS runs past the end
    Bytes wrongType = SequenceHeader(4, {kPps}, {kPps});
    // Ten bytes fall short of the fixed fields, so the lists stay as they were; eleven bytes
    // announce one SPS but hold no entry, which clears both lists. In the wrong-type case, the
    // skipped entry's length byte 0 is then read as the PPS count.
    struct Case {
        const char* name;
        Bytes header;
        int result;
        size_t sps, pps;
    } cases[] = {
        {"ten bytes", Prefix(SequenceHeader(), 10), CZVFlvParser::kNothing, 1, 1},
        {"fixed fields only", Prefix(SequenceHeader(), 11), CZVFlvParser::kSequenceHeader, 0, 0},
        {"PPS cut", cut, CZVFlvParser::kSequenceHeader, 1, 0},
        {"two of each", SequenceHeader(4, {kSps, kSps}, {kPps, kPps}),
         CZVFlvParser::kSequenceHeader, 2, 2},
        {"a PPS where an SPS belongs", wrongType, CZVFlvParser::kSequenceHeader, 0, 0},
        {"SPS length past the end",
         {0x17, 0, 0, 0, 0, 1, 0x42, 0, 0x1E, 0xFF, 0xE1, 0x7F, 0xFF},
         CZVFlvParser::kSequenceHeader,
         0,
         0},
    };
    // The cases run in order on a parser that already holds one SPS and one PPS.
    ASSERT_EQ(Parse(SequenceHeader()), CZVFlvParser::kSequenceHeader);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.header), c.result);
        EXPECT_EQ(parser_.spsList().size(), c.sps);
        EXPECT_EQ(parser_.ppsList().size(), c.pps);
    }
    // Only the ten-byte header logs; the others are read as far as they go.
    EXPECT_EQ(CapturedLog::Count("dropped a sequence header"), 1);
}

TEST_F(FlvReaders, AacSequenceHeadersSetRateAndChannelsForTheFramesAfterThem) {
    // 11 90 is rate index 3 (48,000 Hz) with 2 channels, 12 10 is index 4 (44,100 Hz), and 11 88
    // is index 3 with 1 channel.
    struct Case {
        Bytes config;
        int rate, channels;
    } cases[] = {{{0x11, 0x90}, 48000, 2}, {{0x12, 0x10}, 44100, 2}, {{0x11, 0x88}, 48000, 1}};
    for (const auto& c : cases) {
        // A fresh reader for each case, so no configuration carries over.
        CZVFlvAudioReader fresh;
        std::swap(audioReader_, fresh);
        ASSERT_TRUE(ReadAudio(Cat({{0xAF, 0}, c.config})));
        EXPECT_EQ(audio_.kind, kAudioAacSequenceHeader);
        EXPECT_EQ(audio_.sampleRate, c.rate);
        EXPECT_EQ(audio_.channels, c.channels);
        // The configuration bytes are handed on as the payload.
        EXPECT_EQ(data_, c.config);
        ASSERT_TRUE(ReadAudio({0xAF, 1, 0x21, 0x10, 0x05}));
        EXPECT_EQ(audio_.kind, kAudioAacFrame);
        EXPECT_EQ(audio_.codec, kFlvSoundAac);
        EXPECT_EQ(audio_.sampleRate, c.rate);
        EXPECT_EQ(audio_.channels, c.channels);
        EXPECT_EQ(audio_.timestamp, 1234u);
        EXPECT_EQ(data_, (Bytes{0x21, 0x10, 0x05}));
    }
}

TEST_F(FlvReaders, AacBeforeAnyHeaderTakesTheFlvFlagsAndMp3SkipsOneByte) {
    // 0xAF: rate bits 3 give 44,100, with channel bit 1 and size bit 1, all taken because no
    // configuration came.
    ASSERT_TRUE(ReadAudio({0xAF, 1, 0x21, 0x10}));
    EXPECT_EQ(audio_.kind, kAudioAacWithoutHeader);
    EXPECT_EQ(audio_.sampleRate, 44100);
    EXPECT_EQ(audio_.channels, 1);
    EXPECT_EQ(audioReader_.sampleSize(), 1);
    EXPECT_EQ(data_, (Bytes{0x21, 0x10}));
    // 0xA6: rate bits 1 give 11,025, and the channel bit is 0.
    ASSERT_TRUE(ReadAudio({0xA6, 1, 0x21}));
    EXPECT_EQ(audio_.sampleRate, 11025);
    EXPECT_EQ(audio_.channels, 0);

    // 0x2F is format 2; only its first byte is skipped.
    ASSERT_TRUE(ReadAudio({0x2F, 0xFF, 0xFB, 0x90}));
    EXPECT_EQ(audio_.kind, kAudioMp3Frame);
    EXPECT_EQ(audio_.codec, kFlvSoundMp3);
    EXPECT_EQ(data_, (Bytes{0xFF, 0xFB, 0x90}));
    // Speex and the like are not handed on.
    EXPECT_FALSE(ReadAudio({0xB6, 1, 2, 3}));
}

TEST_F(FlvReaders, ShortAudioBodiesAreDroppedWithOneLinePerKind) {
    // The empty body fails without a log line, and repeats of a kind add none.
    const Bytes cases[] = {{}, {0xAF}, {0xAF, 0}, {0xAF, 0, 0x11}, {0x2F}, {0xAF}, {0x2F}};
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(ReadAudio(cases[i]));
    }
    EXPECT_EQ(CapturedLog::Count("dropped an AAC tag"), 1);
    EXPECT_EQ(CapturedLog::Count("dropped an AAC sequence header"), 1);
    EXPECT_EQ(CapturedLog::Count("dropped an MP3 tag"), 1);
    // A two-byte AAC frame has an empty payload.
    ASSERT_TRUE(ReadAudio({0xAF, 1}));
    EXPECT_EQ(audio_.size, 0);
}

}  // namespace
