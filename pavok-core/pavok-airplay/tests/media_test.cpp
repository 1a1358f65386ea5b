// Stream decryption, the audio reorder buffer and the mirror packet
// layouts, with OpenSSL as the reference cipher.
#include "aac_eld_decoder.h"
#include "eld_frames.h"
#include "mirror_cipher.h"
#include "mirror_payload.h"
#include "raop_audio_buffer.h"
#include "openssl_ref.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

// Quiet unless something fails to decode.
raop_logger_t *test_logger()
{
	// The logger is created on the first call and shared by all tests. Level ERR keeps the output
	// silent unless something fails.
	static raop_logger_t *logger = [] {
		raop_logger_t *l = raop_logger_init();
		raop_logger_set_level(l, RAOP_LOG_ERR);
		return l;
	}();
	return logger;
}

// Returns the first 16 bytes of SHA-512 over a followed by b. The expected cipher keys are derived
// this way.
Bytes sha512_16(const Bytes &a, const Bytes &b)
{
	Bytes in = a;
	in.insert(in.end(), b.begin(), b.end());
	Bytes out = evp_sha512(in);
	out.resize(16);
	return out;
}

Bytes text(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

const Bytes kKey = from_hex("000102030405060708090a0b0c0d0e0f");
const Bytes kIv = from_hex("f0e0d0c0b0a090807060504030201000");
const Bytes kSecret = from_hex(
	"a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");

// ------------------------------------------------------------ mirror cipher

struct CipherDeleter {
	void operator()(mirror_cipher_t *c) const { mirror_cipher_free(c); }
};

// Payloads decrypted one by one must equal one CTR pass over all of them,
// keyed as the phone keys it.
void expect_one_keystream(uint64_t stream_id, const std::vector<size_t> &sizes)
{
	// This is the expected derivation. hashed is the first 16 bytes of SHA-512 over key then
	// secret. The stream key and IV are the first 16 bytes of SHA-512 over the label plus the
	// decimal stream id, then hashed. For stream 123, the label is "AirPlayStreamKey123".
	Bytes hashed = sha512_16(kKey, kSecret);
	Bytes key = sha512_16(
		text("AirPlayStreamKey" + std::to_string(stream_id)), hashed);
	Bytes iv = sha512_16(
		text("AirPlayStreamIV" + std::to_string(stream_id)), hashed);
	// The seed mixes the id and the piece count, so each case gets different bytes that still
	// repeat from run to run.
	std::mt19937_64 rng(stream_id * 7 + sizes.size());
	size_t total = 0;
	for (size_t s : sizes)
		total += s;
	Bytes clear = random_bytes(rng, total);
	// The reference is a single CTR encryption of all pieces joined. Decrypting the pieces one
	// after another on one cipher must give the same clear text, so the keystream position has to
	// carry across calls.
	Bytes wire = evp_cipher(EVP_aes_128_ctr(), key, iv, clear, true);

	std::unique_ptr<mirror_cipher_t, CipherDeleter> cipher(
		mirror_cipher_create(test_logger(), kKey.data(),
				     kSecret.data()));
	ASSERT_TRUE(cipher);
	mirror_cipher_set_stream(cipher.get(), stream_id);
	Bytes got;
	size_t off = 0;
	for (size_t s : sizes) {
		Bytes in(wire.begin() + off, wire.begin() + off + s);
		Bytes out(s);
		mirror_cipher_decrypt(cipher.get(), in.data(), out.data(), s);
		got.insert(got.end(), out.begin(), out.end());
		off += s;
	}
	EXPECT_EQ(to_hex(clear), to_hex(got));
}

// Ids 0 and the largest uint64 test the ends of the decimal label. The size lists leave partial
// blocks, single bytes, a zero-length piece and pieces larger than several blocks. These check
// that leftover keystream from one call is used up before new blocks are made.
TEST(MirrorCipher, PayloadsFormOneCounterModeStream)
{
	struct {
		uint64_t id;
		std::vector<size_t> sizes;
	} cases[] = {
		{123, {20, 12, 40}},
		{0, {20, 12, 40}},
		{18446744073709551615ull, {16, 32, 1, 15, 16}},
		// payloads shorter than the keystream carried from the last
		{77, {17, 3, 2, 1, 0, 40}},
		{78, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5}},
		{79, {4000, 7, 9000}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.id);
		expect_one_keystream(c.id, c.sizes);
	}
}

