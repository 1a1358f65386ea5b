/*
 * Byte-oriented AES-128: aes128_init expands the key into eleven 16-byte round keys in
 * ctx->round_key, and the block and mode functions read them. Call aes128_init or aes128_init_iv
 * before any cipher call. ctx->iv is the state the modes share: the counter for CTR or the
 * chaining value for CBC, and each call moves it forward. Decryption uses the same forward key
 * schedule as encryption, running the rounds backwards with the inverse steps.
 */
#include "aes128.h"
#include "aes.h"
#include "aes_sbox.h"

#include <string.h>

/*
 * The state is kept as FIPS 197 lays it out: byte r + 4c is row r of
 * column c, which is also the order of the input bytes.
 */

void aes128_init(aes128_ctx *ctx, const uint8_t key[16])
{
	uint8_t *w = ctx->round_key;
	uint8_t rcon = 1;

	memcpy(w, key, 16);
	/* Builds words 4..43, which makes 44 words or 11 round keys. Each word is the previous word
	   XOR the word four back. Every fourth word is first rotated, substituted and XORed with rcon. */
	for (int i = 4; i < 44; i++) {
		uint8_t t[4];
		memcpy(t, w + 4 * (i - 1), 4);
		if (i % 4 == 0) {
			uint8_t first = t[0];
			t[0] = (uint8_t)(aes_sbox[t[1]] ^ rcon);
			t[1] = aes_sbox[t[2]];
			t[2] = aes_sbox[t[3]];
			t[3] = aes_sbox[first];
			/* rcon is doubled in GF(2^8) ten times, giving 0x01 up to 0x80, then 0x1b and 0x36. */
			rcon = aes_xtime(rcon);
		}
		for (int j = 0; j < 4; j++)
			w[4 * i + j] = w[4 * (i - 4) + j] ^ t[j];
	}
}

void aes128_set_iv(aes128_ctx *ctx, const uint8_t iv[AES_BLOCK_SIZE])
{
	memcpy(ctx->iv, iv, AES_BLOCK_SIZE);
}

void aes128_init_iv(aes128_ctx *ctx, const uint8_t key[16],
		    const uint8_t iv[AES_BLOCK_SIZE])
{
	aes128_init(ctx, key);
	aes128_set_iv(ctx, iv);
}

static void add_round_key(uint8_t *s, const uint8_t *rk)
{
	for (int i = 0; i < 16; i++)
		s[i] ^= rk[i];
}

static void sub_bytes_shift_rows(uint8_t *s)
{
	uint8_t t[16];
	for (int c = 0; c < 4; c++)
		for (int r = 0; r < 4; r++)
			t[r + 4 * c] = aes_sbox[s[r + 4 * ((c + r) & 3)]];
	memcpy(s, t, 16);
}

static void inv_shift_rows_sub_bytes(uint8_t *s)
{
	uint8_t t[16];
	for (int c = 0; c < 4; c++)
		for (int r = 0; r < 4; r++)
			t[r + 4 * ((c + r) & 3)] = aes_inv_sbox[s[r + 4 * c]];
	memcpy(s, t, 16);
}

static void mix_columns(uint8_t *s)
{
	for (int c = 0; c < 4; c++) {
		uint8_t *a = s + 4 * c;
		uint8_t all = a[0] ^ a[1] ^ a[2] ^ a[3];
		/* a[0] is overwritten before a[3] uses it, so its old value is kept here. */
		uint8_t a0 = a[0];
		/* b_r = a_r ^ all ^ 2(a_r ^ a_r+1) */
		a[0] ^= all ^ aes_xtime(a[0] ^ a[1]);
		a[1] ^= all ^ aes_xtime(a[1] ^ a[2]);
		a[2] ^= all ^ aes_xtime(a[2] ^ a[3]);
		a[3] ^= all ^ aes_xtime(a[3] ^ a0);
	}
}

