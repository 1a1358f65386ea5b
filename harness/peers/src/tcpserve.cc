#include "peers/tcpserve.h"

#include <sstream>

namespace peers {

TcpServe::TcpServe(const std::string& mode, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {mode};
    argv.insert(argv.end(), args.begin(), args.end());
    port_ = StartPythonServer(process_, "peers.tcpserve", argv);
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

long long TcpServe::discarded() {
    std::istringstream lines(process_.output());
    std::string line;
    long long bytes = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("discarded ", 0) != 0)
            continue;
        std::istringstream words(line.substr(10));
        long long connection = 0, read = 0;
        if (words >> connection >> read)
            bytes += read;
    }
    return bytes;
}

}  // namespace peers
