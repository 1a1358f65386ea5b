/*
 * FLV video tag bodies (AVC framing: a configuration record, or NAL units
 * behind length fields) to Annex-B units for FFmpeg's H.264 decoder. Key
 * frames that do not carry their parameter sets get the stored ones in
 * front. One converter per decode run; its output buffer is reused.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANNEXB_INITIAL_BUFFER 256000
#define ANNEXB_MAX_PARAM_SETS 10

#define ANNEXB_NOTHING 0
#define ANNEXB_CONFIG 1
#define ANNEXB_UNIT 2

struct annexb_param_set {
	uint8_t *bytes;
	size_t length;
};

struct annexb_param_list {
	struct annexb_param_set entries[ANNEXB_MAX_PARAM_SETS];
	int count;
	size_t total; /* bytes of all entries */
};

struct annexb_converter {
	uint8_t *buffer;
	size_t capacity;
	int nal_length_size; /* 3 or 4 */
	int frame_type;      /* upper 4 bits of the tag's first byte */
	bool seen_key_frame;
	int64_t key_frames;
	int64_t frames_since_key;
	int64_t frame_index;
	struct annexb_param_list sps, pps;
};

struct annexb_unit {
	const uint8_t *data; /* into the converter's buffer */
	size_t size;
	bool is_key_frame;
	int64_t key_frames;
	int64_t frames_since_key;
	int64_t frame_index;
	/* signed 24-bit, as FLV defines it */
	int32_t composition_time;
	bool is_hevc;
};

struct annexb_converter *annexb_converter_new(void);
void annexb_converter_free(struct annexb_converter *c);
/* ANNEXB_NOTHING (nothing to decode), ANNEXB_CONFIG (a configuration record
 * was taken) or ANNEXB_UNIT (unit is ready until the next call). */
int annexb_convert_tag(struct annexb_converter *c, const uint8_t *body,
		       size_t size, struct annexb_unit *unit);
/* A configuration record in the AVC layout; stops at the first entry that
 * does not fit, keeping what was read. */
void annexb_parse_config(struct annexb_converter *c, const uint8_t *record,
			 size_t size);

#ifdef __cplusplus
}
#endif
