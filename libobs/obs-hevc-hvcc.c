/*
 * HEVC decoder configuration record ("hvcC", version 1) built from an
 * encoder's Annex-B parameter sets, for outputs that send HEVC in
 * length-prefixed form.
 *
 * Only the fields the record needs are read from the parameter sets; the
 * rest is skipped in syntax order.  Every read is bounded by the unit: past
 * its end the reader yields zero bits, and counts that drive loops are
 * checked before they are used.
 */

#include "obs-hevc.h"

#include "obs.h"
#include "obs-nal.h"
#include "util/bmem.h"
#include "util/darray.h"

#include <libavutil/error.h>

/* obs_parse_hevc_header indexes its units as type minus HEVC_NAL_VPS, so these three values must
   stay consecutive. */
#define HEVC_NAL_VPS 32
#define HEVC_NAL_SPS 33
#define HEVC_NAL_PPS 34

/* Largest num_short_term_ref_pic_sets parse_sps accepts; it also sizes that call's set table. */
#define HVCC_MAX_ST_RPS 64
/* pictures in one direction of a reference set: a decoded picture buffer
 * holds at most 16, so a valid set never comes near this */
#define HVCC_MAX_RPS_PICS 32
/* Limits on counts read from the stream, checked before the loops they drive. */
#define HVCC_MAX_LT_REF_PICS 31
#define HVCC_MAX_CPB_CNT 32
/* the field is 12 bits wide: 4095 is the largest value it can carry */
#define HVCC_MAX_SPATIAL_SEGMENTATION 4095
#define HVCC_UNIT_ARRAYS 3 /* VPS, SPS, PPS */

/* ------------------------------------------------------------------------- */
/* bit reader over an RBSP */

struct hvcc_bits {
	const uint8_t *data;
	/* The reader's bound: bits at or past it are never taken from data, only reported as zero, and
	   skip_bits can leave pos at this value but never beyond. */
	size_t size_bits;
	size_t pos;
};

static inline size_t bits_left(const struct hvcc_bits *b)
{
	return b->pos < b->size_bits ? b->size_bits - b->pos : 0;
}

static inline unsigned read_bit(struct hvcc_bits *b)
{
	if (b->pos >= b->size_bits)
		return 0;

	/* pos >> 3 picks the byte and pos & 7 counts from its top bit: pos 10 reads the 0x20 bit of
	   byte 1. */
	unsigned bit = (b->data[b->pos >> 3] >> (7 - (b->pos & 7))) & 1;
	b->pos++;
	return bit;
}

static uint32_t read_bits(struct hvcc_bits *b, unsigned n)
{
	uint32_t v = 0;

	for (unsigned i = 0; i < n; i++)
		v = (v << 1) | read_bit(b);
	return v;
}

static inline void skip_bits(struct hvcc_bits *b, size_t n)
{
	/* Clamps at the end instead of adding, so a huge n from the stream cannot wrap pos. */
	b->pos = n < bits_left(b) ? b->pos + n : b->size_bits;
}

/* ue(v); 32 or more leading zeros give UINT32_MAX, above every limit */
static uint32_t read_ue(struct hvcc_bits *b)
{
	unsigned zeros = 0;

	while (!read_bit(b)) {
		if (++zeros == 32)
			return UINT32_MAX;
	}

	/* The terminating one bit is consumed by the loop condition. Example: bits 00111 give zeros =
	   2, then 11 is read, so (4 - 1) + 3 = 6; with at most 31 zeros the sum stays at or below 2^32
	   - 2. */
	return ((1u << zeros) - 1) + read_bits(b, zeros);
}

/* ------------------------------------------------------------------------- */
/* record state */

struct hvcc_unit {
	/* Points into the caller's Annex-B buffer with emulation-prevention bytes still in place;
	   nothing here owns or frees these bytes, and hvcc_write copies them, so the buffer must
	   outlive that call. */
	const uint8_t *data;
	size_t size;
};

struct hvcc_array {
	/* Left 0 by every path here, and written as the top bit of the array's type byte. */
	uint8_t array_completeness;
	uint8_t nal_unit_type;
	DARRAY(struct hvcc_unit) units;
};

/* parse_ptl, parse_vps, parse_sps, parse_vui and parse_pps merge each parameter set into these
   fields, and hvcc_write packs them into the 23-byte header. */
struct hvcc {
	uint8_t configuration_version;
	uint8_t general_profile_space;
	uint8_t general_tier_flag;
	uint8_t general_profile_idc;
	uint32_t general_profile_compatibility_flags;
	uint64_t general_constraint_indicator_flags;
	uint8_t general_level_idc;
	uint32_t min_spatial_segmentation_idc;
	uint8_t parallelism_type;
	uint32_t chroma_format;
	uint32_t bit_depth_luma_minus8;
	uint32_t bit_depth_chroma_minus8;
	uint16_t avg_frame_rate;
	uint8_t constant_frame_rate;
	uint8_t num_temporal_layers;
	uint8_t temporal_id_nested;
	uint8_t length_size_minus_one;

