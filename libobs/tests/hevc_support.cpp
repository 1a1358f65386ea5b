/*
 * Builds HEVC parameter sets bit by bit, frames them as NAL units and Annex-B streams, and reads
 * streams back by finding the hvcC payload in an MP4 box tree and splitting Annex-B data at start
 * codes. BitWriter appends fixed-width, Exp-Golomb and signed Exp-Golomb fields, highest bit
 * first. build_vps, build_sps and build_pps drive it from a field struct, end with trailing bits
 * and hand the RBSP to make_nal, which adds the header and emulation prevention. Fields the
 * structs do not carry are written as fixed values. The readers keep no state.
 */
#include "hevc_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

// Writes the low `bits` bits of value, highest first, appending a zero byte whenever the last one
// is full; used_ starting at 8 makes the first bit open the first byte. Example: u(3, 5) on an
// empty writer gives the single byte 0xa0 with used_ = 3.
void BitWriter::u(unsigned bits, uint64_t value)
{
	for (unsigned i = bits; i > 0; i--) {
		if (used_ == 8) {
			bytes_.push_back(0);
			used_ = 0;
		}
		if ((value >> (i - 1)) & 1)
			bytes_.back() |= (uint8_t)(0x80 >> used_);
		used_++;
	}
}

// Unsigned Exp-Golomb: len is the index of the highest set bit of value + 1, written as len zeros,
// then value + 1 in len + 1 bits. Example: ue(3) gives x = 4, len = 2, bits 00 100. The 64-bit x
// keeps UINT32_MAX + 1 from wrapping.
void BitWriter::ue(uint32_t value)
{
	uint64_t x = (uint64_t)value + 1;
	unsigned len = 0;
	while ((x >> len) > 1)
		len++;
	u(len, 0);
	u(len + 1, x);
}

void BitWriter::se(int32_t value)
{
	// A positive k maps to 2k - 1, and zero or a negative k maps to -2k, so 3 is coded as ue(5)
	// and -2 as ue(4).
	ue(value <= 0 ? (uint32_t)(-(int64_t)value * 2)
		      : (uint32_t)value * 2 - 1);
}

void BitWriter::trailing()
{
	// A stop bit of 1, then zeros to the byte boundary; on an already aligned writer the stop bit
	// opens a new byte that ends as 0x80.
	u(1, 1);
	while (used_ != 8)
		u(1, 0);
}

Bytes make_nal(int type, const Bytes &rbsp)
{
	// The type sits in bits 1..6 of the first byte, and the second byte is 1, which is the value
	// nal_type reads back. Only the RBSP after these two bytes is scanned for emulation
	// prevention.
	Bytes out = {(uint8_t)(type << 1), 1};
	int zeros = 0;
	for (uint8_t b : rbsp) {
		// After two zero bytes, any byte from 0 to 3 gets a 3 inserted before it and the zero run
		// restarts, so 00 00 01 becomes 00 00 03 01.
		if (zeros >= 2 && b <= 3) {
			out.push_back(3);
			zeros = 0;
		}
		out.push_back(b);
		zeros = b == 0 ? zeros + 1 : 0;
	}
	return out;
}

Bytes annexb(const std::vector<Bytes> &units)
{
	// Each unit gets the four-byte start code 00 00 00 01 and is copied as given.
	Bytes out;
	for (const Bytes &u : units) {
		out.insert(out.end(), {0, 0, 0, 1});
		out.insert(out.end(), u.begin(), u.end());
	}
	return out;
}

