// A resource the host names to the SDK, which its loaders open
// (GlimrTypes.h includes it).
#pragma once

#include <cstdint>
#include <string>

namespace glimr {

// A resource named by file, relative to the resource root.
struct GlimrResource {
    std::string path;
    int32_t kind = 0;
};

}  // namespace glimr
