/*
 * Implements the QUIC stream client on top of the Wnet request object. A delegate receives
 * callbacks on the library's thread and keeps, under its own mutex, the connection and stream
 * errors, a finished flag and the received bytes. The wrapper runs on the caller's thread and
 * learns the state by polling the delegate and the request. connect and recv sleep in 20 ms steps,
 * and close waits up to four seconds for finished after cancelling. getRtmpErrorCode folds that
 * state into 0, -1 or -4, and send and recv check it first, storing a formatted failure when it is
 * nonzero.
 */
#include "CZVSyncNetClientWrapperWQuic.h"

#include <util/base.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <thread>

namespace {

// The QUIC service's name for the handshake; the stand-in library reaches
// no service, so this names none.
const char* const kQuicServiceHost = "quic.invalid";
// Port passed as the last argument of Connect.
constexpr int kQuicAltPort = 80;
constexpr int kPollMs = 20;
// recv waits at most 100 × 20 ms = 2 s for data to arrive.
constexpr int kRecvPolls = 100;
constexpr int kClosePollMs = 10;
// close waits at most 400 × 10 ms = 4 s for the finished callback.
constexpr int kClosePolls = 400;
// Past this many buffered bytes OnDataRecv only logs; nothing is dropped.
constexpr size_t kBufferWarnBytes = 10240000;
// Stream errors that getRtmpErrorCode reports as -4 instead of -1.
constexpr int kStreamResetErrors[] = {7, 8};

// Every library message is logged at error level, whatever its own level.
void MyLogMessageHandler(int level, const char* message) {
    (void)level;
    SC_LOG(LOG_ERROR, SC_TAG_ERROR, "[quiclog]: %s", message);
}

}  // namespace

// ---- delegate (the library's thread) -------------------------------------

void PavokQuicAsyncDelegate::OnConnect(int error_code) {
    SC_LOG(LOG_INFO, SC_TAG_INFO, "OnConnect error code %d", error_code);
}

void PavokQuicAsyncDelegate::OnConnectionClose(int error_code, const char* detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_error_ = error_code;
    connection_detail_ = detail ? detail : "";
    // Setting finished makes isConnected false and getRtmpErrorCode nonzero from then on.
    finished_ = true;
}

void PavokQuicAsyncDelegate::OnRequestFinish(int stream_error, const char* detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    stream_error_ = stream_error;
    stream_detail_ = detail ? detail : "";
    finished_ = true;
}

void PavokQuicAsyncDelegate::OnDataRecv(const char* data, int length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appends under the lock, so the reader thread's read never sees a half-written chunk.
    if (length > 0)
        buffer_.write(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
    if (buffer_.size() > kBufferWarnBytes)
        SC_LOG(LOG_ERROR, SC_TAG_ERROR,
               "PavokQuicAsyncDelegate::OnDataRecv maybe error: tCircleBuf.size = %d",
               static_cast<int>(buffer_.size()));
}

int PavokQuicAsyncDelegate::connectionError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection_error_;
}

int PavokQuicAsyncDelegate::streamError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_error_;
}

std::string PavokQuicAsyncDelegate::detail() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The connection detail is preferred; the stream detail is used only when the connection
    // detail is empty.
    return connection_detail_.empty() ? stream_detail_ : connection_detail_;
}

size_t PavokQuicAsyncDelegate::buffered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.size();
}

size_t PavokQuicAsyncDelegate::read(char* out, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_.read(reinterpret_cast<uint8_t*>(out), n);
}

// ---- context and wrapper -------------------------------------------------

PavokQuicNetClientContext::PavokQuicNetClientContext()
    : request(&delegate, WnetConfig{{15728640, 6291456, 0, 0, 2, 1, 0}}) {}

// Sets the library's log level and handler, which are global for the library rather than tied to
// this object.
CZVSyncNetClientWrapperWQuic::CZVSyncNetClientWrapperWQuic(bool use_quic, bool no_delay)
    : CZVSyncNetClientWrapper(use_quic, no_delay) {
    WnetGlobalConfig::SetMinLogLevel(0);
    WnetGlobalConfig::SetLogHandler(MyLogMessageHandler);
}

CZVSyncNetClientWrapperWQuic::~CZVSyncNetClientWrapperWQuic() {
    close();
}

bool CZVSyncNetClientWrapperWQuic::isConnected() {
    // Needs all three: this object's flag, the request's own state, and no close or finish
    // callback yet.
    return connected_ && context_.request.IsConnected() && !context_.delegate.finished();
}

int CZVSyncNetClientWrapperWQuic::getRtmpErrorCode() {
    const int connect_error = context_.delegate.connectionError();
    const int stream_error = context_.delegate.streamError();
    int rc = 0;
    // The reset list is checked first. For example, stream error 7 with connect error 3 gives -4,
    // not -1.
    for (int reset : kStreamResetErrors) {
        if (stream_error == reset)
            rc = -4;
    }
    if (rc == 0 && (connect_error || stream_error || !context_.request.IsConnected() ||
                    context_.delegate.finished()))
        rc = -1;
    if (rc)
        SC_LOG(LOG_WARNING, SC_TAG_WARN,
               "getRtmpErrorCode  connectErrorCode: %d ,streamErrorCode:%d ,rtmpErrorCode: %d",
               connect_error, stream_error, rc);
    return rc;
}

