/*
 * Supports the peer tests with temporary folders, child processes started by posix_spawn with
 * their output in a log file, FLV tag parsing, an ffmpeg-encoded test FLV, a free loopback port
 * and a local nginx. Nginx picks a port, writes its config into the TempDir, starts the master in
 * the foreground and polls until the port accepts connections; stop sends SIGTERM and waits. A
 * Process holds its pid until wait reaps it, after which pid_ is -1 and the destructor does
 * nothing.
 */
#include "peer_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

using namespace std::chrono_literals;

TempDir::TempDir() {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created path.
    char tmpl[] = "/tmp/pavok-rtmp-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    chmod(path_.c_str(), 0755);  // nginx's worker runs unprivileged
}

TempDir::~TempDir() {
    // The path is single-quoted for the shell; a failed removal is only reported.
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

Process::Process(const std::vector<std::string>& argv, const std::string& log,
                 const std::vector<std::string>& extra_env) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child gets the parent's environment followed by extra_env, so a name set in both appears
    // twice.
    std::vector<char*> env;
    for (char** e = environ; *e; e++)
        env.push_back(*e);
    for (const auto& e : extra_env)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin reads /dev/null and stdout truncates the log; the dup2 must follow that open so stderr
    // lands in the same file.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawn does not search PATH, so argv[0] must be a full path.
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int Process::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // Exit code, or 128 plus the signal number as shells report it, so SIGKILL gives 137;
            // clearing pid_ keeps the destructor from killing a reaped pid.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(20ms);
    }
    // On time-out the child keeps running until terminate or the destructor.
    return -1;
}

void Process::terminate() {
    if (pid_ > 0)
        kill(pid_, SIGTERM);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<FlvTag> read_flv(const std::string& path) {
    std::string data = read_file(path);
    std::vector<FlvTag> tags;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
    size_t size = data.size();
    // The 9-byte FLV header plus the 4-byte first previous-tag-size put the first tag at offset
    // 13.
    if (size < 13 || data.compare(0, 3, "FLV") != 0)
        return tags;
    size_t pos = 13;
    while (pos + 11 <= size) {
        uint32_t len = d[pos + 1] << 16 | d[pos + 2] << 8 | d[pos + 3];
        // Byte 7 is the timestamp's top byte, so bytes 4 to 7 of 00 00 10 01 give 0x01000010.
        uint32_t ts = static_cast<uint32_t>(d[pos + 7]) << 24 | d[pos + 4] << 16 | d[pos + 5] << 8 |
                      d[pos + 6];
        // A tag whose body or trailing 4-byte size runs past the file ends the parse.
        if (pos + 11 + len + 4 > size)
            break;
        tags.push_back({d[pos], ts, Bytes(d + pos + 11, d + pos + 11 + len)});
        pos += 11 + len + 4;
    }
    return tags;
}

std::string encode_source(const TempDir& dir, const SourceOptions& o) {
    std::string source = dir / "source.flv";
    std::vector<std::string> argv = {
        "/usr/bin/ffmpeg",
        "-nostdin",
        "-loglevel",
        "error",
        "-f",
        "lavfi",
        "-i",
        "testsrc=size=" + o.size + ":rate=" + std::to_string(o.rate),
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=1000:sample_rate=" + std::to_string(o.sample_rate),
        "-t",
        std::to_string(o.seconds),
        "-c:v",
        "libx264",
        "-preset",
        "veryfast",
        "-pix_fmt",
        "yuv420p"};
    argv.insert(argv.end(), o.video.begin(), o.video.end());
    argv.insert(argv.end(), {"-c:a", "aac", "-ar", std::to_string(o.sample_rate), "-ac", "2", "-f",
                             "flv", source});
    Process enc(argv, dir / "encode.log");
    // A failed encode is a non-fatal expectation; the path is still returned.
    EXPECT_EQ(enc.wait(60s), 0) << read_file(dir / "encode.log");
    return source;
}

int free_port() {
    // sin_port stays 0, so bind lets the kernel choose a port that getsockname then reads; after
    // close another process may take it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

Nginx::Nginx(const TempDir& dir, const std::string& applications)
    : port_(free_port()), log_(dir / "error.log") {
    // The temporary stream is flushed and closed at the end of this statement, before nginx reads
    // the file.
    std::ofstream(dir / "nginx.conf")
        << "daemon off; master_process on; worker_processes 1;\n"
        << "pid " << (dir / "nginx.pid") << "; error_log " << log_ << " info;\n"
        << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
        << "events { worker_connections 64; }\n"
        << "rtmp { server { listen 127.0.0.1:" << port_ << "; chunk_size 4096;\n"
        << applications << " } }\n";
    process_ =
        std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.path(),
                                                           "-c", dir / "nginx.conf", "-e", log_},
                                  dir / "nginx.out");
    // The result is ignored; callers check ready().
    eventually([&] { return accepts(port_); }, 10s);
}

int Nginx::stop() {
    process_->terminate();
    return process_->wait(10s);
}