// Two ciphers on the same stream are given identical data. One writes to a separate buffer and one
// decrypts in place. Sizes 21, 5 and 33 cross block edges, so the in-place path is also checked
// with carried keystream.
TEST(MirrorCipher, DecryptsInPlace)
{
	std::unique_ptr<mirror_cipher_t, CipherDeleter> a(mirror_cipher_create(
		test_logger(), kKey.data(), kSecret.data()));
	std::unique_ptr<mirror_cipher_t, CipherDeleter> b(mirror_cipher_create(
		test_logger(), kKey.data(), kSecret.data()));
	mirror_cipher_set_stream(a.get(), 5);
	mirror_cipher_set_stream(b.get(), 5);
	std::mt19937_64 rng(3);
	for (size_t s : {21u, 5u, 33u}) {
		Bytes in = random_bytes(rng, s), copy = in, out(s);
		mirror_cipher_decrypt(a.get(), copy.data(), out.data(), s);
		mirror_cipher_decrypt(b.get(), in.data(), in.data(), s);
		EXPECT_EQ(to_hex(out), to_hex(in));
	}
}

// ------------------------------------------------------------ mirror layouts

Bytes length_prefixed(const std::vector<Bytes> &units)
{
	Bytes out;
	for (const Bytes &u : units) {
		uint32_t n = (uint32_t)u.size();
		out.push_back((uint8_t)(n >> 24));
		out.push_back((uint8_t)(n >> 16));
		out.push_back((uint8_t)(n >> 8));
		out.push_back((uint8_t)n);
		out.insert(out.end(), u.begin(), u.end());
	}
	return out;
}

TEST(MirrorPayload, LengthsMustTileThePayload)
{
	struct {
		const char *name;
		Bytes payload;
		int result;
	} cases[] = {
		{"one unit", length_prefixed({{0x65, 1, 2}}), 0},
		{"three units",
		 length_prefixed({{0x65, 1}, {0x41}, {0x41, 9, 9, 9}}), 0},
		{"length past the end", from_hex("0000000565010203"), -1},
		{"huge length", from_hex("ffffffff6501020304"), -1},
		{"zero length", from_hex("000000000000000165"), -1},
		{"three bytes left over",
		 []() {
			 Bytes b = length_prefixed({{0x65, 1}});
			 b.insert(b.end(), {0, 0, 1});
			 return b;
		 }(),
		 -1},
		{"shorter than a unit", from_hex("00000001"), -1},
		{"empty", {}, -1},
	};
	// p is converted in place. The lengths are therefore read from c.payload, because in p each
	// length has been overwritten by the start code. Every unit's bytes must come out unchanged
	// after its start code.
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		Bytes p = c.payload;
		EXPECT_EQ(c.result,
			  mirror_payload_to_annexb(p.data(), p.size()));
		if (c.result == 0) {
			for (size_t off = 0; off < p.size();) {
				size_t len = (size_t)c.payload[off] << 24 |
					     c.payload[off + 1] << 16 |
					     c.payload[off + 2] << 8 |
					     c.payload[off + 3];
				EXPECT_EQ("00000001", to_hex(&p[off], 4));
				EXPECT_EQ(to_hex(&c.payload[off + 4], len),
					  to_hex(&p[off + 4], len));
				off += 4 + len;
			}
		}
	}
}

