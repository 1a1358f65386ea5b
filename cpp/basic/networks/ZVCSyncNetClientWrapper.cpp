/*
 * Wraps one transport client, taken from the shared context at construction, behind blocking
 * connect, send, recv and close calls. The atomics connected_ and closed_ carry state between a
 * thread blocked in the client and another thread that closes. connect clears closed_ first and
 * reports success only if no close arrived during the attempt. Each failure formats error_text_,
 * for QUIC from the client's ids and close reason, for TCP from the system errno and a reason. On
 * destruction the client's statistics are reported before the client is given back.
 */
#include "basic/networks/ZVCSyncNetClientWrapper.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "basic/datareport/zvreport.h"
#include "basic/log/zvlog.h"
#include "basic/networks/ZVCNetClientContextWrapper.h"

namespace {
// The blocking bounds of send and recv, whatever the setters stored.
constexpr int kSendBoundMs = 3000;
constexpr int kRecvBoundMs = 3500;

// "Q通道...失败 返回码[%d] 通道ID[%llu] 流ID[%u] 错误码[%d]" in GBK.
#define ZV_GBK_RESULT_TAIL                                                           \
    " \xB7\xB5\xBB\xD8\xC2\xEB[%d] \xCD\xA8\xB5\xC0ID[%llu] \xC1\xF7ID[%u] \xB4\xED" \
    "\xCE\xF3\xC2\xEB[%d]"
// Each QUIC text takes, in order, the result, the connection id as unsigned long long, the stream
// id and the close reason, matching the snprintf calls in connect and LogFailure.
const char kConnectFailedText[] =
    "Q\xCD\xA8\xB5\xC0\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC" ZV_GBK_RESULT_TAIL;
const char kSendFailedText[] =
    "Q\xCD\xA8\xB5\xC0\xB7\xA2\xCB\xCD\xCA\xA7\xB0\xDC" ZV_GBK_RESULT_TAIL;
const char kRecvFailedText[] =
    "Q\xCD\xA8\xB5\xC0\xBD\xD3\xCA\xD5\xCA\xA7\xB0\xDC" ZV_GBK_RESULT_TAIL;

// The TCP texts in the same form: "TCP通道...失败 返回码[%d] 错误码[%d]
// 原因[%s]" in GBK, with the system's errno and its description where a
// QUIC connection has ids, so that a host tells a refused port from an
// unreachable network.
#define ZV_GBK_TCP_TAIL                                                           \
    " \xB7\xB5\xBB\xD8\xC2\xEB[%d] \xB4\xED\xCE\xF3\xC2\xEB[%d] \xD4\xAD\xD2\xF2" \
    "[%s]"
// Each TCP text takes the result, the errno and the reason string, as DescribeTcpFailure passes
// them.
const char kTcpConnectFailedText[] =
    "TCP\xCD\xA8\xB5\xC0\xC1\xAC\xBD\xD3\xCA\xA7\xB0\xDC" ZV_GBK_TCP_TAIL;
const char kTcpSendFailedText[] =
    "TCP\xCD\xA8\xB5\xC0\xB7\xA2\xCB\xCD\xCA\xA7\xB0\xDC" ZV_GBK_TCP_TAIL;
const char kTcpRecvFailedText[] =
    "TCP\xCD\xA8\xB5\xC0\xBD\xD3\xCA\xD5\xCA\xA7\xB0\xDC" ZV_GBK_TCP_TAIL;

// The reason of a TCP result: the system's own words for its errno (in
// English whatever the host's locale, like the rest of the text), else what
// the result itself says.
const char* TcpReason(int result, int os_error) {
    // A nonzero errno wins when the C library has words for it; otherwise the result picks them.
    // For example, result 0 gives the peer-closed text, -3 the time-out text, and an unlisted kit
    // code such as -20 the generic failure.
    const char* described = os_error != 0 ? strerrordesc_np(os_error) : nullptr;
    if (described)
        return described;
    switch (result) {
        case 0:
            return "Connection closed by peer";
        case kZVCTransportNotConnected:
            return "Not connected";
        case kZVCTransportNoAddress:
            return "No usable address";
        case kZVCTransportWaitTimedOut:
            return "No answer within the time-out";
        default:
            return "Network failure";
    }
}
}  // namespace

