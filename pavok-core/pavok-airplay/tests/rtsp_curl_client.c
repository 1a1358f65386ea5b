/*
 * Sends one RTSP request through libcurl (CURLOPT_RTSP_REQUEST, the option
 * behind curl's RTSP support), so the parser tests see requests as curl
 * writes them.
 *   rtsp_curl_client URL METHOD [BODY]
 * METHOD is one of OPTIONS DESCRIBE ANNOUNCE SETUP PLAY PAUSE TEARDOWN
 * GET_PARAMETER SET_PARAMETER RECORD. Exit status 0 when curl got an answer.
 */
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

static const struct {
	const char *name;
	long request;
} methods[] = {
	{"OPTIONS", CURL_RTSPREQ_OPTIONS},
	{"DESCRIBE", CURL_RTSPREQ_DESCRIBE},
	{"ANNOUNCE", CURL_RTSPREQ_ANNOUNCE},
	{"SETUP", CURL_RTSPREQ_SETUP},
	{"PLAY", CURL_RTSPREQ_PLAY},
	{"PAUSE", CURL_RTSPREQ_PAUSE},
	{"TEARDOWN", CURL_RTSPREQ_TEARDOWN},
	{"GET_PARAMETER", CURL_RTSPREQ_GET_PARAMETER},
	{"SET_PARAMETER", CURL_RTSPREQ_SET_PARAMETER},
	{"RECORD", CURL_RTSPREQ_RECORD},
};

static size_t discard(char *p, size_t size, size_t n, void *user)
{
	(void)p;
	(void)user;
	return size * n;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s URL METHOD [BODY]\n", argv[0]);
		return 2;
	}
	long request = -1;
	for (size_t i = 0; i < sizeof(methods) / sizeof(methods[0]); i++)
		if (strcmp(argv[2], methods[i].name) == 0)
			request = methods[i].request;
	if (request < 0)
		return 2;

	curl_global_init(CURL_GLOBAL_DEFAULT);
	CURL *curl = curl_easy_init();
	curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
	curl_easy_setopt(curl, CURLOPT_RTSP_STREAM_URI, argv[1]);
	curl_easy_setopt(curl, CURLOPT_RTSP_REQUEST, request);
	curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
	curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, discard);
	if (request == CURL_RTSPREQ_SETUP)
		curl_easy_setopt(curl, CURLOPT_RTSP_TRANSPORT,
				 "RTP/AVP/UDP;unicast;client_port=6000-6001");
	else if (request != CURL_RTSPREQ_OPTIONS &&
		 request != CURL_RTSPREQ_DESCRIBE)
		curl_easy_setopt(curl, CURLOPT_RTSP_SESSION_ID, "12345678");
	struct curl_slist *headers = NULL;
	if (argc > 3) {
		headers = curl_slist_append(headers,
					    "Content-Type: text/parameters");
		curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
		curl_easy_setopt(curl, CURLOPT_POSTFIELDS, argv[3]);
	}
	CURLcode rc = curl_easy_perform(curl);
	if (rc != CURLE_OK)
		fprintf(stderr, "%s: %s\n", argv[2], curl_easy_strerror(rc));
	curl_slist_free_all(headers);
	curl_easy_cleanup(curl);
	curl_global_cleanup();
	return rc == CURLE_OK ? 0 : 1;
}
