// The quality-report server (python/peers/report_server.py) for a test, and
// the reader of the packets it received: head fields by number, body
// entries in order. Every length is checked; a packet that does not read
// whole is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "peers/process.h"

namespace peers {

struct ReportPacket {
    int port = 0;
    int connection = 0;
    std::string raw;  // the whole frame
    // Head fields in wire order: number, and the value (varints as their
    // decimal text, texts as they are).
    std::vector<std::pair<int, std::string>> head;
    std::vector<std::pair<std::string, std::string>> body;

    // The head field's value ("" when absent).
    std::string Head(int field) const;
    // The first body value of `key` ("" when absent).
    std::string Body(const std::string& key) const;
    bool HasBody(const std::string& key) const;
};

// Reads one framed packet; false when it is not one.
bool ParseReportPacket(const std::string& raw, ReportPacket* out);

// A packet's head and body as protoc --decode prints them against `schema`
// (messages pavok.report.Head and pavok.report.Body): an independent reader
// of the wire bytes. False (with protoc's output in `body`) when protoc
// refuses either part.
struct DecodedReport {
    std::string head;
    std::string body;
};
bool DecodeReportWithProtoc(const ReportPacket& packet, const std::string& schema,
                            DecodedReport* out);

struct ReportServerOptions {
    std::vector<int> ports = {20166, 10003};
    // Replies without field 5: the client closes after each exchange.
    bool short_connection = false;
    int resend_times = -1;   // field 9 when >= 0
    int send_interval = -1;  // field 8 when >= 0
};

// The server as a child process on 127.0.0.1 (run it inside a private
// network namespace for the fixed ports). Stopped (killed and reaped) when
// this goes.
class ReportServer {
public:
    explicit ReportServer(ReportServerOptions options = ReportServerOptions());
    // Starts it (again, after Kill) and waits until it listens; false when
    // it did not.
    bool Start();
    void Kill();
    // Every packet received so far, in arrival order.
    std::vector<ReportPacket> Packets();
    // Waits until at least `count` packets arrived.
    bool WaitForPackets(size_t count, std::chrono::milliseconds timeout);
    // Connections accepted so far.
    int Connections();
    // Its whole output (packets, closes, bad frames), across restarts.
    std::string output();

private:
    ReportServerOptions options_;
    Process process_;
    bool running_ = false;
    std::string earlier_;  // what servers killed before said
};

}  // namespace peers
