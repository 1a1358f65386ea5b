// An RTMP server on 127.0.0.1 that holds a client forever without ever
// letting it publish or play media (python/peers/rtmphostile.py): the
// handshake trickled one byte every 2 s, Set Chunk Size every 5 ms while
// connect goes unanswered, or pings and chunk-size changes every 5 ms
// after publish or play started with no media ever (after the opening
// chunk of a video message that never completes, in "partial"), audio and
// video messages without body every 5 ms after play started
// ("emptymedia"), or with bodies that carry no coded unit (tag headers
// alone, sequence headers, AVC units empty or cut short: "hollowmedia"),
// or reading nothing more once the stream started ("deaf"). With
// "--tunnel SHAPE" it speaks the HTTP tunnel: plainly, or with the open
// answer trickled, one RTMP byte an answer, answer bodies trickled once
// the stream started, every answer late, or every answer held once the
// stream started until the test releases them ("held", Release()). It says
// what each connection reached and which commands it read; killed and
// reaped when this goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "peers/process.h"

namespace peers {

class HostileRtmpServer {
public:
    // "trickle", "chunkflood", "pings", "partial", "deaf", "emptymedia" or
    // "hollowmedia", and further arguments of the program ("--interval",
    // "1", "--tunnel", "late").
    explicit HostileRtmpServer(const std::string& mode, const std::vector<std::string>& args = {});
    // Listening, with its port known.
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    // rtmp://127.0.0.1:PORT/APP/NAME
    std::string Url(const std::string& app, const std::string& name) const;
    // rtmpt://127.0.0.1:PORT/APP/NAME, for a server started with --tunnel
    std::string TunnelUrl(const std::string& app, const std::string& name) const;
    // How many connections reached `stage` so far: "accepted", "handshake",
    // "connect", "started", "media" (emptymedia's or hollowmedia's first
    // audio and video sent) or "closed"; or the lines that begin with
    // `stage` and a blank: "command deleteStream" (a command read), "held
    // close" (a post whose answer the "held" tunnel keeps back).
    int Count(const std::string& stage);
    // Waits until `count` connections reached `stage`.
    bool WaitFor(const std::string& stage, int count, std::chrono::milliseconds timeout);
    // "--tunnel held": sends the answers held so far, and every later one
    // at once.
    bool Release();
    std::string output() const { return process_.output(); }

private:
    Process process_;
    uint16_t port_ = 0;
};

}  // namespace peers
