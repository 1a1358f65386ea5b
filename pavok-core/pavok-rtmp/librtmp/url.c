/*
 * The client's link from a URL and options: RTMP_ParseURL and play-path
 * normalisation, RTMP_ConfigureFromURL and RTMP_SetOpt with the option
 * table and "conn" AMF values, RTMP_SetupStream, and the link's settings.
 */
#define _GNU_SOURCE
#include "client_internal.h"

#include <ctype.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define DEFAULT_FLASH_VER "WIN 10,0,32,18"
#define SOCKS_DEFAULT_PORT 1080

/* Indexed by the protocol numbers that RTMP_ParseURL assigns: rtmp 0, rtmpt 1, rtmpe 2, rtmpte 3,
   rtmps 4, rtmpts 5, rtmfp 8. Callers index it with protocol & 7, so they never read past the
   eighth entry. */
static const char *const protocol_names[] = {
	"rtmp", "rtmpt", "rtmpe", "rtmpte", "rtmps", "rtmpts", "", "", "rtmfp"};

/* ---- URL parsing ------------------------------------------------------ */

static int has_prefix_ci(const char *s, size_t n, const char *prefix)
{
	/* The buffer is counted, not zero-terminated. The length check comes first, so strncasecmp
	   only compares bytes that lie inside the n given. */
	size_t m = strlen(prefix);
	return n >= m && strncasecmp(s, prefix, m) == 0;
}

/* The text from s of n bytes, owned and zero-terminated. */
char *dup_text(const char *s, size_t n)
{
	/* Returns NULL when allocation fails, and the caller owns and frees the result. With n of zero
	   the copy is skipped and an empty string comes back. */
	char *out = malloc(n + 1);
	if (!out)
		return NULL;
	if (n)
		memcpy(out, s, n);
	out[n] = '\0';
	return out;
}

/* Gives 0 to 15 for a hex digit in either case and -1 for anything else. Callers test both digits
   for -1 before they combine them as high*16+low. */
