// Socket addresses to and from text and ports.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace rtcpeer {

// The port in host byte order of an IPv4 or IPv6 address, 0 otherwise.
uint16_t GetSockAddrPort(const sockaddr* addr);
// The address as text; 0, or -1 when a pointer is null, the buffer is smaller
// than 40 bytes or cannot hold the text, or the family is neither AF_INET nor
// AF_INET6.
int SockAddrToString(const sockaddr* addr, char* buffer, size_t size);
// Fills *out from an address text and a port kept as given (network byte
// order). 0, or -1 for an unknown family or a text that is not an address of
// that family.
int FillSockAddr(const char* ip, uint16_t port_network_order, int family, sockaddr_storage* out);

}  // namespace rtcpeer
