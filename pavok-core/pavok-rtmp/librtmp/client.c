/*
 * The library's client side: URL and option parsing, connecting over a
 * socket, a stream-client handle or a SOCKS 4 proxy, the command sequence
 * of playing and publishing with its result and status handling, an
 * FLV-producing reader and an FLV-consuming writer.
 */
#define _GNU_SOURCE
#include "rtmp.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stream_client.h>

/* Sent as the connect command's flashVer when neither the "flashver" option nor RTMP_SetupStream
   supplied one. */
#define DEFAULT_FLASH_VER "WIN 10,0,32,18"
/* The smallest capacity, in bytes, of the FLV reader's pending buffer. It is also the most
   converted data RTMP_ReadFlv holds back while it waits for metadata, or for both sound and
   picture, before it writes the file header. */
#define FLV_READ_BUFFER_SIZE 131072
/* How many frames resume_tag skips before the resume frame before it gives up on the resume. Plain
   messages and tags inside aggregates are counted separately. */
#define MAX_IGNORED_FRAMES 50
#define SOCKS_DEFAULT_PORT 1080

/* Indexed by the link's protocol value masked with 7, to log the protocol or to build a tcUrl. The
   order matches the numbers RTMP_ParseURL assigns, so "rtmpe" is 2 in both places. */
static const char *const protocol_names[] = {
	"rtmp", "rtmpt", "rtmpe", "rtmpte", "rtmps", "rtmpts", "", "", "rtmfp"};

/* Each use defines a static AMFText named av_ followed by the argument, whose text is the
   argument's own spelling. For example, SAVC(play) gives av_play with the text "play". */
#define SAVC(name) static const AMFText av_##name = AMF_TEXT(#name)
SAVC(app);
SAVC(connect);
SAVC(flashVer);
SAVC(swfUrl);
SAVC(pageUrl);
SAVC(tcUrl);
SAVC(fpad);
SAVC(capabilities);
SAVC(audioCodecs);
SAVC(videoCodecs);
SAVC(videoFunction);
SAVC(objectEncoding);
SAVC(secureToken);
SAVC(secureTokenResponse);
SAVC(type);
SAVC(nonprivate);
SAVC(createStream);
SAVC(releaseStream);
SAVC(FCPublish);
SAVC(FCSubscribe);
SAVC(publish);
SAVC(live);
SAVC(play);
SAVC(set_playlist);
SAVC(seek);
SAVC(_checkbw);
SAVC(_result);
SAVC(pong);
SAVC(code);
SAVC(level);
SAVC(duration);
SAVC(onMetaData);
/* These two texts cannot be written as C identifiers, so they are defined directly instead of
   through SAVC. */
static const AMFText av_usher = AMF_TEXT("NetStream.Authenticate.UsherToken");
static const AMFText av_setDataFrame = AMF_TEXT("@setDataFrame");

/* ---- URL parsing ------------------------------------------------------ */

static int has_prefix_ci(const char *s, size_t n, const char *prefix)
{
	/* A case-insensitive prefix test bounded by n, so s need not be zero-terminated. A prefix
	   longer than n never matches. */
	size_t m = strlen(prefix);
	return n >= m && strncasecmp(s, prefix, m) == 0;
}

/* The text from s of n bytes, owned and zero-terminated. */
static char *dup_text(const char *s, size_t n)
{
	/* The caller owns and frees the result. Returns NULL when allocation fails; an n of 0 gives an
	   empty string. */
	char *out = malloc(n + 1);
	if (!out)
		return NULL;
	if (n)
		memcpy(out, s, n);
	out[n] = '\0';
	return out;
}

/* Returns the value of one hexadecimal digit in either case, or -1. Callers use the -1 either to
   reject a malformed escape or to treat the digit as zero. */
