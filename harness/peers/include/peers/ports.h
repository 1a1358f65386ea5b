// Ports on loopback that nothing listens on at the moment of asking.
#pragma once

#include <cstdint>

namespace peers {

// A TCP or UDP port on 127.0.0.1 that nothing held when the function
// returned and that no other caller in any process of the test run gets
// while this process lives (the most recent 512 a process took). It lies
// outside the range the kernel picks ports from itself (bind to port 0, the
// source port of a connect), so only an explicit bind can take it first.
// PEERS_PORT_RANGE="low-high" sets the range. 0 when none is left.
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();
// The descriptors this process keeps for those reservations, which
// OpenDescriptorCount leaves out.
int PortReservationCount();

// True when something accepts a TCP connection on 127.0.0.1:port.
bool TcpAccepts(uint16_t port);
// True when a socket listens on 127.0.0.1:port (or any address), seen in
// the calling thread's TCP table (that of its network namespace) without
// connecting: for one-shot servers (ffmpeg -listen 1) that a probe
// connection would use up.
bool TcpListening(uint16_t port);
// The TCP connection ends still open with 127.0.0.1:port on either side,
// seen in the calling thread's TCP table (listeners and ends in TIME_WAIT
// left out). An end that took a reset, or sent one, has left the table:
// once none is left, every reset between them has been taken.
int TcpConnections(uint16_t port);

}  // namespace peers
