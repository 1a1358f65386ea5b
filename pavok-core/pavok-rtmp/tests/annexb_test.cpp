// FLV/AVC video tag bodies to Annex-B units: configuration records, stored
// parameter sets in front of key frames that lack them, the single-block
// form, composition times and malformed tags.
#include <gtest/gtest.h>

#include "annexb.h"
#include "test_support.hpp"

namespace {

// avcC with 4-byte lengths, one SPS (67 64 00 1f) and one PPS (68 ee)
const char* kConfig = "17 00 00 00 00 01 64 00 1f ff e1 00 04 67 64 00 1f 01 00 02 68 ee";
// What the converter puts in front of a key frame that lacks parameter sets: kConfig's SPS and
// PPS, each behind a 4-byte start code.
const char* kParamSets = "00 00 00 01 67 64 00 1f 00 00 00 01 68 ee";

// One call's result; `data` holds a copy of the unit's bytes, made only when rc is ANNEXB_UNIT.
struct Converted {
    int rc;
    Bytes data;
    struct annexb_unit unit;
};

Converted convert(annexb_converter* c, const std::string& tag) {
    Bytes body = hex(tag);
    // Value-initialised, so `unit` and `data` stay zero or empty for any other rc.
    Converted out{};
    out.rc = annexb_convert_tag(c, body.data(), body.size(), &out.unit);
    if (out.rc == ANNEXB_UNIT)
        out.data = Bytes(out.unit.data, out.unit.data + out.unit.size);
    return out;
}

// Each tag is an FLV video body: 0x17 is an AVC key frame and 0x27 an inter frame, then the packet
// type (1 = units), a signed 24-bit composition time and 4-byte length-prefixed units; e.g. "00 00
// 50" gives 80 and "ff ff d8" gives -40.
TEST(AnnexB, UnitsFromTags) {
    const struct {
        const char* what;
        std::string tag;
        int rc;
        std::string unit;  // hex, for ANNEXB_UNIT
        bool key;
        int32_t cts;
    } table[] = {
        {"key frame without parameter sets gets the stored ones",
         "17 01 00 00 00 00 00 00 03 65 88 84", ANNEXB_UNIT,
         std::string(kParamSets) + " 00 00 00 01 65 88 84", true, 0},
        {"key frame carrying both is left as it is",
         "17 01 00 00 00 00 00 00 03 67 11 22 00 00 00 02 68 33 00 00 00 02 65 88", ANNEXB_UNIT,
         "00 00 00 01 67 11 22 00 00 00 01 68 33 00 00 00 01 65 88", true, 0},
        {"key frame with an SPS alone gets both stored sets",
         "17 01 00 00 00 00 00 00 02 67 11 00 00 00 02 65 88", ANNEXB_UNIT,
         std::string(kParamSets) + " 00 00 00 01 67 11 00 00 00 01 65 88", true, 0},
        {"an IDR slice behind a start code inside a unit is a key frame",
         "27 01 00 00 00 00 00 00 06 06 05 00 00 01 65", ANNEXB_UNIT,
         std::string(kParamSets) + " 00 00 00 01 06 05 00 00 01 65", true, 0},
        {"inter frame with a composition time", "27 01 00 00 50 00 00 00 02 41 9a", ANNEXB_UNIT,
         "00 00 00 01 41 9a", false, 80},
        {"negative composition time (signed 24 bits)", "27 01 ff ff d8 00 00 00 02 41 9a",
         ANNEXB_UNIT, "00 00 00 01 41 9a", false, -40},
        {"zero-length units are skipped", "27 01 00 00 00 00 00 00 00 00 00 00 02 41 9a",
         ANNEXB_UNIT, "00 00 00 01 41 9a", false, 0},
        {"a unit longer than the tag", "27 01 00 00 00 00 00 00 09 41 9a", ANNEXB_NOTHING, "",
         false, 0},
        {"nothing but empty units", "27 01 00 00 00 00 00 00 00", ANNEXB_NOTHING, "", false, 0},
        {"end of sequence", "17 02 00 00 00", ANNEXB_NOTHING, "", false, 0},
        {"another codec", "22 01 00 00 00 00 00 00 01 41", ANNEXB_NOTHING, "", false, 0},
        {"a tag cut inside its header", "27 01 00", ANNEXB_NOTHING, "", false, 0},
        {"an empty tag", "", ANNEXB_NOTHING, "", false, 0},
    };
    // Each row gets a fresh converter fed kConfig, so no stored parameter sets or counters carry
    // over from the row before.
    for (const auto& row : table) {
        annexb_converter* c = annexb_converter_new();
        ASSERT_EQ(convert(c, kConfig).rc, ANNEXB_CONFIG);
        Converted got = convert(c, row.tag);
        EXPECT_EQ(got.rc, row.rc) << row.what;
        if (row.rc == ANNEXB_UNIT) {
            EXPECT_EQ(to_hex(got.data), to_hex(hex(row.unit))) << row.what;
            EXPECT_EQ(got.unit.is_key_frame, row.key) << row.what;
            EXPECT_EQ(got.unit.composition_time, row.cts) << row.what;
            // Every tag in the table uses codec 7, AVC, so is_hevc is never set.
            EXPECT_FALSE(got.unit.is_hevc) << row.what;
        }
        annexb_converter_free(c);
    }
}

// The low two bits of the byte after "64 00 1f" give the unit length size minus one: fe gives
// 3-byte lengths, so the key frame's "00 00 02" reads as a 2-byte unit.
TEST(AnnexB, ConfigurationRecords) {
    const struct {
        const char* what;
        std::string config;
        std::string key_frame;  // a key frame without parameter sets, after it
        std::string unit;
    } table[] = {
        {"three-byte lengths", "17 00 00 00 00 01 64 00 1f fe e1 00 02 67 aa 01 00 01 68",
         "17 01 00 00 00 00 00 02 65 88", "00 00 00 01 67 aa 00 00 00 01 68 00 00 00 01 65 88"},
        // lengths of 1 or 2 bytes are not used: taken as 4
        {"two-byte lengths read as four", "17 00 00 00 00 01 64 00 1f fd e1 00 02 67 aa 00",
         "17 01 00 00 00 00 00 00 02 65 88", "00 00 00 01 67 aa 00 00 00 01 65 88"},
        {"entries of other types are stepped over",
         "17 00 00 00 00 01 64 00 1f ff e2 00 01 06 00 02 67 aa 01 00 02 68 bb",
         "17 01 00 00 00 00 00 00 02 65 88",
         "00 00 00 01 67 aa 00 00 00 01 68 bb 00 00 00 01 65 88"},
        {"a record cut short keeps what was read",
         "17 00 00 00 00 01 64 00 1f ff e2 00 02 67 aa 00 09 67",
         "17 01 00 00 00 00 00 00 02 65 88", "00 00 00 01 67 aa 00 00 00 01 65 88"},
        // a second record replaces the first one's sets
        {"records replace each other",
         "17 00 00 00 00 01 64 00 1f ff e1 00 02 67 cc 01 00 02 68 dd",
         "17 01 00 00 00 00 00 00 02 65 88",
         "00 00 00 01 67 cc 00 00 00 01 68 dd 00 00 00 01 65 88"},
    };
    for (const auto& row : table) {
        annexb_converter* c = annexb_converter_new();
        ASSERT_EQ(convert(c, kConfig).rc, ANNEXB_CONFIG);
        // kConfig was stored first, so a row's expected output shows that the new record's sets
        // replace the old ones rather than adding to them.
        ASSERT_EQ(convert(c, row.config).rc, ANNEXB_CONFIG) << row.what;
        Converted got = convert(c, row.key_frame);
        ASSERT_EQ(got.rc, ANNEXB_UNIT) << row.what;
        EXPECT_EQ(to_hex(got.data), to_hex(hex(row.unit))) << row.what;
        annexb_converter_free(c);
    }
}

TEST(AnnexB, AtMostTenParameterSetsAreKept) {
    // The low five bits of 0xec give the SPS count, 12; the loop adds each as a 2-byte entry and
    // expects only the first 10 back.
    std::string config = "17 00 00 00 00 01 64 00 1f ff ec";  // 12 SPS
    std::string want;
    for (int i = 0; i < 12; i++) {
        char entry[32];
        std::snprintf(entry, sizeof(entry), " 00 02 67 %02x", i);
        config += entry;
        if (i < 10) {
            std::snprintf(entry, sizeof(entry), "00 00 00 01 67 %02x ", i);
            want += entry;
        }
    }
    // The PPS count of zero closes the record.
    config += " 00";
    annexb_converter* c = annexb_converter_new();
    ASSERT_EQ(convert(c, config).rc, ANNEXB_CONFIG);
    Converted got = convert(c, "17 01 00 00 00 00 00 00 02 65 88");
    ASSERT_EQ(got.rc, ANNEXB_UNIT);
    EXPECT_EQ(to_hex(got.data), to_hex(hex(want + "00 00 00 01 65 88")));
    annexb_converter_free(c);
}

// No configuration record is fed here, so nothing is stored to put in front of the key frame; the
// "00 00 00 06" length wraps a 6-byte Annex-B block.
TEST(AnnexB, SingleBlockFormWaitsForAKeyFrame) {
    annexb_converter* c = annexb_converter_new();
    // an Annex-B block behind one length field
    EXPECT_EQ(convert(c, "27 01 00 00 00 00 00 00 06 00 00 00 01 41 9a").rc, ANNEXB_NOTHING);
    Converted key = convert(c, "17 01 00 00 00 00 00 00 07 00 00 00 01 65 88 84");
    ASSERT_EQ(key.rc, ANNEXB_UNIT);
    EXPECT_EQ(to_hex(key.data), "00 00 00 01 65 88 84");
    EXPECT_TRUE(key.unit.is_key_frame);
    // key_frames counts key frames seen before this one, so the first gives 0.
    EXPECT_EQ(key.unit.key_frames, 0);
    Converted inter = convert(c, "27 01 00 00 00 00 00 00 06 00 00 00 01 41 9a");
    ASSERT_EQ(inter.rc, ANNEXB_UNIT);
    EXPECT_EQ(to_hex(inter.data), "00 00 00 01 41 9a");
    EXPECT_FALSE(inter.unit.is_key_frame);
    // a block longer than the tag
    EXPECT_EQ(convert(c, "27 01 00 00 00 00 00 00 09 00 00 00 01 41").rc, ANNEXB_NOTHING);
    annexb_converter_free(c);
}

// The steps show frames_since_key falling back to 0 at each key frame while frame_index counts
// every unit, and key_frames rising only on the second key frame.
TEST(AnnexB, CountersFollowKeyFrames) {
    annexb_converter* c = annexb_converter_new();
    ASSERT_EQ(convert(c, kConfig).rc, ANNEXB_CONFIG);
    const struct {
        const char* tag;
        int64_t key_frames, since_key, index;
    } steps[] = {
        {"17 01 00 00 00 00 00 00 01 65", 0, 0, 0},
        {"27 01 00 00 00 00 00 00 01 41", 0, 1, 1},
        {"27 01 00 00 00 00 00 00 01 41", 0, 2, 2},
        {"17 01 00 00 00 00 00 00 01 65", 1, 0, 3},
    };
    for (const auto& s : steps) {
        Converted got = convert(c, s.tag);
        ASSERT_EQ(got.rc, ANNEXB_UNIT);
        EXPECT_EQ(got.unit.key_frames, s.key_frames);
        EXPECT_EQ(got.unit.frames_since_key, s.since_key);
        EXPECT_EQ(got.unit.frame_index, s.index);
    }
    annexb_converter_free(c);
}

TEST(AnnexB, LargeUnitsGrowTheBuffer) {
    annexb_converter* c = annexb_converter_new();
    ASSERT_EQ(convert(c, kConfig).rc, ANNEXB_CONFIG);
    // The length field "00 09 27 c0" is 0x927c0, which is 600000 = n; the unit is the 0x65 byte
    // plus n - 1 pattern bytes.
    const size_t n = 600000;  // above the initial buffer
    Bytes tag = concat({hex("17 01 00 00 00"), hex("00 09 27 c0"), hex("65"), pattern(n - 1)});
    struct annexb_unit unit;
    ASSERT_EQ(annexb_convert_tag(c, tag.data(), tag.size(), &unit), ANNEXB_UNIT);
    Bytes want = concat({hex(kParamSets), hex("00 00 00 01 65"), pattern(n - 1)});
    // The sizes are compared first so that std::equal never reads past the end of unit.data.
    ASSERT_EQ(unit.size, want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), unit.data));
    annexb_converter_free(c);
}

}  // namespace
