// The receiver's cryptographic primitives against the published test
// vectors and against OpenSSL 3 on random inputs.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "aes.h"
#include "aes128.h"
#include "ed25519.h"
#include "ed25519_scalar.h"
#include "sha512.h"
#include "openssl_ref.hpp"
#include "test_util.hpp"
#include "x25519.h"

namespace {

// Number of random inputs each comparison test draws.
constexpr int kRandomCases = 300;

// ---------------------------------------------------------------- OpenSSL

const EVP_CIPHER *evp_aes(const char *mode, size_t key_len)
{
	// Any mode other than "ecb" or "cbc" maps to CTR, and any key length other than 16 to the
	// 256-bit cipher.
	std::string m = mode;
	if (m == "ecb")
		return key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
	if (m == "cbc")
		return key_len == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
	return key_len == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Empty when OpenSSL refuses (an all-zero shared secret).
Bytes evp_x25519(const Bytes &scalar, const Bytes &point)
{
	// Both keys are raw 32-byte values; the derive steps below fail, and an empty result comes
	// back, when OpenSSL rejects the inputs.
	PKey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
					       scalar.data(), 32),
		  EVP_PKEY_free);
	PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
					      point.data(), 32),
		  EVP_PKEY_free);
	std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
		EVP_PKEY_CTX_new(priv.get(), nullptr), EVP_PKEY_CTX_free);
	Bytes out(32);
	size_t len = out.size();
	if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
	    EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
	    EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1)
		return {};
	return out;
}

// OpenSSL's public key and signature for one seed and message.
struct EvpEd25519 {
	Bytes public_key, signature;
};

EvpEd25519 evp_ed25519_sign(const Bytes &seed, const Bytes &msg)
{
	// The 32-byte seed is loaded as a raw Ed25519 private key, so OpenSSL derives the public key
	// and signs the same way our code does from that seed.
	PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
					      seed.data(), 32),
		 EVP_PKEY_free);
	EvpEd25519 r{Bytes(32), Bytes(64)};
	size_t len = 32;
	EXPECT_EQ(1, EVP_PKEY_get_raw_public_key(key.get(), r.public_key.data(),
						 &len));
	std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(
		EVP_MD_CTX_new(), EVP_MD_CTX_free);
	len = 64;
	// Null digest arguments select Ed25519's one-shot signing over the whole message.
	EXPECT_EQ(1, EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr,
					key.get()));
	EXPECT_EQ(1, EVP_DigestSign(md.get(), r.signature.data(), &len,
				    msg.data(), msg.size()));
	return r;
}

bool evp_ed25519_verify(const Bytes &pub, const Bytes &msg, const Bytes &sig)
{
	PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
					     pub.data(), 32),
		 EVP_PKEY_free);
	// A key OpenSSL cannot load counts as a failed verification.
	if (!key)
		return false;
	std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(
		EVP_MD_CTX_new(), EVP_MD_CTX_free);
	if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr,
				 key.get()) != 1)
		return false;
	return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(),
				msg.size()) == 1;
}

// ---------------------------------------------------------------- ours

Bytes our_sha512(const Bytes &data)
{
	Bytes out(64);
	sha512(data.data(), data.size(), out.data());
	return out;
}

// Bytewise drives the aes128 API, which takes only 16-byte keys; Wordwise drives the aes
// key-schedule API with 128- or 256-bit keys.
enum class Impl { Bytewise, Wordwise };

