// HEVC helpers of the core: picture classes, packets, parameter-set
// extraction and the hvcC record, checked against libx265 streams and the
// record ffmpeg's MP4 muxer writes for them, and against hand-built
// parameter sets for syntax libx265 never emits.
#include "hevc_support.hpp"
#include "log_capture.hpp"

#include <obs.h>
#include <obs-hevc.h>
#include <obs-nal.h>

#include <gtest/gtest.h>
#include <peers/clip.h>
#include <peers/process.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <cstring>
#include <map>
#include <regex>

namespace {

// ffmpeg and ffprobe on a short clip, on a loaded machine.
constexpr std::chrono::seconds kToolTime{120};

// Owns the two buffers obs_parse_hevc_header hands out and frees them with bfree; copying is
// deleted so that neither buffer is freed twice.
struct Record {
	uint8_t *data = nullptr;
	size_t size = 0;
	uint8_t *param_sets = nullptr;
	size_t param_sets_size = 0;

	Record() = default;
	Record(const Record &) = delete;
	~Record()
	{
		bfree(data);
		bfree(param_sets);
	}
	// Empty when the parser wrote no record.
	Bytes bytes() const
	{
		return data ? Bytes(data, data + size) : Bytes();
	}
};

// r.size becomes the record's length, or 0 when the parser fails.
void parse_header(Record &r, const Bytes &in)
{
	r.size = obs_parse_hevc_header(&r.data, in.data(), in.size(),
				       &r.param_sets, &r.param_sets_size);
}

// The fields of a record, read back independently of the core.
struct HvccFields {
	int version, profile_space, tier, profile_idc;
	uint32_t compatibility;
	uint64_t constraints;
	int level_idc, min_spatial, parallelism, chroma, luma_minus8,
		chroma_minus8;
	int avg_frame_rate, constant_frame_rate, temporal_layers, id_nested,
		length_minus1;
	// per array: completeness, type, units
	std::vector<std::tuple<int, int, std::vector<Bytes>>> arrays;
};

// Reads an HEVC decoder configuration record: 23 fixed bytes, then arrays. Reserved bits that must
// be ones are checked; other bits are read as they are. Input shorter than 23 bytes is reported
// and yields a zeroed struct.
HvccFields read_hvcc(const Bytes &r)
{
	HvccFields f{};
	EXPECT_GE(r.size(), 23u);
	if (r.size() < 23)
		return f;
	f.version = r[0];
	f.profile_space = r[1] >> 6;
	f.tier = (r[1] >> 5) & 1;
	f.profile_idc = r[1] & 0x1f;
	// Bytes 2..5 hold the 32 compatibility flags and bytes 6..11 the 48 constraint bits, both
	// big-endian.
	f.compatibility = (uint32_t)r[2] << 24 | r[3] << 16 | r[4] << 8 | r[5];
	f.constraints = 0;
	for (int i = 6; i < 12; i++)
		f.constraints = f.constraints << 8 | r[i];
	f.level_idc = r[12];
	EXPECT_EQ(r[13] & 0xf0, 0xf0);
	// Byte 13 carries four reserved ones and the top 4 bits of the 12-bit value, so 0xf0 0x64
	// reads as 100.
	f.min_spatial = (r[13] & 0x0f) << 8 | r[14];
	EXPECT_EQ(r[15] & 0xfc, 0xfc);
	f.parallelism = r[15] & 3;
	f.chroma = r[16] & 3;
	f.luma_minus8 = r[17] & 7;
	f.chroma_minus8 = r[18] & 7;
	f.avg_frame_rate = r[19] << 8 | r[20];
	// Byte 21: 2 bits constant frame rate, 3 bits temporal layers, 1 bit temporal id nested, 2
	// bits NAL length size minus one.
	f.constant_frame_rate = r[21] >> 6;
	f.temporal_layers = (r[21] >> 3) & 7;
	f.id_nested = (r[21] >> 2) & 1;
	f.length_minus1 = r[21] & 3;
	size_t pos = 23;
	// Byte 22 counts the arrays. Each has a byte with the completeness bit and NAL type, a 16-bit
	// unit count, then units with 16-bit lengths. A truncated unit ends its array, and the check
	// below reports what is left.
	for (int a = 0; a < r[22]; a++) {
		if (pos + 3 > r.size()) {
			ADD_FAILURE() << "record ends inside array " << a;
			break;
		}
		int completeness = r[pos] >> 7, type = r[pos] & 0x3f;
		int n = r[pos + 1] << 8 | r[pos + 2];
		pos += 3;
		std::vector<Bytes> units;
		for (int i = 0; i < n && pos + 2 <= r.size(); i++) {
			size_t len = r[pos] << 8 | r[pos + 1];
			pos += 2;
			if (pos + len > r.size())
				break;
			units.emplace_back(r.begin() + pos,
					   r.begin() + pos + len);
			pos += len;
		}
		f.arrays.emplace_back(completeness, type, units);
	}
	// Every byte must belong to an array, so trailing or missing data fails the test.
	EXPECT_EQ(pos, r.size()) << "bytes after the last array";
	return f;
}

// Prefixes each unit with its length in four big-endian bytes, so a 12-byte unit gets 00 00 00 0c;
// the tests expect param_sets and packet data from the core in this form.
Bytes length_prefixed(const std::vector<Bytes> &units)
{
	Bytes out;
	for (const Bytes &u : units) {
		uint32_t n = (uint32_t)u.size();
		out.insert(out.end(), {(uint8_t)(n >> 24), (uint8_t)(n >> 16),
				       (uint8_t)(n >> 8), (uint8_t)n});
		out.insert(out.end(), u.begin(), u.end());
	}
	return out;
}

// ---------------------------------------------------------------------------
// libx265 streams against ffmpeg's MP4 muxer

struct X265Case {
	const char *name;
	const char *size;
	const char *pix_fmt;
	const char *params; // appended to info=0
};

void PrintTo(const X265Case &c, std::ostream *os)
{
	*os << c.name;
}

class HvccFromX265 : public ::testing::TestWithParam<X265Case> {};

// Encodes a short clip, lets ffmpeg remux it into MP4 (default 'hev1'
// entry) and returns the clip and ffmpeg's hvcC payload.
void encode_and_remux(const peers::TempDir &dir, const X265Case &c, Bytes &clip,
		      Bytes &ffmpeg_hvcc)
{
	// A fatal assertion only returns from this function, so the caller wraps it in
	// ASSERT_NO_FATAL_FAILURE.
	std::string hevc = dir.File("clip.hevc"), mp4 = dir.File("clip.mp4");
	std::string params = std::string("info=0:log-level=error");
	if (*c.params)
		params += std::string(":") + c.params;

	peers::ClipOptions x265;
	x265.video = std::string("testsrc2=size=") + c.size + ":rate=25";
	x265.audio.clear();
	// Six frames of the test source at 25 fps, with no audio, written as a raw HEVC stream.
	x265.frames = 6;
	x265.video_codec = {"-pix_fmt", c.pix_fmt,      "-c:v",
			    "libx265",  "-x265-params", params};
	x265.format = "hevc";
	std::string errors;
	ASSERT_TRUE(peers::MakeClip(x265, hevc, &errors))
		<< "libx265 encode: " << errors;
	// A stream copy leaves the units untouched, so ffmpeg's hvcC is built from the same sets the
	// core parses.
	ASSERT_EQ(peers::Run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f",
			      "hevc", "-i", hevc, "-c", "copy", "-f", "mp4",
			      mp4},
			     kToolTime),
		  0)
		<< "remux";

	clip = peers::ReadFile(hevc);
	std::string entry;
	ffmpeg_hvcc = find_hvcc(peers::ReadFile(mp4), &entry);
	// hev1 is the entry ffmpeg writes for HEVC in MP4 by default; any other entry fails here.
	ASSERT_EQ(entry, "hev1");
	ASSERT_FALSE(ffmpeg_hvcc.empty());
}

