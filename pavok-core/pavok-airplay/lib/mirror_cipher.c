/*
 * Decrypts mirror video payloads with one AES-128 counter-mode keystream per stream. The cipher
 * keeps the stream key and shared secret. mirror_cipher_set_stream derives the stream's key and
 * counter from those and the connection id, and must run before any decrypt. A payload that ends
 * inside a block leaves the rest of that block's keystream in carry_block, and the next payload
 * uses it first, so the keystream runs on across payload boundaries.
 */
#include "mirror_cipher.h"

#include "aes128.h"
#include "sha512.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct mirror_cipher {
	raop_logger_t *logger;
	aes128_ctx aes;
	/* keystream bytes of carry_block not used yet, at its end */
	int32_t carried;
	/* The bytes from index 16 - carried onward are pure keystream, because they were encrypted as
	   zero padding; carried is always 0 to 15. */
	uint8_t carry_block[AES_BLOCK_SIZE];
	uint8_t key[16];
	uint8_t shared_secret[32];
};

void raop_hashed_key(const uint8_t key[16], const uint8_t shared_secret[32],
		     uint8_t out[16])
{
	sha512_ctx ctx;
	uint8_t digest[SHA512_DIGEST_SIZE];

	sha512_init(&ctx);
	sha512_update(&ctx, key, 16);
	sha512_update(&ctx, shared_secret, 32);
	sha512_final(&ctx, digest);
	memcpy(out, digest, 16);
	explicit_bzero(digest, sizeof(digest));
	explicit_bzero(&ctx, sizeof(ctx));
}

mirror_cipher_t *mirror_cipher_create(raop_logger_t *logger,
				      const uint8_t key[16],
				      const uint8_t shared_secret[32])
{
	mirror_cipher_t *cipher = calloc(1, sizeof(*cipher));

	if (!cipher)
		return NULL;
	cipher->logger = logger;
	memcpy(cipher->key, key, 16);
	memcpy(cipher->shared_secret, shared_secret, 32);
	return cipher;
}

/* First 16 bytes of SHA-512(text followed by the id in decimal, hashed). */
static void derive(const char *label, uint64_t id, const uint8_t hashed[16],
		   uint8_t out[16])
{
	char text[64];
	sha512_ctx ctx;
	uint8_t digest[SHA512_DIGEST_SIZE];

	/* With id 42, the text is "AirPlayStreamKey42", hashed before the 16 hashed bytes; the longer
	   label plus at most 20 digits fits in 64. */
	int n = snprintf(text, sizeof(text), "%s%" PRIu64, label, id);
	sha512_init(&ctx);
	sha512_update(&ctx, text, (size_t)n);
	sha512_update(&ctx, hashed, 16);
	sha512_final(&ctx, digest);
	memcpy(out, digest, 16);
	explicit_bzero(digest, sizeof(digest));
	explicit_bzero(&ctx, sizeof(ctx));
}

void mirror_cipher_set_stream(mirror_cipher_t *cipher,
			      uint64_t stream_connection_id)
{
	uint8_t hashed[16], key[16], iv[16];

	raop_hashed_key(cipher->key, cipher->shared_secret, hashed);
	derive("AirPlayStreamKey", stream_connection_id, hashed, key);
	derive("AirPlayStreamIV", stream_connection_id, hashed, iv);
	aes128_init_iv(&cipher->aes, key, iv);
	/* Each stream starts on a block boundary of its new counter, so keystream left over from the
	   previous stream is dropped. */
	cipher->carried = 0;
	memset(cipher->carry_block, 0, sizeof(cipher->carry_block));
	explicit_bzero(hashed, sizeof(hashed));
	explicit_bzero(key, sizeof(key));
	explicit_bzero(iv, sizeof(iv));
}

void mirror_cipher_decrypt(mirror_cipher_t *cipher, uint8_t *input,
			   uint8_t *output, size_t size)
{
	size_t c = (size_t)cipher->carried;

	/* A payload shorter than the carried keystream uses what it needs;
	 * the rest stays for the next payload. */
	size_t head = size < c ? size : c;
	/* Carried keystream sits at the end of the block: with 5 bytes carried, payload bytes 0 to 4
	   use block bytes 11 to 15. */
	for (size_t i = 0; i < head; i++)
		output[i] = input[i] ^ cipher->carry_block[16 - c + i];
	if (size <= c) {
		cipher->carried = (int32_t)(c - size);
		return;
	}

	size_t rest = size - c;
	/* Whole blocks are decrypted in place in input and then copied when output is a different
	   buffer, which is why input is overwritten. */
	size_t whole = rest - rest % AES_BLOCK_SIZE;
	aes128_ctr_xcrypt(&cipher->aes, input + c, whole);
	if (output != input)
		memcpy(output + c, input + c, whole);

	size_t tail = rest - whole;
	cipher->carried = 0;
	/* The tail is zero-padded to a whole block, so the counter advances exactly one block and the
	   padding comes out as keystream for later. Example: a 5-byte tail leaves carried at 11. */
	if (tail > 0) {
		memset(cipher->carry_block, 0, sizeof(cipher->carry_block));
		memcpy(cipher->carry_block, input + c + whole, tail);
		aes128_ctr_xcrypt(&cipher->aes, cipher->carry_block,
				  AES_BLOCK_SIZE);
		memcpy(output + c + whole, cipher->carry_block, tail);
		cipher->carried = (int32_t)(AES_BLOCK_SIZE - tail);
	}
}

void mirror_cipher_free(mirror_cipher_t *cipher)
{
	if (!cipher)
		return;
	/* The key, the shared secret and the AES state are erased before the memory is freed. */
	explicit_bzero(cipher, sizeof(*cipher));
	free(cipher);
}
