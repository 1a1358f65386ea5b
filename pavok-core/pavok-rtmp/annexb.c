/*
 * Turns FLV video tag bodies into Annex-B units. annexb_convert_tag reads the codec and frame
 * type. It hands sequence headers to annexb_parse_config, which stores copies of the SPS and PPS
 * and the size of the NAL length fields. It rewrites NALU tags into the converter's reused buffer,
 * with a 4-byte start code before each unit. The buffer keeps room in front for the stored
 * parameter sets, so a key frame that lacks them gets them copied ahead without moving its units.
 * Counters of key frames and frame positions live in the converter and are copied into each unit
 * returned.
 */
#include "annexb.h"

#include <stdlib.h>
#include <string.h>

/* The codec id sits in the low 4 bits of a tag's first byte and the frame type in the high 4; the
   second byte is the packet type. */
#define FLV_CODEC_AVC 7
#define FLV_CODEC_HEVC 12
#define FLV_KEY_FRAME 1
#define AVC_PACKET_SEQUENCE_HEADER 0
#define AVC_PACKET_NALU 1
/* frame type and codec, packet type, composition time */
#define AVC_TAG_HEADER 5

/* Written before every unit and before every stored parameter set put in front of a key frame. */
static const uint8_t start_code[4] = {0, 0, 0, 1};

struct annexb_converter *annexb_converter_new(void)
{
	struct annexb_converter *c = calloc(1, sizeof(*c));
	if (!c)
		return NULL;
	c->buffer = malloc(ANNEXB_INITIAL_BUFFER);
	if (!c->buffer) {
		free(c);
		return NULL;
	}
	c->capacity = ANNEXB_INITIAL_BUFFER;
	c->nal_length_size = 4;
	/* Starting at -1 makes the first key frame count as 0: key_frames++ and frame_index++ both
	   give 0. */
	c->key_frames = -1;
	c->frames_since_key = -1;
	c->frame_index = -1;
	return c;
}

static void param_list_clear(struct annexb_param_list *l)
{
	for (int i = 0; i < l->count; i++)
		free(l->entries[i].bytes);
	/* Zeroing resets count and total, so reserve's room for parameter sets drops to nothing. */
	memset(l, 0, sizeof(*l));
}

void annexb_converter_free(struct annexb_converter *c)
{
	if (!c)
		return;
	param_list_clear(&c->sps);
	param_list_clear(&c->pps);
	free(c->buffer);
	free(c);
}

static void param_list_add(struct annexb_param_list *l, const uint8_t *bytes,
			   size_t length)
{
	/* Sets past ANNEXB_MAX_PARAM_SETS, or ones whose copy cannot be allocated, are dropped without
	   notice; total only counts stored bytes, so the room reserved in front matches exactly. */
	if (l->count >= ANNEXB_MAX_PARAM_SETS)
		return;
	uint8_t *copy = malloc(length);
	if (!copy)
		return;
	memcpy(copy, bytes, length);
	l->entries[l->count].bytes = copy;
	l->entries[l->count].length = length;
	l->count++;
	l->total += length;
}

static size_t read_be(const uint8_t *p, int n)
{
	size_t v = 0;
	for (int i = 0; i < n; i++)
		v = (v << 8) | p[i];
	return v;
}

/* Entries of one parameter-set array: false when one does not fit. */
static bool parse_param_sets(struct annexb_param_list *l, int nal_type,
			     const uint8_t *record, size_t size, size_t *pos,
			     int count)
{
	for (int i = 0; i < count; i++) {
		/* pos never passes size here, so the subtraction cannot wrap. */
		if (size - *pos < 2)
			return false;
		size_t len = read_be(record + *pos, 2);
		*pos += 2;
		if (size - *pos < len)
			return false;
		/* Only entries of the expected NAL type are kept (7 for SPS, 8 for PPS); zero-length
		   entries are skipped but still consumed. */
		if (len > 0 && (record[*pos] & 0x1f) == nal_type)
			param_list_add(l, record + *pos, len);
		*pos += len;
	}
	return true;
}

