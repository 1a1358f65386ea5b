/*
 * Answers each RTSP and HTTP request of a connection. /info describes the receiver in a binary
 * property list. pair-setup and pair-verify move the connection's pairing exchange from SET_UP
 * through BEGUN to VERIFIED, and then give the connection the receiver's session. SETUP creates
 * and starts the audio and mirror streams, whose keys come from that exchange's shared secret.
 * FLUSH, GET_PARAMETER and SET_PARAMETER pass what they read to the audio stream, and TEARDOWN
 * stops or frees streams. Each handler gets a response already set to 200, refuses by changing the
 * status, and leaves any body on the heap for the dispatcher to send and free.
 */
#include "raop_connection.h"

#include "pairing.h"
#include "receiver_identity.h"
#include "service_announcer.h"

#include <errno.h>
#include <limits.h>
#include <plist/plist.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PLIST_CONTENT_TYPE "application/x-apple-binary-plist"
#define OCTET_CONTENT_TYPE "application/octet-stream"

/* These are the values of the "type" key in SETUP and TEARDOWN stream entries and in the SETUP
   answer. */
enum stream_type {
	STREAM_TYPE_AUDIO = 96,
	STREAM_TYPE_MIRROR = 110,
};

/* An error answer; refusals never carry status 200. */
static void refuse(http_response_t *response, int code, const char *reason)
{
	/* Only the status changes; headers already added stay, and the body is not touched. */
	http_response_set_status(response, code, reason);
}

static void refuse_bad_request(http_response_t *response)
{
	refuse(response, 400, "Bad Request");
}

static void refuse_not_valid_now(http_response_t *response)
{
	/* Answers a request that the connection is not ready for, such as pair-verify before
	   pair-setup, or a stream SETUP before the first SETUP. */
	refuse(response, 455, "Method Not Valid in This State");
}

static void refuse_unauthorized(http_response_t *response)
{
	/* Answers a pairing signature that fails, and a SETUP from a connection that is not paired. */
	refuse(response, 470, "Connection Authorization Required");
}

static char *copy_body(const void *bytes, size_t length)
{
	/* At least one byte is allocated, so even a zero-length body is a non-NULL pointer that the
	   dispatcher can free. */
	char *copy = malloc(length > 0 ? length : 1);
	if (copy && length > 0)
		memcpy(copy, bytes, length);
	return copy;
}

/* The binary form of a property list as a heap body. */
static void plist_body(plist_t plist, char **body, size_t *body_len)
{
	char *bin = NULL;
	uint32_t len = 0;

	/* The binary form is copied into malloc memory because the dispatcher releases bodies with
	   free(). If no binary comes out, *body and *body_len stay as they were. */
	plist_to_bin(plist, &bin, &len);
	if (bin) {
		*body = copy_body(bin, len);
		*body_len = *body ? len : 0;
		plist_to_bin_free(bin);
	}
}

uint8_t *hex_to_bytes(const char *text, size_t digits, size_t *count)
{
	/* An odd last digit is dropped, and text must hold at least digits characters. For example,
	   "0aff" with digits 4 gives the bytes 0x0a and 0xff, with *count 2. */
	size_t n = digits / 2;
	uint8_t *out = malloc(n > 0 ? n : 1);

	*count = 0;
	if (!out)
		return NULL;
	for (size_t i = 0; i < n; i++) {
		char pair[3] = {text[2 * i], text[2 * i + 1], '\0'};
		/* A pair that strtoul cannot read in full gives the value of its readable prefix, or 0 if
		   there is none. */
		out[i] = (uint8_t)strtoul(pair, NULL, 16);
	}
	*count = n;
	return out;
}

/* --- /info ------------------------------------------------------------- */

static plist_t audio_format(uint64_t type)
{
	/* Types 100 and 101 get entries with the same input and output format values. */
	plist_t dict = plist_new_dict();
	plist_dict_set_item(dict, "type", plist_new_uint(type));
	plist_dict_set_item(dict, "audioInputFormats",
			    plist_new_uint(67108860));
	plist_dict_set_item(dict, "audioOutputFormats",
			    plist_new_uint(67108860));
	return dict;
}

static plist_t audio_latency(uint64_t type)
{
	plist_t dict = plist_new_dict();
	plist_dict_set_item(dict, "outputLatencyMicros", plist_new_bool(0));
	plist_dict_set_item(dict, "type", plist_new_uint(type));
	plist_dict_set_item(dict, "audioType", plist_new_string("default"));
	plist_dict_set_item(dict, "inputLatencyMicros", plist_new_bool(0));
	return dict;
}