TEST_P(HvccFromX265, RecordEqualsWhatFfmpegMuxes)
{
	const X265Case &c = GetParam();
	peers::TempDir dir;
	Bytes clip, expected;
	ASSERT_NO_FATAL_FAILURE(encode_and_remux(dir, c, clip, expected));

	// the parameter sets of the stream, as the encoder's header packet
	// would carry them
	std::vector<Bytes> sets;
	// Keeps the first three VPS, SPS or PPS units in stream order; headers repeated later in the
	// clip are ignored.
	for (const Bytes &u : split_annexb(clip)) {
		int t = nal_type(u);
		if (t >= 32 && t <= 34 && sets.size() < 3)
			sets.push_back(u);
	}
	ASSERT_EQ(sets.size(), 3u);
	ASSERT_EQ(nal_type(sets[0]), 32);
	ASSERT_EQ(nal_type(sets[1]), 33);
	ASSERT_EQ(nal_type(sets[2]), 34);

	// From exactly the three sets, the record must match ffmpeg's byte for byte, and param_sets
	// must be those sets with four-byte lengths.
	Record from_sets;
	parse_header(from_sets, annexb(sets));
	EXPECT_EQ(from_sets.bytes(), expected);
	EXPECT_EQ(Bytes(from_sets.param_sets,
			from_sets.param_sets + from_sets.param_sets_size),
		  length_prefixed(sets));

	// the whole stream (slices, SEI, repeated headers) gives the same
	Record from_stream;
	// SEI, slices and repeated headers must not change the record.
	parse_header(from_stream, clip);
	EXPECT_EQ(from_stream.bytes(), expected);

	// and so does the header buffer obs_extract_hevc_headers takes out
	uint8_t *packet = nullptr, *header = nullptr, *sei = nullptr;
	size_t packet_size = 0, header_size = 0, sei_size = 0;
	// The header buffer keeps its start codes, so parse_header reads it as Annex-B and not as a
	// finished record.
	obs_extract_hevc_headers(clip.data(), clip.size(), &packet,
				 &packet_size, &header, &header_size, &sei,
				 &sei_size);
	Record from_extracted;
	parse_header(from_extracted, Bytes(header, header + header_size));
	EXPECT_EQ(from_extracted.bytes(), expected);
	bfree(packet);
	bfree(header);
	bfree(sei);
}

// Each case makes libx265 emit different syntax: wavefront or not, picture size, VUI and HRD,
// sub-layers, bit depth and chroma format, tier, scaling lists and block sizes, reference sets,
// in-band units and PPS options.
const X265Case x265_cases[] = {
	{"defaults_wavefront", "640x360", "yuv420p", ""},
	{"no_wavefront", "640x360", "yuv420p", "wpp=0"},
	{"tiny_picture", "64x64", "yuv420p", ""},
	{"vui_hrd", "640x360", "yuv420p",
	 "hrd=1:vbv-bufsize=2000:vbv-maxrate=1000"},
	{"no_vui_timing", "320x240", "yuv420p", "vui-timing-info=0"},
	{"temporal_layers", "640x360", "yuv420p",
	 "temporal-layers=1:bframes=4"},
	{"main10", "640x360", "yuv420p10le", ""},
	{"main444", "320x240", "yuv444p", ""},
	{"main422_10", "320x240", "yuv422p10le", ""},
	{"high_tier", "1280x720", "yuv420p",
	 "high-tier=1:level-idc=51:vbv-bufsize=40000:vbv-maxrate=40000"},
	{"vui_fields", "640x360", "yuv420p",
	 "sar=2:overscan=show:videoformat=pal:range=full:colorprim=bt709:transfer=bt709:"
	 "colormatrix=bt709:chromaloc=2"},
	{"scaling_lists_block_sizes", "640x360", "yuv420p",
	 "scaling-list=default:ctu=16:min-cu-size=8:max-tu-size=8:tu-intra-depth=2:tu-inter-depth=3"},
	{"references", "640x360", "yuv420p",
	 "ref=5:bframes=6:b-pyramid=1:log2-max-poc-lsb=12"},
	{"in_band_units", "320x240", "yuv420p",
	 "aud=1:repeat-headers=1:hash=1:keyint=2"},
	{"pps_variants", "320x240", "yuv420p",
	 "lossless=1:opt-qp-pps=1:opt-ref-list-length-pps=1:signhide=0:constrained-intra=1:weightb=1"},
};

INSTANTIATE_TEST_SUITE_P(Settings, HvccFromX265,
			 ::testing::ValuesIn(x265_cases),
			 [](const auto &param_info) {
				 return std::string(param_info.param.name);
			 });

// ---------------------------------------------------------------------------
// a stream muxed with our record decodes

