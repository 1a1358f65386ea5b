// Ports on loopback that nothing listens on at the moment of asking.
#pragma once

#include <cstdint>

namespace peers {

// A TCP or UDP port the kernel handed out on 127.0.0.1 and that was free
// when the function returned; another process may still take it before the
// caller binds it, so a caller that can pass port 0 to what it starts
// should prefer that. 0 when no socket could be made.
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();

// True when something accepts a TCP connection on 127.0.0.1:port.
bool TcpAccepts(uint16_t port);
// True when a socket listens on 127.0.0.1:port (or any address), seen in
// /proc/net/tcp without connecting: for one-shot servers (ffmpeg -listen 1)
// that a probe connection would use up.
bool TcpListening(uint16_t port);

}  // namespace peers
