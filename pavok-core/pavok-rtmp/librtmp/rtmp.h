/*
 * The capture plug-in's RTMP library: the connection record, the message
 * record, the socket buffer and the chunk stream in both directions, the
 * handshake and the protocol and user control messages.
 *
 * A record belongs to one thread at a time; another may only stop it
 * (RTMP_Interrupt). Functions return 1 for success and 0 for failure and
 * log through log.h.
 */
#pragma once

#include <stdint.h>

#include "amf.h"
#include "flvmedia/coded_unit.h"
#include "log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTMP_DEFAULT_CHUNKSIZE 128

/* The largest chunk header: 3 basic, 11 message, 4 extended timestamp.
 * Bodies made by RTMPPacket_Alloc have this much room in front of them,
 * where RTMP_SendPacket writes the header. */
#define RTMP_MAX_HEADER_SIZE 18

/* Limits on what a peer may make us hold. A message above the body limit,
 * or one more chunk stream with a partial message than the cap allows, ends
 * the connection. */
#define RTMP_MAX_BODY_SIZE (4 * 1024 * 1024)
#define RTMP_MAX_PARTIAL_STREAMS 8

/* How long a read waits for the peer before it gives up as timed out, and
 * a write for room. */
#define RTMP_DEFAULT_RECV_TIMEOUT_MS 30000

#define RTMP_BUFFER_CACHE_SIZE (16 * 1024)

/* Chunk message header formats. */
#define RTMP_PACKET_SIZE_LARGE 0
#define RTMP_PACKET_SIZE_MEDIUM 1
#define RTMP_PACKET_SIZE_SMALL 2
#define RTMP_PACKET_SIZE_MINIMUM 3

/* Message types. */
#define RTMP_PACKET_TYPE_CHUNK_SIZE 0x01
#define RTMP_PACKET_TYPE_ABORT 0x02
#define RTMP_PACKET_TYPE_BYTES_READ_REPORT 0x03
#define RTMP_PACKET_TYPE_CONTROL 0x04
#define RTMP_PACKET_TYPE_SERVER_BW 0x05
#define RTMP_PACKET_TYPE_CLIENT_BW 0x06
#define RTMP_PACKET_TYPE_AUDIO 0x08
#define RTMP_PACKET_TYPE_VIDEO 0x09
#define RTMP_PACKET_TYPE_FLEX_STREAM_SEND 0x0F
#define RTMP_PACKET_TYPE_FLEX_SHARED_OBJECT 0x10
#define RTMP_PACKET_TYPE_FLEX_MESSAGE 0x11
#define RTMP_PACKET_TYPE_INFO 0x12
#define RTMP_PACKET_TYPE_SHARED_OBJECT 0x13
#define RTMP_PACKET_TYPE_INVOKE 0x14
#define RTMP_PACKET_TYPE_FLASH_VIDEO 0x16

/* User control events. */
#define RTMP_CTRL_STREAM_BEGIN 0
#define RTMP_CTRL_STREAM_EOF 1
#define RTMP_CTRL_STREAM_DRY 2
#define RTMP_CTRL_SET_BUFFER_LENGTH 3
#define RTMP_CTRL_STREAM_IS_RECORDED 4
#define RTMP_CTRL_PING_REQUEST 6
#define RTMP_CTRL_PING_RESPONSE 7
#define RTMP_CTRL_SWF_VERIFY_REQUEST 26
#define RTMP_CTRL_SWF_VERIFY_RESPONSE 27
#define RTMP_CTRL_BUFFER_EMPTY 31
#define RTMP_CTRL_BUFFER_READY 32

/* Link flags. */
#define RTMP_LF_AUTH 0x0001
#define RTMP_LF_LIVE 0x0002
#define RTMP_LF_SWFV 0x0004
#define RTMP_LF_PLST 0x0008
#define RTMP_LF_BUFX 0x0010
#define RTMP_LF_FTCU 0x0020
#define RTMP_LF_FAPU 0x0040