static void write_ptl(BitWriter &w, const Ptl &p, int max_sub_layers_minus1)
{
	// General profile_tier_level: 2 + 1 + 5 + 32 + 48 + 8 = 96 bits from p.
	w.u(2, p.profile_space);
	w.u(1, p.tier);
	w.u(5, p.profile_idc);
	w.u(32, p.compatibility);
	w.u(48, p.constraints);
	w.u(8, p.level_idc);

	// The copy is resized to max_sub_layers_minus1 entries. Missing sub-layers get (false, false)
	// and extra ones are dropped, so the present flags always match the count in the header.
	std::vector<std::pair<bool, bool>> sub = p.sub_layers;
	sub.resize(max_sub_layers_minus1);
	for (auto &s : sub) {
		w.flag(s.first);
		w.flag(s.second);
	}
	// With any sub-layer, the pairs are padded to eight with 2-bit reserved fields. For example, 2
	// gives 2 pairs and then 6 pads; 0 gives no pad.
	if (max_sub_layers_minus1 > 0) {
		for (int i = max_sub_layers_minus1; i < 8; i++)
			w.u(2, 0);
	}
	for (auto &s : sub) {
		if (s.first) {
			// a sub-layer profile that differs from the general one
			w.u(2, 0);
			w.u(1, 0);
			w.u(5, 2);
			w.u(32, 0x20000000);
			w.u(48, 0xb00000000000ULL);
		}
		if (s.second)
			w.u(8, 60);
	}
}

// Parameter-set id 0 with one layer. max_sub_layers_minus1 must fit the 3-bit field (0..7) and is
// passed on, so the profile_tier_level part carries the same count as the matching SPS.
Bytes build_vps(int max_sub_layers_minus1, const Ptl &ptl,
		bool temporal_id_nesting)
{
	BitWriter w;
	w.u(4, 0); // vps_video_parameter_set_id
	w.u(1, 1); // base layer internal
	w.u(1, 1); // base layer available
	w.u(6, 0); // max_layers_minus1
	w.u(3, max_sub_layers_minus1);
	w.flag(temporal_id_nesting);
	w.u(16, 0xffff);
	write_ptl(w, ptl, max_sub_layers_minus1);
	w.flag(true); // sub-layer ordering info for all
	// One ordering entry per sub-layer, because the flag above is set: buffering minus one 4, no
	// reordering and no latency limit.
	for (int i = 0; i <= max_sub_layers_minus1; i++) {
		w.ue(4);
		w.ue(0);
		w.ue(0);
	}
	w.u(6, 0);     // vps_max_layer_id
	w.ue(0);       // num_layer_sets_minus1
	w.flag(false); // timing info
	w.flag(false); // extension
	w.trailing();
	return make_nal(32, w.bytes());
}

// Scaling lists for all four sizes; size 3 visits only matrices 0 and 3. A list is coded
// explicitly when size_id + matrix_id is even. Otherwise it is predicted: delta 1 copies the
// previous matrix, and delta 0 on matrix 0 takes the default.
static void write_scaling_list_data(BitWriter &w)
{
	for (int size_id = 0; size_id < 4; size_id++) {
		for (int matrix_id = 0; matrix_id < 6;
		     matrix_id += size_id == 3 ? 3 : 1) {
			bool explicit_list = (size_id + matrix_id) % 2 == 0;
			w.flag(explicit_list);
			if (!explicit_list) {
				w.ue(matrix_id > 0 ? 1 : 0);
				continue;
			}
			// 16 coefficients for size 0 and 64 for the rest (size 2: min(64, 256) = 64). Sizes 2
			// and 3 first carry a DC value coded as se(3).
			int coefs = std::min(64, 1 << (4 + (size_id << 1)));
			if (size_id > 1)
				w.se(3);
			for (int i = 0; i < coefs; i++)
				w.se(i % 5 - 2);
		}
	}
}

