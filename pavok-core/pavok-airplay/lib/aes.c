/*
 * Implements AES-128 and AES-256 on big-endian 32-bit words, using the S-box tables from
 * aes_sbox.h, with CBC and CTR modes on top. aes_set_key expands the key into the schedule and
 * stores the IV. Encryption uses that schedule directly. Block decryption and aes_cbc_decrypt need
 * the schedule passed once through aes_invert_key. The CBC functions and the CTR stream keep their
 * chaining value, counter and unused keystream in the schedule or stream, so one message can be
 * processed over several calls.
 */
#include "aes.h"
#include "aes_sbox.h"

#include <string.h>

static inline uint32_t rotl(uint32_t w, unsigned n)
{
	return (w << n) | (w >> (32 - n));
}

static inline uint32_t load_be32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) |
	       ((uint32_t)p[2] << 8) | p[3];
}

static inline void store_be32(uint8_t *p, uint32_t w)
{
	p[0] = (uint8_t)(w >> 24);
	p[1] = (uint8_t)(w >> 16);
	p[2] = (uint8_t)(w >> 8);
	p[3] = (uint8_t)w;
}

static inline uint32_t byte_of(uint32_t w, unsigned row)
{
	return (w >> (24 - 8 * row)) & 0xff;
}

static uint32_t sub_word(uint32_t w)
{
	return ((uint32_t)aes_sbox[byte_of(w, 0)] << 24) |
	       ((uint32_t)aes_sbox[byte_of(w, 1)] << 16) |
	       ((uint32_t)aes_sbox[byte_of(w, 2)] << 8) |
	       aes_sbox[byte_of(w, 3)];
}