/* Protocol bits. */
#define RTMP_FEATURE_HTTP 0x01
#define RTMP_FEATURE_ENC 0x02
#define RTMP_FEATURE_SSL 0x04
#define RTMP_FEATURE_MFP 0x08
#define RTMP_FEATURE_WRITE 0x10

/* Type-3 extended timestamps, as learnt from the peer. */
#define RTMP_TYPE3_EXTTS_UNKNOWN 0
#define RTMP_TYPE3_EXTTS_REPEATED 1
#define RTMP_TYPE3_EXTTS_ABSENT 2

typedef struct RTMPRawChunk {
	int c_headerSize;
	int c_chunkSize;
	char *c_chunk;
	char c_header[RTMP_MAX_HEADER_SIZE];
} RTMPRawChunk;

/* One message while it is reassembled or sent. */
typedef struct RTMPPacket {
	uint8_t m_headerType;
	uint8_t m_packetType;
	uint8_t m_hasAbsTimestamp;
	int32_t m_nChannel;
	uint32_t m_nTimeStamp;
	int32_t m_nInfoField2; /* message stream id */
	uint32_t m_nBodySize;
	uint32_t m_nBytesRead;
	RTMPRawChunk *m_chunk;
	char *m_body;
} RTMPPacket;

struct StreamClientHandle; /* a stream-client handle, for client records */

typedef struct RTMPSockBuf {
	int32_t sb_useClient;
	struct StreamClientHandle *sb_client;
	int sb_socket;
	int sb_size;    /* unread bytes */
	char *sb_start; /* next unread byte */
	char sb_buf[RTMP_BUFFER_CACHE_SIZE];
	int sb_timedout;
	char sb_reback_buf[4];
	int sb_reback_buf_len;
	char *sb_reback_start;
	/* The receive low-water mark set on sb_lowat_socket (1 is the
	 * system's own; 0 when the socket refused one). */
	int sb_lowat_socket;
	int sb_lowat;
} RTMPSockBuf;

typedef struct RTMPPendingCall {
	char *name; /* owned, zero-terminated */
	int32_t length;
	int32_t txn;
} RTMPPendingCall;

/* Connection parameters of a client record. */
typedef struct RTMPLink {
	AMFText hostname;
	AMFText sockshost; /* owned */
	AMFText playpath0; /* as parsed from the URL; owned */
	AMFText playpath;
	AMFText tcUrl;
	AMFText swfUrl;
	AMFText pageUrl;
	AMFText app;
	AMFText auth;
	AMFText flashVer;
	AMFText subscribepath;
	AMFText usherToken;
	AMFText token;
	AMFText pubUser;
	AMFText pubPasswd;
	AMFPropList extras;
	int32_t edepth;
	int32_t seekTime;
	int32_t stopTime;
	int32_t lFlags;
	int32_t swfAge;
	int32_t protocol;
	int32_t timeout; /* seconds */
	uint16_t socksport;
	uint16_t port;
} RTMPLink;

/* FLV reader flags and status. */
#define RTMP_READ_HEADER 0x01
#define RTMP_READ_RESUME 0x02
#define RTMP_READ_NO_IGNORE 0x04
#define RTMP_READ_GOTKF 0x08
#define RTMP_READ_GOTFLVK 0x10
#define RTMP_READ_SEEKING 0x20
#define RTMP_READ_COMPLETE -3
#define RTMP_READ_ERROR -2
#define RTMP_READ_EOF -1

/* FLV output state of a client reader. */
typedef struct RTMPFlvReadState {
	char *buf; /* owned */
	char *bufpos;
	uint32_t buflen; /* pending bytes from bufpos */
	uint32_t bufcap; /* size of buf */
	uint32_t timestamp;
	uint8_t dataType;
	uint8_t flags;
	int8_t status;
	uint8_t initialFrameType;
	uint32_t nResumeTS;
	char *metaHeader;
	char *initialFrame;
	uint32_t nMetaHeaderSize;
	uint32_t nInitialFrameSize;
	uint32_t nIgnoredFrameCounter;
	uint32_t nIgnoredFlvFrameCounter;
} RTMPFlvReadState;

