// The camera kit's script: what devices exist and what they do.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dshow_kit.h"

namespace DShow {

constexpr int kMaxCameras = 16;
constexpr size_t kMaxCaps = 64;
// Largest picture side: a frame of 4096 x 4096 XRGB is 64 MiB.
constexpr int kMaxSide = 4096;
constexpr long long kMaxInterval = 10000000LL * 60;  // one frame a minute
constexpr int kMaxDeliverFps = 1000;
constexpr int64_t kMaxAtMs = 24LL * 3600 * 1000;
constexpr size_t kMaxText = 1024;
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxLines = 10000;

struct ScriptCamera {
    std::string name;
    std::vector<VideoInfo> caps;
    int deliver_fps = 0;  // 0: the configured rate
    Result start_result = Result::Success;
    bool unplug = false;
    int64_t unplug_at_ms = 0;
    int64_t back_at_ms = -1;  // -1: never back
};

struct ScriptLog {
    int64_t at_ms;
    int type;
    std::string text;
};

struct Script {
    std::vector<ScriptCamera> cameras;
    std::vector<ScriptLog> logs;
    // Log lines go out once in the life of the script, after the first
    // start of any device.
    std::mutex logs_mutex;
    bool logs_sent = false;
};

// The script in force (re-read when PAVOK_CAMERA_SCRIPT or the file
// changes); a failed script has no cameras and was reported once.
std::shared_ptr<Script> CurrentScript();

}  // namespace DShow
