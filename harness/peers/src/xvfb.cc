// A private Xvfb for tests.
//
// The display number is chosen here rather than by the server
// (-displayfd). A server that chooses takes the lowest number free in its
// own network namespace, where the abstract sockets are, and takes no lock
// file. So servers started in different namespaces took the same number,
// and the same socket file in /tmp/.X11-unix, which all namespaces share. A
// client outside its server's namespace can reach only that file, and it
// reached whichever server had bound the file last. A server started with
// a number takes /tmp/.X<n>-lock, shared like the socket folder, and
// refuses a number whose lock names a live process, whatever namespace
// that process runs in. The number belongs to one server on the machine,
// and so does the socket file.
#include "peers/xvfb.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "peers/files.h"

namespace peers {

namespace {

// Above the numbers that servers choosing their own take (from 0 upward in
// each namespace), so that none of them takes a test's socket file.
constexpr int kFirstDisplay = 100;
constexpr int kDisplays = 4000;
// Servers that lost their number to another one starting at the same time,
// or failed: a bound on the tries before giving up.
constexpr int kStartsAtMost = 32;
// A failure bound only, long enough for a loaded machine.
constexpr auto kReadyBound = std::chrono::seconds(60);

std::string SocketPath(int display) {
    return "/tmp/.X11-unix/X" + std::to_string(display);
}

std::string LockPath(int display) {
    return "/tmp/.X" + std::to_string(display) + "-lock";
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// True unless a server holds the number: a lock file naming a live process,
// or a socket file without a lock file (a server that took none).
bool LooksFree(int display) {
    const std::string lock = ReadText(LockPath(display));
    if (!lock.empty()) {
        const long pid = std::strtol(lock.c_str(), nullptr, 10);
        const bool alive = pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        // A dead one's files are stale: the server removes them.
        return !alive;
    }
    return !Exists(LockPath(display)) && !Exists(SocketPath(display));
}

// The inodes of the listening sockets bound to `path` in the network
// namespace of process `pid`.
std::vector<std::string> ListeningInodes(pid_t pid, const std::string& path) {
    std::vector<std::string> inodes;
    std::istringstream table(ReadText("/proc/" + std::to_string(pid) + "/net/unix"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, bound;
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> bound))
            continue;
        const unsigned long accepting = 0x10000;  // __SO_ACCEPTCON: listening
        if (bound == path && (std::strtoul(flags.c_str(), nullptr, 16) & accepting))
            inodes.push_back(inode);
    }
    return inodes;
}

// True once process `pid` itself listens on the socket file `path`: a file
// there may still be a dead server's, a socket on it another process's.
bool ListensOn(pid_t pid, const std::string& path) {
    const std::vector<std::string> inodes = ListeningInodes(pid, path);
    if (inodes.empty())
        return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr)
        return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        char target[64];
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string link(target, static_cast<size_t>(n));
        for (const std::string& inode : inodes)
            found = found || link == "socket:[" + inode + "]";
    }
    closedir(dir);
    return found;
}

}  // namespace

Xvfb::Xvfb(uint32_t width, uint32_t height, bool until_last_client) {
    ProcessOptions options;
    options.out = Sink::Discard();
    options.err = Sink::Discard();
    options.own_process_group = until_last_client;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // Neighbours started at once begin apart.
    int display = kFirstDisplay + static_cast<int>(getpid() % kDisplays);
    int starts = 0;
    for (int looked = 0; looked < kDisplays && starts < kStartsAtMost; ++looked) {
        display = kFirstDisplay + (display - kFirstDisplay + 1) % kDisplays;
        if (!LooksFree(display))
            continue;
        ++starts;
        std::vector<std::string> argv = {
            "Xvfb",    ":" + std::to_string(display), "-screen", "0", screen, "-nolisten", "tcp",
            "-noreset"};
        if (until_last_client) {
            // after -noreset, which it overrides
            argv.push_back("-terminate");
        }
        if (!server_.Start(argv, options)) {
            std::fprintf(stderr, "peers::Xvfb: cannot run Xvfb (package xvfb)\n");
            return;
        }
        // Ready once it listens on its socket file; a server that ends
        // first lost the number (or failed): the next one.
        const auto deadline = std::chrono::steady_clock::now() + kReadyBound;
        auto pause = std::chrono::milliseconds(2);
        while (server_.running() && !ListensOn(server_.pid(), SocketPath(display)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        if (server_.running() && ListensOn(server_.pid(), SocketPath(display))) {
            display_ = ":" + std::to_string(display);
            return;
        }
        server_.Kill();
    }
    std::fprintf(stderr, "peers::Xvfb: no display after %d starts\n", starts);
}

Xvfb::~Xvfb() {
    server_.Stop(std::chrono::seconds(5));
}

}  // namespace peers
