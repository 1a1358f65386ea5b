/*
 * Creates and destroys the receiver's per-connection records, and answers each request by looking
 * its method and URL up in a fixed route table. A connection owns copies of both end addresses,
 * its audio and mirror streams, and its pairing exchange. It counts as paired only while it holds
 * the receiver's session with a verified exchange made under the receiver's current pairing
 * generation. Destroying a connection gives up any session it holds.
 */
#include "raop_connection.h"

#include <stdlib.h>
#include <string.h>

static void log_address(raop_logger_t *logger, const char *label,
			const uint8_t *a, int len)
{
	if (len == 4) {
		raop_logger_log(logger, RAOP_LOG_INFO, "%s: %d.%d.%d.%d", label,
				a[0], a[1], a[2], a[3]);
	} else if (len == 16) {
		raop_logger_log(
			logger, RAOP_LOG_INFO,
			"%s: %02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
			label, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
			a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
	}
}

static uint8_t *copy_bytes(const uint8_t *bytes, int len)
{
	/* At least one byte is allocated, so an empty address still yields a pointer and NULL means
	   only that memory ran out. */
	uint8_t *copy = malloc(len > 0 ? (size_t)len : 1);
	if (copy && len > 0)
		memcpy(copy, bytes, (size_t)len);
	return copy;
}

void *raop_connection_create(void *opaque, const uint8_t *local, int local_len,
			     const uint8_t *remote, int remote_len)
{
	raop_receiver_t *receiver = opaque;
	raop_connection_t *conn = calloc(1, sizeof(*conn));

	if (!conn)
		return NULL;
	conn->receiver = receiver;
	log_address(receiver->logger, "Local", local, local_len);
	log_address(receiver->logger, "Remote", remote, remote_len);
	conn->local = copy_bytes(local, local_len);
	conn->remote = copy_bytes(remote, remote_len);
	if (!conn->local || !conn->remote) {
		free(conn->local);
		free(conn->remote);
		free(conn);
		return NULL;
	}
	conn->local_len = local_len;
	conn->remote_len = remote_len;
	return conn;
}

void raop_connection_destroy(void *opaque)
{
	raop_connection_t *conn = opaque;

	if (!conn)
		return;
	/* The session is cleared first, so the receiver never points at a freed connection. */
	if (conn->receiver->session == conn)
		conn->receiver->session = NULL;
	raop_rtp_destroy(conn->audio);
	raop_rtp_mirror_free(conn->mirror);
	pairing_exchange_free(conn->pairing);
	free(conn->local);
	free(conn->remote);
	free(conn);
}

int raop_connection_is_busy(void *opaque)
{
	raop_connection_t *conn = opaque;
	return (conn->audio && raop_rtp_is_running(conn->audio)) ||
	       (conn->mirror && raop_rtp_mirror_is_running(conn->mirror));
}

int raop_connection_holds_session(void *opaque)
{
	raop_connection_t *conn = opaque;
	return conn->receiver->session == conn;
}

int raop_connection_is_paired(const raop_connection_t *conn)
{
	const raop_receiver_t *receiver = conn->receiver;
	/* A generation that differs from the receiver's means the keys changed after this connection's
	   pair-setup, so its old exchange no longer counts. */
	return receiver->session == conn && conn->pairing &&
	       conn->pairing_generation == receiver->pairing_generation &&
	       conn->pairing->state == PAIRING_STATE_VERIFIED;
}

struct route {
	const char *method;
	const char *url; /* NULL: any */
	raop_handler_t handler;
};

/* Searched in order, and the first match wins; a NULL URL matches any URL. A POST to any URL other
   than the three listed, or an unknown method, finds no handler and is answered 200 with an empty
   body. */
static const struct route routes[] = {
	{"GET", "/info", raop_handler_info},
	{"POST", "/pair-setup", raop_handler_pair_setup},
	{"POST", "/pair-verify", raop_handler_pair_verify},
	{"OPTIONS", NULL, raop_handler_options},
	{"SETUP", NULL, raop_handler_setup},
	{"GET_PARAMETER", NULL, raop_handler_get_parameter},
	{"SET_PARAMETER", NULL, raop_handler_set_parameter},
	{"POST", "/feedback", raop_handler_feedback},
	{"RECORD", NULL, raop_handler_record},
	{"FLUSH", NULL, raop_handler_flush},
	{"TEARDOWN", NULL, raop_handler_teardown},
};

static raop_handler_t find_handler(const char *method, const char *url)
{
	for (size_t i = 0; i < sizeof(routes) / sizeof(routes[0]); i++) {
		if (strcmp(routes[i].method, method) != 0)
			continue;
		if (!routes[i].url || (url && strcmp(routes[i].url, url) == 0))
			return routes[i].handler;
	}
	return NULL;
}

void conn_request(void *opaque, http_request_t *request,
		  http_response_t **response)
{
	raop_connection_t *conn = opaque;
	raop_logger_t *logger = conn->receiver->logger;

	raop_logger_log(logger, RAOP_LOG_DEBUG, "conn_request");
	const char *method = http_request_get_method(request);
	const char *url = http_request_get_url(request);
	const char *cseq = http_request_get_header(request, "CSeq");
	/* Without a method or a CSeq header, *response is not written and no answer is produced. */
	if (!method || !cseq)
		return;

	/* Every answer starts as 200 OK, and handlers refuse a request by changing the status. */
	http_response_t *res = http_response_init("RTSP/1.0", 200, "OK");
	if (!res)
		return;
	http_response_add_header(res, "CSeq", cseq);
	http_response_add_header(res, "Server", "AirTunes/220.68");
	raop_logger_log(logger, RAOP_LOG_DEBUG,
			"Handling request %s with URL %s", method,
			url ? url : "(null)");

	char *body = NULL;
	size_t body_len = 0;
	raop_handler_t handler = find_handler(method, url);
	/* TEARDOWN always asks for the connection to close, whether or not its handler refuses. */
	if (strcmp(method, "TEARDOWN") == 0)
		http_response_add_header(res, "Connection", "close");
	if (handler)
		handler(conn, request, res, &body, &body_len);
	/* The body is freed right after this call, so http_response_finish must have taken what it
	   needs from it. */
	http_response_finish(res, body, body_len);
	free(body);
	*response = res;
}
