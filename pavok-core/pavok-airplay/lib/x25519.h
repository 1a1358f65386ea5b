/*
 * X25519 key agreement (RFC 7748).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define X25519_KEY_SIZE 32

/* u = 9, for public keys: x25519(public, private, x25519_base_point). */
extern const uint8_t x25519_base_point[X25519_KEY_SIZE];

/*
 * out = X25519(scalar, point). The scalar is clamped, the top bit of the
 * point ignored; an all-zero result is returned as it is.
 */
void x25519(uint8_t out[X25519_KEY_SIZE], const uint8_t scalar[X25519_KEY_SIZE],
	    const uint8_t point[X25519_KEY_SIZE]);

#ifdef __cplusplus
}
#endif
