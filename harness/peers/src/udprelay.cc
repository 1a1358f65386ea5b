/*
 * Forwards UDP datagrams on loopback between one client and a target port, holding each one for a
 * fixed delay, and offers a plain UDP echo server. The relay's front socket takes the client's
 * datagrams on a port the kernel picks, and its back socket is connected to the target. One
 * background thread polls both sockets and queues each datagram with its due time. When a datagram
 * is due, the thread sends it on and counts it as relayed or dropped for its direction. Each
 * destructor sets a stop flag, joins the thread, then closes the sockets.
 */
#include "peers/udprelay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>

namespace peers {

namespace {
using Clock = std::chrono::steady_clock;

// 4 MiB, the buffer size asked for on both sockets in each direction.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// A datagram waiting to be forwarded. The delay is the same for every datagram and due is taken at
// receive time, so the deque stays in due order and only its front needs checking.
struct Held {
    Clock::time_point due;
    bool to_target;
    std::string bytes;
};

struct sockaddr_in Loopback(uint16_t port) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}
}  // namespace

DelayingUdpRelay::DelayingUdpRelay(uint16_t target_port, std::chrono::milliseconds delay)
    : DelayingUdpRelay(target_port, delay, 0) {}

// If creating a socket, binding or connecting fails, the constructor returns before starting the
// thread, and the destructor then only closes what was opened.
DelayingUdpRelay::DelayingUdpRelay(uint16_t target_port, std::chrono::milliseconds delay,
                                   int drop_one_in)
    : delay_(delay), drop_one_in_(drop_one_in) {
    front_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    back_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (front_ < 0 || back_ < 0)
        return;
    // Room for a burst: the only losses should be the ones counted here.
    for (int fd : {front_, back_}) {
        int size = kSocketBuffer;
        // SO_RCVBUFFORCE may exceed the system limit but needs privilege. When it is refused,
        // SO_RCVBUF is asked instead, which the kernel caps.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    struct sockaddr_in address = Loopback(0);
    if (bind(front_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0)
        return;
    // Binding to port 0 lets the kernel choose a port, and getsockname reads that port back.
    socklen_t length = sizeof(address);
    getsockname(front_, reinterpret_cast<struct sockaddr*>(&address), &length);
    struct sockaddr_in target = Loopback(target_port);
    // A connected UDP socket can use plain send and receives only from its peer, so everything
    // read on back_ is a reply from the target.
    if (connect(back_, reinterpret_cast<struct sockaddr*>(&target), sizeof(target)) != 0)
        return;
    port_ = ntohs(address.sin_port);
    // The thread is started last, after both sockets are set up, so Run never sees a half-built
    // relay.
    thread_ = std::thread([this] { Run(); });
}

// stop_ comes first so that Run leaves within one poll of about 10 ms. The sockets are closed only
// after the join, so the thread never uses a closed descriptor.
DelayingUdpRelay::~DelayingUdpRelay() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (front_ >= 0)
        close(front_);
    if (back_ >= 0)
        close(back_);
}

void DelayingUdpRelay::Run() {
    std::deque<Held> held;
    struct sockaddr_in client = {};
    // Replies go to the address that last sent on the front socket. Until a client has sent
    // anything, sent stays -1 and replies are counted as dropped.
    bool have_client = false;
    char buffer[65536];
    while (!stop_) {
        auto now = Clock::now();
        // Releases every datagram that is due. A non-blocking send that fails, for instance on a
        // full buffer, is counted as dropped and is not retried.
        while (!held.empty() && held.front().due <= now) {
            const Held& datagram = held.front();
            ssize_t sent = -1;
            if (datagram.to_target)
                sent = send(back_, datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT);
            else if (have_client)
                sent = sendto(front_, datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT,
                              reinterpret_cast<struct sockaddr*>(&client), sizeof(client));
            if (sent >= 0)
                (datagram.to_target ? relayed_to_target_ : relayed_to_client_)++;
            else
                (datagram.to_target ? dropped_to_target_ : dropped_to_client_)++;
            held.pop_front();
        }
        // Short polls: the stop flag is seen within 10 ms.
        int wait_ms = 10;
        if (!held.empty()) {
            auto until =
                std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now);
            // For example, with the front datagram due in 3 ms the poll waits 3 ms. An overdue one
            // gives a negative value, which is clamped to 0.
            wait_ms = std::max(0, std::min(wait_ms, static_cast<int>(until.count())));
        }
        struct pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
        if (poll(fds, 2, wait_ms) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            struct sockaddr_in from = {};
            socklen_t from_length = sizeof(from);
            ssize_t n = recvfrom(fds[i].fd, buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<struct sockaddr*>(&from), &from_length);
            if (n < 0)
                continue;
            if (i == 0) {
                client = from;
                have_client = true;
            }
            bool to_target = i == 0;
            // A full queue drops the datagram before DropNext is asked. Because of the
            // short-circuit, such drops do not advance the every-n-th counter.
            if (held.size() >= kMaxHeld || DropNext(to_target)) {
                (to_target ? dropped_to_target_ : dropped_to_client_)++;
                continue;
            }
            held.push_back({Clock::now() + delay_, i == 0, std::string(buffer, (size_t)n)});
        }
    }
}

// Drops every one_in-th datagram in each direction, counted separately; with 3, it drops the 3rd,
// 6th and so on. A value of 0 or less turns dropping off. The limit is read atomically, while the
// counters are touched only by the relay thread.
bool DelayingUdpRelay::DropNext(bool to_target) {
    int one_in = drop_one_in_.load();
    if (one_in <= 0)
        return false;
    int& seen = to_target ? seen_to_target_ : seen_to_client_;
    return ++seen % one_in == 0;
}

// Binds to a port the kernel picks on loopback, and its thread sends each datagram back to its
// sender, counting the sends that succeed. The 10 ms poll lets stop_ be seen quickly. If creating
// or binding the socket fails, no thread starts.
UdpEcho::UdpEcho() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = Loopback(0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0)
        return;
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<struct sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
        char buffer[65536];
        while (!stop_) {
            struct pollfd fd = {fd_, POLLIN, 0};
            if (poll(&fd, 1, 10) <= 0)
                continue;
            struct sockaddr_in from = {};
            socklen_t from_length = sizeof(from);
            ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), MSG_DONTWAIT,
                                 reinterpret_cast<struct sockaddr*>(&from), &from_length);
            if (n >= 0 && sendto(fd_, buffer, static_cast<size_t>(n), MSG_DONTWAIT,
                                 reinterpret_cast<struct sockaddr*>(&from), from_length) >= 0)
                echoed_++;
        }
    });
}

UdpEcho::~UdpEcho() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

}  // namespace peers
