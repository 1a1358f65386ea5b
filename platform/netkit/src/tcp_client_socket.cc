// TcpClientSocket over a non-blocking BSD socket: an operation that would
// block registers the descriptor with the thread's poll loop and finishes
// in OnReady.
#include "netkit/tcp_client_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "netkit/errors.h"
#include "netkit/thread.h"

namespace netkit {

// Tries IPv4 first, then IPv6, writing into the one storage that both views alias, with the port
// in network byte order; `out` is written only on success. Example: "::1" gives AF_INET6 with
// length sizeof(sockaddr_in6).
bool IPEndPoint::FromString(const std::string& ip, uint16_t port, IPEndPoint* out) {
    IPEndPoint endpoint;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.storage_);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.storage_);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        endpoint.length_ = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        endpoint.length_ = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    *out = endpoint;
    return true;
}

// Copies just the family's sockaddr size, and only if `length` covers it; other families, short
// lengths and null addresses return false.
bool IPEndPoint::FromSockaddr(const struct sockaddr* address, socklen_t length, IPEndPoint* out) {
    if (!address)
        return false;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        memcpy(&out->storage_, address, sizeof(sockaddr_in));
        out->length_ = sizeof(sockaddr_in);
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        memcpy(&out->storage_, address, sizeof(sockaddr_in6));
        out->length_ = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// IPv6 is bracketed, as in "[::1]:443", to keep the port separator unambiguous; other families
// give an empty string.
std::string IPEndPoint::ToString() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage_.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    if (storage_.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    return std::string();
}

TcpClientSocket::TcpClientSocket(AddressList addresses,
                                 std::unique_ptr<SocketPerformanceWatcher> watcher)
    : addresses_(std::move(addresses)), watcher_(std::move(watcher)) {}

TcpClientSocket::~TcpClientSocket() {
    Disconnect();
}

// Every call starts from the first address. The callback is kept only for ERR_IO_PENDING; an
// immediate result is never also reported through it.
int TcpClientSocket::Connect(CompletionCallback callback) {
    if (fd_ >= 0 || connected_)
        return ERR_FAILED;
    if (addresses_.empty())
        return ERR_ADDRESS_INVALID;
    next_address_ = 0;
    int result = StartConnect(ERR_ADDRESS_INVALID);
    if (result == ERR_IO_PENDING)
        connect_callback_ = std::move(callback);
    return result;
}

// Tries the addresses from next_address_ on until one connects or is
// pending; the last failure is the result (`failure` when none is left).
int TcpClientSocket::StartConnect(int failure) {
    int result = failure;
    while (next_address_ < addresses_.size()) {
        const IPEndPoint& endpoint = addresses_[next_address_++];
        // Non-blocking, so connect() returns EINPROGRESS instead of waiting; if socket() fails, no
        // further address is tried.
        fd_ = socket(endpoint.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd_ < 0)
            return Failed(errno);
        if (connect(fd_, endpoint.address(), endpoint.length()) == 0)
            return FinishConnect();
        // OnReady finishes the attempt once poll reports POLLOUT.
        if (errno == EINPROGRESS) {
            UpdateWatch();
            return ERR_IO_PENDING;
        }
        result = Failed(errno);
        close(fd_);
        fd_ = -1;
    }
    return result;
}

// Keeps the raw errno in system_error_ and returns its netkit code.
int TcpClientSocket::Failed(int os_error) {
    system_error_ = os_error;
    return MapSystemError(os_error);
}

int TcpClientSocket::FinishConnect() {
    connected_ = true;
    if (watcher_)
        watcher_->OnConnectionChanged();
    return OK;
}

int TcpClientSocket::Read(std::shared_ptr<IOBuffer> buffer, int length,
                          CompletionCallback callback) {
    if (!connected_)
        return ERR_SOCKET_NOT_CONNECTED;
    if (read_callback_ || !buffer || length <= 0 || static_cast<size_t>(length) > buffer->size())
        return ERR_FAILED;
    read_buffer_ = std::move(buffer);
    read_length_ = length;
    int result = DoRead();
    // The callback is stored before UpdateWatch, which derives POLLIN from it; an immediate result
    // (bytes, 0 at end of stream, or an error) releases the buffer.
    if (result == ERR_IO_PENDING) {
        read_callback_ = std::move(callback);
        UpdateWatch();
    } else {
        read_buffer_.reset();
    }
    return result;
}

int TcpClientSocket::DoRead() {
    ssize_t n = recv(fd_, read_buffer_->data(), read_length_, 0);
    if (n >= 0)
        return static_cast<int>(n);
    // EINTR counts as pending: recv is retried at the next readiness.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return ERR_IO_PENDING;
    return Failed(errno);
}

int TcpClientSocket::Write(std::shared_ptr<IOBuffer> buffer, int length,
                           CompletionCallback callback) {
    if (!connected_)
        return ERR_SOCKET_NOT_CONNECTED;
    if (write_callback_ || !buffer || length <= 0 || static_cast<size_t>(length) > buffer->size())
        return ERR_FAILED;
    write_buffer_ = std::move(buffer);
    write_length_ = length;
    int result = DoWrite();
    if (result == ERR_IO_PENDING) {
        write_callback_ = std::move(callback);
        UpdateWatch();
    } else {
        write_buffer_.reset();
    }
    return result;
}

int TcpClientSocket::DoWrite() {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. A short count
    // leaves the rest to the caller.
    ssize_t n = send(fd_, write_buffer_->data(), write_length_, MSG_NOSIGNAL);
    if (n >= 0) {
        NotifyWatcher();
        return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return ERR_IO_PENDING;
    return Failed(errno);
}

// After each successful send, reports the bytes still in the kernel send queue and, if the watcher
// wants it, TCP_INFO's RTT in microseconds; a failing query skips that value.
void TcpClientSocket::NotifyWatcher() {
    if (!watcher_)
        return;
    int unacknowledged = 0;
    if (ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0)
        watcher_->OnUpdatedValue(unacknowledged);
    struct tcp_info info;
    socklen_t length = sizeof(info);
    if (watcher_->ShouldNotifyUpdatedRTT() &&
        getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
        watcher_->OnUpdatedRTTAvailable(info.tcpi_rtt);
}

// POLLOUT while connecting signals completion; pending reads add POLLIN and writes POLLOUT. No
// events removes the watch. The weak pointer makes readiness after destruction a no-op.
void TcpClientSocket::UpdateWatch() {
    short events = 0;
    if (!connected_)
        events |= POLLOUT;
    if (read_callback_ || read_buffer_)
        events |= POLLIN;
    if (write_callback_ || write_buffer_)
        events |= POLLOUT;
    if (fd_ < 0 || !events) {
        if (fd_ >= 0)
            IOWatcher::Unwatch(fd_);
        return;
    }
    auto weak = weak_factory_.GetWeakPtr();
    IOWatcher::Watch(fd_, events, [weak](short revents) {
        if (auto* self = weak.get())
            self->OnReady(revents);
    });
}

void TcpClientSocket::OnReady(short revents) {
    // A completion callback may destroy this socket; the weak pointer shows whether it did.
    auto weak = weak_factory_.GetWeakPtr();
    if (!connected_) {
        int error = 0;
        socklen_t length = sizeof(error);
        // SO_ERROR holds the non-blocking connect's outcome; 0 is success.
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        int result;
        if (error == 0) {
            result = FinishConnect();
        } else {
            // Unwatch before close, then try the next address, reporting this failure if none is
            // left; a new pending attempt keeps the callback.
            IOWatcher::Unwatch(fd_);
            close(fd_);
            fd_ = -1;
            result = StartConnect(Failed(error));
            if (result == ERR_IO_PENDING)
                return;
        }
        // Drops the connect-time POLLOUT; after a final failure fd_ is -1 and nothing is watched.
        UpdateWatch();
        // Moved out first so the callback may start new operations or destroy the socket.
        CompletionCallback callback = std::move(connect_callback_);
        connect_callback_ = nullptr;
        if (callback)
            callback(result);
        return;
    }
    // POLLHUP and POLLERR complete the read too, so recv reports end of stream or the error.
    if (read_callback_ && (revents & (POLLIN | POLLHUP | POLLERR))) {
        int result = DoRead();
        if (result != ERR_IO_PENDING) {
            // Cleared and rewatched before the call so the callback can issue the next Read.
            CompletionCallback callback = std::move(read_callback_);
            read_callback_ = nullptr;
            read_buffer_.reset();
            UpdateWatch();
            callback(result);
            // Destroyed by the callback: no member may be touched.
            if (!weak.get())
                return;
        }
    }
    // fd_ is rechecked because the read callback may have disconnected.
    if (write_callback_ && (revents & (POLLOUT | POLLHUP | POLLERR)) && fd_ >= 0) {
        int result = DoWrite();
        if (result != ERR_IO_PENDING) {
            CompletionCallback callback = std::move(write_callback_);
            write_callback_ = nullptr;
            write_buffer_.reset();
            UpdateWatch();
            callback(result);
        }
    }
}

// Unwatches before closing and drops pending callbacks without calling them; the destructor runs
// it too.
void TcpClientSocket::Disconnect() {
    if (fd_ >= 0) {
        IOWatcher::Unwatch(fd_);
        close(fd_);
        fd_ = -1;
    }
    connected_ = false;
    connect_callback_ = nullptr;
    read_callback_ = nullptr;
    write_callback_ = nullptr;
    read_buffer_.reset();
    write_buffer_.reset();
}

// Works from the first connect attempt on, once a descriptor exists; otherwise
// ERR_SOCKET_NOT_CONNECTED, and a failing setsockopt gives its mapped errno.
int TcpClientSocket::SetReceiveBufferSize(int size) {
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
        return fd_ < 0 ? ERR_SOCKET_NOT_CONNECTED : MapSystemError(errno);
    return OK;
}

int TcpClientSocket::SetSendBufferSize(int size) {
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
        return fd_ < 0 ? ERR_SOCKET_NOT_CONNECTED : MapSystemError(errno);
    return OK;
}

// False without a descriptor or when setsockopt fails.
bool TcpClientSocket::SetNoDelay(bool no_delay) {
    int value = no_delay ? 1 : 0;
    return fd_ >= 0 && setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0;
}

}  // namespace netkit
