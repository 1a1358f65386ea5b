#include "fe25519.h"

#include <string.h>

static const int limb_bits[10] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};
static const int limb_offset[10] = {0,   26,  51,  77,  102,
				    128, 153, 179, 204, 230};

void fe25519_zero(fe25519 h)
{
	memset(h, 0, sizeof(fe25519));
}

void fe25519_one(fe25519 h)
{
	fe25519_zero(h);
	h[0] = 1;
}

void fe25519_copy(fe25519 h, const fe25519 f)
{
	memmove(h, f, sizeof(fe25519));
}

void fe25519_add(fe25519 h, const fe25519 f, const fe25519 g)
{
	for (int i = 0; i < 10; i++)
		h[i] = f[i] + g[i];
}

void fe25519_sub(fe25519 h, const fe25519 f, const fe25519 g)
{
	for (int i = 0; i < 10; i++)
		h[i] = f[i] - g[i];
}

void fe25519_neg(fe25519 h, const fe25519 f)
{
	for (int i = 0; i < 10; i++)
		h[i] = -f[i];
}

/* Moves the excess of limb i into limb i + 1 (rounding, so limbs stay
 * centred on zero); the carry out of limb 9 wraps to limb 0 times 19. */
static inline void carry_round(int64_t t[10], int i)
{
	int64_t unit = (int64_t)1 << limb_bits[i];
	int64_t c = (t[i] + (unit >> 1)) >> limb_bits[i];
	t[i] -= c * unit;
	if (i < 9)
		t[i + 1] += c;
	else
		t[0] += 19 * c;
}

/* Floor carry of limb i < 9: leaves it in [0, 2^bits). */
static inline void carry_floor(int64_t t[10], int i)
{
	int64_t c = t[i] >> limb_bits[i];
	t[i] -= c * ((int64_t)1 << limb_bits[i]);
	t[i + 1] += c;
}

static void carry_to(fe25519 h, int64_t t[10])
{
	for (int i = 0; i < 10; i++)
		carry_round(t, i);
	carry_round(t, 0);
	for (int i = 0; i < 10; i++)
		h[i] = (int32_t)t[i];
}

void fe25519_mul(fe25519 h, const fe25519 f, const fe25519 g)
{
	int64_t t[10] = {0};

	for (int i = 0; i < 10; i++) {
		for (int j = 0; j < 10; j++) {
			int64_t p = (int64_t)f[i] * g[j];
			int k = i + j;
			/* Two odd limbs: 2^(off_i + off_j) = 2 * 2^off_(i+j). */
			if (i & j & 1)
				p *= 2;
			/* 2^255 = 19 modulo p. */
			if (k >= 10) {
				k -= 10;
				p *= 19;
			}
			t[k] += p;
		}
	}
	carry_to(h, t);
}

void fe25519_sq(fe25519 h, const fe25519 f)
{
	fe25519_mul(h, f, f);
}

void fe25519_mul_small(fe25519 h, const fe25519 f, int32_t n)
{
	int64_t t[10];

	for (int i = 0; i < 10; i++)
		t[i] = (int64_t)f[i] * n;
	carry_to(h, t);
}

static void sq_times(fe25519 h, const fe25519 f, int n)
{
	fe25519_sq(h, f);
	for (int i = 1; i < n; i++)
		fe25519_sq(h, h);
}

/* z^(2^250 - 1), and z^11 on the side. */
static void pow_2_250_minus_1(fe25519 out, fe25519 z11, const fe25519 z)
{
	fe25519 z2, z9, a, b, c;

	fe25519_sq(z2, z);
	sq_times(a, z2, 2);       /* z^8 */
	fe25519_mul(z9, a, z);    /* z^9 */
	fe25519_mul(z11, z9, z2); /* z^11 */
	fe25519_sq(a, z11);       /* z^22 */
	fe25519_mul(a, a, z9);    /* z^(2^5 - 1) */
	sq_times(b, a, 5);
	fe25519_mul(a, b, a); /* z^(2^10 - 1) */
	sq_times(b, a, 10);
	fe25519_mul(b, b, a); /* z^(2^20 - 1) */
	sq_times(c, b, 20);
	fe25519_mul(b, c, b); /* z^(2^40 - 1) */
	sq_times(b, b, 10);
	fe25519_mul(a, b, a); /* z^(2^50 - 1) */
	sq_times(b, a, 50);
	fe25519_mul(b, b, a); /* z^(2^100 - 1) */
	sq_times(c, b, 100);
	fe25519_mul(b, c, b); /* z^(2^200 - 1) */
	sq_times(b, b, 50);
	fe25519_mul(out, b, a); /* z^(2^250 - 1) */
}