static plist_t display(void)
{
	plist_t dict = plist_new_dict();
	plist_dict_set_item(dict, "uuid",
			    plist_new_string(RECEIVER_DISPLAY_UUID));
	plist_dict_set_item(dict, "widthPhysical", plist_new_bool(0));
	plist_dict_set_item(dict, "heightPhysical", plist_new_bool(0));
	/* Describes a fixed 1920 by 1080 display with refresh rate 60 and at most 30 frames per
	   second. */
	plist_dict_set_item(dict, "width", plist_new_uint(1920));
	plist_dict_set_item(dict, "height", plist_new_uint(1080));
	plist_dict_set_item(dict, "widthPixels", plist_new_uint(1920));
	plist_dict_set_item(dict, "heightPixels", plist_new_uint(1080));
	plist_dict_set_item(dict, "rotation", plist_new_bool(0));
	plist_dict_set_item(dict, "refreshRate", plist_new_uint(60));
	plist_dict_set_item(dict, "overscanned", plist_new_bool(1));
	plist_dict_set_item(dict, "features", plist_new_uint(14));
	plist_dict_set_item(dict, "maxFPS", plist_new_uint(30));
	return dict;
}

void raop_handler_info(raop_connection_t *conn, http_request_t *request,
		       http_response_t *response, char **body, size_t *body_len)
{
	raop_receiver_t *receiver = conn->receiver;
	(void)request;

	/* Room for the whole address, however long it is. */
	size_t capacity = 3 * (size_t)receiver->hw_addr_len + 1;
	/* Each byte needs two hex digits and a separator, and the terminator takes the last
	   separator's place. A 6-byte address needs 18 bytes and gets 19. */
	char *mac = malloc(capacity);
	/* If the address cannot be converted, the answer is 500 with no body. */
	if (!mac || hw_addr_to_colon_hex(mac, capacity, receiver->hw_addr,
					 receiver->hw_addr_len) < 0) {
		free(mac);
		refuse(response, 500, "Internal Server Error");
		return;
	}
	size_t pk_len;
	/* sizeof minus one leaves out the string's terminator, so only the hex digits are decoded. */
	uint8_t *pk = hex_to_bytes(RECEIVER_ADVERTISED_PK,
				   sizeof(RECEIVER_ADVERTISED_PK) - 1, &pk_len);
	if (!pk) {
		free(mac);
		refuse(response, 500, "Internal Server Error");
		return;
	}

	plist_t root = plist_new_dict();
	plist_dict_set_item(root, "sourceVersion",
			    plist_new_string(RECEIVER_SOURCE_VERSION));
	plist_dict_set_item(root, "statusFlags", plist_new_uint(4));
	/* The same colon-separated address is sent as both macAddress and deviceID. */
	plist_dict_set_item(root, "macAddress", plist_new_string(mac));
	plist_dict_set_item(root, "deviceID", plist_new_string(mac));
	plist_dict_set_item(root, "name", plist_new_string("AppleTV"));
	plist_dict_set_item(root, "vv", plist_new_uint(2));
	plist_dict_set_item(root, "keepAliveLowPower", plist_new_bool(1));
	plist_dict_set_item(root, "keepAliveSendStatsAsBody",
			    plist_new_bool(1));
	plist_dict_set_item(root, "pi", plist_new_string(RECEIVER_DEVICE_ID));
	plist_t formats = plist_new_array();
	plist_array_append_item(formats, audio_format(100));
	plist_array_append_item(formats, audio_format(101));
	plist_dict_set_item(root, "audioFormats", formats);
	plist_t latencies = plist_new_array();
	plist_array_append_item(latencies, audio_latency(100));
	plist_array_append_item(latencies, audio_latency(101));
	plist_dict_set_item(root, "audioLatencies", latencies);
	plist_dict_set_item(root, "pk",
			    plist_new_data((const char *)pk, pk_len));
	plist_dict_set_item(root, "model", plist_new_string(RECEIVER_MODEL));
	plist_dict_set_item(root, "features",
			    plist_new_uint(RECEIVER_FEATURES_VALUE));
	plist_t displays = plist_new_array();
	plist_array_append_item(displays, display());
	plist_dict_set_item(root, "displays", displays);

	/* If encoding fails, the answer is 200 with no body, but it still carries the plist content
	   type. */
	plist_body(root, body, body_len);
	plist_free(root);
	free(pk);
	free(mac);
	http_response_add_header(response, "Content-Type", PLIST_CONTENT_TYPE);
}

/* --- small handlers ---------------------------------------------------- */

void raop_handler_options(raop_connection_t *conn, http_request_t *request,
			  http_response_t *response, char **body,
			  size_t *body_len)
{
	(void)conn, (void)request, (void)body, (void)body_len;
	/* A fixed header; nothing about the connection is checked. */
	http_response_add_header(
		response, "Public",
		"SETUP, RECORD, PAUSE, FLUSH, TEARDOWN, OPTIONS, GET_PARAMETER, SET_PARAMETER");
}

void raop_handler_record(raop_connection_t *conn, http_request_t *request,
			 http_response_t *response, char **body,
			 size_t *body_len)
{
	(void)request, (void)body, (void)body_len;
	raop_logger_log(conn->receiver->logger, RAOP_LOG_DEBUG,
			"raop_handler_record");
	/* These are fixed values; RECORD starts nothing itself. */
	http_response_add_header(response, "Audio-Latency", "11025");
	http_response_add_header(response, "Audio-Jack-Status",
				 "connected; type=analog");
}

