/*
 * Points of the Ed25519 curve -x^2 + y^2 = 1 + d x^2 y^2 (RFC 8032), in the
 * coordinate systems of Hisil, Wong, Carter and Dawson:
 *   projective (X:Y:Z), x = X/Z, y = Y/Z;
 *   extended (X:Y:Z:T), additionally T = XY/Z;
 *   completed ((X:Z),(Y:T)), x = X/Z, y = Y/T, the raw result of a sum;
 *   precomputed affine (y+x, y-x, 2dxy) for table entries;
 *   cached (Y+X, Y-X, Z, 2dT) for an extended point that is added often.
 */
#pragma once

#include "fe25519.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
	fe25519 X, Y, Z;
} ed_p2;

typedef struct {
	fe25519 X, Y, Z, T;
} ed_p3;

typedef struct {
	fe25519 X, Y, Z, T;
} ed_p1p1;

typedef struct {
	fe25519 yplusx, yminusx, xy2d;
} ed_precomp;

typedef struct {
	fe25519 YplusX, YminusX, Z, T2d;
} ed_cached;

/* [a]B in constant time; a is 32 little-endian bytes with a[31] <= 127. */
void ed_base_mul(ed_p3 *h, const uint8_t a[32]);

/* Decodes a point and negates it; -1 when y has no matching x. */
int ed_decode_negated(ed_p3 *h, const uint8_t s[32]);

/* [a]A + [b]B, variable time (for public data only). */
void ed_double_scalar_mul_vartime(ed_p2 *r, const uint8_t a[32], const ed_p3 *A,
				  const uint8_t b[32]);

void ed_p2_encode(uint8_t s[32], const ed_p2 *p);
void ed_p3_encode(uint8_t s[32], const ed_p3 *p);

#ifdef __cplusplus
}
#endif
