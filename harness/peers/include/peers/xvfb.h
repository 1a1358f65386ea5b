// A private X server (Xvfb) for tests that need a display.
#pragma once

#include <cstdint>
#include <string>

#include "peers/process.h"

namespace peers {

class Xvfb {
public:
    // Starts Xvfb with one screen of this size (24-bit colour) on a display
    // number no other server on the machine holds, whatever network
    // namespace either runs in (the number's lock file, /tmp/.X<n>-lock, is
    // shared like its socket file), from 100 up; no TCP. A client in any
    // namespace reaches this server alone through display(). See ok().
    //
    // With `until_last_client` the server is for a host that holds a
    // connection as long as it needs the display: it runs in a process
    // group of its own, so a Ctrl-C to the terminal's group leaves it to
    // the host (which shuts down what draws on it first), and it ends by
    // itself when its last client goes, so a host that is killed leaves no
    // server behind.
    Xvfb(uint32_t width, uint32_t height, bool until_last_client = false);
    // Stops it (SIGTERM, then SIGKILL) and reaps it.
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N", for DISPLAY or XOpenDisplay.
    const std::string& display() const { return display_; }
    pid_t pid() const { return server_.pid(); }
    // False once the server ended (and was reaped).
    bool running() { return server_.running(); }

private:
    Process server_;
    std::string display_;
};

}  // namespace peers
