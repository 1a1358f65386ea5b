/*
 * Converts between socket address structures and text for IPv4 and IPv6. It reads a port back in
 * host byte order, writes the numeric text with inet_ntop, and builds a zeroed sockaddr_storage
 * from text with inet_pton. Null pointers and any other family give 0 or -1.
 */
#include "base/sock_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cstring>

namespace rtcpeer {

uint16_t GetSockAddrPort(const sockaddr* addr) {
    if (!addr) {
        return 0;
    }
    if (addr->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    }
    if (addr->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    }
    return 0;
}

int SockAddrToString(const sockaddr* addr, char* buffer, size_t size) {
    // 40 bytes hold the longest IPv6 text (39 characters) and its terminator. The check applies to
    // IPv4 as well, so a 39-byte buffer is refused even for short IPv4 text.
    if (!addr || !buffer || size < 40) {
        return -1;
    }
    const void* raw = nullptr;
    if (addr->sa_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    } else if (addr->sa_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    } else {
        return -1;
    }
    // inet_ntop takes a socklen_t, so very large sizes are clamped rather than wrapped in the
    // conversion.
    socklen_t cap = size > INT_MAX ? INT_MAX : static_cast<socklen_t>(size);
    return inet_ntop(addr->sa_family, raw, buffer, cap) ? 0 : -1;
}

int FillSockAddr(const char* ip, uint16_t port_network_order, int family, sockaddr_storage* out) {
    if (!ip || !out) {
        return -1;
    }
    // *out is cleared first, even when the call then fails, so no bytes of an earlier address
    // survive a reuse.
    std::memset(out, 0, sizeof(*out));
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(out);
        v4->sin_family = AF_INET;
        // Stored unconverted: callers pass htons(port).
        v4->sin_port = port_network_order;
        return inet_pton(AF_INET, ip, &v4->sin_addr) == 1 ? 0 : -1;
    }
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port_network_order;
        return inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1 ? 0 : -1;
    }
    return -1;
}

}  // namespace rtcpeer
