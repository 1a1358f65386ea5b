/* Layout of the metalib file and helpers shared by the loader and the
 * packer. All multi-byte fields of the file are little-endian; offsets are
 * relative to the start of the data area. */
#ifndef KDX_INTERNAL_H
#define KDX_INTERNAL_H

#include "kdx.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

/* File header. */
#define KDX_HDR_MAGIC 0        /* int16 */
#define KDX_HDR_BUILD 2        /* int16 */
#define KDX_HDR_WORD_BITS 4    /* int32 */
#define KDX_HDR_SIZE 8         /* int32 */
#define KDX_HDR_INDEX_COUNT 44 /* int32 */
#define KDX_HDR_INDEX_OFF 84   /* int32 */
#define KDX_DATA_START 276

#define KDX_MAGIC 726
#define KDX_BUILD 11
#define KDX_WORD_BITS 32

#define KDX_INDEX_ENTRY_SIZE 8

/* Meta head. */
#define KDX_META_BASE_VER 8
#define KDX_META_CUR_VER 12
#define KDX_META_KIND 16
#define KDX_META_HOST_SIZE 28
#define KDX_META_CUSTOM_HOST_SIZE 32
#define KDX_META_ENTRY_COUNT 44
#define KDX_META_SELF_OFF 60
#define KDX_META_VI_MIN_VER 88
#define KDX_META_SIZE_NET_OFF 92
#define KDX_META_SIZE_WIDTH 100
#define KDX_META_SIZE_PLACE 104
#define KDX_META_VI_NET_OFF 108
#define KDX_META_VI_HOST_OFF 112
#define KDX_META_VI_WIDTH 116
#define KDX_META_NAME_OFF 132
#define KDX_META_HEAD_SIZE 184

/* Entry. */
#define KDX_ENTRY_VERSION 4
#define KDX_ENTRY_KIND 8
#define KDX_ENTRY_NAME_OFF 12
#define KDX_ENTRY_INDIRECT_SIZE 20
#define KDX_ENTRY_HOST_UNIT 24
#define KDX_ENTRY_NET_UNIT 28
#define KDX_ENTRY_CUSTOM_SIZE 32
#define KDX_ENTRY_COUNT 36
#define KDX_ENTRY_NET_OFF 40
#define KDX_ENTRY_HOST_OFF 44
#define KDX_ENTRY_FLAGS 68 /* int16 */
#define KDX_ENTRY_SIZE_NET_OFF 72
#define KDX_ENTRY_SIZE_WIDTH 80
#define KDX_ENTRY_SIZE_PLACE 84
#define KDX_ENTRY_REFER_WIDTH 88
#define KDX_ENTRY_REFER_OFF 92
#define KDX_ENTRY_SELECT_WIDTH 100
#define KDX_ENTRY_SELECT_OFF 104
#define KDX_ENTRY_META_OFF 120
#define KDX_ENTRY_MAX_SELECT 124
#define KDX_ENTRY_MIN_SELECT 128
#define KDX_ENTRY_DEFAULT_LEN 140
#define KDX_ENTRY_DEFAULT_OFF 152
#define KDX_ENTRY_OFF_IN_META 164
#define KDX_ENTRY_SIZE 180

/* A size field place of -1 puts the field inside the record. */
#define KDX_SIZE_INSIDE (-1)
#define KDX_NO_DEFAULT (-1)

static inline int32_t kdx_rd32(const void *p, size_t off)
{
	const uint8_t *b = (const uint8_t *)p + off;
	return (int32_t)((uint32_t)b[0] | (uint32_t)b[1] << 8 |
			 (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
}

static inline int16_t kdx_rd16(const void *p, size_t off)
{
	const uint8_t *b = (const uint8_t *)p + off;
	return (int16_t)((uint16_t)b[0] | (uint16_t)b[1] << 8);
}

static inline int kdx_width_valid(int32_t w)
{
	return w == 0 || w == 1 || w == 2 || w == 4 || w == 8;
}

/* Start of the data area of the metalib that holds a validated meta. */
static inline const uint8_t *kdx_meta_data(const KDXMeta *meta)
{
	return (const uint8_t *)meta - kdx_rd32(meta, KDX_META_SELF_OFF);
}

static inline const uint8_t *kdx_meta_entry(const KDXMeta *meta, int32_t i)
{
	return (const uint8_t *)meta + KDX_META_HEAD_SIZE +
	       (size_t)i * KDX_ENTRY_SIZE;
}

/* Per-thread error text. */
void kdx_error_clear(void);
void kdx_error_append(const char *fmt, ...)
	__attribute__((format(printf, 1, 2)));
void kdx_error_vappend(const char *fmt, va_list ap);

#endif
