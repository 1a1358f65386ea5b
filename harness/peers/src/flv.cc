// FLV reading for tests: header, then tags (11-byte header, body, 4-byte
// size of the previous tag), every length checked against what remains.
#include "peers/flv.h"

namespace peers {

namespace {

const size_t kHeaderSize = 9;
const size_t kTagHeaderSize = 11;
const size_t kPreviousSize = 4;

// Reads a big-endian value of 1 to 4 bytes: 00 01 02 gives 258.
uint32_t Be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

}  // namespace

Flv ParseFlv(const Bytes& data) {
    Flv flv;
    if (data.size() < kHeaderSize || data[0] != 'F' || data[1] != 'L' || data[2] != 'V') {
        return flv;
    }
    flv.flags = data[4];
    // The header states its own size, which may exceed nine; tags start after it and the first
    // previous-size field.
    const size_t header = Be(&data[5], 4);
    if (header < kHeaderSize || header > data.size()) {
        return flv;
    }
    flv.valid = true;
    size_t pos = header + kPreviousSize;
    while (pos < data.size()) {
        if (data.size() - pos < kTagHeaderSize) {
            // truncated marks a partial tag, and the tags before it are kept.
            flv.truncated = true;
            break;
        }
        const uint8_t* t = &data[pos];
        const size_t length = Be(t + 1, 3);
        // Subtracting from what remains, rather than adding to pos, keeps the comparison from
        // wrapping.
        if (data.size() - pos - kTagHeaderSize < length + kPreviousSize) {
            flv.truncated = true;
            break;
        }
        FlvTag tag;
        tag.type = t[0] & 0x1f;
        // Byte 7 is the high byte above the 24-bit timestamp: bytes 00 00 10 01 give 0x01000010.
        tag.timestamp = static_cast<uint32_t>(t[7]) << 24 | Be(t + 4, 3);
        tag.body.assign(t + kTagHeaderSize, t + kTagHeaderSize + length);
        flv.tags.push_back(std::move(tag));
        pos += kTagHeaderSize + length + kPreviousSize;
    }
    return flv;
}

std::vector<FlvTag> ReadFlvTags(const std::string& path) {
    return ParseFlv(ReadFile(path)).tags;
}

}  // namespace peers
