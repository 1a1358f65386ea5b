/*
 * The generated AAC-ELD frames for the python phone, and their sound.
 *   airplay_eld_tool frames N OUT   N frames, each as a 2-byte big-endian
 *                                   length and the frame
 *   airplay_eld_tool decode IN OUT  the frames of IN (same layout) decoded
 *                                   in order, as 16-bit PCM (-1 ... for a
 *                                   frame that does not decode: exit 1)
 */
#include "aac_eld_decoder.h"
#include "eld_frames.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int write_frames(unsigned count, const char *path)
{
	FILE *out = fopen(path, "wb");
	if (!out)
		return 1;
	for (unsigned i = 0; i < count; i++) {
		uint8_t frame[128];
		size_t n = eld_frame_write(frame, sizeof(frame), i);
		uint8_t len[2] = {(uint8_t)(n >> 8), (uint8_t)n};
		fwrite(len, 1, 2, out);
		fwrite(frame, 1, n, out);
	}
	return fclose(out) != 0;
}

static int decode_frames(const char *in_path, const char *out_path)
{
	FILE *in = fopen(in_path, "rb"), *out = fopen(out_path, "wb");
	raop_logger_t *logger = raop_logger_init();
	aac_eld_decoder_t *d = aac_eld_decoder_create(logger);
	int rc = !in || !out || !aac_eld_decoder_is_open(d);
	uint8_t len[2], frame[65536];
	int16_t pcm[AAC_ELD_FRAME_BYTES / 2];

	while (!rc && fread(len, 1, 2, in) == 2) {
		size_t n = (size_t)len[0] << 8 | len[1];
		if (fread(frame, 1, n, in) != n ||
		    aac_decode_frame(d, frame, (int)n, pcm, sizeof(pcm)) != 0)
			rc = 1;
		else
			fwrite(pcm, 1, sizeof(pcm), out);
	}
	aac_eld_decoder_free(d);
	raop_logger_destroy(logger);
	if (in)
		fclose(in);
	if (out && fclose(out) != 0)
		rc = 1;
	return rc;
}

int main(int argc, char **argv)
{
	if (argc == 4 && !strcmp(argv[1], "frames"))
		return write_frames((unsigned)atoi(argv[2]), argv[3]);
	if (argc == 4 && !strcmp(argv[1], "decode"))
		return decode_frames(argv[2], argv[3]);
	fprintf(stderr, "usage: %s frames N OUT | decode IN OUT\n", argv[0]);
	return 2;
}
