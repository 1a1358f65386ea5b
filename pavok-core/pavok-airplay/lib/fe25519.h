/*
 * Arithmetic modulo p = 2^255 - 19 for X25519 and Ed25519.
 *
 * An element is ten signed limbs of alternately 26 and 25 bits (limb i has
 * weight 2^ceil(25.5 i)). Products and squares come out carried, with every
 * limb below 2^25 in magnitude; sums and differences are not carried, and a
 * multiplication input may be the sum of up to four carried elements.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t fe25519[10];

void fe25519_zero(fe25519 h);
void fe25519_one(fe25519 h);
void fe25519_copy(fe25519 h, const fe25519 f);
void fe25519_add(fe25519 h, const fe25519 f, const fe25519 g);
void fe25519_sub(fe25519 h, const fe25519 f, const fe25519 g);
void fe25519_neg(fe25519 h, const fe25519 f);
void fe25519_mul(fe25519 h, const fe25519 f, const fe25519 g);
void fe25519_sq(fe25519 h, const fe25519 f);
void fe25519_mul_small(fe25519 h, const fe25519 f, int32_t n);
void fe25519_invert(fe25519 h, const fe25519 z);   /* z^(p-2) */
void fe25519_pow22523(fe25519 h, const fe25519 z); /* z^((p-5)/8) */

/* Reads 255 bits (the top bit of byte 31 is ignored); not reduced. */
void fe25519_frombytes(fe25519 h, const uint8_t s[32]);
/* Writes the fully reduced value. */
void fe25519_tobytes(uint8_t s[32], const fe25519 h);

int fe25519_isnegative(const fe25519 f); /* low bit of the reduced value */
int fe25519_iszero(const fe25519 f);

/* Constant time: f = g when b is 1; swap f and g when b is 1. */
void fe25519_cmov(fe25519 f, const fe25519 g, unsigned b);
void fe25519_cswap(fe25519 f, fe25519 g, unsigned b);

#ifdef __cplusplus
}
#endif
