/*
 * Receives one audio stream over UDP. raop_rtp_start_audio opens three bound sockets and starts a
 * thread that waits on the control and data sockets. The thread feeds packets through the audio
 * buffer and hands decoded PCM frames, timed from the last sync, to audio_process. The RTSP side
 * never touches the thread's state directly: setters leave values under the mutex, and the thread
 * takes them between waits. Start needs the previous thread fully joined; stop clears running,
 * joins, then marks it joined, and destroy stops before freeing anything left pending.
 */
#include "raop_rtp.h"

#include "netutils.h"
#include "raop_audio_buffer.h"
#include "timeutils.h"

#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

/* Largest datagram read from the control and data sockets. */
#define RAOP_PACKET_LEN 32768
/* 1900 to 1970 in microseconds */
#define NTP_EPOCH_OFFSET_US (NTP_EPOCH_OFFSET * 1000000ull)

struct raop_rtp {
	raop_logger_t *logger;
	raop_callbacks_t callbacks;
	raop_audio_buffer_t *buffer;
	struct sockaddr_storage remote_saddr;
	socklen_t remote_saddr_len;
	/* running tells the thread to keep going; joined means no thread exists to join. running 0
	   with joined 0 means a stop is still waiting on its join. */
	int running;
	int joined;

	/* values waiting for the audio thread */
	float volume;
	int volume_changed;
	uint8_t *metadata;
	int metadata_len;
	uint8_t *coverart;
	int coverart_len;
	char *dacp_id;
	char *active_remote;
	uint32_t progress_start, progress_curr, progress_end;
	int progress_changed;
	int flush;

	pthread_t thread;
	pthread_mutex_t lock;
	uint16_t control_rport, timing_rport;
	int csock, tsock, dsock;
	uint16_t cport, tport, dport;

	/* the audio thread's own */
	struct sockaddr_storage control_saddr;
	socklen_t control_saddr_len;
	uint64_t sync_time;      /* microseconds since 1970 */
	uint32_t sync_timestamp; /* 0: no sync yet */
};

int raop_rtp_parse_remote(raop_logger_t *logger, const uint8_t *remote, int len,
			  struct sockaddr_storage *saddr, socklen_t *saddr_len)
{
	char text[16];

	if (len != 4)
		return -1;
	snprintf(text, sizeof(text), "%d.%d.%d.%d", remote[0], remote[1],
		 remote[2], remote[3]);
	raop_logger_log(logger, RAOP_LOG_DEBUG, "raop_rtp_parse_remote ip = %s",
			text);
	int n = net_parse_address(AF_INET, text, (struct sockaddr *)saddr,
				  sizeof(*saddr));
	if (n < 0)
		return -1;
	*saddr_len = (socklen_t)n;
	return 0;
}

raop_rtp_t *raop_rtp_init(raop_logger_t *logger,
			  const raop_callbacks_t *callbacks,
			  const uint8_t *remote, int remote_len,
			  const uint8_t aes_key[16], const uint8_t aes_iv[16],
			  const uint8_t shared_secret[32],
			  uint16_t timing_rport)
{
	raop_rtp_t *rtp = calloc(1, sizeof(*rtp));

	if (!rtp)
		return NULL;
	rtp->logger = logger;
	rtp->callbacks = *callbacks;
	rtp->timing_rport = timing_rport;
	rtp->buffer = raop_audio_buffer_create(logger, aes_key, aes_iv,
					       shared_secret);
	if (!rtp->buffer) {
		free(rtp);
		return NULL;
	}
	if (raop_rtp_parse_remote(logger, remote, remote_len,
				  &rtp->remote_saddr,
				  &rtp->remote_saddr_len) < 0 ||
	    pthread_mutex_init(&rtp->lock, NULL) != 0) {
		raop_audio_buffer_free(rtp->buffer);
		explicit_bzero(rtp, sizeof(*rtp));
		free(rtp);
		return NULL;
	}
	/* flush holds RAOP_RTP_NO_FLUSH whenever nothing is pending. joined = 1 says no thread exists
	   yet, and sockets at -1 are skipped by close_sockets. */
	rtp->flush = RAOP_RTP_NO_FLUSH;
	rtp->joined = 1;
	rtp->csock = rtp->tsock = rtp->dsock = -1;
	return rtp;
}

