/* The host pipes: the capture pipe's reader thread and its commands, and
 * the state codes written to the host. */
#include "flv_capture_pipe.h"
#include "flv_capture_log.h"

#include <raop_server.h>
#include <rtmpsvr.h>
#include <winobj_mapping.h>
#include <winobj_pipe.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* The process-wide values of the one source. */
struct flv_capture_context *flv_capture_instance;
pthread_mutex_t flv_capture_instance_mutex = PTHREAD_MUTEX_INITIALIZER;
bool rtmp_server_started;
bool capture_pipe_ready;
struct pipe_server flv_capture_pipe;

void pipe_build_name(char *buf, const char *tail)
{
	snprintf(buf, PIPE_NAME_SIZE, "%s%s", PIPE_NAME_PREFIX, tail);
}

static bool append_message(struct pipe_server *server, const uint8_t *bytes,
			   uint32_t length)
{
	uint32_t need = server->message_length + length;
	if (need > server->message_capacity) {
		uint8_t *grown = realloc(server->message, need);
		if (!grown)
			return false;
		server->message = grown;
		server->message_capacity = need;
	}
	memcpy(server->message + server->message_length, bytes, length);
	server->message_length = need;
	return true;
}

static void *pipe_server_readThread(void *arg)
{
	struct pipe_server *server = arg;
	pthread_setname_np(pthread_self(), "flv_capture_pipe");

	/* One host connection per pipe lifetime, as the host expects. */
	int rc = winobj_pipe_accept(server->pipe, WINOBJ_PIPE_FOREVER);
	while (!rc) {
		uint8_t buf[PIPE_READ_SIZE];
		size_t length = 0;
		rc = winobj_pipe_read(server->pipe, buf, sizeof(buf), &length,
				      WINOBJ_PIPE_FOREVER);
		if (rc == EMSGSIZE) {
			/* One oversized command is refused; the link stays. */
			FLV_LOG(LOG_ERROR,
				"[FLV-CAPTURE] pipe command longer than %d "
				"bytes ignored",
				PIPE_READ_SIZE);
			rc = 0;
			continue;
		}
		if (rc)
			break;
		if (!append_message(server, buf, (uint32_t)length))
			break;
		server->handler(server->handler_context, server->message,
				server->message_length);
		server->message_length = 0;
	}
	server->handler(server->handler_context, NULL, 0);
	return NULL;
}

bool pipe_server_create(struct pipe_server *server, const char *tail,
			void (*handler)(void *context, const uint8_t *message,
					uint32_t length),
			void *handler_context)
{
	char name[PIPE_NAME_SIZE];
	server->handler = handler;
	server->handler_context = handler_context;
	pipe_build_name(name, tail);
	int rc = winobj_pipe_create(name, &server->pipe);
	if (rc) {
		/* Taken most often by another host of the same user: both
		 * must not share the folder. */
		char folder[256] = "?";
		winobj_folder(folder, sizeof(folder));
		FLV_LOG(LOG_ERROR,
			"[FLV-CAPTURE] pipe create in %s: %s (WINOBJ_DIR "
			"sets the named-object folder)",
			folder, strerror(rc));
		goto fail;
	}
	if (pthread_create(&server->thread, NULL, pipe_server_readThread,
			   server) != 0)
		goto fail;
	server->thread_started = true;
	return true;
fail:
	pipe_server_close(server);
	return false;
}

void pipe_server_close(struct pipe_server *server)
{
	if (server->thread_started) {
		winobj_pipe_cancel(server->pipe);
		pthread_join(server->thread, NULL);
	}
	winobj_pipe_close(server->pipe);
	free(server->message);
	memset(server, 0, sizeof(*server));
}

bool pipe_client_open(winobj_pipe **handle, const char *tail)
{
	char name[PIPE_NAME_SIZE];
	pipe_build_name(name, tail);
	*handle = NULL;
	int rc = winobj_pipe_open(name, handle);
	if (rc) {
		char folder[256] = "?";
		winobj_folder(folder, sizeof(folder));
		FLV_LOG(LOG_DEBUG, "[FLV-CAPTURE] pipe open in %s: %s", folder,
			strerror(rc));
		*handle = NULL;
		return false;
	}
	return true;
}

/* A host that does not read must not stall a decode thread: a full pipe
 * drops the code, as a host that is gone does. */
