// Which RTMP media messages carry a coded unit: the pictures and sound of
// real encoders do, whatever the codec; tag headers alone, sequence
// headers, AVC units that are empty or longer than the body, frames without
// payload and command frames do not. The AVC length-field size a sequence
// header declares decides how the units after it are read.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flvmedia/coded_unit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One message of a case, handed to the check in order with the case's shared state.
struct Message {
    uint8_t type;
    Bytes body;
};

// Concatenates the parts in order, so a message can be built from a packet header and the bytes
// after it.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One FLV tag inside an aggregate: header, body, previous-tag size.
Bytes Tag(uint8_t type, const Bytes& body, bool with_size = true) {
    const uint32_t n = static_cast<uint32_t>(body.size());
    // Eleven header bytes: the type, the body size as 24 bits big-endian, then seven zero bytes
    // for the stamp and stream id, which the check never reads.
    Bytes out = {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 0, 0, 0, 0};
    out.insert(out.end(), body.begin(), body.end());
    // Leaving the trailer off lets a case end an aggregate right after its last body.
    if (with_size) {
        // The previous-tag size counts header and body: a 3-byte AAC body gives 14.
        const uint32_t size = n + 11;
        out.insert(out.end(),
                   {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
    }
    return out;
}

// Drops the last `by` bytes. Tag(8, three bytes) is 18 bytes; cut by 6 it keeps 12, so the header
// still promises 3 body bytes where only 1 remains and the walk stops.
Bytes CutShort(Bytes bytes, size_t by) {
    bytes.resize(bytes.size() - by);
    return bytes;
}

// An AVC sequence header whose units carry `length_size`-byte lengths.
Bytes AvcSequenceHeader(int length_size) {
    // Byte 9 keeps its upper six bits set and puts length_size minus one in the low two: for 2 it
    // is 0xfd, which the reader turns back into (0xfd & 3) + 1 = 2.
    return {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x1f, uint8_t(0xfc | (length_size - 1)),
            0xe1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1f, 0x01, 0x00, 0x04,
            0x68, 0xee, 0x3c, 0x80};
}

// Key frame of codec 7, packet type 1, composition time 0; the same five bytes alone are a unit
// packet with no unit, hence the second name.
const Bytes kAvcUnits = {0x17, 0x01, 0x00, 0x00, 0x00};  // an AVC unit packet's header
const Bytes kHollowAvc = kAvcUnits;

struct Case {
    const char* what;
    // State is shared by the messages of one case, so an earlier sequence header changes how the
    // last one is read.
    std::vector<Message> messages;  // the last one is judged
    bool carries;
};

// In the read-as-4 case the three bytes after the header are shorter than a 4-byte length field,
// so no unit is found; in the 4 GiB case the length 0xffffffff exceeds the single byte left.
TEST(CodedUnit, OnlyMessagesWithSomethingToDecodeCarryOne) {
    const Case cases[] = {
        {"AVC key frame", {{9, Join({kAvcUnits, {0, 0, 0, 2, 0x65, 0x88}})}}, true},
        {"AVC empty unit, then one",
         {{9, Join({kAvcUnits, {0, 0, 0, 0, 0, 0, 0, 1, 0x41}})}},
         true},
        {"AVC 2-byte lengths after their header",
         {{9, AvcSequenceHeader(2)}, {9, Join({kAvcUnits, {0, 1, 0x65}})}},
         true},
        {"AVC 2-byte lengths read as 4 without the header",
         {{9, Join({kAvcUnits, {0, 1, 0x65}})}},
         false},
        {"AAC frame", {{8, {0xaf, 0x01, 0x21}}}, true},
        {"MP3 frame", {{8, {0x2f, 0xff}}}, true},
        {"HEVC units", {{9, {0x1c, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x26, 0x01}}}, true},
        {"Sorenson H.263 frame", {{9, {0x22, 0x00}}}, true},
        {"VP6 frame", {{9, {0x14, 0x00, 0x01}}}, true},
        {"aggregate of a hollow tag and an AAC frame",
         {{22, Join({Tag(9, kHollowAvc), Tag(8, {0xaf, 0x01, 0x21})})}},
         true},
        {"aggregate without its last tag size", {{22, Tag(8, {0xaf, 0x01, 0x21}, false)}}, true},
        {"aggregate whose header sets 2-byte lengths",
         {{22, Join({Tag(9, AvcSequenceHeader(2)), Tag(9, Join({kAvcUnits, {0, 1, 0x65}}))})}},
         true},

        {"empty video", {{9, {}}}, false},
        {"empty audio", {{8, {}}}, false},
        {"AVC tag header alone", {{9, kHollowAvc}}, false},
        {"AVC packet cut inside its header", {{9, {0x17, 0x01, 0x00}}}, false},
        {"AVC unit of length 0", {{9, Join({kAvcUnits, {0, 0, 0, 0}})}}, false},
        {"AVC unit longer than the body", {{9, Join({kAvcUnits, {0, 0, 0, 9, 0x65}})}}, false},
        {"AVC length field cut short", {{9, Join({kAvcUnits, {0, 0, 0}})}}, false},
        {"AVC unit of 4 GiB", {{9, Join({kAvcUnits, {0xff, 0xff, 0xff, 0xff, 0x65}})}}, false},
        {"AVC sequence header", {{9, AvcSequenceHeader(4)}}, false},
        {"AVC end of sequence", {{9, {0x27, 0x02, 0x00, 0x00, 0x00}}}, false},
        {"HEVC tag header alone", {{9, {0x1c, 0x01, 0, 0, 0}}}, false},
        {"video command frame", {{9, {0x57, 0x01}}}, false},
        {"VP6 header alone", {{9, {0x14, 0x00}}}, false},
        {"AAC frame without payload", {{8, {0xaf, 0x01}}}, false},
        {"AAC sequence header", {{8, {0xaf, 0x00, 0x12, 0x10}}}, false},
        {"MP3 header alone", {{8, {0x2f}}}, false},
        {"aggregate of hollow tags",
         {{22, Join({Tag(9, kHollowAvc), Tag(8, {0xaf, 0x01})})}},
         false},
        {"aggregate whose tag runs past it",
         {{22, CutShort(Tag(8, {0xaf, 0x01, 0x21}), 6)}},
         false},
        {"aggregate shorter than a tag header", {{22, {8, 0, 0, 3, 0, 0}}}, false},
        {"metadata",
         {{18, {0x02, 0x00, 0x0a, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'}}},
         false},
    };
    for (const Case& c : cases) {
        // A fresh state per case keeps one case's sequence header from changing how another case
        // is read.
        flv_media_state state = {};
        int carries = 0;
        // Each result overwrites the previous one, so only the final message's answer is compared.
        for (const Message& m : c.messages)
            carries = flv_media_carries_coded_unit(m.type, m.body.data(),
                                                   static_cast<uint32_t>(m.body.size()), &state);
        EXPECT_EQ(carries != 0, c.carries) << c.what;
    }
}

}  // namespace
