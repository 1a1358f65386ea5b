/*
 * Computes X25519 with a Montgomery ladder on projective x coordinates using the fe25519 field
 * helpers, then converts back to affine with one inversion.
 */
#include "x25519.h"
#include "fe25519.h"

#include <string.h>

const uint8_t x25519_base_point[X25519_KEY_SIZE] = {9};

void x25519(uint8_t out[X25519_KEY_SIZE], const uint8_t scalar[X25519_KEY_SIZE],
	    const uint8_t point[X25519_KEY_SIZE])
{
	uint8_t k[32];
	fe25519 x1, x2, z2, x3, z3;
	fe25519 a, aa, b, bb, e, c, d, da, cb;
	unsigned swap = 0;

	memcpy(k, scalar, 32);
	/* Clamping clears the low three bits and bit 255, and sets bit 254. */
	k[0] &= 248;
	k[31] &= 127;
	k[31] |= 64;

	fe25519_frombytes(x1, point);
	fe25519_one(x2);
	fe25519_zero(z2);
	fe25519_copy(x3, x1);
	fe25519_one(z3);

	/* Montgomery ladder, RFC 7748 section 5, over all 256 bits. */
	for (int t = 255; t >= 0; t--) {
		unsigned bit = (k[t / 8] >> (t % 8)) & 1;
		/* swap holds the previous bit, so the pair is exchanged only when the bit changes; the
		   cswap after the loop applies the last pending exchange. */
		swap ^= bit;
		fe25519_cswap(x2, x3, swap);
		fe25519_cswap(z2, z3, swap);
		swap = bit;

		fe25519_add(a, x2, z2);
		fe25519_sq(aa, a);
		fe25519_sub(b, x2, z2);
		fe25519_sq(bb, b);
		fe25519_sub(e, aa, bb);
		fe25519_add(c, x3, z3);
		fe25519_sub(d, x3, z3);
		fe25519_mul(da, d, a);
		fe25519_mul(cb, c, b);
		fe25519_add(x3, da, cb);
		fe25519_sq(x3, x3);
		fe25519_sub(z3, da, cb);
		fe25519_sq(z3, z3);
		fe25519_mul(z3, z3, x1);
		fe25519_mul(x2, aa, bb);
		fe25519_mul_small(z2, e, 121665); /* a24 = (486662 - 2) / 4 */
		fe25519_add(z2, z2, aa);
		fe25519_mul(z2, z2, e);
	}
	fe25519_cswap(x2, x3, swap);
	fe25519_cswap(z2, z3, swap);

	fe25519_invert(z2, z2);
	fe25519_mul(x2, x2, z2);
	fe25519_tobytes(out, x2);
	/* The clamped copy of the scalar is wiped before returning. */
	memset(k, 0, sizeof(k));
}