static void write_code(struct flv_capture_context *ctx, int32_t code)
{
	if (!ctx->phone_pipe)
		return;
	uint8_t bytes[4] = {(uint8_t)code, (uint8_t)(code >> 8),
			    (uint8_t)(code >> 16), (uint8_t)(code >> 24)};
	winobj_pipe_write(ctx->phone_pipe, bytes, sizeof(bytes), 0);
}

/* With state_mutex held. Once the destroy has begun only its 6 follows:
 * a picture still on its way writes nothing after the 5. */
static void write_state_locked(struct flv_capture_context *ctx, int32_t code)
{
	if (ctx->closing && code != FLV_CAPTURE_STATE_DESTROYED)
		return;
	if (code != ctx->last_state) {
		ctx->last_state = code;
		write_code(ctx, code);
	}
}

void flv_capture_write_state(struct flv_capture_context *ctx, int32_t code)
{
	pthread_mutex_lock(&ctx->state_mutex);
	write_state_locked(ctx, code);
	pthread_mutex_unlock(&ctx->state_mutex);
}

void flv_capture_write_closing(struct flv_capture_context *ctx)
{
	pthread_mutex_lock(&ctx->state_mutex);
	write_state_locked(ctx, FLV_CAPTURE_STATE_DEACTIVATED);
	ctx->closing = true;
	pthread_mutex_unlock(&ctx->state_mutex);
}

void flv_capture_write_landscape(struct flv_capture_context *ctx)
{
	pthread_mutex_lock(&ctx->state_mutex);
	/* The picture wrote its 2 before it was converted; a 5 written
	 * meanwhile (the source hidden) is followed by a 2 again, as for the
	 * next picture, so that the host never reads 3 right after 5. */
	write_state_locked(ctx, FLV_CAPTURE_STATE_PICTURES);
	if (!ctx->closing)
		write_code(ctx, FLV_CAPTURE_STATE_LANDSCAPE);
	pthread_mutex_unlock(&ctx->state_mutex);
}

void flv_capture_write_stream_picture(struct flv_capture_context *ctx)
{
	pthread_mutex_lock(&ctx->state_mutex);
	write_state_locked(ctx, FLV_CAPTURE_STATE_PICTURES);
	ctx->stream_showed_picture = true;
	pthread_mutex_unlock(&ctx->state_mutex);
}

void flv_capture_write_stream_end(struct flv_capture_context *ctx)
{
	pthread_mutex_lock(&ctx->state_mutex);
	/* a connection that closes without a picture (a port scan, bytes
	 * that are no RTMP) ended no stream the host saw */
	if (ctx->stream_showed_picture)
		write_state_locked(ctx, FLV_CAPTURE_STATE_NO_PICTURE);
	ctx->stream_showed_picture = false;
	pthread_mutex_unlock(&ctx->state_mutex);
}

static int32_t read_le32(const uint8_t *p)
{
	return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 |
			 (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

static const uint8_t airplay_hw_addr[6] = {1, 2, 3, 4, 5, 6};

static void set_mode(int32_t value, const uint8_t *message, uint32_t length)
{
	const char *address = NULL;
	if (value != 1) {
		if (length <= FLV_CAPTURE_ADDRESS_OFFSET ||
		    !memchr(message + FLV_CAPTURE_ADDRESS_OFFSET, 0,
			    length - FLV_CAPTURE_ADDRESS_OFFSET))
			return;
		address = (const char *)message + FLV_CAPTURE_ADDRESS_OFFSET;
	}
	/* Destroy clears the instance under this lock before it frees the
	 * receiver, so the receiver is never used after it is gone. */
	pthread_mutex_lock(&flv_capture_instance_mutex);
	struct flv_capture_context *ctx = flv_capture_instance;
	if (ctx) {
		if (value == 1) {
			raop_server_start(ctx->receiver, "pavok_pc",
					  airplay_hw_addr,
					  sizeof(airplay_hw_addr));
		} else {
			setRtmpInitiativeConnectPhoneIpAdd(address);
			raop_server_stop(ctx->receiver);
		}
	}
	pthread_mutex_unlock(&flv_capture_instance_mutex);
}

void flv_capture_onPipeCommand(void *context, const uint8_t *message,
			       uint32_t length)
{
	(void)context;
	if (!message || length < 8)
		return;
	int32_t command = read_le32(message);
	int32_t value = read_le32(message + 4);
	switch (command) {
	case FLV_CAPTURE_CMD_SET_PORT:
		setRtmpInitiativeConnectPort(value);
		break;
	case FLV_CAPTURE_CMD_SET_MODE:
		set_mode(value, message, length);
		break;
	default:
		break;
	}
}