void raop_handler_feedback(raop_connection_t *conn, http_request_t *request,
			   http_response_t *response, char **body,
			   size_t *body_len)
{
	(void)request, (void)response, (void)body, (void)body_len;
	/* Only logs, so the answer is an empty 200. */
	raop_logger_log(conn->receiver->logger, RAOP_LOG_DEBUG,
			"raop_handler_feedback");
}

/* The next sequence number from an RTP-Info value, or -1. */
static int flush_sequence(const char *rtp_info)
{
	/* Accepts only a value that begins with "seq=" followed by a digit. "seq=1234;rtptime=5" gives
	   1234, because strtol stops at the semicolon. A number that overflows or exceeds INT_MAX
	   gives -1. */
	if (!rtp_info || strncmp(rtp_info, "seq=", 4) != 0)
		return -1;
	const char *digits = rtp_info + 4;
	if (*digits < '0' || *digits > '9')
		return -1;
	errno = 0;
	long value = strtol(digits, NULL, 10);
	if (errno == ERANGE || value > INT_MAX)
		return -1;
	return (int)value;
}

void raop_handler_flush(raop_connection_t *conn, http_request_t *request,
			http_response_t *response, char **body,
			size_t *body_len)
{
	raop_logger_t *logger = conn->receiver->logger;
	(void)response, (void)body, (void)body_len;

	const char *rtp_info = http_request_get_header(request, "RTP-Info");
	if (rtp_info)
		raop_logger_log(logger, RAOP_LOG_INFO,
				"Flush with RTP-Info: %s", rtp_info);
	/* Without a usable RTP-Info, -1 is still passed on to the audio stream's flush. */
	int next_seq = flush_sequence(rtp_info);
	/* A FLUSH before the first SETUP only logs, and still answers 200. */
	if (conn->audio)
		raop_rtp_flush(conn->audio, next_seq);
	else
		raop_logger_log(logger, RAOP_LOG_WARNING,
				"RAOP not initialized at FLUSH");
}

void raop_handler_get_parameter(raop_connection_t *conn,
				http_request_t *request,
				http_response_t *response, char **body,
				size_t *body_len)
{
	const char *type = http_request_get_header(request, "Content-Type");
	size_t length;
	const char *data = http_request_get_data(request, &length);

	/* Anything other than a text/parameters body is ignored with an empty 200. */
	if (!type || strcmp(type, "text/parameters") != 0 || !data)
		return;
	const char *line = data, *end = data + length;
	while (line < end) {
		const char *eol = NULL;
		/* Looks for the next CR LF within the data; a last line that lacks one is never read. */
		for (const char *p = line; p + 1 < end; p++) {
			if (p[0] == '\r' && p[1] == '\n') {
				eol = p;
				break;
			}
		}
		if (!eol)
			break;
		size_t line_len = (size_t)(eol - line);
		if (line_len == 6 && memcmp(line, "volume", 6) == 0) {
			static const char answer[] = "volume: 0.0\r\n";
			/* Each "volume" line frees and replaces any earlier answer body, so the answer is
			   always the one fixed volume text. */
			free(*body);
			*body = copy_body(answer, sizeof(answer) - 1);
			*body_len = *body ? sizeof(answer) - 1 : 0;
			http_response_add_header(response, "Content-Type",
						 "text/parameters");
		} else {
			raop_logger_log(conn->receiver->logger,
					RAOP_LOG_WARNING,
					"Found an unknown parameter: %.*s",
					(int)line_len, line);
		}
		/* Steps past the CR LF to the start of the next line. */
		line = eol + 2;
	}
}

/* Cover art and metadata go to the audio stream, when there is one. */
static void pass_to_audio(raop_connection_t *conn,
			  void (*setter)(raop_rtp_t *, const void *, int),
			  const void *data, size_t length, const char *what)
{
	/* Without an audio stream, the data is dropped with a warning and the request still gets 200. */
	if (conn->audio)
		setter(conn->audio, data, (int)length);
	else
		raop_logger_log(conn->receiver->logger, RAOP_LOG_WARNING,
				"RAOP not initialized at SET_PARAMETER %s",
				what);
}

