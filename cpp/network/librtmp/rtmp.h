// The SDK's own RTMP client: one record per publishing or playing
// connection, the plain version-3 handshake, the NetConnection and
// NetStream commands, the chunk stream, and the HTTP tunnel. Its only
// transport is the stream client (CZVSyncNetClientWrapper): no socket code.
// A record belongs to the one thread that connected it; the library takes
// no locks. Functions return false (or null, or 0) on failure after logging
// why; they never throw. Nothing of this library is exported from `brindo`.
#pragma once

#include <cstdint>

#include "flvmedia/coded_unit.h"
#include "network/librtmp/amf.h"

class CZVSyncNetClientWrapper;
class RTMPCancel;

// Who hears a connection's events (the send or the receive thread), and
// how another thread may end its blocking steps (rtmp_cancel.h); an owner
// without one can only be waited for.
class ZVIRtmpOwner {
public:
    virtual ~ZVIRtmpOwner() = default;
    virtual void onRtmpEvent(int code, const char* text) = 0;
    virtual RTMPCancel* rtmpCancel() { return nullptr; }
};

enum RTMPPacketType {
    RTMP_PACKET_TYPE_CHUNK_SIZE = 0x01,
    RTMP_PACKET_TYPE_BYTES_READ_REPORT = 0x03,
    RTMP_PACKET_TYPE_CONTROL = 0x04,
    RTMP_PACKET_TYPE_SERVER_BW = 0x05,
    RTMP_PACKET_TYPE_CLIENT_BW = 0x06,
    RTMP_PACKET_TYPE_AUDIO = 0x08,
    RTMP_PACKET_TYPE_VIDEO = 0x09,
    RTMP_PACKET_TYPE_FLEX_STREAM_SEND = 0x0F,
    RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT = 0x10,
    RTMP_PACKET_TYPE_FLEX_MESSAGE = 0x11,
    RTMP_PACKET_TYPE_INFO = 0x12,
    RTMP_PACKET_TYPE_SHARED_OBJECT = 0x13,
    RTMP_PACKET_TYPE_INVOKE = 0x14,
    RTMP_PACKET_TYPE_FLASH_VIDEO = 0x16,
};

// The codes a connection raises to its owner (ZVIRtmpOwner::onRtmpEvent):
// 11xxx on a publishing connection, 12xxx on a playing one.
enum RTMPEventCode {
    RTMP_EVENT_STREAM_EOF = 0,
    RTMP_EVENT_DNS_FAILED = 3001,
    RTMP_EVENT_PUSH_HANDSHAKE_FAILED = 11005,
    RTMP_EVENT_PUSH_CONNECT_FAILED = 11006,
    RTMP_EVENT_PUSH_RESET = 11007,
    RTMP_EVENT_PUSH_READ_FAILED = 11017,
    RTMP_EVENT_PUSH_WRITE_FAILED = 11018,
    RTMP_EVENT_PLAY_CONNECT_FAILED = 12004,
    RTMP_EVENT_PLAY_HANDSHAKE_FAILED = 12005,
    RTMP_EVENT_PLAY_STREAM_BEGIN = 12008,
    RTMP_EVENT_PLAY_RESET = 12009,
    RTMP_EVENT_PLAY_READ_FAILED = 12013,
    RTMP_EVENT_PLAY_WRITE_FAILED = 12014,
};

// The events of a RTMP_PACKET_TYPE_CONTROL message (its first 16 bits).
enum RTMPControlEvent {
    RTMP_CTRL_STREAM_BEGIN = 0,
    RTMP_CTRL_STREAM_EOF = 1,
    RTMP_CTRL_STREAM_DRY = 2,
    RTMP_CTRL_SET_BUFFER_LENGTH = 3,  // the only one with a second value
    RTMP_CTRL_STREAM_IS_RECORDED = 4,
    RTMP_CTRL_PING_REQUEST = 6,
    RTMP_CTRL_PING_RESPONSE = 7,
    RTMP_CTRL_SWF_VERIFY_REQUEST = 26,
};

// Bits of RTMP::readFlags: what the stream's metadata announced, and a seek
// the server has not yet confirmed. Nothing reads them yet.
enum {
    RTMP_READ_VIDEO = 0x01,
    RTMP_READ_SEEKING = 0x02,
    RTMP_READ_AUDIO = 0x04,
};

