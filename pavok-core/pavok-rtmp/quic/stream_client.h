/*
 * Stream-client handles: a synchronous client connection over TCP or over
 * the QUIC transport library, which the RTMP library's socket buffer can
 * use in place of a plain socket. Plain functions over a handle, exported
 * by the capture plug-in.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STREAM_CLIENT_API __attribute__((visibility("default")))

#define STREAM_CLIENT_TCP 0
#define STREAM_CLIENT_QUIC 1

/* Results of send and recv below 0. */
#define STREAM_CLIENT_ERROR -1
#define STREAM_CLIENT_AGAIN -2   /* interrupted: try again */
#define STREAM_CLIENT_TIMEOUT -3 /* would block / time-out */
#define STREAM_CLIENT_RESET -4   /* broken pipe or reset: the link is gone */

/* A class in C++; C sees only the name. */
#ifdef __cplusplus
class CZVSyncNetClientWrapper;
#else
typedef struct CZVSyncNetClientWrapper CZVSyncNetClientWrapper;
#endif

typedef struct StreamClientHandle {
    CZVSyncNetClientWrapper* wrapper; /* null when none could be made */
    int32_t kind;                     /* 0 TCP, otherwise QUIC */
} StreamClientHandle;

STREAM_CLIENT_API StreamClientHandle* StreamClient_Create(int kind);
/* Deletes the wrapper, frees the handle and clears the pointer. */
STREAM_CLIENT_API void StreamClient_Destroy(StreamClientHandle** handle);
STREAM_CLIENT_API int StreamClient_Kind(const StreamClientHandle* h);

STREAM_CLIENT_API int StreamClient_Connect(StreamClientHandle* h, const char* address, int port,
                                           int timeout_ms);
STREAM_CLIENT_API int StreamClient_IsConnected(StreamClientHandle* h);
STREAM_CLIENT_API int StreamClient_Close(StreamClientHandle* h);
STREAM_CLIENT_API int StreamClient_Send(StreamClientHandle* h, const char* data, int length,
                                        int when_disconnected);
STREAM_CLIENT_API int StreamClient_Recv(StreamClientHandle* h, char* buffer, int length,
                                        int when_disconnected);
/* -1: the stored value. */
STREAM_CLIENT_API int StreamClient_SetSendTimeout(StreamClientHandle* h, int ms);
STREAM_CLIENT_API int StreamClient_SetRecvTimeout(StreamClientHandle* h, int ms);
STREAM_CLIENT_API uint16_t StreamClient_CreateSocketAndBind(StreamClientHandle* h, int port);
STREAM_CLIENT_API int StreamClient_WaitForConnect(StreamClientHandle* h, int timeout_ms);
STREAM_CLIENT_API int StreamClient_GetLastError(StreamClientHandle* h);
/* The stored error text (empty when none); valid until the next call. */
STREAM_CLIENT_API const char* StreamClient_GetLastErrorText(StreamClientHandle* h);
STREAM_CLIENT_API uint64_t StreamClient_GetConnectionID(StreamClientHandle* h);
STREAM_CLIENT_API void StreamClient_ReportStatisticInfo(StreamClientHandle* h);
STREAM_CLIENT_API int StreamClient_IsUseQuic(StreamClientHandle* h);
STREAM_CLIENT_API int StreamClient_NewSocket(StreamClientHandle* h, int family);
STREAM_CLIENT_API int StreamClient_MakeBlocking(StreamClientHandle* h);
STREAM_CLIENT_API int StreamClient_MakeNonblocking(StreamClientHandle* h);
STREAM_CLIENT_API const char* StreamClient_GetVersion(StreamClientHandle* h);

/* The 17-character token of the greeting that waitForConnect sends (the
 * same as the server's reverse connection; the server sets it). */
void stream_client_set_greeting_token(const char* token);

#ifdef __cplusplus
}
#endif
