// The engine frame format: the frame the SDK writes for received AAC, byte
// for byte and read back, and the reader's and writer's edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/ZVAudioEngine/core/AudioEffect/quor/quor_fmt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the header description the AAC tests encode; value-initialisation leaves every field not
// set here at zero.
fmt_info_v3 AacInfo(uint16_t seq, uint32_t stamp) {
    fmt_info_v3 info{};
    info.cOptions = 0x3F;
    info.cType = 0;
    info.nValue01 = 0;
    info.nValue02 = stamp;
    info.nChannels = 1;
    info.nRateCode = FMT_RATE_48000;
    info.nCodec = FMT_CODEC_AAC;
    info.nValue20 = 2;
    info.nSeq = seq;
    return info;
}

// The payload item the SDK builds for mono AAC at 48 kHz.
Bytes AacItem(int aac_bytes) {
    // Three leading bytes, then a byte pattern of aac_bytes, so AacItem(100) is 103 bytes long.
    Bytes item = {0x26, 0x11, 0x88};
    for (int i = 0; i < aac_bytes; ++i)
        item.push_back(static_cast<uint8_t>(i * 7 + 1));
    return item;
}

// The fifteen header bytes of options 0x3F.
Bytes Header3F() {
    // Used as a header that decodes cleanly with nothing after it, so the reader edge cases can
    // append just the bytes under test.
    return {0x00, 0x03, 0x3F, 0x02, 0x7B, 0x12, 0x34, 0x00, 0x00, 0x04, 0x00, 0, 0, 0, 0};
}

// Takes the first vector by value, so temporaries can be joined and the result returned without an
// extra copy.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(QuorFrame, AacFrameIsWrittenByteForByteAndReadBack) {
    const Bytes item = AacItem(100);
    const fmt_info_v3 info = AacInfo(0x1234, 0x00C0FFEE);
    // 19 = the 15-byte header, a 2-byte prefix for the one empty item and a 2-byte terminator.
    ASSERT_EQ(fmt_enc_size_v3_ex(&info, 1, 0), 19);

    // Filled with 0xEE and larger than needed; the resize below keeps only what the writer
    // reported.
    Bytes frame(200, 0xEE);
    fmt_enc_state enc;
    ASSERT_EQ(fmt_enc_v3(&info, frame.data(), static_cast<int>(frame.size()), &enc), FMT_OK);
    ASSERT_EQ(fmt_enc_add(&enc, item.data(), static_cast<int>(item.size())), FMT_OK);
    int length = 0;
    ASSERT_EQ(fmt_enc_end(&enc, &length), FMT_OK);
    // 122 = 15 header + 2 prefix + 103 item + 2 terminator.
    ASSERT_EQ(length, 122);
    frame.resize(static_cast<size_t>(length));

    // The 15 header bytes, then the prefix 0x00 0x67, which is 103, the item length, high byte
    // first.
    Bytes expected = {0x00, 0x03, 0x3F, 0x02, 0x7B, 0x12, 0x34, 0x00, 0xC0,
                      0xFF, 0xEE, 0,    0,    0,    0,    0x00, 0x67};
    expected = Concat(expected, item);
    // Two zero bytes end the item list.
    expected.push_back(0x00);
    expected.push_back(0x00);
    EXPECT_EQ(frame, expected);

    fmt_dec_frame frm;
    ASSERT_EQ(fmt_dec_v3(frame.data(), length, &frm), FMT_OK);
    EXPECT_EQ(frm.cType, 0);
    // The rate and codec constants written by AacInfo read back as these numbers.
    EXPECT_EQ(frm.nCodec, 11);
    EXPECT_EQ(frm.nRateCode, 7);
    EXPECT_EQ(frm.nChannels, 1);
    EXPECT_EQ(frm.nValue20, 2);
    EXPECT_EQ(frm.nSeq, 0x1234);
    EXPECT_EQ(frm.nValue02, 0x00C0FFEEu);
    EXPECT_EQ(frm.nValue01, 0);
    const uint8_t* got = nullptr;
    int got_length = 0;
    // The one item comes back first; the next call below finds the terminator and gives FMT_END.
    ASSERT_EQ(fmt_payload(&frm, &got, &got_length), FMT_OK);
    ASSERT_EQ(got_length, 103);
    EXPECT_EQ(Bytes(got, got + got_length), item);
    EXPECT_EQ(fmt_payload(&frm, &got, &got_length), FMT_END);
}

