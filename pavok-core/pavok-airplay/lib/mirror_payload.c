/*
 * Reads the mirror stream's fixed header, finds the first SPS and PPS in a codec packet, and
 * rewrites a video payload's 4-byte unit lengths as start codes.
 */
#include "mirror_payload.h"

#include "byteutils.h"
#include "timeutils.h"

void mirror_header_parse(const uint8_t header[MIRROR_HEADER_SIZE],
			 mirror_header_t *out)
{
	/* The header is a fixed 128 bytes and all offsets lie inside it, so no bounds check is needed;
	   fields are little-endian. */
	out->payload_size = read_le32(header, 0);
	out->type = (uint8_t)(read_le16(header, 4) & 0xff);
	out->pts = mirror_timestamp_to_us(read_le64(header, 8));
	out->width_source = read_le_float(header, 40);
	out->height_source = read_le_float(header, 44);
	out->width = read_le_float(header, 56);
	out->height = read_le_float(header, 60);
}

static uint16_t be16(const uint8_t *p)
{
	return (uint16_t)(p[0] << 8 | p[1]);
}

int mirror_codec_parse(const uint8_t *payload, size_t size, mirror_codec_t *out)
{
	if (size < 8)
		return -1;
	size_t sps_len = be16(payload + 6);
	/* SPS, the PPS count, the PPS length */
	if (sps_len == 0 || size < 8 + sps_len + 3)
		return -1;
	/* Example: sps_len 20 puts the PPS length at bytes 29–30 and the PPS at 31. The check above
	   keeps size - (11 + sps_len) from wrapping. */
	size_t pps_len = be16(payload + 9 + sps_len);
	if (pps_len == 0 || size - (11 + sps_len) < pps_len)
		return -1;
	out->sps = payload + 8;
	out->sps_len = (uint16_t)sps_len;
	out->pps = payload + 11 + sps_len;
	out->pps_len = (uint16_t)pps_len;
	return 0;
}

int mirror_payload_to_annexb(uint8_t *payload, size_t size)
{
	size_t offset = 0;

	/* The smallest valid payload is one 4-byte length and one unit byte. */
	if (size < 5)
		return -1;
	while (offset < size) {
		if (size - offset < 4)
			return -1;
		size_t len = read_be32(payload, (int)offset);
		if (len == 0 || len > size - offset - 4)
			return -1;
		/* A start code is the same 4 bytes long as the length it replaces, so the conversion works
		   in place. */
		payload[offset] = 0;
		payload[offset + 1] = 0;
		payload[offset + 2] = 0;
		payload[offset + 3] = 1;
		offset += 4 + len;
	}
	return 0;
}
