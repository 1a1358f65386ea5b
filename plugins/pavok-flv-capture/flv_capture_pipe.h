/*
 * The host's two pipes: the capture pipe (this plug-in's server end; the
 * host sends commands on it) and the phone-stream pipe (the host's server
 * end; this plug-in writes its state codes there).
 */
#pragma once

#include "flv_capture_context.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Tails after the "\\.\pipe\" prefix; the full names are the bytes the host
 * uses (the 0x0C byte in the capture pipe's name is part of it). */
#define PIPE_NAME_PREFIX "\\\\.\\pipe\\"
#define PIPE_NAME_FLV_CAPTURE "\\.pipe\x0clv_capture_pipe"
#define PIPE_NAME_PHONE_STREAM "\\.pipephone_stream_pipe"
#define PIPE_NAME_SIZE 512
/* One read of the capture pipe; a longer command is refused. */
#define PIPE_READ_SIZE 1024

enum flv_capture_pipe_command_code {
	FLV_CAPTURE_CMD_SET_PORT = 1,
	FLV_CAPTURE_CMD_SET_MODE = 3,
};

/* What the host writes on the capture pipe, little-endian; the address
 * text of command 3 starts at address_offset and ends with a NUL inside
 * the message. */
struct flv_capture_pipe_command {
	int32_t command;
	int32_t value;
	int32_t unused;
};
#ifdef __cplusplus
static_assert(sizeof(struct flv_capture_pipe_command) == 12,
	      "command header is 12 bytes on the wire");
#else
_Static_assert(sizeof(struct flv_capture_pipe_command) == 12,
	       "command header is 12 bytes on the wire");
#endif
#define FLV_CAPTURE_ADDRESS_OFFSET 12

enum flv_capture_state {
	FLV_CAPTURE_STATE_INITIAL = 0,
	FLV_CAPTURE_STATE_PICTURES = 2,
	FLV_CAPTURE_STATE_LANDSCAPE = 3,
	FLV_CAPTURE_STATE_NO_PICTURE = 4,
	FLV_CAPTURE_STATE_DEACTIVATED = 5,
	FLV_CAPTURE_STATE_DESTROYED = 6,
};

/* The full name, "\\.\pipe\" and the tail, into a PIPE_NAME_SIZE buffer. */
void pipe_build_name(char *buf, const char *tail);

bool pipe_server_create(struct pipe_server *server, const char *tail,
			void (*handler)(void *context, const uint8_t *message,
					uint32_t length),
			void *handler_context);
/* Stops the reader and releases everything; zero-fills the record;
 * harmless on a zero-filled record. */
void pipe_server_close(struct pipe_server *server);
bool pipe_client_open(winobj_pipe **handle, const char *tail);

/* The codes keep one rule: after 5 only 2 (a picture handed over again)
 * or 6 follow, and once the destroy has written its 5 only 6. */

/* A code through last_state (a repeat is not written again). */
void flv_capture_write_state(struct flv_capture_context *ctx, int32_t code);
/* The destroy's 5; nothing but 6 is written after it. */
void flv_capture_write_closing(struct flv_capture_context *ctx);
/* 3 for the first landscape picture, after its 2 (written again when a 5
 * came between). */
void flv_capture_write_landscape(struct flv_capture_context *ctx);
/* A picture of the RTMP road: 2, and its stream counts as shown. */
void flv_capture_write_stream_picture(struct flv_capture_context *ctx);
/* The RTMP road's picture stream ended: 4, only for a stream that showed a
 * picture. */
void flv_capture_write_stream_end(struct flv_capture_context *ctx);

void flv_capture_onPipeCommand(void *context, const uint8_t *message,
			       uint32_t length);

#ifdef __cplusplus
}
#endif
