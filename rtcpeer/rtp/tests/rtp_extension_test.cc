/*
 * Checks the RTP header extension code in three roles. Negotiation pairs each offered URI the peer
 * also lists with the peer's id, giving a table indexed by own id that BuildRtpExtKinds inverts
 * into a table from peer id to kind. EncodeOneByteExt writes one-byte-header elements after the
 * fixed header, and OneByteExtSize predicts their size. ParseRtpExtension walks the elements back
 * into RtpExtValues. The last test joins writer and reader through the same id tables.
 */
#include "rtp/rtp_extension.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/tests/log_capture.h"
#include "rtp/tests/rtp_test_support.h"

using namespace rtcpeer;
using rtcpeer_test::Bytes;
using rtcpeer_test::LogCapture;

namespace {

const char* const kOrientation = "urn:3gpp:video-orientation";
const char* const kAudioLevel = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
const char* const kTransportCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

}  // namespace

// Expected outcome: own ids 1, 4 and 5 pair by URI with peer ids 1, 3 and 11. The second
// audio-level entry, the URI never offered and the pair for own id 15 add nothing, so three
// entries remain.
TEST(RtpExtensionProcessor, NegotiationTakesThePeersIdsForOfferedUrisOnce) {
    RtpExtensionProcessor proc({{4, kOrientation, kMediaVideo},
                                {1, kAudioLevel, kMediaAudio},
                                {5, kTransportCc, kMediaVideo},
                                {15, "urn:example:fifteen", kMediaVideo}});
    proc.SetRemoteExtMaps({{1, kAudioLevel, kMediaAudio},
                           {3, kOrientation, kMediaVideo},
                           {9, kAudioLevel, kMediaVideo},  // same uri again: ignored
                           {7, "urn:example:not-offered", kMediaVideo},
                           {6, "urn:example:fifteen", kMediaVideo},
                           {11, kTransportCc, kMediaVideo}});
    const auto& negotiated = proc.GetExtMaps();
    ASSERT_EQ(negotiated.size(), 3u);
    EXPECT_EQ(negotiated[0].id, 1);
    EXPECT_EQ(negotiated[0].media_kind, kMediaAudio);
    EXPECT_EQ(negotiated[1].id, 3);
    EXPECT_EQ(negotiated[1].uri, kOrientation);
    EXPECT_EQ(negotiated[2].id, 11);

    // The table holds the peer's id at each own id, with 0 where nothing was negotiated. The mask
    // has one bit per negotiated own id: 2 + 16 + 32 = 50.
    uint32_t mask = 0;
    const uint8_t* table = proc.GetRecvExtIdMap(&mask);
    EXPECT_EQ(mask, (1u << 1) | (1u << 4) | (1u << 5));
    const uint8_t expected[kRtpExtIdCount] = {0, 1, 0, 0, 3, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < kRtpExtIdCount; ++i) {
        EXPECT_EQ(table[i], expected[i]) << "own id " << i;
    }

    // The channel's inverse: peer id 3 is read as the orientation, 11 as the
    // transport sequence; ids nothing negotiated stay themselves.
    uint8_t kinds[kRtpExtIdCount];
    BuildRtpExtKinds(table, kinds);
    EXPECT_EQ(kinds[3], RtpExtVideoRotation);
    EXPECT_EQ(kinds[11], RtpExtTransportSeq);
    EXPECT_EQ(kinds[1], RTP_EXT_AUDIO_LEVEL);
    EXPECT_EQ(kinds[7], 7);
}

