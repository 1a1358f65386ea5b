// RTMP URLs and the options after them: scheme, host, port, app and play
// path into the record's link settings. The settings point into the URL
// text, which lives in the record; only the decoded play path and a built
// tcUrl are allocations of their own. Lines that quote the URL or its
// options go through the secrets mask: play paths carry stream keys.
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "network/librtmp/rtmp.h"

namespace {

// Parses an RTMP URL and its space-separated name=value options into r->Link. Only the play path
// and a tcUrl it builds are heap copies; the host, app and the string options point into the
// caller's URL buffer, which RTMP_SetupURL splits and decodes in place, so that buffer must
// outlive the record's use of them. Problems are logged and appended to r->urlProblem.
// RTMP_SetupURL clears that text first, then parses the URL, applies each option through
// RTMP_SetOpt, then fills in default ports and a tcUrl. The "conn" option grows the nested
// connect-argument object in Link.extras.
const char kParseSource[] = "..\\..\\..\\cpp\\network\\librtmp\\parseurl";
const char kRtmpSource[] = "..\\..\\..\\cpp\\network\\librtmp\\rtmp";
#define URLLOG(level, ...) zvf_log((level), kParseSource, __LINE__, __func__, __VA_ARGS__)
#define OPTLOG(level, ...) zvf_log((level), kRtmpSource, __LINE__, __func__, __VA_ARGS__)
// The parser's complaints: logged and, with a record, kept.
#define URLCOMPLAIN(r, level, text)    \
    do {                               \
        URLLOG((level), "%s", (text)); \
        NoteUrlProblem((r), (text));   \
    } while (0)

constexpr int kMaxHostLength = 255;

// A parallel table: the scheme at each position maps to the protocol bits at the same position,
// and scheme 0 ("rtmp") has no bits.
const char* const kSchemes[] = {"rtmp", "rtmpt", "rtmpe", "rtmpte", "rtmps", "rtmpts", "rtmfp"};
const int kSchemeBits[] = {0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x08};

// Text quoted into a log line goes through the secrets mask. A negative length gives an empty
// string.
std::string Masked(const char* text, int length) {
    return zvf_mask_url_secrets(std::string(text, length > 0 ? length : 0));
}

// Searches a counted range that need not end in a NUL, so strstr cannot be used. The needle must
// lie wholly before end.
const char* FindIn(const char* begin, const char* end, const char* needle) {
    size_t n = strlen(needle);
    for (const char* p = begin; p + n <= end; ++p)
        if (memcmp(p, needle, n) == 0)
            return p;
    return nullptr;
}

const char* FindChar(const char* begin, const char* end, char c) {
    return (const char*)memchr(begin, c, end - begin);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)tolower((unsigned char)c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Keeps what the parser found wrong with a URL in the record, after what it
// found before, for the events of a connection that does not come up.
void NoteUrlProblem(RTMP* r, const std::string& problem) {
    // The new problem is added after the earlier ones, separated by a space. snprintf cuts
    // anything past the array's size, and the text stays NUL-terminated.
    if (!r || problem.empty())
        return;
    size_t used = strlen(r->urlProblem);
    if (used > 0 && used + 1 < sizeof(r->urlProblem))
        r->urlProblem[used++] = ' ';
    snprintf(r->urlProblem + used, sizeof(r->urlProblem) - used, "%s", problem.c_str());
}

}  // namespace

// Turns a play path into the form sent to the server: a leading "?...slist=" query contributes
// only its slist value up to '&'; a .mp4 or .f4v (or .mp3) name without the "mp4:" (or "mp3:")
// prefix gains that prefix and loses its extension; a .flv extension is dropped unless the name
// came from slist; and %XX escapes are decoded. Example: "live/show.mp4?x=1" becomes
// "mp4:live/show?x=1". The result is a malloc'd, NUL-terminated copy that the caller frees; on
// empty input or allocation failure out stays empty.
void RTMP_ParsePlaypath(const RTMPStr* in, RTMPStr* out) {
    const char* p = in->val;
    int len = in->len;
    bool fromSlist = false;
    out->val = nullptr;
    out->len = 0;
    if (!p || len <= 0)
        return;
    const char* end = p + len;
    if (*p == '?') {
        const char* slist = FindIn(p, end, "slist=");
        if (slist) {
            p = slist + 6;
            const char* amp = FindChar(p, end, '&');
            end = amp ? amp : end;
            len = (int)(end - p);
            fromSlist = true;
        }
    }
    const char* ext = nullptr;
    const char* query = FindChar(p, end, '?');
    const char* nameEnd = query ? query : end;
    bool prefixMp4 = false, prefixMp3 = false;
    // The extension is taken from the name before any '?', so query arguments do not hide it.
    if (nameEnd - p >= 4) {
        ext = nameEnd - 4;
        if (!strncmp(ext, ".f4v", 4) || !strncmp(ext, ".mp4", 4)) {
            if (strncmp(p, "mp4:", 4))
                prefixMp4 = true;
            else
                ext = nullptr;
        } else if (!strncmp(ext, ".mp3", 4)) {
            if (strncmp(p, "mp3:", 4))
                prefixMp3 = true;
            else
                ext = nullptr;
        } else if (!(!strncmp(ext, ".flv", 4) && !fromSlist)) {
            ext = nullptr;
        }
    }
    // Decoding only shrinks the text, so len bytes plus 4 for a prefix and 1 for the NUL always
    // fit.
    char* decoded = (char*)malloc(len + 5);
    if (!decoded)
        return;
    char* d = decoded;
    if (prefixMp4) {
        memcpy(d, "mp4:", 4);
        d += 4;
    } else if (prefixMp3) {
        memcpy(d, "mp3:", 4);
        d += 4;
    }
    for (const char* s = p; s < end;) {
        if (ext && s == ext) {
            s += 4;
            continue;
        }
        // A '%' that is not followed by two hex digits is copied as it stands.
        if (*s == '%' && end - s >= 3 && HexValue(s[1]) >= 0 && HexValue(s[2]) >= 0) {
            *d++ = (char)(HexValue(s[1]) * 16 + HexValue(s[2]));
            s += 3;
            continue;
        }
        *d++ = *s++;
    }
    *d = '\0';
    out->val = decoded;
    out->len = (int)(d - decoded);
}

namespace {

// RTMP_ParseURL, keeping its complaints in `r` when one is given (its log
// lines keep the public function's name).
bool RTMP_ParseURL(RTMP* r, const char* url, int* protocol, RTMPStr* host, unsigned int* port,
                   RTMPStr* playpath, RTMPStr* app) {
    URLLOG(ZVLOG_DEBUG, "<1> Start RTMP_ParseURL");
    *protocol = 0;
    *port = 0;
    playpath->val = nullptr;
    playpath->len = 0;
    app->val = nullptr;
    app->len = 0;
    // A URL without a scheme separator is the only case, other than a missing host, that fails the
    // parse.
    const char* p = strstr(url, "://");
    if (!p) {
        URLCOMPLAIN(r, ZVLOG_ERROR, "RTMP URL: No :// in url!");
        return false;
    }
    int schemeLength = (int)(p - url);
    bool known = false;
    for (size_t i = 0; i < sizeof(kSchemes) / sizeof(kSchemes[0]); ++i) {
        // The scheme must match one of the table's entries in full, ignoring case: "rtmpt" does
        // not match as "rtmp".
        if ((int)strlen(kSchemes[i]) == schemeLength &&
            !strncasecmp(url, kSchemes[i], schemeLength)) {
            *protocol = kSchemeBits[i];
            known = true;
            break;
        }
    }
    if (known) {
        URLLOG(ZVLOG_DEBUG, "Parsed protocol: %d", *protocol);
    } else {
        // An unknown scheme is recorded, but parsing goes on with protocol 0, the plain-rtmp bits.
        URLLOG(ZVLOG_WARN, "Unknown protocol!\n");
        NoteUrlProblem(r, "Unknown protocol!");
    }

    p += 3;
    if (*p == '\0') {
        URLCOMPLAIN(r, ZVLOG_WARN, "No hostname in URL!");
        return false;
    }
    const char* end = p + strlen(p);
    const char* slash = strchr(p, '/');
    const char* colon = strchr(p, ':');
    const char* hostEnd = slash ? slash : end;
    // The host ends at the first '/' or at a ':' before it. A colon after the first slash belongs
    // to the path and is not a port.
    if (colon && colon < hostEnd)
        hostEnd = colon;
    int hostLength = (int)(hostEnd - p);
    // A host longer than 255 is not stored, so host keeps whatever the caller had put in it.
    if (hostLength > kMaxHostLength) {
        URLCOMPLAIN(r, ZVLOG_WARN, "Hostname exceeds 255 characters!");
    } else {
        host->val = p;
        host->len = hostLength;
        URLLOG(ZVLOG_DEBUG, "Parsed host: %.*s", hostLength, p);
    }
    p = hostEnd;
    if (*p == ':') {
        char* after = nullptr;
        // An out-of-range port leaves port 0, for which RTMP_SetupURL later picks the scheme's
        // default.
        unsigned long value = strtoul(p + 1, &after, 10);
        if (value > 65535)
            URLCOMPLAIN(r, ZVLOG_WARN, "Invalid port number!");
        else
            *port = (unsigned)value;
    }
    // Host-only URLs still succeed; app and play path stay empty for the options to fill.
    if (!slash) {
        URLCOMPLAIN(r, ZVLOG_WARN, "No application or playpath in URL!");
        return true;
    }
    p = slash + 1;
    const char* query = strchr(p, '?');
    const char* slist = strstr(p, "slist=");
    int appLength;
    // With an slist query, app is the whole remainder, query included, and the play path comes
    // from the query's slist value.
    if (query && slist) {
        appLength = (int)(end - p);
        app->val = p;
        app->len = appLength;
        p = query;
        URLLOG(ZVLOG_DEBUG, "Parsed app: %.*s", appLength, app->val);
        RTMPStr path = {p, (int)(end - p)};
        RTMP_ParsePlaypath(&path, playpath);
        if (playpath->len)
            URLLOG(ZVLOG_DEBUG, "Parsed playPath: %s",
                   Masked(playpath->val, playpath->len).c_str());
        return true;
    }
    // "ondemand/" gives an 8-byte app. Otherwise app runs to the second slash if there is one,
    // else to the first, else to the end. Examples: "live/stream" gives app "live" and play path
    // "stream"; "live/room/stream" gives app "live/room" and play path "stream".
    if (!strncmp(p, "ondemand/", 9)) {
        appLength = 8;
    } else {
        const char* second = strchr(p, '/');
        const char* third = second ? strchr(second + 1, '/') : nullptr;
        const char* appEnd = third ? third : (second ? second : end);
        appLength = (int)(appEnd - p);
    }
    app->val = p;
    app->len = appLength;
    URLLOG(ZVLOG_DEBUG, "Parsed app: %.*s", appLength, p);
    p += appLength;
    if (*p == '/')
        p++;
    if (p < end) {
        RTMPStr path = {p, (int)(end - p)};
        RTMP_ParsePlaypath(&path, playpath);
        URLLOG(ZVLOG_DEBUG, "Parsed playPath: %s", Masked(playpath->val, playpath->len).c_str());
    }
    return true;
}

}  // namespace

bool RTMP_ParseURL(const char* url, int* protocol, RTMPStr* host, unsigned int* port,
                   RTMPStr* playpath, RTMPStr* app) {
    // Without a record, complaints are only logged.
    return RTMP_ParseURL(nullptr, url, protocol, host, port, playpath, app);
}

namespace {

enum OptType { OPT_STR, OPT_INT, OPT_BOOL, OPT_CONN };

// offset locates the target field inside RTMP_LNK, and flag is the bit that a boolean option sets
// in that field.
struct Option {
    const char* name;
    OptType type;
    size_t offset;  // in RTMP_LNK
    int flag;
    const char* use;
};

const char* const kOptTypeNames[] = {"string", "integer", "boolean", "AMF"};

#define LNKOFF(field) offsetof(RTMP_LNK, field)
// "conn" and "buffer" carry offset 0 and are handled by type and by name in RTMP_SetOpt, not
// through their offset. kOptTypeNames is indexed by OptType.
const Option kOptions[] = {
    {"socks", OPT_STR, LNKOFF(sockshost), 0, "Use the specified SOCKS proxy"},
    {"app", OPT_STR, LNKOFF(app), 0, "Name of target app on server"},
    {"tcUrl", OPT_STR, LNKOFF(tcUrl), 0, "URL to played stream"},
    {"pageUrl", OPT_STR, LNKOFF(pageUrl), 0, "URL of played media's web page"},
    {"swfUrl", OPT_STR, LNKOFF(swfUrl), 0, "URL to player SWF file"},
    {"flashver", OPT_STR, LNKOFF(flashVer), 0, "Flash version string (default WIN 10,0,32,18)"},
    {"conn", OPT_CONN, 0, 0, "Append arbitrary AMF data to Connect message"},
    {"playpath", OPT_STR, LNKOFF(playpath), 0, "Path to target media on server"},
    {"playlist", OPT_BOOL, LNKOFF(lFlags), RTMP_LF_PLST, "Set playlist before play command"},
    {"live", OPT_BOOL, LNKOFF(lFlags), RTMP_LF_LIVE, "Stream is live, no seeking possible"},
    {"subscribe", OPT_STR, LNKOFF(subscribepath), 0, "Stream to subscribe to"},
    {"token", OPT_STR, LNKOFF(token), 0, "Key for SecureToken response"},
    {"swfVfy", OPT_BOOL, LNKOFF(lFlags), RTMP_LF_SWFV, "Perform SWF Verification"},
    {"swfAge", OPT_INT, LNKOFF(swfAge), 0, "Number of days to use cached SWF hash"},
    {"start", OPT_INT, LNKOFF(seekTime), 0, "Stream start position in milliseconds"},
    {"stop", OPT_INT, LNKOFF(stopTime), 0, "Stream stop position in milliseconds"},
    {"buffer", OPT_INT, 0, 0, "Buffer time in milliseconds"},
    {"timeout", OPT_INT, LNKOFF(timeout), 0, "Session timeout in seconds"},
};

enum ConnResult { CONN_FAIL, CONN_VALUE, CONN_OPEN, CONN_CLOSE };

// Reads one "conn" value: "B:1" boolean, "N:3.5" number, "S:text" string, "Z:" null, "O:1" opens
// an object and "O:0" closes one. "NS:name:text" is the named form of B, N, S or O, and it is
// accepted only inside an open object (edepth at least 1). String values and names point into the
// option text and are not copied.
ConnResult ParseConnValue(const RTMP_LNK* link, const RTMPStr* value, AMFProp* prop) {
    const char* p = value->val;
    const char* end = value->val + value->len;
    if (value->len < 2)
        return CONN_FAIL;
    char type = p[0];
    if (type == 'N' && p[1] != ':') {
        // Named form: N, the type letter, ':', the name, ':', the value.
        if (value->len < 3 || p[2] != ':' || link->edepth < 1)
            return CONN_FAIL;
        type = p[1];
        const char* name = p + 3;
        const char* colon = (const char*)memchr(name, ':', end - name);
        if (!colon || !strchr("BNSO", type))
            return CONN_FAIL;
        prop->name = {name, (int)(colon - name)};
        p = colon + 1;
    } else {
        if (p[1] != ':')
            return CONN_FAIL;
        p += 2;
    }
    std::string text(p, end - p);
    switch (type) {
        case 'B':
            prop->type = AMF_BOOLEAN;
            prop->number = strtol(text.c_str(), nullptr, 0) != 0;
            return CONN_VALUE;
        case 'N':
            prop->type = AMF_NUMBER;
            prop->number = strtod(text.c_str(), nullptr);
            return CONN_VALUE;
        case 'S':
            prop->type = AMF_STRING;
            prop->str = {p, (int)(end - p)};
            return CONN_VALUE;
        case 'Z':
            prop->type = AMF_NULL;
            return CONN_VALUE;
        case 'O':
            if (strtol(text.c_str(), nullptr, 0)) {
                prop->type = AMF_OBJECT;
                return CONN_OPEN;
            }
            // "O:0" with no open object is a failure, not a close.
            return link->edepth > 0 ? CONN_CLOSE : CONN_FAIL;
        default:
            return CONN_FAIL;
    }
}

// One "conn" value, appended to the innermost open object of the extra
// connect arguments (following the last property at each level).
bool ParseConn(RTMP_LNK* link, const RTMPStr* value) {
    // The property starts zeroed with an invalid type, so a failed parse adds nothing and leaves
    // nothing to free.
    AMFProp prop;
    memset(&prop, 0, sizeof(prop));
    prop.type = AMF_INVALID;
    ConnResult result = ParseConnValue(link, value, &prop);
    if (result == CONN_FAIL)
        return false;
    if (result == CONN_CLOSE) {
        link->edepth--;
        return true;
    }
    AMFObj* target = &link->extras;
    // Walks down edepth levels, each time through the last property, which must be an object.
    // Example: after "O:1" and then "NO:a:1", edepth is 2 and the next value lands inside object
    // "a".
    for (int level = 0; level < link->edepth; ++level) {
        if (!target->num || target->props[target->num - 1].type != AMF_OBJECT)
            return false;
        target = &target->props[target->num - 1].obj;
    }
    AMF_AddProp(target, &prop);
    // The opened object is added first and then becomes the target, so later values nest inside it
    // until an "O:0".
    if (result == CONN_OPEN)
        link->edepth++;
    return true;
}

}  // namespace

void RTMP_OptUsage() {
    OPTLOG(ZVLOG_ERROR, "Valid RTMP options are:\n");
    for (const Option& option : kOptions)
        OPTLOG(ZVLOG_ERROR, "%10s %-7s  %s\n", option.name, kOptTypeNames[option.type], option.use);
}

bool RTMP_SetOpt(RTMP* r, const RTMPStr* name, RTMPStr* value) {
    for (const Option& option : kOptions) {
        // Option names match only in full and ignoring case.
        if ((int)strlen(option.name) != name->len || strncasecmp(option.name, name->val, name->len))
            continue;
        char* field = (char*)&r->Link + option.offset;
        std::string text(value->val, value->len);
        switch (option.type) {
            case OPT_STR:
                // The play path is a heap copy, so the old one is freed and the new value decoded
                // like one taken from the URL. Other strings keep pointing at the option text.
                if (option.offset == LNKOFF(playpath)) {
                    free((void*)r->Link.playpath.val);
                    r->Link.playpath = {nullptr, 0};
                    RTMP_ParsePlaypath(value, &r->Link.playpath);
                } else {
                    *(RTMPStr*)field = *value;
                }
                return true;
            case OPT_INT:
                // "buffer" goes to r->bufferMS rather than a link field. Integers are read with
                // base 0, so "0x10" is 16 and a leading 0 reads as octal.
                if (!strcmp(option.name, "buffer"))
                    r->bufferMS = (int)strtol(text.c_str(), nullptr, 0);
                else
                    *(int*)field = (int)strtol(text.c_str(), nullptr, 0);
                return true;
            case OPT_BOOL:
                // Only a true word sets the flag. Any other value leaves the flag as it was and
                // still succeeds.
                if (!strcasecmp(text.c_str(), "1") || !strcasecmp(text.c_str(), "on") ||
                    !strcasecmp(text.c_str(), "yes") || !strcasecmp(text.c_str(), "true"))
                    *(int*)field |= option.flag;
                return true;
            case OPT_CONN:
                if (!ParseConn(&r->Link, value)) {
                    const std::string problem =
                        "Invalid AMF parameter: " + zvf_mask_url_secrets(text);
                    OPTLOG(ZVLOG_ERROR, "%s", problem.c_str());
                    NoteUrlProblem(r, problem);
                    return false;
                }
                return true;
        }
    }
    const std::string problem = "Unknown option " + std::string(name->val, name->len);
    OPTLOG(ZVLOG_ERROR, "%s", problem.c_str());
    NoteUrlProblem(r, problem);
    RTMP_OptUsage();
    return false;
}

// Parses the URL and its options in place and fills r->Link. The URL buffer is modified and must
// outlive the link settings, since they point into it. Returns false on a URL parse failure, a bad
// option or escape, or a failed tcUrl allocation.
bool RTMP_SetupURL(RTMP* r, char* url) {
    // Options start after the first space. Cutting there also ends the URL text for strlen below,
    // so an app set by option lies past the URL's end.
    char* options = strchr(url, ' ');
    if (options)
        *options++ = '\0';
    unsigned int port = 0;
    RTMPStr host = {nullptr, 0};
    r->urlProblem[0] = '\0';
    if (!RTMP_ParseURL(r, url, &r->Link.protocol, &host, &port, &r->Link.playpath, &r->Link.app))
        return false;
    r->Link.hostname = host;
    r->Link.port = (unsigned short)port;

    char* p = options;
    while (p && *p) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        char* eq = strchr(p, '=');
        char* blank = strchr(p, ' ');
        // A token without '=', or with a blank before its '=', ends option parsing without an
        // error.
        if (!eq || (blank && blank < eq))
            break;
        RTMPStr name = {p, (int)(eq - p)};
        char* v = eq + 1;
        char* end = blank ? blank : v + strlen(v);
        // Backslash escapes are decoded in place; the value only shrinks.
        char* out = v;
        // An escape is a backslash and two hex digits. Example: "a\20b" becomes "a b", written
        // over the text it came from. A backslash without two hex digits after it fails the setup.
        for (char* s = v; s < end;) {
            if (*s == '\\') {
                if (end - s < 3 || HexValue(s[1]) < 0 || HexValue(s[2]) < 0) {
                    OPTLOG(ZVLOG_ERROR, "Invalid escape in an option value!");
                    NoteUrlProblem(r, "Invalid escape in an option value!");
                    return false;
                }
                *out++ = (char)(HexValue(s[1]) * 16 + HexValue(s[2]));
                s += 3;
                continue;
            }
            *out++ = *s++;
        }
        RTMPStr value = {v, (int)(out - v)};
        if (!RTMP_SetOpt(r, &name, &value))
            return false;
        // A value without a following blank is the last option.
        p = blank ? blank + 1 : end;
    }

