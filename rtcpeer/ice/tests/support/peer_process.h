// An outside peer program (openssl, python3) run by a test: its standard
// input stays open until closed, standard output and error are collected.
// The destructor stops and reaps it by its pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace rtcpeer_test {

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Start(const std::vector<std::string>& argv);
    // Collects output for at most timeout_ms or until text appears in it.
    bool WaitFor(const std::string& text, int timeout_ms);
    // Collects what is there now, waiting at most timeout_ms for the first byte.
    void Pump(int timeout_ms);
    void Write(const std::string& text);
    void CloseInput();
    // The exit status once the program ended within timeout_ms, else -1.
    int Wait(int timeout_ms);
    void Stop();
    // Kills the program at once (SIGKILL, input left open) and reaps it.
    void Kill();
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string output_;
};

// The text after `key` up to the end of its line, from the first line that
// holds it; empty when none does.
std::string ValueAfter(const std::string& text, const std::string& key);

// Writes a throwaway file; its path.
std::string WriteTempFile(const std::string& name, const std::string& content);

}  // namespace rtcpeer_test
