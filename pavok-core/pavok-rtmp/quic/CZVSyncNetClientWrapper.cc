/*
 * Holds the process-wide greeting token, the base stream-client class whose operations only log
 * and fail, and its TCP implementation. The TCP client either dials out with a non-blocking
 * connect bounded by poll, or listens on a port from createSocketAndBind. In the listening case
 * waitForConnect accepts one peer and requires that peer to echo the greeting token. Once
 * connected the socket is blocking, with SO_SNDTIMEO and SO_RCVTIMEO bounding each send and recv.
 * Failures are turned into STREAM_CLIENT_* codes: a lost link clears connected_, and setLastError
 * keeps the errno and a formatted text for getLastError.
 */
#include "CZVSyncNetClientWrapper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <util/base.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "stream_client.h"

namespace {

std::mutex g_token_mutex;
// Guarded by g_token_mutex because the setter and greet can run on different threads.
std::string g_token = "PAVOK-PHONE-TOKEN";

// Upper bound on recv calls while waiting for the peer's echo in greet.
constexpr int kGreetingReads = 3;

}  // namespace

const char* stream_client_file(const char* path) {
    // Strips directories for log lines; for example "a/b/c.cc" gives "c.cc".
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void stream_client_set_greeting_token(const char* token) {
    std::lock_guard<std::mutex> lock(g_token_mutex);
    // Null is stored as an empty token, and greet never accepts an empty token.
    g_token = token ? token : "";
}

std::string stream_client_greeting_token() {
    std::lock_guard<std::mutex> lock(g_token_mutex);
    // Returns a copy taken under the lock, so callers keep a stable value even if it is changed
    // later.
    return g_token;
}

// ---- base: every operation must be implemented by a transport ------------

#define NEED_IMPLEMENT() SC_LOG(LOG_INFO, SC_TAG_INFO, "%s need implement", __PRETTY_FUNCTION__)

// Base defaults: each one logs the function name and returns a failure value, so a transport only
// overrides what it supports.
bool CZVSyncNetClientWrapper::isConnected() {
    NEED_IMPLEMENT();
    return false;
}
bool CZVSyncNetClientWrapper::connect(const char*, int, int) {
    NEED_IMPLEMENT();
    return false;
}
uint16_t CZVSyncNetClientWrapper::createSocketAndBind(int) {
    NEED_IMPLEMENT();
    return 0;
}
bool CZVSyncNetClientWrapper::waitForConnect(int) {
    NEED_IMPLEMENT();
    return false;
}
bool CZVSyncNetClientWrapper::close() {
    NEED_IMPLEMENT();
    return false;
}
int CZVSyncNetClientWrapper::send(const char*, int, bool) {
    NEED_IMPLEMENT();
    return 0;
}
int CZVSyncNetClientWrapper::recv(char*, int, bool) {
    NEED_IMPLEMENT();
    return 0;
}
bool CZVSyncNetClientWrapper::setSendTimeout(int) {
    NEED_IMPLEMENT();
    return false;
}
bool CZVSyncNetClientWrapper::setRecvTimeout(int) {
    NEED_IMPLEMENT();
    return false;
}
// The code last stored by setLastError; the text is fetched through the two-pointer overload.
int CZVSyncNetClientWrapper::getLastError() {
    return last_error_;
}
void CZVSyncNetClientWrapper::getLastError(int* code, std::string* text) {
    if (code)
        *code = last_error_;
    if (text)
        *text = last_error_text_;
}
// Outputs are zeroed, so callers of the base never read uninitialised values.
void CZVSyncNetClientWrapper::getNetSpeedAndBytesInflight(uint64_t* speed, uint64_t* inflight) {
    NEED_IMPLEMENT();
    if (speed)
        *speed = 0;
    if (inflight)
        *inflight = 0;
}
uint64_t CZVSyncNetClientWrapper::getConnectionID() {
    NEED_IMPLEMENT();
    return 0;
}
void CZVSyncNetClientWrapper::getConnectionStats(std::string* text) {
    NEED_IMPLEMENT();
    if (text)
        text->clear();
}
int CZVSyncNetClientWrapper::getErrorNo() {
    NEED_IMPLEMENT();
    return 0;
}
void CZVSyncNetClientWrapper::reportStatisticInfo() {
    NEED_IMPLEMENT();
}
bool CZVSyncNetClientWrapper::newSocket(int) {
    NEED_IMPLEMENT();
    return false;
}
bool CZVSyncNetClientWrapper::makeBlocking() {
    NEED_IMPLEMENT();
    return false;
}
bool CZVSyncNetClientWrapper::makeNonblocking() {
    NEED_IMPLEMENT();
    return false;
}
bool CZVSyncNetClientWrapper::closeSocket() {
    NEED_IMPLEMENT();
    return false;
}
const char* CZVSyncNetClientWrapper::getVersion() {
    NEED_IMPLEMENT();
    return "unknown_version";
}

void CZVSyncNetClientWrapper::setLastError(int code, const char* format, ...) {
    last_error_ = code;
    va_list args;
    va_start(args, format);
    // vsnprintf truncates to the buffer and always ends it with a terminating NUL.
    std::vsnprintf(last_error_text_, sizeof(last_error_text_), format, args);
    va_end(args);
}

// ---- TCP ----------------------------------------------------------------

CZVSyncNetClientWrapperNoQuic::CZVSyncNetClientWrapperNoQuic(bool use_quic, bool no_delay)
    : CZVSyncNetClientWrapper(use_quic, no_delay) {
    SC_LOG(LOG_INFO, SC_TAG_INFO, "use CZVSyncNetClientWrapperNoQuic useQuic=%d,nodelay=%d",
           use_quic, no_delay);
}

// Closes both the connected socket and any listening socket still open.
CZVSyncNetClientWrapperNoQuic::~CZVSyncNetClientWrapperNoQuic() {
    closeSocket();
    if (listen_sock_ >= 0)
        ::close(listen_sock_);
}

// Return values are not checked, so a refused option leaves the kernel default in place. The
// buffer sizes come from recv_buffer_size_ and send_buffer_size_.
void CZVSyncNetClientWrapperNoQuic::setBuffersAndOptions(int fd, bool no_delay) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buffer_size_, sizeof(recv_buffer_size_));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_size_, sizeof(send_buffer_size_));
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    int nd = no_delay ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nd, sizeof(nd));
}