	/* Arrays in first-seen type order; hvcc_write emits them in that order. */
	size_t num_arrays;
	struct hvcc_array arrays[HVCC_UNIT_ARRAYS];
};

static void hvcc_init(struct hvcc *h)
{
	memset(h, 0, sizeof(*h));
	h->configuration_version = 1;
	h->length_size_minus_one = 3;
	/* All ones so that parse_ptl can AND in each set's flags: only bits set in every set survive. */
	h->general_profile_compatibility_flags = 0xffffffff;
	/* The constraint flags are 48 bits wide, kept in the low bits of the 64-bit field. */
	h->general_constraint_indicator_flags = 0xffffffffffffULL;
	/* one above the largest valid value: "not signalled" until a VUI
	 * with bitstream restrictions lowers it */
	h->min_spatial_segmentation_idc = HVCC_MAX_SPATIAL_SEGMENTATION + 1;
}

static void hvcc_free(struct hvcc *h)
{
	/* Only the unit lists are freed, the unit bytes belong to the caller; a second call frees
	   nothing since num_arrays drops to 0. */
	for (size_t i = 0; i < h->num_arrays; i++)
		da_free(h->arrays[i].units);
	h->num_arrays = 0;
}

static void hvcc_array_add_unit(struct hvcc *h, uint8_t type,
				const uint8_t *data, size_t size)
{
	struct hvcc_array *array = NULL;

	for (size_t i = 0; i < h->num_arrays; i++) {
		if (h->arrays[i].nal_unit_type == type) {
			array = &h->arrays[i];
			break;
		}
	}

	/* only the three parameter-set types reach here, so a new type
	 * always finds a free array */
	if (!array) {
		array = &h->arrays[h->num_arrays++];
		array->array_completeness = 0;
		array->nal_unit_type = type;
		da_init(array->units);
	}

	struct hvcc_unit unit = {data, size};
	da_push_back(array->units, &unit);
}

/* ------------------------------------------------------------------------- */
/* parameter-set syntax */

static void parse_ptl(struct hvcc_bits *b, struct hvcc *h,
		      unsigned max_sub_layers_minus1)
{
	uint8_t profile_space = (uint8_t)read_bits(b, 2);
	uint8_t tier_flag = (uint8_t)read_bits(b, 1);
	uint8_t profile_idc = (uint8_t)read_bits(b, 5);
	uint32_t compatibility = read_bits(b, 32);
	/* The 48 constraint bits arrive as 32 then 16: the first part lands in bits 47..16, the second
	   in bits 15..0. */
	uint64_t constraints = (uint64_t)read_bits(b, 32) << 16;
	constraints |= read_bits(b, 16);
	uint8_t level_idc = (uint8_t)read_bits(b, 8);

	/* several sets merge into the values that cover all of them */
	h->general_profile_space = profile_space;
	/* When this set raises the tier, its level replaces the stored one whatever their values; at
	   an equal or lower tier the higher level is kept. The comparison must run before the tier
	   itself is updated. */
	if (h->general_tier_flag < tier_flag)
		h->general_level_idc = level_idc;
	else if (level_idc > h->general_level_idc)
		h->general_level_idc = level_idc;
	if (tier_flag > h->general_tier_flag)
		h->general_tier_flag = tier_flag;
	if (profile_idc > h->general_profile_idc)
		h->general_profile_idc = profile_idc;
	h->general_profile_compatibility_flags &= compatibility;
	h->general_constraint_indicator_flags &= constraints;

	/* max_sub_layers_minus1 comes from a 3-bit field, at most 7, so eight entries cover every
	   index. */
	bool profile_present[8] = {0};
	bool level_present[8] = {0};

	for (unsigned i = 0; i < max_sub_layers_minus1; i++) {
		profile_present[i] = read_bit(b);
		level_present[i] = read_bit(b);
	}
	/* With sub-layers present the flag pairs are padded to eight with two reserved bits each:
	   minus1 = 2 reads two pairs and skips six. */
	if (max_sub_layers_minus1 > 0) {
		for (unsigned i = max_sub_layers_minus1; i < 8; i++)
			skip_bits(b, 2);
	}
	for (unsigned i = 0; i < max_sub_layers_minus1; i++) {
		/* 88 bits of sub-layer profile fields and 8 of level, neither of which the record uses. */
		if (profile_present[i])
			skip_bits(b, 88);
		if (level_present[i])
			skip_bits(b, 8);
	}
}

static void skip_scaling_list_data(struct hvcc_bits *b)
{
	for (unsigned size_id = 0; size_id < 4; size_id++) {
		unsigned step = size_id == 3 ? 3 : 1;

		for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += step) {
			if (!read_bit(b)) {
				read_ue(b); /* pred_matrix_id_delta */
				continue;
			}

			/* 16 coefficients for size 0 and 64 for size 1; sizes 2 and 3 would give 256 and 1024
			   and are capped at 64. */
			unsigned coefs = 1u << (4 + (size_id << 1));
			if (coefs > 64)
				coefs = 64;
			if (size_id > 1)
				read_ue(b); /* dc_coef_minus8 */
			/* delta_coef and dc_coef_minus8 are signed se(v) values; an se(v) code has the same
			   length as a ue(v) one, so read_ue skips it exactly. */
			for (unsigned i = 0; i < coefs; i++)
				read_ue(b); /* delta_coef */
		}
	}
}

