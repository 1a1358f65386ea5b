/*
 * The server's settings: what the host applies and every connection reads
 * when it starts, and how pictures travel to their decode thread. A
 * setting out of range is refused whole.
 */
#include <ctype.h>
#include <pthread.h>
#include <stdatomic.h>
#include <string.h>

#include "rtmpsvr_server.h"
#include "stream_client.h"

/* The mutex guards `settings`: apply and get each copy the whole struct under it, so a reader
   never sees part of one set and part of another. */
static pthread_mutex_t settings_mutex = PTHREAD_MUTEX_INITIALIZER;
/* Starts out with the same defaults that rtmp_server_default_settings writes, so a get before any
   apply returns them. */
static struct rtmp_server_settings settings = {
	.greeting_token = RTMPSVR_DEFAULT_GREETING_TOKEN,
	.listen_all_interfaces = false,
	.idle_timeout_ms = RTMPSVR_DEFAULT_IDLE_TIMEOUT_MS,
	.greeting_timeout_ms = RTMPSVR_DEFAULT_GREETING_TIMEOUT_MS,
	.handshake_timeout_ms = RTMPSVR_DEFAULT_HANDSHAKE_TIMEOUT_MS,
	.first_command_timeout_ms = RTMPSVR_DEFAULT_FIRST_COMMAND_TIMEOUT_MS,
	.queue_max_bytes = RTMPSVR_DEFAULT_QUEUE_MAX_BYTES,
	.queue_max_packets = RTMPSVR_DEFAULT_QUEUE_MAX_PACKETS,
	.max_pending = RTMPSVR_DEFAULT_MAX_PENDING,
	.max_pending_per_address = RTMPSVR_DEFAULT_MAX_PENDING_PER_ADDRESS,
};

/* Read and written atomically without the mutex; it only ever holds 1 or 0, because the setter
   turns any nonzero mode into 1. */
static atomic_int video_decode_mode = 1;

void rtmp_server_default_settings(struct rtmp_server_settings *s)
{
	/* Zeroing first also clears every byte of the token buffer after the RTMPSVR_TOKEN_LENGTH
	   copied below, so the token ends up NUL-terminated. */
	memset(s, 0, sizeof(*s));
	memcpy(s->greeting_token, RTMPSVR_DEFAULT_GREETING_TOKEN,
	       RTMPSVR_TOKEN_LENGTH);
	s->listen_all_interfaces = false;
	s->idle_timeout_ms = RTMPSVR_DEFAULT_IDLE_TIMEOUT_MS;
	s->greeting_timeout_ms = RTMPSVR_DEFAULT_GREETING_TIMEOUT_MS;
	s->handshake_timeout_ms = RTMPSVR_DEFAULT_HANDSHAKE_TIMEOUT_MS;
	s->first_command_timeout_ms = RTMPSVR_DEFAULT_FIRST_COMMAND_TIMEOUT_MS;
	s->queue_max_bytes = RTMPSVR_DEFAULT_QUEUE_MAX_BYTES;
	s->queue_max_packets = RTMPSVR_DEFAULT_QUEUE_MAX_PACKETS;
	s->max_pending = RTMPSVR_DEFAULT_MAX_PENDING;
	s->max_pending_per_address = RTMPSVR_DEFAULT_MAX_PENDING_PER_ADDRESS;
}

static bool token_valid(const char *token)
{
	/* The bound of RTMPSVR_TOKEN_LENGTH + 1 makes an over-long token report that length and fail
	   without reading past it; a shorter one also fails, so only the exact length passes. */
	size_t n = strnlen(token, RTMPSVR_TOKEN_LENGTH + 1);
	if (n != RTMPSVR_TOKEN_LENGTH)
		return false;
	for (size_t i = 0; i < n; i++) {
		/* The cast keeps bytes above 127 from reaching isprint as negative values, which is
		   undefined. */
		if (!isprint((unsigned char)token[i]))
			return false;
	}
	return true;
}

bool rtmp_server_apply_settings(const struct rtmp_server_settings *s)
{
	/* Every check runs before the lock is taken, so a refused set leaves the current settings as
	   they were; for example, max_pending 4 with max_pending_per_address 5 is refused. */
	if (!token_valid(s->greeting_token) || s->idle_timeout_ms < 1 ||
	    s->greeting_timeout_ms < 1 || s->handshake_timeout_ms < 1 ||
	    s->first_command_timeout_ms < 1 || s->queue_max_bytes < 1 ||
	    s->queue_max_packets < 1 || s->max_pending < 1 ||
	    s->max_pending > RTMPSVR_MAX_PENDING_LIMIT ||
	    s->max_pending_per_address < 1 ||
	    s->max_pending_per_address > s->max_pending) {
		RTMP_LOG(RTMP_LOGERROR, "server settings refused");
		return false;
	}
	pthread_mutex_lock(&settings_mutex);
	settings = *s;
	settings.greeting_token[RTMPSVR_TOKEN_LENGTH] = '\0';
	/* the stream client greets with the same token */
	stream_client_set_greeting_token(settings.greeting_token);
	pthread_mutex_unlock(&settings_mutex);
	return true;
}

void rtmp_server_get_settings(struct rtmp_server_settings *s)
{
	/* The copy is made under the lock, so the caller gets one consistent snapshot. */
	pthread_mutex_lock(&settings_mutex);
	*s = settings;
	pthread_mutex_unlock(&settings_mutex);
}

void rtmp_server_set_video_decode_mode(int mode)
{
	atomic_store(&video_decode_mode, mode ? 1 : 0);
}

int rtmpsvr_video_decode_mode(void)
{
	return atomic_load(&video_decode_mode);
}
