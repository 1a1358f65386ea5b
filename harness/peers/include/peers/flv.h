// FLV files as tests read them back: the tags with their types, stamps and
// bodies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/files.h"

namespace peers {

enum FlvTagType : uint8_t { kFlvAudio = 8, kFlvVideo = 9, kFlvScript = 18 };

struct FlvTag {
    uint8_t type = 0;
    uint32_t timestamp = 0;  // milliseconds, the extension byte included
    Bytes body;
};

struct Flv {
    bool valid = false;      // an FLV header was there
    uint8_t flags = 0;       // 4: has audio, 1: has video
    bool truncated = false;  // bytes after the last whole tag
    std::vector<FlvTag> tags;
};

// Parses FLV bytes: the header, then whole tags as long as they fit.
Flv ParseFlv(const Bytes& data);
// The tags of an FLV file (none when it is missing or not FLV).
std::vector<FlvTag> ReadFlvTags(const std::string& path);

}  // namespace peers
