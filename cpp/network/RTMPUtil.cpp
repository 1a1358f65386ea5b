// connectRtmp: the steps from a URL to a publishing or playing record.
#include "network/RTMPUtil.h"

#include <cstdio>
#include <cstring>

#include "basic/log/zvlog.h"
#include "basic/networks/ZVCSyncNetClientWrapper.h"
#include "network/librtmp/rtmp_internal.h"

namespace {

const char kSource[] = "..\\..\\..\\cpp\\network\\RTMPUtil";
#define ULOG(level, ...) zvf_log((level), kSource, __LINE__, __func__, __VA_ARGS__)

constexpr int kMaxUrlLength = RTMP_URL_TEXT_SIZE - 1;
constexpr int kLinkTimeoutSeconds = 10;
constexpr int kPlayBufferMs = 3600000;

}  // namespace

RTMP* connectRtmp(const char* url, const char* addressUrl, bool useQuic, bool publish,
                  ZVIRtmpOwner* owner, RtmpClientFactory factory) {
    ULOG(ZVLOG_DEBUG, "Start Connect Rtmp Server");
    RTMP* r = RTMP_Alloc();
    if (!r) {
        ULOG(ZVLOG_ERROR, "connectRtmp : RTMP_Alloc failed!");
        return nullptr;
    }
    int length = (int)strlen(url);
    int addressLength = addressUrl ? (int)strlen(addressUrl) : 0;
    if (length > kMaxUrlLength || addressLength > kMaxUrlLength) {
        ULOG(ZVLOG_ERROR, "connectRtmp : rtmpRawUrl length [%d] is greater than[%d]",
             length > kMaxUrlLength ? length : addressLength, kMaxUrlLength);
        RTMP_Free(r);
        return nullptr;
    }
    CZVSyncNetClientWrapper* client =
        factory ? factory(useQuic) : new CZVSyncNetClientWrapper(useQuic);
    RTMP_Init(r, client, publish, owner);
    memcpy(r->publishUrl, url, length + 1);
    if (addressUrl)
        memcpy(r->addressUrl, addressUrl, addressLength + 1);
    r->Link.lFlags |= RTMP_LF_LIVE;
    r->Link.timeout = kLinkTimeoutSeconds;
    // The link points into its own copy: the publish URL text stays whole
    // for the reports that quote it.
    static_assert(sizeof(r->addressUrl) == sizeof(r->publishUrl), "URL texts");
    char* setupText = r->setupUrl;
    memcpy(setupText, url, length + 1);
    if (!RTMP_SetupURL(r, setupText)) {
        ULOG(ZVLOG_ERROR, "connectRtmp : RTMP_SetupURL failed!");
        // No connection can come of this URL: the event says why, in the
        // parser's words, before the owner reconnects.
        rtmp_raise(r, publish ? RTMP_EVENT_PUSH_CONNECT_FAILED : RTMP_EVENT_PLAY_CONNECT_FAILED,
                   r->urlProblem[0] ? r->urlProblem : "RTMP_SetupURL failed!");
        RTMP_Free(r);
        return nullptr;
    }
    r->bufferMS = kPlayBufferMs;
    if (publish)
        r->Link.protocol |= RTMP_FEATURE_WRITE;
    if (!RTMP_Connect(r)) {
        ULOG(ZVLOG_ERROR, "connectRtmp : RTMP_Connect failed!");
        RTMP_Free(r);
        return nullptr;
    }
    rtmp_raise(r, publish ? 11001 : 12001, "");
    if (!RTMP_ConnectStream(r)) {
        ULOG(ZVLOG_ERROR, "connectRtmp : RTMP_ConnectStream failed!");
        RTMP_Close(r);
        RTMP_Free(r);
        return nullptr;
    }
    // A publish only writes from here on; a play waits at most one link
    // time-out for its first audio or video, and as long for each next.
    if (publish)
        r->deadline = 0;
    else
        RTMP_ArmDeadline(r);
    return r;
}

void RTMP_GetConnectInfo(RTMP* r, int64_t* resolvedTime, int64_t* connectedTime, char* addressText,
                         int* addressLength) {
    if (!r)
        return;
    if (resolvedTime)
        *resolvedTime = r->resolvedTime;
    if (connectedTime)
        *connectedTime = r->connectedTime;
    if (addressText && addressLength && *addressLength > 0) {
        int n = snprintf(addressText, *addressLength, "%s:%d", r->serverAddress, r->Link.port);
        *addressLength = n < *addressLength ? n : *addressLength - 1;
    }
}
