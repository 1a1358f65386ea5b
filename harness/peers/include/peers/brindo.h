// The audio/video SDK's stand-ins for a test: synthetic cameras and the
// audio engine stand-in, written as scripts into a folder and named through
// the environment as the SDK reads them (the camera kit's script, the
// registry file with the engine's library, the engine's script). The
// environment is restored when this goes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace peers {

struct SyntheticCamera {
    int format;        // the camera kit's format code (200 I420, 101 BGRA...)
    std::string size;  // "640x480": the one size it offers
};

class BrindoStandIns {
public:
    // `folder` holds the scripts; `engine_library` is the engine stand-in
    // (libQUOR.so) the SDK loads.
    BrindoStandIns(std::string folder, std::string engine_library);
    ~BrindoStandIns();
    BrindoStandIns(const BrindoStandIns&) = delete;
    BrindoStandIns& operator=(const BrindoStandIns&) = delete;

    // One camera per entry, named "Camera N".
    bool Cameras(const std::vector<SyntheticCamera>& cameras);
    // The engine's script (its lines, e.g. "mic tone=1000\n"); with
    // `call_log` its operations are written to CallLogPath().
    bool AudioEngine(const std::string& script, bool call_log = false);
    // More values of the SDK's registry key, beside the engine library.
    bool Registry(const std::vector<std::pair<std::string, std::string>>& values);
    std::string CallLogPath() const { return folder_ + "/quor-calls.txt"; }
    // The call log's lines naming `operation`.
    std::vector<std::string> Calls(const std::string& operation) const;

private:
    std::string folder_;
    std::string engine_library_;
};

// ffmpeg's libx264 options that encode as the SDK's software encoder does in
// its default low-latency, constant-rate-factor mode: preset superfast,
// baseline profile, level 4.1, one thread, no B-frames, no lookahead, CRF
// 24 capped by a VBV of `kbps` both as rate and buffer, a key frame every
// `keyint` pictures. For benchmarks that compare the two at equal work.
std::vector<std::string> BrindoX264Options(int kbps, int keyint);

}  // namespace peers
