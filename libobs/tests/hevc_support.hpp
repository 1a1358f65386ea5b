// HEVC test fixtures: parameter sets written field by field (so that a test
// can ask for syntax libx265 never emits), Annex-B framing and the hvcC box
// of an MP4 file.
#pragma once

#include <peers/files.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using Bytes = peers::Bytes;

class BitWriter {
      public:
	void u(unsigned bits, uint64_t value);
	void flag(bool value) { u(1, value ? 1 : 0); }
	void ue(uint32_t value);
	void se(int32_t value);
	// rbsp_trailing_bits
	void trailing();
	const Bytes &bytes() const { return bytes_; }

      private:
	Bytes bytes_;
	unsigned used_ = 8; // bits used in the last byte
};

// A NAL unit (two-byte header, emulation prevention added) and its Annex-B
// form with a four-byte start code.
Bytes make_nal(int type, const Bytes &rbsp);
Bytes annexb(const std::vector<Bytes> &units);

struct Ptl {
	int profile_space = 0;
	int tier = 0;
	int profile_idc = 1;
	uint32_t compatibility = 0x60000000;
	uint64_t constraints = 0x900000000000ULL; // progressive, frame only
	int level_idc = 93;
	// per sub-layer: profile present, level present
	std::vector<std::pair<bool, bool>> sub_layers;
};

struct SubLayerHrd {
	bool fixed_general = true;
	bool fixed_within_cvs = true; // sent only when !fixed_general
	bool low_delay = false;       // sent only when !fixed_within_cvs
	uint32_t cpb_cnt_minus1 = 0;  // sent only when !low_delay
};

struct Hrd {
	bool nal = true;
	bool vcl = false;
	bool sub_pic = false;
	std::vector<SubLayerHrd> layers; // max_sub_layers_minus1 + 1 entries
};

struct Vui {
	int aspect_ratio_idc = -1; // -1: none; 255: extended SAR
	bool overscan = false;
	bool video_signal = false;
	bool colour_description = false;
	bool chroma_loc = false;
	bool field_seq = false;
	bool default_display_window = false;
	bool timing = false;
	bool poc_proportional = false;
	std::optional<Hrd> hrd;
	std::optional<uint32_t>
		min_spatial_segmentation; // bitstream restriction
};

struct StRps {
	bool inter = false;
	// explicit sets
	std::vector<std::pair<uint32_t, bool>> negative, positive;
	// predicted sets: the POC shift from the set before it, and
	// (used_by_curr_pic, use_delta) for every picture of that set, plus one
	// for the picture the shift names
	int delta_rps = 1;
	std::vector<std::pair<bool, bool>> flags;
	// claims this many negative and positive pictures (an invalid set)
	std::optional<uint32_t> claimed_count;
};

struct Sps {
	int max_sub_layers_minus1 = 0;
	bool temporal_id_nesting = true;
	Ptl ptl;
	uint32_t chroma_format_idc = 1;
	uint32_t width = 640, height = 360;
	bool conformance_window = false;
	uint32_t bit_depth_luma_minus8 = 0, bit_depth_chroma_minus8 = 0;
	uint32_t log2_max_poc_lsb_minus4 = 4;
	bool sub_layer_ordering_all = true;
	bool scaling_list = false;
	bool scaling_list_data = false;
	bool pcm = false;
	std::vector<StRps> st_rps;
	std::optional<std::vector<uint32_t>> long_term_lsbs;
	std::optional<Vui> vui;
	// overrides for invalid streams
	std::optional<uint32_t> num_st_rps_override;
	std::optional<uint32_t> num_long_term_override;
};

struct Pps {
	bool tiles = false;
	bool entropy_sync = false;
	bool cu_qp_delta = false;
	int32_t init_qp_minus26 = 0;
	int32_t cb_qp_offset = 0, cr_qp_offset = 0;
};

Bytes build_vps(int max_sub_layers_minus1, const Ptl &ptl,
		bool temporal_id_nesting = true);
Bytes build_sps(const Sps &sps);
Bytes build_pps(const Pps &pps);

// The payload of the hvcC box of the first HEVC sample entry; empty when
// there is none. `entry` receives the sample entry's type.
Bytes find_hvcc(const Bytes &mp4, std::string *entry = nullptr);

// Annex-B units (without start codes), split independently of the core.
std::vector<Bytes> split_annexb(const Bytes &stream);

inline int nal_type(const Bytes &unit)
{
	return unit.empty() ? -1 : (unit[0] >> 1) & 0x3f;
}