// Fixed leading bytes come first, then a 2-byte big-endian SPS length, the SPS, one byte of 1, a
// 2-byte PPS length, and the PPS. The deltas let a length field disagree with the bytes that
// follow it.
Bytes codec_payload(const Bytes &sps, const Bytes &pps, int sps_len_delta = 0,
		    int pps_len_delta = 0)
{
	Bytes p = {1, 0x64, 0, 0x1f, 0xff, 0xe1};
	uint16_t s = (uint16_t)(sps.size() + sps_len_delta);
	p.push_back((uint8_t)(s >> 8));
	p.push_back((uint8_t)s);
	p.insert(p.end(), sps.begin(), sps.end());
	p.push_back(1);
	uint16_t q = (uint16_t)(pps.size() + pps_len_delta);
	p.push_back((uint8_t)(q >> 8));
	p.push_back((uint8_t)q);
	p.insert(p.end(), pps.begin(), pps.end());
	return p;
}

TEST(MirrorPayload, CodecPacketLengthsAreChecked)
{
	Bytes sps = from_hex("6764001facd9405005bb0110"),
	      pps = from_hex("68ebe3cb");
	mirror_codec_t codec;
	Bytes good = codec_payload(sps, pps);
	ASSERT_EQ(0, mirror_codec_parse(good.data(), good.size(), &codec));
	EXPECT_EQ(to_hex(sps), to_hex(codec.sps, codec.sps_len));
	EXPECT_EQ(to_hex(pps), to_hex(codec.pps, codec.pps_len));

	// With a 12-byte SPS, "no PPS length" keeps 22 bytes. That is 8 leading bytes, 12 of SPS, the
	// 1 and only one byte of the PPS length. "header only" keeps 7 bytes, which ends inside the
	// SPS length.
	struct {
		const char *name;
		Bytes payload;
	} bad[] = {
		{"SPS past the end", codec_payload(sps, pps, 40)},
		{"PPS past the end", codec_payload(sps, pps, 0, 1)},
		{"no PPS length",
		 Bytes(good.begin(), good.begin() + 8 + 12 + 2)},
		{"zero SPS", codec_payload({}, pps)},
		{"header only", Bytes(good.begin(), good.begin() + 7)},
	};
	for (auto &c : bad) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(-1, mirror_codec_parse(c.payload.data(),
						 c.payload.size(), &codec));
	}
}

TEST(MirrorPayload, HeaderFields)
{
	// The payload size is read little-endian from bytes 0 to 3: 0x10 and 0x27 give 0x2710, which
	// is 10000. The type is byte 4, and byte 5 has no effect. The width and height are raw floats
	// at offsets 40 and 44.
	uint8_t h[MIRROR_HEADER_SIZE] = {0};
	const uint8_t size[4] = {0x10, 0x27, 0, 0};
	memcpy(h, size, 4);
	h[4] = 1;
	h[5] = 7; // ignored
	const uint8_t ts[8] = {0, 0, 0, 0x80, 1, 0, 0, 0};
	memcpy(h + 8, ts, 8);
	float w = 1170.5f, ht = 2532.f;
	memcpy(h + 40, &w, 4);
	memcpy(h + 44, &ht, 4);
	mirror_header_t out;
	mirror_header_parse(h, &out);
	EXPECT_EQ(10000u, out.payload_size);
	EXPECT_EQ(1, out.type);
	EXPECT_EQ(1500000u, out.pts);
	EXPECT_EQ(1170.5f, out.width_source);
	EXPECT_EQ(2532.f, out.height_source);
}

// ------------------------------------------------------------ audio buffer

struct BufferDeleter {
	void operator()(raop_audio_buffer_t *b) const
	{
		raop_audio_buffer_free(b);
	}
};
struct DecoderDeleter {
	void operator()(aac_eld_decoder_t *d) const { aac_eld_decoder_free(d); }
};

