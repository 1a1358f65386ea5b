/*
 * Forwards UDP datagrams between the library and a peer inside a network namespace, and supplies a
 * rule that drops video RTP on a schedule. The constructor starts a thread that enters the
 * namespace, binds two loopback sockets on ports the kernel chooses, and then runs the forwarding
 * loop. The constructor returns only once binding has succeeded or failed. The loop sends whatever
 * reaches the library-side socket to the peer. Whatever reaches the peer-side socket goes back to
 * the last library address seen, unless the drop rule selects it. PeriodicRtpDrop runs on the
 * relay thread and guards its record with a mutex so the test's thread can read it.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "peers/netns.h"

namespace rtcpeer_e2e {

namespace {

// Room for seconds of the peer's media: the relay's thread may be kept
// waiting on a busy machine, and what a full buffer drops would add losses
// to the ones the drop rule makes.
constexpr int kRelayReceiveBufferBytes = 4 << 20;

// RTP time stamp: header bytes 4 to 7, big-endian; the caller has already checked that the length
// is at least 12.
uint32_t RtpTimestamp(const uint8_t* data) {
    return static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
           static_cast<uint32_t>(data[6]) << 8 | data[7];
}

// Binding to port 0 lets the kernel choose a port, and getsockname writes it into *port. Returns
// -1, with the socket closed, if bind or getsockname fails.
int BoundSocket(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Beyond the system's cap only with SO_RCVBUFFORCE (root, as these
    // tests run); a smaller buffer is no error, only more likely to fill.
    const int size = kRelayReceiveBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

UdpRelay::UdpRelay(const peers::NetworkNamespace& ns, HostCandidate peer, DropRule drop)
    : peer_(std::move(peer)), drop_(std::move(drop)) {
    std::promise<bool> ready;
    auto bound = ready.get_future();
    // The sockets are created on this thread after it enters the namespace, so they belong to it.
    // ready is captured by reference, which works only because the constructor waits on bound
    // before returning.
    thread_ = std::thread([this, &ns, &ready] {
        uint16_t port = 0;
        if (ns.Enter()) {
            library_fd_ = BoundSocket(&port);
            uint16_t unused = 0;
            peer_fd_ = BoundSocket(&unused);
        }
        // On failure library_side_ keeps port 0, which ok() reports as failure, and the thread
        // ends without running the loop.
        const bool ok = library_fd_ >= 0 && peer_fd_ >= 0;
        if (ok) {
            library_side_ = {"127.0.0.1", port};
        }
        ready.set_value(ok);
        if (ok) {
            Run();
        }
    });
    bound.wait();
}

UdpRelay::~UdpRelay() {
    // Run checks stop_ at least every 20 ms, so the join returns soon after; the sockets are
    // closed only once the thread is gone.
    stop_ = true;
    thread_.join();
    if (library_fd_ >= 0) {
        close(library_fd_);
    }
    if (peer_fd_ >= 0) {
        close(peer_fd_);
    }
}

void UdpRelay::Run() {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(peer_.port);
    inet_pton(AF_INET, peer_.ip.c_str(), &peer.sin_addr);
    sockaddr_in library{};
    bool library_known = false;
    uint8_t buffer[65536];
    pollfd fds[2] = {{library_fd_, POLLIN, 0}, {peer_fd_, POLLIN, 0}};
    while (!stop_) {
        // A time-out or poll error just goes round again, so stop_ is seen within one time-out.
        if (poll(fds, 2, 20) <= 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(library_fd_, buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n >= 0) {
                // The library's address is the source of its latest datagram; replies from the
                // peer go there.
                library = from;
                library_known = true;
                sendto(peer_fd_, buffer, static_cast<size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
            }
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n = recv(peer_fd_, buffer, sizeof(buffer), 0);
            // Datagrams from the peer that arrive before the library has sent anything have no
            // destination and are discarded; an empty drop rule drops nothing.
            if (n >= 0 && library_known && !(drop_ && drop_(buffer, static_cast<size_t>(n)))) {
                sendto(library_fd_, buffer, static_cast<size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&library), sizeof(library));
            }
        }
    }
}

bool PeriodicRtpDrop::operator()(const uint8_t* data, size_t length) {
    // RTP: version 2, not one of the RTCP packet types (192..223 in byte 1).
    if (length < 12 || (data[0] & 0xC0) != 0x80 || (data[1] >= 192 && data[1] <= 223) ||
        (data[1] & 0x7F) != payload_type_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // The first matching datagram starts the schedule and records its time stamp; it is never
    // dropped.
    if (!started_) {
        started_ = true;
        next_ = now + period_;
        first_rtp_timestamp_ = RtpTimestamp(data);
        return false;
    }
    if (now < next_ || drops_.size() >= max_drops_) {
        return false;
    }
    // next_ advances from the schedule, not from now: with a 3 s period starting at 0, a drop at
    // 3.1 s sets the next drop for 6 s. After a pause longer than a period, successive datagrams
    // are dropped until next_ passes now.
    next_ += period_;
    Drop d;
    d.at = now;
    // Sequence number from header bytes 2 and 3, big-endian.
    d.sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
    d.rtp_timestamp = RtpTimestamp(data);
    drops_.push_back(d);
    return true;
}

// Copies the drops under the lock, so the caller gets a consistent snapshot while the relay thread
// keeps adding to them.
std::vector<PeriodicRtpDrop::Drop> PeriodicRtpDrop::drops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return drops_;
}

uint32_t PeriodicRtpDrop::first_rtp_timestamp() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_rtp_timestamp_;
}

}  // namespace rtcpeer_e2e
