// Test helper: a private network namespace (loopback up) that the test
// creates and removes. Peers run in it through `ip netns exec`; a thread of
// the test joins it with Enter() before it opens sockets there.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_command.h"

namespace rtcpeer_test {

class NetworkNamespace {
public:
    explicit NetworkNamespace(std::string name) : name_(std::move(name)) {
        ok_ = RunCommand({"/usr/bin/ip", "netns", "add", name_}, 10) == 0 &&
              Exec({"/usr/bin/ip", "link", "set", "lo", "up"});
    }
    ~NetworkNamespace() { RunCommand({"/usr/bin/ip", "netns", "del", name_}, 10); }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // The command line that runs argv inside the namespace.
    std::vector<std::string> Wrap(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/bin/ip", "netns", "exec", name_});
        return argv;
    }
    bool Exec(const std::vector<std::string>& argv, int timeout_s = 10) const {
        return RunCommand(Wrap(argv), timeout_s) == 0;
    }
    // Moves the calling thread (only it) into the namespace.
    bool Enter() const {
        int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        bool entered = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        return entered;
    }

private:
    std::string name_;
    bool ok_ = false;
};

}  // namespace rtcpeer_test
