/*
 * Receives the mirror stream. Create parses the phone's address and builds a cipher, set_stream_id
 * finishes keying before any start, and start opens a TCP listener and a UDP timing socket and
 * launches two threads. The mirror thread accepts one connection from the phone's address at a
 * time and reads fixed-size headers and their payloads. It keeps the latest SPS/PPS as a
 * start-code block, decrypts each video payload and hands it to video_process, with the block
 * prefixed to NAL type 5 frames. The time thread sends one request, records the reply's transmit
 * time and pauses three seconds before the next. running and joined, under run_lock, order start,
 * stop and free; stop_signal, under time_lock, cuts the pause short.
 */
#include "raop_rtp_mirror.h"

#include "mirror_cipher.h"
#include "mirror_payload.h"
#include "netutils.h"
#include "raop_rtp.h"
#include "timeutils.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* SPS and PPS together stay below this, or the codec block is kept. */
#define MIRROR_CODEC_MAX 102400

/* joined is 1 whenever no thread exists to be joined. So start requires running 0 and joined 1,
   stop requires running 1 and joined 0, and both flags change only under run_lock. */
struct raop_rtp_mirror {
	raop_logger_t *logger;
	raop_callbacks_t callbacks;
	mirror_cipher_t *cipher;
	struct sockaddr_storage remote_saddr;
	socklen_t remote_saddr_len;
	/* Read by both threads through is_running. Clearing it makes the mirror thread leave within
	   about one 5 ms poll, and the time thread after its current pause. */
	int running;
	int joined;
	pthread_t thread_mirror;
	pthread_t thread_time;
	pthread_mutex_t run_lock;
	pthread_mutex_t time_lock;
	pthread_cond_t time_cond;
	/* Set by stop under time_lock to wake time_pause early, and cleared again once both threads
	   are joined. */
	int stop_signal;
	int mirror_data_sock; /* TCP listener */
	int mirror_timing_sock;
	uint16_t mirror_data_lport;
	uint16_t mirror_timing_rport;
	uint16_t mirror_timing_lport;
	/* The limit handle_packet checks each header against; create sets it to
	   RAOP_MIRROR_MAX_PAYLOAD. */
	uint32_t max_payload;

	/* the mirror thread's own */
	uint8_t *codec_block; /* 00 00 00 01 SPS 00 00 00 01 PPS */
	/* Stays 0 until a codec packet is kept, and handle_video drops every frame while it is 0. */
	size_t codec_block_len;
	/* Copied from the last codec header into every frame handed on. */
	int32_t width_source, height_source;
};

raop_rtp_mirror_t *raop_rtp_mirror_create(raop_logger_t *logger,
					  const raop_callbacks_t *callbacks,
					  const uint8_t *remote, int remote_len,
					  const uint8_t aes_key[16],
					  const uint8_t shared_secret[32],
					  uint16_t timing_rport)
{
	/* The callbacks are copied into the struct, so the caller's struct need not outlive this call.
	   Both sockets start at -1, so close_sockets and stop skip them until start opens them. */
	raop_rtp_mirror_t *mirror = calloc(1, sizeof(*mirror));

	if (!mirror)
		return NULL;
	mirror->logger = logger;
	mirror->callbacks = *callbacks;
	mirror->mirror_timing_rport = timing_rport;
	mirror->mirror_data_sock = mirror->mirror_timing_sock = -1;
	mirror->joined = 1;
	mirror->max_payload = RAOP_MIRROR_MAX_PAYLOAD;
	mirror->cipher = mirror_cipher_create(logger, aes_key, shared_secret);
	/* The locks are initialized only after both the cipher and the address succeed, so this
	   failure path has no lock to destroy. */
	if (!mirror->cipher ||
	    raop_rtp_parse_remote(logger, remote, remote_len,
				  &mirror->remote_saddr,
				  &mirror->remote_saddr_len) < 0) {
		mirror_cipher_free(mirror->cipher);
		free(mirror);
		return NULL;
	}
	pthread_mutex_init(&mirror->run_lock, NULL);
	pthread_mutex_init(&mirror->time_lock, NULL);
	pthread_cond_init(&mirror->time_cond, NULL);
	return mirror;
}

