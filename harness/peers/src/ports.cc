// Ports on loopback for peers that tests start.
#include "peers/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

namespace peers {

namespace {

// The lowest port handed out: the fixed ports tests start services on
// (10003 and 20166 for the report server) lie below it.
constexpr int kLowest = 21000;
// Reservations one process keeps; the oldest goes when more are made.
constexpr size_t kHeldAtMost = 512;

struct Range {
    int low;
    int high;
};

// Ports the kernel picks itself, for a bind to port 0 or the source port of
// a connect, come from ip_local_port_range. A port handed out from that range
// and closed again can be taken that way by any process before the caller
// binds it, so ours come from below it (or above it, where it starts low).
// PEERS_PORT_RANGE="low-high" sets the range instead.
Range HandedOutRange() {
    Range chosen{0, 0};
    if (const char* env = std::getenv("PEERS_PORT_RANGE");
        env && std::sscanf(env, "%d-%d", &chosen.low, &chosen.high) == 2 && chosen.low >= 1 &&
        chosen.low <= chosen.high && chosen.high <= 65535)
        return chosen;
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    if (low - 1 - kLowest >= 2000)
        return {kLowest, low - 1};
    if (65535 - high >= 2000)
        return {high + 1, 65535};
    return {1024, 65535};
}

// A port is reserved by the abstract socket named after it, which every
// process of the test run sees and the kernel frees when the process ends.
int Reserve(int port) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int n =
        std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "pavok-test-port-%d", port);
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Nothing holds 127.0.0.1:port (a listener, a connection, one in TIME_WAIT).
bool Bindable(int type, int port) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::mutex mutex;
std::deque<int> held;

uint16_t ReservedPort(int type) {
    static std::minstd_rand random{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    const Range range = HandedOutRange();
    const int span = range.high - range.low + 1;
    const int start = static_cast<int>(random() % static_cast<unsigned>(span));
    for (int i = 0; i < span; i++) {
        const int port = range.low + (start + i) % span;
        const int reservation = Reserve(port);
        if (reservation < 0)
            continue;
        if (!Bindable(type, port)) {
            close(reservation);
            continue;
        }
        held.push_back(reservation);
        if (held.size() > kHeldAtMost) {
            close(held.front());
            held.pop_front();
        }
        return static_cast<uint16_t>(port);
    }
    return 0;
}

}  // namespace

uint16_t FreeTcpPort() {
    return ReservedPort(SOCK_STREAM);
}
uint16_t FreeUdpPort() {
    return ReservedPort(SOCK_DGRAM);
}

int PortReservationCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(held.size());
}

bool TcpAccepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

namespace {

// One entry of the calling thread's TCP table (its network namespace's,
// which may not be the process's). The table prints the addresses' bytes
// as they lie in memory: compare with htonl values.
struct TcpEntry {
    unsigned local = 0, localPort = 0, remote = 0, remotePort = 0, state = 0;
};

constexpr unsigned kListen = 0x0A, kTimeWait = 0x06;

template <typename Visit>
void ForEachTcpEntry(Visit visit) {
    // Lines: "sl local_address rem_address st ..." with hex address:port.
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        TcpEntry e;
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X", &e.local, &e.localPort,
                        &e.remote, &e.remotePort, &e.state) == 5)
            visit(e);
    }
}

}  // namespace

bool TcpListening(uint16_t port) {
    bool listening = false;
    ForEachTcpEntry([&](const TcpEntry& e) {
        const bool reachable = e.local == 0 || e.local == htonl(INADDR_LOOPBACK);
        listening |= e.localPort == port && e.state == kListen && reachable;
    });
    return listening;
}

int TcpConnections(uint16_t port) {
    const unsigned loopback = htonl(INADDR_LOOPBACK);
    int count = 0;
    ForEachTcpEntry([&](const TcpEntry& e) {
        if (e.state == kListen || e.state == kTimeWait)
            return;
        count += (e.local == loopback && e.localPort == port) ||
                 (e.remote == loopback && e.remotePort == port);
    });
    return count;
}

}  // namespace peers