bool CZVSyncNetClientWrapperNoQuic::newSocket(int family) {
    // Any previous socket is closed first, so calling this repeatedly does not leak descriptors.
    closeSocket();
    sock_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0)
        return false;
    setBuffersAndOptions(sock_, no_delay_);
    // New sockets start blocking, so the tracked mode is reset to match.
    blocking_ = true;
    return true;
}

bool CZVSyncNetClientWrapperNoQuic::setBlocking(bool blocking) {
    if (sock_ < 0)
        return false;
    // Read-modify-write keeps every other file status flag while O_NONBLOCK is toggled.
    int flags = fcntl(sock_, F_GETFL, 0);
    if (flags < 0)
        return false;
    flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (fcntl(sock_, F_SETFL, flags) != 0)
        return false;
    blocking_ = blocking;
    return true;
}

bool CZVSyncNetClientWrapperNoQuic::makeBlocking() {
    return setBlocking(true);
}

bool CZVSyncNetClientWrapperNoQuic::makeNonblocking() {
    return setBlocking(false);
}

bool CZVSyncNetClientWrapperNoQuic::closeSocket() {
    // false means there was no open socket to close.
    if (sock_ < 0)
        return false;
    ::close(sock_);
    sock_ = -1;
    return true;
}

bool CZVSyncNetClientWrapperNoQuic::close() {
    bool had = closeSocket();
    connected_ = false;
    return had;
}