// mode: "ecb" (whole blocks), "cbc", "ctr" (one call)
Bytes our_aes(Impl impl, const char *mode, const Bytes &key, const Bytes &iv,
	      Bytes data, bool encrypt)
{
	std::string m = mode;
	if (impl == Impl::Bytewise) {
		aes128_ctx ctx;
		// An empty IV is replaced by 16 zero bytes; the temporary lives until the call returns.
		aes128_init_iv(&ctx, key.data(),
			       iv.empty() ? Bytes(16).data() : iv.data());
		if (m == "ctr") {
			aes128_ctr_xcrypt(&ctx, data.data(), data.size());
		} else if (m == "cbc") {
			if (encrypt)
				aes128_cbc_encrypt(&ctx, data.data(),
						   data.size());
			else
				aes128_cbc_decrypt(&ctx, data.data(),
						   data.size());
		} else {
			// ECB covers whole blocks only; trailing bytes of a partial block are returned
			// unchanged.
			for (size_t off = 0; off + 16 <= data.size(); off += 16)
				encrypt ? aes128_ecb_encrypt(&ctx, &data[off])
					: aes128_ecb_decrypt(&ctx, &data[off]);
		}
		return data;
	}
	// A 32-byte key selects AES-256, anything else AES-128.
	int key_mode = key.size() == 32 ? AES_MODE_256 : AES_MODE_128;
	Bytes zero_iv(16), out(data.size());
	const uint8_t *ivp = iv.empty() ? zero_iv.data() : iv.data();
	if (m == "ctr") {
		aes_ctr_stream s;
		aes_ctr_stream_init(&s, key.data(), ivp, key_mode);
		// The stream reports how many bytes it processed, which must be all of them.
		EXPECT_EQ(data.size(),
			  aes_ctr_stream_xor(&s, data.data(), out.data(),
					     data.size()));
		return out;
	}
	aes_key_schedule ks;
	EXPECT_EQ(0, aes_set_key(&ks, key.data(), ivp, key_mode));
	// The same inverted schedule serves both CBC and ECB decryption.
	if (!encrypt)
		aes_invert_key(&ks);
	if (m == "cbc") {
		if (encrypt)
			aes_cbc_encrypt(&ks, data.data(), out.data(),
					data.size());
		else
			aes_cbc_decrypt(&ks, data.data(), out.data(),
					data.size());
		return out;
	}
	// Wordwise ECB: each block is packed into four big-endian words, bytes 00 11 22 33 giving w[0]
	// = 0x00112233, run through one block call and unpacked in the same order. Bytes of a trailing
	// partial block stay zero in out.
	for (size_t off = 0; off + 16 <= data.size(); off += 16) {
		uint32_t w[4];
		for (int c = 0; c < 4; c++)
			w[c] = (uint32_t)data[off + 4 * c] << 24 |
			       (uint32_t)data[off + 4 * c + 1] << 16 |
			       (uint32_t)data[off + 4 * c + 2] << 8 |
			       data[off + 4 * c + 3];
		encrypt ? aes_encrypt_block(&ks, w) : aes_decrypt_block(&ks, w);
		for (int c = 0; c < 4; c++)
			for (int b = 0; b < 4; b++)
				out[off + 4 * c + b] =
					(uint8_t)(w[c] >> (24 - 8 * b));
	}
	return out;
}

Bytes our_x25519(const Bytes &scalar, const Bytes &point)
{
	Bytes out(32);
	x25519(out.data(), scalar.data(), point.data());
	return out;
}

// ---------------------------------------------------------------- SHA-512

