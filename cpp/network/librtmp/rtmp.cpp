// The connection half of the RTMP client: the record, name resolution and
// the byte channel's connect, the plain handshake, the commands the client
// sends and its handling of the server's commands and status events.
#include "network/librtmp/rtmp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "basic/log/zvlog.h"
#include "basic/networks/ZVCNameLookup.h"
#include "basic/networks/ZVCSyncNetClientWrapper.h"
#include "basic/zvf_util.h"
#include "network/librtmp/rtmp_cancel.h"
#include "network/librtmp/rtmp_internal.h"

namespace {

// The source path given to every log record made through RLOG; zvf_log also receives the calling
// line and function name.
const char kSource[] = "..\\..\\..\\cpp\\network\\librtmp\\rtmp";
#define RLOG(level, ...) zvf_log((level), kSource, __LINE__, __func__, __VA_ARGS__)

// The byte length of each of C1, S1, S2 and the C2 echo in the RTMP handshake. C0 is the one extra
// byte in front.
constexpr int kSigSize = 1536;
constexpr int kConnectTimeoutMs = 10000;
// methodCalls grows in blocks of this many entries, so realloc runs only once every sixteen
// recorded calls.
constexpr int kCallStep = 16;
// Multiplied by bwCheckCounter to give the timestamp on _result and pong answers. For example, a
// counter of 3 gives a timestamp of 66.
constexpr double kDeltaTimeTicks = 22;

// Monotonic milliseconds truncated to 32 bits, as the handshake's time field needs. The value
// wraps after about 49.7 days.
uint32_t UptimeMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// A command in a fixed buffer with the chunk header's room in front.
template <int Size>
struct Command {
    // The first RTMP_MAX_HEADER_SIZE bytes are left free in front of the body, for the chunk
    // header that the send writes ahead of it.
    char buf[Size];
    RTMPPacket packet = {};
    // The write position. Each encoder step returns the next position, and the code sets it to
    // null once a write no longer fits.
    char* p;
    char* end = buf + Size;
    // Every command built this way is an AMF0 invoke message. The caller fills the body from p
    // onwards.
    Command(int channel, int headerType) {
        packet.m_nChannel = channel;
        packet.headerType = (uint8_t)headerType;
        packet.packetType = RTMP_PACKET_TYPE_INVOKE;
        packet.body = buf + RTMP_MAX_HEADER_SIZE;
        p = packet.body;
    }
    // A null p means some step ran out of room, so nothing is sent and false is returned.
    // Otherwise the body size is the distance written from the body start.
    bool Send(RTMP* r, bool queue) {
        if (!p)
            return false;
        packet.bodySize = (uint32_t)(p - packet.body);
        return RTMP_SendPacket(r, &packet, queue);
    }
};

}  // namespace

// calloc zeroes every field, and RTMP_Init relies on that: it sets only the non-zero defaults.
RTMP* RTMP_Alloc() {
    return (RTMP*)calloc(1, sizeof(RTMP));
}

// RTMP_Close releases the connection, the packets in each channel slot and the pending calls, but
// not the channel pages. Those are freed here, after the extras.
void RTMP_Free(RTMP* r) {
    if (!r)
        return;
    RTMP_Close(r);
    AMF_Reset(&r->Link.extras);
    for (RTMPChannel* page : r->channelPages)
        free(page);
    free(r);
}

// Channels live in lazily allocated, zeroed pages. id / RTMP_CHANNEL_PAGE picks the page and id %
// RTMP_CHANNEL_PAGE the slot in it. The result is null for an id out of range, for a missing page
// when create is false, or when calloc fails.
RTMPChannel* RTMP_Channel(RTMP* r, int id, bool create) {
    if (id < 0 || id >= RTMP_CHANNELS)
        return nullptr;
    RTMPChannel*& page = r->channelPages[id / RTMP_CHANNEL_PAGE];
    if (!page && create)
        page = (RTMPChannel*)calloc(RTMP_CHANNEL_PAGE, sizeof(RTMPChannel));
    return page ? &page[id % RTMP_CHANNEL_PAGE] : nullptr;
}

// Expects a record from RTMP_Alloc, since fields not set here must already be zero. A streamId of
// -1 means there is no stream. resolvedTime and connectedTime stay -1 until those steps succeed.
// The owner's cancel object, when there is one, is attached to this client.
void RTMP_Init(RTMP* r, CZVSyncNetClientWrapper* client, bool publish, ZVIRtmpOwner* owner) {
    r->sb.client = client;
    r->sb.start = r->sb.buf;
    r->inChunkSize = 128;
    r->outChunkSize = 128;
    r->bufferMS = 30000;
    r->clientBW = 2500000;
    r->serverBW = 2500000;
    r->clientBW2 = 2;
    r->audioCodecs = 3191.0;
    r->videoCodecs = 252.0;
    r->owner = owner;
    r->publishing = publish;
    r->Link.swfAge = 30;
    r->Link.timeout = 30;
    r->streamId = -1;
    r->resolvedTime = -1;
    r->connectedTime = -1;
    r->serverAddress[0] = '\0';
    r->createTime = (int64_t)zvf_gettimems();
    r->cancel = owner ? owner->rtmpCancel() : nullptr;
    r->deadline = 0;
    if (r->cancel)
        r->cancel->attach(client);
}

// The clock behind the deadline. Unlike UptimeMs it is 64-bit and does not wrap.
int64_t RTMP_NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool RTMP_Cancelled(RTMP* r) {
    return r->cancel && r->cancel->cancelled();
}

// A deadline of 0 means no bound. With a link time-out of 30 s it becomes now + 30000 ms.
void RTMP_ArmDeadline(RTMP* r) {
    r->deadline = r->Link.timeout > 0 ? RTMP_NowMs() + (int64_t)r->Link.timeout * 1000 : 0;
}

// --- pending calls ---

void rtmp_add_call(RTMP* r, RTMPStr name, int txn) {
    // The test also holds at numCalls 0, so the first call allocates 16 entries and the
    // seventeenth grows the array to 32. If realloc fails, the call is dropped without being
    // recorded.
    if (!(r->numCalls % kCallStep)) {
        auto* grown =
            (RTMPMethod*)realloc(r->methodCalls, (r->numCalls + kCallStep) * sizeof(RTMPMethod));
        if (!grown)
            return;
        r->methodCalls = grown;
    }
    // Keeps a NUL-terminated copy of the name, so the record does not depend on the caller's
    // buffer. RemoveCall and FreeCalls free it.
    char* copy = (char*)malloc(name.len + 1);
    if (!copy)
        return;
    memcpy(copy, name.val, name.len);
    copy[name.len] = '\0';
    r->methodCalls[r->numCalls++] = {{copy, name.len}, txn};
}

