// The SDK's blocking byte channel over TCP or QUIC, as the RTMP library and
// the report sender use it: connect with a time-out, send (at most 3,000 ms),
// receive (at most 3,500 ms), close (also from another thread, which wakes
// a blocked send or receive), and the last error with a text that names it
// (QUIC: the connection's ids and close reason; TCP: the system's errno and
// its description, or that the peer ended the stream). Destroying it reports
// the connection's statistics (event 40403).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>

#include "basic/networks/ZVCTransport.h"

class CZVSyncNetClientWrapper {
public:
    static constexpr int kErrorTextSize = 512;

    explicit CZVSyncNetClientWrapper(bool useQuic);
    virtual ~CZVSyncNetClientWrapper();
    CZVSyncNetClientWrapper(const CZVSyncNetClientWrapper&) = delete;
    CZVSyncNetClientWrapper& operator=(const CZVSyncNetClientWrapper&) = delete;

    virtual bool isConnected();
    // `host` is an IP text; the port's low 16 bits are used.
    virtual bool connect(const char* host, int port, int timeout);
    virtual bool connect(const struct sockaddr* address, int length, int timeout);
    virtual bool close();
    virtual int send(const void* data, int length);
    virtual int recv(void* buffer, int capacity);
    // Stored, but send and recv keep their own bounds.
    virtual bool setRecvTimeout(int timeout);
    virtual bool setSendTimeout(int timeout);
    virtual void getLastError(int* code, char** text);

protected:
    // For stand-ins that override every operation (scripted servers in
    // tests and fuzzers): no transport client is made, so destruction has
    // no statistics to report.
    struct NoTransport {};
    explicit CZVSyncNetClientWrapper(NoTransport) : use_quic_(false) {}

private:
    // Fills the error text of a failed TCP operation from its result and
    // the system's errno.
    void DescribeTcpFailure(const char* gbk_text, int result);
    void LogFailure(const char* what, int result, const char* gbk_text, const char* tcp_text);

    bool use_quic_;
    int recv_timeout_ = 3500;
    int send_timeout_ = 3000;
    // close() may come from another thread while send or recv blocks.
    std::atomic<bool> connected_{false};
    int last_error_ = 0;
    char error_text_[kErrorTextSize] = {};
    ZVCTransportClientHandle<> client_;
    std::atomic<bool> closed_{false};
};
