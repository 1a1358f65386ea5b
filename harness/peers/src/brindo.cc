#include "peers/brindo.h"

#include <stdlib.h>

#include <sstream>

#include "peers/files.h"

namespace peers {

namespace {

// The variables the setters export and the destructor clears.
constexpr const char* kVariables[] = {"PAVOK_CAMERA_SCRIPT", "PAVOK_QUOR_SCRIPT",
                                      "PAVOK_REGISTRY_FILE"};

}  // namespace

BrindoStandIns::BrindoStandIns(std::string folder, std::string engine_library)
    : folder_(std::move(folder)), engine_library_(std::move(engine_library)) {
    Registry({});
    AudioEngine("");
}

BrindoStandIns::~BrindoStandIns() {
    for (const char* name : kVariables)
        unsetenv(name);
}

// One "camera" and one "caps" line per camera, numbered from 0, each with the same size for min
// and max and a fixed interval range: two cameras give "Camera 0" and "Camera 1".
bool BrindoStandIns::Cameras(const std::vector<SyntheticCamera>& cameras) {
    std::string text;
    for (size_t i = 0; i < cameras.size(); ++i) {
        const std::string index = std::to_string(i);
        text += "camera name=Camera " + index + "\ncaps camera=" + index +
                " format=" + std::to_string(cameras[i].format) + " min=" + cameras[i].size +
                " max=" + cameras[i].size + " interval=333333-10000000\n";
    }
    const std::string path = folder_ + "/cameras.txt";
    return WriteText(path, text) && setenv("PAVOK_CAMERA_SCRIPT", path.c_str(), 1) == 0;
}

bool BrindoStandIns::AudioEngine(const std::string& script, bool call_log) {
    std::string text = script;
    if (call_log)
        text += "calls path=" + CallLogPath() + "\n";
    const std::string path = folder_ + "/quor.txt";
    return WriteText(path, text) && setenv("PAVOK_QUOR_SCRIPT", path.c_str(), 1) == 0;
}

// The engine library always comes first; each pair is written inside quotes as given.
bool BrindoStandIns::Registry(const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text = "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n\"AudioEngineLibrary\"=\"" +
                       engine_library_ + "\"\n";
    for (const auto& [name, value] : values)
        text += "\"" + name + "\"=\"" + value + "\"\n";
    const std::string path = folder_ + "/settings.reg";
    return WriteText(path, text) && setenv("PAVOK_REGISTRY_FILE", path.c_str(), 1) == 0;
}

// Keeps the lines whose second word equals operation; the first word is taken as the time.
std::vector<std::string> BrindoStandIns::Calls(const std::string& operation) const {
    std::vector<std::string> found;
    std::istringstream lines(ReadText(CallLogPath()));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string time, name;
        words >> time >> name;
        if (name == operation)
            found.push_back(line);
    }
    return found;
}

// ffmpeg options for an x264 stream with no B-frames and no lookahead; maxrate and bufsize are
// both kbps, so the buffer holds one second of video, and equal -g and -keyint_min give a keyframe
// every keyint frames.
std::vector<std::string> BrindoX264Options(int kbps, int keyint) {
    const std::string rate = std::to_string(kbps) + "k";
    const std::string interval = std::to_string(keyint);
    return {"-c:v",         "libx264",
            "-preset",      "superfast",
            "-profile:v",   "baseline",
            "-level",       "4.1",
            "-threads",     "1",
            "-bf",          "0",
            "-x264-params", "rc-lookahead=0:sync-lookahead=0",
            "-crf",         "24",
            "-maxrate",     rate,
            "-bufsize",     rate,
            "-g",           interval,
            "-keyint_min",  interval,
            "-pix_fmt",     "yuv420p"};
}

}  // namespace peers