static int hex_value(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = tolower(c);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

/* Allocates out->value, which the caller frees; if allocation fails, out stays NULL with length 0.
   Besides handling the extension, it turns each "%" followed by two hex digits into that byte, so
   "a%20b" becomes "a b". A "%" that lacks two hex digits is copied as it stands. */
void RTMP_NormalisePlaypath(const AMFText *in, AMFText *out)
{
	const char *path = in->value ? in->value : "";
	size_t len = (size_t)(in->length > 0 ? in->length : 0);
	int from_slist = 0;

	out->value = NULL;
	out->length = 0;
	/* When the input is a query containing "slist=", only that parameter's value is the play path,
	   up to the next '&' or the end. For example, "?a=1&slist=foo.mp4&b=2" is reduced to
	   "foo.mp4". */
	if (len && path[0] == '?') {
		const char *s = memmem(path, len, "slist=", 6);
		if (s) {
			s += 6;
			size_t left = len - (size_t)(s - path);
			const char *e = memchr(s, '&', left);
			path = s;
			len = e ? (size_t)(e - s) : left;
			from_slist = 1;
		}
	}

	/* the extension: the four characters before the query, or the last
	 * four */
	const char *prefix = "";
	size_t ext_at = len, query_at = len;
	if (len >= 4) {
		const char *q = memchr(path, '?', len);
		query_at = q ? (size_t)(q - path) : len;
		if (query_at >= 4) {
			const char *ext = path + query_at - 4;
			int starts_mp4 = !strncmp(path, "mp4:", 4);
			/* An .mp4 or .f4v path gets "mp4:" in front and loses its extension, so "clip.mp4?x=1"
			   becomes "mp4:clip?x=1". A path that already starts with "mp4:" keeps its extension,
			   because ext_at stays at len. */
			if (!strncmp(ext, ".f4v", 4) ||
			    !strncmp(ext, ".mp4", 4)) {
				if (!starts_mp4) {
					prefix = "mp4:";
					ext_at = query_at - 4;
				}
			} else if (!strncmp(ext, ".flv", 4) && !from_slist) {
				ext_at = query_at - 4;
			} else if (!strncmp(ext, ".mp3", 4) && !from_slist) {
				prefix = "mp3:";
				ext_at = query_at - 4;
			}
		}
	}
	/* When no extension is dropped, the skipped range ext_at..query_at is made empty. */
	if (ext_at == len)
		query_at = len;

	size_t plen = strlen(prefix);
	/* Allocates room for the prefix plus every input byte. Percent decoding and the dropped
	   extension can only shrink the text, so n never exceeds plen + len. */
	char *res = malloc(plen + len + 1);
	if (!res)
		return;
	memcpy(res, prefix, plen);
	size_t n = plen;
	for (size_t i = 0; i < len; i++) {
		if (i >= ext_at && i < query_at)
			continue; /* the dropped extension */
		if (path[i] == '%' && i + 2 < len &&
		    hex_value(path[i + 1]) >= 0 &&
		    hex_value(path[i + 2]) >= 0) {
			res[n++] = (char)(hex_value(path[i + 1]) * 16 +
					  hex_value(path[i + 2]));
			i += 2;
		} else {
			res[n++] = path[i];
		}
	}
	res[n] = '\0';
	out->value = res;
	out->length = (int32_t)n;
}

/* Fills host, port, app and playpath from url. host and app point into url itself and are not
   zero-terminated, so url must outlive them; playpath is a new allocation made by
   RTMP_NormalisePlaypath. Returns 0 only when "://" is missing or nothing follows it. An unknown
   scheme, an overlong host or a bad port is logged, and parsing continues. */
int RTMP_ParseURL(const char *url, int *protocol, AMFText *host,
		  unsigned int *port, AMFText *playpath, AMFText *app)
{
	RTMP_LOG(RTMP_LOGDEBUG, "Parsing...");
	*protocol = 0;
	*port = 0;
	playpath->value = NULL;
	playpath->length = 0;
	app->value = NULL;
	app->length = 0;
	host->value = NULL;
	host->length = 0;

	const char *p = strstr(url, "://");
	if (!p) {
		RTMP_LOG(RTMP_LOGERROR, "RTMP URL: No :// in url!");
		return 0;
	}
	size_t scheme = (size_t)(p - url);
	/* Scheme names match case-insensitively and only at their full length, so "rtmpt" is never
	   taken for "rtmp". An unknown scheme leaves protocol at 0. */
	static const struct {
		const char *name;
		int protocol;
	} schemes[] = {{"rtmp", 0},  {"rtmpt", 1},  {"rtmps", 4}, {"rtmpe", 2},
		       {"rtmfp", 8}, {"rtmpte", 3}, {"rtmpts", 5}};
	int known = 0;
	for (size_t i = 0; i < sizeof(schemes) / sizeof(schemes[0]); i++) {
		if (strlen(schemes[i].name) == scheme &&
		    !strncasecmp(url, schemes[i].name, scheme)) {
			*protocol = schemes[i].protocol;
			known = 1;
		}
	}
	if (!known)
		RTMP_LOG(RTMP_LOGWARNING, "Unknown protocol!\n");
	RTMP_LOG(RTMP_LOGDEBUG, "Parsed protocol: %d", *protocol);

	p += 3;
	if (*p == '\0') {
		RTMP_LOG(RTMP_LOGWARNING, "No hostname in URL!");
		return 0;
	}
	const char *end = p + strlen(p);
	const char *slash = strchr(p, '/');
	const char *host_end = slash ? slash : end;
	/* The port colon is searched for only before the first slash, so a colon inside the path is
	   never taken for a port separator. */
	const char *colon = memchr(p, ':', (size_t)(host_end - p));
	const char *name_end = colon ? colon : host_end;
	size_t hlen = (size_t)(name_end - p);
	/* A host name longer than 255 characters is left empty (length 0), which makes
	   RTMP_ConnectClient refuse to connect later. */
	if (hlen > 255) {
		RTMP_LOG(RTMP_LOGWARNING, "Hostname exceeds 255 characters!");
	} else {
		host->value = (char *)p;
		host->length = (int32_t)hlen;
		RTMP_LOG(RTMP_LOGDEBUG, "Parsed host    : %.*s", (int)hlen, p);
	}
	if (colon) {
		char *stop;
		unsigned long v = strtoul(colon + 1, &stop, 10);
		if (v <= 65535 && stop > colon + 1)
			*port = (unsigned int)v;
		else
			RTMP_LOG(RTMP_LOGWARNING, "Invalid port number!");
	}
	/* A URL with only a host is accepted, with app and playpath left empty. */
	if (!slash) {
		RTMP_LOG(RTMP_LOGWARNING, "No application or playpath in URL!");
		return 1;
	}

	const char *rest = slash + 1;
	size_t rlen = (size_t)(end - rest);
	size_t applen;
	const char *q = memchr(rest, '?', rlen);
	/* With an slist query, the whole remainder, query included, becomes the app, and the play path
	   comes from the query alone. */
	if (q && memmem(rest, rlen, "slist=", 6)) {
		applen = rlen;
		app->value = (char *)rest;
		app->length = (int32_t)applen;
		AMFText raw = {(char *)q, (int32_t)(end - q)};
		RTMP_LOG(RTMP_LOGDEBUG, "Parsed app     : %.*s", (int)applen,
			 rest);
		RTMP_NormalisePlaypath(&raw, playpath);
		return 1;
	}
	/* For "ondemand/...", the app is the eight letters "ondemand" and everything after its slash
	   is the play path. */
	if (has_prefix_ci(rest, rlen, "ondemand/")) {
		applen = 8;
	} else {
		/* Otherwise the app runs to the third slash of the remainder if there is one, else the
		   second, else the first, else it is the whole remainder. For example, "live/stream" gives
		   app "live" and play path "stream"; "a/b/c/d/e" gives app "a/b/c" and play path "d/e". */
		const char *s1 = memchr(rest, '/', rlen);
		const char *s2 =
			s1 ? memchr(s1 + 1, '/', (size_t)(end - s1 - 1)) : NULL;
		const char *s3 =
			s2 ? memchr(s2 + 1, '/', (size_t)(end - s2 - 1)) : NULL;
		const char *cut = s3 ? s3 : s2 ? s2 : s1;
		applen = cut ? (size_t)(cut - rest) : rlen;
	}
	app->value = (char *)rest;
	app->length = (int32_t)applen;
	RTMP_LOG(RTMP_LOGDEBUG, "Parsed app     : %.*s", (int)applen, rest);

	/* A play path is parsed only when at least one character follows the app's slash, so "live/"
	   leaves it empty. */
	if (applen + 1 < rlen) {
		AMFText raw = {(char *)rest + applen + 1,
			       (int32_t)(rlen - applen - 1)};
		RTMP_NormalisePlaypath(&raw, playpath);
	}
	return 1;
}

/* ---- options ---------------------------------------------------------- */

static void socks_setup(RTMP *r, const AMFText *host);

/* OPT_CONN has no field of its own: its values are parsed by ParseConnValue into the link's extra
   connect values. */
enum opt_kind { OPT_STR, OPT_INT, OPT_BOOL, OPT_CONN };

#define LINK_OFF(field) offsetof(RTMPLink, field)
/* Each option names the RTMPLink field it writes, by byte offset. For boolean options, flag is the
   bit ORed into lFlags. RTMP_SetOpt searches this table in order, and RTMP_OptUsage prints it. */
static const struct {
	const char *name;
	enum opt_kind kind;
	size_t off; /* into RTMPLink; (size_t)-1 for the record's buffer time */
	int flag;
	const char *use;
} options[] = {
	{"socks", OPT_STR, LINK_OFF(sockshost), 0,
	 "Use the specified SOCKS proxy"},
	{"app", OPT_STR, LINK_OFF(app), 0, "Name of target app on server"},
	{"tcUrl", OPT_STR, LINK_OFF(tcUrl), 0, "URL to played stream"},
	{"pageUrl", OPT_STR, LINK_OFF(pageUrl), 0,
	 "URL of played media's web page"},
	{"swfUrl", OPT_STR, LINK_OFF(swfUrl), 0, "URL to player SWF file"},
	{"flashver", OPT_STR, LINK_OFF(flashVer), 0,
	 "Flash version string (default " DEFAULT_FLASH_VER ")"},
	{"conn", OPT_CONN, 0, 0,
	 "Append arbitrary AMF data to Connect message"},
	{"playpath", OPT_STR, LINK_OFF(playpath), 0,
	 "Path to target media on server"},
	{"playlist", OPT_BOOL, LINK_OFF(lFlags), RTMP_LF_PLST,
	 "Set playlist before play command"},
	{"live", OPT_BOOL, LINK_OFF(lFlags), RTMP_LF_LIVE,
	 "Stream is live, no seeking possible"},
	{"subscribe", OPT_STR, LINK_OFF(subscribepath), 0,
	 "Stream to subscribe to"},
	{"jtv", OPT_STR, LINK_OFF(usherToken), 0,
	 "Usher token of a streaming service's authentication"},
	{"token", OPT_STR, LINK_OFF(token), 0, "Key for SecureToken response"},
	{"swfVfy", OPT_BOOL, LINK_OFF(lFlags), RTMP_LF_SWFV,
	 "Perform SWF Verification"},
	{"swfAge", OPT_INT, LINK_OFF(swfAge), 0,
	 "Number of days to use cached SWF hash"},
	{"start", OPT_INT, LINK_OFF(seekTime), 0,
	 "Stream start position in milliseconds"},
	{"stop", OPT_INT, LINK_OFF(stopTime), 0,
	 "Stream stop position in milliseconds"},
	{"buffer", OPT_INT, (size_t)-1, 0, "Buffer time in milliseconds"},
	{"timeout", OPT_INT, LINK_OFF(timeout), 0,
	 "Session timeout in seconds"},
	{"pubUser", OPT_STR, LINK_OFF(pubUser), 0, "Publisher username"},
	{"pubPasswd", OPT_STR, LINK_OFF(pubPasswd), 0, "Publisher password"},
};
#define NUM_OPTIONS (sizeof(options) / sizeof(options[0]))

/* Indexed by enum opt_kind, so its order must follow the enum's. */
static const char *const kind_names[] = {"string", "integer", "boolean", "AMF"};

void RTMP_OptUsage(void)
{
	RTMP_LOG(RTMP_LOGERROR, "Valid RTMP options are:\n");
	for (size_t i = 0; i < NUM_OPTIONS; i++)
		RTMP_LOG(RTMP_LOGERROR, "%10s %-7s  %s\n", options[i].name,
			 kind_names[options[i].kind], options[i].use);
}

/* One AMF value of a "conn" option, appended to the innermost open object
 * (or to the extra connect values). */
static int ParseConnValue(RTMP *r, const AMFText *arg)
{
	/* Accepts "T:value" where T is B (0 or non-0), S (string), N (number), Z (null, value ignored)
	   or O ("O:1" opens an object, "O:0" closes the innermost one). Also accepts "NT:name:value"
	   for a named B, N, O or S, but only while an object is open. A string value points into arg's
	   text. Any other form, such as "X:1" or a named value at top level, returns 0. */
	const char *p = arg->value;
	int len = arg->length;
	AMFProp prop = {.type = AMF_INVALID};
	char type;

	if (len >= 2 && p[1] == ':') {
		type = p[0];
		p += 2;
		len -= 2;
	} else if (len >= 3 && p[0] == 'N' && p[2] == ':' &&
		   strchr("BNOS", p[1])) {
		/* a named value: only inside an object */
		const char *colon = memchr(p + 3, ':', (size_t)(len - 3));
		if (!colon || r->m_link.edepth <= 0)
			return 0;
		type = p[1];
		prop.name.value = (char *)p + 3;
		prop.name.length = (int32_t)(colon - (p + 3));
		len -= (int)(colon + 1 - p);
		p = colon + 1;
	} else {
		return 0;
	}

	/* A number is copied into this buffer to give strtod a zero terminator, so its text must be 1
	   to 63 characters long. */
	char number[64];
	switch (type) {
	case 'B':
		prop.type = AMF_BOOLEAN;
		prop.value.number = len > 0 && p[0] != '0';
		break;
	case 'S':
		prop.type = AMF_STRING;
		prop.value.text.value = len ? (char *)p : NULL;
		prop.value.text.length = len;
		break;
	case 'N':
		if (len <= 0 || len >= (int)sizeof(number))
			return 0;
		memcpy(number, p, (size_t)len);
		number[len] = '\0';
		prop.type = AMF_NUMBER;
		prop.value.number = strtod(number, NULL);
		break;
	case 'Z':
		if (prop.name.length)
			return 0;
		prop.type = AMF_NULL;
		break;
	case 'O':
		/* Closing needs an open object and only the unnamed form "O:0" closes one. It appends
		   nothing; it only lowers the depth. */
		if (len == 1 && p[0] == '0' && !prop.name.length) {
			if (r->m_link.edepth <= 0)
				return 0;
			r->m_link.edepth--;
			return 1;
		}
		if (len != 1 || p[0] != '1' ||
		    r->m_link.edepth >= AMF_MAX_NESTING)
			return 0;
		prop.type = AMF_OBJECT;
		break;
	default:
		return 0;
	}

	/* Descends edepth levels, each time into the last property of the current list, which is the
	   object opened most recently at that level. At depth 2, the value lands inside the second
	   open object. This works because an open object stays the last item of its parent until it is
	   closed. */
	AMFPropList *list = &r->m_link.extras;
	for (int d = 0; d < r->m_link.edepth; d++)
		list = &list->props[list->count - 1].value.list;
	if (!AMF_AppendProp(list, &prop))
		return 0;
	/* The depth rises only after the object has been appended, so a failed append leaves the
	   nesting unchanged. */
	if (prop.type == AMF_OBJECT)
		r->m_link.edepth++;
	return 1;
}

/* The option name matches case-insensitively and only at its full length. Returns 1 for any known
   option, except a "conn" value that ParseConnValue rejects. An unknown name logs the usage list
   and returns 0. */
int RTMP_SetOpt(RTMP *r, const AMFText *opt, AMFText *arg)
{
	for (size_t i = 0; i < NUM_OPTIONS; i++) {
		if ((int32_t)strlen(options[i].name) != opt->length ||
		    strncasecmp(opt->value, options[i].name, opt->length))
			continue;
		char *base = (char *)&r->m_link;
		switch (options[i].kind) {
		case OPT_STR:
			/* String options keep arg's pointer and length, so the caller's text must stay alive
			   as long as the link uses it. Only the SOCKS host is copied, by socks_setup. */
			if (options[i].off == LINK_OFF(sockshost))
				socks_setup(r, arg);
			else
				*(AMFText *)(base + options[i].off) = *arg;
			break;
		case OPT_INT: {
			char tmp[32];
			/* At most 31 characters are parsed. strtol with base 0 also accepts "0x" hex and
			   leading-zero octal, so "010" sets 8, and text that is not a number gives 0. */
			int n = arg->length < 31 ? arg->length : 31;
			memcpy(tmp, arg->value, n);
			tmp[n] = 0;
			long v = strtol(tmp, NULL, 0);
			/* The buffer time lives in the RTMP record rather than in RTMPLink; the table marks it
			   with the offset (size_t)-1. */
			if (options[i].off == (size_t)-1)
				r->m_nBufferTimeMS = (int32_t)v;
			else
				*(int32_t *)(base + options[i].off) =
					(int32_t)v;
			break;
		}
		case OPT_BOOL: {
			static const char *const truth[] = {"1", "on", "yes",
							    "true"};
			/* A true word ("1", "on", "yes" or "true", in any case) sets the flag. Anything else,
			   "0" included, leaves the flag unchanged, so a flag set earlier cannot be cleared
			   here. */
			for (size_t k = 0; k < 4; k++) {
				if ((int32_t)strlen(truth[k]) == arg->length &&
				    !strncasecmp(arg->value, truth[k],
						 arg->length))
					*(int32_t *)(base + options[i].off) |=
						options[i].flag;
			}
			break;
		}
		case OPT_CONN:
			if (!ParseConnValue(r, arg)) {
				RTMP_LOG(RTMP_LOGERROR,
					 "Invalid AMF parameter: %.*s",
					 arg->length, arg->value);
				return 0;
			}
			break;
		}
		return 1;
	}
	RTMP_LOG(RTMP_LOGERROR, "Unknown option %.*s", opt->length, opt->value);
	RTMP_OptUsage();
	return 0;
}

/* Takes an owned copy of "host[:port]", splits it at the first colon and frees any earlier SOCKS
   host. The port defaults to 1080 and is read with atoi, so "proxy:abc" sets port 0. A nonzero
   socksport is what later routes the connection through the proxy. An empty host changes nothing. */
static void socks_setup(RTMP *r, const AMFText *host)
{
	if (!host->length)
		return;
	char *copy = dup_text(host->value, (size_t)host->length);
	if (!copy)
		return;
	char *colon = strchr(copy, ':');
	r->m_link.socksport = SOCKS_DEFAULT_PORT;
	if (colon) {
		*colon = 0;
		r->m_link.socksport = (uint16_t)atoi(colon + 1);
	}
	free(r->m_link.sockshost.value);
	r->m_link.sockshost.value = copy;
	r->m_link.sockshost.length = (int32_t)strlen(copy);
	RTMP_LOG(RTMP_LOGDEBUG, "Connecting via SOCKS proxy: %s:%d", copy,
		 r->m_link.socksport);
}

static void default_port(RTMP *r)
{
	if (r->m_link.port == 0) {
		/* SSL is tested before HTTP, so a protocol with both bits set gets 443. Only a port of 0
		   is replaced. */
		if (r->m_link.protocol & RTMP_FEATURE_SSL)
			r->m_link.port = 443;
		else if (r->m_link.protocol & RTMP_FEATURE_HTTP)
			r->m_link.port = 80;
		else
			r->m_link.port = 1935;
	}
}

/* Cuts url in place at its first blank. The part before the blank is parsed as the URL; the rest
   is read as blank-separated "key=value" options for RTMP_SetOpt. The link then points into url,
   so url must stay alive and unchanged. Returns 0 when the URL does not parse, an escape is
   malformed or an option is rejected. */
int RTMP_ConfigureFromURL(RTMP *r, char *url)
{
	char *blank = strchr(url, ' ');
	if (blank)
		*blank = '\0';
	unsigned int port = 0;
	int protocol = 0;
	if (!RTMP_ParseURL(url, &protocol, &r->m_link.hostname, &port,
			   &r->m_link.playpath0, &r->m_link.app))
		return 0;
	r->m_link.protocol = protocol;
	r->m_link.port = (uint16_t)port;
	/* playpath0 keeps the path parsed from the URL; playpath may later be replaced by a "playpath"
	   option. */
	r->m_link.playpath = r->m_link.playpath0;

	char *p = blank ? blank + 1 : NULL;
	while (p && *p) {
		char *next = strchr(p, ' ');
		if (next)
			*next = '\0';
		char *eq = strchr(p, '=');
		/* A word without '=' is skipped silently. */
		if (eq) {
			AMFText key = {p, (int32_t)(eq - p)};
			char *v = eq + 1, *w = v;
			/* Option values are unescaped in place: a backslash followed by two hex digits gives
			   one byte. For example, "\20" becomes a blank, which could not otherwise appear,
			   because blanks separate options. A backslash followed by fewer than two hex digits
			   fails the whole call. */
			for (char *s = v; *s; s++) {
				if (*s == '\\') {
					if (!s[1] || !s[2] ||
					    hex_value(s[1]) < 0 ||
					    hex_value(s[2]) < 0)
						return 0;
					*w++ = (char)(hex_value(s[1]) * 16 +
						      hex_value(s[2]));
					s += 2;
				} else {
					*w++ = *s;
				}
			}
			*w = '\0';
			AMFText arg = {v, (int32_t)(w - v)};
			if (!RTMP_SetOpt(r, &key, &arg))
				return 0;
		}
		p = next ? next + 1 : NULL;
	}

	if (!r->m_link.tcUrl.length) {
		const char *app_at = r->m_link.app.value;
		if (app_at && app_at >= url && app_at < url + strlen(url)) {
			r->m_link.tcUrl.value = url;
			r->m_link.tcUrl.length =
				(int32_t)(app_at + r->m_link.app.length - url);
		} else if (r->m_link.app.length) {
			default_port(r);
			char buf[1024];
			int n = snprintf(buf, sizeof(buf), "%s://%.*s:%d/%.*s",
					 protocol_names[r->m_link.protocol & 7],
					 r->m_link.hostname.length,
					 r->m_link.hostname.value,
					 r->m_link.port, r->m_link.app.length,
					 r->m_link.app.value);
			r->m_link.tcUrl.value = dup_text(buf, (size_t)n);
			r->m_link.tcUrl.length = n;
			r->m_link.lFlags |= RTMP_LF_FTCU;
		} else {
			r->m_link.tcUrl.value = url;
			r->m_link.tcUrl.length = (int32_t)strlen(url);
		}
	}
	default_port(r);
	return 1;
}

/* Only non-empty texts replace the link's, copied as pointer and length, so their characters must
   outlive the link. The SWF hash and size are accepted but not used. timeout is in seconds, and
   start and stop are in milliseconds. */
void RTMP_SetupStream(RTMP *r, int protocol, AMFText *host, unsigned int port,
		      AMFText *sockshost, AMFText *playpath, AMFText *tcUrl,
		      AMFText *swfUrl, AMFText *pageUrl, AMFText *app,
		      AMFText *auth, AMFText *swfSHA256Hash, uint32_t swfSize,
		      AMFText *flashVer, AMFText *subscribepath,
		      AMFText *usherToken, int dStart, int dStop,
		      int bLiveStream, long timeout)
{
	(void)swfSHA256Hash;
	(void)swfSize;
	RTMPLink *l = &r->m_link;
	RTMP_LOG(RTMP_LOGDEBUG, "Protocol : %s", protocol_names[protocol & 7]);
	RTMP_LOG(RTMP_LOGDEBUG, "Hostname : %.*s", host->length, host->value);
	RTMP_LOG(RTMP_LOGDEBUG, "Port     : %d", port);
#define TAKE(field, label)                                                   \
	do {                                                                 \
		if (field && field->length) {                                \
			l->field = *field;                                   \
			RTMP_LOG(RTMP_LOGDEBUG, label "%.*s", field->length, \
				 field->value);                              \
		}                                                            \
	} while (0)
	TAKE(playpath, "Playpath : ");
	TAKE(tcUrl, "tcUrl    : ");
	TAKE(swfUrl, "swfUrl   : ");
	TAKE(pageUrl, "pageUrl  : ");
	TAKE(app, "app      : ");
	TAKE(auth, "auth     : ");
	TAKE(subscribepath, "subscribepath : ");
	TAKE(usherToken, "NetStream.Authenticate.UsherToken : ");
	TAKE(flashVer, "flashVer : ");
#undef TAKE
	if (auth && auth->length)
		l->lFlags |= RTMP_LF_AUTH;
	if (dStart > 0)
		RTMP_LOG(RTMP_LOGDEBUG, "StartTime     : %d msec", dStart);
	if (dStop > 0)
		RTMP_LOG(RTMP_LOGDEBUG, "StopTime      : %d msec", dStop);
	RTMP_LOG(RTMP_LOGDEBUG, "live     : %s", bLiveStream ? "yes" : "no");
	RTMP_LOG(RTMP_LOGDEBUG, "timeout  : %ld sec", timeout);
	if (!l->flashVer.length) {
		static const AMFText def = AMF_TEXT(DEFAULT_FLASH_VER);
		l->flashVer = def;
	}
	l->seekTime = dStart;
	l->stopTime = dStop;
	if (bLiveStream)
		l->lFlags |= RTMP_LF_LIVE;
	l->timeout = (int32_t)timeout;
	l->protocol = protocol;
	l->hostname = *host;
	l->port = (uint16_t)port;
	/* socks_setup ignores an empty text, so passing one sets no proxy. */
	if (sockshost)
		socks_setup(r, sockshost);
	default_port(r);
}

/* Must be called before connecting: the write bit changes both the connect command and what
   handle_result sends after it. */
void RTMP_EnablePublish(RTMP *r)
{
	r->m_link.protocol |= RTMP_FEATURE_WRITE;
}

void RTMP_SetBufferTime(RTMP *r, int ms)
{
	r->m_nBufferTimeMS = ms;
}

/* Sends the buffer length for the current stream. RTMP_SetBufferTime alone only changes the value
   that later commands carry. */
int RTMP_SendBufferTime(RTMP *r)
{
	return RTMP_SendCtrl(r, RTMP_CTRL_SET_BUFFER_LENGTH,
			     (unsigned)r->m_nStreamId,
			     (unsigned)r->m_nBufferTimeMS);
}

/* Stays 0 from each RTMP_Connect0 until metadata containing a duration arrives. */
double RTMP_Duration(RTMP *r)
{
	return r->m_dDuration;
}

int RTMP_Version(void)
{
	return 0x020300;
}

/* ---- connecting ------------------------------------------------------- */

static int add_addr_info(struct sockaddr_in *service, const AMFText *host,
			 int port)
{
	char *name = dup_text(host->value, (size_t)host->length);
	if (!name)
		return 0;
	int ok = 1;
	service->sin_family = AF_INET;
	service->sin_port = htons((uint16_t)port);
	if (inet_pton(AF_INET, name, &service->sin_addr) != 1) {
		struct addrinfo hints = {.ai_family = AF_INET,
					 .ai_socktype = SOCK_STREAM};
		struct addrinfo *res = NULL;
		if (getaddrinfo(name, NULL, &hints, &res) != 0 || !res) {
			RTMP_LOG(RTMP_LOGERROR,
				 "Problem accessing the DNS. (addr: %s)", name);
			ok = 0;
		} else {
			service->sin_addr =
				((struct sockaddr_in *)res->ai_addr)->sin_addr;
			freeaddrinfo(res);
		}
	}
	free(name);
	return ok;
}

/* Asks the already-connected proxy to connect on to the link's real host. The SOCKS 4 request
   holds version 4, command 1, the port and address in network byte order, and an empty user id
   ended by a zero byte. The 8-byte reply is accepted only when its first byte is 0 and its status
   is 0x5a. */
static int SocksNegotiate(RTMP *r)
{
	struct sockaddr_in service = {0};
	if (!add_addr_info(&service, &r->m_link.hostname, r->m_link.port))
		return 0;
	char packet[9] = {4, 1};
	memcpy(packet + 2, &service.sin_port, 2);
	memcpy(packet + 4, &service.sin_addr.s_addr, 4);
	packet[8] = 0;
	if (!WriteN(r, packet, sizeof(packet)))
		return 0;
	char answer[8];
	if (ReadN(r, answer, 8) != 8)
		return 0;
	if (answer[0] == 0 && (uint8_t)answer[1] == 0x5a)
		return 1;
	RTMP_LOG(RTMP_LOGERROR, "%s, SOCKS returned error code %d", __func__,
		 (uint8_t)answer[1]);
	return 0;
}

/* The link time-out is one deadline from the connect to the stream's
 * start, however the server spreads its bytes, answers or sends control
 * messages in between. */
static void arm_link_deadline(RTMP *r)
{
	/* The timeout is in seconds and the deadline in milliseconds. A timeout of 0 or less passes 0,
	   the same value RTMP_ConnectStream uses to clear the deadline. */
	RTMP_SetRecvDeadline(r, r->m_link.timeout > 0 ? r->m_link.timeout * 1000
						      : 0);
}

/* A non-blocking connect, waited for in steps so that a stop ends it, and
 * no longer than the link deadline. 0, or the error. */
static int connect_socket(RTMP *r, int fd, const struct sockaddr_in *service)
{
	/* The socket is made non-blocking so the wait can be split into slices. Its original flags are
	   restored only when the connect succeeds; on failure the caller closes the socket. */
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
		return errno;
	int err = 0;
	if (connect(fd, (const struct sockaddr *)service, sizeof(*service)) !=
	    0)
		err = errno;
	/* Each slice first asks RTMP_WaitRefused whether a stop or the deadline ends the wait; these
	   are reported as ECANCELED and ETIMEDOUT respectively. A poll that times out or fails simply
	   starts the next slice. */
	while (err == EINPROGRESS) {
		if (RTMP_WaitRefused(r)) {
			err = RTMP_Interrupted(r) ? ECANCELED : ETIMEDOUT;
			break;
		}
		struct pollfd p = {.fd = fd, .events = POLLOUT};
		if (poll(&p, 1, RTMP_RecvDeadlineLeft(r, RTMP_STOP_LOOK_MS)) <=
		    0)
			continue;
		/* Once the socket is writable, SO_ERROR holds the connect's outcome. A result of 0 means
		   success and also ends the loop. */
		socklen_t len = sizeof(err);
		if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
			err = errno;
	}
	if (!err && fcntl(fd, F_SETFL, flags) != 0)
		err = errno;
	return err;
}

/* Clears the state left by any earlier connection, arms the link deadline and connects to service.
   It uses either a stream-client handle or a plain TCP socket, then negotiates with a SOCKS proxy
   when socksport is set, in which case service is the proxy's address. Returns 1 when connected,
   or 0 after closing the connection or the socket. */
int RTMP_Connect0(RTMP *r, struct sockaddr_in *service)
{
	r->m_sockBuf.sb_timedout = 0;
	r->m_nPauseState = 0;
	r->m_dDuration = 0.0;
	r->m_bFailed = 0;
	/* timeout is in seconds; a value of 0 sets no send or receive time-out below. */
	const int timeout_ms = r->m_link.timeout * 1000;
	arm_link_deadline(r);

	/* With the wrapper, the socket buffer's sb_socket is -1 and all I/O goes through the handle. */
	if (r->m_bUseClientWrapper) {
		char address[INET_ADDRSTRLEN];
		inet_ntop(AF_INET, &service->sin_addr, address,
			  sizeof(address));
		StreamClientHandle *h =
			StreamClient_Create(r->m_nClientWrapperKind);
		r->m_sockBuf.sb_useClient = 1;
		r->m_sockBuf.sb_client = (struct StreamClientHandle *)h;
		r->m_sockBuf.sb_socket = -1;
		/* a handle's connect cannot be stopped: it ends at the
		 * deadline */
		if (!h || RTMP_Interrupted(r) ||
		    !StreamClient_Connect(h, address, ntohs(service->sin_port),
					  RTMP_RecvDeadlineLeft(r,
								timeout_ms))) {
			/* ENOMEM stands for a handle that could not be created, which has no error code of its
			   own. */
			int err = h ? StreamClient_GetLastError(h) : ENOMEM;
			RTMP_LOG(RTMP_LOGERROR,
				 "%s, failed to connect socket. %d (%s)",
				 __func__, err,
				 h ? StreamClient_GetLastErrorText(h) : "");
			StreamClient_Destroy(&h);
			r->m_sockBuf.sb_client = NULL;
			RTMP_CloseConnection(r);
			return 0;
		}
		if (r->m_link.socksport && !SocksNegotiate(r)) {
			RTMP_LOG(RTMP_LOGERROR, "%s, SOCKS negotiation failed.",
				 __func__);
			RTMP_CloseConnection(r);
			return 0;
		}
		StreamClient_SetSendTimeout(h, timeout_ms);
		StreamClient_SetRecvTimeout(h, timeout_ms);
		/* Kept above 0 so that RTMP_NextMediaPacket, which passes this value to
		   RTMP_SetRecvDeadline while playing, never passes the 0 that clears the deadline. */
		r->m_nRecvTimeoutMS = timeout_ms > 0 ? timeout_ms : 1;
		return 1;
	}

	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		RTMP_LOG(RTMP_LOGERROR,
			 "%s, failed to create socket. Error: %d", __func__,
			 errno);
		return 0;
	}
	int err = connect_socket(r, fd, service);
	if (err) {
		RTMP_LOG(RTMP_LOGERROR, "%s, failed to connect socket. %d (%s)",
			 __func__, err, strerror(err));
		close(fd);
		return 0;
	}
	/* From here on the socket belongs to the connection, so failures close it through
	   RTMP_CloseConnection instead of close. */
	RTMP_AttachSocket(r, fd);
	if (r->m_link.socksport) {
		RTMP_LOG(RTMP_LOGDEBUG, "%s ... SOCKS negotiation", __func__);
		if (!SocksNegotiate(r)) {
			RTMP_LOG(RTMP_LOGERROR, "%s, SOCKS negotiation failed.",
				 __func__);
			RTMP_CloseConnection(r);
			return 0;
		}
	}
	/* SO_RCVTIMEO takes whole seconds here. A timeout of 0 leaves blocking reads with no limit. */
	struct timeval tv = {r->m_link.timeout, 0};
	if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
		RTMP_LOG(RTMP_LOGERROR,
			 "%s, Setting socket timeout to %ds failed!", __func__,
			 r->m_link.timeout);
	if (timeout_ms > 0)
		RTMP_SetRecvTimeout(r, timeout_ms);
	/* Nagle's algorithm is disabled unless m_bNoTcpNoDelay is set; a failure to disable it is
	   ignored. */
	if (!r->m_bNoTcpNoDelay) {
		int on = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	}
	return 1;
}