// Moves the last entry into the freed slot, so the order of pending calls is not kept.
static void RemoveCall(RTMP* r, int index) {
    free((void*)r->methodCalls[index].name.val);
    r->methodCalls[index] = r->methodCalls[--r->numCalls];
}

// Removes only the first entry with this name. Nothing happens when no entry matches.
static void RemoveCallNamed(RTMP* r, const RTMPStr& name) {
    for (int i = 0; i < r->numCalls; ++i)
        if (RTMPStr_Equal(r->methodCalls[i].name, name)) {
            RemoveCall(r, i);
            return;
        }
}

// Frees every name copy and then the array. A later rtmp_add_call starts again from a null array.
static void FreeCalls(RTMP* r) {
    for (int i = 0; i < r->numCalls; ++i)
        free((void*)r->methodCalls[i].name.val);
    free(r->methodCalls);
    r->methodCalls = nullptr;
    r->numCalls = 0;
}

// --- connecting ---

namespace {

// Why a name did not resolve: the resolver's code and its own words.
struct ResolveFailure {
    int code = 0;
    const char* reason = "";
};

enum class Resolved { kFound, kFailed, kStopped };

// How long the lookup may take: the link's time-out, as every later step
// of the connect (0: no bound).
int LookupLimitMs(const RTMP* r) {
    // A link time-out of 0 or less means the wait has no bound.
    if (r->Link.timeout <= 0)
        return 0;
    // Computed in 64 bits and clamped to INT_MAX, so a huge time-out cannot overflow. For example,
    // 30 s gives 30000 ms.
    return (int)std::min<int64_t>((int64_t)r->Link.timeout * 1000, INT_MAX);
}

// Looks the name up on a helper of the lookup pool: a stop abandons it at
// once, whatever the name server does. A lookup that outlasts the link's
// time-out fails as the resolver fails when no name server answered in
// time, with EAI_AGAIN. EAI_NONAME without asking for an empty name.
Resolved LookUp(RTMP* r, const std::string& name, int port, ZVSNameAnswer* answer) {
    // Set first so that an empty name reports EAI_NONAME through the kFound path. The caller then
    // treats it as a failure.
    answer->code = EAI_NONAME;
    if (name.empty())
        return Resolved::kFound;
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    ZVCNameLookup lookup(name, service, hints);
    // beginLookup refuses when a stop has already arrived. The lookup is then never waited on.
    if (r->cancel && !r->cancel->beginLookup(&lookup))
        return Resolved::kStopped;
    // endLookup must follow the wait whatever its outcome, so that a later stop no longer reaches
    // this lookup.
    const bool answered = lookup.wait(LookupLimitMs(r));
    if (r->cancel)
        r->cancel->endLookup();
    if (answered) {
        *answer = lookup.answer();
        return Resolved::kFound;
    }
    // An unanswered lookup counts as stopped only if a stop caused it. Otherwise it is a time-out.
    if (RTMP_Cancelled(r))
        return Resolved::kStopped;
    RLOG(ZVLOG_ERROR, "no answer for the host within the link's time-out of %d s", r->Link.timeout);
    // Returned as kFound with a failure code, so the caller reports it like any resolver failure.
    answer->code = EAI_AGAIN;
    return Resolved::kFound;
}

// The address to dial: the publish URL's host, or the address URL's when
// the two differ (its port when it has one). kFailed, with the resolver's
// reason in `failure`, when there is none; kStopped when the connection
// was stopped before the resolver answered.
Resolved AddAddrInfo(RTMP* r, struct sockaddr_storage* address, const RTMPStr* host, int port,
                     ResolveFailure* failure) {
    RTMPStr name = *host;
    bool parsedOther = false, parsedResult = true;
    RTMPStr otherHost = {nullptr, 0}, otherPath = {nullptr, 0}, otherApp = {nullptr, 0};
    // The address URL is parsed only when it differs from the publish URL. Its host always
    // replaces the one passed in, and its port does so only when non-zero.
    if (strcmp(r->publishUrl, r->addressUrl) != 0) {
        int protocol;
        unsigned int otherPort = 0;
        parsedResult =
            RTMP_ParseURL(r->addressUrl, &protocol, &otherHost, &otherPort, &otherPath, &otherApp);
        free((void*)otherPath.val);
        parsedOther = true;
        name = otherHost;
        if (otherPort)
            port = (int)otherPort;
    }
    // Strips the brackets of an IPv6 literal. For example, "[::1]" (length 5) becomes "::1"
    // (length 3).
    if (name.len >= 2 && name.val[0] == '[') {
        name.val++;
        name.len -= 2;
    }
    std::string text(name.val ? name.val : "", name.val ? name.len : 0);
    RLOG(ZVLOG_DEBUG, "<2> Start DNS Parse");
    ZVSNameAnswer answer;
    if (LookUp(r, text, port, &answer) == Resolved::kStopped)
        return Resolved::kStopped;
    // Both a resolver error and an answer with no usable address end here. The code 0 case is
    // reported as EAI_NODATA.
    if (answer.code != 0 || answer.addresses.empty()) {
        // A name with addresses of no family we dial has none for us.
        failure->code = answer.code == 0 ? EAI_NODATA : answer.code;
        // For EAI_SYSTEM the text comes from the saved errno. For other codes it comes from
        // gai_strerror.
        failure->reason = answer.code == EAI_SYSTEM ? strerrordesc_np(answer.systemError)
                                                    : gai_strerror(failure->code);
        return Resolved::kFailed;
    }
    const ZVSNameAnswer::Address& first = answer.addresses.front();
    // Only the first address is dialled. Any others in the answer are ignored.
    memcpy(address, &first.storage, first.length);
    char numeric[INET6_ADDRSTRLEN] = {};
    getnameinfo((const struct sockaddr*)&first.storage, first.length, numeric, sizeof(numeric),
                nullptr, 0, NI_NUMERICHOST);
    RLOG(ZVLOG_DEBUG, "DNS Parse Successed: ip[%s] hostname[%s]", numeric, text.c_str());
    // If the address URL did not parse, the lookup still runs, but the result is kFailed, with
    // failure left at code 0 and an empty reason.
    return !parsedOther || parsedResult ? Resolved::kFound : Resolved::kFailed;
}

}  // namespace