void raop_handler_set_parameter(raop_connection_t *conn,
				http_request_t *request,
				http_response_t *response, char **body,
				size_t *body_len)
{
	raop_logger_t *logger = conn->receiver->logger;
	const char *type = http_request_get_header(request, "Content-Type");
	size_t length;
	const char *data = http_request_get_data(request, &length);
	(void)response, (void)body, (void)body_len;

	if (!type || !data)
		return;
	if (strcmp(type, "text/parameters") == 0) {
		/* The body is not NUL-terminated, so it is copied with a terminator before strncmp and
		   sscanf read it. */
		char *text = malloc(length + 1);
		if (!text)
			return;
		memcpy(text, data, length);
		text[length] = '\0';
		if (!conn->audio) {
			raop_logger_log(
				logger, RAOP_LOG_WARNING,
				"RAOP not initialized at SET_PARAMETER");
		} else if (strncmp(text, "volume: ", 8) == 0) {
			float volume;
			/* Only the parameter at the very start of the body is read. "volume: -20.5" sets
			   -20.5, and a value that does not parse is ignored. */
			if (sscanf(text + 8, "%f", &volume) == 1)
				raop_rtp_set_volume(conn->audio, volume);
		} else if (strncmp(text, "progress: ", 10) == 0) {
			unsigned start, current, stop;
			/* All three numbers must parse: "progress: 1/2/3" passes start 1, current 2 and end 3. */
			if (sscanf(text + 10, "%u/%u/%u", &start, &current,
				   &stop) == 3)
				raop_rtp_set_progress(conn->audio, start,
						      current, stop);
		}
		free(text);
	} else if (strcmp(type, "image/jpeg") == 0 ||
		   strcmp(type, "image/png") == 0) {
		/* JPEG or PNG images and DMAP metadata pass whole to the audio stream; other content types
		   are ignored with 200. */
		raop_logger_log(logger, RAOP_LOG_INFO,
				"Got image data of %d bytes", (int)length);
		pass_to_audio(conn, raop_rtp_set_coverart, data, length,
			      "coverart");
	} else if (strcmp(type, "application/x-dmap-tagged") == 0) {
		raop_logger_log(logger, RAOP_LOG_INFO,
				"Got metadata of %d bytes", (int)length);
		pass_to_audio(conn, raop_rtp_set_metadata, data, length,
			      "metadata");
	}
}

/* --- pairing ----------------------------------------------------------- */

/* Pairing needs keys, and a session that no other connection holds: the
 * receiver serves one paired client at a time. */
static int pairing_available(raop_connection_t *conn, http_response_t *response)
{
	raop_receiver_t *receiver = conn->receiver;
	/* Without keys nothing can be set up or verified, so both pairing requests answer 503. */
	if (!receiver->pairing_keys) {
		raop_logger_log(receiver->logger, RAOP_LOG_ERR,
				"Pairing refused: the receiver has no keys");
		refuse(response, 503, "Service Unavailable");
		return 0;
	}
	/* A connection that already holds the session may pair again; any other connection is refused
	   while the session is held. */
	if (receiver->session && receiver->session != conn) {
		raop_logger_log(
			receiver->logger, RAOP_LOG_WARNING,
			"Pairing refused: another client holds the session");
		refuse(response, 503, "Service Unavailable");
		return 0;
	}
	return 1;
}

void raop_handler_pair_setup(raop_connection_t *conn, http_request_t *request,
			     http_response_t *response, char **body,
			     size_t *body_len)
{
	raop_receiver_t *receiver = conn->receiver;
	size_t length;
	/* Only the length of the body is checked; its 32 bytes are not read. */
	http_request_get_data(request, &length);

	if (length != 32) {
		raop_logger_log(receiver->logger, RAOP_LOG_ERR,
				"Invalid pair-setup data");
		refuse_bad_request(response);
		return;
	}
	if (!pairing_available(conn, response))
		return;
	/* A new exchange with the current keys, whatever came before. */
	pairing_exchange_t *exchange =
		pairing_exchange_create(receiver->pairing_keys);
	/* If creation fails, the connection keeps its previous exchange and generation. */
	if (!exchange) {
		refuse(response, 500, "Internal Server Error");
		return;
	}
	/* The old exchange is replaced only once the new one exists. The new one takes the generation
	   of the keys it was made with, which pair-verify and raop_connection_is_paired compare
	   against. */
	pairing_exchange_free(conn->pairing);
	conn->pairing = exchange;
	conn->pairing_generation = receiver->pairing_generation;
	/* Moves the exchange to SET_UP, the state that the first pair-verify message needs. */
	pairing_exchange_set_up(exchange);
	uint8_t key[32];
	/* The answer is the receiver's 32-byte public key. */
	pairing_keys_get_public(receiver->pairing_keys, key);
	*body = copy_body(key, sizeof(key));
	*body_len = *body ? sizeof(key) : 0;
	http_response_add_header(response, "Content-Type", OCTET_CONTENT_TYPE);
}