static void close_sockets(raop_rtp_t *rtp)
{
	int *socks[] = {&rtp->csock, &rtp->tsock, &rtp->dsock};
	for (size_t i = 0; i < 3; i++) {
		if (*socks[i] >= 0)
			close(*socks[i]);
		*socks[i] = -1;
	}
}

/* Same IPv4 address as the phone's (any port). */
static int from_phone(const raop_rtp_t *rtp,
		      const struct sockaddr_storage *from, socklen_t from_len)
{
	const struct sockaddr_in *a = (const struct sockaddr_in *)from;
	const struct sockaddr_in *b =
		(const struct sockaddr_in *)&rtp->remote_saddr;
	/* Both addresses must be AF_INET, and from_len must cover a whole sockaddr_in, before the
	   addresses are compared. */
	return from_len >= (socklen_t)sizeof(*a) && a->sin_family == AF_INET &&
	       b->sin_family == AF_INET &&
	       a->sin_addr.s_addr == b->sin_addr.s_addr;
}

/* Takes the values the RTSP side left and applies them; 1 when the thread
 * is to end. */
static int process_events(raop_rtp_t *rtp, void *handle)
{
	const raop_callbacks_t *cb = &rtp->callbacks;

	pthread_mutex_lock(&rtp->lock);
	if (!rtp->running) {
		pthread_mutex_unlock(&rtp->lock);
		return 1;
	}
	/* Every pending value is copied and cleared under the lock, and the pointers change owner
	   here. Callbacks then run outside the lock, and a setter called meanwhile leaves a new value
	   for the next round instead of freeing one in use. */
	int volume_changed = rtp->volume_changed;
	float volume = rtp->volume;
	int flush = rtp->flush;
	uint8_t *metadata = rtp->metadata, *coverart = rtp->coverart;
	int metadata_len = rtp->metadata_len, coverart_len = rtp->coverart_len;
	char *dacp_id = rtp->dacp_id, *active_remote = rtp->active_remote;
	int progress_changed = rtp->progress_changed;
	uint32_t start = rtp->progress_start, curr = rtp->progress_curr,
		 end = rtp->progress_end;
	rtp->volume_changed = 0;
	rtp->flush = RAOP_RTP_NO_FLUSH;
	rtp->metadata = rtp->coverart = NULL;
	rtp->dacp_id = rtp->active_remote = NULL;
	rtp->progress_changed = 0;
	pthread_mutex_unlock(&rtp->lock);

	if (volume_changed && cb->audio_set_volume)
		cb->audio_set_volume(cb->context, handle, volume);
	if (flush != RAOP_RTP_NO_FLUSH) {
		raop_audio_buffer_flush(rtp->buffer, flush);
		if (cb->audio_flush)
			cb->audio_flush(cb->context, handle);
	}
	if (metadata && cb->audio_set_metadata)
		cb->audio_set_metadata(cb->context, handle, metadata,
				       metadata_len);
	if (coverart && cb->audio_set_coverart)
		cb->audio_set_coverart(cb->context, handle, coverart,
				       coverart_len);
	if (dacp_id && active_remote && cb->audio_set_remote_ids)
		cb->audio_set_remote_ids(cb->context, dacp_id, active_remote);
	if (progress_changed && cb->audio_set_progress)
		cb->audio_set_progress(cb->context, handle, start, curr, end);
	/* The taken buffers are freed here whether or not a callback was set to receive them. */
	free(metadata);
	free(coverart);
	free(dacp_id);
	free(active_remote);
	return 0;
}

