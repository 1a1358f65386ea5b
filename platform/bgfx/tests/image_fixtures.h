// The picture fixtures in tests/images (made by make_images.sh with ffmpeg).
#pragma once

#include <peers/files.h>

#include <cstdint>
#include <string>
#include <vector>

namespace image_fixtures {

struct Fixture {
    const char* file;
    const char* expected;  // RGBA as ffmpeg decodes the file
    // JPEG decoders, and conversions from 16 bits to 8, may round differently
    int tolerance;
};

inline std::vector<Fixture> all() {
    return {
        {"rgba.png", "rgba.rgba", 0},         {"rgb.png", "rgb.rgba", 0},
        {"gray.png", "gray.rgba", 0},         {"graya.png", "graya.rgba", 0},
        {"rgb48.png", "rgb48.rgba", 1},       {"rgba64.png", "rgba64.rgba", 1},
        {"palette.png", "palette.rgba", 0},   {"palette4_trns.png", "palette4_trns.rgba", 0},
        {"adam7.png", "adam7.rgba", 0},       {"yuv444.jpg", "yuv444.rgba", 3},
        {"grayjpeg.jpg", "grayjpeg.rgba", 3},
    };
}

inline std::vector<uint8_t> load(const std::string& name) {
    return peers::ReadFile(std::string(BGFX_TEST_IMAGES) + "/" + name);
}

}  // namespace image_fixtures