// Writes HRD parameters with the common part present. Bit-rate and CPB scales and delay lengths
// are constants; only the flags in h and in each layer decide which parts appear. Throws
// std::logic_error unless there is one layer entry per sub-layer, after the common part has been
// written.
static void write_hrd(BitWriter &w, const Hrd &h, int max_sub_layers_minus1)
{
	w.flag(h.nal);
	w.flag(h.vcl);
	if (h.nal || h.vcl) {
		w.flag(h.sub_pic);
		if (h.sub_pic) {
			w.u(8, 23);
			w.u(5, 4);
			w.u(1, 1);
			w.u(5, 6);
		}
		w.u(4, 2);
		w.u(4, 3);
		if (h.sub_pic)
			w.u(4, 5);
		w.u(5, 23);
		w.u(5, 15);
		w.u(5, 4);
	}
	if ((int)h.layers.size() != max_sub_layers_minus1 + 1)
		throw std::logic_error("one HRD entry per sub-layer");
	for (const SubLayerHrd &l : h.layers) {
		w.flag(l.fixed_general);
		// fixed_pic_rate_within_cvs is not sent when the general flag is set and counts as true,
		// so a fixed general rate always leads to the elemental duration, never the low-delay
		// flag.
		bool within = l.fixed_general ? true : l.fixed_within_cvs;
		if (!l.fixed_general)
			w.flag(l.fixed_within_cvs);
		bool low_delay = false;
		if (within)
			w.ue(1); // elemental_duration_in_tc_minus1
		else {
			w.flag(l.low_delay);
			low_delay = l.low_delay;
		}
		// A low-delay layer keeps cpb at 0, which gives exactly one entry below; otherwise there
		// are cpb_cnt_minus1 + 1 entries, e.g. 31 gives 32. The loop stops at 64 entries whatever
		// count was written.
		uint32_t cpb = 0;
		if (!low_delay) {
			w.ue(l.cpb_cnt_minus1);
			cpb = l.cpb_cnt_minus1;
		}
		// Pass 0 writes the NAL entries and pass 1 the VCL ones, each only when its flag is set;
		// the CBR flag alternates per entry.
		for (int pass = 0; pass < 2; pass++) {
			if (!(pass == 0 ? h.nal : h.vcl))
				continue;
			for (uint32_t i = 0; i <= cpb && i < 64; i++) {
				w.ue(1000 + i);
				w.ue(2000 + i);
				if (h.sub_pic) {
					w.ue(3000);
					w.ue(4000);
				}
				w.flag(i % 2);
			}
		}
	}
}

static void write_vui(BitWriter &w, const Vui &v, int max_sub_layers_minus1)
{
	// A negative aspect_ratio_idc means no aspect-ratio info; 255 adds an explicit 64:45 sample
	// aspect ratio.
	w.flag(v.aspect_ratio_idc >= 0);
	if (v.aspect_ratio_idc >= 0) {
		w.u(8, v.aspect_ratio_idc);
		if (v.aspect_ratio_idc == 255) {
			w.u(16, 64);
			w.u(16, 45);
		}
	}
	w.flag(v.overscan);
	if (v.overscan)
		w.flag(true);
	w.flag(v.video_signal);
	if (v.video_signal) {
		w.u(3, 5);
		w.flag(true);
		w.flag(v.colour_description);
		if (v.colour_description) {
			w.u(8, 1);
			w.u(8, 1);
			w.u(8, 1);
		}
	}
	w.flag(v.chroma_loc);
	if (v.chroma_loc) {
		w.ue(2);
		w.ue(2);
	}
	w.flag(false); // neutral chroma
	w.flag(v.field_seq);
	w.flag(v.field_seq); // frame field info
	w.flag(v.default_display_window);
	if (v.default_display_window) {
		w.ue(8);
		w.ue(8);
		w.ue(4);
		w.ue(4);
	}
	w.flag(v.timing);
	// 1001 / 60000 timing. The HRD block exists only inside timing info, so an hrd without timing
	// is never written.
	if (v.timing) {
		w.u(32, 1001);
		w.u(32, 60000);
		w.flag(v.poc_proportional);
		if (v.poc_proportional)
			w.ue(0);
		w.flag(v.hrd.has_value());
		if (v.hrd)
			write_hrd(w, *v.hrd, max_sub_layers_minus1);
	}
	w.flag(v.min_spatial_segmentation.has_value());
	if (v.min_spatial_segmentation) {
		// Tiles fixed and motion vectors allowed over picture boundaries, no restricted reference
		// lists, then the segmentation value and fixed limits.
		w.flag(true);
		w.flag(true);
		w.flag(false);
		w.ue(*v.min_spatial_segmentation);
		w.ue(2);  // max_bytes_per_pic_denom
		w.ue(1);  // max_bits_per_min_cu_denom
		w.ue(15); // log2_max_mv_length_horizontal
		w.ue(15); // log2_max_mv_length_vertical
	}
}