static int SendConnectPacket(RTMP *r, RTMPPacket *cp);

/* Runs the protocol steps on a connection opened by RTMP_Connect0. It refuses SSL, opens the HTTP
   tunnel for tunnelled protocols and performs the handshake. It then sends cp, or, when cp is
   NULL, the connect command built by SendConnectPacket. Every failure closes the connection. */
int RTMP_Connect1(RTMP *r, RTMPPacket *cp)
{
	if (r->m_link.protocol & RTMP_FEATURE_SSL) {
		RTMP_LOG(RTMP_LOGERROR, "%s, no SSL/TLS support", __func__);
		RTMP_CloseConnection(r);
		return 0;
	}
	if ((r->m_link.protocol & RTMP_FEATURE_HTTP) && !RTMPT_Open(r)) {
		RTMP_LOG(RTMP_LOGDEBUG, "%s, Could not connect for handshake",
			 __func__);
		RTMP_CloseConnection(r);
		return 0;
	}
	RTMP_LOG(RTMP_LOGDEBUG, "%s, ... connected, handshaking", __func__);
	if (!HandShake(r)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, handshake failed.", __func__);
		RTMP_CloseConnection(r);
		return 0;
	}
	RTMP_LOG(RTMP_LOGDEBUG, "%s, handshaked", __func__);
	if (!SendConnectPacket(r, cp)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, RTMP connect failed.", __func__);
		RTMP_CloseConnection(r);
		return 0;
	}
	return 1;
}