void raop_rtp_mirror_set_stream_id(raop_rtp_mirror_t *mirror,
				   uint64_t stream_connection_id)
{
	/* The running mirror thread owns the cipher: a stream is keyed
	 * once, before it starts. */
	pthread_mutex_lock(&mirror->run_lock);
	/* A call made while the threads exist is ignored without notice. */
	if (mirror->joined)
		mirror_cipher_set_stream(mirror->cipher, stream_connection_id);
	pthread_mutex_unlock(&mirror->run_lock);
}

static int is_running(raop_rtp_mirror_t *mirror)
{
	pthread_mutex_lock(&mirror->run_lock);
	int running = mirror->running;
	pthread_mutex_unlock(&mirror->run_lock);
	return running;
}

/* 1 when fd is readable within 5 ms, 0 when not, -1 on error. */
static int wait_readable(int fd)
{
	struct pollfd p = {.fd = fd, .events = POLLIN};
	int ret = poll(&p, 1, 5);
	/* An interrupted poll counts as a timeout, so callers simply poll again. */
	if (ret < 0 && errno == EINTR)
		return 0;
	return ret;
}

enum read_result { READ_OK, READ_CLOSED, READ_ERROR, READ_STOPPED };

/* Reads exactly len bytes; a stop is noticed between waits, so a phone
 * that stalls mid-packet does not hold up the receiver's stop. */
static enum read_result read_exact(raop_rtp_mirror_t *mirror, int fd,
				   uint8_t *buf, size_t len)
{
	size_t got = 0;
	while (got < len) {
		if (!is_running(mirror))
			return READ_STOPPED;
		int ready = wait_readable(fd);
		if (ready < 0)
			return READ_ERROR;
		if (ready == 0)
			continue;
		/* Asks only for what is still missing, so a short recv just loops. For example, with len
		   128 and 100 bytes already in, the next recv asks for 28. */
		ssize_t n = recv(fd, buf + got, len - got, 0);
		if (n == 0)
			return READ_CLOSED;
		if (n < 0) {
			if (errno == EINTR || errno == EAGAIN)
				continue;
			return READ_ERROR;
		}
		got += (size_t)n;
	}
	return READ_OK;
}

/* Reads and forgets len bytes. */
static enum read_result skip_bytes(raop_rtp_mirror_t *mirror, int fd,
				   size_t len)
{
	/* Drains in 4096-byte chunks, so an unknown packet of any size needs no allocation. For
	   example, 10000 bytes are read as 4096, 4096 and 1808. */
	uint8_t scratch[4096];
	while (len > 0) {
		size_t n = len < sizeof(scratch) ? len : sizeof(scratch);
		enum read_result r = read_exact(mirror, fd, scratch, n);
		if (r != READ_OK)
			return r;
		len -= n;
	}
	return READ_OK;
}

/* What the thread does after a packet. */
enum packet_result {
	PACKET_NEXT,       /* read the next header */
	PACKET_DROP_PEER,  /* close this connection, accept the next */
	PACKET_END_THREAD, /* leave the loop */
};

/* A closed peer only drops the connection, so the listener can accept the phone again. A recv
   error or a stop ends the thread. */
static enum packet_result read_failure(raop_rtp_mirror_t *mirror,
				       enum read_result r)
{
	switch (r) {
	case READ_CLOSED:
		raop_logger_log(mirror->logger, RAOP_LOG_INFO,
				"TCP socket closed");
		return PACKET_DROP_PEER;
	case READ_ERROR:
		raop_logger_log(mirror->logger, RAOP_LOG_INFO, "Error in recv");
		return PACKET_END_THREAD;
	default:
		return PACKET_END_THREAD;
	}
}

