// The library against real peers: ffmpeg publishing to a server built on
// it, and nginx's RTMP module pushing a stream to that server. What the
// server reads must be what the peers sent: the tags of the source FLV.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "test_server.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Timestamps above 0xffffff: the publisher's offset, in seconds.
constexpr int kOffsetSeconds = 16778;
constexpr uint32_t kOffsetMs = kOffsetSeconds * 1000u;
static_assert(kOffsetMs > 0xffffff, "the offset must need extended timestamps");

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/librtmp-peer-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp");
        path_ = tmpl;
        chmod(path_.c_str(), 0755);  // nginx's worker runs unprivileged
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A child process started by argv (no shell), its output to a file.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& log) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when it has not ended in time (it is then
    // killed).
    int wait(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    void terminate() {
        if (pid_ > 0)
            kill(pid_, SIGTERM);
    }

private:
    pid_t pid_ = -1;
};

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct FlvTag {
    uint8_t type;
    uint32_t timestamp;
    Bytes body;
};

std::vector<FlvTag> read_flv(const std::string& path) {
    std::string data = read_file(path);
    std::vector<FlvTag> tags;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(data.data());
    size_t size = data.size();
    if (size < 13 || data.compare(0, 3, "FLV") != 0)
        return tags;
    size_t pos = 13;
    while (pos + 11 <= size) {
        uint32_t len = d[pos + 1] << 16 | d[pos + 2] << 8 | d[pos + 3];
        uint32_t ts = static_cast<uint32_t>(d[pos + 7]) << 24 | d[pos + 4] << 16 | d[pos + 5] << 8 |
                      d[pos + 6];
        if (pos + 11 + len + 4 > size)
            break;
        tags.push_back({d[pos], ts, Bytes(d + pos + 11, d + pos + 11 + len)});
        pos += 11 + len + 4;
    }
    return tags;
}

int free_port() {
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

// nginx with its RTMP module, run from a temporary folder (never as a
// service) with the given applications; stopped by pid.
class Nginx {
public:
    Nginx(const TempDir& dir, const std::string& applications)
        : port_(free_port()), log_(dir / "error.log") {
        std::ofstream(dir / "nginx.conf")
            << "daemon off; master_process on; worker_processes 1;\n"
            << "pid " << (dir / "nginx.pid") << "; error_log " << log_ << " info;\n"
            << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
            << "events { worker_connections 64; }\n"
            << "rtmp { server { listen 127.0.0.1:" << port_ << "; chunk_size 4096;\n"
            << applications << " } }\n";
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/sbin/nginx", "-p", dir.path(), "-c", dir / "nginx.conf",
                                     "-e", log_},
            dir / "nginx.out");
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!accepts(port_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }
    bool ready() const { return accepts(port_); }
    int port() const { return port_; }
    std::string log() const { return read_file(log_); }
    // SIGTERM to the master; its exit status.
    int stop() {
        process_->terminate();
        return process_->wait(10s);
    }

private:
    int port_;
    std::string log_;
    std::unique_ptr<Process> process_;
};

class RtmpPeers : public ::testing::Test {
protected:
    void SetUp() override {
        RTMP_SetLogLevel(RTMP_LOGDEBUG);
        // A short H.264 + AAC source: many video messages span several
        // chunks, audio ones fit in one.
        source_ = dir_ / "source.flv";
        Process enc({"/usr/bin/ffmpeg",
                     "-nostdin",
                     "-loglevel",
                     "error",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc=size=320x240:rate=25",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=frequency=1000:sample_rate=48000",
                     "-t",
                     "3",
                     "-c:v",
                     "libx264",
                     "-preset",
                     "veryfast",
                     "-tune",
                     "zerolatency",
                     "-g",
                     "25",
                     "-pix_fmt",
                     "yuv420p",
                     "-c:a",
                     "aac",
                     "-ar",
                     "48000",
                     "-ac",
                     "2",
                     "-f",
                     "flv",
                     source_},
                    dir_ / "encode.log");
        ASSERT_EQ(enc.wait(60s), 0) << read_file(dir_ / "encode.log");
        for (FlvTag& t : read_flv(source_)) {
            if (t.type == RTMP_PACKET_TYPE_AUDIO || t.type == RTMP_PACKET_TYPE_VIDEO)
                tags_.push_back(std::move(t));
        }
        ASSERT_GT(tags_.size(), 100u);
    }

    // ffmpeg publishing the source, unchanged, with its timestamps moved
    // by the offset.
    Process publish(const std::string& url, const std::string& log) {
        return Process(
            {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "warning", "-re", "-i", source_, "-c",
             "copy", "-output_ts_offset", std::to_string(kOffsetSeconds), "-f", "flv", url},
            dir_ / log);
    }

    static std::vector<const ReceivedMessage*> media_of(const ServedSession& s, uint8_t type) {
        std::vector<const ReceivedMessage*> out;
        for (const auto& m : s.media) {
            if (m.type == type)
                out.push_back(&m);
        }
        return out;
    }

    std::vector<const FlvTag*> tags_of(uint8_t type) const {
        std::vector<const FlvTag*> out;
        for (const auto& t : tags_) {
            if (t.type == type)
                out.push_back(&t);
        }
        return out;
    }

    // The decoder configuration (AVC sequence header, AAC specific config).
    static bool is_config(const Bytes& body) {
        return body.size() >= 2 && body[1] == 0 && ((body[0] & 0x0f) == 7 || (body[0] >> 4) == 10);
    }

    // Published straight: every audio and video message is the source's tag,
    // in order, body intact; timestamps moved by the offset, except the
    // configurations, which ffmpeg sends at 0.
    void expect_source_media(const ServedSession& s) {
        std::vector<const ReceivedMessage*> media;
        for (const auto& m : s.media) {
            if (m.type == RTMP_PACKET_TYPE_AUDIO || m.type == RTMP_PACKET_TYPE_VIDEO)
                media.push_back(&m);
        }
        ASSERT_EQ(media.size(), tags_.size());
        size_t bad_body = 0, bad_ts = 0;
        for (size_t i = 0; i < tags_.size(); i++) {
            const auto& m = *media[i];
            const auto& t = tags_[i];
            EXPECT_EQ(m.type, t.type) << "message " << i;
            bad_body += m.body != t.body;
            bad_ts += m.timestamp != (is_config(t.body) ? t.timestamp : t.timestamp + kOffsetMs);
        }
        EXPECT_EQ(bad_body, 0u) << "messages whose body differs from the source tag";
        EXPECT_EQ(bad_ts, 0u) << "messages whose timestamp differs from the source tag";
    }

    // Relayed by a live server: per track, the configuration first, then
    // the source's tags from some point (for video a key frame) to the end,
    // bodies intact, timestamps moved by the offset.
    void expect_relayed_media(const ServedSession& s) {
        for (uint8_t type : {RTMP_PACKET_TYPE_AUDIO, RTMP_PACKET_TYPE_VIDEO}) {
            auto got = media_of(s, type);
            auto src = tags_of(type);
            ASSERT_GE(got.size(), 2u) << "type " << int(type);
            EXPECT_EQ(got[0]->body, src[0]->body) << "configuration of type " << int(type);
            size_t k = 1;
            while (k < src.size() && src[k]->body != got[1]->body)
                k++;
            ASSERT_LT(k, src.size())
                << "first relayed message of type " << int(type) << " is none of the source's";
            if (type == RTMP_PACKET_TYPE_VIDEO)
                EXPECT_EQ(got[1]->body[0] >> 4, 1) << "video starts at a key frame";
            ASSERT_EQ(got.size() - 1, src.size() - k) << "type " << int(type);
            size_t bad_body = 0, bad_ts = 0;
            for (size_t i = 1; i < got.size(); i++) {
                const FlvTag& t = *src[k + i - 1];
                bad_body += got[i]->body != t.body;
                bad_ts += got[i]->timestamp != t.timestamp + kOffsetMs;
            }
            EXPECT_EQ(bad_body, 0u) << "type " << int(type);
            EXPECT_EQ(bad_ts, 0u) << "type " << int(type);
            // well past the start of the stream
            EXPECT_GT(got.size(), src.size() / 2) << "type " << int(type);
        }
    }

    TempDir dir_;
    std::string source_;
    std::vector<FlvTag> tags_;
};

TEST_F(RtmpPeers, FfmpegPublishesToTheServer) {
    TestRtmpServer server;
    Process ff =
        publish("rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live/phone", "publish.log");
    ASSERT_EQ(ff.wait(60s), 0) << read_file(dir_ / "publish.log");
    ASSERT_TRUE(server.wait_sessions(1, 10s));
    ServedSession s = server.sessions()[0];

    EXPECT_TRUE(s.handshake);
    ASSERT_GE(s.commands.size(), 4u);
    EXPECT_EQ(s.commands[0], "connect");
    EXPECT_NE(std::find(s.commands.begin(), s.commands.end(), "createStream"), s.commands.end());
    EXPECT_NE(std::find(s.commands.begin(), s.commands.end(), "publish"), s.commands.end());
    EXPECT_EQ(s.app, "live");
    EXPECT_EQ(s.tc_url, "rtmp://127.0.0.1:" + std::to_string(server.port()) + "/live");
    EXPECT_EQ(s.stream, "phone");
    // the first messages above 0xffffff that spanned several chunks told
    // the reader that ffmpeg repeats the extended timestamp
    EXPECT_EQ(s.type3_ext_mode, RTMP_TYPE3_EXTTS_REPEATED);
    expect_source_media(s);
}

TEST_F(RtmpPeers, NginxPushesToTheServer) {
    TestRtmpServer server;
    Nginx nginx(dir_, "application live { live on; record off; push rtmp://127.0.0.1:" +
                          std::to_string(server.port()) + "/phone; }");
    ASSERT_TRUE(nginx.ready()) << nginx.log();

    Process ff =
        publish("rtmp://127.0.0.1:" + std::to_string(nginx.port()) + "/live/cam", "publish.log");
    ASSERT_EQ(ff.wait(60s), 0) << read_file(dir_ / "publish.log");
    // nginx ends the push when the publisher leaves
    bool ended = server.wait_sessions(1, 15s);
    EXPECT_EQ(nginx.stop(), 0);
    ASSERT_TRUE(ended) << nginx.log();
    ServedSession s = server.sessions()[0];

    EXPECT_TRUE(s.handshake);
    ASSERT_GE(s.commands.size(), 3u);
    EXPECT_EQ(s.commands[0], "connect");
    EXPECT_EQ(s.app, "phone");
    EXPECT_EQ(s.stream, "cam");
    // nginx announces its chunk size and sends in chunks of it
    EXPECT_EQ(s.chunk_size_in, 4096);
    ASSERT_FALSE(s.media.empty());
    expect_relayed_media(s);
}

TEST(RtmpClientHandshake, WithNginx) {
    TempDir dir;
    Nginx nginx(dir, "application live { live on; }");
    ASSERT_TRUE(nginx.ready()) << nginx.log();

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(nginx.port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    RTMP r;
    RTMP_SetDefaults(&r);
    RTMP_AttachSocket(&r, fd);
    LogCapture log;
    EXPECT_EQ(HandShake(&r), 1);
    // nginx answers a plain C1 with a plain S2 that echoes it
    EXPECT_FALSE(log.contains("does not match"));
    RTMP_Close(&r);
    EXPECT_EQ(nginx.stop(), 0);
}

}  // namespace
