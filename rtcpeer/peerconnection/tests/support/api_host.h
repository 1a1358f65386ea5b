// A test host of the library's C exports: the five callbacks record what
// the library raises, and scripted hooks answer the offer and act on a
// status or a stop. The host talks to the shared library through its
// exports only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rtcpeer_api.h"

namespace rtcpeer_test {

struct HostEvent {
    enum Kind { kStatus, kStop, kData } kind;
    int32_t id = 0;
    int32_t value = 0;  // status, or media kind
};

struct HostUnit {
    int32_t id = 0;
    int32_t kind = 0;
    uint64_t timestamp = 0;
    uint32_t ssrc = 0;
    int32_t length = 0;
    std::vector<uint8_t> data;  // empty past keep_unit_bytes units
};

class ApiHost {
public:
    // The one host of the process; its callbacks are registered with the
    // library by RegisterAll.
    static ApiHost& Get();
    static void RegisterAll();

    // Called on the thread of startRtcpeer; fills the 10,240-byte buffer.
    std::function<void(int32_t id, const std::string& offer, char* answer)> answer;
    // Called after the status is recorded, on the loop's thread.
    std::function<void(int32_t id, int32_t status)> on_status;
    // Called after the stop is recorded, on the stopping thread.
    std::function<void(int32_t id)> on_stop;
    // Called after a log line is recorded, on the logging thread.
    std::function<void(const std::string& text)> on_log;

    void Reset();
    std::vector<HostEvent> Events();
    std::vector<HostUnit> Units();
    struct LogLine {
        int32_t level;
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<LogLine> Logs();
    // Log lines containing text.
    int CountLogs(const std::string& text);
    int CountEvents(HostEvent::Kind kind, int32_t value);

    // Units whose bytes are kept; later ones keep only their sizes.
    size_t keep_unit_bytes = 0;

private:
    static void OnExchangeSdp(int32_t id, const char* offer, char* answer);
    static void OnLog(int32_t level, const char* text);
    static void OnStopStream(int32_t id);
    static void OnStatus(int32_t id, int32_t status);
    static void OnData(int32_t id, MediaDataInfo info);

    std::mutex mutex_;
    std::vector<HostEvent> events_;
    std::vector<HostUnit> units_;
    std::vector<LogLine> logs_;
};

}  // namespace rtcpeer_test
