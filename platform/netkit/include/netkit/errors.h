// The network kit's results. Every operation of the kit returns 0 (OK), a
// byte count, or one of these negative codes; the table is fixed, since the
// stream clients hand the codes on to their callers unchanged.
//
// -1, -2 and -3 are never used here: the stream clients keep them for "not
// connected or closed", "no usable address" and "the blocking wait timed
// out", so a caller that retries on one of those can never loop on a kit
// error.
#pragma once

namespace netkit {

enum Error : int {
    OK = 0,
    // The peer reset the connection, or the pipe is broken (ECONNRESET,
    // EPIPE, ECONNABORTED): what a writer sees when the server dropped it.
    ERR_CONNECTION_RESET = -4,
    // The peer refused the connection (ECONNREFUSED).
    ERR_CONNECTION_REFUSED = -5,
    // No route to the host or network (EHOSTUNREACH, ENETUNREACH).
    ERR_ADDRESS_UNREACHABLE = -6,
    // The system's connect or transmission timer ran out (ETIMEDOUT).
    ERR_TIMED_OUT = -7,
    // The socket is not connected (an operation before connect or after
    // disconnect).
    ERR_SOCKET_NOT_CONNECTED = -8,
    // The address is not a usable IP address or port.
    ERR_ADDRESS_INVALID = -9,
    // The system is out of descriptors or memory.
    ERR_INSUFFICIENT_RESOURCES = -10,
    // Any other failure of the system.
    ERR_FAILED = -11,
    // The operation did not complete yet; its callback brings the result.
    // Never stored as a result.
    ERR_IO_PENDING = -12,
};

// A short name of a code ("ERR_CONNECTION_RESET"), for logs.
const char* ErrorToString(int error);
// The kit's code for an errno value of a socket call.
int MapSystemError(int os_error);

}  // namespace netkit