void annexb_parse_config(struct annexb_converter *c, const uint8_t *record,
			 size_t size)
{
	param_list_clear(&c->sps);
	param_list_clear(&c->pps);
	if (size < 6)
		return;
	/* The low two bits of byte 4 hold the length size minus one: 3 gives 4 and 2 gives 3; sizes 1
	   and 2 fall back to 4. */
	c->nal_length_size = (record[4] & 3) + 1;
	if (c->nal_length_size != 3 && c->nal_length_size != 4)
		c->nal_length_size = 4;

	size_t pos = 6;
	/* The SPS count is the low 5 bits of byte 5; the PPS count is a full byte after the SPS array.
	   If the SPS array is cut short, no PPS is read. */
	if (!parse_param_sets(&c->sps, 7, record, size, &pos, record[5] & 0x1f))
		return;
	if (size - pos < 1)
		return;
	int pps_count = record[pos++];
	parse_param_sets(&c->pps, 8, record, size, &pos, pps_count);
}

static bool reserve(struct annexb_converter *c, size_t need)
{
	if (need <= c->capacity)
		return true;
	/* The old contents are not carried over, so callers reserve before they write anything. */
	uint8_t *grown = malloc(need);
	if (!grown)
		return false;
	free(c->buffer);
	c->buffer = grown;
	c->capacity = need;
	return true;
}

/* Writes nothing when the bytes would pass the buffer's end. */
static size_t bounded_copy(struct annexb_converter *c, size_t at,
			   const uint8_t *src, size_t n)
{
	/* Returns the position unchanged when the bytes do not fit, so a chain of copies keeps going
	   without writing past the end. */
	if (at > c->capacity || n > c->capacity - at)
		return at;
	memcpy(c->buffer + at, src, n);
	return at + n;
}

static bool has_start_code(const uint8_t *p, size_t n)
{
	if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
		return true;
	return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

/* An Annex-B start code inside a unit followed by an IDR slice header. */
static bool embeds_idr(const uint8_t *p, size_t n)
{
	/* Finds 00 00 01 followed by a slice of NAL type 5 inside a unit, marking it as a key frame
	   even when its own type is not 5. */
	for (size_t i = 0; i + 3 < n; i++) {
		if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 &&
		    (p[i + 3] & 0x1f) == 5)
			return true;
	}
	return false;
}

static void fill_unit(const struct annexb_converter *c,
		      struct annexb_unit *unit, const uint8_t *data,
		      size_t size, bool key)
{
	unit->data = data;
	unit->size = size;
	unit->is_key_frame = key;
	unit->key_frames = c->key_frames;
	unit->frames_since_key = c->frames_since_key;
	unit->frame_index = c->frame_index;
}

/* A tag whose data is one Annex-B block behind a single length field. */
static int convert_block(struct annexb_converter *c, const uint8_t *data,
			 size_t size, struct annexb_unit *unit)
{
	const int nls = c->nal_length_size;
	/* The single length field must cover at most the rest of the data: with nls 4 and size 1000, a
	   len of 996 is taken and 997 is not. */
	size_t len = read_be(data, nls);
	if (len > size - nls || len == 0)
		return ANNEXB_NOTHING;
	if (c->frame_type == FLV_KEY_FRAME) {
		c->key_frames++;
		c->frame_index++;
		c->seen_key_frame = true;
		c->frames_since_key = 0;
	} else if (!c->seen_key_frame) {
		return ANNEXB_NOTHING;
	} else {
		c->frame_index = c->frames_since_key;
		c->frames_since_key++;
	}
	if (!reserve(c, len))
		return ANNEXB_NOTHING;
	/* Cannot be cut short, since reserve just made room for len bytes. */
	bounded_copy(c, 0, data + nls, len);
	fill_unit(c, unit, c->buffer, len, c->frame_type == FLV_KEY_FRAME);
	return ANNEXB_UNIT;
}

