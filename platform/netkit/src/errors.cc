/*
 * Translates error codes in two directions. MapSystemError folds a system errno into one of the
 * kit's codes, with several errnos sharing one code. ErrorToString names a kit code for the log.
 */
#include "netkit/errors.h"

#include <cerrno>

namespace netkit {

const char* ErrorToString(int error) {
    switch (error) {
        case OK:
            return "OK";
        case ERR_CONNECTION_RESET:
            return "ERR_CONNECTION_RESET";
        case ERR_CONNECTION_REFUSED:
            return "ERR_CONNECTION_REFUSED";
        case ERR_ADDRESS_UNREACHABLE:
            return "ERR_ADDRESS_UNREACHABLE";
        case ERR_TIMED_OUT:
            return "ERR_TIMED_OUT";
        case ERR_SOCKET_NOT_CONNECTED:
            return "ERR_SOCKET_NOT_CONNECTED";
        case ERR_ADDRESS_INVALID:
            return "ERR_ADDRESS_INVALID";
        case ERR_INSUFFICIENT_RESOURCES:
            return "ERR_INSUFFICIENT_RESOURCES";
        case ERR_FAILED:
            return "ERR_FAILED";
        case ERR_IO_PENDING:
            return "ERR_IO_PENDING";
        default:
            // Any positive value is a byte count and not an error, so it reads as "bytes". A
            // negative code not listed above reads as "ERR_UNKNOWN".
            return error > 0 ? "bytes" : "ERR_UNKNOWN";
    }
}

int MapSystemError(int os_error) {
    switch (os_error) {
        case 0:
            return OK;
        case ECONNRESET:
        case EPIPE:
        case ECONNABORTED:
            return ERR_CONNECTION_RESET;
        case ECONNREFUSED:
            return ERR_CONNECTION_REFUSED;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
            return ERR_ADDRESS_UNREACHABLE;
        case ETIMEDOUT:
            return ERR_TIMED_OUT;
        case ENOTCONN:
            return ERR_SOCKET_NOT_CONNECTED;
        case EADDRNOTAVAIL:
        case EAFNOSUPPORT:
        // EINVAL counts as an address fault whichever call returned it.
        case EINVAL:
            return ERR_ADDRESS_INVALID;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return ERR_INSUFFICIENT_RESOURCES;
        // Every errno not listed here becomes ERR_FAILED, EAGAIN included. After this mapping only
        // the caller's own copy of the errno tells these cases apart.
        default:
            return ERR_FAILED;
    }
}

}  // namespace netkit
