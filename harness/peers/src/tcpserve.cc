#include "peers/tcpserve.h"

#include <sstream>

namespace peers {

TcpServe::TcpServe(const std::string& mode, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "peers.tcpserve", mode};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.Start(argv, Collect()))
        return;
    std::string line;
    if (process_.ReadLine(&line, std::chrono::seconds(10)) && line.rfind("ready ", 0) == 0)
        port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
}

int TcpServe::accepted() {
    std::istringstream lines(process_.output());
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        if (line.rfind("accepted ", 0) == 0)
            ++count;
    return count;
}

}  // namespace peers
