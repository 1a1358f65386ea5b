// Stand-in for the outside QUIC transport library that the capture
// plug-in's stream-client layer wraps: the request, its delegate, the
// global configuration and the statistics record, as far as the wrapper
// calls them. It reaches no QUIC service: every connect fails, in the way
// a test scripts (wquic_script.h).
#pragma once

#include <cstdint>

#define WQUIC_API __attribute__((visibility("default")))

// Seven 32-bit values handed to a request at creation; the stand-in keeps
// them and reads none.
struct WnetConfig {
    uint32_t values[7];
};
static_assert(sizeof(WnetConfig) == 28, "seven 32-bit values");

// Connection statistics filled by UpdateWnetStates.
struct WnetStats {
    uint64_t rtt_us;
    uint64_t retransmissions;
    uint64_t packets_lost;
    uint8_t reserved[112];
};
static_assert(sizeof(WnetStats) == 136, "the statistics record is 136 bytes");

// Receives a request's events on the library's own thread.
class WQUIC_API WnetRequestDelegate {
public:
    WnetRequestDelegate() = default;
    WnetRequestDelegate(const WnetRequestDelegate&) = default;
    WnetRequestDelegate& operator=(const WnetRequestDelegate&) = default;
    virtual ~WnetRequestDelegate() = default;

    virtual void OnConnect(int error_code) { (void)error_code; }
    virtual void OnConnectionClose(int error_code, const char* detail) {
        (void)error_code;
        (void)detail;
    }
    virtual void OnRequestFinish(int stream_error, const char* detail) {
        (void)stream_error;
        (void)detail;
    }
    virtual void OnDataRecv(const char* data, int length) {
        (void)data;
        (void)length;
    }
};

class WQUIC_API WnetGlobalConfig {
public:
    using LogHandler = void (*)(int level, const char* message);
    // Messages below the level are not handed to the handler.
    static void SetMinLogLevel(int level);
    static void SetLogHandler(LogHandler handler);
    static const char* GetWquicVersion();
};

class WQUIC_API WnetQuicRequest {
public:
    WnetQuicRequest(WnetRequestDelegate* delegate, const WnetConfig& config);
    ~WnetQuicRequest();
    WnetQuicRequest(const WnetQuicRequest&) = delete;
    WnetQuicRequest& operator=(const WnetQuicRequest&) = delete;

    // Starts connecting to address:port (host names the service for the
    // handshake); the outcome arrives through the delegate.
    bool Connect(const char* host, const char* address, int port, int alt_port);
    bool IsConnected() const;
    // Bytes queued for the stream: the length, or -1 when not connected.
    int SendRequest(const char* data, int length);
    // Ends the request; the delegate hears OnRequestFinish.
    void CancelRequest();
    void UpdateWnetStates(WnetStats* stats) const;
    uint64_t ConnectionId() const;
    uint32_t StreamId() const;
    bool Is0Rtt() const;
    bool IsConnReuse() const;

private:
    struct State;
    State* state_;
};
