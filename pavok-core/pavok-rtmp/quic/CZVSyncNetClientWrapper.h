// The synchronous stream-client classes: an abstract base whose operations
// log "need implement" and fail, and the TCP implementation.
#pragma once

#include <cstdint>
#include <string>

// Shared state plus virtual operations for the stream clients. The base versions only log and
// return failure values, so behaviour comes from whichever subclass is used.
class CZVSyncNetClientWrapper {
public:
    CZVSyncNetClientWrapper(bool use_quic, bool no_delay)
        : use_quic_(use_quic), no_delay_(no_delay) {}
    virtual ~CZVSyncNetClientWrapper() = default;
    // Copying is disabled so two objects never share one socket descriptor.
    CZVSyncNetClientWrapper(const CZVSyncNetClientWrapper&) = delete;
    CZVSyncNetClientWrapper& operator=(const CZVSyncNetClientWrapper&) = delete;

    virtual bool isConnected();
    virtual bool connect(const char* address, int port, int timeout_ms);
    virtual uint16_t createSocketAndBind(int port);
    virtual bool waitForConnect(int timeout_ms);
    virtual bool close();
    virtual int send(const char* data, int length, bool when_disconnected);
    virtual int recv(char* buffer, int length, bool when_disconnected);
    virtual bool setSendTimeout(int ms);
    virtual bool setRecvTimeout(int ms);
    virtual int getLastError();
    virtual void getLastError(int* code, std::string* text);
    virtual void getNetSpeedAndBytesInflight(uint64_t* speed, uint64_t* inflight);
    virtual uint64_t getConnectionID();
    virtual void getConnectionStats(std::string* text);
    virtual bool isUseQuic() { return use_quic_; }
    virtual int getErrorNo();
    virtual void reportStatisticInfo();
    virtual bool newSocket(int family);
    virtual bool makeBlocking();
    virtual bool makeNonblocking();
    virtual bool closeSocket();
    virtual const char* getVersion();

protected:
    // Keeps the code and a formatted text (at most 511 bytes).
    void setLastError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    bool use_quic_;
    bool no_delay_;
    // Defaults in milliseconds. The TCP client applies them after connect and restores them after
    // the greeting.
    int send_timeout_ms_ = 3500;
    int recv_timeout_ms_ = 3000;
    // Set by a successful connect or waitForConnect, and cleared by close or when a send or recv
    // finds the link lost.
    bool connected_ = false;
    int last_error_ = 0;
    // Filled by setLastError and always NUL-terminated.
    char last_error_text_[512] = {0};
};

class CZVSyncNetClientWrapperNoQuic : public CZVSyncNetClientWrapper {
public:
    CZVSyncNetClientWrapperNoQuic(bool use_quic, bool no_delay);
    ~CZVSyncNetClientWrapperNoQuic() override;

    bool isConnected() override { return connected_; }
    bool connect(const char* address, int port, int timeout_ms) override;
    uint16_t createSocketAndBind(int port) override;
    bool waitForConnect(int timeout_ms) override;
    bool close() override;
    int send(const char* data, int length, bool when_disconnected) override;
    int recv(char* buffer, int length, bool when_disconnected) override;
    bool setSendTimeout(int ms) override;
    bool setRecvTimeout(int ms) override;
    bool newSocket(int family) override;
    bool makeBlocking() override;
    bool makeNonblocking() override;
    bool closeSocket() override;
    const char* getVersion() override { return "Tcp v20191111"; }

    // The connected descriptor, or -1 when none is open.
    int socket() const { return sock_; }

private:
    bool setBlocking(bool blocking);
    bool applyTimeout(int option, int ms);
    void setBuffersAndOptions(int fd, bool no_delay);
    bool greet(int timeout_ms);

    // -1 means no socket; closeSocket and newSocket test it before closing.
    int sock_ = -1;
    // Open only between createSocketAndBind and the accept in waitForConnect, or the destructor.
    int listen_sock_ = -1;
    // Mirrors the last mode that setBlocking applied successfully; newSocket resets it to true.
    bool blocking_ = true;
    // Passed as SO_RCVBUF and SO_SNDBUF to every new or accepted socket.
    int recv_buffer_size_ = 65536;
    int send_buffer_size_ = 49152;
};

// The greeting token shared with the server (stream_client_set_greeting_token).
std::string stream_client_greeting_token();

// Logs in the core's log with the "[info][[QUIC]]" / "[error][[QUIC]]"
// prefixes of this layer.
#define SC_LOG(level, tag, fmt, ...)                                                       \
    blog(level, "%s[%s:%d %s]" fmt, tag, stream_client_file(__FILE__), __LINE__, __func__, \
         ##__VA_ARGS__)
// Prefixes placed in front of each SC_LOG line according to its severity.
#define SC_TAG_INFO "[info][[QUIC]]"
#define SC_TAG_WARN "[warn][[QUIC]]"
#define SC_TAG_ERROR "[error][[QUIC]]"
const char* stream_client_file(const char* path);