enum RTMPHeaderType {
    RTMP_PACKET_SIZE_LARGE = 0,
    RTMP_PACKET_SIZE_MEDIUM = 1,
    RTMP_PACKET_SIZE_SMALL = 2,
    RTMP_PACKET_SIZE_MINIMUM = 3,
};

// Room in front of every body for the largest chunk header (12 + 2 + 4).
constexpr int RTMP_MAX_HEADER_SIZE = 18;
constexpr uint32_t RTMP_MAX_BODY_SIZE = 1024 * 1024;
// Chunk stream ids 0 to 65,599 (the largest the 3-byte basic header names).
constexpr int RTMP_CHANNELS = 65600;
// The ids' state is kept in pages of this many, each allocated when one of
// its ids is first used: a connection uses a handful of ids, so a record
// stays small and closing it visits only the pages in use.
constexpr int RTMP_CHANNEL_PAGE = 64;
constexpr int RTMP_CHANNEL_PAGES = (RTMP_CHANNELS + RTMP_CHANNEL_PAGE - 1) / RTMP_CHANNEL_PAGE;
// A server may leave this many chunk streams holding a partial message at
// once; each may hold up to RTMP_MAX_BODY_SIZE, so the cap bounds what a
// peer can make the client allocate.
constexpr int RTMP_MAX_PARTIAL_CHANNELS = 32;
constexpr int RTMP_BUFFER_CACHE_SIZE = 16384;
constexpr int RTMP_URL_TEXT_SIZE = 2048;
constexpr int RTMP_PUSHBACK_SIZE = 64;

enum {
    RTMP_FEATURE_HTTP = 0x01,
    RTMP_FEATURE_ENC = 0x02,
    RTMP_FEATURE_SSL = 0x04,
    RTMP_FEATURE_MFP = 0x08,
    RTMP_FEATURE_WRITE = 0x10,
};

enum {
    RTMP_LF_LIVE = 0x02,
    RTMP_LF_SWFV = 0x04,
    RTMP_LF_PLST = 0x08,
    RTMP_LF_FTCU = 0x20,
};

struct RTMPPacket {
    uint8_t headerType;
    uint8_t packetType;
    uint8_t hasAbsTimestamp;
    int m_nChannel;
    uint32_t timeStamp;
    int32_t streamId;
    uint32_t bodySize;
    uint32_t bytesRead;
    void* chunk;  // never set: raw chunks are not kept
    char* body;
};

// One chunk stream's state.
struct RTMPChannel {
    // A copy of the last chunk's header read on the stream, holding the body
    // while a message is being put together.
    RTMPPacket* in;
    // A copy of the last message header written on the stream.
    RTMPPacket* out;
    // Absolute time stamp of the last complete incoming message.
    uint32_t timeStamp;
    // The 24-bit time-stamp field of the last format 0-2 header read;
    // cleared when a message completes.
    uint32_t tsField;
};

struct RTMPMethod {
    RTMPStr name;  // owned copy
    int num;
};

struct RTMP_LNK {
    int protocol;
    RTMPStr hostname;
    unsigned short port;
    RTMPStr sockshost;
    RTMPStr app;
    RTMPStr playpath;  // owned decoded copy
    RTMPStr tcUrl;
    RTMPStr swfUrl;
    RTMPStr pageUrl;
    RTMPStr flashVer;
    RTMPStr subscribepath;
    RTMPStr token;
    AMFObj extras;
    int edepth;  // open "conn" object levels
    int seekTime;
    int stopTime;
    int lFlags;
    int swfAge;
    int timeout;
};

struct RTMPSockBuf {
    CZVSyncNetClientWrapper* client;  // owned
    int size;
    char* start;
    char buf[RTMP_BUFFER_CACHE_SIZE];
    int timedout;
};

