/*
 * Helpers for the phone manager's tests. readLines and makeLink work on files. PlantedProgram
 * links the scripted "planted" program into a temporary folder and makes that folder the working
 * folder until it is destroyed. LogCatcher installs itself as the core's log handler and collects
 * each formatted line under a mutex until it is destroyed.
 */
#include "test_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <util/base.h>

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream s(peers::ReadText(path));
    std::string line;
    while (std::getline(s, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

void makeLink(const std::string& target, const std::string& link) {
    if (symlink(target.c_str(), link.c_str()) != 0)
        throw std::runtime_error("symlink " + link + " failed");
}

PlantedProgram::PlantedProgram(const peers::TempDir& folder, const std::string& name)
    : marker_(folder.File("planted-ran")) {
    const std::string path = folder.File(name);
    // The parent folder is made first. An existing one makes mkdir fail, which is ignored. The
    // name is expected to carry a folder part, as in "device/probe-program".
    const size_t slash = path.rfind('/');
    mkdir(path.substr(0, slash).c_str(), 0755);
    makeLink(fakesDir() + "/planted", path);
    // Exported so that programs started while this lives inherit the marker path; ran() only tests
    // whether that file exists.
    setenv("PLANTED_MARKER", marker_.c_str(), 1);
    char cwd[4096];
    // The old folder is saved before the change so the destructor can go back; a working folder
    // longer than the 4096-byte buffer makes getcwd fail and the constructor throw.
    if (!getcwd(cwd, sizeof cwd) || chdir(folder.path().c_str()) != 0)
        throw std::runtime_error("cannot change the working folder");
    previousFolder_ = cwd;
}

PlantedProgram::~PlantedProgram() {
    // A destructor must not throw, so a failed return is only reported.
    if (chdir(previousFolder_.c_str()) != 0)
        std::perror("chdir back");
}

bool PlantedProgram::ran() const {
    return access(marker_.c_str(), F_OK) == 0;
}

LogCatcher::LogCatcher() {
    base_set_log_handler(&LogCatcher::handler, this);
}

LogCatcher::~LogCatcher() {
    base_set_log_handler(nullptr, nullptr);
}

void LogCatcher::handler(int, const char* format, va_list args, void* param) {
    char text[4096];
    // Messages longer than 4095 characters are cut by vsnprintf; the lock is needed because
    // runShell may log from other threads while a test reads lines().
    vsnprintf(text, sizeof text, format, args);
    auto* self = static_cast<LogCatcher*>(param);
    std::lock_guard<std::mutex> lk(self->m_);
    self->lines_.push_back(text);
}

std::vector<std::string> LogCatcher::lines() const {
    std::lock_guard<std::mutex> lk(m_);
    return lines_;
}

int LogCatcher::count(const std::string& text) const {
    int n = 0;
    // Counts lines that contain the text, so a line counts once even if the text appears in it
    // twice; it works on a copy taken under the lock.
    for (const auto& l : lines())
        if (l.find(text) != std::string::npos)
            ++n;
    return n;
}

std::string fakesDir() {
    return PHONE_TEST_FAKES_DIR;
}