// Without a context client_ stays empty, so connect fails at once and send and recv report not
// connected. The factory's flag means TCP, hence the negation.
CZVSyncNetClientWrapper::CZVSyncNetClientWrapper(bool useQuic) : use_quic_(useQuic) {
    auto* context = CZVNetClientContextWrapper::GetInstance()->context();
    if (context)
        client_ = context->CreateSyncNetClient(!useQuic);
}

CZVSyncNetClientWrapper::~CZVSyncNetClientWrapper() {
    if (client_) {
        std::map<std::string, std::string> statistics;
        // Statistics must be read before reset hands the client back to its context, after which
        // it can no longer be asked.
        client_->GetStatistics(&statistics);
        zvReportConnectionStatistics(statistics);
        client_.reset();
    }
    last_error_ = 0;
    memset(error_text_, 0, sizeof(error_text_));
}

bool CZVSyncNetClientWrapper::isConnected() {
    // Both flags are checked because close() sets closed_ before it clears connected_, so a caller
    // between the two steps still sees false.
    return connected_ && !closed_;
}

bool CZVSyncNetClientWrapper::connect(const char* host, int port, int timeout) {
    if (!client_) {
        ZVLOG(ZVLOG_ERROR, "netclient wrapper connect error: netclient == null");
        return false;
    }
    ZVLOG(ZVLOG_ERROR, "netclient connect to: %s port: %d is_tcp: %d", host ? host : "",
          static_cast<int16_t>(port), !use_quic_);
    // A close from another thread from here on ends this connect.
    closed_ = false;
    int result = client_->Connect(host, static_cast<uint16_t>(port), static_cast<int64_t>(timeout));
    if (result == kZVCTransportOk) {
        ZVLOG(ZVLOG_ERROR, "netclient connect success");
    } else {
        memset(error_text_, 0, sizeof(error_text_));
        if (use_quic_) {
            uint64_t connection_id = 0;
            uint32_t stream_id = 0;
            int close_reason = 0;
            client_->GetConnectionInfo(&connection_id, &stream_id, &close_reason);
            ZVLOG(ZVLOG_ERROR,
                  "netclient connect failed, connection_id = %llu stream_id = %u close_reason = %d",
                  static_cast<unsigned long long>(connection_id), stream_id, close_reason);
            snprintf(error_text_, sizeof(error_text_), kConnectFailedText, result,
                     static_cast<unsigned long long>(connection_id), stream_id, close_reason);
        } else {
            ZVLOG(ZVLOG_ERROR, "netclient connect failed result: %d", result);
            DescribeTcpFailure(kTcpConnectFailedText, result);
        }
        last_error_ = result;
    }
    // A close that landed during Connect has set closed_, so even a client result of 0 yields
    // false here. send and recv then refuse with kZVCTransportNotConnected.
    connected_ = result == kZVCTransportOk && !closed_;
    return connected_;
}

bool CZVSyncNetClientWrapper::connect(const struct sockaddr* address, int /*length*/, int timeout) {
    // 66 bytes hold any IPv6 text (at most 45 characters plus the terminator). Another family or a
    // null address leaves the text empty and port 0, and these still go to the host overload.
    char text[66] = {};
    int port = 0;
    if (address && address->sa_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        port = ntohs(v4->sin_port);
    } else if (address && address->sa_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        port = ntohs(v6->sin6_port);
    }
    return connect(text, port, timeout);
}

bool CZVSyncNetClientWrapper::close() {
    ZVLOG(ZVLOG_ERROR, "Q channel close connection");
    // exchange makes close idempotent: only the first caller, from any thread, clears connected_
    // and wakes the client through CloseConn. Later calls return true at once.
    if (closed_.exchange(true))
        return true;
    connected_ = false;
    if (client_)
        client_->CloseConn();
    return true;
}

