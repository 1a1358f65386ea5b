// Helpers for the server's tests: a minimal RTMP client built on the
// library's handshake and chunk stream, the server started on a free port
// with settings of the test's choosing, and frame hashes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "peers/clip.h"
#include "peers/files.h"
#include "peers/flv.h"
#include "peers/nginx.h"
#include "peers/ports.h"
#include "peers/process.h"
#include "peers/wait.h"
#include "rtmpsvr.h"
#include "test_support.hpp"

// A command the client read: method, transaction, and what tests look at.
struct CommandReply {
    std::string method;
    double txn = 0;
    double number = -1;       // the fourth value, when it is a number
    std::string level, code;  // of the last object value (status replies)
    double object_encoding = -1;
    int stream_id = -1;  // the message stream it came on
};

class TestClient {
public:
    // Connects to the port; the handshake is separate.
    explicit TestClient(int port);
    ~TestClient();
    bool tcp_connected() const { return fd_ >= 0; }
    bool handshake();
    RTMP* rtmp() { return r_; }
    int fd() const { return fd_; }

    bool send_connect(const std::string& app, double object_encoding = 0);
    // method, transaction, null, then an optional string argument; on the
    // message stream given (NetConnection commands go on 0)
    bool send_command(const std::string& method, double txn, const std::string* arg = nullptr,
                      int stream_id = 0);
    bool send_media(uint8_t type, uint32_t ts, const Bytes& body, int stream_id = 1);
    // The next command from the server; false when the connection ended or
    // nothing came in time.
    bool read_reply(CommandReply* reply, std::chrono::milliseconds limit = std::chrono::seconds(5));
    // True when the server closed the connection within the time.
    bool closed_by_server(std::chrono::milliseconds limit);

private:
    int fd_ = -1;
    RTMP* r_ = nullptr;
};

// initRtmpSvr, the settings, startRtmpSvr on a free port; stopSvr after.
class ServerUnderTest {
public:
    explicit ServerUnderTest(const rtmp_server_settings* s = nullptr);
    ~ServerUnderTest();
    int port() const { return port_; }
    bool started() const { return started_; }

private:
    int port_ = 0;
    bool started_ = false;
};

rtmp_server_settings test_settings();

// Connections the server accepted so far, by its log.
int accepted_connections(const LogCapture& log);

// MD5 (hex) of a decoded picture's planes packed without padding, as
// ffmpeg's framemd5 hashes rawvideo.
std::string picture_md5(const struct AVFrame* frame);
