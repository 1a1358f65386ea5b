/*
 * Byte-oriented AES-128 (FIPS 197) with counter mode, used for the mirror
 * stream, and ECB/CBC for completeness.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AES_BLOCK_SIZE 16

typedef struct aes128_ctx {
	uint8_t round_key[176];     /* 11 round keys */
	uint8_t iv[AES_BLOCK_SIZE]; /* CBC chaining value or CTR counter */
} aes128_ctx;

void aes128_init(aes128_ctx *ctx, const uint8_t key[16]);
void aes128_set_iv(aes128_ctx *ctx, const uint8_t iv[AES_BLOCK_SIZE]);
void aes128_init_iv(aes128_ctx *ctx, const uint8_t key[16],
		    const uint8_t iv[AES_BLOCK_SIZE]);

/*
 * Counter mode, in place. Every call starts a fresh keystream block from the
 * counter; keystream bytes left over at the end of a call are dropped.
 */
void aes128_ctr_xcrypt(aes128_ctx *ctx, uint8_t *buf, size_t length);

/* One block in place. */
void aes128_ecb_encrypt(const aes128_ctx *ctx, uint8_t block[AES_BLOCK_SIZE]);
void aes128_ecb_decrypt(const aes128_ctx *ctx, uint8_t block[AES_BLOCK_SIZE]);

/*
 * CBC in place over the whole blocks of the buffer; a trailing partial block
 * is left as it is. The IV becomes the last ciphertext block.
 */
void aes128_cbc_encrypt(aes128_ctx *ctx, uint8_t *buf, size_t length);
void aes128_cbc_decrypt(aes128_ctx *ctx, uint8_t *buf, size_t length);

#ifdef __cplusplus
}
#endif
