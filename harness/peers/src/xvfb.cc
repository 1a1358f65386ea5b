// A private Xvfb for tests.
#include "peers/xvfb.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace peers {

Xvfb::Xvfb(uint32_t width, uint32_t height, bool until_last_client) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("peers::Xvfb: pipe");
        return;
    }
    ProcessOptions options;
    options.out = Sink::Discard();
    options.err = Sink::Discard();
    options.keep_fds = {fds[1]};
    options.own_process_group = until_last_client;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> argv = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                     "-screen",   "0",          screen,
                                     "-nolisten", "tcp",        "-noreset"};
    if (until_last_client) {
        // after -noreset, which it overrides
        argv.push_back("-terminate");
    }
    server_.Start(argv, options);
    close(fds[1]);
    if (!server_.started()) {
        close(fds[0]);
        std::fprintf(stderr, "peers::Xvfb: cannot run Xvfb (package xvfb)\n");
        return;
    }
    // The server writes its display number and a newline once it is ready:
    // a failure bound only, long enough for a loaded machine.
    char number[32] = {0};
    size_t got = 0;
    pollfd p = {fds[0], POLLIN, 0};
    while (got < sizeof number - 1 && !std::memchr(number, '\n', got)) {
        const int ready = poll(&p, 1, 60000);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t n = read(fds[0], number + got, sizeof number - 1 - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    if (!std::memchr(number, '\n', got)) {
        std::fprintf(stderr, "peers::Xvfb: no display reported\n");
        server_.Kill();
        return;
    }
    display_ = ":" + std::to_string(std::atoi(number));
}

Xvfb::~Xvfb() {
    server_.Stop(std::chrono::seconds(5));
}

}  // namespace peers
