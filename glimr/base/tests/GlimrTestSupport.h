// Helpers shared by the SDK's render and resource tests, over the shared
// ones (folders, files, outside programs: harness/peers): test bytes and a
// capture of the SDK's log.
#pragma once

#include <peers/clip.h>
#include <peers/files.h>
#include <peers/gate.h>
#include <peers/process.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/Logger.h"

namespace glimr_test {

// Outside programs run quietly: their standard error dropped.
inline peers::ProcessOptions Quiet() {
    peers::ProcessOptions options;
    options.err = peers::Sink::Discard();
    return options;
}

inline std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Deterministic test bytes.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = uint8_t(x >> 24);
    }
    return out;
}

// The name of the calling thread.
inline std::string currentThreadName() {
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

struct LogLine {
    int level;
    std::string file;
    int line;
    std::string function;
    std::string text;
    std::string thread;  // name of the thread that logged it
};

// Keeps every entry of the SDK's log while it lives. It can also hold the
// thread that logs a given text until the test lets it go (holdAt), which
// stops a thread at a known point of its work.
class LogCapture {
public:
    LogCapture() {
        qln::Logger::GetInstance().SetDelegate([this](int level, const char* file, int line,
                                                      const char* function, const void*,
                                                      const char* text) {
            bool at_hold = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back({level, file, line, function, text, currentThreadName()});
                at_hold = hold_text_ == text;
            }
            if (at_hold)
                gate_.Pass();
        });
    }
    ~LogCapture() {
        release();
        qln::Logger::GetInstance().SetDelegate(nullptr);
    }

    // The next thread that logs exactly `text` waits inside the log call
    // until release().
    void holdAt(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_text_ = text;
        gate_.Hold();
    }
    // True once a thread is held (waits up to `timeout`).
    bool waitHeld(std::chrono::milliseconds timeout) { return gate_.WaitForWaiting(1, timeout); }
    void release() { gate_.Release(); }

    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::vector<std::string> texts(int level) const {
        std::vector<std::string> out;
        for (const LogLine& l : lines())
            if (l.level == level)
                out.push_back(l.text);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    // The first line with exactly this text (level 0 when there is none).
    LogLine find(const std::string& text) const {
        for (const LogLine& l : lines())
            if (l.text == text)
                return l;
        return LogLine{0, "", 0, "", "", ""};
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    std::string hold_text_;
    peers::Gate gate_;
};

}  // namespace glimr_test
