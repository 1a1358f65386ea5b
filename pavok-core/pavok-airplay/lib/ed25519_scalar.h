/*
 * Arithmetic modulo the order of the Ed25519 base point,
 * L = 2^252 + 27742317777372353535851937790883648493.
 * Constant time; values are 32 little-endian bytes.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* out = s mod L for a 64-byte s. */
void ed_scalar_reduce(uint8_t out[32], const uint8_t s[64]);

/* out = (a b + c) mod L. */
void ed_scalar_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32],
		      const uint8_t c[32]);

/* 1 when s < L. */
int ed_scalar_is_canonical(const uint8_t s[32]);

#ifdef __cplusplus
}
#endif
