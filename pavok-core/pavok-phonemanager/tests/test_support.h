// Shared by the phone manager's tests, over the shared helpers (folders,
// files, waiting, processes: harness/peers): the scripted programs, links to
// them and a log catcher. Their main processes Qt events while
// peers::WaitUntil polls, so queued signals arrive.
#pragma once

#include <peers/files.h>
#include <peers/ports.h>
#include <peers/process.h>
#include <peers/wait.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

// Non-empty lines of a file (none when it does not exist).
std::vector<std::string> readLines(const std::string& path);
void makeLink(const std::string& target, const std::string& link);

// A program planted in a folder under a name with a folder part (such as
// "device/iproxy.exe"), the folder made the working folder while this
// lives. The program leaves a mark when it runs.
class PlantedProgram {
public:
    PlantedProgram(const peers::TempDir& folder, const std::string& name);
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
