/*
 * Computes CRC-32 one byte at a time through a 256-entry table built at compile time.
 */
#include "base/crc32.h"

#include <array>

namespace rtcpeer {

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            // Shifts right with the reflected polynomial eight times per entry, once per bit of
            // the index.
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    // A null pointer is taken as empty input, so the result is 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
    for (size_t i = 0; data && i < length; ++i) {
        crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace rtcpeer
