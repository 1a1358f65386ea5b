// The lower half of the RTMP client: messages cut into chunks and gathered
// into writes of at most 4,096 bytes, chunks read and put together again,
// protocol and user control messages, the socket buffer over the stream
// client, and the HTTP tunnel. Every length from the wire is bounded: a
// body by RTMP_MAX_BODY_SIZE, the chunk streams holding a partial message
// by RTMP_MAX_PARTIAL_CHANNELS, the incoming chunk size to 1..2^31-1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "basic/datareport/zvreport.h"
#include "basic/log/zvlog.h"
#include "basic/networks/ZVCSyncNetClientWrapper.h"
#include "flvmedia/coded_unit.h"
#include "network/librtmp/rtmp.h"
#include "network/librtmp/rtmp_cancel.h"
#include "network/librtmp/rtmp_internal.h"

namespace {

const char kSource[] = "..\\..\\..\\cpp\\network\\librtmp\\rtmp";
#define RLOG(level, ...) zvf_log((level), kSource, __LINE__, __func__, __VA_ARGS__)
#define RLOGF(level, func, ...) zvf_log((level), kSource, __LINE__, (func), __VA_ARGS__)

const int kHeaderSizes[4] = {12, 8, 4, 1};
// Writes gather whole chunks into pieces of this size.
constexpr int kGatherSize = 4096;
// The stream client's "wait timed out" and "retry" results, and its result
// for a reset connection or a broken pipe.
constexpr int kClientRetry = -2;
constexpr int kClientTimedOut = -3;
constexpr int kClientReset = -4;
// A tunnel reply shorter than this is not complete yet.
constexpr int kTunnelReplyMin = 144;
constexpr long kTunnelIdMax = 256;
// The text of the read-failure event when the server kept the connection
// busy, or quiet, past its deadline.
constexpr char kDeadlineText[] = "RTMP no answer or media within the link time-out";

bool TunnelRead(RTMP* r, bool fill);
int TunnelPost(RTMP* r, const char* command, const char* body, int length);

}  // namespace

bool RTMPPacket_Alloc(RTMPPacket* packet, uint32_t size) {
    if (size > RTMP_MAX_BODY_SIZE) {
        RLOG(ZVLOG_WARN, "packet size error! size: %u > 1024*1024", size);
        return false;
    }
    char* room = (char*)calloc(1, size + RTMP_MAX_HEADER_SIZE);
    if (!room)
        return false;
    packet->body = room + RTMP_MAX_HEADER_SIZE;
    packet->bytesRead = 0;
    return true;
}

void RTMPPacket_Free(RTMPPacket* packet) {
    if (packet->body)
        free(packet->body - RTMP_MAX_HEADER_SIZE);
    packet->body = nullptr;
}

bool RTMP_IsConnected(RTMP* r) {
    return r->sb.client && r->sb.client->isConnected();
}

void rtmp_raise(RTMP* r, int code, const char* text) {
    if (r->owner && !RTMP_Cancelled(r))
        r->owner->onRtmpEvent(code, text ? text : "");
}

void rtmp_raise_failure(RTMP* r, int code, const char* text) {
    std::string message = text ? text : "";
    if (!r->playing && r->urlProblem[0]) {
        if (!message.empty())
            message += ' ';
        message += "URL[";
        message += r->urlProblem;
        message += ']';
    }
    rtmp_raise(r, code, message.c_str());
}

bool rtmp_step_refused(RTMP* r, const char* step) {
    if (RTMP_Cancelled(r)) {
        RLOGF(ZVLOG_WARN, step, "%s, stopped by the owner", step);
        return true;
    }
    if (r->deadline && RTMP_NowMs() >= r->deadline) {
        RLOGF(ZVLOG_ERROR, step, "%s, deadline passed: nothing useful for %d s", step,
              r->Link.timeout);
        return true;
    }
    return false;
}

// A read given up at the deadline ends the connection as a failed read
// does; a cancelled one ends it without a word.
static void ReadRefused(RTMP* r) {
    if (!RTMP_Cancelled(r))
        rtmp_raise(r, r->publishing ? RTMP_EVENT_PUSH_READ_FAILED : RTMP_EVENT_PLAY_READ_FAILED,
                   kDeadlineText);
    RTMP_Close(r);
}

// --- socket buffer and byte channel ---

int RTMPSockBuf_Fill(RTMP* r) {
    RTMPSockBuf* sb = &r->sb;
    if (!sb->client)
        return 0;
    if (sb->size == 0)
        sb->start = sb->buf;
    for (;;) {
        int room = RTMP_BUFFER_CACHE_SIZE - sb->size - (int)(sb->start - sb->buf);
        if (room <= 0) {
            // Move what waits to the front so a fill always has room.
            memmove(sb->buf, sb->start, sb->size);
            sb->start = sb->buf;
            room = RTMP_BUFFER_CACHE_SIZE - sb->size;
        }
        if (r->cancel && !r->cancel->beginWait())
            return -1;
        int got = sb->client->recv(sb->start + sb->size, room);
        if (r->cancel)
            r->cancel->endWait();
        if (got == kClientRetry)
            continue;
        if (got == kClientTimedOut) {
            sb->timedout = 1;
            return 0;
        }
        if (got > 0)
            sb->size += got;
        return got;
    }
}

