/*
 * Decryption of the mirror stream's video payloads: AES-128 in counter
 * mode over one keystream for the whole stream, keyed from the SETUP's
 * stream key, the pairing's shared secret and the stream connection id.
 */
#pragma once

#include "logger.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mirror_cipher mirror_cipher_t;

/* Keeps the stream key K and the shared secret S; NULL without memory. */
mirror_cipher_t *mirror_cipher_create(raop_logger_t *logger,
				      const uint8_t key[16],
				      const uint8_t shared_secret[32]);
/* Derives the payload key and counter for one stream. */
void mirror_cipher_set_stream(mirror_cipher_t *cipher,
			      uint64_t stream_connection_id);
/*
 * Decrypts the next payload of the stream into output. The payloads must
 * come exactly once each, in stream order. input is overwritten; output may
 * be input.
 */
void mirror_cipher_decrypt(mirror_cipher_t *cipher, uint8_t *input,
			   uint8_t *output, size_t size);
void mirror_cipher_free(mirror_cipher_t *cipher);

/* The first 16 bytes of SHA-512(key, shared secret): the audio key, and
 * the base of the mirror keys. */
void raop_hashed_key(const uint8_t key[16], const uint8_t shared_secret[32],
		     uint8_t out[16]);

#ifdef __cplusplus
}
#endif