TEST(Sha512, PublishedVectors)
{
	struct {
		std::string message, digest;
		// clang-format off
	} cases[] = {
		{"abc",
		 "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
		 "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
		{"",
		 "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
		 "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
		{"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
		 "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
		 "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
		 "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
		{std::string(1000000, 'a'),
		 "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
		 "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
	};
	// clang-format on
	for (const auto &c : cases) {
		// Each digest is checked against the message's bytes, with the message length reported on
		// failure.
		Bytes msg(c.message.begin(), c.message.end());
		EXPECT_EQ(c.digest, to_hex(our_sha512(msg)))
			<< c.message.size();
	}
}

// Lengths around the padding boundary (112 bytes needs a second final
// block) and random messages fed in random pieces.
TEST(Sha512, AgreesWithOpenSslWhateverThePieces)
{
	// A fixed seed makes every failure reproducible.
	std::mt19937_64 rng(1);
	std::vector<size_t> lengths = {0,   1,   111, 112, 113, 127,
				       128, 129, 239, 240, 256};
	for (int i = 0; i < kRandomCases; i++)
		lengths.push_back(rng() % 700);
	for (size_t len : lengths) {
		Bytes msg = random_bytes(rng, len);
		sha512_ctx ctx;
		ASSERT_EQ(0, sha512_init(&ctx));
		size_t off = 0;
		while (off < len) {
			// Pieces are 1 to 200 bytes, cut short at the end of the message, so blocks are filled
			// across several updates.
			size_t n = std::min<size_t>(len - off, rng() % 200 + 1);
			ASSERT_EQ(0, sha512_update(&ctx, msg.data() + off, n));
			off += n;
		}
		Bytes out(64);
		ASSERT_EQ(0, sha512_final(&ctx, out.data()));
		// Reference digest from OpenSSL over the whole message in one piece.
		ASSERT_EQ(to_hex(evp_sha512(msg)), to_hex(out))
			<< "length " << len;
	}
}

TEST(Sha512, RefusesNullArgumentsAndCorruptContexts)
{
	sha512_ctx ctx;
	uint8_t out[64], byte = 0;
	// A null context, null data or null output is refused with 1.
	EXPECT_EQ(1, sha512_init(nullptr));
	ASSERT_EQ(0, sha512_init(&ctx));
	EXPECT_EQ(1, sha512_update(nullptr, &byte, 1));
	EXPECT_EQ(1, sha512_update(&ctx, nullptr, 1));
	EXPECT_EQ(1, sha512_final(nullptr, out));
	EXPECT_EQ(1, sha512_final(&ctx, nullptr));
	// curlen past 128 is refused by update, and exactly 128, a full unprocessed block, by final.
	ctx.curlen = 129;
	EXPECT_EQ(1, sha512_update(&ctx, &byte, 1));
	ctx.curlen = 128;
	EXPECT_EQ(1, sha512_final(&ctx, out));
}

// ---------------------------------------------------------------- AES

// SP 800-38A F.1, F.2 and F.5 (the plaintext is the same four blocks).
const char *kSpPlain =
	"6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
	"30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char *kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char *kKey256 =
	"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char *kCbcIv = "000102030405060708090a0b0c0d0e0f";
const char *kCtrIv = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// For ECB the IV is the empty string, which decodes to no bytes, so our_aes uses a zero IV.
struct SpVector {
	const char *mode, *key, *iv, *cipher;
};
// clang-format off
const SpVector kSpVectors[] = {
	{"ecb", kKey128, "",
	 "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
	 "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
	{"cbc", kKey128, kCbcIv,
	 "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
	 "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
	{"ctr", kKey128, kCtrIv,
	 "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
	 "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
	{"ecb", kKey256, "",
	 "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
	 "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
	{"cbc", kKey256, kCbcIv,
	 "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
	 "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
	{"ctr", kKey256, kCtrIv,
	 "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
	 "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};
// clang-format on

TEST(Aes, PublishedVectors)
{
	// FIPS 197 appendix C.1 and C.3.
	Bytes plain = from_hex("00112233445566778899aabbccddeeff");
	Bytes key128 = from_hex("000102030405060708090a0b0c0d0e0f");
	Bytes key256 = from_hex(
		"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
	EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a",
		  to_hex(our_aes(Impl::Bytewise, "ecb", key128, {}, plain,
				 true)));
	EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a",
		  to_hex(our_aes(Impl::Wordwise, "ecb", key128, {}, plain,
				 true)));
	EXPECT_EQ("8ea2b7ca516745bfeafc49904b496089",
		  to_hex(our_aes(Impl::Wordwise, "ecb", key256, {}, plain,
				 true)));

	for (const auto &v : kSpVectors) {
		Bytes key = from_hex(v.key), iv = from_hex(v.iv);
		for (Impl impl : {Impl::Bytewise, Impl::Wordwise}) {
			// The byte-oriented cipher is run only for 128-bit keys.
			if (impl == Impl::Bytewise && key.size() != 16)
				continue;
			SCOPED_TRACE(std::string(v.mode) + " key " + v.key +
				     (impl == Impl::Bytewise ? " bytewise"
							     : " wordwise"));
			EXPECT_EQ(v.cipher,
				  to_hex(our_aes(impl, v.mode, key, iv,
						 from_hex(kSpPlain), true)));
			// Decrypting the published ciphertext must give back the plaintext.
			EXPECT_EQ(kSpPlain,
				  to_hex(our_aes(impl, v.mode, key, iv,
						 from_hex(v.cipher), false)));
		}
	}
}

TEST(Aes, BothImplementationsAgreeWithOpenSsl)
{
	std::mt19937_64 rng(2);
	for (int i = 0; i < kRandomCases; i++) {
		static const char *const modes[] = {"ecb", "cbc", "ctr"};
		// Modes cycle with i; key length switches every three cases, so cases 0 to 2 use 16 bytes
		// and 3 to 5 use 32.
		const char *mode = modes[i % 3];
		size_t key_len = (i / 3) % 2 ? 32 : 16;
		Bytes key = random_bytes(rng, key_len);
		Bytes iv = std::string(mode) == "ecb" ? Bytes()
						      : random_bytes(rng, 16);
		// counters near a carry, so increments across bytes are covered
		if (std::string(mode) == "ctr" && i % 4 == 2)
			for (int b = 12; b < 16; b++)
				iv[b] = 0xff;
		// Under 200 bytes; ECB and CBC are cut to whole blocks, 45 becoming 32.
		size_t len = rng() % 200;
		if (std::string(mode) != "ctr")
			len -= len % 16;
		Bytes data = random_bytes(rng, len);
		Bytes expect =
			evp_cipher(evp_aes(mode, key_len), key, iv, data, true);
		for (Impl impl : {Impl::Bytewise, Impl::Wordwise}) {
			if (impl == Impl::Bytewise && key_len != 16)
				continue;
			SCOPED_TRACE(std::string(mode) + " case " +
				     std::to_string(i));
			ASSERT_EQ(to_hex(expect),
				  to_hex(our_aes(impl, mode, key, iv, data,
						 true)));
			// CTR decryption is the same operation as encryption, so only ECB and CBC are
			// decrypted back.
			if (std::string(mode) != "ctr") {
				ASSERT_EQ(to_hex(data),
					  to_hex(our_aes(impl, mode, key, iv,
							 expect, false)));
			}
		}
	}
}

TEST(Aes, CounterIsOne128BitBigEndianNumber)
{
	struct {
		const char *before, *after;
		// clang-format off
	} cases[] = {
		{"00000000000000000000000000000000", "00000000000000000000000000000001"},
		{"0000000000000000000000000000ffff", "00000000000000000000000000010000"},
		{"00000000000000ffffffffffffffffff", "00000000000001000000000000000000"},
		{"ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
	};
	// clang-format on
	for (const auto &c : cases) {
		Bytes counter = from_hex(c.before);
		// The carry runs across all 16 bytes, from the 64-bit half into the upper bytes, and the
		// all-ones counter wraps to zero.
		aes_ctr_increment(counter.data());
		EXPECT_EQ(c.after, to_hex(counter));

		// The byte-oriented cipher steps its counter the same way.
		aes128_ctx ctx;
		Bytes key(16, 7), block(16);
		aes128_init_iv(&ctx, key.data(), from_hex(c.before).data());
		// Encrypting one full block advances the counter stored in ctx.iv by exactly one.
		aes128_ctr_xcrypt(&ctx, block.data(), block.size());
		EXPECT_EQ(c.after, to_hex(ctx.iv, 16));
	}
}

TEST(Aes, StreamContinuesAcrossCallsButXcryptStartsAFreshBlock)
{
	std::mt19937_64 rng(3);
	Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
	Bytes data = random_bytes(rng, 32);
	Bytes whole = evp_cipher(EVP_aes_128_ctr(), key, iv, data, true);

	aes_ctr_stream s;
	aes_ctr_stream_init(&s, key.data(), iv.data(), AES_MODE_128);
	Bytes out(32);
	// 10 bytes and then 22: the second call resumes in the middle of the first keystream block.
	aes_ctr_stream_xor(&s, data.data(), out.data(), 10);
	aes_ctr_stream_xor(&s, data.data() + 10, out.data() + 10, 22);
	EXPECT_EQ(to_hex(whole), to_hex(out));

	// In place works too.
	Bytes in_place = data;
	aes_ctr_stream_init(&s, key.data(), iv.data(), AES_MODE_128);
	aes_ctr_stream_xor(&s, in_place.data(), in_place.data(), 32);
	EXPECT_EQ(to_hex(whole), to_hex(in_place));

	// xcrypt drops the rest of the first block: its second call starts at
	// the next counter value.
	aes128_ctx ctx;
	Bytes split = data;
	aes128_init_iv(&ctx, key.data(), iv.data());
	// Same split with xcrypt: the second call skips the six unused bytes of the first block.
	aes128_ctr_xcrypt(&ctx, split.data(), 10);
	aes128_ctr_xcrypt(&ctx, split.data() + 10, 22);
	EXPECT_NE(to_hex(whole), to_hex(split));
	Bytes next_iv = iv;
	// The second xcrypt call must match CTR started at IV + 1 over the last 22 bytes.
	aes_ctr_increment(next_iv.data());
	Bytes tail(data.begin() + 10, data.end());
	EXPECT_EQ(
		to_hex(evp_cipher(EVP_aes_128_ctr(), key, next_iv, tail, true)),
		to_hex(Bytes(split.begin() + 10, split.end())));
}

TEST(Aes, CbcLeavesATrailingPartialBlockAlone)
{
	std::mt19937_64 rng(4);
	Bytes key = random_bytes(rng, 16), iv = random_bytes(rng, 16);
	// 20 bytes: one full block and a 4-byte tail.
	Bytes data = random_bytes(rng, 20);
	Bytes first_block(data.begin(), data.begin() + 16);
	Bytes expect =
		evp_cipher(EVP_aes_128_cbc(), key, iv, first_block, false);

	aes_key_schedule ks;
	ASSERT_EQ(0, aes_set_key(&ks, key.data(), iv.data(), AES_MODE_128));
	aes_invert_key(&ks);
	// Prefilled with 0xee, so the check below shows that the tail of out is never written.
	Bytes out(20, 0xee);
	aes_cbc_decrypt(&ks, data.data(), out.data(), data.size());
	EXPECT_EQ(to_hex(expect), to_hex(Bytes(out.begin(), out.begin() + 16)));
	EXPECT_EQ("eeeeeeee", to_hex(Bytes(out.begin() + 16, out.end())));
	// After decryption the schedule's IV holds the last full ciphertext block, ready to chain into
	// another call.
	EXPECT_EQ(to_hex(first_block), to_hex(ks.iv, 16)); // chaining value

	aes128_ctx ctx;
	aes128_init_iv(&ctx, key.data(), iv.data());
	Bytes in_place = data;
	aes128_cbc_decrypt(&ctx, in_place.data(), in_place.size());
	EXPECT_EQ(to_hex(expect),
		  to_hex(Bytes(in_place.begin(), in_place.begin() + 16)));
	EXPECT_EQ(to_hex(Bytes(data.begin() + 16, data.end())),
		  to_hex(Bytes(in_place.begin() + 16, in_place.end())));
	EXPECT_EQ(to_hex(first_block), to_hex(ctx.iv, 16));
}

TEST(Aes, SetKeyRefusesUnknownModesAndChangesNothing)
{
	Bytes key(32, 1), iv(16, 2);
	for (int mode : {2, 3, -1, 100}) {
		aes_key_schedule ks, before;
		// Filled with a known pattern, so any write by a refused call shows in the comparison.
		memset(&ks, 0x5a, sizeof(ks));
		before = ks;
		// The expected return is mode - 1: 2 gives 1, 3 gives 2, -1 gives -2 and 100 gives 99.
		EXPECT_EQ(mode - 1,
			  aes_set_key(&ks, key.data(), iv.data(), mode));
		EXPECT_EQ(0, memcmp(&ks, &before, sizeof(ks))) << mode;
	}
	aes_key_schedule ks;
	EXPECT_EQ(0, aes_set_key(&ks, key.data(), iv.data(), AES_MODE_128));
	// 128-bit keys give 10 rounds and 256-bit keys 14.
	EXPECT_EQ(10, ks.rounds);
	EXPECT_EQ(0, aes_set_key(&ks, key.data(), iv.data(), AES_MODE_256));
	EXPECT_EQ(14, ks.rounds);
}

// ---------------------------------------------------------------- X25519

TEST(X25519, Rfc7748Vectors)
{
	EXPECT_EQ(
		"c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552",
		to_hex(our_x25519(
			from_hex(
				"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
			from_hex(
				"e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))));
	EXPECT_EQ(
		"95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957",
		to_hex(our_x25519(
			from_hex(
				"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
			from_hex(
				"e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))));

	// Iterated: k, u = X25519(k, u), k.
	Bytes k = from_hex(
		"0900000000000000000000000000000000000000000000000000000000000000");
	Bytes u = k;
	for (int i = 1; i <= 1000; i++) {
		// Each step the result becomes the new k and the old k becomes u.
		Bytes r = our_x25519(k, u);
		u = k;
		k = r;
		if (i == 1) {
			EXPECT_EQ(
				"422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079",
				to_hex(k));
		}
	}
	EXPECT_EQ(
		"684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51",
		to_hex(k));

	// Section 6.1: key agreement.
	Bytes alice = from_hex(
		"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
	Bytes bob = from_hex(
		"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
	Bytes base(x25519_base_point, x25519_base_point + 32);
	Bytes alice_pub = our_x25519(alice, base),
	      bob_pub = our_x25519(bob, base);
	EXPECT_EQ(
		"8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
		to_hex(alice_pub));
	EXPECT_EQ(
		"de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
		to_hex(bob_pub));
	EXPECT_EQ(
		"4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742",
		to_hex(our_x25519(alice, bob_pub)));
	EXPECT_EQ(to_hex(our_x25519(alice, bob_pub)),
		  to_hex(our_x25519(bob, alice_pub)));
}

// Inputs at and past the field prime must reduce the same way in both implementations.
TEST(X25519, AgreesWithOpenSsl)
{
	std::mt19937_64 rng(5);
	std::vector<Bytes> points;
	// u at and above p = 2^255 - 19 (taken modulo p) and with the top bit
	// set (ignored).
	points.push_back(from_hex(
		"f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")); // p + 9
	points.push_back(from_hex(
		"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")); // 2^255 - 1
	points.push_back(from_hex(
		"0900000000000000000000000000000000000000000000000000000000000080"));
	for (int i = 0; i < kRandomCases; i++)
		points.push_back(random_bytes(rng, 32));
	for (const Bytes &point : points) {
		Bytes scalar = random_bytes(rng, 32);
		Bytes expect = evp_x25519(scalar, point);
		// None of these inputs gives an all-zero result, so OpenSSL must always answer.
		ASSERT_FALSE(expect.empty());
		ASSERT_EQ(to_hex(expect), to_hex(our_x25519(scalar, point)))
			<< "scalar " << to_hex(scalar) << " point "
			<< to_hex(point);
	}
}

TEST(X25519, ClampedBitsOfTheScalarDoNotMatter)
{
	std::mt19937_64 rng(6);
	Bytes point = random_bytes(rng, 32);
	for (int i = 0; i < 20; i++) {
		Bytes scalar = random_bytes(rng, 32);
		// clamped has bits 0 to 2 cleared, bit 255 cleared and bit 254 set; the random flips below
		// touch only those bits, so an equal result shows the function clamps the scalar itself.
		Bytes clamped = scalar;
		clamped[0] &= 248;
		clamped[31] = (clamped[31] & 127) | 64;
		Bytes reference = our_x25519(clamped, point);
		Bytes flipped = scalar;
		flipped[0] ^= (uint8_t)(rng() & 7);
		flipped[31] ^= 0x80;
		flipped[31] &= (uint8_t)~64; // bit 254 is always set
		EXPECT_EQ(to_hex(reference),
			  to_hex(our_x25519(flipped, point)));
	}
}

TEST(X25519, ReturnsTheAllZeroResultOfALowOrderPoint)
{
	Bytes zero(32), scalar(32, 0x42);
	// A zero point gives a zero result rather than an error.
	EXPECT_EQ(to_hex(zero), to_hex(our_x25519(scalar, zero)));
}

// ---------------------------------------------------------------- Ed25519

struct Keys {
	Bytes public_key = Bytes(32), private_key = Bytes(64);
};

Keys keys_from_seed(const Bytes &seed)
{
	Keys k;
	ed25519_keypair_from_seed(k.public_key.data(), k.private_key.data(),
				  seed.data());
	return k;
}

Bytes our_sign(const Keys &k, const Bytes &msg)
{
	Bytes sig(64);
	ed25519_sign(sig.data(), msg.data(), msg.size(), k.public_key.data(),
		     k.private_key.data());
	return sig;
}

bool our_verify(const Bytes &pub, const Bytes &msg, const Bytes &sig)
{
	// Only a return of 1 counts as acceptance.
	return ed25519_verify(sig.data(), msg.data(), msg.size(), pub.data()) ==
	       1;
}

TEST(Ed25519, Rfc8032Vectors)
{
	struct {
		const char *seed, *public_key, *message, *signature;
		// clang-format off
	} cases[] = {
		{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
		 "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
		 "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
		 "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
		{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
		 "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
		 "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
		 "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
		{"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
		 "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
		 "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
		 "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
	};
	// clang-format on
	for (const auto &c : cases) {
		Keys k = keys_from_seed(from_hex(c.seed));
		Bytes msg = from_hex(c.message);
		EXPECT_EQ(c.public_key, to_hex(k.public_key));
		Bytes sig = our_sign(k, msg);
		EXPECT_EQ(c.signature, to_hex(sig));
		EXPECT_TRUE(our_verify(k.public_key, msg, sig));
		// Deterministic: the same key and message sign the same way.
		EXPECT_EQ(to_hex(sig), to_hex(our_sign(k, msg)));
	}
}

TEST(Ed25519, AgreesWithOpenSsl)
{
	std::mt19937_64 rng(7);
	for (int i = 0; i < kRandomCases; i++) {
		Bytes seed = random_bytes(rng, 32);
		Bytes msg = random_bytes(rng, rng() % 300);
		Keys k = keys_from_seed(seed);
		EvpEd25519 theirs = evp_ed25519_sign(seed, msg);
		ASSERT_EQ(to_hex(theirs.public_key), to_hex(k.public_key));
		Bytes sig = our_sign(k, msg);
		ASSERT_EQ(to_hex(theirs.signature), to_hex(sig))
			<< "seed " << to_hex(seed);
		ASSERT_TRUE(our_verify(k.public_key, msg, sig));

		// One flipped bit of the signature, the message or the key:
		// both sides agree on the verdict (always a rejection but for
		// the rare flip that lands in an ignored bit).
		Bytes bad_sig = sig, bad_msg = msg, bad_pub = k.public_key;
		// A bit anywhere in the 512 bits of the signature.
		size_t bit = rng() % 512;
		bad_sig[bit / 8] ^= (uint8_t)(1u << (bit % 8));
		EXPECT_EQ(evp_ed25519_verify(k.public_key, msg, bad_sig),
			  our_verify(k.public_key, msg, bad_sig))
			<< "signature bit " << bit;
		EXPECT_FALSE(our_verify(k.public_key, msg, bad_sig))
			<< "signature bit " << bit;
		if (!msg.empty()) {
			bit = rng() % (8 * msg.size());
			bad_msg[bit / 8] ^= (uint8_t)(1u << (bit % 8));
			EXPECT_FALSE(
				evp_ed25519_verify(k.public_key, bad_msg, sig));
			EXPECT_FALSE(our_verify(k.public_key, bad_msg, sig));
		}
		// A flipped key bit may still give a valid point or even an accepting key, so only the two
		// verdicts are compared.
		bit = rng() % 256;
		bad_pub[bit / 8] ^= (uint8_t)(1u << (bit % 8));
		EXPECT_EQ(evp_ed25519_verify(bad_pub, msg, sig),
			  our_verify(bad_pub, msg, sig))
			<< "key bit " << bit;
	}
}

// L, the order of the base point, little-endian.
const char *kOrder =
	"edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// a + b for 32-byte little-endian numbers (no overflow in the cases used).
Bytes add_le(const Bytes &a, const Bytes &b)
{
	// Byte-wise addition with carry: 0xff + 0x01 gives 0x00 and carries 1 into the next byte.
	Bytes out(32);
	unsigned carry = 0;
	for (int i = 0; i < 32; i++) {
		carry += a[i] + b[i];
		out[i] = (uint8_t)carry;
		carry >>= 8;
	}
	return out;
}

TEST(Ed25519, RejectsSignaturesWithANonCanonicalS)
{
	std::mt19937_64 rng(8);
	int tried = 0;
	while (tried < 20) {
		Keys k = keys_from_seed(random_bytes(rng, 32));
		Bytes msg = random_bytes(rng, 40);
		Bytes sig = our_sign(k, msg);
		Bytes s(sig.begin() + 32, sig.end());
		Bytes s_plus_l = add_le(s, from_hex(kOrder));
		if (s_plus_l[31] >= 0x20)
			continue; // only S + L below 2^253 passes the first check
		// Only signatures that pass the first check are counted, until 20 have been tried.
		tried++;
		Bytes malleated = sig;
		std::copy(s_plus_l.begin(), s_plus_l.end(),
			  malleated.begin() + 32);
		// [S + L]B = [S]B: without the range check this would verify.
		EXPECT_FALSE(our_verify(k.public_key, msg, malleated));
		EXPECT_FALSE(evp_ed25519_verify(k.public_key, msg, malleated));
		EXPECT_TRUE(our_verify(k.public_key, msg, sig));
	}

	// S = L exactly, and any of the top three bits of S set.
	Keys k = keys_from_seed(Bytes(32, 9));
	Bytes msg = {1, 2, 3};
	Bytes sig = our_sign(k, msg);
	Bytes at_order = sig;
	Bytes order = from_hex(kOrder);
	std::copy(order.begin(), order.end(), at_order.begin() + 32);
	EXPECT_FALSE(our_verify(k.public_key, msg, at_order));
	for (uint8_t top : {0x20, 0x40, 0x80, 0xff}) {
		Bytes bad = sig;
		// These bits of the last byte are bits 253 to 255 of S; any of them set puts S past L.
		bad[63] |= top;
		EXPECT_FALSE(our_verify(k.public_key, msg, bad)) << int(top);
	}
}

TEST(Ed25519, RejectsAPublicKeyThatIsNotOnTheCurve)
{
	// y = 2: (y^2 - 1) / (d y^2 + 1) is not a square modulo p.
	Keys k = keys_from_seed(Bytes(32, 3));
	Bytes msg = {4, 5, 6};
	Bytes sig = our_sign(k, msg);
	// Both values of the sign bit, so neither root choice makes the point valid.
	for (uint8_t sign_bit : {0x00, 0x80}) {
		Bytes pub(32);
		pub[0] = 2;
		pub[31] = sign_bit;
		EXPECT_FALSE(our_verify(pub, msg, sig));
		EXPECT_FALSE(evp_ed25519_verify(pub, msg, sig));
	}
}

TEST(Ed25519, RandomSeedsComeFromTheSystem)
{
	uint8_t a[32], b[32];
	ASSERT_EQ(0, ed25519_random_seed(a));
	ASSERT_EQ(0, ed25519_random_seed(b));
	// Two draws from the system source should never be equal.
	EXPECT_NE(to_hex(a, 32), to_hex(b, 32));
}

// ------------------------------------------------- arithmetic modulo L

// x mod L, one bit at a time: slow and plainly right.
Bytes reference_mod_order(const Bytes &x)
{
	// r has one byte more than L, since doubling a value below L can exceed 256 bits.
	Bytes order = from_hex(kOrder), r(33);
	// Works from the most significant bit: r = 2r + bit, then L is subtracted if r >= L. Because r
	// < L before, 2r + 1 < 2L, so one subtraction suffices.
	for (int bit = (int)x.size() * 8 - 1; bit >= 0; bit--) {
		unsigned carry = (x[bit / 8] >> (bit % 8)) & 1;
		for (int i = 0; i < 33; i++) {
			unsigned v = (unsigned)(r[i] << 1) | carry;
			r[i] = (uint8_t)v;
			carry = v >> 8;
		}
		// r >= L ?
		bool ge = r[32] != 0;
		if (!ge) {
			ge = true;
			// Compares from the top byte down; if every byte equals L's, r equals L and counts as
			// >= L.
			for (int i = 31; i >= 0; i--)
				if (r[i] != order[i]) {
					ge = r[i] > order[i];
					break;
				}
		}
		if (ge) {
			int borrow = 0;
			for (int i = 0; i < 33; i++) {
				// Subtracts L with borrow across all 33 bytes.
				int v = r[i] - (i < 32 ? order[i] : 0) - borrow;
				borrow = v < 0;
				r[i] = (uint8_t)v;
			}
		}
	}
	// The remainder is below L, so 32 bytes hold it.
	r.resize(32);
	return r;
}

TEST(Ed25519Scalar, ReductionAndMultiplyAddAreExact)
{
	std::mt19937_64 rng(9);
	Bytes order = from_hex(kOrder);
	std::vector<Bytes> wide;
	// Zero-pads a 32-byte number to 64 bytes, keeping its value.
	auto widen = [](Bytes b) {
		b.resize(64);
		return b;
	};
	Bytes below_order = order;
	// L - 1: the low byte 0xed becomes 0xec with no borrow.
	below_order[0]--;
	Bytes power252(32);
	// Byte 31 = 0x10 is 2^252.
	power252[31] = 0x10;
	// Edge inputs: zero, all ones, L, L - 1, 2^252 and 2L.
	wide.push_back(Bytes(64));
	wide.push_back(Bytes(64, 0xff));
	wide.push_back(widen(order));
	wide.push_back(widen(below_order)); // in [2^252, L)
	wide.push_back(widen(power252));
	wide.push_back(widen(add_le(order, order)));
	for (int i = 0; i < kRandomCases; i++)
		wide.push_back(random_bytes(rng, 64));
	for (const Bytes &x : wide) {
		Bytes out(32);
		ed_scalar_reduce(out.data(), x.data());
		ASSERT_EQ(to_hex(reference_mod_order(x)), to_hex(out))
			<< to_hex(x);
	}

	for (int i = 0; i < kRandomCases; i++) {
		Bytes a = random_bytes(rng, 32), b = random_bytes(rng, 32),
		      c = random_bytes(rng, 32);
		if (i < 3) // the largest operands
			a = b = c = Bytes(32, 0xff);
		// a b + c as a 64-byte number
		std::vector<uint64_t> acc(65);
		// Schoolbook product in 65 columns; a column sums at most 32 products of 255 * 255, far
		// below the range of uint64_t.
		for (int x = 0; x < 32; x++)
			for (int y = 0; y < 32; y++)
				acc[x + y] += (uint64_t)a[x] * b[y];
		for (int x = 0; x < 32; x++)
			acc[x] += c[x];
		Bytes product(65);
		uint64_t carry = 0;
		// Carries the columns into bytes; the largest a b + c, (2^256 - 1)^2 + 2^256 - 1 = 2^512 -
		// 2^256, fits 64 bytes, so the last byte stays zero.
		for (int x = 0; x < 65; x++) {
			carry += acc[x];
			product[x] = (uint8_t)carry;
			carry >>= 8;
		}
		Bytes out(32);
		ed_scalar_muladd(out.data(), a.data(), b.data(), c.data());
		ASSERT_EQ(to_hex(reference_mod_order(product)), to_hex(out));
	}

	// L - 1 is canonical, while L and L + 1 are not.
	EXPECT_TRUE(ed_scalar_is_canonical(below_order.data()));
	EXPECT_FALSE(ed_scalar_is_canonical(order.data()));
	EXPECT_FALSE(ed_scalar_is_canonical(
		add_le(order,
		       Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
			     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
			.data()));
}

} // namespace
