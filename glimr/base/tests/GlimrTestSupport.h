// Helpers shared by the SDK's render and resource tests, over the shared
// ones (folders, files, outside programs: harness/peers): test bytes and a
// capture of the SDK's log.
#pragma once

#include <peers/clip.h>
#include <peers/files.h>
#include <peers/process.h>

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

struct LogLine {
    int level;
    std::string file;
    int line;
    std::string function;
    std::string text;
};

// Keeps every entry of the SDK's log while it lives.
class LogCapture {
public:
    LogCapture() {
        qln::Logger::GetInstance().SetDelegate([this](int level, const char* file, int line,
                                                      const char* function, const void*,
                                                      const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({level, file, line, function, text});
        });
    }
    ~LogCapture() { qln::Logger::GetInstance().SetDelegate(nullptr); }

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

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

}  // namespace glimr_test