static void read_control(raop_rtp_t *rtp, uint8_t *packet)
{
	struct sockaddr_storage from;
	socklen_t from_len = sizeof(from);

	ssize_t n = recvfrom(rtp->csock, packet, RAOP_PACKET_LEN, 0,
			     (struct sockaddr *)&from, &from_len);
	/* A datagram shorter than 2 bytes has no type byte to read. */
	if (n < 2)
		return;
	/* Sync packets re-time the sound: only the phone may send them. */
	if (!from_phone(rtp, &from, from_len)) {
		raop_logger_log(rtp->logger, RAOP_LOG_DEBUG,
				"raop_rtp_thread_udp packet from another "
				"sender dropped");
		return;
	}
	rtp->control_saddr = from;
	rtp->control_saddr_len = from_len;
	int type = packet[1] & 0x7f;
	if (type == 0x56 && n > 4) {
		raop_audio_buffer_enqueue(rtp->buffer, packet + 4, (int)n - 4);
	} else if (type == 0x54 && n >= 16) {
		rtp->sync_time =
			ntp_timestamp_to_us(packet, 8) - NTP_EPOCH_OFFSET_US;
		/* Bytes 4 to 7 are read big-endian, so 00 00 01 00 gives 256. The NTP time at offset 8 is
		   moved from the 1900 epoch to 1970 to match sync_time. */
		rtp->sync_timestamp = (uint32_t)packet[4] << 24 |
				      (uint32_t)packet[5] << 16 |
				      (uint32_t)packet[6] << 8 | packet[7];
		raop_logger_log(rtp->logger, RAOP_LOG_DEBUG,
				"rtp csock raop_rtp->sync_time = %llu "
				"raop_rtp->sync_timestamp = %u",
				(unsigned long long)rtp->sync_time,
				rtp->sync_timestamp);
	} else {
		raop_logger_log(rtp->logger, RAOP_LOG_DEBUG,
				"raop_rtp_thread_udp unknown packet");
	}
}

static void read_data(raop_rtp_t *rtp, void *handle, uint8_t *packet)
{
	ssize_t n = recv(rtp->dsock, packet, RAOP_PACKET_LEN, 0);
	if (n < 12)
		return;
	raop_audio_buffer_enqueue(rtp->buffer, packet, (int)n);

	const int16_t *pcm;
	int length;
	uint32_t timestamp = 0;
	while ((pcm = raop_audio_buffer_dequeue(rtp->buffer, &length,
						&timestamp, 1))) {
		/* Frames with length -1 are skipped, and every frame is dropped until a sync packet has
		   set sync_timestamp. */
		if (length == -1 || rtp->sync_timestamp == 0)
			continue;
		/* A signed difference keeps wraparound working: timestamp 5 against a sync of 0xFFFFFFFB
		   gives a diff of 10. Frames at or before the sync point are dropped. */
		int32_t diff = (int32_t)(timestamp - rtp->sync_timestamp);
		if (diff <= 0)
			continue;
		/* pts adds diff at 44100 units per second to sync_time: a diff of 44100 adds 1,000,000 µs,
		   and a diff of 441 adds 10,000. sample_count halves RAOP_PCM_BYTES because the samples
		   are 16-bit. */
		audio_frame_t frame = {
			.samples = (int16_t *)pcm,
			.sample_count = RAOP_PCM_BYTES / 2,
			.pts = (uint64_t)diff * 1000000u / 44100u +
			       rtp->sync_time,
		};
		rtp->callbacks.audio_process(rtp->callbacks.context, handle,
					     &frame);
	}
}

