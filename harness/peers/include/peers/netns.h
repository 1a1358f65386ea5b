// Private network namespaces, so that peers that would talk beyond the
// machine (multicast discovery, fixed ports) stay inside the test. Both need
// root, as the tests run here and in CI.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "peers/process.h"

namespace peers {

// A named namespace with its loopback up, made with `ip netns add` and
// removed with everything in it when this goes. Peers run in it through
// Wrap(); a thread of the test joins it with Enter() before it opens
// sockets there.
class NetworkNamespace {
public:
    // The name is `prefix` with this process's id and a count, so that
    // tests running side by side do not meet.
    explicit NetworkNamespace(const std::string& prefix = "pavok");
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }

    // The argument vector that runs `argv` inside the namespace.
    std::vector<std::string> Wrap(std::vector<std::string> argv) const;
    // Runs `argv` inside to its end: its exit status, or -1 (see peers::Run).
    int Run(const std::vector<std::string>& argv,
            std::chrono::milliseconds timeout = std::chrono::seconds(10),
            const ProcessOptions& options = ProcessOptions()) const;
    // Moves the calling thread (only it) into the namespace.
    bool Enter() const;

    // A veth pair with both ends inside, up, with the given addresses
    // ("10.77.0.1/24"): private addresses for peers that gather no loopback
    // address. Nothing of it is reachable from outside the namespace. False
    // when ip refused a step.
    bool AddVethPair(const std::string& a_cidr, const std::string& b_cidr);

private:
    std::string name_;
    bool ok_ = false;
    int veth_pairs_ = 0;
};

// Moves the calling thread, and what it starts from then on, into a new
// unnamed namespace with its loopback up; for a test program that keeps to
// itself from its start (call it before other threads exist). False when it
// could not (no root).
bool EnterPrivateNetwork();

// Runs `body` on a thread of its own inside a new unnamed namespace with its
// loopback up, and waits for it: for a test that needs a fixed port (1935,
// the AirPlay ports) which a service or a running demo on the machine may
// hold. The threads and processes `body` starts are inside too; sockets
// made there stay there. Read the namespace's own tables through
// /proc/thread-self/net, not /proc/net (the main thread's). False, and
// `body` does not run, when no namespace could be made (no root).
bool RunInPrivateNetwork(const std::function<void()>& body);

}  // namespace peers
