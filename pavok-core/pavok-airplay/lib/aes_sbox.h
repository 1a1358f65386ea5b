/* The AES S-box and its inverse (FIPS 197), shared by both ciphers. */
#pragma once

#include <stdint.h>

extern const uint8_t aes_sbox[256];
extern const uint8_t aes_inv_sbox[256];

/* Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1. */
static inline uint8_t aes_xtime(uint8_t b)
{
	return (uint8_t)((b << 1) ^ ((b >> 7) * 0x1b));
}