int hex_value(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = tolower(c);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

void RTMP_NormalisePlaypath(const AMFText *in, AMFText *out)
{
	const char *path = in->value ? in->value : "";
	size_t len = (size_t)(in->length > 0 ? in->length : 0);
	int from_slist = 0;

	/* The output is cleared first, so if allocation fails the caller sees an empty text rather
	   than stale values. */
	out->value = NULL;
	out->length = 0;
	/* A path that starts with '?' and holds "slist=" is cut down to that value, up to the next
	   '&'. For example "?slist=a/b.flv&x=1" becomes "a/b.flv", and from_slist then keeps a .flv or
	   .mp3 ending in place. */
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
			if (!strncmp(ext, ".f4v", 4) ||
			    !strncmp(ext, ".mp4", 4)) {
				/* A path that already starts with "mp4:" gets no second prefix and keeps its
				   extension: "mp4:clip.mp4" stays as it is. */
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
	/* When no extension is dropped, the skip range [ext_at, query_at) becomes empty. */
	if (ext_at == len)
		query_at = len;

	size_t plen = strlen(prefix);
	/* The result never needs more than prefix plus input, because escapes shrink three bytes to
	   one and dropping only shortens. The caller owns out->value. */
	char *res = malloc(plen + len + 1);
	if (!res)
		return;
	memcpy(res, prefix, plen);
	size_t n = plen;
	for (size_t i = 0; i < len; i++) {
		if (i >= ext_at && i < query_at)
			continue; /* the dropped extension */
		/* Example trace: "sample.mp4?x=1" gives query_at 10 and ext_at 6. Bytes 6 to 9 are
		   skipped, so the output is "mp4:sample?x=1". A '%' that is not followed by two hex digits
		   is copied as it is, while "%20" becomes a space. */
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

/* The host and app texts point into url, so url must outlive them; only the playpath is allocated.
   The function returns 0 only when "://" is missing or nothing follows it. Other faults are logged
   and parsing goes on. */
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
	static const struct {
		const char *name;
		int protocol;
	} schemes[] = {{"rtmp", 0},  {"rtmpt", 1},  {"rtmps", 4}, {"rtmpe", 2},
		       {"rtmfp", 8}, {"rtmpte", 3}, {"rtmpts", 5}};
	int known = 0;
	/* The whole scheme length must match, so "rtmp" cannot claim "rtmpt". An unknown scheme leaves
	   protocol 0 and only logs a warning. */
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
	const char *colon = memchr(p, ':', (size_t)(host_end - p));
	const char *name_end = colon ? colon : host_end;
	size_t hlen = (size_t)(name_end - p);
	/* A host name longer than this leaves host empty, but the port and path are still parsed. */
	if (hlen > 255) {
		RTMP_LOG(RTMP_LOGWARNING, "Hostname exceeds 255 characters!");
	} else {
		host->value = (char *)p;
		host->length = (int32_t)hlen;
		RTMP_LOG(RTMP_LOGDEBUG, "Parsed host    : %.*s", (int)hlen, p);
	}
	/* The port is taken only when at least one digit follows the colon and the value is at most
	   65535; otherwise it stays 0. strtoul stops at the first non-digit, so "h:1935/live" gives
	   1935. */
	if (colon) {
		char *stop;
		unsigned long v = strtoul(colon + 1, &stop, 10);
		if (v <= 65535 && stop > colon + 1)
			*port = (unsigned int)v;
		else
			RTMP_LOG(RTMP_LOGWARNING, "Invalid port number!");
	}
	if (!slash) {
		RTMP_LOG(RTMP_LOGWARNING, "No application or playpath in URL!");
		return 1;
	}

	const char *rest = slash + 1;
	size_t rlen = (size_t)(end - rest);
	size_t applen;
	const char *q = memchr(rest, '?', rlen);
	/* When the query holds "slist=", all of the rest becomes the app and the playpath comes from
	   the slist value. */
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
	/* The app is the first eight characters, the "ondemand" before the slash, kept in the URL's
	   own case. */
	if (has_prefix_ci(rest, rlen, "ondemand/")) {
		applen = 8;
	} else {
		/* The app runs up to the third slash of rest, or else the second, or else the first, or
		   else to the end. For example "live/a/b/c/d.flv" gives app "live/a/b" and playpath "c/d". */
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

	/* A playpath is set only when at least one byte follows the slash after the app. */
	if (applen + 1 < rlen) {
		AMFText raw = {(char *)rest + applen + 1,
			       (int32_t)(rlen - applen - 1)};
		RTMP_NormalisePlaypath(&raw, playpath);
	}
	return 1;
}

/* ---- options ---------------------------------------------------------- */

static void socks_setup(RTMP *r, const AMFText *host);

/* The order must match kind_names, which RTMP_OptUsage indexes by kind. */
enum opt_kind { OPT_STR, OPT_INT, OPT_BOOL, OPT_CONN };

#define LINK_OFF(field) offsetof(RTMPLink, field)
/* off is the byte offset in RTMPLink where the value is written. For OPT_BOOL, flag is the bit
   ORed into the int32_t at that offset. */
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
	/* Two forms are accepted: "T:value", or "NT:name:value" for a named member inside an open
	   object, where T is B, N, O, S or Z. For example "NS:user:bob" gives a string named user with
	   value bob. */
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

	char number[64];
	switch (type) {
	case 'B':
		prop.type = AMF_BOOLEAN;
		/* The value is true unless it is empty or starts with '0'. */
		prop.value.number = len > 0 && p[0] != '0';
		break;
	case 'S':
		prop.type = AMF_STRING;
		/* The property refers to arg's own bytes; nothing is copied here. */
		prop.value.text.value = len ? (char *)p : NULL;
		prop.value.text.length = len;
		break;
	case 'N':
		/* The text is copied so that it is zero-terminated for strtod. Longer texts are rejected.
		   strtod reads only the leading number and ignores what follows. */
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
		/* "O:0" closes the innermost open object and appends nothing. "O:1" opens a new one, up to
		   AMF_MAX_NESTING levels. A named "0" is rejected by the check that follows. */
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

	/* The walk descends through the last property at each level, which is the object opened most
	   recently. This works because an object is always the last value appended at its depth when
	   it opens. */
	AMFPropList *list = &r->m_link.extras;
	for (int d = 0; d < r->m_link.edepth; d++)
		list = &list->props[list->count - 1].value.list;
	if (!AMF_AppendProp(list, &prop))
		return 0;
	/* The depth grows only after a successful append, so the values that follow go inside the new
	   object. */
	if (prop.type == AMF_OBJECT)
		r->m_link.edepth++;
	return 1;
}

/* Names match case-insensitively over their full length. A string option stores arg's pointer and
   length, so the text must outlive the link; only socks copies. The function fails only for an
   unknown name, after printing the usage, or for a bad conn value. */
int RTMP_SetOpt(RTMP *r, const AMFText *opt, AMFText *arg)
{
	for (size_t i = 0; i < NUM_OPTIONS; i++) {
		if ((int32_t)strlen(options[i].name) != opt->length ||
		    strncasecmp(opt->value, options[i].name, opt->length))
			continue;
		char *base = (char *)&r->m_link;
		switch (options[i].kind) {
		case OPT_STR:
			if (options[i].off == LINK_OFF(sockshost))
				socks_setup(r, arg);
			else
				*(AMFText *)(base + options[i].off) = *arg;
			break;
		case OPT_INT: {
			char tmp[32];
			/* At most 31 characters are read. Base 0 lets "0x10" mean 16 and "010" mean 8, and
			   text with no number gives 0. */
			int n = arg->length < 31 ? arg->length : 31;
			memcpy(tmp, arg->value, n);
			tmp[n] = 0;
			long v = strtol(tmp, NULL, 0);
			if (options[i].off == (size_t)-1)
				r->m_nBufferTimeMS = (int32_t)v;
			else
				*(int32_t *)(base + options[i].off) =
					(int32_t)v;
			break;
		}
		case OPT_BOOL: {
			/* A true word sets the flag bit. Any other word leaves the bit as it was and never
			   clears it. */
			static const char *const truth[] = {"1", "on", "yes",
							    "true"};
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

/* A "host:port" text is split at its first colon, and the port falls back to SOCKS_DEFAULT_PORT
   when no colon is present. The earlier host copy is freed. An empty text or a failed copy leaves
   the earlier setting in place. */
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

/* Only an unset port is filled in. SSL is tested before HTTP, so rtmpts gets 443 and rtmpt gets
   80. */
static void default_port(RTMP *r)
{
	if (r->m_link.port == 0) {
		if (r->m_link.protocol & RTMP_FEATURE_SSL)
			r->m_link.port = 443;
		else if (r->m_link.protocol & RTMP_FEATURE_HTTP)
			r->m_link.port = 80;
		else
			r->m_link.port = 1935;
	}
}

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
	r->m_link.playpath = r->m_link.playpath0;

	char *p = blank ? blank + 1 : NULL;
	while (p && *p) {
		char *next = strchr(p, ' ');
		if (next)
			*next = '\0';
		char *eq = strchr(p, '=');
		/* A word without '=' is skipped without any message. */
		if (eq) {
			AMFText key = {p, (int32_t)(eq - p)};
			char *v = eq + 1, *w = v;
			for (char *s = v; *s; s++) {
				if (*s == '\\') {
					/* A backslash without two hex digits after it fails the whole configuration. */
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
			/* The port is defaulted first so that the built URL always carries a port. */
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

/* Each text is copied by value only when it is given and non-empty. The hash and size are ignored.
   The proxy host is copied through socks_setup. */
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
	/* The default applies only when no flash version was set here or earlier. */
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
	if (sockshost)
		socks_setup(r, sockshost);
	default_port(r);
}

void RTMP_EnablePublish(RTMP *r)
{
	/* The write bit is ORed in, so the transport bits stay as they were. */
	r->m_link.protocol |= RTMP_FEATURE_WRITE;
}

void RTMP_SetBufferTime(RTMP *r, int ms)
{
	r->m_nBufferTimeMS = ms;
}

/* Sends the current buffer time for the current stream id. */
int RTMP_SendBufferTime(RTMP *r)
{
	return RTMP_SendCtrl(r, RTMP_CTRL_SET_BUFFER_LENGTH,
			     (unsigned)r->m_nStreamId,
			     (unsigned)r->m_nBufferTimeMS);
}

double RTMP_Duration(RTMP *r)
{
	return r->m_dDuration;
}

int RTMP_Version(void)
{
	return 0x020300;
}
