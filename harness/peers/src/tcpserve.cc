/*
 * Drives a Python TCP test server, started in a chosen mode, and reads its behaviour back from the
 * lines it prints. The constructor passes the mode first and the extra arguments after it. Reset
 * sends a command on standard input, then polls the printed output and the port's open connections
 * until both agree. accepted and discarded rescan the whole output on every call, so they count
 * everything printed since start.
 */
#include "peers/tcpserve.h"

#include <sstream>

#include "peers/ports.h"
#include "peers/wait.h"

namespace peers {

TcpServe::TcpServe(const std::string& mode, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {mode};
    argv.insert(argv.end(), args.begin(), args.end());
    // the "reset" server waits for its word on standard input
    port_ = StartPythonServer(process_, "peers.tcpserve", argv, mode == "reset");
}

namespace {

// Counts the lines that start with prefix. rfind at position 0 matches only at the start of a
// line, so a prefix that appears later in a line is not counted. Empty output gives 0.
int CountLines(const std::string& output, const std::string& prefix) {
    std::istringstream lines(output);
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        count += line.rfind(prefix, 0) == 0;
    return count;
}

}  // namespace

bool TcpServe::Reset(std::chrono::milliseconds timeout) {
    // Every connection behind an "accepted" line is one the reset finds.
    const int accepted_so_far = accepted();
    // If the command cannot be written, Reset returns false at once and does not wait.
    if (!process_.Write("reset\n"))
        return false;
    return WaitUntil(
        [&] {
            // Both must hold together: a "reset " line for every connection accepted before the
            // command, and no connection left open on the port.
            return CountLines(process_.output(), "reset ") >= accepted_so_far &&
                   TcpConnections(port_) == 0;
        },
        timeout);
}

int TcpServe::accepted() {
    return CountLines(process_.output(), "accepted ");
}

long long TcpServe::discarded() {
    std::istringstream lines(process_.output());
    std::string line;
    long long bytes = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("discarded ", 0) != 0)
            continue;
        // 10 is the length of "discarded ", so the stream starts at the connection number. For
        // example, "discarded 3 512" adds 512. A line whose two numbers do not parse adds nothing.
        std::istringstream words(line.substr(10));
        long long connection = 0, read = 0;
        if (words >> connection >> read)
            bytes += read;
    }
    return bytes;
}

}  // namespace peers
