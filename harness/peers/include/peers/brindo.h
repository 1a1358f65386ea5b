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

// The SDK's failure texts as a host reads them in "EVT_MSG" (GBK):
// "TCP通道连接失败 返回码[", "TCP通道发送失败 返回码[", "TCP通道接收失败 返回码[",
// then " 错误码[" and " 原因["; "DNS 解析失败".
namespace brindo_text {
inline const std::string kTcpConnectFailed =
    "TCP\xCD\xA8\xB5\xC0\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC \xB7\xB5\xBB\xD8\xC2\xEB[";
inline const std::string kTcpSendFailed =
    "TCP\xCD\xA8\xB5\xC0\xB7\xA2\xCB\xCD\xCA\xA7\xB0\xDC \xB7\xB5\xBB\xD8\xC2\xEB[";
inline const std::string kTcpReceiveFailed =
    "TCP\xCD\xA8\xB5\xC0\xBD\xD3\xCA\xD5\xCA\xA7\xB0\xDC \xB7\xB5\xBB\xD8\xC2\xEB[";
inline const std::string kCode = " \xB4\xED\xCE\xF3\xC2\xEB[";
inline const std::string kReason = " \xD4\xAD\xD2\xF2[";
inline const std::string kDnsFailed = "DNS \xBD\xE2\xCE\xF6\xCA\xA7\xB0\xDC";
}  // namespace brindo_text

}  // namespace peers