/* Connects to the SOCKS proxy when one is set, and otherwise to the host; with a proxy, the host's
   own address travels inside SocksNegotiate. A link without a host name fails at once. */
int RTMP_ConnectClient(RTMP *r, RTMPPacket *cp)
{
	struct sockaddr_in service = {0};
	if (!r->m_link.hostname.length)
		return 0;
	int ok = r->m_link.socksport
			 ? add_addr_info(&service, &r->m_link.sockshost,
					 r->m_link.socksport)
			 : add_addr_info(&service, &r->m_link.hostname,
					 r->m_link.port);
	if (!ok || !RTMP_Connect0(r, &service))
		return 0;
	r->m_bSendCounter = 1;
	return RTMP_Connect1(r, cp);
}

/* ---- commands --------------------------------------------------------- */

#define COMMAND_ROOM 4096

/* An outgoing command assembled in place. buf keeps RTMP_MAX_HEADER_SIZE bytes in front of the
   body for the packet header. out is the write position, and becomes NULL once a value no longer
   fits. */
struct command {
	RTMPPacket packet;
	char buf[RTMP_MAX_HEADER_SIZE + COMMAND_ROOM];
	char *out;
	char *end;
};

/* Starts every command the same way: the AMF method name followed by the transaction number.
   stream_id goes to m_nInfoField2, and the packet type is always invoke. */
static void command_begin(struct command *c, int channel, int header,
			  int stream_id, const AMFText *name, double txn)
{
	memset(&c->packet, 0, sizeof(c->packet));
	c->packet.m_nChannel = channel;
	c->packet.m_headerType = (uint8_t)header;
	c->packet.m_packetType = RTMP_PACKET_TYPE_INVOKE;
	c->packet.m_nInfoField2 = stream_id;
	c->packet.m_body = c->buf + RTMP_MAX_HEADER_SIZE;
	c->end = c->buf + sizeof(c->buf);
	c->out = AMF_WriteString(c->packet.m_body, c->end, name);
	c->out = AMF_WriteNumber(c->out, c->end, txn);
}

/* Writes one AMF null marker, or sets out to NULL when there is no room; command_send then turns
   that into a 0 result. */
static void command_null(struct command *c)
{
	if (c->out && c->out < c->end)
		*c->out++ = AMF_NULL;
	else
		c->out = NULL;
}

static void command_string(struct command *c, const AMFText *s)
{
	c->out = AMF_WriteString(c->out, c->end, s);
}

static void command_number(struct command *c, double v)
{
	c->out = AMF_WriteNumber(c->out, c->end, v);
}

/* Nothing is sent when any earlier step ran out of room. The body size is the distance written
   from m_body, and queue is passed on to RTMP_SendPacket. */
static int command_send(RTMP *r, struct command *c, int queue)
{
	if (!c->out)
		return 0;
	c->packet.m_nBodySize = (uint32_t)(c->out - c->packet.m_body);
	return RTMP_SendPacket(r, &c->packet, queue);
}

/* Sends cp unchanged when one is given. Otherwise it builds "connect": one AMF object of link
   properties, then the auth flag and text when auth is set, then each "conn" value in order. A
   publisher first sends a chunk-size message when m_bChunkSizeFirst is set, so the connect itself
   uses the new size. A player adds the codec and capability fields that a publisher leaves out.
   Returns 0 when anything fails to fit or to send. */
static int SendConnectPacket(RTMP *r, RTMPPacket *cp)
{
	if (cp)
		return RTMP_SendPacket(r, cp, 1);
	const int publishing = r->m_link.protocol & RTMP_FEATURE_WRITE;
	if (publishing && r->m_bChunkSizeFirst) {
		char pbuf[RTMP_MAX_HEADER_SIZE + 4];
		RTMPPacket p = {.m_nChannel = 2,
				.m_headerType = RTMP_PACKET_SIZE_LARGE,
				.m_packetType = RTMP_PACKET_TYPE_CHUNK_SIZE,
				.m_nBodySize = 4,
				.m_body = pbuf + RTMP_MAX_HEADER_SIZE};
		AMF_WriteU32(p.m_body, pbuf + sizeof(pbuf),
			     (uint32_t)r->m_nChunkSizeOut);
		if (!RTMP_SendPacket(r, &p, 0))
			return 0;
	}

	struct command c;
	command_begin(&c, 3, RTMP_PACKET_SIZE_LARGE, 0, &av_connect,
		      ++r->m_nTxnCounter);
	if (c.out && c.out < c.end)
		*c.out++ = AMF_OBJECT;
	RTMPLink *l = &r->m_link;
	if (l->app.length)
		c.out = AMF_WriteNamedString(c.out, c.end, &av_app, &l->app);
	if (publishing)
		c.out = AMF_WriteNamedString(c.out, c.end, &av_type,
					     &av_nonprivate);
	if (l->flashVer.length)
		c.out = AMF_WriteNamedString(c.out, c.end, &av_flashVer,
					     &l->flashVer);
	if (l->swfUrl.length)
		c.out = AMF_WriteNamedString(c.out, c.end, &av_swfUrl,
					     &l->swfUrl);
	if (l->tcUrl.length)
		c.out = AMF_WriteNamedString(c.out, c.end, &av_tcUrl,
					     &l->tcUrl);
	if (!publishing) {
		c.out = AMF_WriteNamedBoolean(c.out, c.end, &av_fpad, 0);
		c.out = AMF_WriteNamedNumber(c.out, c.end, &av_capabilities,
					     15.0);
		c.out = AMF_WriteNamedNumber(c.out, c.end, &av_audioCodecs,
					     r->m_dAudioCodecs);
		c.out = AMF_WriteNamedNumber(c.out, c.end, &av_videoCodecs,
					     r->m_dVideoCodecs);
		c.out = AMF_WriteNamedNumber(c.out, c.end, &av_videoFunction,
					     1.0);
		if (l->pageUrl.length)
			c.out = AMF_WriteNamedString(c.out, c.end, &av_pageUrl,
						     &l->pageUrl);
	}
	/* objectEncoding is sent when it is non-zero or when forced, so an encoding of 0 can still be
	   sent explicitly. */
	if (r->m_dObjectEncoding != 0.0 || r->m_bForceEncoding)
		c.out = AMF_WriteNamedNumber(c.out, c.end, &av_objectEncoding,
					     r->m_dObjectEncoding);
	/* The object is closed by an empty property name (two zero bytes) and the end marker, so three
	   bytes must be left for them. */
	if (!c.out || c.end - c.out < 3)
		return 0;
	*c.out++ = 0;
	*c.out++ = 0;
	*c.out++ = AMF_OBJECT_END;
	/* The auth boolean is true only when RTMP_LF_AUTH is set, which RTMP_SetupStream does for a
	   non-empty auth. */
	if (l->auth.length) {
		c.out = AMF_WriteBoolean(c.out, c.end,
					 l->lFlags & RTMP_LF_AUTH);
		c.out = AMF_WriteString(c.out, c.end, &l->auth);
	}
	/* Extras are written at top level in the order the "conn" options gave them; objects carry
	   their nested properties with them. */
	for (int i = 0; c.out && i < l->extras.count; i++)
		c.out = AMFProp_Encode(&l->extras.props[i], c.out, c.end);
	return command_send(r, &c, 1);
}

/* Builds a command on stream 0 holding the method name, a new transaction number, a null and an
   optional string argument. */
static int send_simple(RTMP *r, const AMFText *name, int header, int queue,
		       const AMFText *arg)
{
	struct command c;
	command_begin(&c, 3, header, 0, name, ++r->m_nTxnCounter);
	command_null(&c);
	if (arg)
		command_string(&c, arg);
	return command_send(r, &c, queue);
}

static int SendCreateStream(RTMP *r)
{
	return send_simple(r, &av_createStream, RTMP_PACKET_SIZE_MEDIUM, 1,
			   NULL);
}

/* publish goes on channel 4 to the stream returned by createStream, naming the play path with the
   type "live". */
static int SendPublish(RTMP *r)
{
	struct command c;
	command_begin(&c, 4, RTMP_PACKET_SIZE_LARGE, r->m_nStreamId,
		      &av_publish, ++r->m_nTxnCounter);
	command_null(&c);
	command_string(&c, &r->m_link.playpath);
	command_string(&c, &av_live);
	return command_send(r, &c, 1);
}

/* Uses transaction 0, unlike the numbered commands. The argument after the null is an ECMA array
   with one entry keyed "0" holding the play path, closed by an empty name and the end marker.
   Running out of room sets out to NULL and gives a 0 result. */
static int SendPlaylist(RTMP *r)
{
	struct command c;
	command_begin(&c, 8, RTMP_PACKET_SIZE_LARGE, r->m_nStreamId,
		      &av_set_playlist, 0);
	command_null(&c);
	static const char ecma[] = {AMF_ECMA_ARRAY, 0, 0, 0, 3};
	if (c.out && c.end - c.out > (long)sizeof(ecma) + 2) {
		memcpy(c.out, ecma, sizeof(ecma));
		c.out += sizeof(ecma);
		static const AMFText zero = AMF_TEXT("0");
		c.out = AMF_WriteNamedString(c.out, c.end, &zero,
					     &r->m_link.playpath);
		if (c.out && c.end - c.out >= 3) {
			*c.out++ = 0;
			*c.out++ = 0;
			*c.out++ = AMF_OBJECT_END;
		} else {
			c.out = NULL;
		}
	} else {
		c.out = NULL;
	}
	return command_send(r, &c, 1);
}

static int SendPlay(RTMP *r)
{
	struct command c;
	command_begin(&c, 8, RTMP_PACKET_SIZE_LARGE, r->m_nStreamId, &av_play,
		      ++r->m_nTxnCounter);
	command_null(&c);
	RTMP_LOG(RTMP_LOGDEBUG,
		 "%s, seekTime=%d, stopTime=%d, sending play: %.*s", __func__,
		 r->m_link.seekTime, r->m_link.stopTime,
		 r->m_link.playpath.length,
		 r->m_link.playpath.value ? r->m_link.playpath.value : "");
	command_string(&c, &r->m_link.playpath);
	/* A live stream starts at -1000, a positive seek time starts at that time, and otherwise the
	   start is 0. A stop time adds a length: seek 5000 and stop 20000 give start 5000 and length
	   15000. */
	double start = r->m_link.lFlags & RTMP_LF_LIVE ? -1000.0
		       : r->m_link.seekTime > 0        ? r->m_link.seekTime
						       : 0.0;
	command_number(&c, start);
	if (r->m_link.stopTime)
		command_number(&c, r->m_link.stopTime - r->m_link.seekTime);
	return command_send(r, &c, 1);
}

/* Sets RTMP_READ_SEEKING, which HandleInvoke clears on "NetStream.Seek.Notify", and makes ms the
   current media timestamp; nResumeTS is reset to 0. */
int RTMP_SendSeekTo(RTMP *r, int ms)
{
	struct command c;
	command_begin(&c, 8, RTMP_PACKET_SIZE_MEDIUM, 0, &av_seek,
		      ++r->m_nTxnCounter);
	command_null(&c);
	command_number(&c, ms);
	r->m_flvRead.flags |= RTMP_READ_SEEKING;
	r->m_flvRead.nResumeTS = 0;
	r->m_nMediaStamp = (uint32_t)ms;
	return command_send(r, &c, 1);
}

static int SendCheckBW(RTMP *r)
{
	struct command c;
	command_begin(&c, 3, RTMP_PACKET_SIZE_LARGE, 0, &av__checkbw,
		      ++r->m_nTxnCounter);
	command_null(&c);
	return command_send(r, &c, 0);
}

/* Answers "_onbwcheck" with the server's own transaction number. The count written is the value
   before the increment, so the first answer sends 0 with timestamp 0 and the second sends 1 with
   timestamp 0x16. */
static int SendCheckBWResult(RTMP *r, double txn)
{
	struct command c;
	command_begin(&c, 3, RTMP_PACKET_SIZE_MEDIUM, 0, &av__result, txn);
	c.packet.m_nTimeStamp = 0x16 * (uint32_t)r->m_nCheckBWCount;
	command_null(&c);
	command_number(&c, r->m_nCheckBWCount++);
	return command_send(r, &c, 0);
}