/* The pictures of each short-term reference set, as POC deltas: a set
 * predicted from the one before it keeps those of its pictures whose new
 * delta is not zero, so the values matter, not only the counts. */
struct st_rps {
	uint32_t num_negative;
	uint32_t num_positive;
	int32_t negative[HVCC_MAX_RPS_PICS]; /* decreasing */
	int32_t positive[HVCC_MAX_RPS_PICS]; /* increasing */
};

static inline bool rps_push(int32_t *list, uint32_t *num, int32_t value)
{
	/* Returns false instead of writing past the list; the caller keeps going but the whole set is
	   then rejected. */
	if (*num >= HVCC_MAX_RPS_PICS)
		return false;
	list[(*num)++] = value;
	return true;
}

static int parse_predicted_rps(struct hvcc_bits *b, struct st_rps *rps,
			       const struct st_rps *ref)
{
	/* At most 2 x HVCC_MAX_RPS_PICS = 64, so use_delta's 65 entries hold one flag per reference
	   picture plus one for deltaRps itself. */
	uint32_t ref_count = ref->num_negative + ref->num_positive;
	bool use_delta[2 * HVCC_MAX_RPS_PICS + 1];

	bool sign = read_bit(b);
	uint32_t abs_delta_minus1 = read_ue(b);
	/* Bounding each delta keeps every POC well inside int32: an explicit set reaches at most 32 x
	   2^15, and each predicted set shifts it by at most 2^15 more. */
	if (abs_delta_minus1 > 0x7fff) /* |deltaRps| is at most 2^15 */
		return AVERROR_INVALIDDATA;
	int32_t delta_rps = (sign ? -1 : 1) * (int32_t)(abs_delta_minus1 + 1);

	for (uint32_t j = 0; j <= ref_count; j++) {
		bool used = read_bit(b);
		/* A picture used by the current one is always kept; otherwise use_delta_flag says whether
		   it carries over. */
		use_delta[j] = used ? true : read_bit(b);
	}

	rps->num_negative = rps->num_positive = 0;
	bool ok = true;

	/* Negative list, nearest first: shifted positives from the largest down, then deltaRps as a
	   picture of its own, then shifted negatives. Example: reference negatives -1, -2, positive 1
	   and deltaRps -1 with every flag set give 0 (dropped), -1, -2, -3, and an empty positive
	   list. */
	for (uint32_t j = ref->num_positive; j > 0; j--) {
		int32_t poc = ref->positive[j - 1] + delta_rps;
		if (poc < 0 && use_delta[ref->num_negative + j - 1])
			ok &= rps_push(rps->negative, &rps->num_negative, poc);
	}
	if (delta_rps < 0 && use_delta[ref_count])
		ok &= rps_push(rps->negative, &rps->num_negative, delta_rps);
	for (uint32_t j = 0; j < ref->num_negative; j++) {
		int32_t poc = ref->negative[j] + delta_rps;
		if (poc < 0 && use_delta[j])
			ok &= rps_push(rps->negative, &rps->num_negative, poc);
	}

	/* Positive list, nearest first, by the mirror walk; a shifted POC of exactly 0 lands in
	   neither list. */
	for (uint32_t j = ref->num_negative; j > 0; j--) {
		int32_t poc = ref->negative[j - 1] + delta_rps;
		if (poc > 0 && use_delta[j - 1])
			ok &= rps_push(rps->positive, &rps->num_positive, poc);
	}
	if (delta_rps > 0 && use_delta[ref_count])
		ok &= rps_push(rps->positive, &rps->num_positive, delta_rps);
	for (uint32_t j = 0; j < ref->num_positive; j++) {
		int32_t poc = ref->positive[j] + delta_rps;
		if (poc > 0 && use_delta[ref->num_negative + j])
			ok &= rps_push(rps->positive, &rps->num_positive, poc);
	}

	return ok ? 0 : AVERROR_INVALIDDATA;
}