/* Allocates and reads a packet's payload; on PACKET_NEXT *out holds it. */
static enum packet_result read_payload(raop_rtp_mirror_t *mirror, int fd,
				       const mirror_header_t *h,
				       const char *no_memory, uint8_t **out)
{
	/* At least one byte is allocated, so a zero-size payload still has a buffer to read into and
	   free. */
	uint8_t *payload = malloc(h->payload_size ? h->payload_size : 1);
	if (!payload) {
		raop_logger_log(mirror->logger, RAOP_LOG_DEBUG, "%s",
				no_memory);
		return PACKET_END_THREAD;
	}
	enum read_result r = read_exact(mirror, fd, payload, h->payload_size);
	if (r != READ_OK) {
		free(payload);
		return read_failure(mirror, r);
	}
	*out = payload;
	return PACKET_NEXT;
}

/* The payload is either freed here or handed on in the frame. After video_process the frame's
   buffer is not freed in this file. */
static enum packet_result handle_video(raop_rtp_mirror_t *mirror, int fd,
				       const mirror_header_t *h)
{
	uint8_t *payload;
	enum packet_result read = read_payload(
		mirror, fd, h, "malloc payload_in error", &payload);
	if (read != PACKET_NEXT)
		return read;
	/* Every payload goes through the cipher, also one dropped after:
	 * the keystream runs on across payloads. */
	mirror_cipher_decrypt(mirror->cipher, payload, payload,
			      h->payload_size);
	if (mirror_payload_to_annexb(payload, h->payload_size) != 0) {
		raop_logger_log(mirror->logger, RAOP_LOG_WARNING,
				"malformed video payload of %u bytes dropped",
				h->payload_size);
		free(payload);
		return PACKET_NEXT;
	}
	/* A frame that arrives before any codec block has still been decrypted above, which keeps the
	   keystream in step, but it is discarded. */
	if (!mirror->codec_block_len) {
		free(payload);
		return PACKET_NEXT;
	}

	/* nal_type is the low five bits of byte 4, which is the H.264 NAL unit type field when a
	   four-byte start code comes first. */
	mirror_frame_t frame = {
		.nal_type = payload[4] & 0x1f,
		.data = payload,
		.data_len = (int32_t)h->payload_size,
		.pts = h->pts,
		.width = mirror->width_source,
		.height = mirror->height_source,
	};
	/* Type 5 (an H.264 IDR picture) gets the SPS/PPS block in front of it. For example, a 30-byte
	   block and a 5000-byte payload give a 5030-byte frame in a new buffer. */
	if (frame.nal_type == 5) {
		size_t total = mirror->codec_block_len + h->payload_size;
		uint8_t *out = malloc(total);
		if (!out) {
			raop_logger_log(mirror->logger, RAOP_LOG_DEBUG,
					"malloc payload_out error");
			free(payload);
			return PACKET_END_THREAD;
		}
		memcpy(out, mirror->codec_block, mirror->codec_block_len);
		memcpy(out + mirror->codec_block_len, payload, h->payload_size);
		free(payload);
		frame.data = out;
		frame.data_len = (int32_t)total;
	}
	mirror->callbacks.video_process(mirror->callbacks.context, &frame);
	return PACKET_NEXT;
}

