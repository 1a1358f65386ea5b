/*
 * VentrelClient: shared-memory channels between a host process and games.
 *
 * The host loads the library, calls VQD_manager for the table of
 * operations, connects channels to games by name and sends packages (host
 * records of the protocol's meta "VQDPkg", which begin with VQDPkgHead);
 * every package that arrives on a channel is handed to that channel's
 * callback on the library's dispatcher thread, valid only during the call.
 * Every result is a small integer, 0 meaning success.
 */
#ifndef VENTREL_CLIENT_H
#define VENTREL_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first eight fields of every package record. */
typedef struct VQDPkgHead {
    int32_t version;    /* written on send: the channel's version */
    int32_t reserved;   /* not touched */
    int32_t cmdId;      /* 102: awaits a reply; 103: a reply */
    int32_t srcId;      /* written on send: the client's process id */
    int32_t dstId;      /* written on send: the channel's peer id */
    int32_t seq;        /* written on send: the package's sequence number */
    int32_t ackSeq;     /* sequence number answered, 0 for none */
    uint32_t timestamp; /* written on send: milliseconds since system start */
} VQDPkgHead;

/* Names one channel: peerId is chosen by the host, inRingId is written by
 * connect. */
typedef struct VQDChannelAddress {
    int32_t peerId;
    int32_t inRingId;
} VQDChannelAddress;

/* Receives each package of a channel; its result is not used. */
typedef int (*VQDPackageCallback)(void* package);

/* The operation table. Eight pointer-sized words: the table's size in
 * bytes, 0, then the operations in this order. */
typedef struct VQDManagerTable {
    uintptr_t size;
    uintptr_t zero;
    /* 0 connected; 1 the game refused or did not answer; 2 any other
     * failure; 3 the name is null, empty or longer than 31 characters. */
    int (*connect)(const char* name, VQDPackageCallback callback, VQDChannelAddress* address,
                   int32_t* outVersion);
    /* connect with the name "OLD_CLIENT_NAME". */
    int (*connectDefault)(VQDPackageCallback callback, VQDChannelAddress* address,
                          int32_t* outVersion);
    void* unused5;
    int (*nothing)(void);
    /* 0 sent; 1 null package or address, no such channel, or not sent. */
    int (*send)(void* package, const VQDChannelAddress* address, int32_t* outSeq,
                uint32_t timeoutMs);
    void* unused8;
} VQDManagerTable;

/* 0 success (the one table of this process stored through out); 1 out of
 * memory; 2 the protocol description or settings could not be loaded; 3
 * the manager could not be started, or out is null. destroy ends the
 * instance when given its table (not from a package callback). */
typedef int (*VQDManagerFunc)(VQDManagerTable** out);
typedef void (*VQDDestroyFunc)(VQDManagerTable* table);

int VQD_manager(VQDManagerTable** out);
void destroy(VQDManagerTable* table);

#ifdef __cplusplus
}
#endif

#endif