static int parse_st_ref_pic_set(struct hvcc_bits *b, unsigned idx,
				unsigned num_sets, struct st_rps *sets)
{
	struct st_rps *rps = &sets[idx];

	if (idx && read_bit(b)) {
		/* predicted from the set before it (delta_idx_minus1 is
		 * only sent in slice headers) */
		if (idx >= num_sets)
			return AVERROR_INVALIDDATA;
		/* Only the set directly before it serves as reference, and the caller's loop has already
		   filled it. */
		return parse_predicted_rps(b, rps, &sets[idx - 1]);
	}

	uint32_t negative = read_ue(b);
	uint32_t positive = read_ue(b);

	/* each picture takes at least two bits */
	if (((uint64_t)negative + positive) * 2 > bits_left(b))
		return AVERROR_INVALIDDATA;
	/* Once the bit check has rejected counts the unit cannot hold, this bounds both to the list
	   size. */
	if (negative > HVCC_MAX_RPS_PICS || positive > HVCC_MAX_RPS_PICS)
		return AVERROR_INVALIDDATA;

	int32_t poc = 0;
	rps->num_negative = negative;
	for (uint32_t i = 0; i < negative; i++) {
		uint32_t delta_minus1 = read_ue(b);
		if (delta_minus1 > 0x7fff)
			return AVERROR_INVALIDDATA;
		/* Deltas accumulate away from zero: delta_minus1 values 0, 1, 0 give -1, -3, -4. */
		poc -= (int32_t)delta_minus1 + 1;
		rps->negative[i] = poc;
		skip_bits(b, 1); /* used_by_curr_pic_s0_flag */
	}

	poc = 0;
	rps->num_positive = positive;
	for (uint32_t i = 0; i < positive; i++) {
		uint32_t delta_minus1 = read_ue(b);
		if (delta_minus1 > 0x7fff)
			return AVERROR_INVALIDDATA;
		poc += (int32_t)delta_minus1 + 1;
		rps->positive[i] = poc;
		skip_bits(b, 1); /* used_by_curr_pic_s1_flag */
	}
	return 0;
}

static void skip_sub_layer_hrd(struct hvcc_bits *b, uint32_t cpb_cnt_minus1,
			       bool sub_pic_params)
{
	/* cpb_cnt_minus1 + 1 entries; skip_hrd_parameters has already capped the count at
	   HVCC_MAX_CPB_CNT. */
	for (uint32_t i = 0; i <= cpb_cnt_minus1; i++) {
		read_ue(b); /* bit_rate_value_minus1 */
		read_ue(b); /* cpb_size_value_minus1 */
		if (sub_pic_params) {
			read_ue(b); /* cpb_size_du_value_minus1 */
			read_ue(b); /* bit_rate_du_value_minus1 */
		}
		skip_bits(b, 1); /* cbr_flag */
	}
}

static int skip_hrd_parameters(struct hvcc_bits *b, bool common_inf,
			       unsigned max_sub_layers_minus1)
{
	bool nal_params = false;
	bool vcl_params = false;
	bool sub_pic_params = false;

	/* Without common information both parameter kinds stay off, so only the per-sub-layer timing
	   flags and counts are read. */
	if (common_inf) {
		nal_params = read_bit(b);
		vcl_params = read_bit(b);

		if (nal_params || vcl_params) {
			sub_pic_params = read_bit(b);
			if (sub_pic_params)
				skip_bits(b, 8 + 5 + 1 + 5);
			skip_bits(b,
				  4 + 4); /* bit_rate_scale, cpb_size_scale */
			if (sub_pic_params)
				skip_bits(b, 4); /* cpb_size_du_scale */
			skip_bits(b, 5 + 5 + 5); /* delay lengths */
		}
	}

	for (unsigned i = 0; i <= max_sub_layers_minus1; i++) {
		bool fixed_general = read_bit(b);
		bool fixed_within_cvs = fixed_general ? true : read_bit(b);
		bool low_delay = false;
		uint32_t cpb_cnt_minus1 = 0;

		if (fixed_within_cvs)
			read_ue(b); /* elemental_duration_in_tc_minus1 */
		else
			low_delay = read_bit(b);

		/* A low-delay sub-layer sends no count and keeps cpb_cnt_minus1 at 0, which still means
		   one entry per kind. */
		if (!low_delay) {
			cpb_cnt_minus1 = read_ue(b);
			/* Checked before skip_sub_layer_hrd loops on it; the UINT32_MAX that read_ue returns
			   on overflow fails here too. */
			if (cpb_cnt_minus1 > HVCC_MAX_CPB_CNT - 1)
				return AVERROR_INVALIDDATA;
		}

		if (nal_params)
			skip_sub_layer_hrd(b, cpb_cnt_minus1, sub_pic_params);
		if (vcl_params)
			skip_sub_layer_hrd(b, cpb_cnt_minus1, sub_pic_params);
	}

	return 0;
}