static void ReadFailed(RTMP* r, int fillResult) {
    if (RTMP_Cancelled(r)) {
        RLOGF(ZVLOG_WARN, "ReadN", "%s, stopped by the owner", "ReadN");
        RTMP_Close(r);
        return;
    }
    int code = 0;
    char* text = nullptr;
    if (r->sb.client)
        r->sb.client->getLastError(&code, &text);
    rtmp_raise_failure(r, r->publishing ? RTMP_EVENT_PUSH_READ_FAILED : RTMP_EVENT_PLAY_READ_FAILED,
                       text);
    RLOGF(ZVLOG_ERROR, "ReadN", "%s, RTMP RTMPSockBuf_Fill failed: read %d bytes", "ReadN",
          fillResult);
    RTMP_Close(r);
}

int ReadN(RTMP* r, char* buffer, int n) {
    int copied = 0;
    r->sb.timedout = 0;
    while (copied < n) {
        // A server that trickles its bytes keeps every single receive short:
        // the stop and the deadline are asked before each one.
        if (r->sb.size == 0 && rtmp_step_refused(r, __func__)) {
            ReadRefused(r);
            return 0;
        }
        int available;
        if (r->Link.protocol & RTMP_FEATURE_HTTP) {
            while (r->resplen == 0) {
                if (r->sb.size < kTunnelReplyMin) {
                    if (!r->unackd)
                        TunnelPost(r, "idle", "", 1);
                    int filled = RTMPSockBuf_Fill(r);
                    if (filled < 1) {
                        if (!r->sb.timedout)
                            ReadFailed(r, filled);
                        return 0;
                    }
                }
                if (!TunnelRead(r, false))
                    return 0;
            }
            // The rest of a reply's body may still be on its way.
            if (r->sb.size == 0) {
                int filled = RTMPSockBuf_Fill(r);
                if (filled < 1) {
                    if (!r->sb.timedout)
                        ReadFailed(r, filled);
                    return 0;
                }
            }
            available = r->resplen < r->sb.size ? r->resplen : r->sb.size;
        } else {
            if (r->sb.size == 0) {
                int filled = RTMPSockBuf_Fill(r);
                if (filled < 1) {
                    ReadFailed(r, filled);
                    return 0;
                }
            }
            available = r->sb.size;
        }
        int take = n - copied < available ? n - copied : available;
        if (take == 0) {
            RLOG(ZVLOG_ERROR, "%s, RTMP socket closed by peer", __func__);
            RTMP_Close(r);
            return copied;
        }
        memcpy(buffer + copied, r->sb.start, take);
        r->sb.start += take;
        r->sb.size -= take;
        if (r->Link.protocol & RTMP_FEATURE_HTTP)
            r->resplen -= take;
        copied += take;
        r->bytesIn += take;
        if (r->sendAcks && r->bytesIn > r->bytesInAcked + r->clientBW / 2)
            RTMP_SendBytesReceived(r);
    }
    return n;
}

bool WriteN(RTMP* r, const char* buffer, int n) {
    while (n > 0) {
        int sent;
        if (r->Link.protocol & RTMP_FEATURE_HTTP)
            sent = TunnelPost(r, "send", buffer, n);
        else if (r->sb.client)
            sent = r->sb.client->send(buffer, n);
        else
            sent = -1;
        if (sent == kClientRetry)
            continue;
        if (sent == 0)
            return false;
        if (sent < 0) {
            int code = 0;
            char* text = nullptr;
            if (r->sb.client)
                r->sb.client->getLastError(&code, &text);
            if (sent == kClientReset) {
                if (r->publishing) {
                    zvReportEvt40003(r->publishUrl);
                    rtmp_raise(r, RTMP_EVENT_PUSH_RESET, "");
                } else {
                    rtmp_raise(r, RTMP_EVENT_PLAY_RESET, "");
                }
            } else {
                rtmp_raise_failure(
                    r, r->publishing ? RTMP_EVENT_PUSH_WRITE_FAILED : RTMP_EVENT_PLAY_WRITE_FAILED,
                    text);
            }
            if (r->sb.client)
                r->sb.client->close();
            return false;
        }
        buffer += sent;
        n -= sent;
    }
    return true;
}

// --- HTTP tunnel ---