bool CZVSyncNetClientWrapperNoQuic::connect(const char* address, int port, int timeout_ms) {
    // Already connected: returns success without checking address or port.
    if (connected_)
        return true;
    if (!address)
        address = "";
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    int family = AF_INET;
    const bool has_colon = std::strchr(address, ':') != nullptr;
    const bool has_dot = std::strchr(address, '.') != nullptr;
    // Chooses the family from the text. A colon without a dot is parsed as an IPv6 literal;
    // anything else is tried as an IPv4 literal first, then resolved as an IPv4 host name through
    // getaddrinfo using its first result.
    if (has_colon && !has_dot) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, address, &a6->sin6_addr) != 1) {
            setLastError(EINVAL, "TCP通道连接失败，错误码 1[%d]", EINVAL);
            return false;
        }
        family = AF_INET6;
        addr_len = sizeof(*a6);
    } else {
        // A name without a dot only logs here; it still goes on to resolution below.
        if (!has_dot)
            SC_LOG(LOG_ERROR, SC_TAG_ERROR, "%s,m_nSock=%d, invalid ip address %s", __func__, sock_,
                   address);
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address, &a4->sin_addr) != 1) {
            addrinfo hints{};
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (getaddrinfo(address, nullptr, &hints, &found) != 0 || !found) {
                setLastError(EHOSTUNREACH, "TCP通道连接失败，错误码 1[%d]", EHOSTUNREACH);
                return false;
            }
            a4->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
            freeaddrinfo(found);
        }
        addr_len = sizeof(*a4);
    }

    if (!newSocket(family)) {
        setLastError(errno, "TCP通道连接失败，错误码 1[%d]", errno);
        return false;
    }
    // Non-blocking, so the connect can be bounded by timeout_ms through poll instead of the
    // kernel's own connect timeout.
    makeNonblocking();
    int err = 0;
    if (::connect(sock_, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            pollfd p{sock_, POLLOUT, 0};
            int rc;
            do {
                rc = poll(&p, 1, timeout_ms);
            } while (rc < 0 && errno == EINTR);
            if (rc == 0) {
                // poll returning 0 means the timeout expired; otherwise SO_ERROR holds the connect
                // result, with 0 meaning success.
                err = ETIMEDOUT;
            } else {
                socklen_t len = sizeof(err);
                if (getsockopt(sock_, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
    }
    // Back to blocking, so later send and recv wait up to the socket timeouts set below.
    makeBlocking();
    if (err) {
        SC_LOG(LOG_ERROR, SC_TAG_ERROR, "%s,m_nSock=%d, connect error %d", __func__, sock_, err);
        closeSocket();
        setLastError(err, "TCP通道连接失败，错误码 1[%d]", err);
        return false;
    }
    // Timeouts are applied only after success, because applyTimeout needs an open socket.
    applyTimeout(SO_SNDTIMEO, send_timeout_ms_);
    applyTimeout(SO_RCVTIMEO, recv_timeout_ms_);
    connected_ = true;
    return true;
}

uint16_t CZVSyncNetClientWrapperNoQuic::createSocketAndBind(int port) {
    if (listen_sock_ >= 0)
        ::close(listen_sock_);
    listen_sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_sock_ < 0)
        return 0xffff;
    int on = 1;
    setsockopt(listen_sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool bound = bind(listen_sock_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                 listen(listen_sock_, 10) == 0;
    if (!bound) {
        // the port is taken: any port the system gives
        addr.sin_port = 0;
        bound = bind(listen_sock_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                listen(listen_sock_, 10) == 0;
    }
    socklen_t len = sizeof(addr);
    if (!bound || getsockname(listen_sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        SC_LOG(LOG_ERROR, SC_TAG_ERROR, "socket bind error %d", err);
        setLastError(err, "TCP通道连接失败，错误码 2[%d]", err);
        ::close(listen_sock_);
        listen_sock_ = -1;
        return 0xfffe;
    }
    // Returns the bound port, which may differ from the requested one after the fallback.
    return ntohs(addr.sin_port);
}

bool CZVSyncNetClientWrapperNoQuic::greet(int timeout_ms) {
    const std::string token = stream_client_greeting_token();
    char greeting[1024];
    // The token is framed as "====token====". A send that does not push the whole greeting at once
    // counts as failure.
    int n = std::snprintf(greeting, sizeof(greeting), "====%s====", token.c_str());
    if (::send(sock_, greeting, n, MSG_NOSIGNAL) != n)
        return false;
    (void)timeout_ms;
    std::string answer;
    // Each recv waits at most the SO_RCVTIMEO set by waitForConnect (a third of its timeout).
    // Three reads take roughly the whole timeout; with 3000 ms, each waits up to 1000 ms. A
    // timeout or close uses up one read, and the token may arrive split across reads because the
    // answer accumulates.
    for (int i = 0; i < kGreetingReads; i++) {
        char buf[1024];
        ssize_t got = ::recv(sock_, buf, sizeof(buf) - 1, 0);
        if (got <= 0)
            continue;
        answer.append(buf, got);
        if (!token.empty() && answer.find(token) != std::string::npos)
            return true;
    }
    return false;
}

bool CZVSyncNetClientWrapperNoQuic::waitForConnect(int timeout_ms) {
    if (connected_)
        return true;
    // Needs createSocketAndBind to have opened a listening socket first.
    if (listen_sock_ < 0)
        return false;
    pollfd p{listen_sock_, POLLIN, 0};
    int rc;
    do {
        rc = poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    int fd = rc > 0 ? accept4(listen_sock_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd < 0) {
        // poll returning 0 is reported as ETIMEDOUT; otherwise poll's or accept4's errno is kept.
        int err = rc == 0 ? ETIMEDOUT : errno;
        setLastError(err, "TCP通道连接失败，错误码 3[%d]", err);
        return false;
    }
    // The accepted socket replaces any earlier client socket.
    closeSocket();
    sock_ = fd;
    setBuffersAndOptions(fd, false);
    applyTimeout(SO_RCVTIMEO, timeout_ms / 3);
    ::close(listen_sock_);
    // The listening socket is closed after one accept, so only one peer is taken per
    // createSocketAndBind.
    listen_sock_ = -1;
    makeBlocking();
    applyTimeout(SO_SNDTIMEO, timeout_ms);
    // Floored at 1 ms because a zero SO_RCVTIMEO means no timeout at all. For example, timeout_ms
    // 2 gives 2/3 = 0, which becomes 1.
    applyTimeout(SO_RCVTIMEO, timeout_ms / 3 > 0 ? timeout_ms / 3 : 1);
    connected_ = greet(timeout_ms);
    // The configured timeouts are restored whether or not the greeting succeeded.
    applyTimeout(SO_SNDTIMEO, send_timeout_ms_);
    applyTimeout(SO_RCVTIMEO, recv_timeout_ms_);
    if (!connected_)
        closeSocket();
    return connected_;
}

// Maps a failed send or recv: the result code, and whether the link is lost.
static int map_error(int err, bool* lost) {
    // EINTR leaves the link up and just asks for a retry.
    if (err == EINTR)
        return STREAM_CLIENT_AGAIN;
    // On a blocking socket with SO_SNDTIMEO or SO_RCVTIMEO, an expired timeout shows up as EAGAIN,
    // so it maps to TIMEOUT, not loss.
    if (err == EAGAIN || err == EWOULDBLOCK)
        return STREAM_CLIENT_TIMEOUT;
    *lost = true;
    // Every other errno marks the link lost; only EPIPE and ECONNRESET become RESET.
    if (err == EPIPE || err == ECONNRESET)
        return STREAM_CLIENT_RESET;
    return STREAM_CLIENT_ERROR;
}

int CZVSyncNetClientWrapperNoQuic::send(const char* data, int length, bool when_disconnected) {
    // when_disconnected lets a caller write even after connected_ was cleared.
    if (!connected_ && !when_disconnected)
        return STREAM_CLIENT_ERROR;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. A partial count is returned
    // as is, so the caller must loop for the rest.
    ssize_t n = ::send(sock_, data, length, MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<int>(n);
    int err = errno;
    bool lost = false;
    int rc = map_error(err, &lost);
    if (lost)
        connected_ = false;
    SC_LOG(LOG_ERROR, SC_TAG_ERROR, "%s, m_nSock=%d, send error %d (%d bytes)", __func__, sock_,
           err, length);
    setLastError(err, "TCP通道发送失败，错误码[%d]", err);
    return rc;
}

int CZVSyncNetClientWrapperNoQuic::recv(char* buffer, int length, bool when_disconnected) {
    if (!connected_ && !when_disconnected)
        return STREAM_CLIENT_ERROR;
    ssize_t n = ::recv(sock_, buffer, length, 0);
    if (n > 0)
        return static_cast<int>(n);
    // 0 is an orderly close by the peer, and the link is marked down.
    if (n == 0) {
        connected_ = false;  // the peer closed
        return 0;
    }
    int err = errno;
    bool lost = false;
    int rc = map_error(err, &lost);
    // For recv only ECONNRESET counts as RESET; an EPIPE here is reported as a plain ERROR.
    if (rc == STREAM_CLIENT_RESET && err != ECONNRESET)
        rc = STREAM_CLIENT_ERROR;
    if (lost)
        connected_ = false;
    SC_LOG(LOG_ERROR, SC_TAG_ERROR, "%s, m_nSock=%d, recv error %d (%d bytes)", __func__, sock_,
           err, length);
    setLastError(err, "TCP通道接收失败，错误码[%d]", err);
    return rc;
}

bool CZVSyncNetClientWrapperNoQuic::applyTimeout(int option, int ms) {
    if (sock_ < 0)
        return false;
    // Example: 3500 ms becomes {3 s, 500000 us}.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return setsockopt(sock_, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

bool CZVSyncNetClientWrapperNoQuic::setSendTimeout(int ms) {
    // -1 re-applies the stored value without changing it.
    if (ms != -1)
        send_timeout_ms_ = ms;
    return applyTimeout(SO_SNDTIMEO, send_timeout_ms_);
}

bool CZVSyncNetClientWrapperNoQuic::setRecvTimeout(int ms) {
    if (ms != -1)
        recv_timeout_ms_ = ms;
    return applyTimeout(SO_RCVTIMEO, recv_timeout_ms_);
}