TEST(QuorFrame, StereoAndFieldsAbsentReadAsTheirDefaults) {
    const Bytes stereo = {0x00, 0x03, 0x10, 0xFB, 0xAA};  // codec byte only
    fmt_dec_frame frm;
    ASSERT_EQ(fmt_dec_v3(stereo.data(), static_cast<int>(stereo.size()), &frm), FMT_OK);
    EXPECT_EQ(frm.nChannels, 2);
    EXPECT_EQ(frm.nRateCode, 7);
    EXPECT_EQ(frm.nCodec, 11);
    EXPECT_EQ(frm.nValue20, 1);  // the default table, codec 11 on row 0
    EXPECT_EQ(frm.nSeq, 0xFFFF);
    EXPECT_EQ(frm.nValue02, 0u);
    EXPECT_EQ(frm.nValue01, -1);

    // A frame of only its three leading bytes is still complete; every absent field reads its
    // default.
    const Bytes bare = {0x00, 0x03, 0x00};
    ASSERT_EQ(fmt_dec_v3(bare.data(), 3, &frm), FMT_OK);
    EXPECT_EQ(frm.nChannels, 1);
    EXPECT_EQ(frm.nCodec, 0);
    EXPECT_EQ(frm.nValue20, 1);
}

struct DecodeCase {
    const char* what;
    Bytes frame;
    int header_result;
    std::vector<int> payload_results;  // successive fmt_payload results
};

TEST(QuorFrame, ReaderEdgesGiveTheirResults) {
    const std::vector<DecodeCase> cases = {
        {"one byte", {0x00}, FMT_ERR_SHORT, {FMT_ERR_SHORT}},
        {"two bytes", {0x00, 0x03}, FMT_ERR_SHORT, {FMT_ERR_SHORT}},
        {"version 2", {0x00, 0x02, 0x00, 0x01}, FMT_ERR_VERSION, {FMT_ERR_VERSION}},
        {"0x20 value 6", {0x00, 0x03, 0x20, 0x06}, FMT_ERR_VERSION, {FMT_ERR_VERSION}},
        {"0x20 value 0", {0x00, 0x03, 0x20, 0x00}, FMT_ERR_VERSION, {FMT_ERR_VERSION}},
        {"0x20 value 5", {0x00, 0x03, 0x20, 0x05}, FMT_OK, {FMT_END}},
        {"type 5", {0x50, 0x03, 0x00, 0x01}, FMT_ERR_SHORT, {FMT_ERR_SHORT}},
        {"type 15", {0xF0, 0x03, 0x00}, FMT_ERR_SHORT, {FMT_ERR_SHORT}},
        {"type 2", {0x20, 0x03, 0x00, 0x01}, FMT_OK, {FMT_OK, FMT_END}},
        {"type 3", {0x30, 0x03, 0x00, 0x01}, FMT_OK, {FMT_OK, FMT_END}},
        {"type 4", {0x40, 0x03, 0x00, 0x01}, FMT_OK, {FMT_OK, FMT_END}},
        {"fields cut", {0x00, 0x03, 0x3F, 0x02, 0x7B, 0x00}, FMT_ERR_SHORT, {FMT_ERR_SHORT}},
        {"0x3F header only", Header3F(), FMT_OK, {FMT_END}},
        {"0x3F cut prefix", Concat(Header3F(), {0x00}), FMT_OK, {FMT_ERR_SHORT}},
        {"0x3F terminator", Concat(Header3F(), {0x00, 0x00}), FMT_OK, {FMT_END}},
        {"item longer than the rest",
         Concat(Header3F(), {0x00, 0x05, 1, 2}),
         FMT_OK,
         {FMT_ERR_SHORT}},
        {"no prefix: the whole rest once",
         {0x00, 0x03, 0x00, 1, 2, 3, 4, 5},
         FMT_OK,
         {FMT_OK, FMT_END}},
        {"1-byte prefixes",
         {0x00, 0x03, 0x40, 2, 9, 9, 1, 7, 0},
         FMT_OK,
         {FMT_OK, FMT_OK, FMT_END}},
        {"0x08 wins over 0x40", {0x00, 0x03, 0x48, 0, 1, 9, 0, 0}, FMT_OK, {FMT_OK, FMT_END}},
        {"extension bytes skip their fields",
         {0x00, 0x03, 0x80, 0x81, 0x70, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 42},
         FMT_OK,
         {FMT_OK, FMT_END}},
        {"extension byte missing", {0x00, 0x03, 0x80}, FMT_ERR_SHORT, {FMT_ERR_SHORT}},
        {"extension chain cut", {0x00, 0x03, 0x80, 0x80}, FMT_ERR_SHORT, {FMT_ERR_SHORT}},
        {"extension fields cut", {0x00, 0x03, 0x80, 0x01, 1, 2, 3}, FMT_ERR_SHORT, {FMT_ERR_SHORT}},
        {"type 1 value", {0x10, 0x03, 0x00, 0, 0, 1, 2, 9}, FMT_OK, {FMT_OK, FMT_END}},
        {"type 1 item of 3", {0x10, 0x03, 0x00, 1, 2, 3}, FMT_ERR_TYPE1, {FMT_ERR_TYPE1}},
        {"type 1 prefix missing", {0x10, 0x03, 0x08, 0}, FMT_ERR_TYPE1, {FMT_ERR_TYPE1}},
        {"type 1 item past the end",
         {0x10, 0x03, 0x40, 9, 1, 2, 3, 4},
         FMT_ERR_TYPE1,
         {FMT_ERR_TYPE1}},
    };
    // Each case checks the header result, then calls fmt_payload once per listed result, in order.
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size copy, so any read past the frame trips the sanitizer.
        Bytes frame = c.frame;
        fmt_dec_frame frm;
        EXPECT_EQ(fmt_dec_v3(frame.data(), static_cast<int>(frame.size()), &frm), c.header_result);
        for (int expected : c.payload_results) {
            const uint8_t* item = nullptr;
            int length = 0;
            EXPECT_EQ(fmt_payload(&frm, &item, &length), expected);
            // A returned item must be non-empty and lie wholly inside the frame bytes.
            if (expected == FMT_OK) {
                ASSERT_NE(item, nullptr);
                ASSERT_GT(length, 0);
                EXPECT_GE(item, frame.data());
                EXPECT_LE(item + length, frame.data() + frame.size());
            } else {
                // Every failing or ending call clears both outputs, so a caller never sees a stale
                // item.
                EXPECT_EQ(item, nullptr);
                EXPECT_EQ(length, 0);
            }
        }
    }
}