namespace {

int TunnelPost(RTMP* r, const char* command, const char* body, int length) {
    char header[512];
    const char* id = r->clientID.val ? r->clientID.val : "";
    int headerLength = snprintf(header, sizeof(header),
                                "POST /%s%s/%d HTTP/1.1\r\nHost: %.*s:%d\r\nAccept: */*\r\n"
                                "User-Agent: Shockwave Flash\nConnection: Keep-Alive\n"
                                "Cache-Control: no-cache\r\nContent-type: application/x-fcs\r\n"
                                "Content-length: %d\r\n\r\n",
                                command, id, r->msgCounter, r->Link.hostname.len,
                                r->Link.hostname.val, r->Link.port, length);
    if (headerLength < 0 || headerLength >= (int)sizeof(header) || !r->sb.client)
        return -1;
    int sent = r->sb.client->send(header, headerLength);
    if (sent != headerLength)
        return sent < 0 ? sent : -1;
    sent = r->sb.client->send(body, length);
    r->msgCounter++;
    r->unackd++;
    return sent;
}

bool TunnelRead(RTMP* r, bool fill) {
    if (fill && RTMPSockBuf_Fill(r) < 1)
        return false;
    RTMPSockBuf* sb = &r->sb;
    if (sb->size < kTunnelReplyMin)
        return false;
    std::string head(sb->start, sb->size);
    if (head.compare(0, 13, "HTTP/1.1 200 ") != 0)
        return false;
    size_t lengthAt = head.find("Content-Length:");
    size_t bodyAt = head.find("\r\n\r\n");
    if (lengthAt == std::string::npos || bodyAt == std::string::npos)
        return false;
    long length = strtol(head.c_str() + lengthAt + 16, nullptr, 10);
    bodyAt += 4;
    if (length < 1 || length > 0x7FFFFFFF)
        return false;
    // The tunnel id is taken from the buffer at once: it must fit there.
    if (!r->clientID.val && length > kTunnelIdMax)
        return false;
    r->unackd--;
    sb->start += bodyAt;
    sb->size -= (int)bodyAt;
    if (!r->clientID.val) {
        // The first reply after "open" names the tunnel.
        if (sb->size < length - 1)
            return false;
        char* id = (char*)malloc(length + 1);
        if (!id)
            return false;
        id[0] = '/';
        memcpy(id + 1, sb->start, length - 1);
        id[length] = '\0';
        r->clientID = {id, (int)length};
        sb->size = 0;
        sb->start = sb->buf;
        return true;
    }
    if (sb->size < 1)
        return false;
    r->polling = (unsigned char)*sb->start;
    r->resplen = (int)length - 1;
    sb->start++;
    sb->size--;
    return true;
}

}  // namespace

bool rtmp_tunnel_open(RTMP* r) {
    r->msgCounter = 1;
    r->clientID = {nullptr, 0};
    TunnelPost(r, "open", "", 1);
    bool ok = TunnelRead(r, true);
    r->msgCounter = 0;
    return ok;
}

void rtmp_tunnel_close(RTMP* r) {
    if (!r->clientID.val)
        return;
    TunnelPost(r, "close", "", 1);
    free((void*)r->clientID.val);
    r->clientID = {nullptr, 0};
}

// --- writing messages ---