static void inv_mix_columns(uint8_t *s)
{
	for (int c = 0; c < 4; c++) {
		uint8_t *a = s + 4 * c;
		/* Multiplying by {04}x^2 + {05} first turns the inverse matrix
		 * into the forward one. */
		uint8_t u = aes_xtime(aes_xtime(a[0] ^ a[2]));
		uint8_t v = aes_xtime(aes_xtime(a[1] ^ a[3]));
		a[0] ^= u;
		a[1] ^= v;
		a[2] ^= u;
		a[3] ^= v;
	}
	mix_columns(s);
}

void aes128_ecb_encrypt(const aes128_ctx *ctx, uint8_t block[AES_BLOCK_SIZE])
{
	const uint8_t *rk = ctx->round_key;

	add_round_key(block, rk);
	/* Rounds 1 to 9 include MixColumns. The last round leaves it out and uses the round key at 160
	   = 16 * 10. */
	for (int round = 1; round < 10; round++) {
		sub_bytes_shift_rows(block);
		mix_columns(block);
		add_round_key(block, rk + 16 * round);
	}
	sub_bytes_shift_rows(block);
	add_round_key(block, rk + 160);
}

void aes128_ecb_decrypt(const aes128_ctx *ctx, uint8_t block[AES_BLOCK_SIZE])
{
	const uint8_t *rk = ctx->round_key;

	add_round_key(block, rk + 160);
	/* Because the schedule is not inverted, InvMixColumns comes after AddRoundKey in each round. */
	for (int round = 9; round > 0; round--) {
		inv_shift_rows_sub_bytes(block);
		add_round_key(block, rk + 16 * round);
		inv_mix_columns(block);
	}
	inv_shift_rows_sub_bytes(block);
	add_round_key(block, rk);
}

void aes128_ctr_xcrypt(aes128_ctx *ctx, uint8_t *buf, size_t length)
{
	uint8_t keystream[AES_BLOCK_SIZE];

	for (size_t i = 0; i < length; i++) {
		/* A new keystream block is made every 16 bytes, counted from the start of this call. The
		   counter is used before it is incremented. With length 20, two blocks are made, 12
		   keystream bytes are lost and the counter advances by 2. */
		if (i % AES_BLOCK_SIZE == 0) {
			memcpy(keystream, ctx->iv, AES_BLOCK_SIZE);
			aes128_ecb_encrypt(ctx, keystream);
			aes_ctr_increment(ctx->iv);
		}
		buf[i] ^= keystream[i % AES_BLOCK_SIZE];
	}
}

void aes128_cbc_encrypt(aes128_ctx *ctx, uint8_t *buf, size_t length)
{
	/* Only whole blocks are processed. With length 40, the blocks at 0 and 16 are handled and the
	   last 8 bytes stay unchanged. */
	for (size_t off = 0; off + AES_BLOCK_SIZE <= length;
	     off += AES_BLOCK_SIZE) {
		uint8_t *block = buf + off;
		for (int i = 0; i < AES_BLOCK_SIZE; i++)
			block[i] ^= ctx->iv[i];
		aes128_ecb_encrypt(ctx, block);
		memcpy(ctx->iv, block, AES_BLOCK_SIZE);
	}
}

void aes128_cbc_decrypt(aes128_ctx *ctx, uint8_t *buf, size_t length)
{
	for (size_t off = 0; off + AES_BLOCK_SIZE <= length;
	     off += AES_BLOCK_SIZE) {
		uint8_t *block = buf + off;
		uint8_t next_iv[AES_BLOCK_SIZE];
		/* The ciphertext is saved before the in-place decrypt overwrites it, because it becomes
		   the next chaining value. */
		memcpy(next_iv, block, AES_BLOCK_SIZE);
		aes128_ecb_decrypt(ctx, block);
		for (int i = 0; i < AES_BLOCK_SIZE; i++)
			block[i] ^= ctx->iv[i];
		memcpy(ctx->iv, next_iv, AES_BLOCK_SIZE);
	}
}