TEST(QuorFrame, WholeRestItemAndType1ValueCarryTheirBytes) {
    const Bytes rest = {0x00, 0x03, 0x00, 1, 2, 3, 4, 5};
    fmt_dec_frame frm;
    ASSERT_EQ(fmt_dec_v3(rest.data(), 8, &frm), FMT_OK);
    const uint8_t* item = nullptr;
    int length = 0;
    ASSERT_EQ(fmt_payload(&frm, &item, &length), FMT_OK);
    EXPECT_EQ(Bytes(item, item + length), Bytes({1, 2, 3, 4, 5}));

    // Options 0x40 give a 1-byte prefix of 5, then the item DE AD BE EF 01 and a zero terminator.
    // The value below is the item's first four bytes, high byte first.
    const Bytes type1 = {0x10, 0x03, 0x40, 5, 0xDE, 0xAD, 0xBE, 0xEF, 1, 0};
    ASSERT_EQ(fmt_dec_v3(type1.data(), static_cast<int>(type1.size()), &frm), FMT_OK);
    EXPECT_EQ(frm.nType1Value, 0xDEADBEEFu);
}

TEST(QuorFrame, BadArgumentsAndRecordsWithoutMarkerGiveMinusOne) {
    const Bytes frame = {0x00, 0x03, 0x00, 1};
    fmt_dec_frame frm;
    EXPECT_EQ(fmt_dec_v3(frame.data(), 4, nullptr), FMT_ERR_ARG);
    EXPECT_EQ(fmt_dec_v3(nullptr, 4, &frm), FMT_ERR_ARG);
    EXPECT_EQ(fmt_dec_v3(frame.data(), 0, &frm), FMT_ERR_ARG);
    const uint8_t* item = nullptr;
    int length = 0;
    fmt_dec_frame blank{};
    // A zeroed record that fmt_dec_v3 never filled is refused rather than read.
    EXPECT_EQ(fmt_payload(&blank, &item, &length), FMT_ERR_ARG);
    EXPECT_EQ(fmt_payload(nullptr, &item, &length), FMT_ERR_ARG);

    const fmt_info_v3 info = AacInfo(0, 0);
    uint8_t buf[64];
    fmt_enc_state enc{};
    EXPECT_EQ(fmt_enc_add(&enc, buf, 1), FMT_ERR_ARG);  // never initialised
    EXPECT_EQ(fmt_enc_v3(nullptr, buf, 64, &enc), FMT_ERR_ARG);
    EXPECT_EQ(fmt_enc_v3(&info, nullptr, 64, &enc), FMT_ERR_ARG);
    EXPECT_EQ(fmt_enc_v3(&info, buf, 0, &enc), FMT_ERR_ARG);
    EXPECT_EQ(fmt_enc_v3(&info, buf, 64, nullptr), FMT_ERR_ARG);
    // The rejected calls leave the state usable; a good call on the same state still succeeds.
    ASSERT_EQ(fmt_enc_v3(&info, buf, 64, &enc), FMT_OK);
    EXPECT_EQ(fmt_enc_add(&enc, nullptr, 1), FMT_ERR_ARG);
    EXPECT_EQ(fmt_enc_add(&enc, buf, 0), FMT_ERR_ARG);
    EXPECT_EQ(fmt_enc_end(&enc, nullptr), FMT_ERR_ARG);
}

