// Small TCP servers on 127.0.0.1 (python/peers/tcpserve.py) for the tests
// and benchmarks of stream clients: echo, send N bytes, silent, close,
// reset (when the test asks), discard, and rtmpt (an RTMP HTTP tunnel in
// front of an RTMP server: "--target", PORT, and "--strict" to check every
// post's tunnel id and number). Killed and reaped when this goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "peers/process.h"

namespace peers {

class TcpServe {
public:
    // `mode` and further arguments of the program ("--bytes", "25").
    explicit TcpServe(const std::string& mode, const std::vector<std::string>& args = {});
    // Listening, with its port known.
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // Connections it accepted so far.
    int accepted();
    // The "reset" server resets every connection it has accepted so far;
    // true once it has and the clients' ends have taken the resets (no
    // connection to its port is left), so a client's next read or write
    // meets the reset. Only then: a reset while a client's connect is still
    // checking its result fails the connect instead.
    bool Reset(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Bytes the "discard" server read on the connections that have ended
    // so far, all together.
    long long discarded();
    Process& process() { return process_; }

private:
    Process process_;
    uint16_t port_ = 0;
};

}  // namespace peers
