// What the connection half and the chunk half of the RTMP client share
// inside the library.
#pragma once

#include "network/librtmp/rtmp.h"

// Says nothing once the connection is cancelled: a stopping owner wants no
// more events.
void rtmp_raise(RTMP* r, int code, const char* text);
// A failure with the stream client's text; while the connection is coming
// up, followed by what the URL parser found wrong with the URL, if anything:
// "URL[No application or playpath in URL!]".
void rtmp_raise_failure(RTMP* r, int code, const char* text);
// True, after a log line naming `step`, when the connection was cancelled
// or its deadline passed: the caller gives the step up.
bool rtmp_step_refused(RTMP* r, const char* step);
void rtmp_add_call(RTMP* r, RTMPStr name, int txn);
// 1 when the command ended the stream, 0 otherwise.
int rtmp_handle_invoke(RTMP* r, const char* body, uint32_t size);
// True for "onMetaData".
bool rtmp_handle_metadata(RTMP* r, const char* body, uint32_t size);
bool rtmp_tunnel_open(RTMP* r);
void rtmp_tunnel_close(RTMP* r);
int RTMPSockBuf_Fill(RTMP* r);