TEST(QuorFrame, WriterOneByteShortRefusesTheItemAndEndReportsIt) {
    const Bytes item = AacItem(100);
    const fmt_info_v3 info = AacInfo(1, 2);
    // The header (15), the item with its prefix (105), one byte short.
    Bytes frame(119);
    fmt_enc_state enc;
    ASSERT_EQ(fmt_enc_v3(&info, frame.data(), 119, &enc), FMT_OK);
    // 119 is one byte short of 15 + 105, so the whole item is refused rather than cut.
    EXPECT_EQ(fmt_enc_add(&enc, item.data(), static_cast<int>(item.size())), FMT_ERR_ARG);
    int length = 0;
    EXPECT_EQ(fmt_enc_end(&enc, &length), FMT_ERR_ARG);
    // The refused item is not counted: the length is the header and its 2-byte terminator.
    EXPECT_EQ(length, 17);  // the header and the terminator
}

TEST(QuorFrame, WriterNeverWritesPastASmallBuffer) {
    const fmt_info_v3 info = AacInfo(1, 2);
    // A header of 15 bytes cannot go into 10; the exact-size vector makes
    // any byte written past it a sanitizer report.
    Bytes small(10, 0xEE);
    fmt_enc_state enc;
    // The header alone needs 15 bytes; the check below shows none of the 10 was touched.
    EXPECT_EQ(fmt_enc_v3(&info, small.data(), 10, &enc), FMT_ERR_ARG);
    EXPECT_EQ(small, Bytes(10, 0xEE));
    int length = 0;
    // The end is also refused after a failed start.
    EXPECT_EQ(fmt_enc_end(&enc, &length), FMT_ERR_ARG);

    // The header fits but not its terminator: the end refuses.
    Bytes header_only(16);
    // 16 bytes hold the 15-byte header but not header plus 2-byte terminator, 17.
    ASSERT_EQ(fmt_enc_v3(&info, header_only.data(), 16, &enc), FMT_OK);
    EXPECT_EQ(fmt_enc_end(&enc, &length), FMT_ERR_ARG);

    // An item longer than a 1-byte prefix can say is refused.
    fmt_info_v3 one = info;
    one.cOptions = 0x40;
    Bytes room(400);
    const Bytes big(300, 1);
    ASSERT_EQ(fmt_enc_v3(&one, room.data(), 400, &enc), FMT_OK);
    // 300 is more than the 255 a one-byte prefix can hold.
    EXPECT_EQ(fmt_enc_add(&enc, big.data(), 300), FMT_ERR_ARG);
}

TEST(QuorFrame, SizeOfAFrameWithOneEmptyItem) {
    fmt_info_v3 info{};
    const std::vector<std::pair<uint8_t, int>> sizes = {
        {0x3F, 19}, {0x37, 15}, {0x00, 3}, {0x40, 5}, {0x48, 7}, {0x1F, 18}, {0x21, 8},
    };
    // For 0x00 the item is the whole rest, with no prefix or terminator, giving 3. For 0x40, 3 +
    // 1-byte prefix + 1-byte terminator gives 5. For 0x48, 3 + 2 + 2 gives 7.
    for (const auto& [options, size] : sizes) {
        info.cOptions = options;
        EXPECT_EQ(fmt_enc_size_v3_ex(&info, 1, 0), size) << int(options);
    }
}

}  // namespace