TEST(HevcStream, MuxedWithOurRecordAndPacketsDecodesInFfprobe)
{
	peers::TempDir dir;
	std::string hevc = dir.File("clip.hevc"), mp4 = dir.File("ours.mp4");
	peers::ClipOptions x265;
	x265.video = "testsrc2=size=320x240:rate=25";
	x265.audio.clear();
	// keyint=10 over 20 frames gives two keyframes, and bframes=0 keeps decode order equal to
	// presentation order.
	x265.frames = 20;
	x265.video_codec = {"-c:v", "libx265", "-x265-params",
			    "info=0:log-level=error:keyint=10:bframes=0"};
	x265.format = "hevc";
	std::string encode_errors;
	ASSERT_TRUE(peers::MakeClip(x265, hevc, &encode_errors))
		<< encode_errors;
	Bytes clip = peers::ReadFile(hevc);

	// The record comes from the whole clip, so every packet below can be written without its
	// parameter sets.
	Record rec;
	parse_header(rec, clip);
	ASSERT_GT(rec.size, 0u);

	// Access units as libavformat's raw demuxer splits them.
	AVFormatContext *in = nullptr;
	// The raw HEVC demuxer probes the file and delivers one access unit per packet.
	ASSERT_EQ(avformat_open_input(&in, hevc.c_str(), nullptr, nullptr), 0);
	ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);

	AVFormatContext *out = nullptr;
	ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mp4",
						 mp4.c_str()),
		  0);
	AVStream *st = avformat_new_stream(out, nullptr);
	st->time_base = AVRational{1, 25};
	st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
	st->codecpar->codec_id = AV_CODEC_ID_HEVC;
	st->codecpar->width = 320;
	st->codecpar->height = 240;
	// libavformat expects AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes after extradata, hence
	// av_mallocz.
	st->codecpar->extradata =
		(uint8_t *)av_mallocz(rec.size + AV_INPUT_BUFFER_PADDING_SIZE);
	memcpy(st->codecpar->extradata, rec.data, rec.size);
	st->codecpar->extradata_size = (int)rec.size;
	ASSERT_GE(avio_open(&out->pb, mp4.c_str(), AVIO_FLAG_WRITE), 0);
	ASSERT_GE(avformat_write_header(out, nullptr), 0);

	AVPacket *pkt = av_packet_alloc();
	int frames = 0, keyframes = 0;
	int64_t pts = 0;
	while (av_read_frame(in, pkt) >= 0) {
		// Parameter sets and SEI go out of the picture data: the
		// decoder has to take them from our record.
		uint8_t *pic = nullptr, *hdr = nullptr, *sei = nullptr;
		size_t pic_size = 0, hdr_size = 0, sei_size = 0;
		obs_extract_hevc_headers(pkt->data, (size_t)pkt->size, &pic,
					 &pic_size, &hdr, &hdr_size, &sei,
					 &sei_size);

		struct encoder_packet src = {};
		src.data = pic;
		src.size = pic_size;
		src.type = OBS_ENCODER_VIDEO;
		struct encoder_packet conv = {};
		// Converts the Annex-B units into length-prefixed ones and sets keyframe, which must agree
		// with obs_hevc_keyframe on the same data.
		obs_parse_hevc_packet(&conv, &src);
		bool key = obs_hevc_keyframe(pic, pic_size);
		EXPECT_EQ(conv.keyframe, key);
		keyframes += key;

		AVPacket *o = av_packet_alloc();
		ASSERT_GE(av_new_packet(o, (int)conv.size), 0);
		memcpy(o->data, conv.data, conv.size);
		// no B-frames: decode order is presentation order
		o->pts = o->dts = pts;
		o->duration = 1;
		o->flags = conv.keyframe ? AV_PKT_FLAG_KEY : 0;
		o->stream_index = 0;
		// avformat_write_header may replace st->time_base, so the packet is mapped from 1/25 to
		// whatever the muxer chose.
		av_packet_rescale_ts(o, AVRational{1, 25}, st->time_base);
		pts++;
		ASSERT_GE(av_interleaved_write_frame(out, o), 0);
		av_packet_free(&o);

		// The converted data is reference counted by the core and is released once it has been
		// copied into o.
		obs_encoder_packet_release(&conv);
		bfree(pic);
		bfree(hdr);
		bfree(sei);
		av_packet_unref(pkt);
		frames++;
	}
	av_packet_free(&pkt);
	ASSERT_GE(av_write_trailer(out), 0);
	avio_closep(&out->pb);
	avformat_free_context(out);
	avformat_close_input(&in);

	EXPECT_EQ(frames, 20);
	EXPECT_EQ(keyframes, 2);
	// The muxer stores the extradata as its hvcC unchanged, so the file carries exactly our
	// record.
	EXPECT_EQ(find_hvcc(peers::ReadFile(mp4)), rec.bytes())
		<< "the muxer keeps a finished record";

	std::string probe = dir.File("probe.txt"),
		    errors = dir.File("errors.txt");
	peers::ProcessOptions to_files;
	to_files.out = peers::Sink::File(probe);
	to_files.err = peers::Sink::File(errors);
	// ffprobe decodes every frame. CSV output without section names gives one line of codec, size
	// and frame count, and any message on stderr fails the test.
	ASSERT_EQ(peers::Run({"ffprobe", "-v", "error", "-count_frames",
			      "-select_streams", "v:0", "-show_entries",
			      "stream=codec_name,width,height,nb_read_frames",
			      "-of", "csv=p=0", mp4},
			     kToolTime, to_files),
		  0);
	EXPECT_EQ(peers::ReadText(probe), "hevc,320,240,20\n");
	EXPECT_EQ(peers::ReadText(errors), "") << "decoder complaints";
}

// ---------------------------------------------------------------------------
// hand-built parameter sets

// What ffmpeg makes of a hand-built set.  Its MP4 muxer's record builder
// steps over two structures differently from H.265 (a predicted reference
// set whose picture lands on POC 0, and HRD timing with
// fixed_pic_rate_general_flag set, where it does not infer
// fixed_pic_rate_within_cvs_flag); for those its syntax tracer, which reads
// them as the standard does, confirms the value instead.
enum class FfmpegView {
	// ffmpeg's remux writes the same hvcC bytes as the core.
	same_record,
	// ffmpeg's trace_headers output must show the expected min_spatial_segmentation_idc.
	traced_value,
	not_compared, // its parser refuses the sets (out of range, or luma
		      // and chroma depths that differ)
};

// The sets to build and the record fields they must produce. The VPS is built from
// sps.max_sub_layers_minus1, sps.ptl and sps.temporal_id_nesting, so both sets agree.
struct HandCase {
	const char *name;
	Sps sps;
	Pps pps;
	// expected record fields
	int min_spatial, parallelism, temporal_layers, chroma, luma_minus8,
		chroma_minus8;
	FfmpegView ffmpeg = FfmpegView::same_record;
};

void PrintTo(const HandCase &c, std::ostream *os)
{
	*os << c.name;
}

// A set that lists its pictures before and after the current one, each as
// (delta_poc_minus1, used_by_curr_pic) in the order the syntax codes them.
StRps explicit_rps(std::vector<std::pair<uint32_t, bool>> negative,
		   std::vector<std::pair<uint32_t, bool>> positive)
{
	StRps r;
	r.negative = std::move(negative);
	r.positive = std::move(positive);
	return r;
}

// A set predicted from the one before it, shifted by delta_rps.
StRps predicted_rps(int delta_rps, std::vector<std::pair<bool, bool>> flags)
{
	StRps r;
	r.inter = true;
	r.delta_rps = delta_rps;
	r.flags = std::move(flags);
	return r;
}