/* Answers "ping" with the server's transaction number and a timestamp derived from the
   bandwidth-check count, the same way SendCheckBWResult does. */
static int SendPong(RTMP *r, double txn)
{
	struct command c;
	command_begin(&c, 3, RTMP_PACKET_SIZE_MEDIUM, 0, &av_pong, txn);
	c.packet.m_nTimeStamp = 0x16 * (uint32_t)r->m_nCheckBWCount;
	command_null(&c);
	return command_send(r, &c, 0);
}

/* Uses transaction 0, with the decoded token as its only string argument. */
static int SendSecureTokenResponse(RTMP *r, const AMFText *resp)
{
	struct command c;
	command_begin(&c, 3, RTMP_PACKET_SIZE_MEDIUM, 0,
		      &av_secureTokenResponse, 0.0);
	command_null(&c);
	command_string(&c, resp);
	return command_send(r, &c, 0);
}

/* Removes pending call i by moving the last entry into its place, so the table's order is not
   kept. A free_name of 0 leaves the name to the caller, which handle_result relies on. An
   out-of-range i is ignored. */
void RTMP_DropPendingCall(RTMP *r, int i, int free_name)
{
	if (i < 0 || i >= r->m_nPendingCalls)
		return;
	if (free_name)
		free(r->m_pPendingCalls[i].name);
	r->m_nPendingCalls--;
	if (i < r->m_nPendingCalls)
		r->m_pPendingCalls[i] = r->m_pPendingCalls[r->m_nPendingCalls];
}

/* Only the first call with that name is removed. */
static void drop_pending_named(RTMP *r, const AMFText *name)
{
	for (int i = 0; i < r->m_nPendingCalls; i++) {
		AMFText n = {r->m_pPendingCalls[i].name,
			     r->m_pPendingCalls[i].length};
		if (AMFText_Equal(&n, name)) {
			RTMP_DropPendingCall(r, i, 1);
			return;
		}
	}
}

/* Corrected block TEA over little-endian words. */
static void xxtea_decrypt(uint32_t *v, int n, const uint32_t *k)
{
	const uint32_t delta = 0x9E3779B9;
	uint32_t y = v[0], z, sum;
	/* The round count is 6 + 52/n, so 4 words give 19 rounds. Decryption runs the rounds
	   backwards: sum starts at rounds times delta and each round subtracts delta. */
	int rounds = 6 + 52 / n;
	sum = (uint32_t)rounds * delta;
	while (rounds--) {
		uint32_t e = (sum >> 2) & 3;
		int p;
		/* Words are processed from last to first. Each one uses its left neighbour z (the last
		   word wraps around for word 0) and its right neighbour y, the word just updated. */
		for (p = n - 1; p >= 0; p--) {
			z = v[p > 0 ? p - 1 : n - 1];
			y = v[p] -= (((z >> 5) ^ (y << 2)) +
				     ((y >> 3) ^ (z << 4))) ^
				    ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
		}
		sum -= delta;
	}
}

/* Decodes the reply's hex text in place with the configured token; the
 * text keeps half its length. */
void DecodeSecureToken(RTMP *r, AMFText *text)
{
	/* Fewer than 16 hex digits leave the text unchanged, and invalid digits count as 0 instead of
	   failing. Only whole 4-byte words are decrypted, so 36 digits give 18 bytes and 4 words; the
	   last 2 bytes stay as they are, yet the length still becomes 18. The key is the token's first
	   16 bytes, zero-padded, read as four little-endian words. The text is overwritten, so it must
	   be writable. */
	int n = text->length / 2;
	if (n < 8 || !text->value)
		return;
	uint8_t *bytes = (uint8_t *)text->value;
	for (int i = 0; i < n; i++) {
		int hi = hex_value(text->value[2 * i]);
		int lo = hex_value(text->value[2 * i + 1]);
		bytes[i] =
			(uint8_t)((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
	}
	int words = n / 4;
	uint32_t *v = calloc((size_t)words, 4);
	if (!v)
		return;
	for (int i = 0; i < words; i++)
		v[i] = (uint32_t)bytes[4 * i] |
		       (uint32_t)bytes[4 * i + 1] << 8 |
		       (uint32_t)bytes[4 * i + 2] << 16 |
		       (uint32_t)bytes[4 * i + 3] << 24;
	uint8_t key_bytes[16] = {0};
	int klen = r->m_link.token.length < 16 ? r->m_link.token.length : 16;
	if (klen > 0)
		memcpy(key_bytes, r->m_link.token.value, (size_t)klen);
	uint32_t key[4];
	for (int i = 0; i < 4; i++)
		key[i] = (uint32_t)key_bytes[4 * i] |
			 (uint32_t)key_bytes[4 * i + 1] << 8 |
			 (uint32_t)key_bytes[4 * i + 2] << 16 |
			 (uint32_t)key_bytes[4 * i + 3] << 24;
	if (words > 1)
		xxtea_decrypt(v, words, key);
	for (int i = 0; i < words; i++) {
		bytes[4 * i] = (uint8_t)v[i];
		bytes[4 * i + 1] = (uint8_t)(v[i] >> 8);
		bytes[4 * i + 2] = (uint8_t)(v[i] >> 16);
		bytes[4 * i + 3] = (uint8_t)(v[i] >> 24);
	}
	free(v);
	text->length = n;
}

/* ---- results and status ----------------------------------------------- */

static int text_is(const AMFText *t, const char *s)
{
	AMFText o = {(char *)s, (int32_t)strlen(s)};
	return AMFText_Equal(t, &o);
}

/* Finds the pending call with this transaction number and reacts by method. After "connect" it
   sends the token response, the publish or play preparation and createStream. After "createStream"
   it reads the stream id and sends publish or play. After "play" or "publish" it marks the stream
   active. A result that matches no pending call is only logged. */
static void handle_result(RTMP *r, AMFPropList *obj, double txn)
{
	const char *method = NULL;
	for (int i = 0; i < r->m_nPendingCalls; i++) {
		/* compared as doubles: the peer's need not fit an int */
		if ((double)r->m_pPendingCalls[i].txn == txn) {
			method = r->m_pPendingCalls[i].name;
			RTMP_DropPendingCall(r, i, 0);
			break;
		}
	}
	if (!method) {
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, received result id %f without matching request",
			 __func__, txn);
		return;
	}
	RTMP_LOG(RTMP_LOGDEBUG, "%s, received result for method call <%s>",
		 __func__, method);
	const int publishing = r->m_link.protocol & RTMP_FEATURE_WRITE;
	if (!strcmp(method, "connect")) {
		if (r->m_link.token.length) {
			AMFProp p;
			if (AMF_FindFirstMatch(obj, &av_secureToken, &p)) {
				AMFText t;
				AMFProp_String(&p, &t);
				DecodeSecureToken(r, &t);
				SendSecureTokenResponse(r, &t);
			}
		}
		/* A publisher releases and announces the play path before creating a stream. A player
		   instead sends its window acknowledgement size and a buffer length of 300 ms on stream 0. */
		if (publishing) {
			send_simple(r, &av_releaseStream,
				    RTMP_PACKET_SIZE_MEDIUM, 0,
				    &r->m_link.playpath);
			send_simple(r, &av_FCPublish, RTMP_PACKET_SIZE_MEDIUM,
				    0, &r->m_link.playpath);
		} else {
			RTMP_SendWindowAckSize(r);
			RTMP_SendCtrl(r, RTMP_CTRL_SET_BUFFER_LENGTH, 0, 300);
		}
		SendCreateStream(r);
		if (!publishing) {
			if (r->m_link.usherToken.length)
				send_simple(r, &av_usher,
					    RTMP_PACKET_SIZE_MEDIUM, 0,
					    &r->m_link.usherToken);
			/* The subscription names the subscribe path when one is given, and otherwise, for a
			   live stream, the play path. With neither, nothing is subscribed. */
			if (r->m_link.subscribepath.length)
				send_simple(r, &av_FCSubscribe,
					    RTMP_PACKET_SIZE_MEDIUM, 1,
					    &r->m_link.subscribepath);
			else if (r->m_link.lFlags & RTMP_LF_LIVE)
				send_simple(r, &av_FCSubscribe,
					    RTMP_PACKET_SIZE_MEDIUM, 1,
					    &r->m_link.playpath);
		}
	} else if (!strcmp(method, "createStream")) {
		/* The stream id is the result's fourth value. A value that is missing or not a whole
		   32-bit number gives -1. */
		r->m_nStreamId = AMF_NumberToInt32(
			AMFProp_Number(AMF_FindProp(obj, NULL, 3)), -1);
		if (publishing) {
			SendPublish(r);
		} else {
			/* The playlist goes out before play, and the buffer length follows play, now addressed
			   to the new stream id. */
			if (r->m_link.lFlags & RTMP_LF_PLST)
				SendPlaylist(r);
			SendPlay(r);
			RTMP_SendCtrl(r, RTMP_CTRL_SET_BUFFER_LENGTH,
				      (unsigned)r->m_nStreamId,
				      (unsigned)r->m_nBufferTimeMS);
		}
	} else if (!strcmp(method, "play") || !strcmp(method, "publish")) {
		r->m_bStreamActive = 1;
	}
	/* The call was dropped with free_name 0, so the name remains valid through the comparisons
	   above and is freed only here. */
	free((char *)method);
}

/* Decodes a command and acts on it by method name. Returns 1 only when the server ended the
   stream, through "onFCUnsubscribe" or a play completion, stop or unpublish status; each of these
   also closes the connection, and RTMP_ClientPacket turns the 1 into 2. Everything else, failures
   included, returns 0. */
int HandleInvoke(RTMP *r, const char *body, unsigned int size)
{
	if (size == 0 || body[0] != AMF_STRING) {
		RTMP_LOG(RTMP_LOGWARNING,
			 "%s, Sanity failed. no string method in invoke packet",
			 __func__);
		return 0;
	}
	AMFPropList obj = {0};
	if (AMF_Decode(&obj, body, (int)size, 0) < 0) {
		RTMP_LOG(RTMP_LOGERROR, "%s, error decoding invoke packet",
			 __func__);
		AMF_Clear(&obj);
		return 0;
	}
	AMF_Dump(&obj);
	AMFText method;
	/* The method name is the first value and the transaction number the second; the other values
	   depend on the method. */
	AMFProp_String(AMF_FindProp(&obj, NULL, 0), &method);
	double txn = AMFProp_Number(AMF_FindProp(&obj, NULL, 1));
	RTMP_LOG(RTMP_LOGDEBUG, "%s, server invoking <%.*s>", __func__,
		 method.length, method.value ? method.value : "");

	int ret = 0;
	if (text_is(&method, "_result")) {
		handle_result(r, &obj, txn);
	} else if (text_is(&method, "onBWDone")) {
		/* The bandwidth check is started only while no answer to the server's checks has been sent
		   yet. */
		if (!r->m_nCheckBWCount)
			SendCheckBW(r);
	} else if (text_is(&method, "_onbwcheck")) {
		SendCheckBWResult(r, txn);
	} else if (text_is(&method, "_onbwdone")) {
		drop_pending_named(r, &av__checkbw);
	} else if (text_is(&method, "_error")) {
		RTMP_LOG(RTMP_LOGERROR, "rtmp server sent error");
	} else if (text_is(&method, "close")) {
		RTMP_LOG(RTMP_LOGERROR, "rtmp server requested close");
		RTMP_CloseConnection(r);
	} else if (text_is(&method, "ping")) {
		SendPong(r, txn);
	} else if (text_is(&method, "onFCUnsubscribe")) {
		RTMP_CloseConnection(r);
		ret = 1;
	} else if (text_is(&method, "playlist_ready")) {
		drop_pending_named(r, &av_set_playlist);
	} else if (text_is(&method, "onStatus")) {
		AMFPropList status;
		AMFProp_Object(AMF_FindProp(&obj, NULL, 3), &status);
		AMFText code, level;
		AMFProp_String(AMF_FindProp(&status, &av_code, -1), &code);
		AMFProp_String(AMF_FindProp(&status, &av_level, -1), &level);
		RTMP_LOG(RTMP_LOGDEBUG, "%s, onStatus: %.*s", __func__,
			 code.length, code.value ? code.value : "");
		/* These codes mark the stream failed and close the connection, which read_end then reports
		   as an error rather than as an end. */
		if (text_is(&code, "NetStream.Failed") ||
		    text_is(&code, "NetStream.Play.Failed") ||
		    text_is(&code, "NetStream.Play.StreamNotFound") ||
		    text_is(&code, "NetConnection.Connect.InvalidApp")) {
			r->m_nStreamId = -1;
			r->m_bFailed = 1;
			RTMP_CloseConnection(r);
			RTMP_LOG(RTMP_LOGERROR, "Closing connection: %.*s",
				 code.length, code.value);
		} else if (text_is(&code, "NetStream.Play.Start") ||
			   text_is(&code, "NetStream.Play.PublishNotify")) {
			r->m_bStreamActive = 1;
			drop_pending_named(r, &av_play);
		} else if (text_is(&code, "NetStream.Publish.Start")) {
			r->m_bStreamActive = 1;
			drop_pending_named(r, &av_publish);
		} else if (text_is(&code, "NetStream.Play.Complete") ||
			   text_is(&code, "NetStream.Play.Stop") ||
			   text_is(&code, "NetStream.Play.UnpublishNotify")) {
			RTMP_CloseConnection(r);
			ret = 1;
		} else if (text_is(&code, "NetStream.Seek.Notify")) {
			r->m_flvRead.flags &= ~RTMP_READ_SEEKING;
		} else if (text_is(&code, "NetStream.Pause.Notify")) {
			/* In state 1 or 2, the server's confirmation is answered with an unpause at the pause
			   stamp, and the state becomes 3. In state 3, RTMP_NextMediaPacket drops packets that
			   are not newer than the last media timestamp. */
			if (r->m_nPauseState == 1 || r->m_nPauseState == 2) {
				RTMP_SendPause(r, 0, (int)r->m_nPauseStamp);
				r->m_nPauseState = 3;
			}
		}
	}
	AMF_Clear(&obj);
	return ret;
}

/* ---- metadata --------------------------------------------------------- */

static void dump_meta(const AMFPropList *list)
{
	/* Logs named scalar values at info level, each cut to 255 characters; unnamed scalars are not
	   logged. Objects and arrays log their name, then their members, recursively. */
	for (int i = 0; i < list->count; i++) {
		const AMFProp *p = &list->props[i];
		char value[256];
		switch (p->type) {
		case AMF_OBJECT:
		case AMF_ECMA_ARRAY:
		case AMF_STRICT_ARRAY:
			if (p->name.length)
				RTMP_LOG(RTMP_LOGINFO, "%.*s:", p->name.length,
					 p->name.value);
			dump_meta(&p->value.list);
			continue;
		case AMF_NUMBER:
			snprintf(value, sizeof(value), "%.2f", p->value.number);
			break;
		case AMF_BOOLEAN:
			snprintf(value, sizeof(value), "%s",
				 p->value.number != 0.0 ? "TRUE" : "FALSE");
			break;
		case AMF_STRING: {
			int n = p->value.text.length;
			/* One trailing newline is dropped from a string before logging. */
			if (n > 0 && p->value.text.value[n - 1] == '\n')
				n--;
			snprintf(value, sizeof(value), "%.*s", n,
				 p->value.text.value ? p->value.text.value
						     : "");
			break;
		}
		case AMF_DATE:
			snprintf(value, sizeof(value), "timestamp:%.2f",
				 p->value.number);
			break;
		default:
			snprintf(value, sizeof(value), "INVALID TYPE 0x%02x",
				 (unsigned)p->type);
		}
		if (p->name.length)
			RTMP_LOG(RTMP_LOGINFO, "  %-22.*s%s", p->name.length,
				 p->name.value, value);
	}
}

void DumpMetaData(const AMFPropList *list)
{
	dump_meta(list);
}

/* Any property at any depth of objects and ECMA arrays whose name starts with "video" sets 0x01 in
   dataType, and one starting with "audio" sets 0x04; RTMP_ReadFlv writes these flags into the FLV
   header. So "videocodecid" and "audiosamplerate" both count. */
static void note_data_types(RTMP *r, const AMFPropList *list)
{
	for (int i = 0; i < list->count; i++) {
		const AMFProp *p = &list->props[i];
		if (p->name.length >= 5 && !strncmp(p->name.value, "video", 5))
			r->m_flvRead.dataType |= 0x01;
		if (p->name.length >= 5 && !strncmp(p->name.value, "audio", 5))
			r->m_flvRead.dataType |= 0x04;
		if (p->type == AMF_OBJECT || p->type == AMF_ECMA_ARRAY)
			note_data_types(r, &p->value.list);
	}
}

/* Returns 1 only for "onMetaData", after logging each argument, noting the media kinds and taking
   the duration from the first "duration" property found anywhere. Other notifications and decode
   failures return 0. */
int HandleMetadata(RTMP *r, const char *body, unsigned int size)
{
	AMFPropList obj = {0};
	if (AMF_Decode(&obj, body, (int)size, 0) < 0) {
		RTMP_LOG(RTMP_LOGERROR, "%s, error decoding meta data packet",
			 __func__);
		AMF_Clear(&obj);
		return 0;
	}
	AMF_Dump(&obj);
	AMFText method;
	AMFProp_String(AMF_FindProp(&obj, NULL, 0), &method);
	/* a server relaying what its publisher wrote keeps the publisher's
	 * "@setDataFrame" in front */
	int first = 1;
	if (AMFText_Equal(&method, &av_setDataFrame)) {
		AMFProp_String(AMF_FindProp(&obj, NULL, 1), &method);
		first = 2;
	}
	int ret = 0;
	if (AMFText_Equal(&method, &av_onMetaData)) {
		RTMP_LOG(RTMP_LOGINFO, "Metadata:");
		for (int i = first; i < obj.count; i++) {
			/* Wrapping each argument in a one-element list lets dump_meta log it on its own. */
			AMFPropList one = {1, &obj.props[i]};
			dump_meta(&one);
			if (obj.props[i].type == AMF_OBJECT ||
			    obj.props[i].type == AMF_ECMA_ARRAY)
				note_data_types(r, &obj.props[i].value.list);
		}
		AMFProp p;
		if (AMF_FindFirstMatch(&obj, &av_duration, &p))
			r->m_dDuration = p.value.number;
		ret = 1;
	}
	AMF_Clear(&obj);
	return ret;
}

/* ---- message dispatch ------------------------------------------------- */

int RTMP_ClientPacket(RTMP *r, RTMPPacket *packet)
{
	int ret = 0;
	switch (packet->m_packetType) {
	case RTMP_PACKET_TYPE_CHUNK_SIZE:
		HandleChangeChunkSize(r, packet);
		break;
	case RTMP_PACKET_TYPE_BYTES_READ_REPORT:
		RTMP_LOG(RTMP_LOGDEBUG, "%s, received: bytes read report",
			 __func__);
		break;
	case RTMP_PACKET_TYPE_CONTROL:
		HandleCtrl(r, packet);
		break;
	case RTMP_PACKET_TYPE_SERVER_BW:
		HandleServerBW(r, packet);
		break;
	case RTMP_PACKET_TYPE_CLIENT_BW:
		HandleClientBW(r, packet);
		break;
	case RTMP_PACKET_TYPE_AUDIO:
	case RTMP_PACKET_TYPE_VIDEO:
		/* The first media message fixes the channel whose timestamps RTMP_PauseStream and
		   RTMP_NextMediaPacket read. */
		if (!r->m_nMediaChannel)
			r->m_nMediaChannel = packet->m_nChannel;
		/* While the stream is paused or resuming, the media timestamp stays where it was; resumed
		   packets are compared against that value. */
		if (!r->m_nPauseState)
			r->m_nMediaStamp = packet->m_nTimeStamp;
		ret = 1;
		break;
	case RTMP_PACKET_TYPE_FLEX_STREAM_SEND:
		RTMP_LOG(
			RTMP_LOGDEBUG,
			"%s, flex stream send, size %u bytes, not supported, ignoring",
			__func__, packet->m_nBodySize);
		break;
	case RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT:
		RTMP_LOG(
			RTMP_LOGDEBUG,
			"%s, flex shared object, size %u bytes, not supported, ignoring",
			__func__, packet->m_nBodySize);
		break;
	case RTMP_PACKET_TYPE_FLEX_MESSAGE:
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, flex message, size %u bytes, not fully supported",
			 __func__, packet->m_nBodySize);
		/* A flex message carries one byte in front of the AMF command, which is skipped. */
		if (packet->m_nBodySize > 0 &&
		    HandleInvoke(r, packet->m_body + 1,
				 packet->m_nBodySize - 1))
			ret = 2;
		break;
	case RTMP_PACKET_TYPE_INFO:
		RTMP_LOG(RTMP_LOGDEBUG, "%s, received: notify %u bytes",
			 __func__, packet->m_nBodySize);
		if (HandleMetadata(r, packet->m_body, packet->m_nBodySize))
			ret = 1;
		break;
	case RTMP_PACKET_TYPE_SHARED_OBJECT:
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, shared object, not supported, ignoring",
			 __func__);
		break;
	case RTMP_PACKET_TYPE_INVOKE:
		RTMP_LOG(RTMP_LOGDEBUG, "%s, received: invoke %u bytes",
			 __func__, packet->m_nBodySize);
		if (HandleInvoke(r, packet->m_body, packet->m_nBodySize))
			ret = 2;
		break;
	case RTMP_PACKET_TYPE_FLASH_VIDEO: {
		uint32_t pos = 0;
		uint32_t stamp = packet->m_nTimeStamp;
		/* Walks the aggregate's FLV tags, each made of 11 header bytes, the data and a 4-byte
		   size. Metadata found inside is handled. The media timestamp becomes that of the last
		   audio or video tag, or the aggregate's own when there is none. A tag that runs past the
		   body ends the walk. */
		while (pos + 11 < packet->m_nBodySize) {
			const char *tag = packet->m_body + pos;
			uint32_t data_size = AMF_ReadU24(tag + 1);
			if (pos + 11 + data_size + 4 > packet->m_nBodySize) {
				RTMP_LOG(RTMP_LOGWARNING, "Stream corrupt?!");
				break;
			}
			if (tag[0] == RTMP_PACKET_TYPE_INFO)
				HandleMetadata(r, tag + 11, data_size);
			else if (tag[0] == RTMP_PACKET_TYPE_AUDIO ||
				 tag[0] == RTMP_PACKET_TYPE_VIDEO)
				stamp = AMF_ReadU24(tag + 4) |
					((uint32_t)(uint8_t)tag[7] << 24);
			pos += 11 + data_size + 4;
		}
		if (!r->m_nPauseState)
			r->m_nMediaStamp = stamp;
		ret = 1;
		break;
	}
	default:
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s, unknown packet type received: 0x%02x", __func__,
			 packet->m_packetType);
	}
	return ret;
}