/* One connection. */
typedef struct RTMP {
	int32_t m_nChunkSizeIn;
	int32_t m_nChunkSizeOut;
	int32_t m_nCheckBWCount;
	int32_t m_nBytesIn;
	int32_t m_nBytesInSent;
	int32_t m_nBufferTimeMS;
	int32_t m_nStreamId;
	int32_t m_nMediaChannel;
	uint32_t m_nMediaStamp;
	uint32_t m_nPauseStamp;
	int32_t m_nPauseState;
	int32_t m_nServerWindow;
	int32_t m_nClientBW;
	uint8_t m_nClientBWLimitType;
	uint8_t m_bStreamActive;
	uint8_t m_bForceEncoding;
	uint8_t m_bSendCounter;
	uint8_t m_bNoTcpNoDelay;
	uint8_t m_bChunkSizeFirst;
	int32_t m_nTxnCounter;
	int32_t m_nPendingCalls;
	RTMPPendingCall *m_pPendingCalls;
	int32_t m_nInChannels;
	int32_t m_nOutChannels;
	RTMPPacket **m_ppInHeaders;
	RTMPPacket **m_ppOutHeaders;
	uint32_t *m_pInTimestamps;
	double m_dAudioCodecs;
	double m_dVideoCodecs;
	double m_dObjectEncoding;
	double m_dDuration;
	/* HTTP tunnel: posts made, the server's last polling byte, body bytes
	 * of the current answer still to come, posts not yet answered, and
	 * the tunnel id ("/" and the server's id; owned). */
	int32_t m_nHttpSeq;
	int32_t m_nHttpPollDelay;
	int32_t m_nHttpBodyLeft;
	int32_t m_nHttpUnacked;
	char *m_httpClientId;
	RTMPFlvReadState m_flvRead;
	RTMPPacket m_writePacket;
	RTMPSockBuf m_sockBuf;
	RTMPLink m_link;
	int32_t m_bInterrupted; /* RTMP_Interrupt's; atomic access only */
	int32_t m_bUseClientWrapper;
	int32_t m_nClientWrapperKind;
	int32_t m_nType3ExtTsMode;
	int32_t m_nPacketQueueMode;
	void *m_pVideoQueue;
	void *m_pAudioQueue;

	/* How long one read waits for the peer (ms). */
	int32_t m_nRecvTimeoutMS;
	/* No read waits past this moment (ms of CLOCK_MONOTONIC); 0: none. */
	int64_t m_nRecvDeadlineMS;
	/* The largest message accepted (RTMP_MAX_BODY_SIZE unless set). */
	uint32_t m_nMaxBodySize;
	/* Incoming chunk streams holding a partial message. */
	int32_t m_nInPartial;
	/* Body bytes still to come of the one partial incoming message (0 when
	 * none or several are partial): the reader has no use for fewer. */
	uint32_t m_nInMessageLeft;
	/* HTTP tunnel: RTMP data taken out of answers, at the socket buffer's
	 * start; whether the current answer's polling byte is still to come. */
	int32_t m_nHttpReady;
	int32_t m_bHttpPollPending;
	/* HTTP tunnel: the record is closing; its last posts wait for no
	 * answer. */
	int32_t m_bHttpClosing;
	/* The connection ended by a failure (a reset, a time-out, the
	 * deadline, a stop, an answer or message that cannot be followed, a
	 * stream cut inside a message or a failure status), not by the
	 * peer's close between messages or its end of the stream. Kept after
	 * the close for the FLV reader; cleared when a connection begins. */
	int32_t m_bFailed;
	/* What is left of the receive time-out for a play's next coded unit
	 * (ms; 0: all of it, -1: none). The reads of messages without one spend
	 * it over successive calls, so a server sending tag headers alone times
	 * out; the caller's time between calls is not counted. */
	int32_t m_nMediaWaitLeftMS;
	/* What judging media messages for coded units keeps between them. */
	flv_media_state m_mediaState;
} RTMP;