static void verify_first(raop_connection_t *conn, const uint8_t *data,
			 http_response_t *response, char **body,
			 size_t *body_len)
{
	raop_receiver_t *receiver = conn->receiver;
	pairing_exchange_t *exchange = conn->pairing;
	/* The answer is the receiver's 32-byte agreement key followed by its 64-byte encrypted
	   signature. */
	uint8_t answer[96];

	/* After the flag byte and three more bytes come the phone's 32-byte agreement key at offset 4
	   and its 32-byte signing key at offset 36. begin fails once the exchange is already verified. */
	if (pairing_exchange_begin(exchange, data + 4, data + 36) != 0) {
		raop_logger_log(receiver->logger, RAOP_LOG_ERR,
				"Error initializing pair-verify handshake");
	} else if (pairing_exchange_get_own_key(exchange, answer) != 0) {
		raop_logger_log(receiver->logger, RAOP_LOG_ERR,
				"Error getting ECDH public key");
	} else if (pairing_exchange_sign(exchange, answer + 32) != 0) {
		raop_logger_log(receiver->logger, RAOP_LOG_ERR,
				"Error getting ED25519 signature");
	} else {
		*body = copy_body(answer, sizeof(answer));
		*body_len = *body ? sizeof(answer) : 0;
		http_response_add_header(response, "Content-Type",
					 OCTET_CONTENT_TYPE);
		return;
	}
	/* No half-made answer goes out. */
	refuse(response, 500, "Internal Server Error");
}

static void verify_second(raop_connection_t *conn, const uint8_t *data,
			  http_response_t *response)
{
	raop_receiver_t *receiver = conn->receiver;

	/* Bytes 4 to 67 hold the phone's 64-byte encrypted signature. An exchange that was never begun
	   also fails here, and either failure answers 470 and drops the connection. */
	if (pairing_exchange_finish(conn->pairing, data + 4) != 0) {
		raop_logger_log(receiver->logger, RAOP_LOG_ERR,
				"Incorrect pair-verify signature");
		refuse_unauthorized(response);
		http_response_set_disconnect(response, 1);
		return;
	}
	/* Only a verified exchange gives this connection the receiver's session, which
	   raop_connection_is_paired and pairing_available test. */
	receiver->session = conn;
	http_response_add_header(response, "Content-Type", OCTET_CONTENT_TYPE);
}

void raop_handler_pair_verify(raop_connection_t *conn, http_request_t *request,
			      http_response_t *response, char **body,
			      size_t *body_len)
{
	raop_receiver_t *receiver = conn->receiver;
	size_t length;
	const uint8_t *data =
		(const uint8_t *)http_request_get_data(request, &length);

	/* Availability is checked before the message is read, so a connection without keys, or one
	   behind another connection's session, gets 503 whatever it sends. */
	if (!pairing_available(conn, response))
		return;
	/* Keys renewed since this connection's pair-setup: it starts over. */
	int state = conn->pairing && conn->pairing_generation ==
					     receiver->pairing_generation
			    ? conn->pairing->state
			    : PAIRING_STATE_NEW;
	/* Only SET_UP or BEGUN pass, so the first message may be repeated before the second. A new
	   pair-setup is needed once the exchange is verified or after the keys change. */
	if (state != PAIRING_STATE_SET_UP && state != PAIRING_STATE_BEGUN) {
		raop_logger_log(receiver->logger, RAOP_LOG_ERR,
				"pair-verify out of order (pairing state %d)",
				state);
		refuse_not_valid_now(response);
		return;
	}
	if (length < 4) {
		raop_logger_log(receiver->logger, RAOP_LOG_ERR,
				"Invalid pair-verify data");
		refuse_bad_request(response);
		return;
	}
	/* The first byte says which message this is: 1 for the first, 0 for the second, and any other
	   value is a bad request. */
	if (data[0] != 0 && data[0] != 1) {
		refuse_bad_request(response);
		return;
	}
	/* Both messages are exactly 68 bytes long. */
	if (length != 68) {
		raop_logger_log(receiver->logger, RAOP_LOG_ERR,
				"Invalid pair-verify data");
		refuse_bad_request(response);
		return;
	}
	if (data[0] == 1)
		verify_first(conn, data, response, body, body_len);
	else
		verify_second(conn, data, response);
}

/* --- SETUP and TEARDOWN ------------------------------------------------ */

static int dict_uint(plist_t dict, const char *key, uint64_t *out)
{
	/* Each lookup fails on a missing key or on one of another type. dict_uint then leaves *out as
	   it was, and its callers rely on that for their defaults. */
	plist_t node = plist_dict_get_item(dict, key);
	if (!node || plist_get_node_type(node) != PLIST_UINT)
		return -1;
	plist_get_uint_val(node, out);
	return 0;
}

static const char *dict_string(plist_t dict, const char *key)
{
	plist_t node = plist_dict_get_item(dict, key);
	if (!node || plist_get_node_type(node) != PLIST_STRING)
		return NULL;
	/* The string belongs to the plist and lasts only until the plist is freed. */
	return plist_get_string_ptr(node, NULL);
}

static const uint8_t *dict_data(plist_t dict, const char *key, uint64_t *length)
{
	*length = 0;
	plist_t node = plist_dict_get_item(dict, key);
	if (!node || plist_get_node_type(node) != PLIST_DATA)
		return NULL;
	/* *length was set to 0 first, so a missing or mistyped key reads as zero length. */
	return (const uint8_t *)plist_get_data_ptr(node, length);
}

