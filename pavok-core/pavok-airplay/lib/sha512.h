/*
 * SHA-512 (FIPS 180-4) for the receiver's key derivations and Ed25519.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHA512_DIGEST_SIZE 64
#define SHA512_BLOCK_SIZE 128

typedef struct sha512_ctx {
	uint64_t length; /* bits hashed so far; messages stay below 2^64 bits */
	uint64_t state[8];
	uint32_t curlen; /* bytes waiting in buf, 0-127 */
	uint8_t buf[SHA512_BLOCK_SIZE];
} sha512_ctx;

/* 0 on success, 1 for a null argument or a corrupt context. */
int sha512_init(sha512_ctx *ctx);
int sha512_update(sha512_ctx *ctx, const void *data, size_t length);
int sha512_final(sha512_ctx *ctx, uint8_t out[SHA512_DIGEST_SIZE]);

void sha512(const void *data, size_t length, uint8_t out[SHA512_DIGEST_SIZE]);
void sha512_compress(sha512_ctx *ctx, const uint8_t block[SHA512_BLOCK_SIZE]);

#ifdef __cplusplus
}
#endif
