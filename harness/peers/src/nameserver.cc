// A name server that reads queries and never answers, in the calling
// thread's own mount namespace.
#include "peers/nameserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "peers/wait.h"

namespace peers {

namespace {

constexpr char kResolvConf[] = "/etc/resolv.conf";
constexpr uint16_t kDnsPort = 53;
// A message header, then the question's name; a name is at most 255 bytes
// in labels of at most 63.
constexpr size_t kHeaderBytes = 12;
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxLabelBytes = 63;
// A DNS message over TCP is at most 65,535 bytes after its length; a
// connection that holds more than that unread is not a resolver's.
constexpr size_t kMaxPendingBytes = 2 + 65535;

// The question's name of a query, dotted; empty when the message is cut or
// its name is not a plain sequence of labels.
std::string QuestionName(const unsigned char* message, size_t length) {
    std::string name;
    size_t at = kHeaderBytes;
    while (at < length) {
        const size_t label = message[at++];
        if (label == 0)
            return name.empty() ? "." : name;
        if (label > kMaxLabelBytes || label > length - at ||
            name.size() + label + 1 > kMaxNameBytes)
            return std::string();
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(message + at), label);
        at += label;
    }
    return std::string();
}

}  // namespace

SilentNameServer::SilentNameServer(const std::string& options, const std::string& address)
    : address_(address) {
    ready_ = Start(options);
}

bool SilentNameServer::Start(const std::string& options) {
    const std::string& address = address_;
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(kDnsPort);
    if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
        return Failed("not an IPv4 address: " + address);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (udp_ < 0 || listener_ < 0)
        return Failed("socket");
    const int reuse = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    const auto* bound = reinterpret_cast<const sockaddr*>(&where);
    if (bind(udp_, bound, sizeof(where)) != 0 || bind(listener_, bound, sizeof(where)) != 0 ||
        listen(listener_, 16) != 0)
        return Failed("binding port 53 of " + address);
    const std::string conf = folder_.File("resolv.conf");
    if (!WriteText(conf, "nameserver " + address + "\noptions " + options + "\n"))
        return Failed("writing " + conf);
    // unshare gives the calling thread alone a copy of the mounts; threads
    // it starts later share it.
    if (unshare(CLONE_NEWNS) != 0)
        return Failed("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Failed("making the mounts private");
    if (mount(conf.c_str(), kResolvConf, nullptr, MS_BIND, nullptr) != 0)
        return Failed(std::string("bind-mounting over ") + kResolvConf);
    mounted_ = true;
    return true;
}

bool SilentNameServer::Failed(const std::string& what) {
    const int error = errno;
    error_ = what + ": " + strerror(error);
    return false;
}

SilentNameServer::~SilentNameServer() {
    if (mounted_)
        umount2(kResolvConf, MNT_DETACH);
    for (const Connection& connection : connections_)
        close(connection.fd);
    if (udp_ >= 0)
        close(udp_);
    if (listener_ >= 0)
        close(listener_);
}

void SilentNameServer::ReadDatagrams() {
    unsigned char message[65536];
    for (;;) {
        const ssize_t n = recv(udp_, message, sizeof(message), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        questions_.push_back(QuestionName(message, static_cast<size_t>(n)));
    }
}

void SilentNameServer::ReadStreams() {
    for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        connections_.push_back({fd, std::string()});
    }
    // Connections stay open (a closed one would end the lookup at once);
    // one that ended or overflowed is let go.
    for (size_t i = 0; i < connections_.size();) {
        Connection& connection = connections_[i];
        char chunk[4096];
        ssize_t n;
        while ((n = recv(connection.fd, chunk, sizeof(chunk), 0)) > 0)
            connection.pending.append(chunk, static_cast<size_t>(n));
        while (connection.pending.size() >= 2) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(connection.pending.data());
            const size_t length = (static_cast<size_t>(bytes[0]) << 8) | bytes[1];
            if (connection.pending.size() < 2 + length)
                break;
            questions_.push_back(QuestionName(bytes + 2, length));
            connection.pending.erase(0, 2 + length);
        }
        const bool ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        if (ended || connection.pending.size() > kMaxPendingBytes) {
            close(connection.fd);
            connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
}

std::vector<std::string> SilentNameServer::Questions() {
    if (!ready_)
        return questions_;
    ReadDatagrams();
    ReadStreams();
    return questions_;
}

bool SilentNameServer::WaitForQuestion(const std::string& name, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            for (const std::string& asked : Questions())
                if (asked == name)
                    return true;
            return false;
        },
        timeout);
}

bool RunWithPatientNameServer(const std::function<void(SilentNameServer&)>& body,
                              std::string* error) {
    bool ready = false;
    // A thread of its own: the mounts go with it, and the caller's thread
    // keeps its resolver.
    std::thread own([&] {
        SilentNameServer server("timeout:30 attempts:2", "127.0.0.78");
        ready = server.ready();
        if (!ready) {
            *error = server.error();
            return;
        }
        body(server);
    });
    own.join();
    return ready;
}

}  // namespace peers
