/*
 * Ed25519 signatures (RFC 8032, no context, no prehash) for pairing.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ED25519_SEED_SIZE 32
#define ED25519_PUBLIC_KEY_SIZE 32
/* SHA-512 of the seed, first half clamped; the seed itself is not kept. */
#define ED25519_PRIVATE_KEY_SIZE 64
#define ED25519_SIGNATURE_SIZE 64

/* 32 random bytes from the operating system: 0, or 1 when that fails. */
int ed25519_random_seed(uint8_t seed[ED25519_SEED_SIZE]);

void ed25519_keypair_from_seed(uint8_t public_key[ED25519_PUBLIC_KEY_SIZE],
			       uint8_t private_key[ED25519_PRIVATE_KEY_SIZE],
			       const uint8_t seed[ED25519_SEED_SIZE]);

void ed25519_sign(uint8_t signature[ED25519_SIGNATURE_SIZE],
		  const uint8_t *message, size_t length,
		  const uint8_t public_key[ED25519_PUBLIC_KEY_SIZE],
		  const uint8_t private_key[ED25519_PRIVATE_KEY_SIZE]);

/*
 * 1 for a valid signature, 0 otherwise: also for a non-canonical S (S >= L)
 * and for a public key that is not a curve point.
 */
int ed25519_verify(const uint8_t signature[ED25519_SIGNATURE_SIZE],
		   const uint8_t *message, size_t length,
		   const uint8_t public_key[ED25519_PUBLIC_KEY_SIZE]);

#ifdef __cplusplus
}
#endif
