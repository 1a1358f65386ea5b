#include "test_support.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <util/base.h>

TempDir::TempDir() {
    char pattern[] = "/tmp/phonemanager-test-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    QDir(QString::fromStdString(path_)).removeRecursively();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream s(readFile(path));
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

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool processGone(int pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

void endLeftover(int pid) {
    if (pid <= 0 || processGone(pid))
        return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

PlantedProgram::PlantedProgram(const TempDir& folder, const std::string& name)
    : marker_(folder.file("planted-ran")) {
    const std::string path = folder.file(name);
    const size_t slash = path.rfind('/');
    mkdir(path.substr(0, slash).c_str(), 0755);
    makeLink(fakesDir() + "/planted", path);
    setenv("PLANTED_MARKER", marker_.c_str(), 1);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(folder.path().c_str()) != 0)
        throw std::runtime_error("cannot change the working folder");
    previousFolder_ = cwd;
}

PlantedProgram::~PlantedProgram() {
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
    for (const auto& l : lines())
        if (l.find(text) != std::string::npos)
            ++n;
    return n;
}

std::string fakesDir() {
    return PHONE_TEST_FAKES_DIR;
}
