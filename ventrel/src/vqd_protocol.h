// What every channel shares: the protocol's "VQDPkg" meta, the scrambling
// constant, and the fixed sizes of the protocol.
#pragma once

#include <cstdint>
#include <string>

#include "kdx.h"

namespace Ventrel {

// Every package is packed into and unpacked from a buffer of this size.
constexpr uint32_t kPackageBufferSize = 53377;
constexpr int32_t kProtocolVersion = 126;
constexpr int32_t kSlotCount = 8;
// Largest slot size for which (slot size + 4) x 8 + 20 stays in 31 bits.
constexpr int32_t kMaxSlotSize = 268435449;
// Ids that ring names can hold: seven hexadecimal digits.
constexpr uint32_t kIdLimit = 1u << 28;

constexpr const char* kProtocolFileName = "VQDOpenProtocol.kdx";
constexpr const char* kSettingsFileName = "VentrelClient.conf";
// Must be set to the games' value in the settings file.
constexpr uint8_t kDefaultScrambleKey = 0x5A;

struct VQDProtocol {
    KDXMetaLib* lib = nullptr;
    const KDXMeta* pkg = nullptr;
    uint32_t pkgHostSize = 0;
    uint8_t scrambleKey = kDefaultScrambleKey;
};

// Loads the protocol description and the settings from `folder` (with its
// trailing "/"). False when either cannot be used; nothing is kept then.
bool loadProtocol(const std::string& folder, VQDProtocol* out);
void freeProtocol(VQDProtocol* p);

// Reads the settings file: "key = value" lines, '#' comments. A missing
// file keeps the defaults; a file that cannot be read or holds a bad value
// is refused.
bool readSettings(const std::string& path, VQDProtocol* out);

}  // namespace Ventrel
