/*
 * The capture plug-in's RTMP server: phones publish their screen and sound
 * to it, either by connecting (an Android phone whose local port is
 * reversed over USB arrives on loopback) or over a connection that the
 * server itself keeps opening to a given address and port and on which it
 * greets the phone application first. Connections are served side by side
 * until one of them publishes; that one is then served alone: a "publish"
 * starts an audio and a video decode thread whose frames go to the media
 * callbacks. One server per process.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The plug-in exports these by name. */
#define RTMPSVR_EXPORT __attribute__((visibility("default")))

struct AVFrame;

/* (callback data, decoded frame or null, presentation time in ms). A null
 * picture on the video callback means that the picture stream ended. */
typedef void (*FlvMediaCallback)(void *data, struct AVFrame *frame,
				 int64_t pts_ms);

RTMPSVR_EXPORT int initRtmpSvr(void);
RTMPSVR_EXPORT int releaseRtmpSvr(void);
/* 0 when listening; a port of 0 or less reuses the last one (1935 at
 * first and after stopSvr). */
RTMPSVR_EXPORT int startRtmpSvr(int port);
RTMPSVR_EXPORT int stopSvr(void);
RTMPSVR_EXPORT void setFlvMediaCallback(FlvMediaCallback video_callback,
					void *video_context,
					FlvMediaCallback audio_callback,
					void *audio_context);
RTMPSVR_EXPORT void setRtmpInitiativeConnectPhoneIpAdd(const char *address);
RTMPSVR_EXPORT void setRtmpInitiativeConnectPort(int port);

/* ---- settings -------------------------------------------------------- */

#define RTMPSVR_TOKEN_LENGTH 17
/* Stands in until the host sets the token the phone application expects. */
#define RTMPSVR_DEFAULT_GREETING_TOKEN "PAVOK-PHONE-TOKEN"
#define RTMPSVR_DEFAULT_IDLE_TIMEOUT_MS 30000
#define RTMPSVR_DEFAULT_GREETING_TIMEOUT_MS 2000
#define RTMPSVR_DEFAULT_HANDSHAKE_TIMEOUT_MS 10000
#define RTMPSVR_DEFAULT_FIRST_COMMAND_TIMEOUT_MS 10000
#define RTMPSVR_DEFAULT_QUEUE_MAX_BYTES (32 * 1024 * 1024)
#define RTMPSVR_DEFAULT_QUEUE_MAX_PACKETS 2048
#define RTMPSVR_DEFAULT_MAX_PENDING 32
#define RTMPSVR_DEFAULT_MAX_PENDING_PER_ADDRESS 8
/* The most a setting may ask for: each pending connection has a thread. */
#define RTMPSVR_MAX_PENDING_LIMIT 256

struct rtmp_server_settings {
	/* Sent to the phone framed as "====%s====" and looked for in its
	 * answer: exactly 17 printable characters. */
	char greeting_token[RTMPSVR_TOKEN_LENGTH + 1];
	/* Off: the server listens on 127.0.0.1 only (USB-reversed phones
	 * arrive there); on: on every interface. */
	bool listen_all_interfaces;
	/* A served connection silent this long is ended. */
	int idle_timeout_ms;
	/* The phone application must answer the greeting within this time. */
	int greeting_timeout_ms;
	/* Each byte restarts the idle time-out: so that a client trickling
	 * bytes cannot hold a thread and a descriptor for long, a connection
	 * must finish its handshake within this time of being taken up, and
	 * send its first command whole within the next. */
	int handshake_timeout_ms;
	int first_command_timeout_ms;
	/* Accepted connections that have not begun to publish ("pending"),
	 * each on a thread of its own: at most this many in all, and at most
	 * max_pending_per_address from one address. A new connection beyond
	 * either cap makes room by dropping the least promising pending one
	 * (rtmpsvr_crowd.c), so that a crowd cannot keep a phone out.
	 * They take effect at the next start. */
	int max_pending;
	int max_pending_per_address;
	/* Per media queue; messages beyond either cap are dropped. */
	size_t queue_max_bytes;
	int queue_max_packets;
};

void rtmp_server_default_settings(struct rtmp_server_settings *settings);
/* Takes effect for the next connection (the listening address at the next
 * start). False, and nothing changes, when a value is out of range. */
bool rtmp_server_apply_settings(const struct rtmp_server_settings *settings);
void rtmp_server_get_settings(struct rtmp_server_settings *settings);

/* 1 (the default after initRtmpSvr): pictures travel as whole messages in
 * the packet queue; 0: as an FLV byte stream that FFmpeg's demuxer reads. */
void rtmp_server_set_video_decode_mode(int mode);

#ifdef __cplusplus
}
#endif