/* Each byte of the word multiplied by x. */
static inline uint32_t xtime4(uint32_t w)
{
	/* Doubles four GF(2^8) bytes at once: the low seven bits shift left, and each byte whose top
	   bit was set is reduced with 0x1b. For example, 0x57 gives 0xae, and 0x80 gives 0x1b. */
	return ((w & 0x7f7f7f7fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1b);
}

/* A column with row 0 in the most significant byte. */
static inline uint32_t mix_column(uint32_t w)
{
	uint32_t x = xtime4(w);
	/* x is 2·w, and rotl(x ^ w, 8) brings 3·w up one row, so row 0 becomes 2·a0 ^ 3·a1 ^ a2 ^ a3,
	   and each other row follows by rotation. */
	return x ^ rotl(x ^ w, 8) ^ rotl(w, 16) ^ rotl(w, 24);
}

static inline uint32_t inv_mix_column(uint32_t w)
{
	/* {0b,0d,09,0e} = {03,01,01,02} times {00,04,00,05} */
	return mix_column(w ^ xtime4(xtime4(w ^ rotl(w, 16))));
}

int aes_set_key(aes_key_schedule *ks, const uint8_t *key, const uint8_t iv[16],
		int mode)
{
	int nk;

	if (mode == AES_MODE_128)
		nk = 4;
	else if (mode == AES_MODE_256)
		nk = 8;
	else
		return mode - 1;

	/* There is one 4-word round key per round plus the initial one: 44 words for AES-128 (10
	   rounds) and 60 for AES-256 (14 rounds). */
	int total = 4 * (nk + 6 + 1);
	uint32_t *w = ks->round_keys;
	uint8_t rcon = 1;

	ks->key_words = (uint16_t)nk;
	ks->rounds = (uint16_t)(nk + 6);
	for (int i = 0; i < nk; i++)
		w[i] = load_be32(key + 4 * i);
	/* Each nk-th word is rotated, substituted and XORed with rcon, which aes_xtime doubles each
	   time. AES-256 also substitutes the word at position 4 of each 8-word group. */
	for (int i = nk; i < total; i++) {
		uint32_t t = w[i - 1];
		if (i % nk == 0) {
			t = sub_word(rotl(t, 8)) ^ ((uint32_t)rcon << 24);
			rcon = aes_xtime(rcon);
		} else if (nk > 6 && i % nk == 4) {
			t = sub_word(t);
		}
		w[i] = w[i - nk] ^ t;
	}
	memcpy(ks->iv, iv, 16);
	return 0;
}

void aes_invert_key(aes_key_schedule *ks)
{
	if (ks->rounds < 2)
		return;
	/* Applies InvMixColumns to round keys 1 through rounds−1, leaving the first and last keys as
	   they are. This lets aes_decrypt_block mix columns before adding the key, since InvMix(t ^ k)
	   = InvMix(t) ^ InvMix(k). Calling it twice corrupts the schedule. */
	for (int i = 4; i < 4 * ks->rounds; i++)
		ks->round_keys[i] = inv_mix_column(ks->round_keys[i]);
}

void aes_encrypt_block(const aes_key_schedule *ks, uint32_t block[4])
{
	const uint32_t *rk = ks->round_keys;
	uint32_t s[4], t[4];

	for (int c = 0; c < 4; c++)
		s[c] = block[c] ^ rk[c];
	/* The last round skips MixColumns, as the AES round structure requires. */
	for (int round = 1; round <= ks->rounds; round++) {
		/* SubBytes and ShiftRows: row r of column c comes from
		 * column c + r. */
		for (int c = 0; c < 4; c++)
			t[c] = ((uint32_t)aes_sbox[byte_of(s[c], 0)] << 24) |
			       ((uint32_t)aes_sbox[byte_of(s[(c + 1) & 3], 1)]
				<< 16) |
			       ((uint32_t)aes_sbox[byte_of(s[(c + 2) & 3], 2)]
				<< 8) |
			       aes_sbox[byte_of(s[(c + 3) & 3], 3)];
		for (int c = 0; c < 4; c++) {
			uint32_t col = round < ks->rounds ? mix_column(t[c])
							  : t[c];
			s[c] = col ^ rk[4 * round + c];
		}
	}
	memcpy(block, s, sizeof(s));
}

/* Expects a schedule already passed through aes_invert_key; it walks the round keys from the last
   back to key 0, and round 0 skips InvMixColumns. */
void aes_decrypt_block(const aes_key_schedule *ks, uint32_t block[4])
{
	const uint32_t *rk = ks->round_keys;
	uint32_t s[4], t[4];
	int rounds = ks->rounds;

	for (int c = 0; c < 4; c++)
		s[c] = block[c] ^ rk[4 * rounds + c];
	for (int round = rounds - 1; round >= 0; round--) {
		/* InvShiftRows and InvSubBytes: row r of column c comes from
		 * column c - r. */
		for (int c = 0; c < 4; c++)
			t[c] = ((uint32_t)aes_inv_sbox[byte_of(s[c], 0)]
				<< 24) |
			       ((uint32_t)
					aes_inv_sbox[byte_of(s[(c + 3) & 3], 1)]
				<< 16) |
			       ((uint32_t)
					aes_inv_sbox[byte_of(s[(c + 2) & 3], 2)]
				<< 8) |
			       aes_inv_sbox[byte_of(s[(c + 1) & 3], 3)];
		for (int c = 0; c < 4; c++) {
			uint32_t col = round > 0 ? inv_mix_column(t[c]) : t[c];
			s[c] = col ^ rk[4 * round + c];
		}
	}
	memcpy(block, s, sizeof(s));
}

void aes_cbc_encrypt(aes_key_schedule *ks, const uint8_t *in, uint8_t *out,
		     size_t length)
{
	for (size_t off = 0; off + 16 <= length; off += 16) {
		uint32_t b[4];
		for (int c = 0; c < 4; c++)
			b[c] = load_be32(in + off + 4 * c) ^
			       load_be32(ks->iv + 4 * c);
		aes_encrypt_block(ks, b);
		for (int c = 0; c < 4; c++)
			store_be32(out + off + 4 * c, b[c]);
		/* The ciphertext block becomes the IV for the next block and the next call. A trailing
		   partial block (length % 16) is neither encrypted nor written. */
		memcpy(ks->iv, out + off, 16);
	}
}

void aes_cbc_decrypt(aes_key_schedule *ks, const uint8_t *in, uint8_t *out,
		     size_t length)
{
	for (size_t off = 0; off + 16 <= length; off += 16) {
		uint8_t next_iv[16];
		uint32_t b[4];
		/* The ciphertext is saved before out is written, so in and out may be the same buffer. */
		memcpy(next_iv, in + off, 16);
		for (int c = 0; c < 4; c++)
			b[c] = load_be32(in + off + 4 * c);
		aes_decrypt_block(ks, b);
		for (int c = 0; c < 4; c++)
			store_be32(out + off + 4 * c,
				   b[c] ^ load_be32(ks->iv + 4 * c));
		memcpy(ks->iv, next_iv, 16);
	}
}

void aes_ctr_increment(uint8_t counter[16])
{
	/* Big-endian increment with carry: ...00 ff ff becomes ...01 00 00, and all 0xff wraps to all
	   zero. */
	for (int i = 15; i >= 0; i--)
		if (++counter[i] != 0)
			break;
}

void aes_ctr_stream_init(aes_ctr_stream *stream, const uint8_t *key,
			 const uint8_t iv[16], int mode)
{
	aes_set_key(&stream->schedule, key, iv, mode);
	memcpy(stream->counter, iv, 16);
	memset(stream->keystream, 0, 16);
	stream->available = 0;
}

size_t aes_ctr_stream_xor(aes_ctr_stream *stream, const uint8_t *in,
			  uint8_t *out, size_t length)
{
	for (size_t i = 0; i < length; i++) {
		if (stream->available == 0) {
			uint32_t b[4];
			for (int c = 0; c < 4; c++)
				b[c] = load_be32(stream->counter + 4 * c);
			aes_encrypt_block(&stream->schedule, b);
			for (int c = 0; c < 4; c++)
				store_be32(stream->keystream + 4 * c, b[c]);
			stream->available = 16;
			aes_ctr_increment(stream->counter);
		}
		/* available counts the unused bytes of the current keystream block. After 3 bytes it is
		   13, so the next byte uses keystream[3]. Because this carries across calls, lengths need
		   not be multiples of 16. */
		out[i] = in[i] ^ stream->keystream[16 - stream->available];
		stream->available--;
	}
	return length;
}
