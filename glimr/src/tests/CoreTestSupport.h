// Shared by the core object's tests: a resource root with our shaders for
// either back end, a host callback that keeps the screen shots and fatal
// reports, pictures from ffmpeg, and the order of the root chain's nodes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Glimr.h"
#include "GlimrResourceRoot.h"
#include "GlimrTestSupport.h"
#include "RootRenderChain.h"

namespace core_test {

struct Shot {
    std::string path;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    uint32_t size;
    bool yflip;
    bool duringRequest;  // delivered while the test was inside requestOutput
    std::vector<uint8_t> bytes;
};

struct FatalReport {
    uint16_t line;
    int32_t code;
    std::string message;
};

// The host's callback: keeps what the SDK hands over.
class HostCallback : public glimr::GlimrCallback {
public:
    void screenShot(const char* path, uint32_t width, uint32_t height, uint32_t pitch,
                    const void* data, uint32_t size, bool yflip) override {
        const auto* bytes = static_cast<const uint8_t*>(data);
        shots.push_back({path, width, height, pitch, size, yflip, inRequest,
                         std::vector<uint8_t>(bytes, bytes + size)});
    }
    void fatal(const char* /*filePath*/, uint16_t line, int32_t code,
               const char* message) override {
        fatals.push_back({line, code, message != nullptr ? message : ""});
    }

    bool inRequest = false;
    std::vector<Shot> shots;
    std::vector<FatalReport> fatals;
};

// One picture of an ffmpeg test source as raw pixels ("bgra", "yuv420p",
// "nv12"); empty (and a test failure) when ffmpeg failed.
inline std::vector<uint8_t> rawPicture(const std::string& source, const std::string& pixelFormat) {
    peers::TempDir dir;
    const std::string path = dir.File("picture.raw");
    peers::ClipOptions picture;
    picture.video = source;
    picture.audio.clear();
    picture.frames = 1;
    picture.video_codec = {"-c:v", "rawvideo", "-pix_fmt", pixelFormat};
    picture.format = "rawvideo";
    std::string errors;
    if (!peers::MakeClip(picture, path, &errors)) {
        ADD_FAILURE() << "ffmpeg: " << errors;
        return {};
    }
    const peers::Bytes bytes = peers::ReadFile(path);
    EXPECT_FALSE(bytes.empty()) << "ffmpeg wrote nothing to " << path;
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline std::vector<uint8_t> swapRedBlue(std::vector<uint8_t> pixels) {
    for (size_t i = 0; i + 3 < pixels.size(); i += 4)
        std::swap(pixels[i], pixels[i + 2]);
    return pixels;
}

// The largest difference of two pictures, byte by byte (-1 when their sizes
// differ).
inline int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size())
        return -1;
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i)
        largest = std::max(largest, std::abs(int(a[i]) - int(b[i])));
    return largest;
}

// The chain's nodes from its root to its end; with its links checked to
// form one chain.
inline std::vector<std::string> chainOrder(glimr::RootRenderChain& chain) {
    std::vector<std::string> order;
    if (chain.roots().empty())
        return order;
    EXPECT_EQ(chain.roots().size(), 1u) << "one chain";
    for (const fusion::GraphNode* n = chain.roots()[0]; n != nullptr;
         n = n->next.empty() ? nullptr : n->next[0]) {
        EXPECT_LE(n->next.size(), 1u) << n->name;
        order.push_back(n->name);
    }
    return order;
}

// The lines dumpGraph logs for a chain in this order.
inline std::vector<std::string> dumpLines(const std::vector<std::string>& order) {
    std::vector<std::string> lines;
    for (size_t i = 0; i + 1 < order.size(); ++i)
        lines.push_back(" \"" + order[i] + "\" -> \"" + order[i + 1] + "\"");
    return lines;
}

// The lines of a log capture that dumpGraph wrote.
inline std::vector<std::string> loggedDumpLines(const glimr_test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& text : log.texts(kLogLevelDebug)) {
        if (text.rfind(" \"", 0) == 0)
            lines.push_back(text);
    }
    return lines;
}

// A resource root with our shaders where either back end looks for them,
// and our effect images.
class ShaderRoot {
public:
    ShaderRoot() {
        std::filesystem::create_directories(dir_.File("shaders"));
        const std::string shaders = std::string(GLIMR_TEST_RESOURCES) + "/shaders/glsl";
        std::filesystem::create_symlink(shaders, dir_.File("shaders/dx9"));
        std::filesystem::create_symlink(shaders, dir_.File("shaders/glsl"));
        std::filesystem::create_symlink(std::string(GLIMR_TEST_RESOURCES) + "/FilterResource",
                                        dir_.File("FilterResource"));
        std::filesystem::create_symlink(std::string(GLIMR_TEST_RESOURCES) + "/background",
                                        dir_.File("background"));
        glimr::setResourceRoot(dir_.path() + "/");
    }
    ~ShaderRoot() { glimr::setResourceRoot(""); }
    ShaderRoot(const ShaderRoot&) = delete;
    ShaderRoot& operator=(const ShaderRoot&) = delete;

    std::string path() const { return dir_.path(); }
    std::string File(const std::string& name) const { return dir_.File(name); }

private:
    peers::TempDir dir_;
};

}  // namespace core_test
