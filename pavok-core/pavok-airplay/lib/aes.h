/*
 * Word-oriented AES (FIPS 197) with AES-128 and AES-256 keys: CBC for the
 * audio stream and a counter-mode stream for pair-verify.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum aes_key_mode {
	AES_MODE_128 = 0,
	AES_MODE_256 = 1,
};

typedef struct aes_key_schedule {
	uint16_t rounds;    /* 10 or 14 */
	uint16_t key_words; /* 4 or 8 */
	/* Round keys, each word with its first byte most significant. */
	uint32_t round_keys[120];
	uint8_t iv[16]; /* CBC chaining value */
} aes_key_schedule;

typedef struct aes_ctr_stream {
	aes_key_schedule schedule;
	uint8_t counter[16];
	uint8_t keystream[16];
	uint32_t available; /* unused keystream bytes at the end of keystream */
} aes_ctr_stream;

/*
 * Expands a 16-byte (AES_MODE_128) or 32-byte (AES_MODE_256) key and stores
 * the chaining value. 0, or mode - 1 for an unknown mode (nothing changed).
 */
int aes_set_key(aes_key_schedule *ks, const uint8_t *key, const uint8_t iv[16],
		int mode);

/* Turns an encryption schedule into the equivalent inverse cipher's. */
void aes_invert_key(aes_key_schedule *ks);

/* One block in place, as four big-endian words. */
void aes_encrypt_block(const aes_key_schedule *ks, uint32_t block[4]);
void aes_decrypt_block(const aes_key_schedule *ks, uint32_t block[4]);

/*
 * CBC over length / 16 whole blocks (a trailing partial block is ignored);
 * the schedule keeps the last chaining value. Decryption needs an inverted
 * schedule. in and out may be the same buffer.
 */
void aes_cbc_encrypt(aes_key_schedule *ks, const uint8_t *in, uint8_t *out,
		     size_t length);
void aes_cbc_decrypt(aes_key_schedule *ks, const uint8_t *in, uint8_t *out,
		     size_t length);

/* Adds 1 to a 128-bit big-endian counter, wrapping to zero. */
void aes_ctr_increment(uint8_t counter[16]);

void aes_ctr_stream_init(aes_ctr_stream *stream, const uint8_t *key,
			 const uint8_t iv[16], int mode);

/*
 * out = in XOR keystream; the keystream continues across calls, so a
 * stream's calls together equal one counter-mode pass over their
 * concatenated data. in and out may be the same buffer. Returns length.
 */
size_t aes_ctr_stream_xor(aes_ctr_stream *stream, const uint8_t *in,
			  uint8_t *out, size_t length);

#ifdef __cplusplus
}
#endif
