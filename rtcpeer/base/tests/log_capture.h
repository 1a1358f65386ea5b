// Test helper: collects the library's log records (level and formatted
// message) while it lives, with every level let through. Lines limited as
// remote input start afresh, so that a test sees its own first lines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace rtcpeer_test {

class LogCapture {
public:
    LogCapture() : old_sink_(rtcpeer::GetLogSink()), old_threshold_(rtcpeer::GetLogThreshold()) {
        current() = this;
        rtcpeer::SetLogSink(&LogCapture::Sink);
        rtcpeer::SetLogThreshold(rtcpeer::kLogDebug);
        rtcpeer::ResetRemoteLogLimits();
    }
    ~LogCapture() {
        rtcpeer::SetLogSink(old_sink_);
        rtcpeer::SetLogThreshold(old_threshold_);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Record {
        int level;
        std::string file;
        int line;
        std::string function;
        std::string message;
    };

    const std::vector<Record>& records() const { return records_; }
    void Clear() { records_.clear(); }

    // A record of that level whose message contains text.
    bool Has(int level, const std::string& text) const {
        for (const auto& r : records_) {
            if (r.level == level && r.message.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    static LogCapture*& current() {
        static LogCapture* capture = nullptr;
        return capture;
    }
    static void Sink(int level, const char* file, int line, const char* function,
                     const char* format, va_list args) {
        char text[8192];
        std::vsnprintf(text, sizeof(text), format, args);
        if (current()) {
            current()->records_.push_back({level, file, line, function, text});
        }
    }

    rtcpeer::LogSink old_sink_;
    uint32_t old_threshold_;
    std::vector<Record> records_;
};

}  // namespace rtcpeer_test
