// Private network namespaces for tests.
#include "peers/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace peers {

namespace {

const char kIp[] = "/usr/bin/ip";

// Sets IFF_UP on lo in the calling thread's current network namespace by reading its flags with
// SIOCGIFFLAGS and writing them back with the bit added; false if the socket or either ioctl
// fails.
bool LoopbackUp() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq ifr = {};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

}  // namespace

NetworkNamespace::NetworkNamespace(const std::string& prefix) {
    // Shared by every instance so names never repeat within one process: with prefix "t" in pid
    // 40, the first two are t-40-0 and t-40-1.
    static std::atomic<int> count{0};
    name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(count++);
    // A namespace left by a killed run of an earlier process with this id.
    ProcessOptions quiet;
    quiet.out = Sink::Discard();
    quiet.err = Sink::Discard();
    peers::Run({kIp, "netns", "del", name_}, std::chrono::seconds(10), quiet);
    // The member Run wraps its command in "ip netns exec", so this brings up lo inside the new
    // namespace; the quiet del above ignores its result, since it fails when no such namespace
    // exists.
    ok_ = peers::Run({kIp, "netns", "add", name_}, std::chrono::seconds(10)) == 0 &&
          Run({kIp, "link", "set", "lo", "up"}) == 0;
}

NetworkNamespace::~NetworkNamespace() {
    peers::Run({kIp, "netns", "del", name_}, std::chrono::seconds(10));
}

std::vector<std::string> NetworkNamespace::Wrap(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", name_});
    return argv;
}

int NetworkNamespace::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          const ProcessOptions& options) const {
    return peers::Run(Wrap(argv), timeout, options);
}

bool NetworkNamespace::Enter() const {
    // ip netns add leaves one file per namespace under /run/netns; setns on it moves only the
    // calling thread into that namespace.
    const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

bool NetworkNamespace::AddVethPair(const std::string& a_cidr, const std::string& b_cidr) {
    // Names count up per namespace: the first pair is veth0a and veth0b, the next veth1a and
    // veth1b; the counter advances even when a later step fails, so a retry gets fresh names.
    const std::string a = "veth" + std::to_string(veth_pairs_) + "a";
    const std::string b = "veth" + std::to_string(veth_pairs_) + "b";
    ++veth_pairs_;
    return Run({kIp, "link", "add", a, "type", "veth", "peer", "name", b}) == 0 &&
           Run({kIp, "addr", "add", a_cidr, "dev", a}) == 0 &&
           Run({kIp, "addr", "add", b_cidr, "dev", b}) == 0 &&
           Run({kIp, "link", "set", a, "up"}) == 0 && Run({kIp, "link", "set", b, "up"}) == 0;
}

bool EnterPrivateNetwork() {
    // unshare gives the calling thread a fresh network namespace, in which lo starts down.
    return unshare(CLONE_NEWNET) == 0 && LoopbackUp();
}

bool RunInPrivateNetwork(const std::function<void()>& body) {
    bool entered = false;
    // A thread of its own: the namespace goes with it, and the caller's
    // thread stays where it was.
    std::thread inside([&] {
        entered = EnterPrivateNetwork();
        if (entered) {
            body();
        }
    });
    inside.join();
    return entered;
}

}  // namespace peers
