/*
 * Reads fixed-width values by shifting bytes together, so the result does not depend on the host's
 * byte order. For bytes 01 02 03 04, read_le32 gives 0x04030201 and read_be32 gives 0x01020304.
 * read_le64 takes its low half at offset and its high half at offset + 4.
 */
#include "byteutils.h"

#include <string.h>

uint16_t read_le16(const uint8_t *buf, int offset)
{
	const uint8_t *p = buf + offset;
	return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t read_le32(const uint8_t *buf, int offset)
{
	const uint8_t *p = buf + offset;
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
	       ((uint32_t)p[3] << 24);
}

uint64_t read_le64(const uint8_t *buf, int offset)
{
	return (uint64_t)read_le32(buf, offset) |
	       ((uint64_t)read_le32(buf, offset + 4) << 32);
}

float read_le_float(const uint8_t *buf, int offset)
{
	uint32_t bits = read_le32(buf, offset);
	float value;
	/* memcpy moves the 32 bits into a float unchanged. */
	memcpy(&value, &bits, sizeof(value));
	return value;
}

uint32_t read_be32(const uint8_t *buf, int offset)
{
	const uint8_t *p = buf + offset;
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) |
	       ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
