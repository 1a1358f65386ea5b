/*
 * The mirror stream's packet layouts: the 128-byte header, the codec
 * packet's SPS and PPS, and the video payload's length-prefixed NAL units.
 * Everything here checks lengths against the bytes it is given.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIRROR_HEADER_SIZE 128

enum mirror_packet_type {
	MIRROR_PACKET_VIDEO = 0,
	MIRROR_PACKET_CODEC = 1,
};

typedef struct mirror_header {
	uint32_t payload_size;
	uint8_t type; /* low byte of the 16-bit field at 4 */
	uint64_t pts; /* microseconds, from the NTP-form timestamp */
	float width_source, height_source, width, height;
} mirror_header_t;

void mirror_header_parse(const uint8_t header[MIRROR_HEADER_SIZE],
			 mirror_header_t *out);

/* The first SPS and PPS of a codec packet, pointing into it. */
typedef struct mirror_codec {
	const uint8_t *sps;
	uint16_t sps_len;
	const uint8_t *pps;
	uint16_t pps_len;
} mirror_codec_t;

/* 0, or -1 when the payload is shorter than the lengths it declares. */
int mirror_codec_parse(const uint8_t *payload, size_t size,
		       mirror_codec_t *out);

/*
 * Turns length-prefixed NAL units into Annex-B in place. 0 when the lengths
 * tile the payload exactly, each unit at least one byte; -1 otherwise (the
 * payload is then partly converted and must be dropped).
 */
int mirror_payload_to_annexb(uint8_t *payload, size_t size);

#ifdef __cplusplus
}
#endif