static int parse_vui(struct hvcc_bits *b, struct hvcc *h,
		     unsigned max_sub_layers_minus1)
{
	if (read_bit(b)) {                  /* aspect_ratio_info_present */
		if (read_bits(b, 8) == 255) /* extended SAR */
			skip_bits(b, 32);
	}
	if (read_bit(b))         /* overscan_info_present */
		skip_bits(b, 1); /* overscan_appropriate */
	if (read_bit(b)) {       /* video_signal_type_present */
		skip_bits(b, 4); /* video_format, video_full_range */
		if (read_bit(b)) /* colour_description_present */
			skip_bits(b, 24);
	}
	if (read_bit(b)) { /* chroma_loc_info_present */
		read_ue(b);
		read_ue(b);
	}

	/* neutral_chroma_indication, field_seq, frame_field_info_present */
	skip_bits(b, 3);

	if (read_bit(b)) { /* default_display_window */
		for (int i = 0; i < 4; i++)
			read_ue(b);
	}

	if (read_bit(b)) {             /* vui_timing_info_present */
		skip_bits(b, 32 + 32); /* num_units_in_tick, time_scale */
		if (read_bit(b))       /* poc_proportional_to_timing */
			read_ue(b);    /* num_ticks_poc_diff_one_minus1 */
		if (read_bit(b)) {     /* vui_hrd_parameters_present */
			int ret = skip_hrd_parameters(b, true,
						      max_sub_layers_minus1);
			if (ret < 0)
				return ret;
		}
	}

	if (read_bit(b)) { /* bitstream_restriction */
		/* tiles_fixed_structure, motion_vectors_over_pic_boundaries,
		 * restricted_ref_pic_lists */
		skip_bits(b, 3);

		uint32_t min_spatial = read_ue(b);
		/* Several sets keep the smallest value; the initial 4096 gives way to any value up to
		   4095. */
		if (min_spatial < h->min_spatial_segmentation_idc)
			h->min_spatial_segmentation_idc = min_spatial;

		read_ue(b); /* max_bytes_per_pic_denom */
		read_ue(b); /* max_bits_per_min_cu_denom */
		read_ue(b); /* log2_max_mv_length_horizontal */
		read_ue(b); /* log2_max_mv_length_vertical */
	}

	return 0;
}

static int parse_vps(struct hvcc_bits *b, struct hvcc *h)
{
	/* vps_video_parameter_set_id, base layer flags, max_layers_minus1 */
	skip_bits(b, 12);

	/* Both VPS and SPS feed num_temporal_layers, which keeps the largest count; a 3-bit field
	   gives at most 8. */
	unsigned max_sub_layers_minus1 = read_bits(b, 3);
	if (max_sub_layers_minus1 + 1 > h->num_temporal_layers)
		h->num_temporal_layers = (uint8_t)(max_sub_layers_minus1 + 1);

	/* vps_temporal_id_nesting_flag, vps_reserved_0xffff_16bits */
	skip_bits(b, 17);

	parse_ptl(b, h, max_sub_layers_minus1);
	return 0;
}

static int parse_sps(struct hvcc_bits *b, struct hvcc *h)
{
	skip_bits(b, 4); /* sps_video_parameter_set_id */

	unsigned max_sub_layers_minus1 = read_bits(b, 3);
	if (max_sub_layers_minus1 + 1 > h->num_temporal_layers)
		h->num_temporal_layers = (uint8_t)(max_sub_layers_minus1 + 1);

	/* Taken from the last SPS parsed; the VPS's own nesting flag is skipped. */
	h->temporal_id_nested = (uint8_t)read_bit(b);

	parse_ptl(b, h, max_sub_layers_minus1);

	read_ue(b); /* sps_seq_parameter_set_id */

	/* Each later SPS overwrites chroma format and bit depths rather than merging them; hvcc_write
	   keeps only their low 2 and 3 bits. */
	h->chroma_format = read_ue(b);
	if (h->chroma_format == 3)
		skip_bits(b, 1); /* separate_colour_plane_flag */

	read_ue(b); /* pic_width_in_luma_samples */
	read_ue(b); /* pic_height_in_luma_samples */

	if (read_bit(b)) { /* conformance_window_flag */
		for (int i = 0; i < 4; i++)
			read_ue(b);
	}

	h->bit_depth_luma_minus8 = read_ue(b);
	h->bit_depth_chroma_minus8 = read_ue(b);

	/* Kept for the width of the long-term LSB fields further on. */
	uint32_t log2_max_poc_lsb_minus4 = read_ue(b);

	bool ordering_for_all = read_bit(b);
	/* When the flag is clear only the highest sub-layer's three values are sent. */
	for (unsigned i = ordering_for_all ? 0 : max_sub_layers_minus1;
	     i <= max_sub_layers_minus1; i++) {
		read_ue(b); /* max_dec_pic_buffering_minus1 */
		read_ue(b); /* max_num_reorder_pics */
		read_ue(b); /* max_latency_increase_plus1 */
	}

	/* coding and transform block sizes, transform hierarchy depths */
	for (int i = 0; i < 6; i++)
		read_ue(b);

	if (read_bit(b)) {       /* scaling_list_enabled_flag */
		if (read_bit(b)) /* sps_scaling_list_data_present_flag */
			skip_scaling_list_data(b);
	}

	/* amp_enabled_flag, sample_adaptive_offset_enabled_flag */
	skip_bits(b, 2);

	if (read_bit(b)) {           /* pcm_enabled_flag */
		skip_bits(b, 4 + 4); /* pcm sample bit depths */
		read_ue(b);          /* log2_min_pcm_luma_coding_block */
		read_ue(b);          /* log2_diff_max_min_pcm_luma_coding */
		skip_bits(b, 1);     /* pcm_loop_filter_disabled_flag */
	}

	uint32_t num_sets = read_ue(b);
	if (num_sets > HVCC_MAX_ST_RPS)
		return AVERROR_INVALIDDATA;

	if (num_sets) {
		/* One table per SPS, freed before returning; a set is only compared with its predecessor
		   inside it. */
		struct st_rps *sets = bmalloc(num_sets * sizeof(*sets));
		int ret = 0;

		for (unsigned i = 0; i < num_sets && ret == 0; i++)
			ret = parse_st_ref_pic_set(b, i, num_sets, sets);
		bfree(sets);
		if (ret < 0)
			return ret;
	}

	if (read_bit(b)) { /* long_term_ref_pics_present_flag */
		uint32_t num_lt = read_ue(b);
		if (num_lt > HVCC_MAX_LT_REF_PICS)
			return AVERROR_INVALIDDATA;

		/* log2_max_poc_lsb_minus4 = 4 gives 8-bit LSB fields; the width is capped at 16 bits. */
		size_t lsb_bits = log2_max_poc_lsb_minus4 < 12
					  ? log2_max_poc_lsb_minus4 + 4
					  : 16;
		for (uint32_t i = 0; i < num_lt; i++) {
			skip_bits(b, lsb_bits); /* lt_ref_pic_poc_lsb_sps */
			skip_bits(b, 1);        /* used_by_curr_pic_lt */
		}
	}

	/* sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled */
	skip_bits(b, 2);

	if (read_bit(b)) /* vui_parameters_present_flag */
		return parse_vui(b, h, max_sub_layers_minus1);

	return 0;
}

