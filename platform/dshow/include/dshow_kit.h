// Our synthetic camera kit, in place of the DirectShow capture kit that
// camera capture stands on: device enumeration with capability lists,
// applying a VideoConfig, connecting, starting with a success, in-use or
// error result, stopping, frames on the kit's own thread in the configured
// format at the configured interval, device-lost events and a log hook.
// No real camera is ever reached.
//
// The devices and what they do come from the script named by the
// environment variable PAVOK_CAMERA_SCRIPT (see README.md); without one
// there is one camera, "Stand-in Camera". Frame n shows eight vertical
// bars (white, yellow, cyan, green, magenta, red, blue, black) moved right
// by 4 * n pixels, modulo the width.
//
// Errors: bool functions return false and change nothing; Start returns a
// Result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DShow {

// The kit's picture formats; their numbers are the capture format codes.
enum class VideoFormat : int {
    Any = 0,
    ARGB = 100,  // 32-bit B, G, R, A; rows bottom-up
    XRGB = 101,  // 32-bit B, G, R, X; rows bottom-up
    I420 = 200,
    NV12 = 201,
    YV12 = 202,
    Y800 = 203,
    YVYU = 300,
    YUY2 = 301,
    UYVY = 302,
    HDYC = 303,
    MJPEG = 400,
    H264 = 401,
};

// One capability: sizes from min to max in steps of the granularity, frame
// intervals (100-ns units) from minInterval to maxInterval.
struct VideoInfo {
    int minCX = 0, minCY = 0;
    int maxCX = 0, maxCY = 0;
    int granularityCX = 1, granularityCY = 1;
    long long minInterval = 0, maxInterval = 0;
    VideoFormat format = VideoFormat::Any;
};

struct VideoDevice {
    std::wstring name;
    std::wstring path;
    std::vector<VideoInfo> caps;
};

struct VideoConfig;
// A frame: its bytes are valid during the call only. Times in 100-ns units
// from the start.
using VideoProc = std::function<void(const VideoConfig& config, unsigned char* data, size_t size,
                                     long long startTime, long long stopTime)>;
// A device event (kDeviceLost with 0: gone, 1: back).
using DeviceEventProc =
    std::function<void(const VideoConfig& config, long code, long param1, long param2)>;

constexpr long kDeviceLost = 31;

struct VideoConfig {
    std::wstring name;
    std::wstring path;
    // The device picks its first capability's largest size and fastest
    // rate; cx, cy and frameInterval are then filled in.
    bool useDefaultConfig = true;
    VideoProc callback;
    DeviceEventProc eventCallback;
    int cx = 0;
    int cy = 0;
    long long frameInterval = 0;
    VideoFormat internalFormat = VideoFormat::Any;
    // What frames are delivered in: the internal format, or XRGB from any
    // internal format (MJPEG is decoded for it).
    VideoFormat format = VideoFormat::Any;
};

enum class Result { Success, InUse, Error };

enum class LogType { Error = 0, Warning = 1, Info = 2, Debug = 3 };
using LogCallback = void (*)(LogType type, const wchar_t* message, void* param);
// Process-wide; null removes it.
void SetLogCallback(LogCallback callback, void* param);

class Device {
public:
    Device();
    // Stops a running device first.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool Valid() const;
    bool ResetGraph();
    // Picks the device by path (else by name) and checks the
    // configuration against its capabilities; a frame interval outside the
    // chosen capability's range is moved into it.
    bool SetVideoConfig(VideoConfig* config);
    bool ConnectFilters();
    // The script's result for this device; Success starts the frame thread.
    Result Start();
    // Ends the frame thread and waits for it (never call it from a frame or
    // event callback).
    void Stop();

    static bool EnumVideoDevices(std::vector<VideoDevice>& devices);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace DShow