// A VUI whose only optional part is the bitstream restriction when a value is given; std::nullopt
// leaves that part out.
Sps sps_with(std::optional<uint32_t> min_spatial)
{
	Sps s;
	s.vui = Vui{};
	s.vui->min_spatial_segmentation = min_spatial;
	return s;
}

// Every optional structure the parser must step over, ahead of the
// bitstream restriction at the very end of the SPS: a misread bit anywhere
// moves the value the record reports.
Sps sps_everything()
{
	Sps s;
	s.max_sub_layers_minus1 = 2;
	s.temporal_id_nesting = false;
	// max_sub_layers_minus1 = 2 gives two sub-layer pairs: profile and level for the first, level
	// only for the second.
	s.ptl.sub_layers = {{true, true}, {false, true}};
	// 4:4:4 with 10-bit luma and chroma, hence chroma 3 and both depths 2 in the expected record.
	s.chroma_format_idc = 3;
	s.conformance_window = true;
	s.bit_depth_luma_minus8 = 2;
	s.bit_depth_chroma_minus8 = 2;
	// 12-bit POC LSBs, so the long-term lsb 4095 below still fits.
	s.log2_max_poc_lsb_minus4 = 8;
	s.sub_layer_ordering_all = false;
	s.scaling_list = true;
	s.scaling_list_data = true;
	s.pcm = true;
	// Set 0: -1 -3 -7 | +1.  Set 1 shifts it by +1; its first picture
	// lands on 0 and drops out although flagged: -2 | +1 +2.  Set 2 shifts
	// that by -2 (again one picture on 0): -1 -2 -4.  A parser that counts
	// flags instead of pictures reads set 2 one pair too long.
	s.st_rps = {
		explicit_rps({{0, true}, {1, true}, {3, false}}, {{0, true}}),
		predicted_rps(1, {{true, false},
				  {false, true},
				  {false, false},
				  {true, false},
				  {true, false}}),
		predicted_rps(-2, {{true, false},
				   {false, true},
				   {true, false},
				   {false, true}}),
		explicit_rps({}, {}),
	};
	s.long_term_lsbs = std::vector<uint32_t>{5, 700, 4095};
	Vui v;
	v.aspect_ratio_idc = 255;
	v.overscan = true;
	v.video_signal = true;
	v.colour_description = true;
	v.chroma_loc = true;
	v.field_seq = true;
	v.default_display_window = true;
	v.timing = true;
	v.poc_proportional = true;
	Hrd h;
	h.nal = true;
	h.vcl = true;
	h.sub_pic = true;
	// (fixed_general, fixed_within_cvs, low_delay, cpb_cnt_minus1): a fixed general rate with 3
	// CPBs, a variable rate with 32, and a low-delay layer with one; each is sent for both NAL and
	// VCL.
	h.layers = {{true, true, false, 2},
		    {false, false, false, 31},
		    {false, false, true, 0}};
	v.hrd = h;
	v.min_spatial_segmentation = 200;
	s.vui = v;
	return s;
}

// Timing info must be on for the HRD to be written at all; 300 is the value each HRD case expects
// to read back.
Sps sps_hrd(const Hrd &hrd)
{
	Sps s = sps_with(300);
	s.vui->timing = true;
	s.vui->hrd = hrd;
	return s;
}

// Set 0: -1 -3 | +1; set 1 predicted from it with a shift of +1.  With
// picture_on_zero its first picture (shifted to 0) is flagged but drops
// out, and set 2, predicted from set 1, has one pair fewer than a count of
// the flags suggests.
Sps sps_rps(bool picture_on_zero)
{
	Sps s = sps_with(300);
	s.st_rps = {explicit_rps({{0, true}, {1, true}}, {{0, true}})};
	// Shift +1: -1 lands on 0, so set 1 is -2 | +1 +2 and holds three pictures although it has
	// four flags; set 2 therefore carries 3 + 1 = 4 pairs.
	if (picture_on_zero) {
		s.st_rps.push_back(predicted_rps(1, {{true, false},
						     {false, true},
						     {true, false},
						     {true, false}}));
		s.st_rps.push_back(predicted_rps(-1, {{false, true},
						      {true, false},
						      {true, false},
						      {false, true}}));
	} else {
		// Shift +2: nothing lands on 0, and -1 moves to +1 but is unused, so set 1 is -1 | +2 +3
		// and set 2 again takes four pairs.
		s.st_rps.push_back(predicted_rps(2, {{false, false},
						     {false, true},
						     {true, false},
						     {true, false}}));
		s.st_rps.push_back(predicted_rps(-1, {{true, false},
						      {true, false},
						      {false, false},
						      {false, true}}));
	}
	return s;
}

// Luma and chroma depths kept apart, so each must show up in its own record field.
Sps sps_depths(uint32_t luma_minus8, uint32_t chroma_minus8)
{
	Sps s;
	s.bit_depth_luma_minus8 = luma_minus8;
	s.bit_depth_chroma_minus8 = chroma_minus8;
	return s;
}

class HvccHandBuilt : public ::testing::TestWithParam<HandCase> {};

TEST_P(HvccHandBuilt, RecordCarriesTheFieldsOfTheSets)
{
	const HandCase &c = GetParam();
	// VPS from the SPS's own sub-layer count, PTL and nesting flag, so the record merges matching
	// sets.
	Bytes vps = build_vps(c.sps.max_sub_layers_minus1, c.sps.ptl,
			      c.sps.temporal_id_nesting);
	Bytes sps = build_sps(c.sps), pps = build_pps(c.pps);

	Record r;
	parse_header(r, annexb({vps, sps, pps}));
	ASSERT_GT(r.size, 0u);
	HvccFields f = read_hvcc(r.bytes());

	EXPECT_EQ(f.version, 1);
	EXPECT_EQ(f.min_spatial, c.min_spatial);
	EXPECT_EQ(f.parallelism, c.parallelism);
	EXPECT_EQ(f.temporal_layers, c.temporal_layers);
	EXPECT_EQ(f.id_nested, c.sps.temporal_id_nesting ? 1 : 0);
	EXPECT_EQ(f.chroma, c.chroma);
	EXPECT_EQ(f.luma_minus8, c.luma_minus8);
	EXPECT_EQ(f.chroma_minus8, c.chroma_minus8);
	EXPECT_EQ(f.profile_idc, c.sps.ptl.profile_idc);
	EXPECT_EQ(f.level_idc, c.sps.ptl.level_idc);
	EXPECT_EQ(f.compatibility, c.sps.ptl.compatibility);
	EXPECT_EQ(f.constraints, c.sps.ptl.constraints);
	// No frame rate is derived from the sets, and NAL lengths are four bytes (length_minus1 3).
	EXPECT_EQ(f.avg_frame_rate, 0);
	EXPECT_EQ(f.constant_frame_rate, 0);
	EXPECT_EQ(f.length_minus1, 3);
	ASSERT_EQ(f.arrays.size(), 3u);
	const std::vector<Bytes> units = {vps, sps, pps};
	for (int i = 0; i < 3; i++) {
		// Each array is marked incomplete and holds exactly the unit built for it, emulation
		// prevention bytes included.
		EXPECT_EQ(std::get<0>(f.arrays[i]), 0) << "array_completeness";
		EXPECT_EQ(std::get<1>(f.arrays[i]), 32 + i);
		EXPECT_EQ(std::get<2>(f.arrays[i]),
			  std::vector<Bytes>{units[i]});
	}
}

