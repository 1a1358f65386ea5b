/*
 * Computes SHA-512 digests either in one call or streamed through init, update and final on a
 * sha512_ctx. update sends whole 128-byte blocks straight to sha512_compress when nothing is
 * buffered, otherwise collects bytes in buf, and counts hashed bits in length. final pads the
 * tail, appends the bit count and writes the eight state words out big-endian.
 */
#include "sha512.h"

#include <string.h>

static const uint64_t round_constants[80] = {
	0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL,
	0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL,
	0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL,
	0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
	0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
	0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL,
	0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL, 0x2de92c6f592b0275ULL,
	0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
	0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL,
	0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
	0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL,
	0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
	0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL,
	0x92722c851482353bULL, 0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL,
	0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
	0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
	0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL,
	0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL,
	0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL,
	0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
	0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL,
	0xc67178f2e372532bULL, 0xca273eceea26619cULL, 0xd186b8c721c0c207ULL,
	0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL,
	0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
	0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
	0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL,
	0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

static const uint64_t initial_state[8] = {
	0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
	0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
	0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

/* Callers pass only 1 to 61, which keeps both shift counts below 64. */
static inline uint64_t rotr(uint64_t x, unsigned n)
{
	return (x >> n) | (x << (64 - n));
}

/* The most significant byte comes first, so bytes 01 02 ... 08 load as 0x0102030405060708. */
static inline uint64_t load_be64(const uint8_t *p)
{
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v = (v << 8) | p[i];
	return v;
}

static inline void store_be64(uint8_t *p, uint64_t v)
{
	for (int i = 7; i >= 0; i--) {
		p[i] = (uint8_t)v;
		v >>= 8;
	}
}

void sha512_compress(sha512_ctx *ctx, const uint8_t block[SHA512_BLOCK_SIZE])
{
	uint64_t w[80];
	uint64_t s[8];

	/* The first 16 schedule words are the block itself; the other 64 are mixed from earlier
	   schedule words. */
	for (int t = 0; t < 16; t++)
		w[t] = load_be64(block + 8 * t);
	for (int t = 16; t < 80; t++) {
		uint64_t s0 = rotr(w[t - 15], 1) ^ rotr(w[t - 15], 8) ^
			      (w[t - 15] >> 7);
		uint64_t s1 = rotr(w[t - 2], 19) ^ rotr(w[t - 2], 61) ^
			      (w[t - 2] >> 6);
		w[t] = w[t - 16] + s0 + w[t - 7] + s1;
	}

	/* The rounds work on a copy, and the result is added into the state word by word, so a block
	   changes the state only after all 80 rounds. */
	memcpy(s, ctx->state, sizeof(s));
	for (int t = 0; t < 80; t++) {
		/* d and h are read straight from s[3] and s[7], so only six locals are taken. */
		uint64_t a = s[0], b = s[1], c = s[2], e = s[4], f = s[5],
			 g = s[6];
		uint64_t sum1 = rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41);
		uint64_t ch = (e & f) ^ (~e & g);
		uint64_t t1 = s[7] + sum1 + ch + round_constants[t] + w[t];
		uint64_t sum0 = rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39);
		uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
		uint64_t t2 = sum0 + maj;
		s[7] = g;
		s[6] = f;
		s[5] = e;
		s[4] = s[3] + t1;
		s[3] = c;
		s[2] = b;
		s[1] = a;
		s[0] = t1 + t2;
	}
	for (int i = 0; i < 8; i++)
		ctx->state[i] += s[i];
}

int sha512_init(sha512_ctx *ctx)
{
	if (!ctx)
		return 1;
	ctx->length = 0;
	ctx->curlen = 0;
	memcpy(ctx->state, initial_state, sizeof(initial_state));
	return 0;
}

int sha512_update(sha512_ctx *ctx, const void *data, size_t length)
{
	const uint8_t *in = data;

	/* A curlen above 128 marks a corrupt context. A null data pointer is refused even when length
	   is 0, which is why sha512 passes a dummy byte. */
	if (!ctx || !in || ctx->curlen > SHA512_BLOCK_SIZE)
		return 1;

	while (length > 0) {
		/* With an empty buffer, full blocks are compressed straight from the input without
		   copying. */
		if (ctx->curlen == 0 && length >= SHA512_BLOCK_SIZE) {
			sha512_compress(ctx, in);
			ctx->length += SHA512_BLOCK_SIZE * 8;
			in += SHA512_BLOCK_SIZE;
			length -= SHA512_BLOCK_SIZE;
			continue;
		}
		size_t n = SHA512_BLOCK_SIZE - ctx->curlen;
		if (n > length)
			n = length;
		memcpy(ctx->buf + ctx->curlen, in, n);
		ctx->curlen += (uint32_t)n;
		in += n;
		length -= n;
		/* A filled buffer is compressed at once, so curlen stays below 128 between calls. */
		if (ctx->curlen == SHA512_BLOCK_SIZE) {
			sha512_compress(ctx, ctx->buf);
			ctx->length += SHA512_BLOCK_SIZE * 8;
			ctx->curlen = 0;
		}
	}
	return 0;
}

int sha512_final(sha512_ctx *ctx, uint8_t out[SHA512_DIGEST_SIZE])
{
	/* curlen 128 is refused as well, since one free byte is needed for the 0x80 marker. */
	if (!ctx || !out || ctx->curlen >= SHA512_BLOCK_SIZE)
		return 1;

	ctx->length += (uint64_t)ctx->curlen * 8;
	ctx->buf[ctx->curlen++] = 0x80;
	/* Bytes 112-127 of the last block hold the 128-bit length, so a tail that reaches past byte
	   112 after the marker needs one extra block. For example, curlen 111 becomes 112 and fits,
	   but 112 becomes 113 and spills over. */
	if (ctx->curlen > 112) {
		memset(ctx->buf + ctx->curlen, 0,
		       SHA512_BLOCK_SIZE - ctx->curlen);
		sha512_compress(ctx, ctx->buf);
		ctx->curlen = 0;
	}
	/* The upper half of the 128-bit length field stays zero. */
	memset(ctx->buf + ctx->curlen, 0, 120 - ctx->curlen);
	/* Only the low 64 bits are stored, at bytes 120-127; the zeroing above covers bytes 112-119. */
	store_be64(ctx->buf + 120, ctx->length);
	sha512_compress(ctx, ctx->buf);

	for (int i = 0; i < 8; i++)
		store_be64(out + 8 * i, ctx->state[i]);
	return 0;
}

void sha512(const void *data, size_t length, uint8_t out[SHA512_DIGEST_SIZE])
{
	sha512_ctx ctx;
	static const uint8_t empty;

	sha512_init(&ctx);
	/* &empty keeps the pointer non-null for a zero-length message, which sha512_update would
	   otherwise refuse. */
	sha512_update(&ctx, length ? data : &empty, length);
	sha512_final(&ctx, out);
}