void CZVSyncNetClientWrapper::DescribeTcpFailure(const char* gbk_text, int result) {
    // With no client the errno counts as 0, so TcpReason falls back to the result's words.
    const int os_error = client_ ? client_->GetSystemError() : 0;
    snprintf(error_text_, sizeof(error_text_), gbk_text, result, os_error,
             TcpReason(result, os_error));
}

// Callers have already checked that client_ is non-null, which the QUIC branch relies on when it
// asks for ids. Only that branch stores result in last_error_.
void CZVSyncNetClientWrapper::LogFailure(const char* what, int result, const char* gbk_text,
                                         const char* tcp_text) {
    memset(error_text_, 0, sizeof(error_text_));
    if (!use_quic_) {
        ZVLOG(ZVLOG_ERROR, "netclient wrapper %s error, result = %d", what, result);
        DescribeTcpFailure(tcp_text, result);
        return;
    }
    uint64_t connection_id = 0;
    uint32_t stream_id = 0;
    int close_reason = 0;
    client_->GetConnectionInfo(&connection_id, &stream_id, &close_reason);
    ZVLOG(ZVLOG_ERROR,
          "netclient wrapper %s error, result = %d connection_id = %llu stream_id = %u "
          "close_reason = %d",
          what, result, static_cast<unsigned long long>(connection_id), stream_id, close_reason);
    last_error_ = result;
    snprintf(error_text_, sizeof(error_text_), gbk_text, result,
             static_cast<unsigned long long>(connection_id), stream_id, close_reason);
}

int CZVSyncNetClientWrapper::send(const void* data, int length) {
    // The state is checked before the client, so a closed or never-connected wrapper returns -1
    // without touching the transport.
    if (!connected_ || closed_) {
        ZVLOG(ZVLOG_ERROR, "netclient wrapper end error: connected = %d connClose = %d",
              connected_.load(), closed_.load());
        return kZVCTransportNotConnected;
    }
    if (!client_) {
        ZVLOG(ZVLOG_ERROR, "netclient wrapper send error: netclient == null");
        return kZVCTransportNotConnected;
    }
    // The wait is bounded by kSendBoundMs, not send_timeout_. A non-negative result is the byte
    // count, returned unchanged.
    int result = client_->Write(static_cast<const char*>(data), length, kSendBoundMs);
    if (result >= 0)
        return result;
    LogFailure("send", result, kSendFailedText, kTcpSendFailedText);
    return result;
}

int CZVSyncNetClientWrapper::recv(void* buffer, int capacity) {
    if (!connected_ || closed_) {
        ZVLOG(ZVLOG_ERROR, "netclient wrapper recv error: connected = %d connClose = %d",
              connected_.load(), closed_.load());
        return kZVCTransportNotConnected;
    }
    if (!client_) {
        ZVLOG(ZVLOG_ERROR, "netclient wrapper recv error: netclient == null");
        return kZVCTransportNotConnected;
    }
    // The wait is bounded by kRecvBoundMs regardless of recv_timeout_.
    int result = client_->Recv(static_cast<char*>(buffer), capacity, kRecvBoundMs);
    // A TCP peer that ended the stream is no error of the channel's, but
    // it is the reason a reader that needed more bytes gives up.
    if (result == 0 && capacity > 0 && !use_quic_)
        DescribeTcpFailure(kTcpRecvFailedText, result);
    // Only negative results count as failures. A TCP 0 has already written its text above but
    // leaves last_error_ as it was.
    if (result >= 0)
        return result;
    LogFailure("recv", result, kRecvFailedText, kTcpRecvFailedText);
    return result;
}

bool CZVSyncNetClientWrapper::setRecvTimeout(int timeout) {
    recv_timeout_ = timeout;
    return true;
}

bool CZVSyncNetClientWrapper::setSendTimeout(int timeout) {
    send_timeout_ = timeout;
    return true;
}

// text receives a pointer into this object's buffer, which stays valid while the wrapper lives and
// is overwritten by the next failure. Either out-pointer may be null.
void CZVSyncNetClientWrapper::getLastError(int* code, char** text) {
    if (code)
        *code = last_error_;
    if (text)
        *text = error_text_;
}