static enum packet_result handle_codec(raop_rtp_mirror_t *mirror, int fd,
				       const mirror_header_t *h)
{
	/* Width and height are stored before the payload is read. They therefore change even when the
	   codec payload is then rejected or its read fails. */
	mirror->width_source = (int32_t)h->width_source;
	mirror->height_source = (int32_t)h->height_source;
	raop_logger_log(mirror->logger, RAOP_LOG_DEBUG,
			"width_source = %f height_source = %f width = %f "
			"height = %f",
			h->width_source, h->height_source, h->width, h->height);
	uint8_t *payload;
	enum packet_result read =
		read_payload(mirror, fd, h, "malloc payload error", &payload);
	if (read != PACKET_NEXT)
		return read;
	mirror_codec_t codec;
	if (mirror_codec_parse(payload, h->payload_size, &codec) != 0) {
		raop_logger_log(mirror->logger, RAOP_LOG_WARNING,
				"malformed codec packet of %u bytes dropped",
				h->payload_size);
		free(payload);
		return PACKET_NEXT;
	}
	raop_logger_log(mirror->logger, RAOP_LOG_DEBUG, "lengthofSPS = %d",
			codec.sps_len);
	raop_logger_log(mirror->logger, RAOP_LOG_DEBUG, "lengthofPPS = %d",
			codec.pps_len);
	if (codec.sps_len + codec.pps_len < MIRROR_CODEC_MAX) {
		/* The two four-byte start codes add 8 bytes; for example, an SPS of 20 and a PPS of 4 give
		   a 32-byte block. */
		size_t len = (size_t)codec.sps_len + codec.pps_len + 8;
		uint8_t *block = malloc(len);
		if (!block) {
			raop_logger_log(mirror->logger, RAOP_LOG_DEBUG,
					"malloc sps_pps error");
			free(payload);
			return PACKET_END_THREAD;
		}
		static const uint8_t start[4] = {0, 0, 0, 1};
		memcpy(block, start, 4);
		memcpy(block + 4, codec.sps, codec.sps_len);
		memcpy(block + 4 + codec.sps_len, start, 4);
		memcpy(block + 8 + codec.sps_len, codec.pps, codec.pps_len);
		/* The old block is freed only once the new one is built, so a failed malloc leaves the
		   previous block in place. */
		free(mirror->codec_block);
		mirror->codec_block = block;
		mirror->codec_block_len = len;
	}
	free(payload);
	return PACKET_NEXT;
}

/* The size limit is checked before anything is allocated. Types other than video and codec have
   their payloads read and discarded, so the next read starts on a header. */
static enum packet_result handle_packet(raop_rtp_mirror_t *mirror, int fd,
					const uint8_t *header)
{
	mirror_header_t h;
	mirror_header_parse(header, &h);
	/* All video payloads share one keystream: one that cannot be taken
	 * in would leave every later one undecryptable, so the connection
	 * ends. */
	if (h.payload_size > mirror->max_payload) {
		raop_logger_log(mirror->logger, RAOP_LOG_ERR,
				"mirror payload of %u bytes over the limit of "
				"%u: connection closed",
				h.payload_size, mirror->max_payload);
		return PACKET_DROP_PEER;
	}
	switch (h.type) {
	case MIRROR_PACKET_VIDEO:
		return handle_video(mirror, fd, &h);
	case MIRROR_PACKET_CODEC:
		return handle_codec(mirror, fd, &h);
	default:
		if (h.payload_size > 0) {
			enum read_result r =
				skip_bytes(mirror, fd, h.payload_size);
			if (r != READ_OK)
				return read_failure(mirror, r);
		}
		return PACKET_NEXT;
	}
}

/* Only the phone that set the stream up may connect: a stranger that came
 * first would otherwise hold the stream's only connection. */
static int from_phone(const raop_rtp_mirror_t *mirror,
		      const struct sockaddr_storage *from, socklen_t from_len)
{
	/* Only IPv4 addresses are compared, and ports are ignored; any peer that is not IPv4 is
	   refused. */
	const struct sockaddr_in *a = (const struct sockaddr_in *)from;
	const struct sockaddr_in *b =
		(const struct sockaddr_in *)&mirror->remote_saddr;
	return from_len >= (socklen_t)sizeof(*a) && a->sin_family == AF_INET &&
	       b->sin_family == AF_INET &&
	       a->sin_addr.s_addr == b->sin_addr.s_addr;
}

