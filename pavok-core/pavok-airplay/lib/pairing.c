/*
 * Holds the receiver's Ed25519 identity keys and runs pair-verify with one peer. An exchange
 * copies the identity keys and moves through states. pairing_exchange_begin makes a fresh X25519
 * key and the shared secret. pairing_exchange_sign returns the receiver's encrypted signature, and
 * pairing_exchange_finish checks the peer's and marks the exchange verified. Both signatures use
 * one AES-CTR stream keyed from the shared secret: the receiver's takes the first 64 bytes, the
 * peer's the next 64.
 */
#include "pairing.h"

#include "aes.h"
#include "ed25519.h"
#include "sha512.h"
#include "x25519.h"

#include <stdlib.h>
#include <string.h>

static const char aes_key_label[] = "Pair-Verify-AES-Key";
static const char aes_iv_label[] = "Pair-Verify-AES-IV";

pairing_keys_t *pairing_keys_generate(void)
{
	uint8_t seed[ED25519_SEED_SIZE];

	/* The seed is erased as soon as the key pair has been made from it. */
	if (ed25519_random_seed(seed) != 0)
		return NULL;
	pairing_keys_t *keys = pairing_keys_from_seed(seed);
	explicit_bzero(seed, sizeof(seed));
	return keys;
}

pairing_keys_t *pairing_keys_from_seed(const uint8_t seed[32])
{
	pairing_keys_t *keys = calloc(1, sizeof(*keys));

	if (!keys)
		return NULL;
	ed25519_keypair_from_seed(keys->public_key, keys->private_key, seed);
	return keys;
}

void pairing_keys_get_public(const pairing_keys_t *keys, uint8_t out[32])
{
	memcpy(out, keys->public_key, 32);
}

void pairing_keys_free(pairing_keys_t *keys)
{
	if (!keys)
		return;
	explicit_bzero(keys, sizeof(*keys));
	free(keys);
}

/* The identity keys are copied into the exchange, so it holds no reference to keys. */
pairing_exchange_t *pairing_exchange_create(const pairing_keys_t *keys)
{
	if (!keys)
		return NULL;
	pairing_exchange_t *exchange = calloc(1, sizeof(*exchange));
	if (!exchange)
		return NULL;
	exchange->state = PAIRING_STATE_NEW;
	memcpy(exchange->own_private_key, keys->private_key, 64);
	memcpy(exchange->own_public_key, keys->public_key, 32);
	return exchange;
}

void pairing_exchange_free(pairing_exchange_t *exchange)
{
	if (!exchange)
		return;
	explicit_bzero(exchange, sizeof(*exchange));
	free(exchange);
}

void pairing_exchange_set_up(pairing_exchange_t *exchange)
{
	exchange->state = PAIRING_STATE_SET_UP;
}

/* Returns 0 only in state SET_UP; after pairing_exchange_begin the state is BEGUN and this returns
   -1. */
int pairing_exchange_check_set_up(const pairing_exchange_t *exchange)
{
	return exchange->state == PAIRING_STATE_SET_UP ? 0 : -1;
}

int pairing_exchange_begin(pairing_exchange_t *exchange,
			   const uint8_t peer_agreement_key[32],
			   const uint8_t peer_sign_key[32])
{
	uint8_t secret[X25519_KEY_SIZE];

	/* Any state except VERIFIED may begin, so a second call replaces the agreement key and the
	   shared secret with new ones. */
	if (exchange->state == PAIRING_STATE_VERIFIED)
		return -1;
	/* ed25519_random_seed supplies the 32 random bytes of the X25519 secret; if it fails, nothing
	   changes and -2 is returned. */
	if (ed25519_random_seed(secret) != 0)
		return -2;
	memcpy(exchange->peer_agreement_key, peer_agreement_key, 32);
	memcpy(exchange->peer_sign_key, peer_sign_key, 32);
	/* own_agreement_key is the public half sent to the peer; the shared secret combines the same
	   secret with the peer's key. */
	x25519(exchange->own_agreement_key, secret, x25519_base_point);
	x25519(exchange->shared_secret, secret, peer_agreement_key);
	explicit_bzero(secret, sizeof(secret));
	exchange->state = PAIRING_STATE_BEGUN;
	return 0;
}

