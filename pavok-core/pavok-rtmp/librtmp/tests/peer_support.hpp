// Helpers for tests with real peers: temporary folders, child processes
// started by argv, FLV files, free loopback ports and nginx with its RTMP
// module run from a temporary folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "test_support.hpp"

class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A child process started by argv (no shell), its output to a file; killed
// and reaped when still running at destruction.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>& extra_env = {});
    Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ~Process();
    // The exit status, or -1 when it has not ended in time (it then goes on).
    int wait(std::chrono::milliseconds limit);
    void terminate();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

std::string read_file(const std::string& path);

struct FlvTag {
    uint8_t type;
    uint32_t timestamp;
    Bytes body;
};

std::vector<FlvTag> read_flv(const std::string& path);

// An H.264 + AAC FLV made by ffmpeg from its test sources, in dir.
struct SourceOptions {
    int seconds = 3;
    std::string size = "320x240";
    int rate = 25;
    int sample_rate = 48000;
    // encoder options after "-c:v libx264 -preset veryfast"
    std::vector<std::string> video = {"-tune", "zerolatency", "-g", "25"};
};
std::string encode_source(const TempDir& dir, const SourceOptions& options);

// A loopback port that was free a moment ago.
int free_port();
bool accepts(int port);

// Waits until the predicate holds; false on time-out.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

// nginx with its RTMP module, run from a temporary folder (never as a
// service) with the given applications; stopped by pid.
class Nginx {
public:
    Nginx(const TempDir& dir, const std::string& applications);
    bool ready() const { return accepts(port_); }
    int port() const { return port_; }
    std::string log() const { return read_file(log_); }
    // SIGTERM to the master; its exit status.
    int stop();

private:
    int port_;
    std::string log_;
    std::unique_ptr<Process> process_;
};
