// A name server of a test's own that never answers: what the system's
// resolver, and whatever waits on it, does when its only server is silent.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "peers/files.h"

namespace peers {

// A UDP and a TCP socket on port 53 of `address` that read every query and
// never answer, and a resolv.conf naming that server alone with `options`
// ("timeout:5 attempts:2": a lookup gives up after 10 s), bind-mounted over
// /etc/resolv.conf in a mount namespace of the calling thread's own (every
// mount in it made private first, so nothing reaches the rest of the
// machine).
//
// Make it on a thread inside a network namespace of the test's own
// (EnterPrivateNetwork at the program's start, or RunInPrivateNetwork):
// port 53 is the resolver's, and the queries stay there. The calling
// thread and the threads it starts afterwards resolve through it; threads
// that existed before do not. Needs root: `ready()` is false and `error()`
// says why otherwise (a test then fails or skips). When it goes the mount
// is taken away and the sockets closed.
class SilentNameServer {
public:
    static constexpr const char* kDefaultAddress = "127.0.0.77";

    explicit SilentNameServer(const std::string& options = "timeout:5 attempts:2",
                              const std::string& address = kDefaultAddress);
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }

    // The name of every query read so far, over either transport, in the
    // order read (a lookup of both families asks twice, and once more for
    // each attempt). Reads what is waiting without blocking; from one
    // thread at a time.
    std::vector<std::string> Questions();
    // True once `name` was asked, false when `timeout` passed first.
    bool WaitForQuestion(const std::string& name, std::chrono::milliseconds timeout);

private:
    struct Connection {
        int fd;
        std::string pending;
    };
    void ReadDatagrams();
    void ReadStreams();
    bool Start(const std::string& options);
    // False, with `what` and the system's words for errno in error().
    bool Failed(const std::string& what);

    TempDir folder_{"silent-dns"};
    std::string address_;
    bool ready_ = false;
    bool mounted_ = false;
    std::string error_;
    int udp_ = -1;
    int listener_ = -1;
    std::vector<Connection> connections_;
    std::vector<std::string> questions_;
};

// Runs `body` on a thread of its own that makes a patient server (its
// resolver asks for a minute: "timeout:30 attempts:2", on 127.0.0.78,
// beside the server the program may have already) and waits for it: that
// thread, and the threads `body` starts, resolve through it. For lookups
// that must outlast all a test does after them on however busy a machine.
// The lookups still asking when `body` returned ask on to the resolver's
// time-out (ctest runs each case as a process of its own). False, with
// the reason in `error`, when the server could not be made; `body` then
// does not run.
bool RunWithPatientNameServer(const std::function<void(SilentNameServer&)>& body,
                              std::string* error);

}  // namespace peers