static void *raop_rtp_thread_udp(void *arg)
{
	raop_rtp_t *rtp = arg;
	uint8_t packet[RAOP_PACKET_LEN];

	raop_logger_log(rtp->logger, RAOP_LOG_DEBUG, "raop_rtp_thread_udp");
	/* Sync is reset each time a thread starts, so a restarted stream waits for a fresh sync before
	   any frame is passed on. */
	rtp->sync_time = 0;
	rtp->sync_timestamp = 0;
	void *handle = rtp->callbacks.audio_init(rtp->callbacks.context);
	/* process_events returns 1 once running is cleared; this is how stop ends the loop. */
	while (!process_events(rtp, handle)) {
		fd_set fds;
		FD_ZERO(&fds);
		FD_SET(rtp->csock, &fds);
		FD_SET(rtp->dsock, &fds);
		int nfds =
			(rtp->csock > rtp->dsock ? rtp->csock : rtp->dsock) + 1;
		/* The 5 ms timeout bounds how long pending values and a stop request wait when no packets
		   arrive. */
		struct timeval tv = {.tv_sec = 0, .tv_usec = 5000};
		int ret = select(nfds, &fds, NULL, NULL, &tv);
		if (ret == 0)
			continue;
		if (ret < 0)
			break;
		if (FD_ISSET(rtp->csock, &fds))
			read_control(rtp, packet);
		if (FD_ISSET(rtp->dsock, &fds))
			read_data(rtp, handle, packet);
	}
	raop_logger_log(rtp->logger, RAOP_LOG_INFO,
			"Exiting UDP raop_rtp_thread_udp thread");
	rtp->callbacks.audio_destroy(rtp->callbacks.context, handle);
	return NULL;
}

void raop_rtp_start_audio(raop_rtp_t *rtp, int use_udp, uint16_t control_rport,
			  uint16_t *control_lport, uint16_t *timing_lport,
			  uint16_t *data_lport)
{
	(void)use_udp;
	raop_logger_log(rtp->logger, RAOP_LOG_INFO, "raop_rtp_start_audio");
	pthread_mutex_lock(&rtp->lock);
	/* Refuses while a thread runs or a stop has not finished joining; the port outputs are then
	   left untouched. */
	if (rtp->running || !rtp->joined) {
		pthread_mutex_unlock(&rtp->lock);
		return;
	}
	rtp->control_rport = control_rport;
	uint16_t cport = 0, tport = 0, dport = 0;
	/* Each socket is opened with its port variable starting at 0, and the values left there are
	   what the caller receives. */
	rtp->csock = net_open_bound_socket(&cport, 0, 1);
	rtp->tsock = net_open_bound_socket(&tport, 0, 1);
	rtp->dsock = net_open_bound_socket(&dport, 0, 1);
	if (rtp->csock < 0 || rtp->tsock < 0 || rtp->dsock < 0) {
		close_sockets(rtp);
		raop_logger_log(rtp->logger, RAOP_LOG_INFO,
				"Initializing sockets failed");
		pthread_mutex_unlock(&rtp->lock);
		return;
	}
	/* The lock is held through pthread_create, so the new thread's first process_events waits
	   until the ports are recorded. */
	rtp->running = 1;
	rtp->joined = 0;
	if (pthread_create(&rtp->thread, NULL, raop_rtp_thread_udp, rtp) != 0) {
		close_sockets(rtp);
		rtp->running = 0;
		rtp->joined = 1;
		raop_logger_log(rtp->logger, RAOP_LOG_INFO,
				"Initializing sockets failed");
		pthread_mutex_unlock(&rtp->lock);
		return;
	}
	rtp->cport = cport;
	rtp->tport = tport;
	rtp->dport = dport;
	*control_lport = cport;
	*timing_lport = tport;
	*data_lport = dport;
	pthread_mutex_unlock(&rtp->lock);
}

void raop_rtp_stop(raop_rtp_t *rtp)
{
	pthread_mutex_lock(&rtp->lock);
	/* Returns at once if no thread runs, or if another stop has already cleared running and is
	   joining. */
	if (!rtp->running || rtp->joined) {
		pthread_mutex_unlock(&rtp->lock);
		return;
	}
	rtp->running = 0;
	/* The lock is released before the join because the thread must take it in process_events to
	   see that running is cleared. */
	pthread_mutex_unlock(&rtp->lock);

	pthread_join(rtp->thread, NULL);
	/* Sockets are closed and the buffer flushed only after the join, once the thread no longer
	   uses them. */
	close_sockets(rtp);
	raop_audio_buffer_flush(rtp->buffer, -1);

	pthread_mutex_lock(&rtp->lock);
	/* joined is set last so start_audio cannot begin a new thread during this teardown; any
	   pending flush is dropped. */
	rtp->joined = 1;
	rtp->flush = RAOP_RTP_NO_FLUSH;
	pthread_mutex_unlock(&rtp->lock);
}