struct RTMP {
    int inChunkSize;
    int outChunkSize;
    int bwCheckCounter;
    int64_t bytesIn;
    int64_t bytesInAcked;
    int bufferMS;
    int streamId;
    int mediaChannel;
    uint32_t mediaStamp;
    // What judging a play's messages for coded units keeps between them.
    flv_media_state mediaState;
    int serverBW;
    int clientBW;
    uint8_t clientBW2;
    uint8_t playing;
    uint8_t sendAcks;
    int invokeCount;
    int numCalls;
    RTMPMethod* methodCalls;
    int partialChannels;
    RTMPChannel* channelPages[RTMP_CHANNEL_PAGES];  // see RTMP_Channel
    uint8_t pushback[RTMP_PUSHBACK_SIZE];
    int pushbackStart;
    int pushbackCount;
    double audioCodecs;
    double videoCodecs;
    double duration;
    int msgCounter;
    int polling;
    int resplen;
    int unackd;
    RTMPStr clientID;  // tunnel id, owned
    uint8_t readFlags;
    RTMPSockBuf sb;
    RTMP_LNK Link;
    bool publishing;
    char publishUrl[RTMP_URL_TEXT_SIZE];
    char addressUrl[RTMP_URL_TEXT_SIZE];
    // The copy RTMP_SetupURL cuts and the link settings point into.
    char setupUrl[RTMP_URL_TEXT_SIZE];
    // What the URL parser found wrong with the URL ("" for nothing), in its
    // own words: the text of a connection that cannot come up names it.
    char urlProblem[256];
    int64_t resolvedTime;
    int64_t connectedTime;
    char serverAddress[1025];
    ZVIRtmpOwner* owner;
    int64_t createTime;
    RTMPCancel* cancel;  // the owner's, may be null
    // When the step in progress gives up (RTMP_NowMs; 0: never): the
    // handshake and the answers to connect, createStream and play or
    // publish share one link time-out; a play then has one link time-out
    // after each message that carries a coded unit for the next (tag
    // headers alone and sequence headers do not count).
    int64_t deadline;
};

// Packets.
bool RTMPPacket_Alloc(RTMPPacket* packet, uint32_t size);
void RTMPPacket_Free(RTMPPacket* packet);
inline bool RTMPPacket_IsReady(const RTMPPacket* packet) {
    return packet->bytesRead == packet->bodySize;
}

// The record: RTMP_Alloc gives it zero-filled; RTMP_Init sets it up around
// a stream client it then owns.
RTMP* RTMP_Alloc();
void RTMP_Free(RTMP* r);
// The state of chunk stream `id` (0 to RTMP_CHANNELS - 1). An id never used
// has none: null, unless `create` asks for its page to be allocated (null
// then only when the allocation fails). Pages live until RTMP_Free.
RTMPChannel* RTMP_Channel(RTMP* r, int id, bool create);
void RTMP_Init(RTMP* r, CZVSyncNetClientWrapper* client, bool publish, ZVIRtmpOwner* owner);

bool RTMP_SetupURL(RTMP* r, char* url);
bool RTMP_ParseURL(const char* url, int* protocol, RTMPStr* host, unsigned int* port,
                   RTMPStr* playpath, RTMPStr* app);
bool RTMP_SetOpt(RTMP* r, const RTMPStr* name, RTMPStr* value);
void RTMP_OptUsage();
// The decoded play path (a new allocation), as the URL parser makes it.
void RTMP_ParsePlaypath(const RTMPStr* in, RTMPStr* out);

// Milliseconds on a monotonic clock, for the deadlines.
int64_t RTMP_NowMs();
// True once the owner's stopper cancelled the connection.
bool RTMP_Cancelled(RTMP* r);
// The deadline one link time-out from now.
void RTMP_ArmDeadline(RTMP* r);

bool RTMP_Connect(RTMP* r);
bool RTMP_Connect0(RTMP* r, const struct sockaddr* address);
bool RTMP_Connect1(RTMP* r);
bool RTMP_ConnectStream(RTMP* r);
bool RTMP_IsConnected(RTMP* r);
void RTMP_Close(RTMP* r);

bool RTMP_SendPacket(RTMP* r, RTMPPacket* packet, bool queue);
bool RTMP_ReadPacket(RTMP* r, RTMPPacket* packet);
int RTMP_ReadMediaPacket(RTMP* r, RTMPPacket* packet);
int RTMP_ClientPacket(RTMP* r, RTMPPacket* packet);
bool RTMP_SendCtrl(RTMP* r, short type, unsigned int object, unsigned int time);
bool RTMP_SendServerBW(RTMP* r);
bool RTMP_SendBytesReceived(RTMP* r);
int ReadN(RTMP* r, char* buffer, int n);
bool WriteN(RTMP* r, const char* buffer, int n);

// XXTEA decryption of a secure token given as hex text; false (nothing
// written) for text that does not make at least two 32-bit words.
bool RTMP_DecodeSecureToken(const RTMPStr& hex, const RTMPStr& key, char* out, int* outLength);
