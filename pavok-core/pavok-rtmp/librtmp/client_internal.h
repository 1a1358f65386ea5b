/*
 * What the files of the library's client side share, and no one else:
 * the command senders that the dispatch of the server's answers calls,
 * the link deadline that connecting arms and starting a stream ends, and
 * small text helpers.
 */
#pragma once

#include <stddef.h>

#include "rtmp.h"

/* A constant AMF text named av_<name> holding "<name>". */
#define SAVC(name) static const AMFText av_##name = AMF_TEXT(#name)

/* dispatch.c: "@setDataFrame", the publisher's metadata command that a
 * server relays in front of "onMetaData". */
extern const AMFText av_setDataFrame;

/* url.c: the text from s of n bytes, owned and zero-terminated; the value
 * of a hex digit, or -1. */
char *dup_text(const char *s, size_t n);
int hex_value(int c);

/* connect.c: the link time-out as the record's deadline, from now. */
void arm_link_deadline(RTMP *r);

/* commands.c: each 1 when sent. With queue set, the call waits in the
 * pending calls for its result. */
int SendConnectPacket(RTMP *r, RTMPPacket *cp);
int send_simple(RTMP *r, const AMFText *name, int header, int queue,
		const AMFText *arg);
int SendCreateStream(RTMP *r);
int SendPublish(RTMP *r);
int SendPlaylist(RTMP *r);
int SendPlay(RTMP *r);
int SendCheckBW(RTMP *r);
int SendCheckBWResult(RTMP *r, double txn);
int SendPong(RTMP *r, double txn);
int SendSecureTokenResponse(RTMP *r, const AMFText *resp);
/* Forgets the first pending call of that name. */
void drop_pending_named(RTMP *r, const AMFText *name);