/* A single loop serves both sockets: while client is -1 it polls the listener and accepts,
   otherwise it polls the client. have counts header bytes already read, so a partial four-byte
   start survives a 5 ms poll timeout. */
static void *raop_rtp_mirror_thread(void *arg)
{
	raop_rtp_mirror_t *mirror = arg;
	uint8_t header[MIRROR_HEADER_SIZE] = {0};
	size_t have = 0;
	int client = -1;

	while (is_running(mirror)) {
		int ready = wait_readable(
			client >= 0 ? client : mirror->mirror_data_sock);
		if (ready == 0)
			continue;
		if (ready < 0) {
			raop_logger_log(mirror->logger, RAOP_LOG_INFO,
					"Error in select");
			break;
		}
		if (client < 0) {
			struct sockaddr_storage addr;
			socklen_t len = sizeof(addr);
			raop_logger_log(mirror->logger, RAOP_LOG_INFO,
					"Accepting client");
			client = accept(mirror->mirror_data_sock,
					(struct sockaddr *)&addr, &len);
			if (client < 0 &&
			    (errno == EINTR || errno == ECONNABORTED))
				continue;
			if (client < 0) {
				raop_logger_log(mirror->logger, RAOP_LOG_INFO,
						"Error in accept %d %s", errno,
						strerror(errno));
				break;
			}
			if (!from_phone(mirror, &addr, len)) {
				raop_logger_log(
					mirror->logger, RAOP_LOG_WARNING,
					"Mirror connection from another address than the phone's refused");
				close(client);
				client = -1;
				continue;
			}
			/* Each new connection starts with an empty header. */
			have = 0;
			continue;
		}

		enum packet_result result = PACKET_NEXT;
		if (have < 4) {
			/* The first four bytes are read with plain recv rather than read_exact, so an HTTP
			   request line can be told apart from a binary header. */
			ssize_t n = recv(client, header + have, 4 - have, 0);
			if (n <= 0) {
				result = read_failure(mirror,
						      n == 0 ? READ_CLOSED
							     : READ_ERROR);
			} else {
				have += (size_t)n;
				if (have < 4)
					continue;
				/* Only the four bytes read so far are dropped before reading resumes. */
				if (!memcmp(header, "POST", 4) ||
				    !memcmp(header, "GET", 3)) {
					raop_logger_log(mirror->logger,
							RAOP_LOG_DEBUG,
							"handle http data");
					have = 0;
					continue;
				}
				enum read_result r =
					read_exact(mirror, client, header + 4,
						   MIRROR_HEADER_SIZE - 4);
				result = r == READ_OK
						 ? handle_packet(mirror, client,
								 header)
						 : read_failure(mirror, r);
				have = 0;
			}
		}
		/* Dropping the peer sends the loop back to accepting; the listener stays open. */
		if (result == PACKET_DROP_PEER) {
			close(client);
			client = -1;
			have = 0;
		} else if (result == PACKET_END_THREAD) {
			break;
		}
	}
	if (client >= 0)
		close(client);
	raop_logger_log(mirror->logger, RAOP_LOG_INFO,
			"Exiting TCP raop_rtp_mirror_thread thread");
	return NULL;
}

static void send_time_request(raop_rtp_mirror_t *mirror, uint64_t start_us,
			      uint64_t received_us)
{
	/* The timestamp at offset 40 is the time elapsed since the thread began plus the last transmit
	   time from the phone. The copy of the address gets the timing port from create, so
	   remote_saddr itself is unchanged. */
	uint8_t request[48] = {0x23};
	struct sockaddr_storage to = mirror->remote_saddr;

	ntp_timestamp_write(request, 40,
			    clock_now_us() - start_us + received_us);
	((struct sockaddr_in *)&to)->sin_port =
		htons(mirror->mirror_timing_rport);
	sendto(mirror->mirror_timing_sock, request, sizeof(request), 0,
	       (struct sockaddr *)&to, mirror->remote_saddr_len);
}

