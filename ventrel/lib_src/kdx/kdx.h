/*
 * KDX: the data-representation library of the game-data channel.
 *
 * A protocol is described once in a binary metalib that lists metas (record
 * types: structs and unions) and their entries (fields). The library turns a
 * host record laid out as a meta prescribes into its compact network form
 * (pack) and back (unpack), honouring a protocol version cut-off so that
 * peers of different versions understand each other.
 *
 * Every function returns 0 or a negative code of the form 0x820104xx; the
 * text of the last failure of the calling thread explains it.
 */
#ifndef KDX_H
#define KDX_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Codes are 32-bit words with the top bit set, so they read as negative. */
#define KDX_CODE(x) ((int)(int32_t)(uint32_t)(x))

#define KDX_ERR_VERSION KDX_CODE(0x82010401u)     /* version not allowed */
#define KDX_ERR_NET_SHORT KDX_CODE(0x82010402u)   /* net buffer, wire length */
#define KDX_ERR_REFER KDX_CODE(0x82010403u)       /* refer value out of range */
#define KDX_ERR_TOO_COMPLEX KDX_CODE(0x82010404u) /* more than 32 levels */
#define KDX_ERR_STRING KDX_CODE(0x82010406u)      /* string terminator/room */
#define KDX_ERR_HOST_SHORT KDX_CODE(0x82010407u)  /* host record, default */
#define KDX_ERR_NO_MEMORY KDX_CODE(0x82010409u)
#define KDX_ERR_CHECKSUM KDX_CODE(0x82010414u)
#define KDX_ERR_FILE_SIZE KDX_CODE(0x82010447u) /* size, offsets, counts */
#define KDX_ERR_OPEN KDX_CODE(0x82010448u)
#define KDX_ERR_MAGIC KDX_CODE(0x82010459u) /* magic or build version */
#define KDX_ERR_ARGS KDX_CODE(0x82010468u)
#define KDX_ERR_WORD_SIZE KDX_CODE(0x8201046eu)
#define KDX_ERR_INDICATOR KDX_CODE(0x82010470u) /* version indicator */
#define KDX_ERR_OVERFLOW KDX_CODE(0x82010479u)  /* length above its field */

/* Entry kinds; a meta of kind KDX_TYPE_UNION is a union, any other a
 * struct; entry kinds other than these are scalars. */
#define KDX_TYPE_UNION 0
#define KDX_TYPE_STRUCT 1
#define KDX_TYPE_STRING 21
#define KDX_TYPE_WSTRING 22

/* Entry flags. */
#define KDX_FLAG_NOT_PACKED 0x2
#define KDX_FLAG_POINTER 0x4

/* Largest nesting of metas a pack or unpack follows (the outer one
 * included). */
#define KDX_MAX_LEVELS 32

/* Size of the per-thread error text, terminator included. */
#define KDX_ERROR_TEXT_SIZE 1024

/* The loaded file, used in place; metas and entries point into it. */
typedef struct KDXMetaLib KDXMetaLib;
typedef struct KDXMeta KDXMeta;
typedef struct KDXEntry KDXEntry;

/* A buffer: on return iBuff holds the bytes used. */
typedef struct KDXData {
	char *pszBuff;
	uint32_t iBuff;
} KDXData;

int kdx_load_metalib(KDXMetaLib **out, const char *path);
int kdx_load_metalib_file(KDXMetaLib **out, FILE *fp);
void kdx_free_metalib(KDXMetaLib **lib);

const KDXMeta *kdx_get_meta_by_name(const KDXMetaLib *lib, const char *name);
const char *kdx_get_meta_name(const KDXMeta *meta);
const char *kdx_get_entry_name(const KDXEntry *entry);
int kdx_get_meta_host_size(const KDXMeta *meta);

int kdx_net_pack(const KDXMeta *meta, KDXData *net, KDXData *host, int version);
int kdx_net_unpack(const KDXMeta *meta, KDXData *host, KDXData *net,
		   int version, int keep);

/* Text of the calling thread's last pack or unpack failure (empty after a
 * success), or of a kdx_load_metalib that could not open its file (a missing
 * file, or one that is not a regular file: FIFOs, devices and folders are
 * refused without waiting); valid until that thread's next pack, unpack or
 * load. */
const char *kdx_get_error_text(void);
/* Code of the calling thread's last failed meta lookup, 0 when the last
 * lookup met a sound header. */
int kdx_get_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
