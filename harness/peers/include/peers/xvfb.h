// A private X server (Xvfb) for tests that need a display.
#pragma once

#include <cstdint>
#include <string>

#include "peers/process.h"

namespace peers {

class Xvfb {
public:
    // Starts Xvfb with one screen of this size (24-bit colour), on a
    // display number it picks itself (-displayfd), so that tests may run
    // side by side; no TCP. See ok().
    Xvfb(uint32_t width, uint32_t height);
    // Stops it (SIGTERM, then SIGKILL) and reaps it.
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return !display_.empty(); }
    // ":N", for DISPLAY or XOpenDisplay.
    const std::string& display() const { return display_; }
    pid_t pid() const { return server_.pid(); }

private:
    Process server_;
    std::string display_;
};

}  // namespace peers