// Fields after the PPS: min_spatial, parallelism, temporal layers, chroma, luma and chroma depth
// minus 8. Parallelism follows the PPS (tiles, entropy_sync): tiles only 2, wavefront only 3, both
// 0, neither 1. It is 0 in every case whose min_spatial is 0.
const HandCase hand_cases[] = {
	{"restriction_100_tiles",
	 sps_with(100),
	 {true, false},
	 100,
	 2,
	 1,
	 1,
	 0,
	 0},
	{"restriction_100_wavefront",
	 sps_with(100),
	 {false, true},
	 100,
	 3,
	 1,
	 1,
	 0,
	 0},
	{"restriction_100_tiles_and_wavefront",
	 sps_with(100),
	 {true, true},
	 100,
	 0,
	 1,
	 1,
	 0,
	 0},
	{"restriction_100_slices",
	 sps_with(100),
	 {false, false},
	 100,
	 1,
	 1,
	 1,
	 0,
	 0},
	{"restriction_4095", sps_with(4095), {false, true}, 4095, 3, 1, 1, 0, 0},
	// 4096 does not fit the record's 12 bits: not signalled, as above it
	{"restriction_4096_out_of_range",
	 sps_with(4096),
	 {false, true},
	 0,
	 0,
	 1,
	 1,
	 0,
	 0,
	 FfmpegView::not_compared},
	{"restriction_above_4096",
	 sps_with(5000),
	 {true, false},
	 0,
	 0,
	 1,
	 1,
	 0,
	 0},
	{"restriction_0", sps_with(0), {true, false}, 0, 0, 1, 1, 0, 0},
	{"no_restriction_tiles",
	 sps_with(std::nullopt),
	 {true, false},
	 0,
	 0,
	 1,
	 1,
	 0,
	 0},
	{"no_vui", Sps{}, {false, true}, 0, 0, 1, 1, 0, 0},
	{"hrd_per_layer_rates",
	 sps_hrd(Hrd{true, true, true, {{false, true, false, 2}}}),
	 {true, false},
	 300,
	 2,
	 1,
	 1,
	 0,
	 0},
	{"hrd_low_delay",
	 sps_hrd(Hrd{true, false, false, {{false, false, true, 0}}}),
	 {false, true},
	 300,
	 3,
	 1,
	 1,
	 0,
	 0},
	{"hrd_fixed_rate_general",
	 sps_hrd(Hrd{true, false, false, {{true, true, false, 1}}}),
	 {false, true},
	 300,
	 3,
	 1,
	 1,
	 0,
	 0,
	 FfmpegView::traced_value},
	{"predicted_reference_set",
	 sps_rps(false),
	 {false, false},
	 300,
	 1,
	 1,
	 1,
	 0,
	 0},
	{"predicted_set_picture_on_zero",
	 sps_rps(true),
	 {false, false},
	 300,
	 1,
	 1,
	 1,
	 0,
	 0,
	 FfmpegView::traced_value},
	{"every_skipped_structure",
	 sps_everything(),
	 {false, true, true, -7, 3, -2},
	 200,
	 3,
	 3,
	 3,
	 2,
	 2,
	 FfmpegView::traced_value},
	{"bit_depths_differ",
	 sps_depths(1, 4),
	 {},
	 0,
	 0,
	 1,
	 1,
	 1,
	 4,
	 FfmpegView::not_compared},
};

INSTANTIATE_TEST_SUITE_P(Sets, HvccHandBuilt, ::testing::ValuesIn(hand_cases),
			 [](const auto &param_info) {
				 return std::string(param_info.param.name);
			 });

// ffmpeg's MP4 muxer builds its own record from the same sets (followed by
// a stand-in slice, so that its raw demuxer has a picture to deliver).
TEST_P(HvccHandBuilt, AgreesWithFfmpeg)
{
	const HandCase &c = GetParam();
	if (c.ffmpeg == FfmpegView::not_compared)
		return; // nothing to compare with

	std::vector<Bytes> units = {build_vps(c.sps.max_sub_layers_minus1,
					      c.sps.ptl,
					      c.sps.temporal_id_nesting),
				    build_sps(c.sps), build_pps(c.pps)};
	Record r;
	// Our record, from the same units that ffmpeg is given.
	parse_header(r, annexb(units));

	peers::TempDir dir;
	Bytes stream = annexb(units);
	// after a three-byte start code: ffmpeg counts the leading zero of a
	// four-byte one into the unit before it
	stream.insert(stream.end(), {0, 0, 1, 0x26, 0x01, 0xaf, 0x08, 0x42,
				     0x23, 0x10, 0x5a, 0x80});
	std::string in = dir.File("hand.hevc"), out = dir.File("hand.out"),
		    err = dir.File("err.txt");
	peers::WriteFile(in, stream);
	peers::ProcessOptions errors_to;
	errors_to.err = peers::Sink::File(err);

	// The remuxed MP4's hvcC must equal ours byte for byte; ffmpeg's errors are printed on
	// failure.
	if (c.ffmpeg == FfmpegView::same_record) {
		ASSERT_EQ(peers::Run({"ffmpeg", "-nostdin", "-v", "error", "-y",
				      "-f", "hevc", "-i", in, "-c", "copy",
				      "-f", "mp4", out},
				     kToolTime, errors_to),
			  0)
			<< peers::ReadText(err);
		EXPECT_EQ(r.bytes(), find_hvcc(peers::ReadFile(out)));
		return;
	}

	// the tracer reads every field of the sets; the stand-in slice is
	// allowed to fail, the sets are not
	peers::Run({"ffmpeg", "-nostdin", "-hide_banner", "-y", "-f", "hevc",
		    "-i", in, "-c", "copy", "-bsf:v", "trace_headers", "-f",
		    "null", "-"},
		   kToolTime, errors_to);
	// The run's exit code is not checked, since only the trace in the error file counts; none of
	// the three set units may have failed to read.
	std::string trace = peers::ReadText(err);
	EXPECT_EQ(trace.find("Failed to read unit 0"), std::string::npos)
		<< trace;
	EXPECT_EQ(trace.find("Failed to read unit 1"), std::string::npos)
		<< trace;
	EXPECT_EQ(trace.find("Failed to read unit 2"), std::string::npos)
		<< trace;
	// The traced line ends in "= value" after the bits it was read from; both that value and our
	// record's must be the expected one.
	std::smatch m;
	ASSERT_TRUE(std::regex_search(
		trace, m,
		std::regex("min_spatial_segmentation_idc +[01]+ = ([0-9]+)")))
		<< trace;
	EXPECT_EQ(std::stoi(m[1]), c.min_spatial);
	EXPECT_EQ(read_hvcc(r.bytes()).min_spatial, c.min_spatial);
}

