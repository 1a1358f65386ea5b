/*
 * Whether an RTMP audio, video or aggregate message carries a coded unit:
 * something a decoder turns into sound or a picture. A tag header alone, a
 * sequence header, an AVC packet whose units are all empty or run past the
 * body, an AAC frame without payload, a video command frame carry none. A
 * play that must notice a server that sends nothing to play counts only
 * messages that carry one: a server flooding tag headers sends no media.
 *
 * Header only, for C and C++. Every length inside a body comes from the
 * peer and is checked against what remains before use.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* RTMP message types, which are also the FLV tag types. */
#define FLV_MEDIA_AUDIO 8
#define FLV_MEDIA_VIDEO 9
#define FLV_MEDIA_AGGREGATE 22

/* An FLV tag's header inside an aggregate (type, 24-bit size, stamp,
 * stream id) and the previous-tag size after its body. */
#define FLV_MEDIA_TAG_HEADER 11
#define FLV_MEDIA_TAG_TRAILER 4

/* What a reader keeps between messages: the size of the length field in
 * front of each AVC unit, from the last AVC sequence header (0 before one:
 * 4 is taken, as nearly every encoder writes). */
typedef struct flv_media_state {
	uint8_t avc_length_size;
} flv_media_state;

static inline uint32_t flv_media_be(const uint8_t *p, unsigned size)
{
	uint32_t v = 0;
	for (unsigned i = 0; i < size; i++)
		v = v << 8 | p[i];
	return v;
}

/* AVC and HEVC: frame type and codec, packet type (0 sequence header, 1
 * units, 2 end of sequence), 24-bit composition time. */
#define FLV_MEDIA_AVC_HEADER 5
/* The AVC sequence header's lengthSizeMinusOne: the fifth byte of the
 * configuration record. */
#define FLV_MEDIA_AVC_LENGTH_SIZE_AT (FLV_MEDIA_AVC_HEADER + 4)

/* At least one unit of non-zero length inside the body, each unit behind
 * its length field; a unit that runs past the body ends the walk. */
static inline int flv_media_avc_units(const uint8_t *p, uint32_t left,
				      unsigned length_size)
{
	while (left >= length_size) {
		uint32_t unit = flv_media_be(p, length_size);
		p += length_size;
		left -= length_size;
		if (unit > left)
			return 0;
		if (unit > 0)
			return 1;
	}
	return 0;
}

static inline int flv_media_video(const uint8_t *body, uint32_t size,
				  flv_media_state *state)
{
	enum { avc = 7, hevc = 12, vp6 = 4, vp6_alpha = 5, command_frame = 5 };
	if (size < 1 || body[0] >> 4 == command_frame)
		return 0;
	const unsigned codec = body[0] & 0x0f;
	if (codec == avc || codec == hevc) {
		if (size < FLV_MEDIA_AVC_HEADER)
			return 0;
		if (codec == avc && body[1] == 0 &&
		    size > FLV_MEDIA_AVC_LENGTH_SIZE_AT)
			state->avc_length_size =
				(uint8_t)((body[FLV_MEDIA_AVC_LENGTH_SIZE_AT] &
					   3) +
					  1);
		if (body[1] != 1)
			return 0;
		if (codec == hevc)
			return size > FLV_MEDIA_AVC_HEADER;
		return flv_media_avc_units(
			body + FLV_MEDIA_AVC_HEADER,
			size - FLV_MEDIA_AVC_HEADER,
			state->avc_length_size ? state->avc_length_size : 4);
	}
	/* VP6 puts an adjustment byte after the codec byte, VP6 with alpha
	 * also the 24-bit offset of its alpha data */
	const uint32_t header = codec == vp6 ? 2 : codec == vp6_alpha ? 5 : 1;
	return size > header;
}

static inline int flv_media_audio(const uint8_t *body, uint32_t size)
{
	enum { aac = 10, aac_header = 2, aac_raw = 1 };
	if (size < 1)
		return 0;
	if (body[0] >> 4 == aac)
		return size > aac_header && body[1] == aac_raw;
	return size > 1;
}

static inline int flv_media_tag(uint8_t type, const uint8_t *body,
				uint32_t size, flv_media_state *state)
{
	if (type == FLV_MEDIA_VIDEO)
		return flv_media_video(body, size, state);
	if (type == FLV_MEDIA_AUDIO)
		return flv_media_audio(body, size);
	return 0;
}

/* An aggregate carries a coded unit when one of its tags does; a tag that
 * runs past the body ends the walk. Every tag is looked at, so that a
 * sequence header inside sets the state for the units after it. */
static inline int flv_media_aggregate(const uint8_t *body, uint32_t size,
				      flv_media_state *state)
{
	int carries = 0;
	uint32_t pos = 0;
	while (size - pos >= FLV_MEDIA_TAG_HEADER) {
		const uint8_t *tag = body + pos;
		uint32_t data = flv_media_be(tag + 1, 3);
		if (data > size - pos - FLV_MEDIA_TAG_HEADER)
			break;
		/* the FLV tag type's upper bits are flags (filtered) */
		if (flv_media_tag(tag[0] & 0x1f, tag + FLV_MEDIA_TAG_HEADER,
				  data, state))
			carries = 1;
		pos += FLV_MEDIA_TAG_HEADER + data;
		pos += size - pos < FLV_MEDIA_TAG_TRAILER
			       ? size - pos
			       : FLV_MEDIA_TAG_TRAILER;
	}
	return carries;
}

/* The question for one message of type `type` (an audio, video or
 * aggregate message; any other type carries none). */
static inline int flv_media_carries_coded_unit(uint8_t type, const void *body,
					       uint32_t size,
					       flv_media_state *state)
{
	const uint8_t *p = (const uint8_t *)body;
	if (!p)
		return 0;
	if (type == FLV_MEDIA_AGGREGATE)
		return flv_media_aggregate(p, size, state);
	return flv_media_tag(type, p, size, state);
}

#ifdef __cplusplus
}
#endif