static int parse_pps(struct hvcc_bits *b, struct hvcc *h)
{
	read_ue(b); /* pps_pic_parameter_set_id */
	read_ue(b); /* pps_seq_parameter_set_id */

	/* dependent_slice_segments_enabled, output_flag_present,
	 * num_extra_slice_header_bits, sign_data_hiding_enabled,
	 * cabac_init_present */
	skip_bits(b, 1 + 1 + 3 + 1 + 1);

	read_ue(b); /* num_ref_idx_l0_default_active_minus1 */
	read_ue(b); /* num_ref_idx_l1_default_active_minus1 */
	read_ue(b); /* init_qp_minus26 */

	/* constrained_intra_pred, transform_skip_enabled */
	skip_bits(b, 2);

	if (read_bit(b))    /* cu_qp_delta_enabled_flag */
		read_ue(b); /* diff_cu_qp_delta_depth */

	/* Signed se(v) offsets, skipped with read_ue since the code lengths match. */
	read_ue(b); /* pps_cb_qp_offset */
	read_ue(b); /* pps_cr_qp_offset */

	/* slice_chroma_qp_offsets_present, weighted_pred, weighted_bipred,
	 * transquant_bypass_enabled */
	skip_bits(b, 4);

	bool tiles = read_bit(b);
	bool entropy_sync = read_bit(b);

	/* hvcc_write later forces this to 0 when no min_spatial_segmentation_idc was signalled. */
	if (tiles && entropy_sync)
		h->parallelism_type = 0; /* mixed */
	else if (entropy_sync)
		h->parallelism_type = 3; /* wavefront */
	else if (tiles)
		h->parallelism_type = 2; /* tiles */
	else
		h->parallelism_type = 1; /* slices */

	return 0;
}

/* The unit without its emulation-prevention bytes, padded with zeros. */
static uint8_t *unit_to_rbsp(const uint8_t *src, size_t size, size_t *out)
{
	/* The output never exceeds the input, so size bytes suffice; the 64 extra bytes are zeroed and
	   lie past len. */
	uint8_t *dst = bzalloc(size + 64);
	size_t len = 0;
	size_t i = 0;

	while (i < size && i < 2)
		dst[len++] = src[i++];

	while (i + 2 < size) {
		/* 00 00 03 becomes 00 00: 0C 00 00 03 01 turns into 0C 00 00 01, and scanning resumes at
		   the byte after the 03. */
		if (!src[i] && !src[i + 1] && src[i + 2] == 3) {
			dst[len++] = 0;
			dst[len++] = 0;
			i += 3;
		} else {
			dst[len++] = src[i++];
		}
	}
	while (i < size)
		dst[len++] = src[i++];

	*out = len;
	return dst;
}

