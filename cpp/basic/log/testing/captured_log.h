// The log lines a test produced, caught through the log's appender hook:
// while a CapturedLog is alive every line at any level is kept in memory
// (instead of reaching the log file), so a test can look for the ones its
// case should write. One at a time: the hook is process-wide.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "basic/log/zvlog.h"

class CapturedLog {
public:
    CapturedLog() {
        {
            std::lock_guard<std::mutex> guard(Lines().lock);
            Lines().lines.clear();
        }
        zvclogger_set_appender(&Append);
        zvclogger_set_min_level(0);
    }

    ~CapturedLog() {
        zvclogger_set_appender(nullptr);
        zvclogger_set_min_level(6);
    }

    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // How many caught lines hold `part`.
    static int Count(const std::string& part) {
        std::lock_guard<std::mutex> guard(Lines().lock);
        int count = 0;
        for (const auto& line : Lines().lines)
            count += line.find(part) != std::string::npos;
        return count;
    }

    static bool Contains(const std::string& part) { return Count(part) > 0; }

    // Every caught line, in the order written.
    static std::vector<std::string> All() {
        std::lock_guard<std::mutex> guard(Lines().lock);
        return Lines().lines;
    }

private:
    struct Store {
        std::mutex lock;
        std::vector<std::string> lines;
    };

    // Never destroyed: a thread may still log while the process exits.
    static Store& Lines() {
        static Store& store = *new Store;
        return store;
    }

    static void Append(const zvclogger_info*, const char* log) {
        std::lock_guard<std::mutex> guard(Lines().lock);
        Lines().lines.push_back(log ? log : "");
    }
};