/* ---- record ----------------------------------------------------------- */

RTMP *RTMP_Create(void);
void RTMP_SetDefaults(RTMP *r);
int RTMP_Connected(RTMP *r);
int RTMP_TimedOut(RTMP *r);
/* The stop, the one call another thread may make on a record in use:
 * every wait of the record (connect, read, a write that waits for room,
 * the tunnel's answers) ends within RTMP_STOP_LOOK_MS on a socket, within
 * RTMP_HANDLE_STEP_MS on a stream-client handle, and fails; no new wait
 * begins. The record then only closes (RTMP_Close), sending what goes out
 * without waiting. Cleared by RTMP_SetDefaults alone. */
void RTMP_Interrupt(RTMP *r);
int RTMP_Interrupted(RTMP *r);
#define RTMP_STOP_LOOK_MS 100
#define RTMP_HANDLE_STEP_MS 500
void RTMP_Close(RTMP *r);
/* As RTMP_Close, for a connection that ends inside the library: what the
 * FLV reader already converted stays for RTMP_ReadFlv to hand out
 * (RTMP_Close frees it). */
void RTMP_CloseConnection(RTMP *r);
/* Gives the record a connected socket, as a server does after accept. */
void RTMP_AttachSocket(RTMP *r, int fd);
/* How long a read waits for the peer before it times out (ms, at least 1). */
void RTMP_SetRecvTimeout(RTMP *r, int ms);
/* From now on reads time out once ms have passed, however much arrives
 * meanwhile (a peer that trickles bytes restarts the receive time-out with
 * each one); 0 or less removes the deadline. Socket transport only. */
void RTMP_SetRecvDeadline(RTMP *r, int ms);
/* Whether the deadline set last has passed. */
int RTMP_RecvDeadlinePassed(RTMP *r);
/* The milliseconds left until the deadline (at least 1), or `otherwise`
 * when that is sooner or no deadline is set. */
int RTMP_RecvDeadlineLeft(RTMP *r, int otherwise);
/* Whether a wait may not begin or go on: the record was stopped, or its
 * deadline passed (then sb_timedout is set, a time-out). */
int RTMP_WaitRefused(RTMP *r);

/* ---- chunk stream ----------------------------------------------------- */

/* Reads one chunk into packet, which the caller passes again and again
 * (with no body of its own). When RTMPPacket_Complete says so, the packet
 * holds a whole message whose body the caller releases; until then the
 * body stays with the chunk stream and packet's is null. */
int RTMP_ReadPacket(RTMP *r, RTMPPacket *packet);
/* Sends one message in chunks. The body needs RTMP_MAX_HEADER_SIZE bytes of
 * room in front of it (RTMPPacket_Alloc gives them): the headers are
 * written over the bytes before each chunk, so the body is altered. With
 * queue set, a command is remembered until its result comes. */
int RTMP_SendPacket(RTMP *r, RTMPPacket *packet, int queue);
int RTMP_SendRawChunk(RTMP *r, RTMPRawChunk *chunk);

int RTMPPacket_Alloc(RTMPPacket *p, uint32_t size);
void RTMPPacket_Release(RTMPPacket *p);
void RTMPPacket_Clear(RTMPPacket *p);
int RTMPPacket_Complete(const RTMPPacket *p);
void RTMPPacket_Dump(const RTMPPacket *p);

int ReadN(RTMP *r, char *buffer, int n);
int WriteN(RTMP *r, const char *data, int n);
int RebackN(RTMP *r, const char *data, int n);

int RTMPSockBuf_Fill(RTMPSockBuf *sb, RTMP *r);
int RTMPSockBuf_Write(RTMPSockBuf *sb, const char *data, int n);
/* Writes all n bytes: 1 when done, 0 when the socket took nothing, -1 on
 * an error, a stop, or when no room came within the receive time-out or
 * before the deadline (logged); the connection stays open. */