TEST(RtpExtensionWriter, LayoutsByFlagsNalTypeAndRotation) {
    const uint32_t kBoth = (1u << RtpExtTransportSeq) | (1u << RtpExtVideoRotation);
    const uint32_t kSeqOnly = 1u << RtpExtTransportSeq;
    const uint32_t kRotOnly = 1u << RtpExtVideoRotation;
    // Maps a kind to the peer id written on the wire. It is the identity except that rotation maps
    // to 3 and transport sequence to 11, so below 0xB1 is id 11 with length field 1 and 0x30 is id
    // 3 with length field 0.
    uint8_t ids[kRtpExtIdCount];
    for (int i = 0; i < kRtpExtIdCount; ++i) {
        ids[i] = static_cast<uint8_t>(i);
    }
    ids[RtpExtVideoRotation] = 3;
    ids[RtpExtTransportSeq] = 11;
    struct Case {
        const char* name;
        uint32_t flags;
        int nal_type;
        int rotation;
        Bytes expected;  // bytes 12.. of the packet
    };
    // Layout: 0xBEDE, the length in 32-bit words, then the elements and zero padding. For both
    // kinds on an IDR slice, B1 12 34 and 30 00 are 5 bytes, padded to 8, so 4 + 8 = 12.
    // Orientation is written on an IDR slice or SPS, or when rotation is not 0.
    const Case cases[] = {
        {"both, IDR slice, rotation 0: 3 + 2 bytes padded to 8",
         kBoth,
         5,
         0,
         {0xBE, 0xDE, 0, 2, 0xB1, 0x12, 0x34, 0x30, 0x00, 0, 0, 0}},
        {"transport only: 3 bytes + 1 padding",
         kSeqOnly,
         1,
         2,
         {0xBE, 0xDE, 0, 1, 0xB1, 0x12, 0x34, 0}},
        {"rotation only, P slice, rotation 0: nothing", kRotOnly, 1, 0, {}},
        {"rotation only, P slice, rotation 2",
         kRotOnly,
         1,
         2,
         {0xBE, 0xDE, 0, 1, 0x30, 0x02, 0, 0}},
        {"rotation only, SPS", kRotOnly, 7, 0, {0xBE, 0xDE, 0, 1, 0x30, 0x00, 0, 0}},
        {"no flags", 0, 5, 1, {}},
    };
    for (const auto& c : cases) {
        uint8_t packet[12 + kRtpExtMaxBytes];
        // 0xEE exposes any byte the writer leaves unset, padding included. Byte 0 starts with X
        // clear, so the X-bit check sees the writer's change.
        std::memset(packet, 0xEE, sizeof(packet));
        packet[0] = 0x80;
        const int added = EncodeOneByteExt(packet, c.nal_type, 0x1234, c.rotation, c.flags, ids);
        ASSERT_EQ(added, static_cast<int>(c.expected.size())) << c.name;
        EXPECT_EQ(Bytes(packet + 12, packet + 12 + added), c.expected) << c.name;
        EXPECT_EQ(packet[0], added ? 0x90 : 0x80) << c.name << ": X bit";
        // Sizes are compared only at rotation 0, because OneByteExtSize takes no rotation: for the
        // P slice at rotation 2 it gives 0 while 8 bytes were written.
        if (c.rotation == 0) {
            EXPECT_EQ(OneByteExtSize(c.nal_type, c.flags), added) << c.name;
        }
    }
    // The size-only form looks at the NAL unit type alone.
    EXPECT_EQ(OneByteExtSize(1, kRotOnly), 0);
    // 12 = 4 + (3 + 2 padded to 8) on an IDR slice; for a PPS with transport sequence alone, 8 = 4
    // + (3 padded to 4).
    EXPECT_EQ(OneByteExtSize(5, kBoth), 12);
    EXPECT_EQ(OneByteExtSize(8, kSeqOnly), 8);
}

namespace {

struct ReadResult {
    int header_length;
    int rotation;
    int content_type;
};

// Returns the header bytes past the fixed 12 (CSRCs plus extension), or -1 when they run past the
// packet; rotation and content type stay -1 unless an element sets them.
ReadResult Read(const Bytes& packet) {
    uint8_t kinds[kRtpExtIdCount];
    for (int i = 0; i < kRtpExtIdCount; ++i) {
        kinds[i] = static_cast<uint8_t>(i);
    }
    // Other peer ids map to themselves, so id 1 is read as the audio level and id 7 as the content
    // type below.
    kinds[3] = RtpExtVideoRotation;  // the peer's id 3 is the orientation
    RtpExtValues values;
    int h = ParseRtpExtension(packet.data(), static_cast<int>(packet.size()), kinds, &values);
    return {h, values.rotation, values.content_type};
}

Bytes ExtPacket(int csrc_count, const Bytes& extension, size_t payload = 4) {
    rtcpeer_test::RtpFields f;
    f.csrc_count = csrc_count;
    f.extension = extension;
    return rtcpeer_test::MakeRtp(f, Bytes(payload, 0x41));
}

}  // namespace

