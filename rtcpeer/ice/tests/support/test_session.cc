#include "test_session.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace rtcpeer_test {

TestSession::TestSession() {
    SetRemote("127.0.0.1", 9);
}

TestSession::~TestSession() {
    // The objects refer to this session: they go first.
    srtp_.reset();
    dtls_.reset();
    ice_.reset();
}

void TestSession::CreateIce() {
    ice_ = std::make_unique<rtcpeer::Ice>(this);
    // The clock reads now_ms on every call, so assigning now_ms moves Ice's time; the lambda holds
    // this, so ice_ must not outlive the session.
    ice_->SetClock([this] { return now_ms; });
}

void TestSession::SetRemote(const char* ip, uint16_t port) {
    remote_ = sockaddr_in{};
    remote_.sin_family = AF_INET;
    remote_.sin_port = htons(port);
    inet_pton(AF_INET, ip, &remote_.sin_addr);
}

void TestSession::SetState(int32_t value) {
    // Both the current state and its history are kept; GetState returns the latest value.
    state = value;
    session_states.push_back(value);
}

int32_t TestSession::OnIceConnectionChange(int32_t value) {
    ice_states.push_back(value);
    return 0;
}

int32_t TestSession::OnConnectionChange(int32_t value) {
    connection_states.push_back(value);
    return 0;
}

void TestSession::SetRemoteAddr(const rtcpeer::NetAddr& addr) {
    // Outside server role the remote address stays what SetRemote set.
    if (!is_server_role) {
        return;
    }
    remote_addr = addr;
    remote_ = sockaddr_in{};
    remote_.sin_family = AF_INET;
    // The port is copied without byte-order conversion: ReceiveDatagram stores sin_port as
    // received, in network order, and this puts it back unchanged.
    remote_.sin_port = static_cast<uint16_t>(addr.port);
    inet_pton(AF_INET, addr.ip.c_str(), &remote_.sin_addr);
}

void TestSession::SendUdp(const uint8_t* data, int32_t length) {
    // Without a socket nothing is sent, yet SendPacket and SendDtlsPacket still record the bytes;
    // sendto errors are ignored.
    if (udp_fd >= 0) {
        sendto(udp_fd, data, static_cast<size_t>(length), 0,
               reinterpret_cast<const sockaddr*>(&remote_), sizeof(remote_));
    }
}

void TestSession::SendPacket(uint8_t* data, int32_t length) {
    sent_stun.emplace_back(data, data + length);
    SendUdp(data, length);
}

void TestSession::SendDtlsPacket(rtcpeer::DtlsInnerPacket* packet) {
    sent_dtls.emplace_back(packet->data, packet->data + packet->length);
    SendUdp(packet->data, packet->length);
}

int32_t TestSession::CreateDtls() {
    // A second call keeps the existing Dtls and still returns 0.
    if (!dtls_) {
        dtls_ = std::make_unique<rtcpeer::Dtls>(this);
        dtls_->SetClock([this] { return now_ms; });
    }
    return 0;
}

void TestSession::GetCertFiles(std::string* cert, std::string* key) {
    *cert = cert_file;
    *key = key_file;
}

bool TestSession::GetRemoteFingerprint(std::string* hash_name, std::string* fingerprint) {
    if (!has_remote_fingerprint) {
        return false;
    }
    *hash_name = remote_fingerprint_hash;
    *fingerprint = remote_fingerprint;
    return true;
}

int32_t TestSession::CreateSrtp(const std::string& local_key, const std::string& remote_key) {
    // The count and keys are recorded before the refusal check, so refused and repeated calls
    // still show the keys they got. Once a channel exists, later calls return 0 and keep its first
    // keys; a channel whose keys are rejected is dropped and -1 returned.
    ++create_srtp_calls;
    srtp_local_key = local_key;
    srtp_remote_key = remote_key;
    if (refuse_srtp) {
        return -1;
    }
    if (srtp_) {
        return 0;
    }
    srtp_ = std::make_unique<rtcpeer::SrtpChannel>();
    if (!srtp_->SetSrtpKeys(local_key, remote_key)) {
        srtp_.reset();
        return -1;
    }
    return 0;
}

int OpenLoopbackUdp(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 in the bind lets the kernel choose a free port, which getsockname reads back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

int ReceiveDatagram(int fd, uint8_t* buffer, size_t size, int timeout_ms, rtcpeer::NetAddr* from) {
    pollfd p{fd, POLLIN, 0};
    // A timeout, a poll error and a failed recvfrom all give -1; a datagram longer than size is
    // cut to size.
    if (poll(&p, 1, timeout_ms) <= 0) {
        return -1;
    }
    sockaddr_in source{};
    socklen_t len = sizeof(source);
    ssize_t n = recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&source), &len);
    if (n < 0) {
        return -1;
    }
    if (from) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &source.sin_addr, ip, sizeof(ip));
        // Only IPv4 is filled in, with net_type 0 and the port left in network byte order,
        // straight from sin_port.
        from->net_type = 0;
        from->ip = ip;
        from->port = source.sin_port;
    }
    return static_cast<int>(n);
}

}  // namespace rtcpeer_test
