#include "raop_rtp.h"

#include "netutils.h"

#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct raop_rtp {
	raop_logger_t *logger;
	raop_callbacks_t callbacks;
	uint8_t aes_key[16];
	uint8_t aes_iv[16];
	uint8_t shared_secret[32];
	struct sockaddr_storage remote_saddr;
	socklen_t remote_saddr_len;
	int running;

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

	pthread_mutex_t lock;
	uint16_t control_rport, timing_rport;
	int csock, tsock, dsock;
	uint16_t cport, tport, dport;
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
	memcpy(rtp->aes_key, aes_key, 16);
	memcpy(rtp->aes_iv, aes_iv, 16);
	memcpy(rtp->shared_secret, shared_secret, 32);
	if (raop_rtp_parse_remote(logger, remote, remote_len,
				  &rtp->remote_saddr,
				  &rtp->remote_saddr_len) < 0 ||
	    pthread_mutex_init(&rtp->lock, NULL) != 0) {
		explicit_bzero(rtp, sizeof(*rtp));
		free(rtp);
		return NULL;
	}
	rtp->flush = RAOP_RTP_NO_FLUSH;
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

void raop_rtp_start_audio(raop_rtp_t *rtp, int use_udp, uint16_t control_rport,
			  uint16_t *control_lport, uint16_t *timing_lport,
			  uint16_t *data_lport)
{
	(void)use_udp;
	raop_logger_log(rtp->logger, RAOP_LOG_INFO, "raop_rtp_start_audio");
	pthread_mutex_lock(&rtp->lock);
	if (rtp->running) {
		pthread_mutex_unlock(&rtp->lock);
		return;
	}
	rtp->control_rport = control_rport;
	uint16_t cport = 0, tport = 0, dport = 0;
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
	rtp->cport = cport;
	rtp->tport = tport;
	rtp->dport = dport;
	*control_lport = cport;
	*timing_lport = tport;
	*data_lport = dport;
	rtp->running = 1;
	pthread_mutex_unlock(&rtp->lock);
}

void raop_rtp_stop(raop_rtp_t *rtp)
{
	pthread_mutex_lock(&rtp->lock);
	if (rtp->running) {
		close_sockets(rtp);
		rtp->running = 0;
		rtp->flush = RAOP_RTP_NO_FLUSH;
	}
	pthread_mutex_unlock(&rtp->lock);
}

void raop_rtp_destroy(raop_rtp_t *rtp)
{
	if (!rtp)
		return;
	raop_rtp_stop(rtp);
	pthread_mutex_destroy(&rtp->lock);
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
	int running = rtp->running;
	pthread_mutex_unlock(&rtp->lock);
	return running;
}

void raop_rtp_set_volume(raop_rtp_t *rtp, float volume)
{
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
	rtp->flush = next_seq;
	pthread_mutex_unlock(&rtp->lock);
}