/* Reads and handles messages until a play or publish is confirmed or the connection ends; media
   arriving before then is dropped. A positive seek_ms replaces the seek time that the next play
   sends. Returns whether the stream is active. */
int RTMP_ConnectStream(RTMP *r, int seek_ms)
{
	RTMPPacket packet = {0};
	if (seek_ms > 0)
		r->m_link.seekTime = seek_ms;
	/* Clearing the media channel lets the first media message after this call fix it anew. A
	   deadline that is already armed, such as the one RTMP_Connect0 sets for a configured timeout,
	   is kept rather than restarted below. */
	r->m_nMediaChannel = 0;
	/* a restarted stream gets a link time-out of its own */
	if (!r->m_nRecvDeadlineMS)
		arm_link_deadline(r);
	while (!r->m_bStreamActive && RTMP_Connected(r)) {
		/* a server may send control messages without end and never
		 * answer: each message counts against the deadline and the
		 * stop */
		if (RTMP_WaitRefused(r)) {
			RTMP_LOG(
				RTMP_LOGERROR,
				"%s, %s before the stream started, closing the connection",
				__func__,
				RTMP_Interrupted(r)
					? "stopped"
					: "the link time-out passed");
			r->m_bFailed = 1;
			RTMP_CloseConnection(r);
			break;
		}
		if (!RTMP_ReadPacket(r, &packet))
			break;
		/* A message still missing chunks is read on without being handled. */
		if (!RTMPPacket_Complete(&packet))
			continue;
		if (packet.m_packetType == RTMP_PACKET_TYPE_AUDIO ||
		    packet.m_packetType == RTMP_PACKET_TYPE_VIDEO ||
		    packet.m_packetType == RTMP_PACKET_TYPE_INFO) {
			RTMP_LOG(
				RTMP_LOGWARNING,
				"Received FLV packet before play()! Ignoring.");
		} else {
			RTMP_ClientPacket(r, &packet);
		}
		RTMPPacket_Release(&packet);
	}
	/* media reads have deadlines of their own, writes none */
	RTMP_SetRecvDeadline(r, 0);
	return r->m_bStreamActive;
}

/* Sends deleteStream only for a stream that was created and confirmed; the id and the active flag
   are reset in every case. Returns the send's result, or 1 when nothing was sent. */
int RTMP_CloseStream(RTMP *r)
{
	int ok = 1;
	if (r->m_nStreamId > 0 && r->m_bStreamActive)
		ok = RTMP_SendDeleteStream(r, r->m_nStreamId);
	r->m_nStreamId = -1;
	r->m_bStreamActive = 0;
	return ok;
}

/* The new createStream makes handle_result send play again, with the seek time RTMP_ConnectStream
   takes from seek_ms. */
int RTMP_RestartStream(RTMP *r, int seek_ms)
{
	RTMP_CloseStream(r);
	return SendCreateStream(r) && RTMP_ConnectStream(r, seek_ms);
}

/* Returns the first complete message that RTMP_ClientPacket reports as media or as a stream end (1
   or 2), leaving it in packet for the caller to release; other messages are released here. A
   return of 0 means the connection ended, a stop came or the time-out passed. */