static plist_t parse_plist(http_request_t *request)
{
	size_t length;
	const char *data = http_request_get_data(request, &length);
	plist_t root = NULL;

	/* Gives NULL for an empty body, one too long for the 32-bit length, one that does not parse,
	   or one whose root is not a dictionary. */
	if (data && length > 0 && length <= UINT32_MAX)
		plist_from_bin(data, (uint32_t)length, &root);
	if (root && plist_get_node_type(root) != PLIST_DICT) {
		plist_free(root);
		root = NULL;
	}
	return root;
}

/* Leaves both pointers NULL, so later checks see no stream. */
static void free_streams(raop_connection_t *conn)
{
	raop_rtp_destroy(conn->audio);
	conn->audio = NULL;
	raop_rtp_mirror_free(conn->mirror);
	conn->mirror = NULL;
}

/* The first SETUP: keys of the connection's streams, which it creates. */
static void setup_session(raop_connection_t *conn, plist_t root,
			  http_response_t *response)
{
	raop_receiver_t *receiver = conn->receiver;
	raop_logger_t *logger = receiver->logger;
	uint64_t eiv_len, ekey_len, timing_rport = 0;

	raop_logger_log(logger, RAOP_LOG_DEBUG, "SETUP 1");
	/* A missing root or key reads as length 0, which fails the checks below. */
	const uint8_t *eiv = root ? dict_data(root, "eiv", &eiv_len) : NULL;
	if (!eiv)
		eiv_len = 0;
	raop_logger_log(logger, RAOP_LOG_DEBUG, "eiv_len = %llu",
			(unsigned long long)eiv_len);
	const uint8_t *ekey = root ? dict_data(root, "ekey", &ekey_len) : NULL;
	if (!ekey)
		ekey_len = 0;
	raop_logger_log(logger, RAOP_LOG_DEBUG, "ekey_len = %llu",
			(unsigned long long)ekey_len);
	/* ekey must be exactly 16 bytes (501 otherwise) and eiv 16 bytes (400 otherwise), so root is
	   non-NULL past these checks. */
	if (ekey_len != 16) {
		raop_logger_log(
			logger, RAOP_LOG_ERR,
			"SETUP refused: an ekey of %llu bytes is not a plain 16-byte stream key, and this receiver cannot unwrap keys",
			(unsigned long long)ekey_len);
		refuse(response, 501, "Not Implemented");
		return;
	}
	if (eiv_len != 16) {
		raop_logger_log(logger, RAOP_LOG_ERR,
				"SETUP refused: eiv of %llu bytes, 16 expected",
				(unsigned long long)eiv_len);
		refuse_bad_request(response);
		return;
	}
	const char *model = dict_string(root, "model");
	const char *os_version = dict_string(root, "osVersion");
	if (model)
		raop_logger_log(logger, RAOP_LOG_INFO, "model = %s", model);
	if (os_version)
		raop_logger_log(logger, RAOP_LOG_INFO, "osVersion = %s",
				os_version);
	/* A timingPort that is missing or above 65535 becomes 0. */
	if (dict_uint(root, "timingPort", &timing_rport) != 0 ||
	    timing_rport > UINT16_MAX)
		timing_rport = 0;
	raop_logger_log(logger, RAOP_LOG_DEBUG, "timing_rport = %llu",
			(unsigned long long)timing_rport);

	uint8_t secret[32];
	/* The shared secret is copied out for the stream constructors and wiped once both streams are
	   made. */
	pairing_exchange_get_shared_secret(conn->pairing, secret);

	/* A repeated first SETUP replaces the streams: the old ones (and
	 * their threads and sockets) go first. */
	free_streams(conn);
	/* The mirror and audio streams get the same ekey and secret. If either cannot be made, both
	   are freed, so the connection never keeps one stream without the other. */
	conn->mirror = raop_rtp_mirror_create(logger, &receiver->callbacks,
					      conn->remote, conn->remote_len,
					      ekey, secret,
					      (uint16_t)timing_rport);
	conn->audio = raop_rtp_init(logger, &receiver->callbacks, conn->remote,
				    conn->remote_len, ekey, eiv, secret,
				    (uint16_t)timing_rport);
	memset(secret, 0, sizeof(secret));
	if (!conn->mirror || !conn->audio) {
		raop_logger_log(logger, RAOP_LOG_ERR,
				"SETUP failed: the streams cannot be created");
		free_streams(conn);
		refuse(response, 500, "Internal Server Error");
	}
}

