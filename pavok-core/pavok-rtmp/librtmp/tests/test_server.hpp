// A small RTMP server built on the library, for tests with real clients:
// it completes the handshake, answers connect, createStream and publish,
// and records every command and media message it reads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

struct ReceivedMessage {
    uint8_t type;
    uint32_t timestamp;
    int channel;
    Bytes body;
};

struct ServedSession {
    bool handshake = false;
    std::vector<std::string> commands;   // in the order received
    std::string app, tc_url, stream;     // from connect and publish
    std::vector<ReceivedMessage> media;  // audio, video and data messages
    int type3_ext_mode = RTMP_TYPE3_EXTTS_UNKNOWN;
    int32_t chunk_size_in = 0;
    std::string end;  // why serving stopped
};

class TestRtmpServer {
public:
    TestRtmpServer();
    ~TestRtmpServer();

    int port() const { return port_; }
    // Waits until n sessions have ended; false on time-out.
    bool wait_sessions(size_t n, std::chrono::milliseconds limit);
    std::vector<ServedSession> sessions();
    void stop();

private:
    void run();
    void serve(int fd);
    void handle(RTMP* r, RTMPPacket* p, ServedSession* s);
    void command(RTMP* r, const char* body, uint32_t size, ServedSession* s);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable ended_;
    int conn_fd_ = -1;  // the connection being served, for stop()
    std::vector<ServedSession> sessions_;
    std::thread thread_;
};
