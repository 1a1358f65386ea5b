/*
 * Test helpers shared by the test files. LogCapture swaps the shared logger's delegate for one
 * that keeps every entry, so tests can count entries by level and text. StderrCapture points file
 * descriptor 2 at a temporary file and hands back whatever was written there.
 */
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/wait.h"
#include "quillon/Logger.h"

namespace qln_test {

// What a test waits for at most (peers::WaitUntil's default too).
constexpr auto kPatience = std::chrono::seconds(10);

struct LogEntry {
    int level;
    std::string file;
    int line;
    std::string function;
    const void* context;
    std::string text;
};

// Installs a delegate on the shared logger that keeps every entry; removes
// it again when destroyed.
class LogCapture {
public:
    LogCapture() {
        // The delegate captures this, so the capture must outlive every log call made while it is
        // installed. The destructor removes it.
        qln::Logger::GetInstance().SetDelegate([this](int level, const char* file, int line,
                                                      const char* function, const void* context,
                                                      const char* text) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The char pointers are copied into strings, because the logger's buffers need not
            // outlive the call.
            entries_.push_back({level, file, line, function, context, text});
        });
    }
    // An empty delegate puts the logger back on its default sink.
    ~LogCapture() { qln::Logger::GetInstance().SetDelegate(nullptr); }

    std::vector<LogEntry> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    int count(int level, const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const LogEntry& e : entries_)
            if (e.level == level && e.text == text)
                ++n;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

// Redirects standard error into a temporary file while it lives.
class StderrCapture {
public:
    StderrCapture() {
        // Flushing first sends output that is already buffered to the real stderr, not into the
        // file.
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        // Restoring first flushes the buffered bytes into the file, so they can be read back.
        // After that, later output goes to the real stderr again.
        restore();
        std::string out;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        // Marks the descriptor as restored, so the destructor's second call does nothing.
        saved_ = -1;
    }
    FILE* file_;
    int saved_;
};

}  // namespace qln_test