void CZVSyncNetClientWrapperWQuic::storeFailure(const char* quic_format, const char* tcp_format,
                                                int rc) {
    const int connect_error = context_.delegate.connectionError();
    // The QUIC text carries the code, connection id, stream id, connect error and detail. The TCP
    // text carries only the connect error.
    if (use_quic_)
        setLastError(rc, quic_format, rc, static_cast<unsigned long long>(getConnectionID()),
                     context_.request.StreamId(), connect_error,
                     context_.delegate.detail().c_str());
    else
        setLastError(rc, tcp_format, connect_error);
}

bool CZVSyncNetClientWrapperWQuic::connect(const char* address, int port, int timeout_ms) {
    // closed_ is set by close and never cleared here, so a closed object cannot connect again.
    if (closed_)
        return false;
    context_.request.Connect(kQuicServiceHost, address, port, kQuicAltPort);
    // The poll count is timeout_ms / 20. For example, 1000 ms gives 50 polls, about one second,
    // while a timeout under 20 ms does not wait at all.
    for (int polls = 0; polls < timeout_ms / kPollMs; polls++) {
        if (context_.request.IsConnected() || context_.delegate.finished())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    int rc = getRtmpErrorCode();
    connected_ = context_.request.IsConnected() && !context_.delegate.finished();
    if (!connected_ || rc) {
        SC_LOG(LOG_ERROR, SC_TAG_ERROR,
               "connect failed: connection %" PRIu64 " stream %u error %d detail %s",
               getConnectionID(), context_.request.StreamId(), context_.delegate.connectionError(),
               context_.delegate.detail().c_str());
        storeFailure("Q通道连接失败 返回码[%d] 通道ID[%llu] 流ID[%u] 错误码[%d] 信息[%s]",
                     "tcp通道连接失败 错误码[%d] ", rc ? rc : -1);
        // The text keeps rc, but the code is then overwritten with -1.
        last_error_ = -1;
        connected_ = false;
        return false;
    }
    SC_LOG(LOG_INFO, SC_TAG_INFO, "connect done is_0rtt: %d ,is_conn_reuse: %d",
           context_.request.Is0Rtt(), context_.request.IsConnReuse());
    return true;
}

int CZVSyncNetClientWrapperWQuic::recv(char* buffer, int length, bool when_disconnected) {
    (void)when_disconnected;
    int rc = getRtmpErrorCode();
    if (rc) {
        storeFailure("Q通道接收失败 返回码[%d] 通道ID[%llu] 流ID[%u] 错误码[%d] 信息[%s]",
                     "tcp通道接收失败 错误码[%d] ", rc);
        return rc;
    }
    // Waits while nothing is buffered and no error shows. If nothing arrives within about 2 s, the
    // read below returns 0 rather than a timeout code.
    for (int polls = 0; polls < kRecvPolls && context_.delegate.buffered() == 0; polls++) {
        if (getRtmpErrorCode())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return static_cast<int>(context_.delegate.read(buffer, static_cast<size_t>(length)));
}

int CZVSyncNetClientWrapperWQuic::send(const char* data, int length, bool when_disconnected) {
    (void)when_disconnected;
    int rc = getRtmpErrorCode();
    if (rc) {
        storeFailure("Q通道发送失败 返回码[%d] 通道ID[%llu] 流ID[%u] 错误码[%d] 信息[%s]",
                     "tcp通道发送失败 错误码[%d] ", rc);
        return rc;
    }
    // The whole length is reported as sent once the data is handed to the request.
    context_.request.SendRequest(data, length);
    return length;
}

bool CZVSyncNetClientWrapperWQuic::close() {
    // Only the first call cancels and waits; later calls return false.
    if (closed_)
        return false;
    closed_ = true;
    SC_LOG(LOG_INFO, SC_TAG_INFO, "CloseConn begin isConnected: %d", connected_);
    connected_ = false;
    context_.request.CancelRequest();
    int tries = 0;
    while (!context_.delegate.finished() && tries < kClosePolls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kClosePollMs));
        tries++;
    }
    SC_LOG(LOG_INFO, SC_TAG_INFO, "CloseConn done: is_over: %d ,tryCount: %d",
           context_.delegate.finished(), tries);
    return true;
}

bool CZVSyncNetClientWrapperWQuic::setSendTimeout(int ms) {
    // Only stores the value (-1 keeps the old one) and reports success; nothing is applied to the
    // request.
    if (ms != -1)
        send_timeout_ms_ = ms;
    return true;
}

bool CZVSyncNetClientWrapperWQuic::setRecvTimeout(int ms) {
    if (ms != -1)
        recv_timeout_ms_ = ms;
    return true;
}

uint64_t CZVSyncNetClientWrapperWQuic::getConnectionID() {
    return context_.request.ConnectionId();
}

void CZVSyncNetClientWrapperWQuic::getConnectionStats(std::string* text) {
    // Refreshes the stats before formatting rtt, retransmissions and lost packets.
    context_.request.UpdateWnetStates(&context_.stats);
    char buf[2048];
    std::snprintf(buf, sizeof(buf), "{ rttUs: %llu ,reTrans: %llu ,packLost: %llu }",
                  static_cast<unsigned long long>(context_.stats.rtt_us),
                  static_cast<unsigned long long>(context_.stats.retransmissions),
                  static_cast<unsigned long long>(context_.stats.packets_lost));
    if (text)
        *text = buf;
}
