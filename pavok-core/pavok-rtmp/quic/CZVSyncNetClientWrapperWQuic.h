// The stream client over the outside QUIC transport library: a request
// whose delegate gathers received bytes in a circular buffer.
#pragma once

#include <wquic.h>

#include <atomic>
#include <mutex>
#include <string>

#include "CZVSyncNetClientWrapper.h"
#include "circular_buffer.h"

// Overrides of WnetRequestDelegate's callbacks sit beside the getters that the wrapper uses to
// read what those callbacks stored.
class PavokQuicAsyncDelegate : public WnetRequestDelegate {
public:
    void OnConnect(int error_code) override;
    void OnConnectionClose(int error_code, const char* detail) override;
    void OnRequestFinish(int stream_error, const char* detail) override;
    void OnDataRecv(const char* data, int length) override;

    // Reads the atomic flag directly with no lock, so it can be polled from any thread.
    bool finished() const { return finished_; }
    int connectionError();
    int streamError();
    std::string detail();
    size_t buffered();
    size_t read(char* out, size_t n);

private:
    std::atomic<bool> finished_{false};
    std::mutex mutex_;
    int connection_error_ = 0;
    int stream_error_ = 0;
    std::string connection_detail_;
    std::string stream_detail_;
    // CircularBuffer deletes its copy operations, so neither this delegate nor the context holding
    // it can be copied or copy-assigned.
    CircularBuffer buffer_;
};

// Members are built in declaration order and destroyed in reverse, so the delegate exists before
// the request and outlives it.
struct PavokQuicNetClientContext {
    PavokQuicNetClientContext();
    PavokQuicAsyncDelegate delegate;
    WnetQuicRequest request;
    // The empty braces value-initialize the stats, so they are not left indeterminate.
    WnetStats stats{};
};

class CZVSyncNetClientWrapperWQuic : public CZVSyncNetClientWrapper {
public:
    CZVSyncNetClientWrapperWQuic(bool use_quic, bool no_delay);
    ~CZVSyncNetClientWrapperWQuic() override;

    bool isConnected() override;
    bool connect(const char* address, int port, int timeout_ms) override;
    bool close() override;
    int send(const char* data, int length, bool when_disconnected) override;
    int recv(char* buffer, int length, bool when_disconnected) override;
    bool setSendTimeout(int ms) override;
    bool setRecvTimeout(int ms) override;
    uint64_t getConnectionID() override;
    void getConnectionStats(std::string* text) override;
    // A string literal, so the pointer stays valid for the program's life; the tests compare it by
    // content.
    const char* getVersion() override { return "PavokQuic v20191201"; }

    // 0 while the request is usable; -4 for a reset stream (errors 7 and
    // 8), -1 for any other end.
    int getRtmpErrorCode();

private:
    void storeFailure(const char* quic_format, const char* tcp_format, int rc);

    PavokQuicNetClientContext context_;
    bool closed_ = false;
};
