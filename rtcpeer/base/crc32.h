// The checksum of STUN's FINGERPRINT attribute.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtcpeer {

// CRC-32 as zlib and Ethernet compute it.
uint32_t Crc32(const uint8_t* data, size_t length);

}  // namespace rtcpeer