// Builds the SPS in syntax order with ids 0. Profile, size, depths, reference sets, long-term
// pictures and the VUI follow s; block sizes, AMP, SAO and the other tool flags are fixed. Throws
// std::logic_error for a predicted set whose flag count does not fit the set before it.
Bytes build_sps(const Sps &s)
{
	BitWriter w;
	w.u(4, 0);
	w.u(3, s.max_sub_layers_minus1);
	w.flag(s.temporal_id_nesting);
	write_ptl(w, s.ptl, s.max_sub_layers_minus1);
	w.ue(0); // sps_seq_parameter_set_id
	w.ue(s.chroma_format_idc);
	if (s.chroma_format_idc == 3)
		w.flag(false);
	w.ue(s.width);
	w.ue(s.height);
	w.flag(s.conformance_window);
	if (s.conformance_window) {
		w.ue(0);
		w.ue(0);
		w.ue(0);
		w.ue(4);
	}
	w.ue(s.bit_depth_luma_minus8);
	w.ue(s.bit_depth_chroma_minus8);
	w.ue(s.log2_max_poc_lsb_minus4);
	w.flag(s.sub_layer_ordering_all);
	// With sub_layer_ordering_all every sub-layer gets an entry, otherwise only the highest:
	// max_sub_layers_minus1 = 2 writes three or one.
	for (int i = s.sub_layer_ordering_all ? 0 : s.max_sub_layers_minus1;
	     i <= s.max_sub_layers_minus1; i++) {
		w.ue(4);
		w.ue(2);
		w.ue(0);
	}
	w.ue(0); // log2_min_luma_coding_block_size_minus3
	w.ue(3); // log2_diff_max_min_luma_coding_block_size
	w.ue(0); // log2_min_luma_transform_block_size_minus2
	w.ue(3); // log2_diff_max_min_luma_transform_block_size
	w.ue(1); // max_transform_hierarchy_depth_inter
	w.ue(1); // max_transform_hierarchy_depth_intra
	w.flag(s.scaling_list);
	if (s.scaling_list) {
		w.flag(s.scaling_list_data);
		if (s.scaling_list_data)
			write_scaling_list_data(w);
	}
	w.flag(true); // amp
	w.flag(true); // sao
	w.flag(s.pcm);
	if (s.pcm) {
		w.u(4, 7);
		w.u(4, 7);
		w.ue(0);
		w.ue(1);
		w.flag(true);
	}

	// The count can differ from the sets that follow when overridden, which builds streams the
	// parser must reject.
	w.ue(s.num_st_rps_override.value_or((uint32_t)s.st_rps.size()));
	// the POC deltas of every set, derived as a decoder does, so that a
	// predicted set gets one flag pair per picture of the set before it
	std::vector<std::pair<std::vector<int>, std::vector<int>>> pocs;
	for (size_t i = 0; i < s.st_rps.size(); i++) {
		const StRps &r = s.st_rps[i];
		std::vector<int> neg, pos;
		// inter_ref_pic_set_prediction_flag is coded only from the second set on.
		if (i > 0)
			w.flag(r.inter);
		if (r.inter) {
			const auto &ref = pocs.at(i - 1);
			size_t n_neg = ref.first.size(),
			       n_pos = ref.second.size();
			if (r.flags.size() != n_neg + n_pos + 1)
				throw std::logic_error(
					"predicted set: one pair per picture of the set before, plus one");
			// Sign, then magnitude minus one: delta_rps = -2 is written as flag 1 and ue(1).
			w.flag(r.delta_rps < 0);
			w.ue((uint32_t)std::abs(r.delta_rps) - 1);
			std::vector<bool> use;
			// use_delta_flag is sent only when used_by_curr_pic is 0; a picture joins the derived
			// set when either flag is set.
			for (auto &f : r.flags) {
				w.flag(f.first);
				if (!f.first)
					w.flag(f.second);
				use.push_back(f.first || f.second);
			}
			// Decoder order: the negatives come from the shifted positive pictures (farthest
			// first), then the shift itself, then the shifted negatives, and the positives mirror
			// this. A picture landing on 0 joins neither list, whatever its flags. Example: -1 -3
			// | +1 shifted by +1 with all pictures used gives -2 | +1 +2.
			int d = r.delta_rps;
			for (size_t j = n_pos; j > 0; j--)
				if (ref.second[j - 1] + d < 0 &&
				    use[n_neg + j - 1])
					neg.push_back(ref.second[j - 1] + d);
			if (d < 0 && use[n_neg + n_pos])
				neg.push_back(d);
			for (size_t j = 0; j < n_neg; j++)
				if (ref.first[j] + d < 0 && use[j])
					neg.push_back(ref.first[j] + d);
			for (size_t j = n_neg; j > 0; j--)
				if (ref.first[j - 1] + d > 0 && use[j - 1])
					pos.push_back(ref.first[j - 1] + d);
			if (d > 0 && use[n_neg + n_pos])
				pos.push_back(d);
			for (size_t j = 0; j < n_pos; j++)
				if (ref.second[j] + d > 0 && use[n_neg + j])
					pos.push_back(ref.second[j] + d);
		} else {
			// Both counts become claimed_count when it is set. The deltas accumulate, so negative
			// deltas 0, 1, 3 give POCs -1, -3, -7.
			w.ue(r.claimed_count.value_or(
				(uint32_t)r.negative.size()));
			w.ue(r.claimed_count.value_or(
				(uint32_t)r.positive.size()));
			int poc = 0;
			for (auto &p : r.negative) {
				w.ue(p.first);
				w.flag(p.second);
				neg.push_back(poc -= (int)p.first + 1);
			}
			poc = 0;
			for (auto &p : r.positive) {
				w.ue(p.first);
				w.flag(p.second);
				pos.push_back(poc += (int)p.first + 1);
			}
		}
		pocs.emplace_back(neg, pos);
	}

	w.flag(s.long_term_lsbs.has_value());
	if (s.long_term_lsbs) {
		w.ue(s.num_long_term_override.value_or(
			(uint32_t)s.long_term_lsbs->size()));
		for (uint32_t lsb : *s.long_term_lsbs) {
			// Each lsb takes log2_max_poc_lsb_minus4 + 4 bits (8 by default) and is marked as
			// used.
			w.u(s.log2_max_poc_lsb_minus4 + 4, lsb);
			w.flag(true);
		}
	}
	w.flag(true); // temporal mvp
	w.flag(true); // strong intra smoothing
	w.flag(s.vui.has_value());
	if (s.vui)
		write_vui(w, *s.vui, s.max_sub_layers_minus1);
	w.flag(false); // sps_extension_present
	w.trailing();
	return make_nal(33, w.bytes());
}

