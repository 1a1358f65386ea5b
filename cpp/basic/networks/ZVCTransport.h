// What the SDK's byte channels need from the transport beneath them: a
// blocking client over TCP or QUIC and the context that makes such clients
// and takes them back. This layer only declares it; the transport (malvec)
// derives its clients and context from these and defines
// ZVCNewTransportContext.
//
// Client results: a byte count, or 0 for success, or one of
// ZVCTransportResult below, or any other negative value: a code of the
// network kit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

enum ZVCTransportResult : int {
    kZVCTransportOk = 0,
    // Not connected, or the connection closed (also: a close ended the
    // connect).
    kZVCTransportNotConnected = -1,
    // The address list held no usable entry, or the host is no IP text.
    kZVCTransportNoAddress = -2,
    // The blocking wait ran out; the operation may still complete later.
    kZVCTransportWaitTimedOut = -3,
};

class ZVCTransportClient {
public:
    virtual ~ZVCTransportClient() = default;
    virtual int Connect(const char* host, uint16_t port, int64_t timeout_ms) = 0;
    virtual int Write(const char* data, int length, int64_t timeout_ms) = 0;
    virtual int Recv(char* buffer, int capacity, int64_t timeout_ms) = 0;
    // May come from another thread: wakes a blocked Connect, Write or Recv.
    virtual void CloseConn() = 0;
    // Adds the connection's report keys to `statistics`.
    virtual void GetStatistics(std::map<std::string, std::string>* statistics) = 0;
    virtual void GetConnectionInfo(uint64_t* connection_id, uint32_t* stream_id,
                                   int* close_reason) = 0;
    // The system's errno behind the last Connect, Write or Recv that failed
    // (0 when the system named none, as for a wait that ran out): the
    // results fold several causes into one code.
    virtual int GetSystemError() { return 0; }
};

class ZVCTransportContext;

// Gives a client back to the context that made it.
class ZVCTransportClientRelease {
public:
    ZVCTransportClientRelease() = default;
    explicit ZVCTransportClientRelease(ZVCTransportContext* context) : context_(context) {}
    void operator()(ZVCTransportClient* client) const;

private:
    ZVCTransportContext* context_ = nullptr;
};

// A client owned by its holder; the context that made it must outlive it.
template <class Client = ZVCTransportClient>
using ZVCTransportClientHandle = std::unique_ptr<Client, ZVCTransportClientRelease>;

class ZVCTransportContext {
public:
    virtual ~ZVCTransportContext() = default;
    // A new client; dropping the handle gives it back.
    ZVCTransportClientHandle<> CreateSyncNetClient(bool is_tcp) {
        return ZVCTransportClientHandle<>(NewSyncNetClient(is_tcp),
                                          ZVCTransportClientRelease(this));
    }

protected:
    friend class ZVCTransportClientRelease;
    virtual ZVCTransportClient* NewSyncNetClient(bool is_tcp) = 0;
    // Takes the client back; it is deleted where the transport's sockets
    // live, without waiting.
    virtual void ReleaseSyncNetClient(ZVCTransportClient* client) = 0;
};

inline void ZVCTransportClientRelease::operator()(ZVCTransportClient* client) const {
    if (client && context_)
        context_->ReleaseSyncNetClient(client);
}

// The process's transport context, started and ready for clients. Defined
// by the transport layer.
std::unique_ptr<ZVCTransportContext> ZVCNewTransportContext();