// ---------------------------------------------------------------------------
// merging profile, tier and level of VPS and SPS

TEST(HvccProfileMerge, TierLevelProfileAndFlagsFollowTheMergeRules)
{
	struct Case {
		Ptl vps, sps;
		int tier, level, profile;
	};
	auto ptl = [](int tier, int level, int profile, uint32_t compat,
		      uint64_t constraints) {
		Ptl p;
		p.tier = tier;
		p.level_idc = level;
		p.profile_idc = profile;
		p.compatibility = compat;
		p.constraints = constraints;
		return p;
	};
	// A higher SPS tier takes the SPS level. Equal tiers take the larger level. A lower SPS tier
	// keeps tier 1 and still the larger level, 153. The profile is the larger of the two in every
	// case, and compatibility and constraint bits are ANDed.
	const Case cases[] = {
		// a higher tier replaces the level, even by a lower one
		{ptl(0, 90, 1, 0x60000000, 0x900000000000),
		 ptl(1, 60, 2, 0x20000000, 0xb00000000000), 1, 60, 2},
		// the same tier keeps the larger level
		{ptl(1, 120, 2, 0x70000000, 0xff0000000001),
		 ptl(1, 93, 1, 0x60000000, 0x900000000003), 1, 120, 2},
		{ptl(0, 60, 1, 0xffffffff, 0xffffffffffff),
		 ptl(0, 93, 1, 0x60000000, 0x900000000000), 0, 93, 1},
		// a lower tier does not lower it
		{ptl(1, 150, 1, 0x60000000, 0x900000000000),
		 ptl(0, 153, 1, 0x60000000, 0x900000000000), 1, 153, 1},
	};
	for (const Case &c : cases) {
		Sps s;
		s.ptl = c.sps;
		Record r;
		parse_header(r, annexb({build_vps(0, c.vps), build_sps(s),
					build_pps({})}));
		HvccFields f = read_hvcc(r.bytes());
		EXPECT_EQ(f.tier, c.tier);
		EXPECT_EQ(f.level_idc, c.level);
		EXPECT_EQ(f.profile_idc, c.profile);
		EXPECT_EQ(f.compatibility,
			  c.vps.compatibility & c.sps.compatibility);
		EXPECT_EQ(f.constraints, c.vps.constraints & c.sps.constraints);
	}
}

TEST(HvccHeader, LaterParameterSetOfATypeIsUsed)
{
	// Two SPS/PPS pairs: the record must take the later one of each type, for its fields as well
	// as for its arrays and param_sets.
	Sps first, second;
	first.chroma_format_idc = 1;
	second.chroma_format_idc = 2;
	second.bit_depth_luma_minus8 = 2;
	Bytes vps = build_vps(0, Ptl{}), sps1 = build_sps(first),
	      sps2 = build_sps(second), pps1 = build_pps({true, false}),
	      pps2 = build_pps({false, false});

	Record r;
	parse_header(r, annexb({vps, sps1, pps1, sps2, pps2}));
	HvccFields f = read_hvcc(r.bytes());
	EXPECT_EQ(f.chroma, 2);
	EXPECT_EQ(f.luma_minus8, 2);
	ASSERT_EQ(f.arrays.size(), 3u);
	EXPECT_EQ(std::get<2>(f.arrays[1]), std::vector<Bytes>{sps2});
	EXPECT_EQ(std::get<2>(f.arrays[2]), std::vector<Bytes>{pps2});
	EXPECT_EQ(Bytes(r.param_sets, r.param_sets + r.param_sets_size),
		  length_prefixed({vps, sps2, pps2}));
}

// ---------------------------------------------------------------------------
// failures

TEST(HvccHeader, ShortInputAndFinishedRecords)
{
	// Every prefix of 0 to 6 bytes must fail with 0 and leave out, preset to a non-null marker,
	// untouched.
	for (size_t n = 0; n <= 6; n++) {
		const uint8_t in[] = {0, 0, 0, 1, 0x40, 1, 0xc};
		uint8_t *out = (uint8_t *)0x1;
		EXPECT_EQ(obs_parse_hevc_header(&out, in, n, nullptr, nullptr),
			  0u)
			<< n;
		EXPECT_EQ(out, (uint8_t *)0x1)
			<< "nothing written for " << n << " bytes";
	}

	// data without a leading start code is a finished record
	for (Bytes in :
	     {Bytes{1, 2, 3, 4, 5, 6, 7, 8}, Bytes{0, 0, 2, 1, 9, 9, 9},
	      Bytes{0, 1, 0, 0, 1, 0x40, 1}}) {
		// Input not opening with 00 00 01 or 00 00 00 01 comes back as a copy, with no param_sets.
		Record r;
		parse_header(r, in);
		EXPECT_EQ(r.bytes(), in);
		EXPECT_EQ(r.param_sets, nullptr);
	}
}

// A stream the parser must reject, or accept when log is null.
struct FailCase {
	const char *name;
	Bytes stream;
	const char *log;     // the error line
	bool param_sets_out; // handed out before the failure
};

void PrintTo(const FailCase &c, std::ostream *os)
{
	*os << c.name;
}

Bytes sets_with_sps(const Sps &s)
{
	return annexb({build_vps(0, Ptl{}), build_sps(s), build_pps({})});
}