Bytes eld_frame(unsigned index)
{
	// The 128-byte buffer meets eld_frame_write's minimum; the vector is then shrunk to the
	// frame's actual length.
	Bytes f(128);
	f.resize(eld_frame_write(f.data(), f.size(), index));
	return f;
}

// An RTP packet as the phone sends it: the whole blocks of the frame
// encrypted with CBC, the tail in clear.
Bytes rtp_packet(uint16_t seq, uint32_t timestamp, const Bytes &frame)
{
	// Builds a 12-byte header with the sequence number in bytes 2 and 3 and the timestamp in bytes
	// 4 to 7, both big-endian.
	Bytes p = {0x80,
		   0x60,
		   (uint8_t)(seq >> 8),
		   (uint8_t)seq,
		   (uint8_t)(timestamp >> 24),
		   (uint8_t)(timestamp >> 16),
		   (uint8_t)(timestamp >> 8),
		   (uint8_t)timestamp,
		   0,
		   0,
		   0,
		   9};
	// Only whole 16-byte blocks are encrypted. A 37-byte frame sends 32 bytes under CBC and its
	// last 5 in clear. Every packet starts again from kIv.
	size_t whole = frame.size() / 16 * 16;
	Bytes enc = evp_cipher(EVP_aes_128_cbc(), sha512_16(kKey, kSecret), kIv,
			       Bytes(frame.begin(), frame.begin() + whole),
			       true);
	p.insert(p.end(), enc.begin(), enc.end());
	p.insert(p.end(), frame.begin() + whole, frame.end());
	return p;
}

// The PCM of frames decoded in order by a decoder of their own.
std::vector<Bytes> reference_pcm(unsigned frames)
{
	// A single decoder decodes the frames in order, because each decode depends on the state left
	// by earlier frames.
	std::unique_ptr<aac_eld_decoder_t, DecoderDeleter> d(
		aac_eld_decoder_create(test_logger()));
	std::vector<Bytes> out;
	for (unsigned i = 0; i < frames; i++) {
		Bytes pcm(AAC_ELD_FRAME_BYTES);
		Bytes f = eld_frame(i);
		EXPECT_EQ(0, aac_decode_frame(d.get(), f.data(), (int)f.size(),
					      (int16_t *)pcm.data(),
					      (int)pcm.size()));
		out.push_back(pcm);
	}
	return out;
}

TEST(AacEld, GeneratedFramesDecodeToSoundThatChanges)
{
	std::vector<Bytes> pcm = reference_pcm(4);
	for (const Bytes &p : pcm) {
		const int16_t *s = (const int16_t *)p.data();
		double energy = 0;
		// The root mean square over the first 960 samples must exceed 30, so each frame decodes to
		// sound rather than silence. Frames 2 and 3 must also differ.
		for (int i = 0; i < 960; i++)
			energy += (double)s[i] * s[i];
		EXPECT_GT(std::sqrt(energy / 960), 30.0);
	}
	EXPECT_NE(to_hex(pcm[2]), to_hex(pcm[3]));
}

struct Event {
	// packet to enqueue (seq, frame index) or -1 for a drain
	int seq;
	unsigned frame;
	int enqueue_result;
};

// In drain, frame is always left at -1, and the timestamp is 0 for a missing mark.
struct Drained {
	int length;
	uint32_t timestamp;
	int frame; // frame whose PCM it holds, when length is 1920
};

std::vector<Drained> drain(raop_audio_buffer_t *b)
{
	std::vector<Drained> out;
	int length;
	uint32_t ts = 0;
	const int16_t *pcm;
	// The last argument 1 lets dequeue hand out a gap as a missing mark instead of waiting. The
	// loop runs until the buffer returns NULL.
	while ((pcm = raop_audio_buffer_dequeue(b, &length, &ts, 1)))
		out.push_back({length, length == -1 ? 0 : ts, -1});
	return out;
}

