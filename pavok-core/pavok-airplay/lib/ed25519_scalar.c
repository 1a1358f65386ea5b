#include "ed25519_scalar.h"

#include <string.h>

/*
 * Numbers are held as 21-bit limbs in 64-bit integers. Limb i >= 12 has
 * weight 2^252 2^(21 (i - 12)), and 2^252 = -c (mod L) with
 * c = L - 2^252, so such a limb folds into limbs i - 12 .. i - 7 by the
 * signed 21-bit digits of -c.
 */
static const int64_t minus_c[6] = {666643,  470296, 654183,
				   -997805, 136657, -683901};

/* L in 21-bit limbs (limb 12 is 2^252). */
static const int64_t order_limbs[13] = {1430509, 1626855, 1442968, 997804,
					1960495, 683900,  0,       0,
					0,       0,       0,       0,
					1};

static const uint8_t order_bytes[32] = {
	0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
	0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
	0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

static void fold(int64_t s[24], int i)
{
	for (int j = 0; j < 6; j++)
		s[i - 12 + j] += s[i] * minus_c[j];
	s[i] = 0;
}

/* Floor carries from limb `from` up to limb `to`, which takes the rest. */
static void carry(int64_t s[24], int from, int to)
{
	for (int i = from; i < to; i++) {
		int64_t c = s[i] >> 21;
		s[i + 1] += c;
		s[i] -= c * ((int64_t)1 << 21);
	}
}

static int64_t load_limb(const uint8_t *p, int len, int index, int bits)
{
	int start = 21 * index;
	uint64_t v = 0;
	for (int i = 4; i >= 0; i--) {
		int byte = start / 8 + i;
		v = (v << 8) | (byte < len ? p[byte] : 0);
	}
	return (int64_t)((v >> (start % 8)) & (((uint64_t)1 << bits) - 1));
}

/*
 * s: limbs 0..22 in [0, 2^21), limb 23 below 2^30 (any value below 2^513).
 * Writes the value modulo L.
 */
static void reduce_limbs(uint8_t out[32], int64_t s[24])
{
	for (int i = 23; i >= 18; i--)
		fold(s, i);
	carry(s, 6, 17);
	for (int i = 17; i >= 12; i--)
		fold(s, i);
	carry(s, 0, 12);
	/* Now |limb 12| < 2^13: one more fold leaves the value within
	 * 2^137 of [0, 2^252), so the next top limb t is -1, 0 or 1. */
	fold(s, 12);
	carry(s, 0, 12);
	/* Folding t gives W = low - t c, which lies in (-c, L). */
	fold(s, 12);
	carry(s, 0, 12);
	/* A negative W (top limb -1) becomes W + L. */
	int64_t negative = -(s[12] < 0);
	for (int i = 0; i < 13; i++)
		s[i] += order_limbs[i] & negative;
	carry(s, 0, 12);

	uint64_t acc = 0;
	int bits = 0, o = 0;
	for (int i = 0; i < 13 && o < 32; i++) {
		acc |= (uint64_t)s[i] << bits;
		bits += 21;
		while (bits >= 8 && o < 32) {
			out[o++] = (uint8_t)acc;
			acc >>= 8;
			bits -= 8;
		}
	}
	while (o < 32) {
		out[o++] = (uint8_t)acc;
		acc >>= 8;
	}
	memset(s, 0, 24 * sizeof(int64_t));
}

void ed_scalar_reduce(uint8_t out[32], const uint8_t s[64])
{
	int64_t t[24];

	for (int i = 0; i < 23; i++)
		t[i] = load_limb(s, 64, i, 21);
	t[23] = load_limb(s, 64, 23, 29);
	reduce_limbs(out, t);
}

void ed_scalar_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32],
		      const uint8_t c[32])
{
	int64_t al[12], bl[12], t[24] = {0};

	for (int i = 0; i < 12; i++) {
		int bits = i < 11 ? 21 : 25;
		al[i] = load_limb(a, 32, i, bits);
		bl[i] = load_limb(b, 32, i, bits);
		t[i] = load_limb(c, 32, i, bits);
	}
	for (int i = 0; i < 12; i++)
		for (int j = 0; j < 12; j++)
			t[i + j] += al[i] * bl[j];
	carry(t, 0, 23);
	reduce_limbs(out, t);
	memset(al, 0, sizeof(al));
	memset(bl, 0, sizeof(bl));
}

int ed_scalar_is_canonical(const uint8_t s[32])
{
	for (int i = 31; i >= 0; i--) {
		if (s[i] < order_bytes[i])
			return 1;
		if (s[i] > order_bytes[i])
			return 0;
	}
	return 0; /* equal to L */
}