std::vector<FailCase> fail_cases()
{
	const Bytes vps = build_vps(0, Ptl{}), sps = build_sps(Sps{}),
		    pps = build_pps({});
	std::vector<FailCase> c;
	// A missing set is reported by the first one absent; slices alone count as having no VPS.
	c.push_back({"no_vps", annexb({sps, pps}), "vps is null", false});
	c.push_back({"no_sps_nor_pps", annexb({vps}), "sps is null", false});
	c.push_back({"no_pps", annexb({vps, sps}), "pps is null", false});
	c.push_back({"only_slices", annexb({Bytes{0x26, 1, 0xaf, 0x10}}),
		     "vps is null", false});

	Sps s = Sps{};
	// 65 declared short-term sets must be rejected, with param_sets already handed out.
	s.num_st_rps_override = 65;
	c.push_back({"65_reference_sets", sets_with_sps(s),
		     "hvcc_add_nal_unit sps error, ret = %d", true});

	// a set that claims more pictures than bits remain
	s = Sps{};
	s.st_rps = {StRps{}};
	s.st_rps[0].claimed_count = 100000;
	c.push_back({"reference_set_beyond_data", sets_with_sps(s),
		     "hvcc_add_nal_unit sps error, ret = %d", true});
	// The same set, claiming 2 and 2 with two pictures of each, is valid.
	s.st_rps[0].claimed_count = 2;
	s.st_rps[0].negative = {{0, true}, {1, true}};
	s.st_rps[0].positive = {{0, true}, {1, false}};
	c.push_back({"reference_set_ok", sets_with_sps(s), nullptr, false});

	s = Sps{};
	// 32 long-term pictures fail and 31 pass.
	s.long_term_lsbs = std::vector<uint32_t>(32, 1);
	c.push_back({"32_long_term_pictures", sets_with_sps(s),
		     "hvcc_add_nal_unit sps error, ret = %d", true});
	s.long_term_lsbs = std::vector<uint32_t>(31, 1);
	c.push_back(
		{"31_long_term_pictures_ok", sets_with_sps(s), nullptr, false});

	s = Sps{};
	s.vui = Vui{};
	s.vui->timing = true;
	s.vui->hrd = Hrd{};
	// cpb_cnt_minus1 32 (33 CPBs) fails, and 31 (32 CPBs) passes.
	s.vui->hrd->layers = {{false, false, false, 32}};
	c.push_back({"33_coded_picture_buffers", sets_with_sps(s),
		     "hvcc_add_nal_unit sps error, ret = %d", true});
	s.vui->hrd->layers = {{false, false, false, 31}};
	c.push_back({"32_coded_picture_buffers_ok", sets_with_sps(s), nullptr,
		     false});

	// a "VPS" that is one byte long, and one that is an SEI in disguise
	c.push_back({"truncated_vps", annexb({Bytes{0x40}, sps, pps}),
		     "hvcc_add_nal_unit vps error, ret = %d", true});

	// a unit the record cannot describe: more than 65535 bytes
	Bytes big = pps;
	// The PPS padded with 0x80 bytes past 65535, the largest 16-bit unit length. This failure
	// comes from writing the record and must leave out null.
	big.resize(70000, 0x80);
	c.push_back({"pps_above_16_bit_length", annexb({vps, sps, big}),
		     "hvcc_write error, ret = %d", true});
	return c;
}

class HvccFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(HvccFailure, ReturnsZeroAndLogsWhy)
{
	const FailCase &c = GetParam();
	LogCapture log;
	// A marker, so an untouched pointer can be told apart from one the parser set.
	uint8_t *out = (uint8_t *)0x1;
	uint8_t *sets = nullptr;
	size_t sets_size = 0;
	size_t n = obs_parse_hevc_header(&out, c.stream.data(), c.stream.size(),
					 &sets, &sets_size);

	// Valid streams must produce a record; both buffers are freed.
	if (!c.log) {
		EXPECT_GT(n, 0u);
		EXPECT_NE(out, (uint8_t *)0x1);
		if (n)
			bfree(out);
		bfree(sets);
		return;
	}

	EXPECT_EQ(n, 0u);
	char expected[128];
	// The expected log lines carry %d, filled with AVERROR_INVALIDDATA.
	snprintf(expected, sizeof(expected), c.log, AVERROR_INVALIDDATA);
	EXPECT_TRUE(log.has(LOG_ERROR, expected)) << expected;
	EXPECT_EQ(sets != nullptr, c.param_sets_out);
	// Only record-writing failures set out to null; earlier ones leave the marker.
	if (std::string(c.log).rfind("hvcc_write", 0) == 0)
		EXPECT_EQ(out, nullptr);
	else
		EXPECT_EQ(out, (uint8_t *)0x1);
	bfree(sets);
}

INSTANTIATE_TEST_SUITE_P(Cases, HvccFailure, ::testing::ValuesIn(fail_cases()),
			 [](const auto &param_info) {
				 return std::string(param_info.param.name);
			 });

TEST(HvccHeader, LogsEveryUnitAndEveryArray)
{
	LogCapture log;
	// A prefix SEI between VPS and SPS is logged with its type but kept out of the record's
	// arrays.
	Bytes sei = {0x4e, 1, 5, 1, 0x80};
	Record r;
	parse_header(r, annexb({build_vps(0, Ptl{}), sei, build_sps(Sps{}),
				build_pps({})}));
	ASSERT_GT(r.size, 0u);
	std::vector<std::string> expected = {"get_vps_sps_pps, size_type = 32",
					     "get_vps_sps_pps, size_type = 39",
					     "get_vps_sps_pps, size_type = 33",
					     "get_vps_sps_pps, size_type = 34",
					     "hvcc wiret unit_type=32",
					     "hvcc wiret unit_type=33",
					     "hvcc wiret unit_type=34"};
	for (const std::string &line : expected)
		EXPECT_TRUE(log.has(LOG_INFO, line)) << line;
	// The VPS size line appears exactly once for this single parse.
	EXPECT_EQ(log.count("get hevc vps, size = "), 1);
}

// ---------------------------------------------------------------------------
// picture classes and packets

TEST(HevcFrameType, ClassOfEveryNalType)
{
	for (int t = 0; t < 64; t++) {
		// Types 16..21 give 1, types 1..9 give 2, and all others give 0, type 0 included.
		int expected = (t >= 16 && t <= 21) ? 1
			       : (t >= 1 && t <= 9) ? 2
						    : 0;
		EXPECT_EQ(obs_hevc_frame_type(t), expected) << "type " << t;
	}
}

Bytes unit_of(int type, size_t payload = 6)
{
	// The header as make_nal writes it, then payload bytes 0x11 times 1, 2, 3 and so on; none is
	// zero for payloads up to 255, so no emulation prevention or false start code appears.
	Bytes u = {(uint8_t)(type << 1), 1};
	for (size_t i = 0; i < payload; i++)
		u.push_back((uint8_t)(0x11 * (i + 1)));
	return u;
}

