/*
 * Runs a Python RTMP server in a chosen hostile mode and lets tests follow it. The server reports
 * its progress as output lines starting with a stage name. The test can unblock the server by
 * writing "release" to it. Count and WaitFor read those stage lines from all output collected so
 * far.
 */
#include "peers/rtmphostile.h"

#include <sstream>

#include "peers/wait.h"

namespace peers {

HostileRtmpServer::HostileRtmpServer(const std::string& mode,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv = {mode};
    argv.insert(argv.end(), args.begin(), args.end());
    port_ = StartPythonServer(process_, "peers.rtmphostile", argv, true);
}

std::string HostileRtmpServer::Url(const std::string& app, const std::string& name) const {
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app + "/" + name;
}

std::string HostileRtmpServer::TunnelUrl(const std::string& app, const std::string& name) const {
    return "rtmpt://127.0.0.1:" + std::to_string(port_) + "/" + app + "/" + name;
}

int HostileRtmpServer::Count(const std::string& stage) {
    std::istringstream lines(process_.output());
    // The trailing space prevents a stage from matching a longer name that starts with it.
    const std::string prefix = stage + " ";
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        if (line.rfind(prefix, 0) == 0)
            ++count;
    return count;
}

bool HostileRtmpServer::Release() {
    return process_.Write("release\n");
}

bool HostileRtmpServer::WaitFor(const std::string& stage, int count,
                                std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return Count(stage) >= count; }, timeout);
}

}  // namespace peers