// "DNS 解析失败" in GBK: the publishing event's whole text, and the start of
// the playing one's, which adds the resolver's code and reason.
#define ZV_GBK_DNS_FAILED "DNS \xBD\xE2\xCE\xF6\xCA\xA7\xB0\xDC"

bool RTMP_Connect(RTMP* r) {
    const int connectFailed =
        r->publishing ? RTMP_EVENT_PUSH_CONNECT_FAILED : RTMP_EVENT_PLAY_CONNECT_FAILED;
    // Resolution is never tried without a host. The failure goes out as the connect-failed event
    // of the current role.
    if (!r->Link.hostname.len) {
        // The parser kept no host: its complaint says why, or there was
        // nothing between "://" and the path.
        rtmp_raise(r, connectFailed, r->urlProblem[0] ? r->urlProblem : "No hostname in URL!");
        return false;
    }
    struct sockaddr_storage address = {};
    ResolveFailure failure;
    const Resolved resolved = AddAddrInfo(r, &address, &r->Link.hostname, r->Link.port, &failure);
    if (resolved == Resolved::kStopped) {
        // A stop reports nothing to the owner. It only clears the resolve time and logs.
        r->resolvedTime = -1;
        RLOG(ZVLOG_ERROR, "%s, stopped while resolving the host", __func__);
        return false;
    }
    if (resolved == Resolved::kFailed) {
        r->resolvedTime = -1;
        RLOG(ZVLOG_ERROR, "%s, cannot resolve the host. %d (%s)", __func__, failure.code,
             failure.reason);
        if (r->publishing) {
            rtmp_raise(r, RTMP_EVENT_DNS_FAILED, ZV_GBK_DNS_FAILED);
        } else {
            // "DNS 解析失败 错误码[%d] 原因[%s]"
            char text[256];
            snprintf(text, sizeof(text),
                     ZV_GBK_DNS_FAILED " \xB4\xED\xCE\xF3\xC2\xEB[%d] \xD4\xAD\xD2\xF2[%s]",
                     failure.code, failure.reason);
            rtmp_raise_failure(r, connectFailed, text);
        }
        return false;
    }
    // Stamped only after a successful lookup. serverAddress receives the numeric text of the
    // chosen address.
    r->resolvedTime = (int64_t)zvf_gettimems();
    getnameinfo((struct sockaddr*)&address, sizeof(address), r->serverAddress,
                sizeof(r->serverAddress), nullptr, 0, NI_NUMERICHOST);
    // RTMP_Connect0 closes the record itself on every failure, so here only the connect time is
    // cleared.
    if (!RTMP_Connect0(r, (struct sockaddr*)&address)) {
        r->connectedTime = -1;
        return false;
    }
    r->connectedTime = (int64_t)zvf_gettimems();
    // Set before the handshake and the connect command, which run in RTMP_Connect1.
    r->sendAcks = 1;
    return RTMP_Connect1(r);
}

bool RTMP_Connect0(RTMP* r, const struct sockaddr* address) {
    RLOG(ZVLOG_DEBUG, "<3> Start RTMP_Connect0: socket connect");
    r->sb.timedout = 0;
    r->duration = 0;
    char host[INET6_ADDRSTRLEN] = {};
    int port;
    // Any family other than AF_INET6 is read as IPv4. The numeric host and port are what the
    // client's connect takes.
    if (address->sa_family == AF_INET6) {
        auto* in6 = (const struct sockaddr_in6*)address;
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        port = ntohs(in6->sin6_port);
    } else {
        auto* in = (const struct sockaddr_in*)address;
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        port = ntohs(in->sin_port);
    }
    // Link.port is overwritten with the port actually dialled, which may be the address URL's.
    r->Link.port = (unsigned short)port;
    // beginWait makes the blocking connect stoppable. It refuses when a stop has already arrived.
    if (r->cancel && !r->cancel->beginWait()) {
        RLOG(ZVLOG_ERROR, "%s, stopped before connecting", __func__);
        RTMP_Close(r);
        return false;
    }
    // The connect has a fixed 10 s bound, separate from the link time-out. A missing client counts
    // as a failed connect.
    bool connected = r->sb.client && r->sb.client->connect(host, port, kConnectTimeoutMs);
    if (r->cancel)
        r->cancel->endWait();
    // A failure caused by a stop is closed quietly, without raising the connect-failed event.
    if (!connected && RTMP_Cancelled(r)) {
        RLOG(ZVLOG_ERROR, "%s, stopped while connecting", __func__);
        RTMP_Close(r);
        return false;
    }
    if (!connected) {
        int code = 0;
        char* text = nullptr;
        if (r->sb.client)
            r->sb.client->getLastError(&code, &text);
        rtmp_raise_failure(
            r, r->publishing ? RTMP_EVENT_PUSH_CONNECT_FAILED : RTMP_EVENT_PLAY_CONNECT_FAILED,
            text);
        RLOG(ZVLOG_ERROR, "%s, failed to connect. %d (%s)", __func__, code, text ? text : "");
        RTMP_Close(r);
        return false;
    }
    RLOG(ZVLOG_DEBUG, "RTMP_Connect0 OK: socket connect success");
    // Once connected, every receive and send is bounded by the link time-out in milliseconds. For
    // example, 30 s gives 30000.
    r->sb.client->setRecvTimeout(r->Link.timeout * 1000);
    r->sb.client->setSendTimeout(r->Link.timeout * 1000);
    return true;
}