int annexb_convert_tag(struct annexb_converter *c, const uint8_t *body,
		       size_t size, struct annexb_unit *unit)
{
	if (size < 1)
		return ANNEXB_NOTHING;
	/* Kept in the converter because convert_block and the key test for HEVC read it later. */
	c->frame_type = body[0] >> 4;
	const int codec = body[0] & 0x0f;
	if (codec != FLV_CODEC_AVC && codec != FLV_CODEC_HEVC)
		return ANNEXB_NOTHING;
	const bool hevc = codec == FLV_CODEC_HEVC;
	unit->is_hevc = hevc;
	if (size < 2)
		return ANNEXB_NOTHING;

	if (body[1] == AVC_PACKET_SEQUENCE_HEADER) {
		/* The record begins after the 5-byte tag header; ANNEXB_CONFIG is returned even when the
		   record is too short to read. */
		if (size > AVC_TAG_HEADER)
			annexb_parse_config(c, body + AVC_TAG_HEADER,
					    size - AVC_TAG_HEADER);
		return ANNEXB_CONFIG;
	}
	if (body[1] != AVC_PACKET_NALU || size < AVC_TAG_HEADER)
		return ANNEXB_NOTHING;
	uint32_t cts = (uint32_t)read_be(body + 2, 3);
	/* Sign-extends the 24-bit value: 0xFFFFFF becomes 0xFFFFFF00 after the left shift, and the
	   arithmetic right shift gives -1. */
	unit->composition_time = (int32_t)(cts << 8) >> 8;

	const uint8_t *data = body + AVC_TAG_HEADER;
	const size_t len = size - AVC_TAG_HEADER;
	const int nls = c->nal_length_size;
	if (len < (size_t)nls)
		return ANNEXB_NOTHING;
	/* A start code right after the first length field means the data is already Annex-B, passed on
	   as one block. */
	if (has_start_code(data + nls, len - nls))
		return convert_block(c, data, len, unit);

	/* Room for the stored parameter sets in front, then every unit
	 * behind a 4-byte start code (at most one byte more than its length
	 * field took, as units are at least one byte long). */
	const size_t params = c->sps.total + c->pps.total +
			      4 * (size_t)(c->sps.count + c->pps.count);
	/* For example, one 25-byte SPS and one 4-byte PPS give params = 25 + 4 + 8 = 37 bytes kept in
	   front. */
	if (!reserve(c, params + 2 * len + 16))
		return ANNEXB_NOTHING;

	size_t out = params;
	size_t pos = 0;
	bool key = false, has_sps = false, has_pps = false;
	while (len - pos >= (size_t)nls) {
		size_t n = read_be(data + pos, nls);
		pos += nls;
		/* One length field that passes the end drops the whole tag rather than decoding part of
		   it. */
		if (n > len - pos)
			return ANNEXB_NOTHING;
		if (n == 0)
			continue;
		const uint8_t *nal = data + pos;
		/* HEVC keeps the NAL type in bits 1 to 6 of the first byte, AVC in the low 5; 33/34 and
		   7/8 are their SPS and PPS types. */
		int type = hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
		if (type == (hevc ? 33 : 7))
			has_sps = true;
		else if (type == (hevc ? 34 : 8))
			has_pps = true;
		if (hevc)
			key = c->frame_type == FLV_KEY_FRAME;
		else if (type == 5 || embeds_idr(nal, n))
			key = true;
		out = bounded_copy(c, out, start_code, sizeof(start_code));
		out = bounded_copy(c, out, nal, n);
		pos += n;
	}
	/* Nothing written means every length field was zero. */
	if (out == params)
		return ANNEXB_NOTHING; /* an empty unit would drain the decoder */

	size_t begin = params;
	/* The stored sets fill exactly the params bytes from offset 0, so they end where the first
	   unit begins; with no stored sets, params is 0 and begin stays 0. */
	if (key && !(has_sps && has_pps)) {
		size_t at = 0;
		const struct annexb_param_list *lists[] = {&c->sps, &c->pps};
		for (int l = 0; l < 2; l++) {
			for (int i = 0; i < lists[l]->count; i++) {
				at = bounded_copy(c, at, start_code,
						  sizeof(start_code));
				at = bounded_copy(c, at,
						  lists[l]->entries[i].bytes,
						  lists[l]->entries[i].length);
			}
		}
		begin = 0;
	}

	/* A key frame resets the count since the last key frame; any other frame adds one to it. */
	c->frames_since_key = key ? 0 : c->frames_since_key + 1;
	if (key)
		c->key_frames++;
	c->frame_index++;
	fill_unit(c, unit, c->buffer + begin, out - begin, key);
	return ANNEXB_UNIT;
}