TEST(HevcKeyframe, TrueWhenAnyUnitIsAKeyPicture)
{
	struct Case {
		const char *name;
		Bytes data;
		bool key;
	};
	// Key when any unit's type is 16..21, wherever it sits; reserved types 22 and 23 don't count,
	// and data with no start code is never key.
	const Case cases[] = {
		{"parameter_sets_sei_idr",
		 annexb({unit_of(32), unit_of(33), unit_of(34), unit_of(39),
			 unit_of(19)}),
		 true},
		{"cra", annexb({unit_of(21)}), true},
		{"bla", annexb({unit_of(16)}), true},
		{"trail_r_before_cra", annexb({unit_of(1), unit_of(21)}), true},
		{"trail_n", annexb({unit_of(0), unit_of(0)}), false},
		{"reserved_irap", annexb({unit_of(22), unit_of(23)}), false},
		{"rasl", annexb({unit_of(9)}), false},
		{"three_byte_start_code", Bytes{0, 0, 1, 0x26, 1, 0xaf}, true},
		{"no_start_code", Bytes{0x26, 1, 0xaf, 0, 0}, false},
		{"empty", Bytes{0}, false},
	};
	for (const Case &c : cases) {
		// the empty case: a real buffer of no length
		size_t size = std::string(c.name) == "empty" ? 0
							     : c.data.size();
		EXPECT_EQ(obs_hevc_keyframe(c.data.data(), size), c.key)
			<< c.name;
	}
}

TEST(HevcPacket, LengthPrefixedUnitsAndTheLastPictureUnitDecides)
{
	struct Case {
		const char *name;
		std::vector<Bytes> units;
		bool src_key;
		int src_priority;
		bool key;
		int priority;
	};
	// Picture units decide: 16..21 give key and priority 3, type 1 gives not key and 2, while type
	// 0, AUD and SEI keep the source's values. The last picture unit wins, as idr_then_trail
	// shows.
	const Case cases[] = {
		{"sets_sei_idr",
		 {unit_of(32), unit_of(33), unit_of(34), unit_of(39),
		  unit_of(19)},
		 false,
		 0,
		 true,
		 3},
		{"trail_n_keeps_source",
		 {unit_of(0), unit_of(0, 40)},
		 true,
		 1,
		 true,
		 1},
		{"trail_n_keeps_source_2", {unit_of(0)}, false, 0, false, 0},
		{"trail_r", {unit_of(1)}, true, 3, false, 2},
		{"idr_then_trail", {unit_of(20), unit_of(1)}, false, 0, false, 2},
		{"trail_then_cra", {unit_of(1), unit_of(21)}, false, 0, true, 3},
		{"aud_and_suffix_sei_only",
		 {unit_of(35), unit_of(40)},
		 false,
		 1,
		 false,
		 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes data = annexb(c.units);
		// one start code of three bytes among the four-byte ones
		if (c.units.size() > 1)
			data.erase(data.begin() + 4 + (long)c.units[0].size());

		// With more than one unit, the first zero of the second start code is erased, and the
		// output must still be the same length-prefixed units.
		struct encoder_packet src = {};
		src.data = data.data();
		src.size = data.size();
		src.pts = 1234;
		src.dts = 1200;
		src.timebase_num = 1;
		src.timebase_den = 90000;
		src.type = OBS_ENCODER_VIDEO;
		src.keyframe = c.src_key;
		src.priority = c.src_priority;
		src.drop_priority = 7;
		src.track_idx = 3;
		src.server_timestamp = 0x1122334455667788ULL;

		struct encoder_packet out;
		// Filled with 0xcd, so any field the parser leaves unset shows up.
		memset(&out, 0xcd, sizeof(out));
		obs_parse_hevc_packet(&out, &src);

		EXPECT_EQ(Bytes(out.data, out.data + out.size),
			  length_prefixed(c.units));
		EXPECT_EQ(out.keyframe, c.key);
		EXPECT_EQ(out.priority, c.priority);
		EXPECT_EQ(out.drop_priority, c.priority);
		// Timestamps, timebase, track and server timestamp are copied from src unchanged, and
		// drop_priority follows priority.
		EXPECT_EQ(out.pts, 1234);
		EXPECT_EQ(out.dts, 1200);
		EXPECT_EQ(out.timebase_den, 90000);
		EXPECT_EQ(out.track_idx, 3u);
		EXPECT_EQ(out.server_timestamp, 0x1122334455667788ULL);
		// a reference count of one sits before the data, which is how
		// obs_encoder_packet_release frees it
		long refs;
		memcpy(&refs, out.data - sizeof(long), sizeof(refs));
		EXPECT_EQ(refs, 1);
		obs_encoder_packet_release(&out);
	}
}

TEST(HevcExtractHeaders, SplitsSetsSeiAndPictureAndLogsThem)
{
	LogCapture log;
	std::vector<Bytes> units = {unit_of(35, 1),  unit_of(32, 10),
				    unit_of(33, 20), unit_of(34, 5),
				    unit_of(39, 7),  unit_of(19, 30),
				    unit_of(40, 3)};
	Bytes data = {0xde, 0xad}; // dropped: before the first start code
	Bytes body = annexb(units);
	data.insert(data.end(), body.begin(), body.end());

	uint8_t *pic = nullptr, *hdr = nullptr, *sei = nullptr;
	size_t pic_size = 0, hdr_size = 0, sei_size = 0;
	obs_extract_hevc_headers(data.data(), data.size(), &pic, &pic_size,
				 &hdr, &hdr_size, &sei, &sei_size);
	// Sets go to the header buffer, and the prefix (39) and suffix (40) SEI to the SEI buffer,
	// each with four-byte start codes; the AUD and the IDR slice stay in the picture buffer.
	EXPECT_EQ(Bytes(hdr, hdr + hdr_size),
		  annexb({units[1], units[2], units[3]}));
	EXPECT_EQ(Bytes(sei, sei + sei_size), annexb({units[4], units[6]}));
	EXPECT_EQ(Bytes(pic, pic + pic_size), annexb({units[0], units[5]}));
	bfree(pic);
	bfree(hdr);
	bfree(sei);

	// Logged sizes are unit lengths without start codes: 2 header bytes plus payload, e.g. 2 + 10
	// = 12 for the VPS.
	for (const char *line :
	     {"get hevc vps, size = 12", "get hevc sps, size = 22",
	      "get hevc pps, size = 7", "get hevc sei, size = 9",
	      "get hevc sei, size = 5"})
		EXPECT_TRUE(log.has(LOG_INFO, line)) << line;

	// nothing of a kind: a null buffer of size 0
	Bytes only_slice = annexb({unit_of(1)});
	// Markers again, so null outputs are seen to be written and not just left alone.
	pic = hdr = sei = (uint8_t *)0x1;
	obs_extract_hevc_headers(only_slice.data(), only_slice.size(), &pic,
				 &pic_size, &hdr, &hdr_size, &sei, &sei_size);
	EXPECT_EQ(hdr, nullptr);
	EXPECT_EQ(hdr_size, 0u);
	EXPECT_EQ(sei, nullptr);
	EXPECT_EQ(sei_size, 0u);
	EXPECT_EQ(Bytes(pic, pic + pic_size), only_slice);
	bfree(pic);
}

} // namespace
