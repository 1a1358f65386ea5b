// Ports on loopback for peers that tests start.
#include "peers/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace peers {

namespace {

uint16_t BoundPort(int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

}  // namespace

uint16_t FreeTcpPort() {
    return BoundPort(SOCK_STREAM);
}
uint16_t FreeUdpPort() {
    return BoundPort(SOCK_DGRAM);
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

bool TcpListening(uint16_t port) {
    // Lines: "sl local_address rem_address st ..." with hex address:port and
    // state 0A for LISTEN.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        unsigned address = 0, localPort = 0, state = 0;
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %*8X:%*4X %2X", &address, &localPort,
                        &state) != 3)
            continue;
        // The table prints the address's bytes as they lie in memory.
        const bool reachable = address == 0 || address == htonl(INADDR_LOOPBACK);
        if (localPort == port && state == 0x0A && reachable)
            return true;
    }
    return false;
}

}  // namespace peers