static int hvcc_add_nal_unit(struct hvcc *h, const uint8_t *data, size_t size)
{
	size_t rbsp_size;
	int ret;

	if (size < 2)
		return AVERROR_INVALIDDATA;

	uint8_t *rbsp = unit_to_rbsp(data, size, &rbsp_size);
	/* The bound covers only the unescaped bytes, not the zero padding. */
	struct hvcc_bits b = {rbsp, rbsp_size * 8, 0};

	skip_bits(&b, 1); /* forbidden_zero_bit */
	uint8_t type = (uint8_t)read_bits(&b, 6);
	skip_bits(&b, 6 + 3); /* nuh_layer_id, nuh_temporal_id_plus1 */

	if (type != HEVC_NAL_VPS && type != HEVC_NAL_SPS &&
	    type != HEVC_NAL_PPS) {
		ret = AVERROR_INVALIDDATA;
		goto out;
	}

	/* The escaped original bytes go into the record while the unescaped copy only feeds the
	   parsers; the unit is recorded before its parse, so a parse failure still leaves it in the
	   array for hvcc_free. */
	hvcc_array_add_unit(h, type, data, size);

	if (type == HEVC_NAL_VPS)
		ret = parse_vps(&b, h);
	else if (type == HEVC_NAL_SPS)
		ret = parse_sps(&b, h);
	else
		ret = parse_pps(&b, h);

out:
	bfree(rbsp);
	return ret;
}

/* ------------------------------------------------------------------------- */
/* writing */

static inline uint8_t *put_be16(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 8);
	p[1] = (uint8_t)v;
	return p + 2;
}

static inline uint8_t *put_be32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)(v >> 24);
	p[1] = (uint8_t)(v >> 16);
	p[2] = (uint8_t)(v >> 8);
	p[3] = (uint8_t)v;
	return p + 4;
}

static int hvcc_write(struct hvcc *h, uint8_t **out, size_t *out_size)
{
	size_t num_vps = 0, num_sps = 0, num_pps = 0;
	/* Fixed header bytes before the arrays; each array adds 3 (type byte and 16-bit count) and
	   each unit 2 plus its length. Example: VPS 24, SPS 40 and PPS 8 bytes give 23 + 9 + 26 + 42 +
	   10 = 110. */
	size_t size = 23;

	h->configuration_version = 1;
	/* The 4096 from hvcc_init, or any larger value read, means none was signalled and is written
	   as 0. */
	if (h->min_spatial_segmentation_idc > HVCC_MAX_SPATIAL_SEGMENTATION)
		h->min_spatial_segmentation_idc = 0;
	if (!h->min_spatial_segmentation_idc)
		h->parallelism_type = 0;
	/* The frame-rate fields are not derived from the timing data and are written as 0. */
	h->avg_frame_rate = 0;
	h->constant_frame_rate = 0;

	for (size_t i = 0; i < h->num_arrays; i++) {
		const struct hvcc_array *array = &h->arrays[i];

		if (array->nal_unit_type == HEVC_NAL_VPS)
			num_vps += array->units.num;
		else if (array->nal_unit_type == HEVC_NAL_SPS)
			num_sps += array->units.num;
		else if (array->nal_unit_type == HEVC_NAL_PPS)
			num_pps += array->units.num;

		size += 3;
		for (size_t j = 0; j < array->units.num; j++) {
			/* the record gives each unit a 16-bit length */
			if (array->units.array[j].size > UINT16_MAX)
				return AVERROR_INVALIDDATA;
			size += 2 + array->units.array[j].size;
		}
	}

	/* Needs at least one VPS, SPS and PPS, and at most 16, 32 and 256 of them. */
	if (!h->num_arrays || num_vps < 1 || num_vps > 16 || num_sps < 1 ||
	    num_sps > 32 || num_pps < 1 || num_pps > 256)
		return AVERROR_INVALIDDATA;

	uint8_t *buf = bmalloc(size);
	uint8_t *p = buf;

	*p++ = h->configuration_version;
	*p++ = (uint8_t)(((h->general_profile_space & 0x3) << 6) |
			 ((h->general_tier_flag & 0x1) << 5) |
			 (h->general_profile_idc & 0x1f));
	p = put_be32(p, h->general_profile_compatibility_flags);
	p = put_be32(p,
		     (uint32_t)(h->general_constraint_indicator_flags >> 16));
	p = put_be16(p, (uint32_t)h->general_constraint_indicator_flags);
	*p++ = h->general_level_idc;
	/* Unused high bits of these fields are written as ones, as the 0xf000, 0xfc and 0xf8 masks
	   show. */
	p = put_be16(p, 0xf000 | (h->min_spatial_segmentation_idc & 0xfff));
	*p++ = (uint8_t)(0xfc | (h->parallelism_type & 0x3));
	*p++ = (uint8_t)(0xfc | (h->chroma_format & 0x3));
	*p++ = (uint8_t)(0xf8 | (h->bit_depth_luma_minus8 & 0x7));
	*p++ = (uint8_t)(0xf8 | (h->bit_depth_chroma_minus8 & 0x7));
	p = put_be16(p, h->avg_frame_rate);
	*p++ = (uint8_t)(((h->constant_frame_rate & 0x3) << 6) |
			 ((h->num_temporal_layers & 0x7) << 3) |
			 ((h->temporal_id_nested & 0x1) << 2) |
			 (h->length_size_minus_one & 0x3));
	*p++ = (uint8_t)h->num_arrays;

	for (size_t i = 0; i < h->num_arrays; i++) {
		const struct hvcc_array *array = &h->arrays[i];
		uint8_t type_byte =
			(uint8_t)(((array->array_completeness & 0x1) << 7) |
				  (array->nal_unit_type & 0x3f));

		blog(LOG_INFO, "hvcc wiret unit_type=%d", type_byte);
		*p++ = type_byte;
		/* The 16-bit unit count, then each unit as a 16-bit length and its escaped bytes; the size
		   check above keeps every length within 16 bits. */
		p = put_be16(p, (uint32_t)array->units.num);

		for (size_t j = 0; j < array->units.num; j++) {
			const struct hvcc_unit *unit = &array->units.array[j];

			p = put_be16(p, (uint32_t)unit->size);
			memcpy(p, unit->data, unit->size);
			p += unit->size;
		}
	}

	*out = buf;
	*out_size = size;
	return 0;
}

