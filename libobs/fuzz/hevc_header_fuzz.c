/*
 * The core's HEVC helpers on arbitrary bytes: the parameter-set parser
 * behind obs_parse_hevc_header (the input as it is, and behind a start code
 * so that data not starting with one also reaches the parser), the
 * parameter-set extraction and the packet conversion.
 */
#include <obs.h>
#include <obs-hevc.h>
#include <util/base.h>
#include <util/bmem.h>

#include <stdarg.h>
#include <string.h>

static void quiet(int level, const char *format, va_list args, void *param)
{
	(void)level;
	(void)format;
	(void)args;
	(void)param;
}

static void parse_header(const uint8_t *data, size_t size)
{
	uint8_t *header = NULL, *sets = NULL;
	size_t sets_size = 0;

	if (obs_parse_hevc_header(&header, data, size, &sets, &sets_size))
		bfree(header);
	bfree(sets);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int initialised;
	if (!initialised) {
		base_set_log_handler(quiet, NULL);
		initialised = 1;
	}

	uint8_t *framed = bmalloc(size + 4);
	memcpy(framed, "\0\0\0\1", 4);
	if (size)
		memcpy(framed + 4, data, size);

	parse_header(data, size);
	parse_header(framed, size + 4);

	uint8_t *pic = NULL, *hdr = NULL, *sei = NULL;
	size_t pic_size = 0, hdr_size = 0, sei_size = 0;
	obs_extract_hevc_headers(framed, size + 4, &pic, &pic_size, &hdr,
				 &hdr_size, &sei, &sei_size);
	bfree(pic);
	bfree(hdr);
	bfree(sei);

	(void)obs_hevc_keyframe(framed, size + 4);

	struct encoder_packet src = {.data = framed, .size = size + 4};
	struct encoder_packet out;
	obs_parse_hevc_packet(&out, &src);
	obs_encoder_packet_release(&out);

	bfree(framed);
	return 0;
}