int RTMP_NextMediaPacket(RTMP *r, RTMPPacket *packet)
{
	int ret = 0;
	/* Pings, chunk-size changes and messages never completed keep the
	 * connection busy without media: while playing, media must come
	 * within the receive time-out (a paused stream sends none). */
	const int paused = r->m_nPauseState == 1 || r->m_nPauseState == 2;
	RTMP_SetRecvDeadline(r, paused ? 0 : r->m_nRecvTimeoutMS);
	while (!ret && RTMP_Connected(r)) {
		if (RTMP_WaitRefused(r)) {
			RTMP_LOG(
				RTMP_LOGERROR, "%s, %s", __func__,
				RTMP_Interrupted(r)
					? "stopped"
					: "no media within the receive time-out");
			break;
		}
		if (!RTMP_ReadPacket(r, packet))
			break;
		if (!RTMPPacket_Complete(packet))
			continue;
		ret = RTMP_ClientPacket(r, packet);
		if (!ret) {
			RTMPPacket_Release(packet);
		} else if (r->m_nPauseState == 3) {
			if (packet->m_nTimeStamp <= r->m_nMediaStamp) {
				RTMPPacket_Release(packet);
				ret = 0;
				continue;
			}
			r->m_nPauseState = 0;
		}
	}
	RTMP_SetRecvDeadline(r, 0);
	/* A returned message makes the stream active. A time-out while playing instead stores the last
	   timestamp on the media channel as the pause stamp. */
	if (ret)
		r->m_bStreamActive = 1;
	else if (RTMP_TimedOut(r) && !r->m_nPauseState &&
		 r->m_nMediaChannel < r->m_nInChannels)
		r->m_nPauseStamp = r->m_pInTimestamps[r->m_nMediaChannel];
	return ret;
}

/* Pausing records the media channel's last timestamp, or 0 before any media, and sends it with the
   pause. Unpausing sends the same stamp and enters state 3, in which RTMP_NextMediaPacket drops
   repeated packets. */
int RTMP_PauseStream(RTMP *r, int pause)
{
	if (pause) {
		r->m_nPauseState = 1;
		r->m_nPauseStamp =
			r->m_nMediaChannel < r->m_nInChannels
				? r->m_pInTimestamps[r->m_nMediaChannel]
				: 0;
		return RTMP_SendPause(r, 1, (int)r->m_nPauseStamp);
	}
	r->m_nPauseState = 3;
	return RTMP_SendPause(r, 0, (int)r->m_nPauseStamp);
}

int RTMP_TogglePause(RTMP *r)
{
	/* A finished read is reopened so that RTMP_ReadFlv continues after the toggle. The call blocks
	   for one second between the pause and the unpause. */
	if (r->m_flvRead.status == RTMP_READ_EOF)
		r->m_flvRead.status = 0;
	int ok = RTMP_PauseStream(r, 1);
	sleep(1);
	return ok && RTMP_PauseStream(r, 0);
}

/* ---- FLV reader ------------------------------------------------------- */

/* "FLV", version 1, type flags, header size 9, previous tag size 0 */
static const uint8_t flv_header[13] = {'F', 'L', 'V', 1, 0, 0, 0,
				       0,   9,   0,   0, 0, 0};

static void put_be24(uint8_t *p, uint32_t v)
{
	/* Writes FLV tag fields big-endian; put_be24 keeps only the low 24 bits of v. */
	p[0] = (uint8_t)(v >> 16);
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)v;
}

static void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	put_be24(p + 1, v);
}

/* ---- resuming ---------------------------------------------------------- */

int RTMP_SetResume(RTMP *r, uint32_t ts, uint8_t frame_type, const char *frame,
		   uint32_t frame_size, const char *meta, uint32_t meta_size)
{
	/* Prepares a read that continues an existing file. ts is the timestamp of the file's last
	   frame, frame is that frame's body and meta is the file's metadata body; all are copied. Play
	   then starts at ts, and resume_tag compares what arrives against them. Only an audio or video
	   frame with a body is accepted, while meta may be empty. Returns 0 without changing any state
	   on bad input or when memory runs out. */
	RTMPFlvReadState *f = &r->m_flvRead;
	if ((frame_type != RTMP_PACKET_TYPE_AUDIO &&
	     frame_type != RTMP_PACKET_TYPE_VIDEO) ||
	    !frame || !frame_size || (meta_size && !meta))
		return 0;
	char *frame_copy = malloc(frame_size);
	char *meta_copy = meta_size ? malloc(meta_size) : NULL;
	if (!frame_copy || (meta_size && !meta_copy)) {
		RTMP_LOG(RTMP_LOGERROR, "Couldn't allocate memory!");
		free(frame_copy);
		free(meta_copy);
		return 0;
	}
	memcpy(frame_copy, frame, frame_size);
	if (meta_size)
		memcpy(meta_copy, meta, meta_size);
	free(f->initialFrame);
	free(f->metaHeader);
	f->initialFrame = frame_copy;
	f->nInitialFrameSize = frame_size;
	f->initialFrameType = frame_type;
	f->metaHeader = meta_copy;
	f->nMetaHeaderSize = meta_size;
	f->nResumeTS = ts;
	f->nIgnoredFrameCounter = 0;
	f->nIgnoredFlvFrameCounter = 0;
	f->flags |= RTMP_READ_RESUME;
	f->flags &= (uint8_t) ~(RTMP_READ_NO_IGNORE | RTMP_READ_GOTKF |
				RTMP_READ_GOTFLVK);
	r->m_link.seekTime = (int32_t)ts;
	return 1;
}

enum resume_verdict { RESUME_ERROR = -1, RESUME_SKIP = 0, RESUME_PASS = 1 };

/* Whether one tag (a message, or a tag inside an aggregate) of a resumed
 * stream goes out. Everything up to and with the resume frame is in the
 * file already; the frame itself must be the file's last, or the two
 * would not join. */
static enum resume_verdict resume_tag(RTMP *r, uint8_t type, uint32_t ts,
				      const char *body, uint32_t size,
				      int in_aggregate)
{
	RTMPFlvReadState *f = &r->m_flvRead;
	if (!(f->flags & RTMP_READ_RESUME) || (f->flags & RTMP_READ_NO_IGNORE))
		return RESUME_PASS;

	if (type == RTMP_PACKET_TYPE_INFO) {
		/* the file has this metadata; one that changed is kept */
		if (f->nMetaHeaderSize == size &&
		    (!size || !memcmp(f->metaHeader, body, size)))
			return RESUME_SKIP;
		RTMP_LOG(
			RTMP_LOGWARNING,
			"metadata differs from the resumed file's, keeping it");
		return RESUME_PASS;
	}

	/* The resume frame is found by timestamp and type and must match byte for byte. Once it does,
	   NO_IGNORE lets every later tag pass, and the frame itself is skipped because the file
	   already ends with it. */
	if (ts == f->nResumeTS && type == f->initialFrameType) {
		if (in_aggregate)
			RTMP_LOG(
				RTMP_LOGDEBUG,
				"Found keyframe with resume-keyframe timestamp!");
		if (size != f->nInitialFrameSize ||
		    memcmp(body, f->initialFrame, size) != 0) {
			RTMP_LOG(RTMP_LOGERROR,
				 "FLV Stream: Keyframe doesn't match!");
			return RESUME_ERROR;
		}
		RTMP_LOG(RTMP_LOGDEBUG, "Checked keyframe successfully!");
		f->flags |=
			RTMP_READ_NO_IGNORE |
			(in_aggregate ? RTMP_READ_GOTFLVK : RTMP_READ_GOTKF);
		return RESUME_SKIP;
	}

	/* A tag past the resume time, arriving before the frame was found, means the server did not
	   start at that frame. For example, with a resume at 10000 and tags at 9960, 9980 and 10020,
	   the first two are skipped and 10020 fails the read. */
	if (ts > f->nResumeTS) {
		/* going on would leave a gap in the file */
		RTMP_LOG(
			RTMP_LOGERROR,
			"the resume frame at %u ms was not in the stream, which went on at %u ms",
			f->nResumeTS, ts);
		return RESUME_ERROR;
	}

	/* Tags before the resume time are skipped, at most MAX_IGNORED_FRAMES of each kind. */
	uint32_t *counter = in_aggregate ? &f->nIgnoredFlvFrameCounter
					 : &f->nIgnoredFrameCounter;
	if (++*counter > MAX_IGNORED_FRAMES) {
		RTMP_LOG(
			RTMP_LOGERROR,
			"more than %d frames before the resume frame, giving up",
			MAX_IGNORED_FRAMES);
		return RESUME_ERROR;
	}
	RTMP_LOG(
		RTMP_LOGDEBUG, "%s",
		in_aggregate
			? "Stream does not start with requested FLV frame, ignoring data... "
			: "Stream does not start with requested frame, ignoring data... ");
	return RESUME_SKIP;
}

/* One media message as FLV tags appended to the reader's pending output:
 * the bytes added, 0 for a message that gives none, -1 on a memory or
 * stream error. */
static int append_tags(RTMP *r, const RTMPPacket *p)
{
	RTMPFlvReadState *f = &r->m_flvRead;
	const uint8_t type = p->m_packetType;
	if (type == RTMP_PACKET_TYPE_VIDEO && p->m_nBodySize <= 5) {
		RTMP_LOG(RTMP_LOGDEBUG,
			 "ignoring too small video packet: size: %u",
			 p->m_nBodySize);
		return 0;
	}
	if (type == RTMP_PACKET_TYPE_AUDIO && p->m_nBodySize <= 1) {
		RTMP_LOG(RTMP_LOGDEBUG,
			 "ignoring too small audio packet: size: %u",
			 p->m_nBodySize);
		return 0;
	}
	/* An FLV file's script tag starts at "onMetaData": a relayed
	 * publisher's "@setDataFrame" (16 bytes, as RTMP_Write adds it) is
	 * left out. */
	const char *body = p->m_body;
	uint32_t body_size = p->m_nBodySize;
	/* The "@setDataFrame" prefix takes 16 bytes: the AMF string marker, a 2-byte length of 13, and
	   the 13 characters. */
	if (type == RTMP_PACKET_TYPE_INFO && body_size > 16 &&
	    body[0] == AMF_STRING && AMF_ReadU16(body + 1) == 13 &&
	    !memcmp(body + 3, av_setDataFrame.value, 13)) {
		body += 16;
		body_size -= 16;
	}
	const int resuming = (f->flags & RTMP_READ_RESUME) &&
			     !(f->flags & RTMP_READ_NO_IGNORE);
	/* A plain message is judged whole here; an aggregate's tags are judged one by one further
	   below. */
	if (type != RTMP_PACKET_TYPE_FLASH_VIDEO) {
		enum resume_verdict v = resume_tag(r, type, p->m_nTimeStamp,
						   body, body_size, 0);
		if (v != RESUME_PASS)
			return v == RESUME_ERROR ? -1 : 0;
	}
	/* an aggregate whose last tag lacks its size gets one: 4 more */
	size_t need = type == RTMP_PACKET_TYPE_FLASH_VIDEO
			      ? (size_t)p->m_nBodySize + 4
			      : (size_t)body_size + 15;
	/* A plain message needs 11 header bytes, the body and a 4-byte previous-tag size: a 100-byte
	   body takes 115 bytes, and its size field says 111. An aggregate is copied with its own
	   framing, so its length plus 4 covers even the case where its last size has to be added. */
	size_t used = f->buflen;
	size_t cap = f->bufcap;
	/* The room check counts from bufpos, which RTMP_ReadFlv resets to buf before each append, so
	   used plus need against bufcap is the real room left. Growth at least doubles and never goes
	   below FLV_READ_BUFFER_SIZE, and bufpos keeps its offset across realloc. */
	if (used + need > cap) {
		size_t grown = used + need > 2 * cap ? used + need : 2 * cap;
		if (grown < FLV_READ_BUFFER_SIZE)
			grown = FLV_READ_BUFFER_SIZE;
		size_t off = (size_t)(f->bufpos - f->buf);
		char *b = realloc(f->buf, grown);
		if (!b) {
			RTMP_LOG(RTMP_LOGERROR, "Couldn't allocate memory!");
			return -1;
		}
		f->buf = b;
		f->bufpos = b + off;
		f->bufcap = (uint32_t)grown;
	}
	uint8_t *out = (uint8_t *)f->bufpos + used;
	if (type != RTMP_PACKET_TYPE_FLASH_VIDEO) {
		/* The tag header holds the type, the 24-bit body size, the low 24 timestamp bits, the
		   timestamp's high byte and a stream id of 0. */
		out[0] = type;
		put_be24(out + 1, body_size);
		put_be24(out + 4, p->m_nTimeStamp & 0xffffff);
		out[7] = (uint8_t)(p->m_nTimeStamp >> 24);
		put_be24(out + 8, 0);
		memcpy(out + 11, body, body_size);
		put_be32(out + 11 + body_size, body_size + 11);
		f->timestamp = p->m_nTimeStamp;
		f->buflen += (uint32_t)need;
		return (int)need;
	}
	/* aggregate: its tags with their timestamps rebased on the message's */
	uint32_t pos = 0, first_ts = 0;
	int first = 1, all_before = 1;
	uint32_t ignored_before = f->nIgnoredFlvFrameCounter;
	while (pos + 11 <= p->m_nBodySize) {
		const uint8_t *tag = (const uint8_t *)p->m_body + pos;
		uint32_t size = AMF_ReadU24((const char *)tag + 1);
		uint32_t ts = AMF_ReadU24((const char *)tag + 4) |
			      ((uint32_t)tag[7] << 24);
		if (size > p->m_nBodySize - pos - 11) {
			RTMP_LOG(
				RTMP_LOGERROR,
				"Wrong data size (%u), stream corrupted, aborting!",
				size);
			return -1;
		}
		if (first) {
			first_ts = ts;
			first = 0;
		}
		/* Example: a message at 5000 whose tags carry 1200 and 1240 gives 5000 and 5040. Unsigned
		   arithmetic keeps the difference right even when the tags' timestamps wrap. */
		uint32_t rebased = p->m_nTimeStamp + (ts - first_ts);
		uint32_t next = pos + 11 + size + 4;
		/* all_before stays 1 only while every tag of the aggregate lies before the resume time. */
		if (resuming && rebased >= f->nResumeTS)
			all_before = 0;
		enum resume_verdict v = resume_tag(
			r, tag[0], rebased, (const char *)tag + 11, size, 1);
		if (v == RESUME_ERROR)
			return -1;
		if (v == RESUME_SKIP) {
			pos = next;
			continue;
		}
		memcpy(out, tag, 11 + size);
		put_be24(out + 4, rebased & 0xffffff);
		out[7] = (uint8_t)(rebased >> 24);
		/* The tag's own trailing size is copied when the body holds it; otherwise one is computed
		   from the tag's size. */
		if (size + 15 <= p->m_nBodySize - pos) {
			memcpy(out + 11 + size, tag + 11 + size, 4);
		} else {
			RTMP_LOG(RTMP_LOGDEBUG, "No tagSize found, appending!");
			put_be32(out + 11 + size, size + 11);
		}
		f->timestamp = rebased;
		out += 11 + size + 4;
		pos = next;
	}
	/* While still resuming, an aggregate that had no tag at or after the resume time, with nothing
	   skipped before it, draws a warning that the seek probably failed. */
	if (resuming && !(f->flags & RTMP_READ_NO_IGNORE)) {
		if (all_before && !ignored_before && !f->nIgnoredFrameCounter)
			RTMP_LOG(
				RTMP_LOGWARNING,
				"First packet does not contain keyframe, all timestamps are smaller than the keyframe timestamp; probably the resume seek failed?");
		RTMP_LOG(RTMP_LOGDEBUG,
			 "Couldn't find the seeked keyframe in this chunk!");
	}
	/* Skipped tags add nothing, so the result can be 0. */
	int added = (int)(out - ((uint8_t *)f->bufpos + used));
	f->buflen += (uint32_t)added;
	return added;
}