void raop_rtp_destroy(raop_rtp_t *rtp)
{
	if (!rtp)
		return;
	/* The thread is joined before anything it uses is freed; pending values it never took are
	   freed afterwards. */
	raop_rtp_stop(rtp);
	pthread_mutex_destroy(&rtp->lock);
	raop_audio_buffer_free(rtp->buffer);
	free(rtp->metadata);
	free(rtp->coverart);
	free(rtp->dacp_id);
	free(rtp->active_remote);
	explicit_bzero(rtp, sizeof(*rtp));
	free(rtp);
}

int raop_rtp_is_running(raop_rtp_t *rtp)
{
	pthread_mutex_lock(&rtp->lock);
	int running = rtp->running || !rtp->joined;
	pthread_mutex_unlock(&rtp->lock);
	return running;
}

void raop_rtp_set_volume(raop_rtp_t *rtp, float volume)
{
	/* Clamped to the range -144 to 0: 3 becomes 0, and -200 and NaN become -144. */
	if (volume > 0.0f)
		volume = 0.0f;
	else if (!(volume >= -144.0f)) /* also NaN */
		volume = -144.0f;
	pthread_mutex_lock(&rtp->lock);
	rtp->volume = volume;
	rtp->volume_changed = 1;
	pthread_mutex_unlock(&rtp->lock);
}

void raop_rtp_set_progress(raop_rtp_t *rtp, uint32_t start, uint32_t current,
			   uint32_t end)
{
	pthread_mutex_lock(&rtp->lock);
	rtp->progress_start = start;
	rtp->progress_curr = current;
	rtp->progress_end = end;
	rtp->progress_changed = 1;
	pthread_mutex_unlock(&rtp->lock);
}

static void replace_buffer(raop_rtp_t *rtp, uint8_t **slot, int *slot_len,
			   const void *data, int length)
{
	/* Empty data or a failed allocation keeps the pending value. The copy is made outside the
	   lock, and only the swap is locked, replacing any value the thread has not yet taken. */
	if (length <= 0)
		return;
	uint8_t *copy = malloc((size_t)length);
	if (!copy)
		return;
	memcpy(copy, data, (size_t)length);
	pthread_mutex_lock(&rtp->lock);
	free(*slot);
	*slot = copy;
	*slot_len = length;
	pthread_mutex_unlock(&rtp->lock);
}

void raop_rtp_set_metadata(raop_rtp_t *rtp, const void *data, int length)
{
	replace_buffer(rtp, &rtp->metadata, &rtp->metadata_len, data, length);
}

void raop_rtp_set_coverart(raop_rtp_t *rtp, const void *data, int length)
{
	replace_buffer(rtp, &rtp->coverart, &rtp->coverart_len, data, length);
}

void raop_rtp_set_remote_ids(raop_rtp_t *rtp, const char *dacp_id,
			     const char *active_remote)
{
	/* Both ids must be given and copied; on any failure neither pending id changes. */
	if (!dacp_id || !active_remote)
		return;
	char *a = strdup(dacp_id), *b = strdup(active_remote);
	if (!a || !b) {
		free(a);
		free(b);
		return;
	}
	pthread_mutex_lock(&rtp->lock);
	free(rtp->dacp_id);
	free(rtp->active_remote);
	rtp->dacp_id = a;
	rtp->active_remote = b;
	pthread_mutex_unlock(&rtp->lock);
}

void raop_rtp_flush(raop_rtp_t *rtp, int next_seq)
{
	pthread_mutex_lock(&rtp->lock);
	/* A later flush before the thread takes this one replaces the earlier sequence number. */
	rtp->flush = next_seq;
	pthread_mutex_unlock(&rtp->lock);
}