// PPS with id 0 referring to SPS 0. Only the fields in p vary; everything else, including both
// default reference index counts of 0, is constant.
Bytes build_pps(const Pps &p)
{
	BitWriter w;
	w.ue(0);       // pps id
	w.ue(0);       // sps id
	w.flag(false); // dependent slices
	w.flag(false); // output flag present
	w.u(3, 0);     // extra slice header bits
	w.flag(true);  // sign data hiding
	w.flag(false); // cabac init present
	w.ue(0);
	w.ue(0);
	w.se(p.init_qp_minus26);
	w.flag(false); // constrained intra
	w.flag(false); // transform skip
	w.flag(p.cu_qp_delta);
	if (p.cu_qp_delta)
		w.ue(1);
	w.se(p.cb_qp_offset);
	w.se(p.cr_qp_offset);
	w.flag(false); // slice chroma qp offsets
	w.flag(false); // weighted pred
	w.flag(false); // weighted bipred
	w.flag(false); // transquant bypass
	w.flag(p.tiles);
	w.flag(p.entropy_sync);
	// A 2x2 tile grid with uniform spacing and loop filtering across tiles. The tiles and
	// entropy-sync flags both come before it, in syntax order.
	if (p.tiles) {
		w.ue(1); // num_tile_columns_minus1
		w.ue(1); // num_tile_rows_minus1
		w.flag(true);
		w.flag(true);
	}
	w.flag(true);  // loop filter across slices
	w.flag(false); // deblocking control
	w.flag(false); // pps scaling list data
	w.flag(false); // lists modification
	w.ue(0);       // log2_parallel_merge_level_minus2
	w.flag(false); // slice header extension
	w.flag(false); // pps extension
	w.trailing();
	return make_nal(34, w.bytes());
}

