/* The C interface of the peer-connection library: the only symbols the
 * shared library exports.
 *
 * A host registers its five callbacks, creates one session per media stream
 * with createRtcpeer and calls startRtcpeer on a thread of its own. That call
 * asks the host for the answer to the session's offer (ExchangeSdpFunc),
 * opens a UDP socket and runs the receive loop on the calling thread until
 * the host calls stopRtcpeer from another thread or the connection fails.
 * Every callback except StopStreamFunc runs on that thread.
 *
 * A handle is freed exactly once: by startRtcpeer when its loop ends (result
 * 0), or by stopRtcpeer when no loop runs (never started, or startRtcpeer
 * returned 2, 3, 5 or 6). stopRtcpeer on a handle that is already freed does
 * nothing; a host must still not use a handle after startRtcpeer returned 0
 * (its address may be reused by a later session). */
#ifndef RTCPEER_API_H
#define RTCPEER_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTCPEER_API __attribute__((visibility("default")))

/* One received media unit, passed by value to DataCallback. The bytes belong
 * to the library and are freed when the callback returns. */
typedef struct MediaDataInfo {
    int32_t media_kind; /* 0 a video access unit (Annex B), 1 an audio payload */
    const uint8_t* data;
    int32_t length;
    /* The millisecond time mapped from the RTP timestamp once the session
     * holds the stream's sender report, else the RTP timestamp. */
    uint64_t timestamp;
    uint32_t ssrc;
} MediaDataInfo;

/* The records the two status exports fill. Bytes marked "not written" keep
 * what the host put there. Loss figures are hundredths of a percent, bit
 * rates bit/s, the RTT ms. */
#pragma pack(push, 4)
typedef struct RemoteAudioTrackStatus {
    uint32_t origin_ssrc; /* the peer's SSRC of the track */
    int32_t rtt;
    uint64_t window_bit_rate;
    uint64_t report_bit_rate;
    uint8_t not_written1[4];
    uint8_t frame_rate;
    uint8_t not_written2[3];
    uint32_t receive_loss;
    uint32_t report_loss;
    uint32_t received_packets;
    uint32_t frames;
    uint32_t lost_packets;
} RemoteAudioTrackStatus;

typedef struct RemoteVideoTrackStatus {
    uint32_t origin_ssrc;
    int32_t rtt;
    uint64_t window_bit_rate;
    uint64_t report_bit_rate;
    uint8_t frame_rate;
    uint8_t not_written[3];
    uint32_t receive_loss;
    uint32_t report_loss;
    uint32_t received_packets;
    uint32_t frames;
    uint32_t lost_packets;
    uint32_t idr_count;
    uint32_t key_frame_requests;
    uint32_t frozen_count;
} RemoteVideoTrackStatus;
#pragma pack(pop)

/* The host writes the answer (NUL-terminated, at most 10,239 characters)
 * into the 10,240-byte answer buffer, which is all zero on entry. */
typedef void (*ExchangeSdpFunc)(int32_t id, const char* offer, char* answer);
typedef void (*LogFunc)(int32_t level, const char* text);
typedef void (*StopStreamFunc)(int32_t id);
/* status: 1 connected, 2 ICE or DTLS failure or ICE time-out, 3 connection
 * closed, 4 remote video track, 5 remote audio track. */
typedef void (*StatusCallback)(int32_t id, int32_t status);
typedef void (*DataCallback)(int32_t id, MediaDataInfo info);

/* Callbacks are process-wide; all five must be registered before a session
 * is created. */
RTCPEER_API void registerRtcpeerExchangeSdpFunc(ExchangeSdpFunc func);
RTCPEER_API void registerRtcpeerLogFunc(LogFunc func);
RTCPEER_API void registerRtcpeerStopStreamFunc(StopStreamFunc func);
RTCPEER_API void registerRtcpeerStatusCallback(StatusCallback func);
RTCPEER_API void registerRtcpeerDataCallback(DataCallback func);

/* A session handle, or null with *err set: 1 a callback is not registered,
 * 2 stream_id is null, 4 the session could not be made. *err is left as it
 * was on success. log_level is the process-wide threshold (0..5). */
RTCPEER_API void* createRtcpeer(int32_t id, const char* stream_id, int32_t log_level, int32_t* err);
/* Runs the session: 0 when its loop ended (the handle is freed), 2 for a
 * null or unknown handle, 3 when the answer is empty, unterminated or
 * refused, 5 when no UDP socket can be made, 6 when waiting on the socket
 * failed. */
RTCPEER_API int32_t startRtcpeer(void* handle);
/* Calls StopStreamFunc, then ends the loop within one turn or frees a handle
 * whose loop does not run. Later callbacks of the session carry id 0. */
RTCPEER_API void stopRtcpeer(void* handle);

/* The remote codecs as last reported; zeros before any remote track; a null
 * or unknown handle leaves the outputs untouched. */
RTCPEER_API void getRtcpeerAudioCodeInfo(void* handle, int32_t* sample_rate, int32_t* channels);
RTCPEER_API void getRtcpeerVideoCodeInfo(void* handle, int32_t* codec_type);

/* 0 with *out filled, or -1 (out untouched) for a null or unknown handle, a
 * null out, or before the remote track was reported. */
RTCPEER_API int32_t webrtcGetRemoteAudioTrackStatus(void* handle, RemoteAudioTrackStatus* out);
RTCPEER_API int32_t webrtcGetRemoteVideoTrackStatus(void* handle, RemoteVideoTrackStatus* out);

#ifdef __cplusplus
}
#endif

#endif /* RTCPEER_API_H */