/* Waits up to ms, or until stop. */
static void time_pause(raop_rtp_mirror_t *mirror, int ms)
{
	/* The deadline is absolute on CLOCK_REALTIME, the clock pthread_cond_timedwait uses with
	   default attributes; for example, 3000 ms adds 3 s and 0 ns. */
	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += ms / 1000;
	deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
	if (deadline.tv_nsec >= 1000000000L) {
		deadline.tv_sec++;
		deadline.tv_nsec -= 1000000000L;
	}
	pthread_mutex_lock(&mirror->time_lock);
	/* A wakeup without stop_signal waits again for the same deadline. A timeout or an error ends
	   the wait. */
	while (!mirror->stop_signal &&
	       pthread_cond_timedwait(&mirror->time_cond, &mirror->time_lock,
				      &deadline) == 0) {
	}
	pthread_mutex_unlock(&mirror->time_lock);
}

static void *raop_rtp_mirror_thread_time(void *arg)
{
	raop_rtp_mirror_t *mirror = arg;
	uint64_t start_us = clock_now_us();
	uint64_t received_us = 0;
	/* At most one request is outstanding. sent is cleared only after a datagram arrives and the
	   pause ends, so while no reply comes, no further request goes out. */
	int sent = 0;

	while (is_running(mirror)) {
		if (!sent) {
			send_time_request(mirror, start_us, received_us);
			sent = 1;
		}
		int ready = wait_readable(mirror->mirror_timing_sock);
		if (ready < 0)
			break;
		if (ready == 0)
			continue;
		uint8_t reply[128];
		ssize_t n = recv(mirror->mirror_timing_sock, reply,
				 sizeof(reply), 0);
		/* Only a whole reply carries a transmit time. */
		if (n >= 48)
			received_us = ntp_timestamp_to_us(reply, 40);
		time_pause(mirror, 3000);
		sent = 0;
	}
	raop_logger_log(mirror->logger, RAOP_LOG_INFO,
			"Exiting UDP raop_rtp_mirror_thread_time thread");
	return NULL;
}

/* Leaves both descriptors at -1, so a second call closes nothing. */
static void close_sockets(raop_rtp_mirror_t *mirror)
{
	if (mirror->mirror_data_sock >= 0)
		close(mirror->mirror_data_sock);
	if (mirror->mirror_timing_sock >= 0)
		close(mirror->mirror_timing_sock);
	mirror->mirror_data_sock = mirror->mirror_timing_sock = -1;
}

void raop_rtp_mirror_start(raop_rtp_mirror_t *mirror, int use_udp,
			   uint16_t *timing_lport, uint16_t *data_lport)
{
	(void)use_udp;
	/* The whole start runs under run_lock. use_udp has no effect, and the ports are written only
	   once both threads run. */
	pthread_mutex_lock(&mirror->run_lock);
	if (mirror->running || !mirror->joined) {
		pthread_mutex_unlock(&mirror->run_lock);
		return;
	}
	uint16_t dport = 0, tport = 0;
	mirror->mirror_data_sock = net_open_bound_socket(&dport, 0, 0);
	mirror->mirror_timing_sock = net_open_bound_socket(&tport, 0, 1);
	if (mirror->mirror_data_sock < 0 || mirror->mirror_timing_sock < 0 ||
	    listen(mirror->mirror_data_sock, 1) < 0) {
		close_sockets(mirror);
		raop_logger_log(mirror->logger, RAOP_LOG_INFO,
				"Initializing sockets failed");
		pthread_mutex_unlock(&mirror->run_lock);
		return;
	}
	mirror->running = 1;
	mirror->joined = 0;
	if (pthread_create(&mirror->thread_mirror, NULL, raop_rtp_mirror_thread,
			   mirror) != 0) {
		mirror->running = 0;
		mirror->joined = 1;
		close_sockets(mirror);
		raop_logger_log(mirror->logger, RAOP_LOG_INFO,
				"Initializing sockets failed");
		pthread_mutex_unlock(&mirror->run_lock);
		return;
	}
	/* Here the mirror thread is already running. It is joined with run_lock released, because it
	   takes that lock in is_running. */
	if (pthread_create(&mirror->thread_time, NULL,
			   raop_rtp_mirror_thread_time, mirror) != 0) {
		mirror->running = 0;
		pthread_mutex_unlock(&mirror->run_lock);
		pthread_join(mirror->thread_mirror, NULL);
		pthread_mutex_lock(&mirror->run_lock);
		mirror->joined = 1;
		close_sockets(mirror);
		raop_logger_log(mirror->logger, RAOP_LOG_INFO,
				"Initializing sockets failed");
		pthread_mutex_unlock(&mirror->run_lock);
		return;
	}
	mirror->mirror_data_lport = dport;
	mirror->mirror_timing_lport = tport;
	if (timing_lport)
		*timing_lport = tport;
	if (data_lport)
		*data_lport = dport;
	pthread_mutex_unlock(&mirror->run_lock);
}