namespace {

uint32_t be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
	       (uint32_t)p[2] << 8 | p[3];
}

// Walks boxes in [begin, end); container boxes on the way to an HEVC
// sample entry are entered.
bool walk(const Bytes &b, size_t begin, size_t end, Bytes &out,
	  std::string *entry)
{
	size_t pos = begin;
	// Each box needs an 8-byte header. A size of 1 means a 64-bit size follows; 0 means the box
	// runs to end.
	while (pos + 8 <= end) {
		uint64_t size = be32(&b[pos]);
		std::string type(reinterpret_cast<const char *>(&b[pos + 4]),
				 4);
		size_t header = 8;
		if (size == 1) {
			if (pos + 16 > end)
				return false;
			size = (uint64_t)be32(&b[pos + 8]) << 32 |
			       be32(&b[pos + 12]);
			header = 16;
		} else if (size == 0) {
			size = end - pos;
		}
		// A size smaller than its header, or one reaching past end, ends this level with false;
		// the level above then moves on to its next box.
		if (size < header || pos + size > end)
			return false;
		size_t body = pos + header, stop = pos + (size_t)size;

		// The first hvcC reached wins, and out gets its body without the header.
		if (type == "hvcC") {
			out.assign(b.begin() + body, b.begin() + stop);
			return true;
		}
		if (type == "moov" || type == "trak" || type == "mdia" ||
		    type == "minf" || type == "stbl") {
			if (walk(b, body, stop, out, entry))
				return true;
		} else if (type == "stsd") {
			// stsd holds a version/flags word and an entry count, 8 bytes in all, before its
			// sample entries.
			if (walk(b, body + 8, stop, out, entry))
				return true;
		} else if (type == "hev1" || type == "hvc1") {
			// The entry type is reported on entering an HEVC sample entry, even if no hvcC turns
			// up inside; a later entry overwrites it.
			if (entry)
				*entry = type;
			// visual sample entry fields before the child boxes
			if (walk(b, body + 78, stop, out, entry))
				return true;
		}
		pos = stop;
	}
	return false;
}

} // namespace

// walk's result is not needed: out stays empty unless an hvcC was copied.
Bytes find_hvcc(const Bytes &mp4, std::string *entry)
{
	Bytes out;
	walk(mp4, 0, mp4.size(), out, entry);
	return out;
}

std::vector<Bytes> split_annexb(const Bytes &s)
{
	std::vector<size_t> starts; // first byte after each start code
	// After a match the index jumps past it. A four-byte code is found at its last three bytes.
	for (size_t i = 0; i + 2 < s.size(); i++) {
		if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
			starts.push_back(i + 3);
			i += 2;
		}
	}
	std::vector<Bytes> units;
	for (size_t k = 0; k < starts.size(); k++) {
		// A unit ends where the next code's three bytes begin, and trailing zeros are trimmed,
		// which removes the leading zero of a four-byte code. Example: 00 00 00 01 aa 00 00 00 01
		// bb gives starts 4 and 9 and units aa and bb.
		size_t end = k + 1 < starts.size() ? starts[k + 1] - 3
						   : s.size();
		while (end > starts[k] && s[end - 1] == 0)
			end--; // leading zero of a four-byte start code
		units.emplace_back(s.begin() + starts[k], s.begin() + end);
	}
	return units;
}