static bool HandShake(RTMP* r) {
    static const char* const kFunc = "HandShake";
    uint32_t uptime = UptimeMs();
    RLOG(ZVLOG_DEBUG, "%s: Clinet T1 : %u", kFunc, uptime);
    char c0c1[kSigSize + 1];
    char* c1 = c0c1 + 1;
    // C0 carries the version byte 3. C1 then holds the 32-bit uptime, four zero bytes and 1528
    // random bytes.
    c0c1[0] = 0x03;
    AMF_EncodeInt32(c1, c1 + 4, uptime);
    memset(c1 + 4, 0, 4);
    // Not a security measure: the handshake only needs varied bytes.
    srand((unsigned)time(nullptr));
    for (int i = 8; i < kSigSize; ++i)
        c1[i] = (char)(rand() & 0xFF);
    if (!WriteN(r, c0c1, kSigSize + 1))
        return false;
    char type;
    // S0's version byte is only compared and logged. A mismatch does not end the handshake.
    if (ReadN(r, &type, 1) != 1)
        return false;
    RLOG(ZVLOG_DEBUG, "%s: Type Answer   : %02X", kFunc, (unsigned char)type);
    if (type != c0c1[0])
        RLOG(ZVLOG_WARN, "%s: Type mismatch: client sent %d, server answered %d", kFunc, c0c1[0],
             type);
    char s1[kSigSize];
    if (ReadN(r, s1, kSigSize) != kSigSize)
        return false;
    RLOG(ZVLOG_DEBUG, "%s: Server Uptime : %u", kFunc, AMF_DecodeInt32(s1));
    RLOG(ZVLOG_DEBUG, "%s: FMS Version   : %d.%d.%d.%d", kFunc, (uint8_t)s1[4], (uint8_t)s1[5],
         (uint8_t)s1[6], (uint8_t)s1[7]);
    // C2 is S1 sent back unchanged. This follows the plain handshake, which has no digest.
    if (!WriteN(r, s1, kSigSize))
        return false;
    char s2[kSigSize];
    if (ReadN(r, s2, kSigSize) != kSigSize)
        return false;
    RLOG(ZVLOG_DEBUG, "%s: T1:%u T2:%u", kFunc, AMF_DecodeInt32(c1), AMF_DecodeInt32(c1 + 4));
    RLOG(ZVLOG_DEBUG, "%s: Clinet T2 : %u", kFunc, UptimeMs());
    // S2 should echo C1, but a difference is only logged. The handshake fails only when a read or
    // write comes up short.
    if (memcmp(s2, c1, kSigSize) != 0)
        RLOG(ZVLOG_WARN, "%s, client signature does not match!", kFunc);
    return true;
}

static bool SendConnectPacket(RTMP* r);

bool RTMP_Connect1(RTMP* r) {
    RLOG(ZVLOG_DEBUG, "<4> Start RTMP_Connect1: handshake");
    // Connections marked RTMP_FEATURE_SSL are refused and closed before any bytes are sent.
    if (r->Link.protocol & RTMP_FEATURE_SSL) {
        RLOG(ZVLOG_ERROR, "%s, no SSL/TLS support", __func__);
        RTMP_Close(r);
        return false;
    }
    // The handshake and the answers up to publishing or playing share
    // one link time-out, however the server spreads its bytes.
    RTMP_ArmDeadline(r);
    // The deadline armed just above also bounds the tunnel open.
    if (r->Link.protocol & RTMP_FEATURE_HTTP)
        rtmp_tunnel_open(r);
    if (!HandShake(r)) {
        // A stop closes without the handshake-failed event, as in the other connect steps.
        if (!RTMP_Cancelled(r))
            rtmp_raise(
                r,
                r->publishing ? RTMP_EVENT_PUSH_HANDSHAKE_FAILED : RTMP_EVENT_PLAY_HANDSHAKE_FAILED,
                "");
        RLOG(ZVLOG_ERROR, "%s, handshake failed.", __func__);
        RTMP_Close(r);
        return false;
    }
    RLOG(ZVLOG_DEBUG, "RTMP_Connect1 OK: handshake success");
    // Success here means only that the connect command went out. Its _result is handled later,
    // through RTMP_ConnectStream.
    if (!SendConnectPacket(r)) {
        RLOG(ZVLOG_ERROR, "%s, RTMP connect failed.", __func__);
        RTMP_Close(r);
        return false;
    }
    return true;
}

bool RTMP_ConnectStream(RTMP* r) {
    // The loop ends on any of four conditions: playing is set by a publish/play result or a start
    // status, the link drops, rtmp_step_refused refuses the step, or a read fails. The return
    // value says which case applied.
    r->mediaChannel = 0;
    RTMPPacket packet = {};
    // A server may send control messages without end and never answer:
    // every message counts against the deadline and the stop.
    while (!r->playing && RTMP_IsConnected(r) && !rtmp_step_refused(r, __func__) &&
           RTMP_ReadPacket(r, &packet)) {
        // A packet that is not yet complete goes round again without being freed.
        if (!RTMPPacket_IsReady(&packet))
            continue;
        // Audio, video and info messages that arrive before playing are dropped. Every other kind
        // goes to RTMP_ClientPacket.
        if (packet.bodySize) {
            if (packet.packetType == RTMP_PACKET_TYPE_AUDIO ||
                packet.packetType == RTMP_PACKET_TYPE_VIDEO ||
                packet.packetType == RTMP_PACKET_TYPE_INFO)
                RLOG(ZVLOG_WARN, "Received FLV packet before play()! Ignoring.");
            else
                RTMP_ClientPacket(r, &packet);
        }
        RTMPPacket_Free(&packet);
        // Cleared after each message, so the next read starts from an empty packet.
        packet = RTMPPacket{};
    }
    return r->playing;
}

// --- commands ---

static bool SendConnectPacket(RTMP* r) {
    // Sent on chunk stream 3 with a full header. The transaction number is the next invokeCount,
    // which is 1 after RTMP_Close has reset the count.
    Command<4096> c(3, RTMP_PACKET_SIZE_LARGE);
    RTMP_LNK& l = r->Link;
    c.p = AMF_EncodeString(c.p, c.end, RTMPSTR("connect"));
    c.p = AMF_EncodeNumber(c.p, c.end, ++r->invokeCount);
    // The same guard appears in each builder: writing a marker byte needs one free byte, and
    // otherwise p becomes null so the send refuses.
    if (c.p && c.p < c.end)
        *c.p++ = AMF0_OBJECT;
    else
        c.p = nullptr;
    c.p = AMF_EncodeNamedString(c.p, c.end, RTMPSTR("app"), l.app);
    if (r->publishing)
        c.p = AMF_EncodeNamedString(c.p, c.end, RTMPSTR("type"), RTMPSTR("nonprivate"));
    if (l.flashVer.len)
        c.p = AMF_EncodeNamedString(c.p, c.end, RTMPSTR("flashVer"), l.flashVer);
    if (l.swfUrl.len)
        c.p = AMF_EncodeNamedString(c.p, c.end, RTMPSTR("swfUrl"), l.swfUrl);
    if (l.tcUrl.len)
        c.p = AMF_EncodeNamedString(c.p, c.end, RTMPSTR("tcUrl"), l.tcUrl);
    if (!r->publishing) {
        c.p = AMF_EncodeFpadFalse(c.p, c.end);
        c.p = AMF_EncodeNamedNumber(c.p, c.end, RTMPSTR("capabilities"), 15.0);
        c.p = AMF_EncodeNamedNumber(c.p, c.end, RTMPSTR("audioCodecs"), r->audioCodecs);
        c.p = AMF_EncodeNamedNumber(c.p, c.end, RTMPSTR("videoCodecs"), r->videoCodecs);
        c.p = AMF_EncodeNamedNumber(c.p, c.end, RTMPSTR("videoFunction"), 1.0);
        if (l.pageUrl.len)
            c.p = AMF_EncodeNamedString(c.p, c.end, RTMPSTR("pageUrl"), l.pageUrl);
    }
    // The three bytes 00 00 09 are AMF0's empty name plus the object-end marker. They close the
    // command object.
    c.p = AMF_EncodeInt24(c.p, c.end, AMF0_OBJECT_END);
    // Extra properties from the link are appended after the command object, as further arguments.
    // The loop stops once an encode runs out of room.
    for (int i = 0; i < l.extras.num && c.p; ++i)
        c.p = AMFProp_Encode(&l.extras.props[i], c.p, c.end);
    // Queued like createStream, publish and play, whose _result answers the handlers in
    // kResultHandlers expect. Commands sent with false have no such handler.
    return c.Send(r, true);
}