namespace {

constexpr char kSendStep[] = "RTMP_SendPacket";

// Where a message's chunk headers go and what they hold.
struct ChunkLayout {
    int channel;
    int idBytes;         // bytes of chunk stream id after the first: 0, 1 or 2
    bool extended;       // the time field overflowed: 4 more bytes after each header
    uint32_t timeField;  // absolute (type 0) or the delta to the last message
};

// A header shrinks against the last message sent on its stream: one of the
// same length and type drops both, one at the same time also its time.
// Returns the time stamp the header's time field is relative to.
uint32_t ShrinkHeader(RTMP* r, RTMPPacket* packet) {
    const RTMPChannel* known = RTMP_Channel(r, packet->m_nChannel, false);
    const RTMPPacket* prev = known ? known->out : nullptr;
    if (!prev || packet->headerType == RTMP_PACKET_SIZE_LARGE)
        return 0;
    if (packet->headerType == RTMP_PACKET_SIZE_MEDIUM && prev->bodySize == packet->bodySize &&
        prev->packetType == packet->packetType)
        packet->headerType = RTMP_PACKET_SIZE_SMALL;
    if (packet->headerType == RTMP_PACKET_SIZE_SMALL && prev->timeStamp == packet->timeStamp)
        packet->headerType = RTMP_PACKET_SIZE_MINIMUM;
    return prev->timeStamp;
}

// The first byte (format and short id) and the longer id forms.
char* WriteBasicHeader(char* h, int format, const ChunkLayout& layout) {
    const int channel = layout.channel;
    const int shortId = layout.idBytes == 0 ? channel : (layout.idBytes == 1 ? 0 : 1);
    *h++ = (char)((format << 6) | shortId);
    if (layout.idBytes >= 1)
        *h++ = (char)((channel - 64) & 0xFF);
    if (layout.idBytes == 2)
        *h++ = (char)((channel - 64) >> 8);
    return h;
}

// Writes the message's first chunk header so that it ends at `start`;
// returns where it begins.
char* WriteFirstHeader(const RTMPPacket* packet, const ChunkLayout& layout, char* start) {
    const int hSize = kHeaderSizes[packet->headerType];
    char* header = start - hSize - layout.idBytes - (layout.extended ? 4 : 0);
    char* h = WriteBasicHeader(header, packet->headerType, layout);
    if (hSize > 1)
        h = AMF_EncodeInt24(h, start, layout.extended ? 0xFFFFFF : layout.timeField);
    if (hSize > 4) {
        h = AMF_EncodeInt24(h, start, packet->bodySize);
        *h++ = (char)packet->packetType;
    }
    if (hSize > 8) {
        uint32_t id = (uint32_t)packet->streamId;
        for (int i = 0; i < 4; ++i)
            *h++ = (char)(id >> (8 * i));
    }
    if (layout.extended)
        AMF_EncodeInt32(h, start, layout.timeField);
    return header;
}

// Writes a continuation chunk's header over the body bytes already sent,
// ending at `data`; returns where it begins.
char* WriteContinuationHeader(const ChunkLayout& layout, char* data) {
    char* header = data - 1 - layout.idBytes - (layout.extended ? 4 : 0);
    char* h = WriteBasicHeader(header, RTMP_PACKET_SIZE_MINIMUM, layout);
    if (layout.extended)
        AMF_EncodeInt32(h, data, layout.timeField);
    return header;
}

bool WriteGathered(RTMP* r, std::vector<char>& gather) {
    if (WriteN(r, gather.data(), (int)gather.size())) {
        gather.clear();
        return true;
    }
    RLOGF(ZVLOG_ERROR, kSendStep, "%s: WriteN failed", kSendStep);
    return false;
}

// Cuts the body into chunks behind their headers and writes them in pieces
// of at most kGatherSize; the tunnel takes the message in one post.
bool WriteChunks(RTMP* r, const RTMPPacket* packet, const ChunkLayout& layout, char* header,
                 char* start) {
    std::vector<char> gather;
    bool tunnel = r->Link.protocol & RTMP_FEATURE_HTTP;
    gather.reserve(tunnel ? packet->bodySize + (packet->bodySize / 128 + 1) * 7 + 18 : kGatherSize);
    uint32_t left = packet->bodySize;
    char* data = start;
    int headerLength = (int)(start - header);
    int chunkSize = r->outChunkSize;
    for (;;) {
        int chunk = left < (uint32_t)chunkSize ? (int)left : chunkSize;
        int piece = headerLength + chunk;
        if (!tunnel && !gather.empty() && gather.size() + piece > (size_t)kGatherSize &&
            !WriteGathered(r, gather))
            return false;
        gather.insert(gather.end(), header, header + piece);
        data += chunk;
        left -= chunk;
        if (left == 0)
            break;
        header = WriteContinuationHeader(layout, data);
        headerLength = (int)(data - header);
    }
    return gather.empty() || WriteGathered(r, gather);
}

// A queued command waits in the pending calls for its "_result".
void QueueCall(RTMP* r, const RTMPPacket* packet) {
    if (packet->packetType != RTMP_PACKET_TYPE_INVOKE || !packet->body || packet->bodySize <= 3)
        return;
    const char* body = packet->body;
    int nameLength = AMF_DecodeInt16(body + 1);
    if ((uint32_t)nameLength + 3 + 9 <= packet->bodySize) {
        double txn = AMF_DecodeNumber(body + 3 + nameLength + 1);
        rtmp_add_call(r, RTMPStr{body + 3, nameLength}, (int)txn);
    }
}

// The header the stream's next message shrinks against.
bool RememberSentHeader(RTMP* r, const RTMPPacket* packet) {
    RTMPChannel* slot = RTMP_Channel(r, packet->m_nChannel, true);
    if (!slot)
        return false;
    if (!slot->out) {
        slot->out = (RTMPPacket*)calloc(1, sizeof(RTMPPacket));
        if (!slot->out)
            return false;
    }
    *slot->out = *packet;
    slot->out->body = nullptr;
    return true;
}

}  // namespace

bool RTMP_SendPacket(RTMP* r, RTMPPacket* packet, bool queue) {
    int channel = packet->m_nChannel;
    if (channel < 0 || channel >= RTMP_CHANNELS) {
        RLOG(ZVLOG_ERROR, "%s, invalid chunk stream id %d", __func__, channel);
        return false;
    }
    uint32_t last = ShrinkHeader(r, packet);
    if (packet->headerType > RTMP_PACKET_SIZE_MINIMUM) {
        RLOG(ZVLOG_ERROR, "sanity failed!! trying to send header of type: 0x%02x.",
             packet->headerType);
        return false;
    }
    // The header is built in the room in front of the body: a body that is
    // not there, or larger than any allocation gives, cannot be sent.
    if (packet->bodySize > RTMP_MAX_BODY_SIZE || (packet->bodySize && !packet->body))
        return false;
    ChunkLayout layout;
    layout.channel = channel;
    layout.idBytes = channel < 64 ? 0 : (channel < 320 ? 1 : 2);
    layout.timeField = packet->timeStamp - last;
    layout.extended = kHeaderSizes[packet->headerType] > 1 && layout.timeField >= 0xFFFFFF;
    char local[RTMP_MAX_HEADER_SIZE];
    char* start = packet->body ? packet->body : local + RTMP_MAX_HEADER_SIZE;
    char* header = WriteFirstHeader(packet, layout, start);
    if (!WriteChunks(r, packet, layout, header, start))
        return false;
    if (queue)
        QueueCall(r, packet);
    return RememberSentHeader(r, packet);
}

// --- reading chunks ---

