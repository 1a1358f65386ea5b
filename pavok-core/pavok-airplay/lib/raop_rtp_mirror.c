#include "raop_rtp_mirror.h"

#include "netutils.h"
#include "raop_rtp.h"

#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

struct raop_rtp_mirror {
	raop_logger_t *logger;
	raop_callbacks_t callbacks;
	uint8_t aes_key[16];
	uint8_t shared_secret[32];
	uint64_t stream_connection_id;
	struct sockaddr_storage remote_saddr;
	socklen_t remote_saddr_len;
	int running;
	pthread_mutex_t run_lock;
	int mirror_data_sock; /* TCP listener */
	int mirror_timing_sock;
	uint16_t mirror_data_lport;
	uint16_t mirror_timing_rport;
	uint16_t mirror_timing_lport;
};

raop_rtp_mirror_t *raop_rtp_mirror_create(raop_logger_t *logger,
					  const raop_callbacks_t *callbacks,
					  const uint8_t *remote, int remote_len,
					  const uint8_t aes_key[16],
					  const uint8_t shared_secret[32],
					  uint16_t timing_rport)
{
	raop_rtp_mirror_t *mirror = calloc(1, sizeof(*mirror));

	if (!mirror)
		return NULL;
	mirror->logger = logger;
	mirror->callbacks = *callbacks;
	memcpy(mirror->aes_key, aes_key, 16);
	memcpy(mirror->shared_secret, shared_secret, 32);
	mirror->mirror_timing_rport = timing_rport;
	mirror->mirror_data_sock = mirror->mirror_timing_sock = -1;
	if (raop_rtp_parse_remote(logger, remote, remote_len,
				  &mirror->remote_saddr,
				  &mirror->remote_saddr_len) < 0 ||
	    pthread_mutex_init(&mirror->run_lock, NULL) != 0) {
		explicit_bzero(mirror, sizeof(*mirror));
		free(mirror);
		return NULL;
	}
	return mirror;
}

void raop_rtp_mirror_set_stream_id(raop_rtp_mirror_t *mirror,
				   uint64_t stream_connection_id)
{
	mirror->stream_connection_id = stream_connection_id;
}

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
	pthread_mutex_lock(&mirror->run_lock);
	if (mirror->running) {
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
	mirror->mirror_data_lport = dport;
	mirror->mirror_timing_lport = tport;
	if (timing_lport)
		*timing_lport = tport;
	if (data_lport)
		*data_lport = dport;
	mirror->running = 1;
	pthread_mutex_unlock(&mirror->run_lock);
}

void raop_rtp_mirror_stop(raop_rtp_mirror_t *mirror)
{
	pthread_mutex_lock(&mirror->run_lock);
	if (mirror->running) {
		close_sockets(mirror);
		mirror->running = 0;
	}
	pthread_mutex_unlock(&mirror->run_lock);
}

int raop_rtp_mirror_is_running(raop_rtp_mirror_t *mirror)
{
	pthread_mutex_lock(&mirror->run_lock);
	int running = mirror->running;
	pthread_mutex_unlock(&mirror->run_lock);
	return running;
}

void raop_rtp_mirror_free(raop_rtp_mirror_t *mirror)
{
	if (!mirror)
		return;
	raop_rtp_mirror_stop(mirror);
	pthread_mutex_destroy(&mirror->run_lock);
	mirror->callbacks.video_destroy(mirror->callbacks.context);
	explicit_bzero(mirror, sizeof(*mirror));
	free(mirror);
}