/* How a stream that gave no more messages ended: cleanly (`clean`) only by
 * the server's end of the stream or its close between messages, and, when
 * resuming, past the resume frame: a file continued up to a frame that
 * never came would have a gap. */
static int read_end(RTMP *r, int clean)
{
	/* The checks run in order: a stop wins over every other cause, then a failed stream or a
	   time-out, then an unfinished resume. Only when none applies is clean returned. */
	RTMPFlvReadState *f = &r->m_flvRead;
	if (RTMP_Interrupted(r)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, stopped", __func__);
		return RTMP_READ_ERROR;
	}
	if (r->m_bFailed || RTMP_TimedOut(r)) {
		RTMP_LOG(RTMP_LOGERROR, "%s, the stream failed%s", __func__,
			 RTMP_TimedOut(r) ? ": timed out" : "");
		return RTMP_READ_ERROR;
	}
	if ((f->flags & RTMP_READ_RESUME) &&
	    !(f->flags & RTMP_READ_NO_IGNORE)) {
		RTMP_LOG(RTMP_LOGERROR,
			 "the stream ended before the resume frame at %u ms",
			 f->nResumeTS);
		return RTMP_READ_ERROR;
	}
	return clean;
}

/* Reads messages until one gives FLV data, the stream ends or fails. */
static int Read_1_Packet(RTMP *r)
{
	/* Returns the number of bytes appended, or read_end's verdict. Messages that give no data,
	   such as frames skipped while resuming or tiny packets, are read past. */
	RTMPPacket packet = {0};
	for (;;) {
		int rc = RTMP_NextMediaPacket(r, &packet);
		if (rc <= 0)
			return read_end(r, RTMP_READ_EOF);
		/* A 2 from RTMP_NextMediaPacket is a command that ended the stream, not media. */
		if (rc == 2) {
			RTMP_LOG(
				RTMP_LOGDEBUG,
				"Got Play.Complete or Play.Stop from server. Assuming stream is complete");
			RTMPPacket_Release(&packet);
			return read_end(r, RTMP_READ_COMPLETE);
		}
		int added = 0;
		if (packet.m_packetType == RTMP_PACKET_TYPE_AUDIO ||
		    packet.m_packetType == RTMP_PACKET_TYPE_VIDEO ||
		    packet.m_packetType == RTMP_PACKET_TYPE_INFO ||
		    packet.m_packetType == RTMP_PACKET_TYPE_FLASH_VIDEO)
			added = append_tags(r, &packet);
		RTMPPacket_Release(&packet);
		if (added < 0)
			return RTMP_READ_ERROR;
		if (added > 0)
			return added;
	}
}

/* Fills buf with up to size bytes of FLV: first a 13-byte file header carrying the media flags,
   then tags converted message by message. Data converted before an end or an error is handed out
   first; the end is reported as 0, and an error as -1 with errno EINVAL, each only once nothing is
   pending. A resumed read writes no header. */
int RTMP_ReadFlv(RTMP *r, char *buf, int size)
{
	RTMPFlvReadState *f = &r->m_flvRead;
	/* what was converted before the stream ended is handed out first */
	if (f->status == RTMP_READ_ERROR && f->buflen == 0) {
		errno = EINVAL;
		return -1;
	}
	if ((f->status == RTMP_READ_EOF || f->status == RTMP_READ_COMPLETE) &&
	    f->buflen == 0)
		return 0;

	if (!(f->flags & RTMP_READ_HEADER) && (f->flags & RTMP_READ_RESUME))
		f->flags |= RTMP_READ_HEADER; /* the file continued has one */
	if (!(f->flags & RTMP_READ_HEADER)) {
		f->buf = malloc(FLV_READ_BUFFER_SIZE);
		if (!f->buf) {
			RTMP_LOG(RTMP_LOGERROR, "Couldn't allocate memory!");
			f->status = RTMP_READ_ERROR;
			errno = EINVAL;
			return -1;
		}
		f->bufcap = FLV_READ_BUFFER_SIZE;
		f->bufpos = f->buf;
		f->buflen = 0;
		f->flags |= RTMP_READ_HEADER;
		/* The first messages, up to and with the metadata, go out
		 * behind the file header, whose flags they tell. A stream
		 * without metadata tells them by its first sound and picture;
		 * no more than a buffer's worth is held back for it. */
		uint8_t seen = 0;
		for (;;) {
			uint32_t before = f->buflen;
			int rc = Read_1_Packet(r);
			if (rc < 0) {
				f->status = (int8_t)rc;
				break;
			}
			/* The type byte of the first newly appended tag decides; metadata ends the wait at
			   once, before its own flags are known from the media. */
			uint8_t t = (uint8_t)f->buf[before];
			if (t == RTMP_PACKET_TYPE_INFO)
				break;
			seen |= t == RTMP_PACKET_TYPE_AUDIO   ? 0x04
				: t == RTMP_PACKET_TYPE_VIDEO ? 0x01
							      : 0;
			if (seen == 0x05 || f->buflen >= FLV_READ_BUFFER_SIZE)
				break;
		}
		/* Metadata whose property names mention video or audio has already set dataType. Otherwise
		   the media seen decides, and a stream that showed neither is flagged as having both. */
		if (!f->dataType)
			f->dataType = seen ? seen : 0x05;
		/* The header and the held-back tags are joined into one buffer of exact size; later
		   appends grow it through append_tags. */
		char *joined = malloc(f->buflen + sizeof(flv_header) + 1);
		if (!joined) {
			RTMP_LOG(RTMP_LOGERROR, "Couldn't allocate memory!");
			f->status = RTMP_READ_ERROR;
			f->buflen = 0;
			errno = EINVAL;
			return -1;
		}
		memcpy(joined, flv_header, sizeof(flv_header));
		/* Byte 4 of the file header holds the media flags. */
		joined[4] = (char)f->dataType;
		memcpy(joined + sizeof(flv_header), f->bufpos, f->buflen);
		free(f->buf);
		f->buf = joined;
		f->bufpos = joined;
		f->buflen += sizeof(flv_header);
		f->bufcap = f->buflen;
	}

	int total = 0;
	/* Each pass hands out pending bytes and, once they run out, converts the next message into the
	   emptied buffer. A failure stops the loop, but whatever was already copied is still returned. */
	while (total < size) {
		if (f->buflen == 0) {
			if (f->status < 0)
				break;
			/* Resetting bufpos makes append_tags write at the start of the buffer, which its room
			   check requires. */
			f->bufpos = f->buf;
			int rc = Read_1_Packet(r);
			if (rc < 0) {
				f->status = (int8_t)rc;
				break;
			}
		}
		int n = (int)f->buflen < size - total ? (int)f->buflen
						      : size - total;
		memcpy(buf + total, f->bufpos, (size_t)n);
		f->bufpos += n;
		f->buflen -= (uint32_t)n;
		total += n;
		if (f->buflen == 0)
			f->bufpos = f->buf;
	}
	/* An error is reported only when nothing was copied; otherwise it waits for the next call. */
	if (total == 0 && f->status == RTMP_READ_ERROR) {
		errno = EINVAL;
		return -1;
	}
	return total;
}

/* ---- FLV writer ------------------------------------------------------- */

int RTMP_Write(RTMP *r, const char *buf, int size)
{
	/* Takes FLV bytes and sends each tag as one message on the current stream. It skips a 13-byte
	   file header at the start of a call and each tag's 4-byte trailing size. A tag body split
	   across calls is completed in m_writePacket on later calls. Returns the bytes consumed, 0 for
	   short input or a failed allocation, and -1 when sending fails. */
	RTMPPacket *pkt = &r->m_writePacket;
	const char *p = buf, *end = buf + size;

	/* Fewer than 11 bytes, the size of one tag header, are refused whole. */
	if (size < 11)
		return 0;
	if (p[0] == 'F' && p[1] == 'L' && p[2] == 'V') {
		if (size < 13)
			return 0;
		p += 13;
	}
	while (p < end) {
		/* A new tag starts only when no partly filled body is pending. */
		if (!pkt->m_body && !pkt->m_nBytesRead) {
			if (end - p < 11)
				break; /* a tag header across calls is not
					* gathered: ask for the rest again */
			uint8_t type = (uint8_t)p[0];
			uint32_t body = AMF_ReadU24(p + 1);
			uint32_t ts = AMF_ReadU24(p + 4) |
				      ((uint32_t)(uint8_t)p[7] << 24);
			p += 11;
			/* Metadata is sent with "@setDataFrame" in front: the 16 bytes of that AMF string
			   count as already read, so the tag body follows them. append_tags strips the same 16
			   bytes when reading. */
			uint32_t extra = type == RTMP_PACKET_TYPE_INFO ? 16 : 0;
			memset(pkt, 0, sizeof(*pkt));
			if (!RTMPPacket_Alloc(pkt, body + extra)) {
				RTMP_LOG(RTMP_LOGDEBUG,
					 "%s, failed to allocate packet",
					 __func__);
				return 0;
			}
			pkt->m_packetType = type;
			pkt->m_nBodySize = body + extra;
			pkt->m_nTimeStamp = ts;
			pkt->m_nChannel = 4;
			pkt->m_nInfoField2 = r->m_nStreamId;
			/* Audio or video at timestamp 0, and all metadata, get a large header; every other tag
			   uses a medium one. */
			pkt->m_headerType =
				((type == RTMP_PACKET_TYPE_AUDIO ||
				  type == RTMP_PACKET_TYPE_VIDEO) &&
				 ts == 0) || type == RTMP_PACKET_TYPE_INFO
					? RTMP_PACKET_SIZE_LARGE
					: RTMP_PACKET_SIZE_MEDIUM;
			if (extra) {
				char *o = AMF_WriteString(pkt->m_body,
							  pkt->m_body + extra,
							  &av_setDataFrame);
				(void)o;
				pkt->m_nBytesRead = extra;
			}
		}
		/* Takes only what this body still lacks, so the rest of the buffer can start the next tag. */
		uint32_t want = pkt->m_nBodySize - pkt->m_nBytesRead;
		uint32_t take = (uint32_t)(end - p) < want ? (uint32_t)(end - p)
							   : want;
		memcpy(pkt->m_body + pkt->m_nBytesRead, p, take);
		pkt->m_nBytesRead += take;
		p += take;
		if (pkt->m_nBytesRead == pkt->m_nBodySize) {
			int ok = RTMP_SendPacket(r, pkt, 0);
			RTMPPacket_Release(pkt);
			pkt->m_nBytesRead = 0;
			if (!ok)
				return -1;
			/* When the trailing size does not fit in this call's input, p is clamped to the end of
			   the buffer. */
			p += 4; /* the previous tag size */
			if (p > end)
				p = end;
		}
	}
	return (int)(p - buf);
}