namespace {

// Bytes pushed back come first, then the byte channel.
bool ReadBytes(RTMP* r, char* buffer, int n) {
    while (n > 0 && r->pushbackCount > 0) {
        *buffer++ = (char)r->pushback[r->pushbackStart];
        r->pushbackStart = (r->pushbackStart + 1) % RTMP_PUSHBACK_SIZE;
        r->pushbackCount--;
        n--;
    }
    if (n == 0)
        return true;
    return ReadN(r, buffer, n) == n;
}

void PushBack(RTMP* r, const char* bytes, int n) {
    for (int i = n - 1; i >= 0; --i) {
        r->pushbackStart = (r->pushbackStart + RTMP_PUSHBACK_SIZE - 1) % RTMP_PUSHBACK_SIZE;
        r->pushback[r->pushbackStart] = (uint8_t)bytes[i];
        if (r->pushbackCount < RTMP_PUSHBACK_SIZE)
            r->pushbackCount++;
    }
}

}  // namespace

namespace {

constexpr char kReadStep[] = "RTMP_ReadPacket";

// The basic header: the format and a chunk stream id of one to three bytes.
bool ReadBasicHeader(RTMP* r, RTMPPacket* packet, unsigned char* first) {
    char hbuf[3] = {0};
    if (!ReadBytes(r, hbuf, 1)) {
        RLOGF(ZVLOG_ERROR, kReadStep, "%s, failed to read RTMP packet header", kReadStep);
        return false;
    }
    *first = (unsigned char)hbuf[0];
    packet->headerType = *first >> 6;
    int channel = *first & 0x3F;
    if (channel == 0) {
        if (!ReadBytes(r, hbuf + 1, 1)) {
            RLOGF(ZVLOG_ERROR, kReadStep, "%s, failed to read RTMP packet header 2nd byte",
                  kReadStep);
            return false;
        }
        channel = (unsigned char)hbuf[1] + 64;
    } else if (channel == 1) {
        if (!ReadBytes(r, hbuf + 1, 2)) {
            RLOGF(ZVLOG_ERROR, kReadStep, "%s, failed to read RTMP packet header 3nd byte",
                  kReadStep);
            return false;
        }
        channel = (unsigned char)hbuf[1] + (unsigned char)hbuf[2] * 256 + 64;
        RLOGF(ZVLOG_DEBUG, kReadStep, "%s, m_nChannel: %0x", kReadStep, channel);
    }
    packet->m_nChannel = channel;
    return true;
}

// A new message header drops whatever the stream was putting together.
void DropPartial(RTMP* r, RTMPPacket* packet, RTMPPacket* stored) {
    if (packet->body == stored->body)
        packet->body = nullptr;
    RTMPPacket_Free(stored);
    r->partialChannels--;
}

// The message header after the basic header. A shorter header than the
// largest repeats the fields of the stream's last one; `wasPartial` says
// whether the stream still holds a partial message afterwards.
bool ReadMessageHeader(RTMP* r, RTMPPacket* packet, RTMPChannel* slot, unsigned char first,
                       bool* wasPartial) {
    RTMPPacket* stored = slot->in;
    *wasPartial = stored && stored->body;
    int hSize = kHeaderSizes[packet->headerType];
    if (hSize == 12) {
        packet->hasAbsTimestamp = 1;
    } else if (stored) {
        uint8_t type = packet->headerType;
        *packet = *stored;
        packet->headerType = type;
    }
    hSize--;
    char header[16];
    if (hSize > 0 && !ReadBytes(r, header, hSize)) {
        RLOGF(ZVLOG_ERROR, kReadStep, "%s, failed to read RTMP packet header. type: %x", kReadStep,
              first);
        packet->body = nullptr;
        return false;
    }
    if (hSize >= 3) {
        packet->timeStamp = AMF_DecodeInt24(header);
        slot->tsField = packet->timeStamp;
    }
    if (hSize >= 6) {
        packet->bodySize = AMF_DecodeInt24(header + 3);
        packet->bytesRead = 0;
        if (*wasPartial) {
            DropPartial(r, packet, stored);
            *wasPartial = false;
        }
        RTMPPacket_Free(packet);
        packet->packetType = (uint8_t)header[6];
        if (hSize == 11) {
            const auto* c = (const unsigned char*)header + 7;
            packet->streamId =
                (int32_t)(c[0] | (c[1] << 8) | (c[2] << 16) | ((uint32_t)c[3] << 24));
        }
    }
    if (hSize >= 3 && packet->timeStamp == 0xFFFFFF) {
        char ext[4];
        if (!ReadBytes(r, ext, 4)) {
            RLOGF(ZVLOG_ERROR, kReadStep, "%s, failed to read extended timestamp", kReadStep);
            packet->body = nullptr;
            return false;
        }
        packet->timeStamp = AMF_DecodeInt32(ext);
    }
    return true;
}

// A continuation chunk of a message with an extended time may repeat that
// time in front of its bytes; a server that does not repeat it sends
// payload there, which is pushed back.
bool SkipRepeatedExtendedTime(RTMP* r, const RTMPPacket* packet, const RTMPChannel* slot,
                              int chunk) {
    if (packet->headerType != RTMP_PACKET_SIZE_MINIMUM || slot->tsField != 0xFFFFFF)
        return true;
    char ext[4];
    if (!ReadBytes(r, ext, 4)) {
        RLOGF(ZVLOG_ERROR, kReadStep,
              "%s, failed to read extended timestamp for nSize %d, nChunk %d", kReadStep,
              kHeaderSizes[packet->headerType], chunk);
        return false;
    }
    if (AMF_DecodeInt32(ext) != packet->timeStamp)
        PushBack(r, ext, 4);
    return true;
}

// Reads the chunk's bytes of the body, allocating the body on its first
// chunk, and the stream's record on its first chunk ever. A body copied from
// the channel belongs to the channel until the message completes: a failed
// read must not hand it to the caller.
bool ReadChunkBody(RTMP* r, RTMPPacket* packet, RTMPChannel* slot) {
    bool allocated = false;
    auto fail = [&]() {
        if (allocated)
            RTMPPacket_Free(packet);
        packet->body = nullptr;
        return false;
    };
    if (packet->bodySize > 0 && !packet->body) {
        if (!RTMPPacket_Alloc(packet, packet->bodySize)) {
            RLOGF(ZVLOG_DEBUG, kReadStep, "%s, failed to allocate packet", kReadStep);
            return false;
        }
        allocated = true;
    }
    if (packet->bytesRead > packet->bodySize)
        return fail();
    uint32_t missing = packet->bodySize - packet->bytesRead;
    int chunk = missing < (uint32_t)r->inChunkSize ? (int)missing : r->inChunkSize;
    if (!SkipRepeatedExtendedTime(r, packet, slot, chunk))
        return fail();
    if (chunk > 0 && !ReadBytes(r, packet->body + packet->bytesRead, chunk)) {
        RLOGF(ZVLOG_ERROR, kReadStep, "%s, failed to read RTMP packet body. len: %lu", kReadStep,
              (unsigned long)packet->bodySize);
        return fail();
    }
    packet->bytesRead += chunk;
    if (!slot->in) {
        slot->in = (RTMPPacket*)calloc(1, sizeof(RTMPPacket));
        if (!slot->in)
            return fail();
    }
    return true;
}

// The stream keeps the header for the next chunk, and the body until the
// message completes; a complete message gets its absolute time.
bool KeepStreamState(RTMP* r, RTMPPacket* packet, RTMPChannel* slot, bool wasPartial) {
    RTMPPacket* stored = slot->in;
    *stored = *packet;
    if (RTMPPacket_IsReady(packet)) {
        if (!packet->hasAbsTimestamp)
            packet->timeStamp += slot->timeStamp;
        slot->timeStamp = packet->timeStamp;
        stored->body = nullptr;
        stored->bytesRead = 0;
        stored->hasAbsTimestamp = 0;
        slot->tsField = 0;
        if (wasPartial)
            r->partialChannels--;
        return true;
    }
    packet->body = nullptr;
    if (!wasPartial && ++r->partialChannels > RTMP_MAX_PARTIAL_CHANNELS) {
        RLOGF(ZVLOG_ERROR, kReadStep,
              "%s, more than %d chunk streams hold a partial message, closing", kReadStep,
              RTMP_MAX_PARTIAL_CHANNELS);
        RTMP_Close(r);
        return false;
    }
    return true;
}

}  // namespace

