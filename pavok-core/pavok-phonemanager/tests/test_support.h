// Shared by the phone manager's tests: temporary folders, files, waiting,
// process checks and a log catcher.
#pragma once

#include <chrono>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void writeFile(const std::string& path, const std::string& text);
std::string readFile(const std::string& path);
// Non-empty lines of a file (none when it does not exist).
std::vector<std::string> readLines(const std::string& path);
void makeLink(const std::string& target, const std::string& link);

// Waits (processing Qt events) until `done` holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// True when no process (not even a zombie) has this id.
bool processGone(int pid);
// A test's own clean-up when a check failed: ends and reaps a process the
// code under test should have ended.
void endLeftover(int pid);

// A program planted in a folder under a name with a folder part (such as
// "device/iproxy.exe"), the folder made the working folder while this
// lives. The program leaves a mark when it runs.
class PlantedProgram {
public:
    PlantedProgram(const TempDir& folder, const std::string& name);
    ~PlantedProgram();
    bool ran() const;

private:
    std::string marker_;
    std::string previousFolder_;
};

// Reads the log lines the core's blog sees while it lives.
class LogCatcher {
public:
    LogCatcher();
    ~LogCatcher();
    std::vector<std::string> lines() const;
    int count(const std::string& text) const;

private:
    static void handler(int level, const char* format, va_list args, void* param);
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// Folder of the scripted adb and forwarding program.
std::string fakesDir();
