// nginx with its RTMP module as a test peer, run from a folder of its own
// (never as the system's service) on a free loopback port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "peers/files.h"
#include "peers/process.h"

namespace peers {

class NginxRtmp {
public:
    // One application "live" that relays and records nothing.
    static const char kLive[];
    // "live", recording every stream into recording_folder().
    static const char kRecordAll[];

    // Starts nginx with these RTMP applications (nginx's own syntax; an
    // application that records names recording_folder() in record_path,
    // or @RECORDINGS@ for it)
    // and waits until it accepts connections: see ready().
    explicit NginxRtmp(const std::string& applications = kLive);
    // Stops it, when the test did not.
    ~NginxRtmp();
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    // The master's process id (a child of the test).
    pid_t pid() const { return master_.pid(); }
    // rtmp://127.0.0.1:PORT/app/stream
    std::string Url(const std::string& app, const std::string& stream) const;
    // A folder the unprivileged worker may write recordings into.
    std::string recording_folder() const { return folder_.File("record"); }
    // nginx's error log (at level info: connections, publishing, playing,
    // pushing).
    std::string log() const;
    // The play commands for `stream` that nginx has taken, by its log. A
    // player counted here is among the stream's subscribers: a publish that
    // starts afterwards reaches it from its start. A player's connect is not
    // enough: nginx gives one that asks to play once a publish is under way
    // nothing of it before the next key frame.
    int Plays(const std::string& stream) const;
    // SIGTERM to the master; its exit status (0 when it stopped cleanly).
    int Stop();
    // Stops nginx and starts it again with the same applications on the same
    // port, as a server that went away and came back: true once it accepts.
    bool Restart();

private:
    bool Launch(const std::string& applications, bool samePort = false);

    TempDir folder_{"pavok-nginx"};
    std::string applications_;
    uint16_t port_ = 0;
    bool ready_ = false;
    Process master_;
};

}  // namespace peers