static plist_t setup_audio(raop_connection_t *conn, plist_t entry, int use_udp,
			   http_response_t *response)
{
	raop_logger_t *logger = conn->receiver->logger;
	uint64_t control_rport = 0;
	uint16_t cport = 0, tport = 0, dport = 0;

	/* controlPort defaults to 0 when it is missing or above 65535. */
	if (dict_uint(entry, "controlPort", &control_rport) != 0 ||
	    control_rport > UINT16_MAX)
		control_rport = 0;
	/* No stream yet means the first SETUP did not run or failed, so the answer is 455 and the
	   connection is dropped. */
	if (!conn->audio) {
		raop_logger_log(
			logger, RAOP_LOG_ERR,
			"RAOP not initialized at SETUP, playing will fail!");
		refuse_not_valid_now(response);
		http_response_set_disconnect(response, 1);
		return NULL;
	}
	/* Fills in the local data, timing and control ports. The answer reports the data and control
	   ports; the timing port is only logged. */
	raop_rtp_start_audio(conn->audio, use_udp, (uint16_t)control_rport,
			     &cport, &tport, &dport);
	raop_logger_log(logger, RAOP_LOG_DEBUG, "RAOP initialized success");
	raop_logger_log(logger, RAOP_LOG_INFO,
			"dport = %d, tport = %d, cport = %d", dport, tport,
			cport);
	plist_t out = plist_new_dict();
	plist_dict_set_item(out, "dataPort", plist_new_uint(dport));
	plist_dict_set_item(out, "type", plist_new_uint(STREAM_TYPE_AUDIO));
	plist_dict_set_item(out, "controlPort", plist_new_uint(cport));
	return out;
}

static plist_t setup_mirror(raop_connection_t *conn, plist_t entry, int use_udp,
			    http_response_t *response, uint16_t *timing_lport)
{
	raop_logger_t *logger = conn->receiver->logger;
	uint64_t stream_id = 0;
	uint16_t dport = 0;

	/* A missing streamConnectionID leaves the id at 0. */
	dict_uint(entry, "streamConnectionID", &stream_id);
	raop_logger_log(logger, RAOP_LOG_DEBUG, "streamConnectionID = %llu",
			(unsigned long long)stream_id);
	if (!conn->mirror) {
		raop_logger_log(
			logger, RAOP_LOG_ERR,
			"RAOP not initialized at SETUP, playing will fail!");
		refuse_not_valid_now(response);
		http_response_set_disconnect(response, 1);
		return NULL;
	}
	raop_rtp_mirror_set_stream_id(conn->mirror, stream_id);
	/* The mirror start writes the local timing port through timing_lport, and setup_streams later
	   answers it as timingPort. */
	raop_rtp_mirror_start(conn->mirror, use_udp, timing_lport, &dport);
	raop_logger_log(logger, RAOP_LOG_DEBUG, "RAOP initialized success");
	raop_logger_log(logger, RAOP_LOG_INFO, "dport = %d, tport = %d", dport,
			*timing_lport);
	plist_t out = plist_new_dict();
	plist_dict_set_item(out, "dataPort", plist_new_uint(dport));
	plist_dict_set_item(out, "type", plist_new_uint(STREAM_TYPE_MIRROR));
	return out;
}

/* SETUP with "streams": starts each entry's stream; one answer lists
 * them all. */
static void setup_streams(raop_connection_t *conn, plist_t streams, int use_udp,
			  http_response_t *response, char **body,
			  size_t *body_len)
{
	raop_logger_t *logger = conn->receiver->logger;
	plist_t answered = plist_new_array();
	int mirror_seen = 0;
	uint16_t timing_lport = 0;
	uint32_t count = plist_array_get_size(streams);

	/* Entries are set up in order, and the loop stops at the first one that is malformed, of
	   unknown type, or refused. */
	for (uint32_t i = 0; i < count; i++) {
		plist_t entry = plist_array_get_item(streams, i);
		uint64_t type = 0;
		/* An entry that is not a dictionary or has no numeric type answers 400 and drops the
		   connection. */
		if (plist_get_node_type(entry) != PLIST_DICT ||
		    dict_uint(entry, "type", &type) != 0) {
			raop_logger_log(
				logger, RAOP_LOG_ERR,
				"SETUP tries to setup stream of unknown type %d",
				-1);
			refuse_bad_request(response);
			http_response_set_disconnect(response, 1);
			break;
		}
		raop_logger_log(logger, RAOP_LOG_DEBUG, "type = %llu",
				(unsigned long long)type);
		plist_t out = NULL;
		if (type == STREAM_TYPE_AUDIO) {
			out = setup_audio(conn, entry, use_udp, response);
		} else if (type == STREAM_TYPE_MIRROR) {
			out = setup_mirror(conn, entry, use_udp, response,
					   &timing_lport);
			mirror_seen = 1;
		} else {
			raop_logger_log(
				logger, RAOP_LOG_ERR,
				"SETUP tries to setup stream of unknown type %d",
				(int)type);
			refuse_bad_request(response);
			http_response_set_disconnect(response, 1);
		}
		if (!out)
			break;
		plist_array_append_item(answered, out);
	}
	/* Any refusal along the way discards the collected answers and sends no body. */
	if (http_response_get_status(response) != 200) {
		plist_free(answered);
		return;
	}

	plist_t root = plist_new_dict();
	/* Only when a mirror entry was set up does the answer carry eventPort (the receiver's own
	   port) and the timing port. */
	if (mirror_seen) {
		plist_dict_set_item(
			root, "eventPort",
			plist_new_uint(raop_receiver_get_port(conn->receiver)));
		plist_dict_set_item(root, "timingPort",
				    plist_new_uint(timing_lport));
	}
	plist_dict_set_item(root, "streams", answered);
	plist_body(root, body, body_len);
	plist_free(root);
	raop_logger_log(logger, RAOP_LOG_DEBUG, "SETUP %d len = %d",
			mirror_seen ? 2 : 3, (int)*body_len);
	http_response_add_header(response, "Content-Type", PLIST_CONTENT_TYPE);
}