TEST(RtpExtensionReader, WalksTheOneByteElementsWithinThePacket) {
    struct Case {
        const char* name;
        Bytes packet;
        ReadResult expected;
        const char* error;  // level-1 text expected, or nullptr
    };
    // Lengths worked: two CSRCs give 8; a block of length 2 gives 4 + 8 = 12; one CSRC plus length
    // 1 gives 4 + 4 + 4 = 12. An element error ends the walk but keeps the block's full length and
    // earlier values, such as content type 5. Only a header, CSRC list or block past the packet
    // returns -1.
    const Case cases[] = {
        {"no extension, two CSRCs", ExtPacket(2, {}), {8, -1, -1}, nullptr},
        {"peer id 3 read as rotation, padding byte skipped, content type",
         ExtPacket(0, {0xBE, 0xDE, 0, 2, 0x30, 0x02, 0x00, 0x70, 0x01, 0, 0, 0}),
         {12, 2, 1},
         nullptr},
        {"rotation keeps only the R1 R0 bits",
         ExtPacket(1, {0xBE, 0xDE, 0, 1, 0x30, 0x0F, 0, 0}),
         {12, 3, -1},
         nullptr},
        {"id 15 ends the walk",
         ExtPacket(0, {0xBE, 0xDE, 0, 2, 0xF0, 0x00, 0x30, 0x01, 0, 0, 0, 0}),
         {12, -1, -1},
         "RTP extension header 15 encountered"},
        {"audio level with length field 1 ends the walk",
         ExtPacket(0, {0xBE, 0xDE, 0, 2, 0x11, 0x00, 0x00, 0x30, 0x01, 0, 0, 0}),
         {12, -1, -1},
         "Incorrect RTP_EXT_AUDIO_LEVEL len: 1"},
        {"orientation with length field 1 ends the walk",
         ExtPacket(0, {0xBE, 0xDE, 0, 1, 0x31, 0x01, 0x02, 0}),
         {8, -1, -1},
         "Incorrect RtpExtVideoRotation len: 1"},
        {"an element longer than its block ends the walk",
         ExtPacket(0, {0xBE, 0xDE, 0, 1, 0x70, 0x05, 0x23, 0x01}),
         {8, -1, 5},
         "Incorrect one-byte extension len:4 bytes left in buffer:1"},
        {"an unknown kind is skipped",
         ExtPacket(0, {0xBE, 0xDE, 0, 2, 0x92, 1, 2, 3, 0x30, 0x01, 0, 0}),
         {12, 1, -1},
         nullptr},
        {"two-byte header profile skipped whole",
         ExtPacket(0, {0x10, 0x00, 0, 1, 0x03, 0x01, 0x01, 0}),
         {8, -1, -1},
         nullptr},
        {"extension length past the packet",
         ExtPacket(0, {0xBE, 0xDE, 0, 9, 0x30, 0x01, 0, 0}, 0),
         {-1, -1, -1},
         nullptr},
        {"extension header cut",
         Bytes{0x90, 102, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE},
         {-1, -1, -1},
         nullptr},
        {"CSRCs past the packet",
         Bytes{0x83, 102, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},
         {-1, -1, -1},
         nullptr},
        {"shorter than the fixed header", Bytes{0x80, 102, 0}, {-1, -1, -1}, nullptr},
    };
    for (const auto& c : cases) {
        // Logs are captured per case, so a case with no expected error fails on any error-level
        // record it logs.
        LogCapture log;
        ReadResult r = Read(c.packet);
        EXPECT_EQ(r.header_length, c.expected.header_length) << c.name;
        EXPECT_EQ(r.rotation, c.expected.rotation) << c.name;
        EXPECT_EQ(r.content_type, c.expected.content_type) << c.name;
        if (c.error != nullptr) {
            EXPECT_TRUE(log.Has(kLogError, c.error)) << c.name;
        } else {
            for (const auto& rec : log.records()) {
                EXPECT_NE(rec.level, kLogError) << c.name << ": " << rec.message;
            }
        }
    }
}

TEST(RtpExtensionReader, ReadsWhatTheWriterWrote) {
    // Unused kinds get peer id 0. The inverse maps peer 9 to rotation and peer 2 to transport
    // sequence.
    uint8_t ids[kRtpExtIdCount] = {};
    ids[RtpExtVideoRotation] = 9;
    ids[RtpExtTransportSeq] = 2;
    uint8_t kinds[kRtpExtIdCount];
    BuildRtpExtKinds(ids, kinds);
    // NAL type 5 makes every rotation 0 to 3 write the orientation element. The parser is given 4
    // zero payload bytes after the header.
    for (int rotation = 0; rotation < 4; ++rotation) {
        uint8_t packet[12 + kRtpExtMaxBytes + 4] = {0x80, 102};
        const uint32_t flags = (1u << RtpExtTransportSeq) | (1u << RtpExtVideoRotation);
        const int added = EncodeOneByteExt(packet, 5, 7, rotation, flags, ids);
        RtpExtValues values;
        EXPECT_EQ(ParseRtpExtension(packet, 12 + added + 4, kinds, &values), added);
        EXPECT_EQ(values.rotation, rotation);
    }
}