bool RTMP_ReadPacket(RTMP* r, RTMPPacket* packet) {
    unsigned char first = 0;
    if (!ReadBasicHeader(r, packet, &first))
        return false;
    RTMPChannel* slot = RTMP_Channel(r, packet->m_nChannel, true);
    if (!slot) {
        RLOG(ZVLOG_ERROR, "%s, no memory for chunk stream %d", __func__, packet->m_nChannel);
        return false;
    }
    bool wasPartial = false;
    if (!ReadMessageHeader(r, packet, slot, first, &wasPartial))
        return false;
    if (!ReadChunkBody(r, packet, slot))
        return false;
    return KeepStreamState(r, packet, slot, wasPartial);
}

// --- control messages ---

bool RTMP_SendCtrl(RTMP* r, short type, unsigned int object, unsigned int time) {
    RLOG(ZVLOG_DEBUG, "sending ctrl. type: 0x%04x", (unsigned short)type);
    char pbuf[RTMP_MAX_HEADER_SIZE + 10];
    RTMPPacket packet = {};
    packet.m_nChannel = 0x02;
    packet.headerType = RTMP_PACKET_SIZE_MEDIUM;
    packet.packetType = RTMP_PACKET_TYPE_CONTROL;
    packet.body = pbuf + RTMP_MAX_HEADER_SIZE;
    char* end = pbuf + sizeof(pbuf);
    packet.bodySize = type == RTMP_CTRL_SET_BUFFER_LENGTH ? 10 : 6;
    char* p = AMF_EncodeInt16(packet.body, end, (unsigned short)type);
    p = AMF_EncodeInt32(p, end, object);
    if (type == RTMP_CTRL_SET_BUFFER_LENGTH)
        AMF_EncodeInt32(p, end, time);
    return RTMP_SendPacket(r, &packet, false);
}

