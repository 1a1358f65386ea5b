/*
 * Fuzz target for the mirror packet layouts. The input is read as a run of
 * packets: a 128-byte header, then its payload (cut to what remains).
 * Codec payloads are parsed, video payloads turned into Annex-B; what the
 * parsers accept must lie inside the payload, and a converted payload must
 * be a run of start codes and units that tiles it.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mirror_payload.h"

static void must(int condition)
{
	if (!condition)
		abort();
}

static void check_codec(const uint8_t *p, size_t n)
{
	mirror_codec_t codec;
	if (mirror_codec_parse(p, n, &codec) != 0)
		return;
	must(codec.sps_len > 0 && codec.pps_len > 0);
	must(codec.sps >= p && codec.sps + codec.sps_len <= p + n);
	must(codec.pps >= p && codec.pps + codec.pps_len <= p + n);
}

static void check_video(const uint8_t *p, size_t n)
{
	uint8_t *copy = malloc(n ? n : 1);
	must(copy != NULL);
	memcpy(copy, p, n);
	if (mirror_payload_to_annexb(copy, n) == 0) {
		size_t off = 0;
		while (off < n) {
			size_t len = (size_t)p[off] << 24 |
				     (size_t)p[off + 1] << 16 |
				     (size_t)p[off + 2] << 8 | p[off + 3];
			must(copy[off] == 0 && copy[off + 1] == 0 &&
			     copy[off + 2] == 0 && copy[off + 3] == 1);
			must(len > 0 && off + 4 + len <= n);
			must(memcmp(copy + off + 4, p + off + 4, len) == 0);
			off += 4 + len;
		}
		must(off == n);
	}
	free(copy);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	while (size >= MIRROR_HEADER_SIZE) {
		mirror_header_t h;
		mirror_header_parse(data, &h);
		data += MIRROR_HEADER_SIZE;
		size -= MIRROR_HEADER_SIZE;
		size_t n = h.payload_size < size ? h.payload_size : size;
		if (h.type == MIRROR_PACKET_CODEC)
			check_codec(data, n);
		else if (h.type == MIRROR_PACKET_VIDEO)
			check_video(data, n);
		data += n;
		size -= n;
	}
	return 0;
}
