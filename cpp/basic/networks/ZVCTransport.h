// What the SDK's byte channels need from the transport beneath them: a
// blocking client over TCP or QUIC and the context that makes and releases
// such clients. This layer only declares it; the transport (malvec) derives
// its clients and context from these and defines ZVCNewTransportContext.
//
// Client results: a byte count or 0 for success, -1 not connected or
// closed, -2 no usable address, -3 the blocking wait timed out, any other
// negative value a code of the network kit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class ZVCTransportClient {
public:
    virtual ~ZVCTransportClient() = default;
    virtual int Connect(const char* host, uint16_t port, int64_t timeout_ms) = 0;
    virtual int Write(const char* data, int length, int64_t timeout_ms) = 0;
    virtual int Recv(char* buffer, int capacity, int64_t timeout_ms) = 0;
    // May come from another thread: wakes a blocked Write or Recv.
    virtual void CloseConn() = 0;
    // Adds the connection's report keys to `statistics`.
    virtual void GetStatistics(std::map<std::string, std::string>* statistics) = 0;
    virtual void GetConnectionInfo(uint64_t* connection_id, uint32_t* stream_id,
                                   int* close_reason) = 0;
};

class ZVCTransportContext {
public:
    virtual ~ZVCTransportContext() = default;
    // A new client, owned by the caller until ReleaseSyncNetClient.
    virtual ZVCTransportClient* CreateSyncNetClient(bool is_tcp) = 0;
    // Takes the client back; it is deleted where the transport's sockets
    // live, without waiting.
    virtual void ReleaseSyncNetClient(ZVCTransportClient* client) = 0;
};

// The process's transport context, started and ready for clients. Defined
// by the transport layer.
std::unique_ptr<ZVCTransportContext> ZVCNewTransportContext();