namespace {

// A control message whose body is one 32-bit value, on the control channel.
bool SendControlWord(RTMP* r, uint8_t headerType, uint8_t packetType, uint32_t value) {
    char pbuf[RTMP_MAX_HEADER_SIZE + 4];
    RTMPPacket packet = {};
    packet.m_nChannel = 0x02;
    packet.headerType = headerType;
    packet.packetType = packetType;
    packet.body = pbuf + RTMP_MAX_HEADER_SIZE;
    packet.bodySize = 4;
    AMF_EncodeInt32(packet.body, pbuf + sizeof(pbuf), value);
    return RTMP_SendPacket(r, &packet, false);
}

}  // namespace

bool RTMP_SendServerBW(RTMP* r) {
    return SendControlWord(r, RTMP_PACKET_SIZE_LARGE, RTMP_PACKET_TYPE_SERVER_BW,
                           (uint32_t)r->serverBW);
}

bool RTMP_SendBytesReceived(RTMP* r) {
    r->bytesInAcked = r->bytesIn;
    return SendControlWord(r, RTMP_PACKET_SIZE_MEDIUM, RTMP_PACKET_TYPE_BYTES_READ_REPORT,
                           (uint32_t)r->bytesIn);
}

namespace {

void HandleCtrl(RTMP* r, const RTMPPacket* packet) {
    int type = -1;
    unsigned int value = 0;
    if (packet->body && packet->bodySize >= 2)
        type = AMF_DecodeInt16(packet->body);
    if (packet->body && packet->bodySize > 5)
        value = AMF_DecodeInt32(packet->body + 2);
    switch (type) {
        case RTMP_CTRL_STREAM_BEGIN:
            RLOG(ZVLOG_DEBUG, "%s, Stream Begin %u", __func__, value);
            if (!r->publishing)
                rtmp_raise(r, RTMP_EVENT_PLAY_STREAM_BEGIN, "");
            break;
        case RTMP_CTRL_STREAM_EOF:
            RLOG(ZVLOG_DEBUG, "%s, Stream EOF %u", __func__, value);
            rtmp_raise(r, RTMP_EVENT_STREAM_EOF, "");
            break;
        case RTMP_CTRL_STREAM_DRY:
            RLOG(ZVLOG_DEBUG, "%s, Stream Dry %u", __func__, value);
            break;
        case RTMP_CTRL_STREAM_IS_RECORDED:
            RLOG(ZVLOG_DEBUG, "%s, Stream IsRecorded %u", __func__, value);
            break;
        case RTMP_CTRL_PING_REQUEST:
            RLOG(ZVLOG_DEBUG, "%s, Ping %u", __func__, value);
            RTMP_SendCtrl(r, RTMP_CTRL_PING_RESPONSE, value, 0);
            break;
        case RTMP_CTRL_SWF_VERIFY_REQUEST:
            RLOG(ZVLOG_DEBUG, "%s, SWFVerification ping received: ", __func__);
            RLOG(ZVLOG_ERROR, "%s: Ignoring SWFVerification request, no CRYPTO support!", __func__);
            break;
        default:
            RLOG(ZVLOG_DEBUG, "%s, Stream xx %u", __func__, value);
            break;
    }
}

void HandleChangeChunkSize(RTMP* r, const RTMPPacket* packet) {
    if (packet->bodySize < 4)
        return;
    uint32_t size = AMF_DecodeInt32(packet->body);
    // 0 would make every chunk empty and 2^31 or more a negative length: the
    // top bit must be clear in RTMP.
    if (size < 1 || size > 0x7FFFFFFF) {
        RLOG(ZVLOG_ERROR, "%s, invalid chunk size %u, closing", __func__, size);
        RTMP_Close(r);
        return;
    }
    r->inChunkSize = (int)size;
    RLOG(ZVLOG_DEBUG, "%s, received: chunk size change to %d", __func__, r->inChunkSize);
}

void HandleServerBW(RTMP* r, const RTMPPacket* packet) {
    if (packet->bodySize < 4) {
        RLOG(ZVLOG_WARN, "%s: short body of %u bytes ignored", __func__, packet->bodySize);
        return;
    }
    r->serverBW = (int)AMF_DecodeInt32(packet->body);
    RLOG(ZVLOG_DEBUG, "%s: server BW = %d", __func__, r->serverBW);
}

void HandleClientBW(RTMP* r, const RTMPPacket* packet) {
    if (packet->bodySize < 4) {
        RLOG(ZVLOG_WARN, "%s: short body of %u bytes ignored", __func__, packet->bodySize);
        return;
    }
    r->clientBW = (int)AMF_DecodeInt32(packet->body);
    r->clientBW2 = packet->bodySize > 4 ? (uint8_t)packet->body[4] : 255;
    RLOG(ZVLOG_DEBUG, "%s: client BW = %d %d", __func__, r->clientBW, r->clientBW2);
}

void HandleAggregate(RTMP* r, RTMPPacket* packet) {
    const char* p = packet->body;
    uint32_t left = packet->bodySize;
    while (p && left > 11) {
        uint8_t type = (uint8_t)p[0];
        uint32_t size = AMF_DecodeInt24(p + 1);
        uint32_t stamp = AMF_DecodeInt24(p + 4) | ((uint32_t)(uint8_t)p[7] << 24);
        if ((uint64_t)11 + size + 4 > left) {
            RLOG(ZVLOG_WARN, "Stream corrupt?!");
            break;
        }
        if (type == RTMP_PACKET_TYPE_AUDIO || type == RTMP_PACKET_TYPE_VIDEO)
            packet->timeStamp = stamp;
        else if (type == RTMP_PACKET_TYPE_INFO)
            rtmp_handle_metadata(r, p + 11, size);
        p += 11 + size + 4;
        left -= 11 + size + 4;
    }
    r->mediaStamp = packet->timeStamp;
}

// Whether a media message holds anything to play: a coded unit (see
// flvmedia/coded_unit.h). Tag headers alone, sequence headers and AVC
// packets whose units are empty bring no picture or sound, so a server that
// floods such messages sends no media and meets the link time-out like a
// quiet one.
bool CarriesMedia(RTMP* r, const RTMPPacket& packet) {
    return flv_media_carries_coded_unit(packet.packetType, packet.body, packet.bodySize,
                                        &r->mediaState) != 0;
}

}  // namespace