// Builds the common command shape: name, transaction number, null command object and an optional
// string argument. Size fixes the buffer.
template <int Size>
static bool SendSimple(RTMP* r, const RTMPStr& method, int channel, int headerType, bool queue,
                       const RTMPStr* argument, double txn = -1) {
    Command<Size> c(channel, headerType);
    c.p = AMF_EncodeString(c.p, c.end, method);
    // A negative txn (the default) takes the next invokeCount. Any txn of 0 or more is sent as
    // given, as the secure token response does with 0.
    c.p = AMF_EncodeNumber(c.p, c.end, txn >= 0 ? txn : ++r->invokeCount);
    if (c.p && c.p < c.end)
        *c.p++ = AMF0_NULL;
    else
        c.p = nullptr;
    if (argument)
        c.p = AMF_EncodeString(c.p, c.end, *argument);
    return c.Send(r, queue);
}

static bool SendReleaseStream(RTMP* r) {
    return SendSimple<1024>(r, RTMPSTR("releaseStream"), 3, RTMP_PACKET_SIZE_MEDIUM, false,
                            &r->Link.playpath);
}

static bool SendFCPublish(RTMP* r) {
    return SendSimple<1024>(r, RTMPSTR("FCPublish"), 3, RTMP_PACKET_SIZE_MEDIUM, false,
                            &r->Link.playpath);
}

static bool SendFCUnpublish(RTMP* r) {
    return SendSimple<1024>(r, RTMPSTR("FCUnpublish"), 3, RTMP_PACKET_SIZE_MEDIUM, false,
                            &r->Link.playpath);
}

static bool SendCreateStream(RTMP* r) {
    return SendSimple<256>(r, RTMPSTR("createStream"), 3, RTMP_PACKET_SIZE_MEDIUM, true, nullptr);
}

static bool SendFCSubscribe(RTMP* r, const RTMPStr* path) {
    return SendSimple<512>(r, RTMPSTR("FCSubscribe"), 3, RTMP_PACKET_SIZE_MEDIUM, true, path);
}

static bool SendCheckBW(RTMP* r) {
    return SendSimple<256>(r, RTMPSTR("_checkbw"), 3, RTMP_PACKET_SIZE_LARGE, false, nullptr);
}

static bool SendPublish(RTMP* r) {
    Command<1024> c(4, RTMP_PACKET_SIZE_LARGE);
    // Publish and play go on the stream from the createStream result, not on stream 0.
    c.packet.streamId = r->streamId;
    c.p = AMF_EncodeString(c.p, c.end, RTMPSTR("publish"));
    c.p = AMF_EncodeNumber(c.p, c.end, ++r->invokeCount);
    if (c.p && c.p < c.end)
        *c.p++ = AMF0_NULL;
    else
        c.p = nullptr;
    c.p = AMF_EncodeString(c.p, c.end, r->Link.playpath);
    // The publish type argument is always "live".
    c.p = AMF_EncodeString(c.p, c.end, RTMPSTR("live"));
    return c.Send(r, true);
}

static bool SendPlay(RTMP* r) {
    Command<1024> c(8, RTMP_PACKET_SIZE_LARGE);
    c.packet.streamId = r->streamId;
    c.p = AMF_EncodeString(c.p, c.end, RTMPSTR("play"));
    c.p = AMF_EncodeNumber(c.p, c.end, ++r->invokeCount);
    if (c.p && c.p < c.end)
        *c.p++ = AMF0_NULL;
    else
        c.p = nullptr;
    c.p = AMF_EncodeString(c.p, c.end, r->Link.playpath);
    double start = 0;
    // A live link always sends -1000 as the start. Otherwise the start is seekTime when it is
    // positive, and 0 when it is not.
    if (r->Link.lFlags & RTMP_LF_LIVE)
        start = -1000.0;
    else if (r->Link.seekTime > 0)
        start = r->Link.seekTime;
    c.p = AMF_EncodeNumber(c.p, c.end, start);
    // The length argument is sent only when stopTime is set. For example, seek 5000 and stop 20000
    // give 15000.
    if (r->Link.stopTime)
        c.p = AMF_EncodeNumber(c.p, c.end, r->Link.stopTime - r->Link.seekTime);
    return c.Send(r, true);
}

static bool SendPlaylist(RTMP* r) {
    Command<1024> c(8, RTMP_PACKET_SIZE_LARGE);
    c.packet.streamId = r->streamId;
    c.p = AMF_EncodeString(c.p, c.end, RTMPSTR("set_playlist"));
    c.p = AMF_EncodeNumber(c.p, c.end, 0);
    // Six bytes are needed: the null marker, the ECMA array marker and its 32-bit count.
    if (c.p && c.end - c.p >= 6) {
        *c.p++ = AMF0_NULL;
        *c.p++ = AMF0_ECMA_ARRAY;
        c.p = AMF_EncodeInt32(c.p, c.end, 3);
    } else {
        c.p = nullptr;
    }
    // The single entry, named "0", holds the play path.
    c.p = AMF_EncodeNamedString(c.p, c.end, RTMPSTR("0"), r->Link.playpath);
    c.p = AMF_EncodeInt24(c.p, c.end, AMF0_OBJECT_END);
    return c.Send(r, true);
}