/* ------------------------------------------------------------------------- */

static bool starts_with_startcode(const uint8_t *data, size_t size)
{
	if (size >= 3 && !data[0] && !data[1] && data[2] == 1)
		return true;
	return size >= 4 && !data[0] && !data[1] && !data[2] && data[3] == 1;
}

static void put_param_sets(const struct hvcc_unit units[3],
			   uint8_t **param_sets, size_t *param_sets_size)
{
	size_t size = 0;

	/* Each of VPS, SPS and PPS gets a four-byte big-endian length in place of its start code. */
	for (int i = 0; i < 3; i++)
		size += 4 + units[i].size;

	uint8_t *buf = bmalloc(size);
	uint8_t *p = buf;

	for (int i = 0; i < 3; i++) {
		p = put_be32(p, (uint32_t)units[i].size);
		memcpy(p, units[i].data, units[i].size);
		p += units[i].size;
	}

	/* Without param_sets the buffer is dropped, yet its size is still reported. */
	if (param_sets)
		*param_sets = buf;
	else
		bfree(buf);
	if (param_sets_size)
		*param_sets_size = size;
}

size_t obs_parse_hevc_header(uint8_t **header, const uint8_t *data, size_t size,
			     uint8_t **param_sets, size_t *param_sets_size)
{
	static const char *const names[3] = {"vps", "sps", "pps"};
	/* A later unit of a type replaces an earlier one, so the last VPS, SPS and PPS in the buffer
	   are used. */
	struct hvcc_unit units[3] = {0}; /* last VPS, SPS, PPS */
	const uint8_t *end = data + size;
	const uint8_t *nal_start;
	struct hvcc h;

	/* Six bytes or fewer give 0, meaning no header, and *header is left untouched. */
	if (!header || !data || size <= 6)
		return 0;

	/* Input without a start code is taken to be a finished record already and is copied whole. */
	if (!starts_with_startcode(data, size)) {
		*header = bmemdup(data, size);
		return size;
	}

	nal_start = obs_nal_find_startcode(data, end);
	while (true) {
		/* Steps over the start code's zeros; the post-increment also consumes the byte that ends
		   them, so nal_start lands on the NAL header. */
		while (nal_start < end && !*(nal_start++))
			;

		if (nal_start == end)
			break;

		const uint8_t *nal_end = obs_nal_find_startcode(nal_start, end);
		/* The type sits in bits 6..1 of the first header byte: 0x40 gives 32, the VPS, and 0x42
		   gives 33, the SPS. */
		int type = (nal_start[0] >> 1) & 0x3f;

		blog(LOG_INFO, "get_vps_sps_pps, size_type = %d", type);

		if (type >= HEVC_NAL_VPS && type <= HEVC_NAL_PPS) {
			int i = type - HEVC_NAL_VPS;

			units[i].data = nal_start;
			units[i].size = nal_end - nal_start;
			blog(LOG_INFO, "get hevc %s, size = %zd", names[i],
			     units[i].size);
		}

		nal_start = nal_end;
	}

	/* All three types must appear, otherwise neither a record nor parameter sets are produced. */
	for (int i = 0; i < 3; i++) {
		if (!units[i].data) {
			blog(LOG_ERROR, "%s is null", names[i]);
			return 0;
		}
	}

	/* The parameter sets are written before the record is built, so *param_sets is set even when
	   parsing or writing then fails, and the caller frees it either way. */
	put_param_sets(units, param_sets, param_sets_size);

	hvcc_init(&h);
	for (int i = 0; i < 3; i++) {
		int ret = hvcc_add_nal_unit(&h, units[i].data, units[i].size);
		if (ret < 0) {
			blog(LOG_ERROR, "hvcc_add_nal_unit %s error, ret = %d",
			     names[i], ret);
			hvcc_free(&h);
			return 0;
		}
	}

	size_t record_size = 0;
	int ret = hvcc_write(&h, header, &record_size);
	hvcc_free(&h);

	if (ret < 0) {
		blog(LOG_ERROR, "hvcc_write error, ret = %d", ret);
		*header = NULL;
		return 0;
	}

	return record_size;
}