    // Before tcUrl: a built tcUrl names the port that will be dialled.
    if (r->Link.port == 0) {
        // A port from the URL is kept. Otherwise the scheme's bits pick the default: 443 for SSL,
        // 80 for HTTP, or 1935.
        if (r->Link.protocol & RTMP_FEATURE_SSL)
            r->Link.port = 443;
        else if (r->Link.protocol & RTMP_FEATURE_HTTP)
            r->Link.port = 80;
        else
            r->Link.port = 1935;
    }
    if (!r->Link.tcUrl.len) {
        const char* appStart = r->Link.app.val;
        size_t urlLength = strlen(url);
        if (appStart && appStart >= url && appStart <= url + urlLength) {
            r->Link.tcUrl = {url, (int)(appStart + r->Link.app.len - url)};
        } else if (r->Link.app.len) {
            int protoIndex = 0;
            // protoIndex ends at the last scheme whose bits equal the protocol, falling back to
            // index 0, "rtmp".
            for (size_t i = 0; i < sizeof(kSchemeBits) / sizeof(kSchemeBits[0]); ++i)
                if (kSchemeBits[i] == r->Link.protocol)
                    protoIndex = (int)i;
            int size =
                (int)strlen(kSchemes[protoIndex]) + r->Link.hostname.len + r->Link.app.len + 16;
            char* built = (char*)malloc(size);
            if (!built)
                return false;
            int n = snprintf(built, size, "%s://%.*s:%d/%.*s", kSchemes[protoIndex],
                             r->Link.hostname.len, r->Link.hostname.val, r->Link.port,
                             r->Link.app.len, r->Link.app.val);
            r->Link.tcUrl = {built, n};
            // The flag marks that this tcUrl was built here in its own allocation and does not
            // point into the URL.
            r->Link.lFlags |= RTMP_LF_FTCU;
        } else {
            // With no app at all, tcUrl is the whole URL.
            r->Link.tcUrl = {url, (int)urlLength};
        }
    }
    return true;
}