static bool SendDeleteStream(RTMP* r, double id) {
    // Sent on chunk stream 3 without queueing. The stream being deleted travels as the argument.
    Command<256> c(3, RTMP_PACKET_SIZE_MEDIUM);
    c.p = AMF_EncodeString(c.p, c.end, RTMPSTR("deleteStream"));
    c.p = AMF_EncodeNumber(c.p, c.end, ++r->invokeCount);
    if (c.p && c.p < c.end)
        *c.p++ = AMF0_NULL;
    else
        c.p = nullptr;
    c.p = AMF_EncodeNumber(c.p, c.end, id);
    return c.Send(r, false);
}

static bool SendTimedAnswer(RTMP* r, const RTMPStr& method, double txn, bool withCounter) {
    Command<256> c(3, RTMP_PACKET_SIZE_MEDIUM);
    // Uses the counter before any increment, so _result and pong carry the same timestamp for a
    // given counter value.
    c.packet.timeStamp = (uint32_t)(kDeltaTimeTicks * r->bwCheckCounter);
    c.p = AMF_EncodeString(c.p, c.end, method);
    c.p = AMF_EncodeNumber(c.p, c.end, txn);
    if (c.p && c.p < c.end)
        *c.p++ = AMF0_NULL;
    else
        c.p = nullptr;
    // Only _result answers append the counter and advance it. A pong leaves it unchanged.
    if (withCounter)
        c.p = AMF_EncodeNumber(c.p, c.end, r->bwCheckCounter++);
    return c.Send(r, false);
}

static bool SendSecureTokenResponse(RTMP* r, const RTMPStr& response) {
    // The response carries every decoded byte, including the zero bytes that fill out a final
    // partial word.
    return SendSimple<1024>(r, RTMPSTR("secureTokenResponse"), 3, RTMP_PACKET_SIZE_MEDIUM, false,
                            &response, 0);
}

// --- secure token ---

