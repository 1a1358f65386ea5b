/*
 * Wraps a receiver and a service announcer behind one lock. init copies the caller's callbacks
 * into a new receiver and routes its log into the host log. start sets the hardware address,
 * starts listening, creates the announcer, and registers RAOP at the listening port and AirPlay at
 * the next port. stop stops the receiver and withdraws and frees both announcements. started,
 * guarded by lock, makes repeated start and stop calls do nothing.
 */
#include "raop_server.h"

#include "raop_receiver.h"
#include "service_announcer.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <util/base.h>

struct raop_server {
	raop_receiver_t *receiver;
	service_announcer_t *services;
	int started;
	pthread_mutex_t lock;
};

static const char *source_name(void)
{
	/* Strips the directory from __FILE__, so log lines carry only the file name. */
	const char *slash = strrchr(__FILE__, '/');
	return slash ? slash + 1 : __FILE__;
}

/* Receiver levels to the core's: debug messages stay out of its log. */
static void log_callback(void *context, int level, const char *text)
{
	(void)context;
	switch (level) {
	case RAOP_LOG_ERR:
		blog(LOG_ERROR, "%s[%s:%d %s]%s", "[error][[airplay]]",
		     source_name(), 75, "log_callback", text);
		break;
	case RAOP_LOG_WARNING:
		blog(LOG_WARNING, "%s[%s:%d %s]%s", "[warn][[airplay]]",
		     source_name(), 67, "log_callback", text);
		break;
	case RAOP_LOG_INFO:
		blog(LOG_INFO, "%s[%s:%d %s]%s", "[info][[airplay]]",
		     source_name(), 71, "log_callback", text);
		break;
	default:
		break;
	}
}

raop_server_t *raop_server_init(
	void *context, void *(*audio_init)(void *context),
	void (*audio_set_volume)(void *context, void *handle, float volume),
	void (*audio_process)(void *context, void *handle,
			      const audio_frame_t *frame),
	void (*audio_destroy)(void *context, void *handle),
	void (*video_process)(void *context, mirror_frame_t *frame),
	void (*video_destroy)(void *context))
{
	raop_server_t *server = calloc(1, sizeof(*server));
	if (!server)
		return NULL;

	/* Zeroed first, so every callback field not set below is NULL. */
	raop_callbacks_t callbacks = {0};
	callbacks.context = context;
	callbacks.audio_init = audio_init;
	callbacks.audio_process = audio_process;
	callbacks.audio_destroy = audio_destroy;
	callbacks.video_process = video_process;
	callbacks.video_destroy = video_destroy;
	callbacks.audio_set_volume = audio_set_volume;

	/* Several clients may be connected; one at a time pairs and streams. */
	server->receiver =
		raop_receiver_init(RAOP_RECEIVER_MAX_CONNECTIONS, &callbacks);
	/* When the mutex fails to initialize, the receiver already made is destroyed here and the lock
	   is not. */
	if (!server->receiver || pthread_mutex_init(&server->lock, NULL) != 0) {
		blog(LOG_ERROR, "%s[%s:%d %s]raop = NULL", "[error][[airplay]]",
		     source_name(), 113, "raop_server_init");
		raop_receiver_destroy(server->receiver);
		free(server);
		return NULL;
	}
	raop_receiver_set_log_callback(server->receiver, log_callback, NULL);
	raop_receiver_set_log_level(server->receiver, RAOP_LOG_DEBUG);
	server->started = 0;
	return server;
}

int raop_server_start(raop_server_t *server, const char *name,
		      const uint8_t *hw_addr, int hw_addr_len)
{
	/* Runs wholly under lock. A call while already started returns RAOP_SERVER_STARTED and does
	   nothing else. */
	pthread_mutex_lock(&server->lock);
	if (server->started) {
		pthread_mutex_unlock(&server->lock);
		return RAOP_SERVER_STARTED;
	}
	raop_receiver_t *receiver = server->receiver;
	raop_receiver_set_hw_addr(receiver, hw_addr, hw_addr_len);

	/* Announcing a port nobody listens on would send phones nowhere. */
	uint16_t port = 0;
	/* Only 1 counts as success, and the receiver is stopped on this path as well. */
	if (raop_receiver_start(receiver, &port) != 1) {
		raop_receiver_stop(receiver);
		pthread_mutex_unlock(&server->lock);
		return RAOP_SERVER_CANNOT_LISTEN;
	}

	int error = 0;
	server->services =
		service_announcer_create(name, hw_addr, hw_addr_len, &error);
	if (!server->services) {
		raop_receiver_stop(receiver);
		pthread_mutex_unlock(&server->lock);
		return RAOP_SERVER_NO_ANNOUNCER;
	}
	int result = service_announcer_register_raop(server->services, port);
	/* On failure the receiver is stopped and the announcer freed, so started stays 0 and a later
	   start begins afresh. */
	if (result != SERVICE_ANNOUNCER_OK) {
		raop_receiver_stop(receiver);
		service_announcer_free(server->services);
		server->services = NULL;
		pthread_mutex_unlock(&server->lock);
		return result == SERVICE_ANNOUNCER_NOT_RUNNING
			       ? RAOP_SERVER_DNSSD_NOT_RUNNING
			       : RAOP_SERVER_REGISTRATION_FAILED;
	}
	/* AirPlay is announced on the port after RAOP's. Its result is not checked, so a failure here
	   does not fail start. */
	service_announcer_register_airplay(server->services,
					   (uint16_t)(port + 1));
	server->started = 1;
	pthread_mutex_unlock(&server->lock);
	return RAOP_SERVER_STARTED;
}

void raop_server_stop(raop_server_t *server)
{
	pthread_mutex_lock(&server->lock);
	/* Does nothing unless started, so calling it twice is harmless. */
	if (server->started) {
		server->started = 0;
		raop_receiver_stop(server->receiver);
		service_announcer_withdraw_raop(server->services);
		service_announcer_withdraw_airplay(server->services);
		service_announcer_free(server->services);
		server->services = NULL;
	}
	pthread_mutex_unlock(&server->lock);
}

void raop_server_free(raop_server_t *server)
{
	if (!server)
		return;
	/* Stops first, then destroys the lock and the receiver. */
	raop_server_stop(server);
	pthread_mutex_destroy(&server->lock);
	raop_receiver_destroy(server->receiver);
	free(server);
}

int raop_server_is_started(raop_server_t *server)
{
	pthread_mutex_lock(&server->lock);
	int started = server->started;
	pthread_mutex_unlock(&server->lock);
	return started;
}

uint16_t raop_server_get_port(raop_server_t *server)
{
	/* Reads the receiver's port without taking lock. */
	return raop_receiver_get_port(server->receiver);
}

void *raop_server_get_context(raop_server_t *server)
{
	return raop_receiver_get_context(server->receiver);
}

struct raop_receiver *raop_server_get_receiver(raop_server_t *server)
{
	return server->receiver;
}