void fe25519_invert(fe25519 h, const fe25519 z)
{
	fe25519 t, z11;

	pow_2_250_minus_1(t, z11, z);
	sq_times(t, t, 5);      /* z^(2^255 - 32) */
	fe25519_mul(h, t, z11); /* z^(2^255 - 21) = z^(p - 2) */
}

void fe25519_pow22523(fe25519 h, const fe25519 z)
{
	fe25519 t, z11;

	pow_2_250_minus_1(t, z11, z);
	sq_times(t, t, 2);    /* z^(2^252 - 4) */
	fe25519_mul(h, t, z); /* z^(2^252 - 3) = z^((p - 5) / 8) */
}

static uint32_t load_bits(const uint8_t s[32], int start, int count)
{
	uint32_t v = 0;
	int first = start / 8;
	for (int i = 3; i >= 0; i--)
		v = (v << 8) | (first + i < 32 ? s[first + i] : 0);
	return (v >> (start % 8)) & ((1u << count) - 1);
}

void fe25519_frombytes(fe25519 h, const uint8_t s[32])
{
	for (int i = 0; i < 10; i++)
		h[i] = (int32_t)load_bits(s, limb_offset[i], limb_bits[i]);
}

void fe25519_tobytes(uint8_t s[32], const fe25519 h)
{
	int64_t t[10];

	for (int i = 0; i < 10; i++)
		t[i] = h[i];
	/* Centred limbs bound |h| by about 2^254, so h lies in (-p, p). */
	for (int i = 0; i < 10; i++)
		carry_round(t, i);
	carry_round(t, 0);

	/* Floor-normalise: h = low + top * 2^255 with top 0 or -1. */
	for (int i = 0; i < 9; i++)
		carry_floor(t, i);
	int64_t top = t[9] >> 25;
	t[9] -= top * ((int64_t)1 << 25);
	/* For a negative h the result is h + p = low - 19, never below 0. */
	t[0] += 19 * top;
	for (int i = 0; i < 9; i++)
		carry_floor(t, i);

	uint64_t acc = 0;
	int bits = 0, o = 0;
	for (int i = 0; i < 10; i++) {
		acc |= (uint64_t)t[i] << bits;
		bits += limb_bits[i];
		while (bits >= 8) {
			s[o++] = (uint8_t)acc;
			acc >>= 8;
			bits -= 8;
		}
	}
	/* 255 bits: the last byte holds 7. */
	s[o] = (uint8_t)acc;
}

int fe25519_isnegative(const fe25519 f)
{
	uint8_t s[32];
	fe25519_tobytes(s, f);
	return s[0] & 1;
}

int fe25519_iszero(const fe25519 f)
{
	uint8_t s[32];
	uint8_t acc = 0;
	fe25519_tobytes(s, f);
	for (int i = 0; i < 32; i++)
		acc |= s[i];
	return acc == 0;
}

void fe25519_cmov(fe25519 f, const fe25519 g, unsigned b)
{
	int32_t mask = -(int32_t)(b & 1);
	for (int i = 0; i < 10; i++)
		f[i] ^= mask & (f[i] ^ g[i]);
}

void fe25519_cswap(fe25519 f, fe25519 g, unsigned b)
{
	int32_t mask = -(int32_t)(b & 1);
	for (int i = 0; i < 10; i++) {
		int32_t x = mask & (f[i] ^ g[i]);
		f[i] ^= x;
		g[i] ^= x;
	}
}
