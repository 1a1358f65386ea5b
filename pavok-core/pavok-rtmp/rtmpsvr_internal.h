/*
 * What the server shares with its decode threads: the media queues of the
 * served connection, the header flags of the FLV readers, the sound clock
 * and the media callbacks.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "media_queue.h"
#include "rtmpsvr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct rtmpsvr_media {
	struct flv_queue audio_queue;
	struct flv_queue video_queue; /* byte-stream mode only */
	struct packet_queue packet_queue;
	/* the FLV file header was handed to the demuxer */
	media_flag audio_header_sent;
	media_flag video_header_sent;
};

/* The queues of the connection being served. */
struct rtmpsvr_media *rtmpsvr_served_media(void);

/* Sound clock: presentation time (ms) of the last decoded sound frame, -1
 * while none is known. */
int64_t rtmpsvr_audio_clock(void);
void rtmpsvr_set_audio_clock(int64_t ms);

/* Hand a frame to the installed callback, if any. The callbacks cannot be
 * swapped while one runs, so once setFlvMediaCallback has returned no
 * frame reaches the old ones. */
void rtmpsvr_deliver_video(struct AVFrame *frame, int64_t pts_ms);
void rtmpsvr_deliver_audio(struct AVFrame *frame, int64_t pts_ms);

/* FFmpeg custom readers over the audio and video byte queues: the first
 * read after "publish" hands out the FLV file header. AVERROR_EOF once the
 * queue is aborted. */
int flv_read_audio(void *opaque, uint8_t *dest, int want);
int flv_read_video(void *opaque, uint8_t *dest, int want);

/* True once the server (the decode threads' argument) is being stopped:
 * a thread that finishes a stream that ended gives up then. */
bool rtmpsvr_stopping(void *server);

/* Decode threads; the argument is the server (the queues are
 * module-wide). */
void *audioDecodeThread(void *server);
void *videoDecodeThread(void *server);
void *videoDecodeThread2(void *server);

#ifdef __cplusplus
}
#endif