void raop_handler_setup(raop_connection_t *conn, http_request_t *request,
			http_response_t *response, char **body,
			size_t *body_len)
{
	raop_logger_t *logger = conn->receiver->logger;

	const char *dacp_id = http_request_get_header(request, "DACP-ID");
	const char *active_remote =
		http_request_get_header(request, "Active-Remote");
	/* Remote ids go to the audio stream only when both headers are present and a stream already
	   exists, and this happens before the pairing check. */
	if (dacp_id && active_remote) {
		raop_logger_log(logger, RAOP_LOG_DEBUG, "DACP-ID: %s", dacp_id);
		raop_logger_log(logger, RAOP_LOG_DEBUG, "Active-Remote: %s",
				active_remote);
		if (conn->audio)
			raop_rtp_set_remote_ids(conn->audio, dacp_id,
						active_remote);
	}
	const char *transport = http_request_get_header(request, "Transport");
	int use_udp = 0;
	if (transport) {
		raop_logger_log(logger, RAOP_LOG_INFO, "Transport: %s",
				transport);
		/* Any transport that does not start with RTP/AVP/TCP means UDP; without the header, TCP is
		   used. */
		use_udp = strncmp(transport, "RTP/AVP/TCP", 11) != 0;
	} else {
		raop_logger_log(logger, RAOP_LOG_INFO, "Transport: null");
	}

	/* Stream keys come from the pairing's shared secret: only a
	 * connection that paired with the current keys may set up. */
	if (!raop_connection_is_paired(conn)) {
		raop_logger_log(
			logger, RAOP_LOG_ERR,
			"SETUP refused: pair-verify was not completed on this connection");
		refuse_unauthorized(response);
		return;
	}

	plist_t root = parse_plist(request);
	plist_t streams = root ? plist_dict_get_item(root, "streams") : NULL;
	/* A streams value that is not an array counts as absent, so the request is handled as a first
	   SETUP. */
	if (streams && plist_get_node_type(streams) != PLIST_ARRAY)
		streams = NULL;
	/* Without streams this is the first SETUP, which creates the streams; with them, it starts the
	   listed ones. */
	if (!streams)
		setup_session(conn, root, response);
	else
		setup_streams(conn, streams, use_udp, response, body, body_len);
	/* Freed only after the answer is built, because the handlers above read data and strings that
	   the plist owns. */
	plist_free(root);
}

void raop_handler_teardown(raop_connection_t *conn, http_request_t *request,
			   http_response_t *response, char **body,
			   size_t *body_len)
{
	raop_receiver_t *receiver = conn->receiver;
	(void)body, (void)body_len;

	plist_t root = parse_plist(request);
	plist_t streams = root ? plist_dict_get_item(root, "streams") : NULL;
	/* Without a streams array nothing is torn down and the answer is 200; the dispatcher still
	   closes the connection. */
	uint32_t count = streams && plist_get_node_type(streams) == PLIST_ARRAY
				 ? plist_array_get_size(streams)
				 : 0;
	for (uint32_t i = 0; i < count; i++) {
		plist_t entry = plist_array_get_item(streams, i);
		uint64_t type = 0;
		int known = plist_get_node_type(entry) == PLIST_DICT &&
			    dict_uint(entry, "type", &type) == 0;
		if (known)
			raop_logger_log(receiver->logger, RAOP_LOG_DEBUG,
					"type = %llu",
					(unsigned long long)type);
		/* An audio entry only stops the audio stream, which stays in place for a later SETUP. */
		if (known && type == STREAM_TYPE_AUDIO) {
			if (conn->audio)
				raop_rtp_stop(conn->audio);
		} else if (known && type == STREAM_TYPE_MIRROR) {
			/* A mirror entry frees the mirror, resets the receiver's pairing, and destroys the
			   audio stream as well. */
			raop_rtp_mirror_free(conn->mirror);
			conn->mirror = NULL;
			raop_receiver_reset_pairing(receiver);
			raop_rtp_destroy(conn->audio);
			conn->audio = NULL;
		} else {
			/* An unknown entry answers 400 and drops the connection, but the loop goes on with the
			   remaining entries. */
			raop_logger_log(
				receiver->logger, RAOP_LOG_ERR,
				"SETUP tries to teardown stream of unknown type %d",
				known ? (int)type : -1);
			refuse_bad_request(response);
			http_response_set_disconnect(response, 1);
		}
	}
	plist_free(root);
}