void raop_rtp_mirror_stop(raop_rtp_mirror_t *mirror)
{
	pthread_mutex_lock(&mirror->run_lock);
	if (!mirror->running || mirror->joined) {
		pthread_mutex_unlock(&mirror->run_lock);
		return;
	}
	mirror->running = 0;
	/* The lock is released before joining, because both threads take run_lock in is_running. */
	pthread_mutex_unlock(&mirror->run_lock);

	/* The mirror thread is joined before stop_signal is set. The broadcast then cuts short a
	   time_pause that could otherwise last up to three seconds. */
	pthread_join(mirror->thread_mirror, NULL);
	if (mirror->mirror_data_sock >= 0)
		close(mirror->mirror_data_sock);
	mirror->mirror_data_sock = -1;
	pthread_mutex_lock(&mirror->time_lock);
	mirror->stop_signal = 1;
	pthread_cond_broadcast(&mirror->time_cond);
	pthread_mutex_unlock(&mirror->time_lock);
	pthread_join(mirror->thread_time, NULL);
	close_sockets(mirror);

	pthread_mutex_lock(&mirror->run_lock);
	/* joined is set only after both joins, so raop_rtp_mirror_is_running reports true for the
	   whole stop. */
	mirror->joined = 1;
	pthread_mutex_unlock(&mirror->run_lock);
	/* A later start runs the time exchange again. */
	pthread_mutex_lock(&mirror->time_lock);
	mirror->stop_signal = 0;
	pthread_mutex_unlock(&mirror->time_lock);
}

int raop_rtp_mirror_is_running(raop_rtp_mirror_t *mirror)
{
	pthread_mutex_lock(&mirror->run_lock);
	/* Also true after running has been cleared but before joined is set, so a stop still in
	   progress counts as running. */
	int running = mirror->running || !mirror->joined;
	pthread_mutex_unlock(&mirror->run_lock);
	return running;
}

void raop_rtp_mirror_free(raop_rtp_mirror_t *mirror)
{
	if (!mirror)
		return;
	/* Stops first, so no thread touches the object while it is torn down. video_destroy is called
	   on every free of a non-NULL object, and the struct is wiped before it is released. */
	raop_rtp_mirror_stop(mirror);
	pthread_mutex_destroy(&mirror->run_lock);
	pthread_mutex_destroy(&mirror->time_lock);
	pthread_cond_destroy(&mirror->time_cond);
	mirror_cipher_free(mirror->cipher);
	mirror->callbacks.video_destroy(mirror->callbacks.context);
	free(mirror->codec_block);
	explicit_bzero(mirror, sizeof(*mirror));
	free(mirror);
}
