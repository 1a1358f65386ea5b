// The handle functions: each forwards to the wrapper's operation.
#include "stream_client.h"

#include <new>
#include <string>

#include "CZVSyncNetClientWrapper.h"
#include "CZVSyncNetClientWrapperWQuic.h"

namespace {

// One string per thread: the pointer GetLastErrorText returns stays valid until that same thread
// calls it again.
thread_local std::string g_error_text;

CZVSyncNetClientWrapper* wrapper_of(const StreamClientHandle* h) {
    return h ? h->wrapper : nullptr;
}

}  // namespace

// Any kind other than STREAM_CLIENT_TCP gets the QUIC wrapper. If the wrapper cannot be allocated,
// the handle is still returned with a null wrapper, and every function below then falls back: 0
// for the boolean ones, STREAM_CLIENT_ERROR for send and receive, 0xffff for binding.
StreamClientHandle* StreamClient_Create(int kind) {
    auto* h = new (std::nothrow) StreamClientHandle{nullptr, kind};
    if (!h)
        return nullptr;
    if (kind != STREAM_CLIENT_TCP)
        h->wrapper = new (std::nothrow) CZVSyncNetClientWrapperWQuic(true, false);
    else
        h->wrapper = new (std::nothrow) CZVSyncNetClientWrapperNoQuic(false, false);
    return h;
}

void StreamClient_Destroy(StreamClientHandle** handle) {
    // A null pointer or an already cleared handle returns at once, so destroying twice is
    // harmless.
    if (!handle || !*handle)
        return;
    // Deleted through the base pointer; the QUIC wrapper's destructor is declared override, so the
    // base destructor is virtual and the derived one runs. Deleting a null wrapper does nothing.
    delete (*handle)->wrapper;
    delete *handle;
    *handle = nullptr;
}

int StreamClient_Kind(const StreamClientHandle* h) {
    return h ? h->kind : -1;
}

int StreamClient_Connect(StreamClientHandle* h, const char* address, int port, int timeout_ms) {
    auto* w = wrapper_of(h);
    // The && turns the wrapper's bool into 1 or 0 and skips the call when there is no wrapper.
    return w && w->connect(address, port, timeout_ms);
}

int StreamClient_IsConnected(StreamClientHandle* h) {
    auto* w = wrapper_of(h);
    return w && w->isConnected();
}

int StreamClient_Close(StreamClientHandle* h) {
    auto* w = wrapper_of(h);
    return w && w->close();
}

int StreamClient_Send(StreamClientHandle* h, const char* data, int length, int when_disconnected) {
    auto* w = wrapper_of(h);
    // Any nonzero flag from C becomes true.
    return w ? w->send(data, length, when_disconnected != 0) : STREAM_CLIENT_ERROR;
}

int StreamClient_Recv(StreamClientHandle* h, char* buffer, int length, int when_disconnected) {
    auto* w = wrapper_of(h);
    return w ? w->recv(buffer, length, when_disconnected != 0) : STREAM_CLIENT_ERROR;
}

int StreamClient_SetSendTimeout(StreamClientHandle* h, int ms) {
    auto* w = wrapper_of(h);
    return w && w->setSendTimeout(ms);
}

int StreamClient_SetRecvTimeout(StreamClientHandle* h, int ms) {
    auto* w = wrapper_of(h);
    return w && w->setRecvTimeout(ms);
}

uint16_t StreamClient_CreateSocketAndBind(StreamClientHandle* h, int port) {
    auto* w = wrapper_of(h);
    return w ? w->createSocketAndBind(port) : 0xffff;
}

int StreamClient_WaitForConnect(StreamClientHandle* h, int timeout_ms) {
    auto* w = wrapper_of(h);
    return w && w->waitForConnect(timeout_ms);
}

int StreamClient_GetLastError(StreamClientHandle* h) {
    auto* w = wrapper_of(h);
    return w ? w->getLastError() : 0;
}

const char* StreamClient_GetLastErrorText(StreamClientHandle* h) {
    // Cleared first, so a handle without a wrapper yields an empty string rather than the previous
    // text.
    g_error_text.clear();
    if (auto* w = wrapper_of(h))
        w->getLastError(nullptr, &g_error_text);
    return g_error_text.c_str();
}

uint64_t StreamClient_GetConnectionID(StreamClientHandle* h) {
    auto* w = wrapper_of(h);
    return w ? w->getConnectionID() : 0;
}

void StreamClient_ReportStatisticInfo(StreamClientHandle* h) {
    if (auto* w = wrapper_of(h))
        w->reportStatisticInfo();
}

int StreamClient_IsUseQuic(StreamClientHandle* h) {
    auto* w = wrapper_of(h);
    return w && w->isUseQuic();
}

int StreamClient_NewSocket(StreamClientHandle* h, int family) {
    auto* w = wrapper_of(h);
    return w && w->newSocket(family);
}

int StreamClient_MakeBlocking(StreamClientHandle* h) {
    auto* w = wrapper_of(h);
    return w && w->makeBlocking();
}

int StreamClient_MakeNonblocking(StreamClientHandle* h) {
    auto* w = wrapper_of(h);
    return w && w->makeNonblocking();
}

const char* StreamClient_GetVersion(StreamClientHandle* h) {
    auto* w = wrapper_of(h);
    // A literal, so the returned pointer never dangles.
    return w ? w->getVersion() : "unknown_version";
}