bool RTMP_DecodeSecureToken(const RTMPStr& hex, const RTMPStr& key, char* out, int* outLength) {
    // XXTEA needs at least two 32-bit words; fewer hex digits would divide
    // by zero or run an undefined single-word cycle.
    if (hex.len < 16 || (hex.len & 1))
        return false;
    // For example, 20 hex digits give 10 bytes and two whole words. The last two bytes are then
    // written as zeros.
    int bytes = hex.len / 2;
    int n = bytes / 4;
    uint32_t* v = (uint32_t*)calloc(n + 1, sizeof(uint32_t));
    if (!v)
        return false;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    // Bytes are packed little-endian into words: byte i goes to bits 8*(i%4) of word i/4. A
    // non-hex digit rejects the whole token, but digits past the last whole word are not checked.
    for (int i = 0; i < n * 4; ++i) {
        int hi = nibble(hex.val[2 * i]), lo = nibble(hex.val[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            free(v);
            return false;
        }
        v[i / 4] |= (uint32_t)(hi * 16 + lo) << (8 * (i % 4));
    }
    uint32_t k[4] = {0, 0, 0, 0};
    // The key's first 16 bytes form four little-endian words. A shorter key leaves the remaining
    // bytes at zero.
    for (int i = 0; i < 16 && i < key.len; ++i)
        k[i / 4] |= (uint32_t)(uint8_t)key.val[i] << (8 * (i % 4));
    const uint32_t delta = 0x9E3779B9;
    // With two words this gives 6 + 26 = 32 rounds. sum starts at its final value and falls by
    // delta each round.
    uint32_t rounds = 6 + 52 / n;
    uint32_t sum = rounds * delta;
    uint32_t y = v[0], z;
    do {
        uint32_t e = (sum >> 2) & 3;
        int p;
        // Each round works backwards from the last word to the first. v[0] uses the last word as
        // its z, closing the cycle.
        for (p = n - 1; p > 0; --p) {
            z = v[p - 1];
            y = v[p] -= (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^
                        ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
        }
        z = v[n - 1];
        y = v[0] -=
            (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
        sum -= delta;
    } while (--rounds);
    // out must hold bytes bytes. HandleConnectResult allocates hex.len / 2 + 1.
    for (int i = 0; i < n * 4; ++i)
        out[i] = (char)(v[i / 4] >> (8 * (i % 4)));
    for (int i = n * 4; i < bytes; ++i)
        out[i] = 0;
    *outLength = bytes;
    free(v);
    return true;
}

// --- the server's commands ---

namespace {

// Before its stream exists, a player asks the server to buffer this little.
constexpr unsigned kConnectBufferMs = 300;

// Answers the connect result: first the secure token response when one is needed, then the setup
// steps of the role, then createStream.
void HandleConnectResult(RTMP* r, const AMFObj* obj) {
    AMFProp token;
    // The token is answered only when the link has a token key and the result carries secureToken.
    // A failed decode is logged, and the setup carries on.
    if (r->Link.token.len && AMF_FindFirstMatchingProperty(obj, RTMPSTR("secureToken"), &token)) {
        RTMPStr hex = AMFProp_GetString(&token);
        char* decoded = (char*)malloc(hex.len / 2 + 1);
        int length = 0;
        if (decoded && RTMP_DecodeSecureToken(hex, r->Link.token, decoded, &length))
            SendSecureTokenResponse(r, RTMPStr{decoded, length});
        else
            RLOG(ZVLOG_ERROR, "%s, secure token of %d hex digits not decoded", __func__, hex.len);
        free(decoded);
    }
    // A publisher asks for releaseStream and FCPublish before createStream. A player sends its
    // bandwidth and a 300 ms buffer for stream 0.
    if (r->publishing) {
        SendReleaseStream(r);
        SendFCPublish(r);
    } else {
        RTMP_SendServerBW(r);
        RTMP_SendCtrl(r, RTMP_CTRL_SET_BUFFER_LENGTH, 0, kConnectBufferMs);
    }
    SendCreateStream(r);
    // A player subscribes with subscribepath when it is set. Otherwise it subscribes with the play
    // path only on live links.
    if (!r->publishing) {
        if (r->Link.subscribepath.len)
            SendFCSubscribe(r, &r->Link.subscribepath);
        else if (r->Link.lFlags & RTMP_LF_LIVE)
            SendFCSubscribe(r, &r->Link.playpath);
    }
}

void HandleCreateStreamResult(RTMP* r, const AMFObj* obj) {
    // The fourth value of the answer is the new stream id. It comes after the name, the
    // transaction number and the command object.
    r->streamId = (int)AMFProp_GetNumber(AMF_GetProp(obj, nullptr, 3));
    if (r->publishing) {
        SendPublish(r);
        return;
    }
    // Any playlist is set before play, and the stream's buffer length is sent after play.
    if (r->Link.lFlags & RTMP_LF_PLST)
        SendPlaylist(r);
    SendPlay(r);
    RTMP_SendCtrl(r, RTMP_CTRL_SET_BUFFER_LENGTH, (unsigned)r->streamId, (unsigned)r->bufferMS);
}

void HandleStreamStartedResult(RTMP* r, const AMFObj*) {
    // Setting playing ends the loop in RTMP_ConnectStream.
    r->playing = 1;
}

// What a "_result" does depends on the call it answers.
const struct {
    const char* call;
    void (*handler)(RTMP* r, const AMFObj* obj);
} kResultHandlers[] = {
    {"connect", HandleConnectResult},
    {"createStream", HandleCreateStreamResult},
    {"publish", HandleStreamStartedResult},
    {"play", HandleStreamStartedResult},
};

// One command from the server, as its handler sees it.
struct Invoke {
    RTMP* r;
    const AMFObj* obj;
    // Refers to the method text owned by rtmp_handle_invoke. It is valid only while the handler
    // runs.
    const std::string& method;
    double txn;
};

// Each handler returns 1 when the command ended the stream, 0 otherwise.
int OnResult(const Invoke& call) {
    RTMP* r = call.r;
    int index = -1;
    // An answer is matched to its call by transaction number, compared as an int.
    for (int i = 0; i < r->numCalls; ++i)
        if (r->methodCalls[i].num == (int)call.txn) {
            index = i;
            break;
        }
    if (index < 0) {
        RLOG(ZVLOG_WARN, "%s, received result id %d without matching request", "HandleInvoke",
             (int)call.txn);
        return 0;
    }
    // The name is copied before RemoveCall frees it. An answer to a call missing from
    // kResultHandlers only removes the entry.
    std::string called(r->methodCalls[index].name.val, r->methodCalls[index].name.len);
    RemoveCall(r, index);
    RLOG(ZVLOG_DEBUG, "%s, received result for method call <%s>", "HandleInvoke", called.c_str());
    for (const auto& entry : kResultHandlers)
        if (called == entry.call) {
            entry.handler(r, call.obj);
            break;
        }
    return 0;
}

int OnError(const Invoke&) {
    RLOG(ZVLOG_ERROR, "rtmp server sent error");
    return 0;
}

int OnClose(const Invoke& call) {
    RLOG(ZVLOG_ERROR, "rtmp server requested close");
    RTMP_Close(call.r);
    return 0;
}

int OnBandwidthDone(const Invoke& call) {
    // _checkbw is sent only while bwCheckCounter is zero, that is, before any bandwidth check
    // since the last close.
    if (!call.r->bwCheckCounter)
        SendCheckBW(call.r);
    return 0;
}

int OnBandwidthCheck(const Invoke& call) {
    // Answers with the server's transaction number and appends the counter.
    SendTimedAnswer(call.r, RTMPSTR("_result"), call.txn, true);
    return 0;
}

int OnBandwidthCheckDone(const Invoke& call) {
    RemoveCallNamed(call.r, RTMPSTR("_checkbw"));
    return 0;
}

int OnPing(const Invoke& call) {
    SendTimedAnswer(call.r, RTMPSTR("pong"), call.txn, false);
    return 0;
}

int OnUnsubscribe(const Invoke& call) {
    RLOG(ZVLOG_ERROR, "Closing connection: %s", call.method.c_str());
    RTMP_Close(call.r);
    return 1;
}

int OnPlaylistReady(const Invoke& call) {
    RemoveCallNamed(call.r, RTMPSTR("set_playlist"));
    return 0;
}

// onStatus codes: each handler returns 1 when the code ended the stream.
int StatusFailed(RTMP* r, const std::string& code) {
    // Clearing the stream id first means RTMP_Close sends neither deleteStream nor FCUnpublish for
    // a stream that failed.
    r->streamId = -1;
    RLOG(ZVLOG_ERROR, "Closing connection: %s", code.c_str());
    RTMP_Close(r);
    return 0;
}

int StatusPlayStarted(RTMP* r, const std::string&) {
    r->playing = 1;
    RemoveCallNamed(r, RTMPSTR("play"));
    return 0;
}

int StatusPublishStarted(RTMP* r, const std::string&) {
    r->playing = 1;
    RemoveCallNamed(r, RTMPSTR("publish"));
    return 0;
}

// Unlike a failure, the stream id is kept, so RTMP_Close still sends FCUnpublish for a publisher
// and deleteStream.
int StatusStreamEnded(RTMP* r, const std::string& code) {
    RLOG(ZVLOG_ERROR, "Closing connection: %s", code.c_str());
    RTMP_Close(r);
    return 1;
}

int StatusSeekDone(RTMP* r, const std::string&) {
    // Clears only the seeking flag. Every other read flag is left as it was.
    r->readFlags &= (uint8_t)~RTMP_READ_SEEKING;
    return 0;
}

const struct {
    const char* code;
    int (*handler)(RTMP* r, const std::string& code);
} kStatusHandlers[] = {
    {"NetStream.Failed", StatusFailed},
    {"NetStream.Play.Failed", StatusFailed},
    {"NetStream.Play.StreamNotFound", StatusFailed},
    {"NetConnection.Connect.InvalidApp", StatusFailed},
    {"NetStream.Play.Start", StatusPlayStarted},
    {"NetStream.Publish.Start", StatusPublishStarted},
    {"NetStream.Play.Complete", StatusStreamEnded},
    {"NetStream.Play.Stop", StatusStreamEnded},
    {"NetStream.Play.UnpublishNotify", StatusStreamEnded},
    {"NetStream.Seek.Notify", StatusSeekDone},
};

int OnStatus(const Invoke& call) {
    // The info object is the fourth value, and its code property picks the handler. A code with no
    // exact match in the table is ignored.
    AMFObj info = AMFProp_GetObject(AMF_GetProp(call.obj, nullptr, 3));
    RTMPStr codeName = RTMPSTR("code");
    RTMPStr code = AMFProp_GetString(AMF_GetProp(&info, &codeName, -1));
    std::string codeText(code.val ? code.val : "", code.len);
    RLOG(ZVLOG_DEBUG, "%s, onStatus: %s", "HandleInvoke", codeText.c_str());
    for (const auto& entry : kStatusHandlers)
        if (codeText == entry.code)
            return entry.handler(call.r, codeText);
    return 0;
}

// The server's commands the client answers; any other is ignored.
const struct {
    const char* method;
    int (*handler)(const Invoke& call);
} kInvokeHandlers[] = {
    {"_result", OnResult},
    {"_error", OnError},
    {"close", OnClose},
    {"onBWDone", OnBandwidthDone},
    {"_onbwcheck", OnBandwidthCheck},
    {"_onbwdone", OnBandwidthCheckDone},
    {"ping", OnPing},
    {"onFCUnsubscribe", OnUnsubscribe},
    {"playlist_ready", OnPlaylistReady},
    {"onStatus", OnStatus},
};

}  // namespace

int rtmp_handle_invoke(RTMP* r, const char* body, uint32_t size) {
    // The body must open with an AMF0 string marker, which holds the method name. Anything else is
    // dropped with 0.
    if (!body || size < 1 || body[0] != AMF0_STRING) {
        RLOG(ZVLOG_ERROR, "%s, Sanity failed. no string method in invoke packet", "HandleInvoke");
        return 0;
    }
    AMFObj obj;
    if (AMF_Decode(&obj, body, (int)size, false) < 0) {
        RLOG(ZVLOG_ERROR, "%s, error decoding invoke packet", "HandleInvoke");
        return 0;
    }
    // The method name is value 0 and the transaction number value 1. A missing value gives an
    // empty method, which no handler matches.
    RTMPStr method = AMFProp_GetString(AMF_GetProp(&obj, nullptr, 0));
    double txn = AMFProp_GetNumber(AMF_GetProp(&obj, nullptr, 1));
    std::string methodText(method.val ? method.val : "", method.len);
    RLOG(ZVLOG_DEBUG, "%s, server invoking <%s>", "HandleInvoke", methodText.c_str());
    int ended = 0;
    for (const auto& entry : kInvokeHandlers)
        if (methodText == entry.method) {
            ended = entry.handler(Invoke{r, &obj, methodText, txn});
            break;
        }
    // The decoded object is released after its handler, so no handler may keep pointers into it.
    AMF_Reset(&obj);
    return ended;
}

bool rtmp_handle_metadata(RTMP* r, const char* body, uint32_t size) {
    AMFObj obj;
    // A null body or a failed decode returns false with nothing changed.
    if (!body || AMF_Decode(&obj, body, (int)size, false) < 0) {
        RLOG(ZVLOG_ERROR, "%s, error decoding meta data packet", "HandleMetadata");
        return false;
    }
    RTMPStr method = AMFProp_GetString(AMF_GetProp(&obj, nullptr, 0));
    bool isMeta = RTMPStr_Equal(method, RTMPSTR("onMetaData"));
    if (isMeta) {
        AMFProp prop;
        if (AMF_FindFirstMatchingProperty(&obj, RTMPSTR("duration"), &prop))
            r->duration = AMFProp_GetNumber(&prop);
        // Any property whose name starts with "video" or "audio" sets the matching read flag. The
        // flags are only ever added here, never cleared.
        if (AMF_FindPrefixProperty(&obj, RTMPSTR("video"), &prop))
            r->readFlags |= RTMP_READ_VIDEO;
        if (AMF_FindPrefixProperty(&obj, RTMPSTR("audio"), &prop))
            r->readFlags |= RTMP_READ_AUDIO;
    }
    AMF_Reset(&obj);
    // True only for onMetaData. Other data messages are decoded and released without effect.
    return isMeta;
}

// --- closing ---

void RTMP_Close(RTMP* r) {
    RLOG(ZVLOG_ERROR, "#### RTMP_Close ####");
    // Commands go out only while connected. The client is deleted and the state reset in every
    // case.
    if (RTMP_IsConnected(r)) {
        // A stream id of 0 or less sends neither FCUnpublish nor deleteStream.
        if (r->streamId > 0) {
            int id = r->streamId;
            if (r->publishing)
                SendFCUnpublish(r);
            // The id to delete is kept in id while the field is zeroed before the send.
            r->streamId = 0;
            SendDeleteStream(r, id);
        }
        rtmp_tunnel_close(r);
        if (r->sb.client)
            r->sb.client->close();
    }
    // The cancel object is detached before the client is deleted. Deleting a null client does
    // nothing.
    if (r->cancel)
        r->cancel->detach(r->sb.client);
    delete r->sb.client;
    r->sb.client = nullptr;
    free((void*)r->clientID.val);
    r->clientID = {nullptr, 0};
    r->streamId = -1;
    r->bwCheckCounter = 0;
    r->bytesIn = 0;
    r->bytesInAcked = 0;
    r->readFlags = 0;
    r->msgCounter = 0;
    r->resplen = 0;
    r->unackd = 0;
    r->sb.size = 0;
    r->sb.start = r->sb.buf;
    r->playing = 0;
    r->mediaState = {};
    // Resetting invokeCount means the next connect command gets transaction 1 again.
    r->invokeCount = 0;
    r->partialChannels = 0;
    // Packets in the channel slots are freed but the pages are kept. RTMP_Free frees the pages.
    for (RTMPChannel* page : r->channelPages) {
        for (int i = 0; page && i < RTMP_CHANNEL_PAGE; ++i) {
            if (page[i].in) {
                RTMPPacket_Free(page[i].in);
                free(page[i].in);
                page[i].in = nullptr;
            }
            free(page[i].out);
            page[i].out = nullptr;
        }
    }
    // Drops every pending call, so answers arriving on a later connection cannot match old ones.
    FreeCalls(r);
    free((void*)r->Link.playpath.val);
    r->Link.playpath = {nullptr, 0};
    // tcUrl is freed only when RTMP_LF_FTCU is set. The flag is then cleared, so a second close
    // leaves tcUrl alone.
    if (r->Link.lFlags & RTMP_LF_FTCU) {
        free((void*)r->Link.tcUrl.val);
        r->Link.tcUrl = {nullptr, 0};
        r->Link.lFlags &= ~RTMP_LF_FTCU;
    }
}