int RTMP_ClientPacket(RTMP* r, RTMPPacket* packet) {
    switch (packet->packetType) {
        case RTMP_PACKET_TYPE_CHUNK_SIZE:
            HandleChangeChunkSize(r, packet);
            return 0;
        case RTMP_PACKET_TYPE_BYTES_READ_REPORT:
            RLOG(ZVLOG_DEBUG, "%s, received: bytes read report", __func__);
            return 0;
        case RTMP_PACKET_TYPE_CONTROL:
            HandleCtrl(r, packet);
            return 0;
        case RTMP_PACKET_TYPE_SERVER_BW:
            HandleServerBW(r, packet);
            return 0;
        case RTMP_PACKET_TYPE_CLIENT_BW:
            HandleClientBW(r, packet);
            return 0;
        case RTMP_PACKET_TYPE_AUDIO:
        case RTMP_PACKET_TYPE_VIDEO:
            if (!r->mediaChannel)
                r->mediaChannel = packet->m_nChannel;
            r->mediaStamp = packet->timeStamp;
            return 1;
        case RTMP_PACKET_TYPE_FLEX_STREAM_SEND:
            RLOG(ZVLOG_DEBUG, "%s, flex stream send, size %lu bytes, not supported, ignoring",
                 __func__, (unsigned long)packet->bodySize);
            return 0;
        case RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT:
            RLOG(ZVLOG_DEBUG, "%s, flex shared object, size %lu bytes, not supported, ignoring",
                 __func__, (unsigned long)packet->bodySize);
            return 0;
        case RTMP_PACKET_TYPE_FLEX_MESSAGE:
            RLOG(ZVLOG_DEBUG, "%s, flex message, size %lu bytes, not fully supported", __func__,
                 (unsigned long)packet->bodySize);
            if (packet->bodySize < 1)
                return 0;
            return rtmp_handle_invoke(r, packet->body + 1, packet->bodySize - 1) == 1 ? 2 : 0;
        case RTMP_PACKET_TYPE_INFO:
            RLOG(ZVLOG_DEBUG, "%s, received: notify %lu bytes", __func__,
                 (unsigned long)packet->bodySize);
            return rtmp_handle_metadata(r, packet->body, packet->bodySize) ? 1 : 0;
        case RTMP_PACKET_TYPE_SHARED_OBJECT:
            RLOG(ZVLOG_DEBUG, "%s, shared object, not supported, ignoring", __func__);
            return 0;
        case RTMP_PACKET_TYPE_INVOKE:
            RLOG(ZVLOG_DEBUG, "%s, received: invoke %lu bytes", __func__,
                 (unsigned long)packet->bodySize);
            return rtmp_handle_invoke(r, packet->body, packet->bodySize) == 1 ? 2 : 0;
        case RTMP_PACKET_TYPE_FLASH_VIDEO:
            HandleAggregate(r, packet);
            return 1;
        default:
            RLOG(ZVLOG_DEBUG, "%s, unknown packet type received: 0x%02x", __func__,
                 packet->packetType);
            return 0;
    }
}

int RTMP_ReadMediaPacket(RTMP* r, RTMPPacket* packet) {
    int result = 0;
    while (RTMP_IsConnected(r)) {
        *packet = RTMPPacket{};
        // Pings, chunk-size changes and partial chunks keep coming from a
        // server that sends no media: they neither hold up a stop nor
        // count as media.
        if (rtmp_step_refused(r, __func__)) {
            ReadRefused(r);
            return 0;
        }
        if (!RTMP_ReadPacket(r, packet))
            return 0;
        if (!RTMPPacket_IsReady(packet))
            continue;
        result = RTMP_ClientPacket(r, packet);
        if (result == 0) {
            RTMPPacket_Free(packet);
            continue;
        }
        if (CarriesMedia(r, *packet))
            RTMP_ArmDeadline(r);
        r->playing = 1;
        return result;
    }
    return result;
}