int RTMPSockBuf_WriteAll(RTMP *r, const char *data, int n);
int RTMPSockBuf_Shutdown(RTMPSockBuf *sb);

uint32_t RTMP_ReadU32LE(const char *data);
char *RTMP_WriteU32LE(char *out, char *end, uint32_t value);

/* Milliseconds of a monotonic clock, wrapping at 32 bits. */
uint32_t RTMP_GetTime(void);

/* ---- HTTP tunnel (client records with RTMP_FEATURE_HTTP) --------------- */

/* Posts that may wait unanswered; the next post first takes answers in. */
#define RTMPT_MAX_UNANSWERED 16

enum RTMPTCommand { RTMPT_OPEN, RTMPT_SEND, RTMPT_IDLE, RTMPT_CLOSE };

/* Whether the record's transport is the tunnel. */
int RTMPT_Active(const RTMP *r);
/* Posts "open" and takes the tunnel id from the answer. */
int RTMPT_Open(RTMP *r);
/* One post with the bytes as its body (a single zero byte without). */
int RTMPT_Post(RTMP *r, enum RTMPTCommand command, const char *body, int len);
/* WriteN through the tunnel: one "send" post. */
int RTMPT_Write(RTMP *r, const char *data, int n);
/* Until RTMP data is ready at the socket buffer's start (m_nHttpReady),
 * posting "idle" whenever no post is unanswered: 1 when there is, 0 at the
 * receive time-out (sb_timedout set), -1 when the connection ended or the
 * server answered wrongly (the connection is then closed). */
int RTMPT_WaitForData(RTMP *r);
/* Posts "close" when a tunnel is open, and forgets its id. The answers
 * still owed are taken for RTMPT_CLOSE_ANSWER_WAIT_MS at most: a server
 * that answers later does not hold the close up. */
int RTMPT_Close(RTMP *r);
#define RTMPT_CLOSE_ANSWER_WAIT_MS 1000

/* ---- handshake and control messages ----------------------------------- */

int RTMP_ServerHandshake(RTMP *r);
int HandShake(RTMP *r);

void HandleChangeChunkSize(RTMP *r, const RTMPPacket *packet);
void HandleCtrl(RTMP *r, const RTMPPacket *packet);
void HandleServerBW(RTMP *r, const RTMPPacket *packet);
void HandleClientBW(RTMP *r, const RTMPPacket *packet);

int RTMP_SendCtrl(RTMP *r, short type, unsigned int value, unsigned int value2);
int RTMP_SendWindowAckSize(RTMP *r);
int RTMP_SendPeerBandwidth(RTMP *r);

/* Commands the record sends of its own accord (client side). */
int RTMP_SendPause(RTMP *r, int pause, int ms);
int RTMP_SendDeleteStream(RTMP *r, double stream_id);
int RTMP_SendFCUnpublish(RTMP *r);

/* ---- client side ------------------------------------------------------ */

struct sockaddr_in;

int RTMP_ParseURL(const char *url, int *protocol, AMFText *host,
		  unsigned int *port, AMFText *playpath, AMFText *app);
/* An owned, zero-terminated copy in out (free its value). */
void RTMP_NormalisePlaypath(const AMFText *in, AMFText *out);
/* The URL, then blank-separated key=value options; url is altered and
 * must outlive the record's use of it. */
int RTMP_ConfigureFromURL(RTMP *r, char *url);
void RTMP_SetupStream(RTMP *r, int protocol, AMFText *host, unsigned int port,
		      AMFText *sockshost, AMFText *playpath, AMFText *tcUrl,
		      AMFText *swfUrl, AMFText *pageUrl, AMFText *app,
		      AMFText *auth, AMFText *swfSHA256Hash, uint32_t swfSize,
		      AMFText *flashVer, AMFText *subscribepath,
		      AMFText *usherToken, int dStart, int dStop,
		      int bLiveStream, long timeout);
