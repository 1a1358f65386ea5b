// A non-blocking TCP client socket living on the kit's thread. Each of
// Connect, Read and Write either completes at once (its result returned) or
// returns ERR_IO_PENDING and later calls its callback once on the same
// thread; one operation of each kind may be pending at a time. Disconnect
// drops pending callbacks. Results: 0 or a byte count, 0 from Read at the
// end of the stream, else a code of netkit/errors.h.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netkit/weak_ptr.h"

namespace netkit {

using CompletionCallback = std::function<void(int result)>;

// A block of bytes shared between an operation and its caller.
class IOBuffer {
public:
    explicit IOBuffer(size_t size) : data_(size) {}
    char* data() { return data_.data(); }
    size_t size() const { return data_.size(); }

private:
    std::vector<char> data_;
};

class IPEndPoint {
public:
    IPEndPoint() = default;
    // A numeric IPv4 or IPv6 text; false for anything else (host names
    // included).
    static bool FromString(const std::string& ip, uint16_t port, IPEndPoint* out);
    static bool FromSockaddr(const struct sockaddr* address, socklen_t length, IPEndPoint* out);
    const struct sockaddr* address() const {
        return reinterpret_cast<const struct sockaddr*>(&storage_);
    }
    socklen_t length() const { return length_; }
    int family() const { return storage_.ss_family; }
    std::string ToString() const;  // "ip:port", "[ip6]:port"

private:
    struct sockaddr_storage storage_ = {};
    socklen_t length_ = 0;
};

using AddressList = std::vector<IPEndPoint>;

// Told about the socket's figures as the socket learns them.
class SocketPerformanceWatcher {
public:
    virtual ~SocketPerformanceWatcher() = default;
    virtual bool ShouldNotifyUpdatedRTT() const = 0;
    // The system's smoothed round-trip time, microseconds.
    virtual void OnUpdatedRTTAvailable(int64_t rtt_us) = 0;
    // Bytes written but not yet acknowledged by the peer, after each write.
    virtual void OnUpdatedValue(int64_t value) = 0;
    virtual void OnConnectionChanged() = 0;
};

class TcpClientSocket {
public:
    // The addresses are tried in order until one connects.
    TcpClientSocket(AddressList addresses, std::unique_ptr<SocketPerformanceWatcher> watcher);
    ~TcpClientSocket();
    TcpClientSocket(const TcpClientSocket&) = delete;
    TcpClientSocket& operator=(const TcpClientSocket&) = delete;

    int Connect(CompletionCallback callback);
    int Read(std::shared_ptr<IOBuffer> buffer, int length, CompletionCallback callback);
    int Write(std::shared_ptr<IOBuffer> buffer, int length, CompletionCallback callback);
    void Disconnect();
    bool IsConnected() const { return connected_; }

    // The connected descriptor (-1 before the connection and after
    // Disconnect), for an owner that does a non-blocking send or recv of
    // its own from another thread while no operation of that kind is
    // pending here. The owner keeps its own lock around such a call and
    // around Disconnect, so that the descriptor is never used after close.
    int descriptor() const { return connected_ ? fd_ : -1; }
    // The system's errno behind the last Connect, Read or Write that
    // failed (0 while none did): the codes above fold several into one.
    int system_error() const { return system_error_; }

    int SetReceiveBufferSize(int size);
    int SetSendBufferSize(int size);
    bool SetNoDelay(bool no_delay);

private:
    int StartConnect(int failure);
    // The kit's code for a failed socket call's errno, which is kept.
    int Failed(int os_error);
    int FinishConnect();
    void OnReady(short revents);
    void UpdateWatch();
    int DoRead();
    int DoWrite();
    void NotifyWatcher();

    AddressList addresses_;
    size_t next_address_ = 0;
    std::unique_ptr<SocketPerformanceWatcher> watcher_;
    int fd_ = -1;
    bool connected_ = false;
    int system_error_ = 0;
    CompletionCallback connect_callback_;
    std::shared_ptr<IOBuffer> read_buffer_;
    int read_length_ = 0;
    CompletionCallback read_callback_;
    std::shared_ptr<IOBuffer> write_buffer_;
    int write_length_ = 0;
    CompletionCallback write_callback_;
    WeakPtrFactory<TcpClientSocket> weak_factory_{this};
};

}  // namespace netkit