// Sequence orders as the audio thread sees them, draining after every
// packet: the PCM comes out in order and nothing waits for a late packet.
TEST(AudioBuffer, HandsOutInSequenceWithoutWaiting)
{
	struct Step {
		int seq;
		int frame;  // frame index sent with it
		int result; // of enqueue
		// drained after it: frame index, or -1 for a missing mark
		std::vector<int> drained;
	};
	struct {
		const char *name;
		std::vector<Step> steps;
	} cases[] = {
		{"7 9 8", {{7, 0, 1, {0}}, {9, 2, 1, {-1, 2}}, {8, 1, 0, {}}}},
		{"wrap",
		 {{65534, 0, 1, {0}},
		  {65535, 1, 1, {1}},
		  {0, 2, 1, {2}},
		  {1, 3, 1, {3}}}},
		{"duplicate and too old",
		 {{100, 0, 1, {0}},
		  {100, 0, 0, {}},
		  {99, 1, 0, {}},
		  {101, 1, 1, {1}}}},
		{"512 ahead starts again",
		 {{10, 0, 1, {0}},
		  {11 + 512, 1, 1, {1}},
		  {12 + 512, 2, 1, {2}}}},
		// every position between is handed out as missing
		{"511 ahead is kept",
		 {{10, 0, 1, {0}},
		  {10 + 511, 1, 1,
		   [] {
			   std::vector<int> d(510, -1);
			   d.push_back(1);
			   return d;
		   }()}}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The decoder carries state from frame to frame: the reference
		// decodes the stored packets in the order they arrive.
		std::map<int, Bytes> ref;
		// The reference decodes only the accepted packets, in arrival order. For "7 9 8" that is
		// frames 0 and 2, matching what the buffer's decoder sees.
		std::unique_ptr<aac_eld_decoder_t, DecoderDeleter> d(
			aac_eld_decoder_create(test_logger()));
		for (const Step &s : c.steps) {
			if (s.result != 1)
				continue;
			Bytes f = eld_frame(s.frame), pcm(AAC_ELD_FRAME_BYTES);
			ASSERT_EQ(0, aac_decode_frame(d.get(), f.data(),
						      (int)f.size(),
						      (int16_t *)pcm.data(),
						      (int)pcm.size()));
			ref[s.frame] = pcm;
		}
		std::unique_ptr<raop_audio_buffer_t, BufferDeleter> b(
			raop_audio_buffer_create(test_logger(), kKey.data(),
						 kIv.data(), kSecret.data()));
		ASSERT_TRUE(b);
		for (const Step &s : c.steps) {
			SCOPED_TRACE(s.seq);
			// The timestamp is 1000 times the frame index, so ts / 1000 recovers the frame a block
			// came from.
			Bytes p = rtp_packet((uint16_t)s.seq, 1000u * s.frame,
					     eld_frame(s.frame));
			EXPECT_EQ(s.result,
				  raop_audio_buffer_enqueue(b.get(), p.data(),
							    (int)p.size()));
			std::vector<int> got;
			int length;
			uint32_t ts = 0;
			const int16_t *pcm;
			while ((pcm = raop_audio_buffer_dequeue(
					b.get(), &length, &ts, 1))) {
				if (length == -1) {
					got.push_back(-1);
					continue;
				}
				ASSERT_EQ(RAOP_PCM_BYTES, length);
				int frame = (int)(ts / 1000);
				got.push_back(frame);
				EXPECT_EQ(to_hex(ref[frame]),
					  to_hex((const uint8_t *)pcm,
						 RAOP_PCM_BYTES));
			}
			EXPECT_EQ(s.drained, got);
		}
	}
}

TEST(AudioBuffer, WaitsForAMissingPacketWhenAskedTo)
{
	std::unique_ptr<raop_audio_buffer_t, BufferDeleter> b(
		raop_audio_buffer_create(test_logger(), kKey.data(), kIv.data(),
					 kSecret.data()));
	// Packets 5 and 7 are stored. The first strict dequeue returns 5. The second returns NULL,
	// because 6 is missing and waiting is required. Allowing skips then returns a missing mark.
	for (int seq : {5, 7}) {
		Bytes p = rtp_packet((uint16_t)seq, 0, eld_frame(0));
		ASSERT_EQ(1, raop_audio_buffer_enqueue(b.get(), p.data(),
						       (int)p.size()));
	}
	int length;
	uint32_t ts;
	EXPECT_TRUE(raop_audio_buffer_dequeue(b.get(), &length, &ts, 0));
	EXPECT_FALSE(raop_audio_buffer_dequeue(b.get(), &length, &ts, 0));
	EXPECT_TRUE(raop_audio_buffer_dequeue(b.get(), &length, &ts, 1));
	EXPECT_EQ(-1, length);
}

TEST(AudioBuffer, RefusalsAndFailedDecodes)
{
	std::unique_ptr<raop_audio_buffer_t, BufferDeleter> b(
		raop_audio_buffer_create(test_logger(), kKey.data(), kIv.data(),
					 kSecret.data()));
	Bytes filler = {0x80, 0x60, 0, 1, 0,    0,    0,    0,
			0,    0,    0, 0, 0x00, 0x68, 0x34, 0x00};
	// The 16-byte packet is refused with 0. An 11-byte one, shorter than a 12-byte header, gives
	// -1, and so does a payload of 32757 bytes.
	EXPECT_EQ(0, raop_audio_buffer_enqueue(b.get(), filler.data(), 16));
	EXPECT_EQ(-1, raop_audio_buffer_enqueue(b.get(), filler.data(), 11));
	Bytes big(12 + 32757, 0);
	EXPECT_EQ(-1, raop_audio_buffer_enqueue(b.get(), big.data(),
						(int)big.size()));

	// a payload that does not decode is stored but marked missing, so the
	// sound of an earlier packet in its slot is never played again
	Bytes good = rtp_packet(3, 100, eld_frame(0));
	ASSERT_EQ(1, raop_audio_buffer_enqueue(b.get(), good.data(),
					       (int)good.size()));
	std::vector<Drained> d = drain(b.get());
	ASSERT_EQ(1u, d.size());
	EXPECT_EQ(RAOP_PCM_BYTES, d[0].length);
	// The junk packet uses sequence 4, and its payload is overwritten so it cannot decode. It is
	// still accepted, but it is drained as a missing mark.
	Bytes junk = good;
	junk[1] = 0x60;
	junk[3] = 4;
	for (size_t i = 12; i < junk.size(); i++)
		junk[i] = (uint8_t)(0xff - i);
	EXPECT_EQ(1, raop_audio_buffer_enqueue(b.get(), junk.data(),
					       (int)junk.size()));
	d = drain(b.get());
	ASSERT_EQ(1u, d.size());
	EXPECT_EQ(-1, d[0].length);

	// flush to a number, then a flush that empties the buffer
	raop_audio_buffer_flush(b.get(), 50);
	Bytes old = rtp_packet(49, 0, eld_frame(0));
	EXPECT_EQ(0, raop_audio_buffer_enqueue(b.get(), old.data(),
					       (int)old.size()));
	raop_audio_buffer_flush(b.get(), -1);
	EXPECT_EQ(1, raop_audio_buffer_enqueue(b.get(), old.data(),
					       (int)old.size()));
}

TEST(AudioBuffer, SequenceComparison)
{
	// Differences wrap as signed 16-bit values. 0 minus 65535 gives 1, so 0 follows 65535. 32768
	// minus 0 wraps to -32768.
	EXPECT_EQ(1, seqnum_cmp(0, 65535));
	EXPECT_EQ(-1, seqnum_cmp(65535, 0));
	EXPECT_EQ(-32768, seqnum_cmp(32768, 0));
	EXPECT_EQ(0, seqnum_cmp(7, 7));
}

} // namespace