int RTMP_SetOpt(RTMP *r, const AMFText *opt, AMFText *arg);
void RTMP_OptUsage(void);
void RTMP_EnablePublish(RTMP *r);
void RTMP_SetBufferTime(RTMP *r, int ms);
int RTMP_SendBufferTime(RTMP *r);
double RTMP_Duration(RTMP *r);
int RTMP_Version(void);

/* Connecting is given the link time-out (m_link.timeout, seconds; none
 * when 0) once, from RTMP_Connect0 to the stream's start in
 * RTMP_ConnectStream: a server that trickles its bytes or answers, or sends
 * control messages without end, fails the connect then, whatever it does
 * meanwhile. The deadline is gone once the stream has started (writes then
 * wait at most the receive time-out for room). */
int RTMP_ConnectClient(RTMP *r, RTMPPacket *cp);
int RTMP_Connect0(RTMP *r, struct sockaddr_in *service);
int RTMP_Connect1(RTMP *r, RTMPPacket *cp);
int RTMP_ConnectStream(RTMP *r, int seek_ms);
int RTMP_RestartStream(RTMP *r, int seek_ms);
int RTMP_CloseStream(RTMP *r);
/* 0 none, 1 media (or metadata), 2 end of stream. Unless paused, a
 * message that carries a coded unit must come within the receive time-out,
 * spent by the reads since the last one over successive calls, however
 * busy the server keeps the connection otherwise, with tag headers alone
 * or sequence headers included: then 0 with RTMP_TimedOut set. */
int RTMP_NextMediaPacket(RTMP *r, RTMPPacket *packet);
int RTMP_ClientPacket(RTMP *r, RTMPPacket *packet);
/* FLV bytes; 0 once the stream has ended (the server's end-of-stream
 * status, or its close between messages); -1 after an error (a reset, the
 * receive time-out, a stop, an answer or message that cannot be followed,
 * a stream cut inside a message, a resumed stream that ends before its
 * resume frame). What was converted before either is handed out first. */
int RTMP_ReadFlv(RTMP *r, char *buf, int size);
/* Continues an FLV file that ends with a key frame (type 8 or 9, at ts ms,
 * with this body) and holds the metadata meta (may be none): play is asked
 * to start at ts (the link's seekTime, which the caller may move earlier
 * for a server that starts a seek at the first key frame after the
 * position, as nginx does), and RTMP_ReadFlv writes no file header and
 * leaves out what the file has, up to and with that frame; metadata equal
 * to meta is left out too, metadata that changed is kept. Reading fails
 * (-1) when the frame that comes at ts differs, when the stream goes past
 * ts without it (the file would have a gap), or after more than 50 earlier
 * frames. The bodies are copied. 1, or 0 for a bad frame or no memory. */
int RTMP_SetResume(RTMP *r, uint32_t ts, uint8_t frame_type, const char *frame,
		   uint32_t frame_size, const char *meta, uint32_t meta_size);
/* FLV input consumed, 0 when too short, -1 when a send failed or the
 * record was stopped. */
int RTMP_Write(RTMP *r, const char *buf, int size);
int RTMP_PauseStream(RTMP *r, int pause);
int RTMP_TogglePause(RTMP *r);
int RTMP_SendSeekTo(RTMP *r, int ms);
void RTMP_DropPendingCall(RTMP *r, int index, int free_name);
int HandleInvoke(RTMP *r, const char *body, unsigned int size);
int HandleMetadata(RTMP *r, const char *body, unsigned int size);
void DumpMetaData(const AMFPropList *list);
void DecodeSecureToken(RTMP *r, AMFText *text);

void RTMP_TlsInit(void);
void *RTMP_TlsNewServerContext(const char *cert, const char *key);
void RTMP_TlsFreeServerContext(void *ctx);
int RTMP_TlsAccept(RTMP *r, void *ctx);

#ifdef __cplusplus
}
#endif