int pairing_exchange_get_own_key(const pairing_exchange_t *exchange,
				 uint8_t out[32])
{
	if (exchange->state != PAIRING_STATE_BEGUN)
		return -1;
	memcpy(out, exchange->own_agreement_key, 32);
	return 0;
}

/* The counter-mode stream both signatures travel under. */
static void signature_stream(const pairing_exchange_t *exchange,
			     aes_ctr_stream *stream)
{
	uint8_t key[16], iv[16];

	/* Key and IV are each the first 16 bytes of SHA-512 over a label and the shared secret; sizeof
	   - 1 leaves out each label's terminating NUL. */
	pairing_exchange_derive(exchange, aes_key_label,
				sizeof(aes_key_label) - 1, key, sizeof(key));
	pairing_exchange_derive(exchange, aes_iv_label,
				sizeof(aes_iv_label) - 1, iv, sizeof(iv));
	aes_ctr_stream_init(stream, key, iv, AES_MODE_128);
	explicit_bzero(key, sizeof(key));
}

int pairing_exchange_sign(const pairing_exchange_t *exchange, uint8_t out[64])
{
	uint8_t message[64];
	aes_ctr_stream stream;

	if (exchange->state != PAIRING_STATE_BEGUN)
		return -1;
	/* The receiver signs its own agreement key followed by the peer's; the peer's signature is
	   checked over the reverse order. */
	memcpy(message, exchange->own_agreement_key, 32);
	memcpy(message + 32, exchange->peer_agreement_key, 32);
	ed25519_sign(out, message, sizeof(message), exchange->own_public_key,
		     exchange->own_private_key);
	signature_stream(exchange, &stream);
	/* Encrypted in place with the first 64 bytes of the stream. */
	aes_ctr_stream_xor(&stream, out, out, 64);
	explicit_bzero(&stream, sizeof(stream));
	return 0;
}

int pairing_exchange_finish(pairing_exchange_t *exchange,
			    const uint8_t encrypted_signature[64])
{
	uint8_t message[64], signature[64], skip[64] = {0};
	aes_ctr_stream stream;

	if (exchange->state != PAIRING_STATE_BEGUN)
		return -1;
	/* The receiver's signature used the first 64 stream bytes. */
	signature_stream(exchange, &stream);
	/* A new stream starts again at byte 0, so 64 zero bytes are run through it to reach the bytes
	   the peer's signature used. */
	aes_ctr_stream_xor(&stream, skip, skip, sizeof(skip));
	aes_ctr_stream_xor(&stream, encrypted_signature, signature, 64);
	explicit_bzero(&stream, sizeof(stream));

	memcpy(message, exchange->peer_agreement_key, 32);
	memcpy(message + 32, exchange->own_agreement_key, 32);
	/* A bad signature returns -2 and leaves the state BEGUN, so finish can be tried again or a new
	   begin started. */
	if (!ed25519_verify(signature, message, sizeof(message),
			    exchange->peer_sign_key))
		return -2;
	exchange->state = PAIRING_STATE_VERIFIED;
	return 0;
}

void pairing_exchange_get_shared_secret(const pairing_exchange_t *exchange,
					uint8_t out[32])
{
	/* Copies without checking the state; the value is set by pairing_exchange_begin. */
	memcpy(out, exchange->shared_secret, 32);
}

int pairing_exchange_derive(const pairing_exchange_t *exchange,
			    const void *label, size_t label_length,
			    uint8_t *out, size_t out_length)
{
	uint8_t digest[SHA512_DIGEST_SIZE];
	sha512_ctx ctx;

	/* SHA-512 gives 64 bytes, so a longer request returns -1 and writes nothing. */
	if (out_length > sizeof(digest))
		return -1;
	sha512_init(&ctx);
	sha512_update(&ctx, label, label_length);
	sha512_update(&ctx, exchange->shared_secret, 32);
	sha512_final(&ctx, digest);
	memcpy(out, digest, out_length);
	explicit_bzero(digest, sizeof(digest));
	explicit_bzero(&ctx, sizeof(ctx));
	return 0;
}
