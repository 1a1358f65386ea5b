/*
 * Pairing: the receiver's Ed25519 key pair, and the exchange in which a
 * phone and the receiver agree on a shared secret with X25519 and prove
 * their keys with Ed25519 signatures sent under AES-128 in counter mode.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum pairing_state {
	PAIRING_STATE_NEW = 0,
	PAIRING_STATE_SET_UP = 1,   /* pair-setup answered */
	PAIRING_STATE_BEGUN = 2,    /* first verify message answered */
	PAIRING_STATE_VERIFIED = 3, /* phone's signature checked */
};

typedef struct pairing_keys {
	uint8_t private_key[64];
	uint8_t public_key[32];
} pairing_keys_t;

typedef struct pairing_exchange {
	int state;
	uint8_t own_private_key[64];
	uint8_t own_public_key[32];
	uint8_t peer_sign_key[32];
	uint8_t own_agreement_key[32];
	uint8_t peer_agreement_key[32];
	uint8_t shared_secret[32];
} pairing_exchange_t;

/* A key pair from a fresh random seed; NULL when the random source fails. */
pairing_keys_t *pairing_keys_generate(void);
pairing_keys_t *pairing_keys_from_seed(const uint8_t seed[32]);
void pairing_keys_get_public(const pairing_keys_t *keys, uint8_t out[32]);
/* Wipes the private key before freeing. */
void pairing_keys_free(pairing_keys_t *keys);

pairing_exchange_t *pairing_exchange_create(const pairing_keys_t *keys);
void pairing_exchange_free(pairing_exchange_t *exchange);
void pairing_exchange_set_up(pairing_exchange_t *exchange);
int pairing_exchange_check_set_up(const pairing_exchange_t *exchange);
/* 0; -1 when already verified; -2 when no random secret can be drawn. */
int pairing_exchange_begin(pairing_exchange_t *exchange,
			   const uint8_t peer_agreement_key[32],
			   const uint8_t peer_sign_key[32]);
int pairing_exchange_get_own_key(const pairing_exchange_t *exchange,
				 uint8_t out[32]);
/* The receiver's signature over both agreement keys, encrypted. */
int pairing_exchange_sign(const pairing_exchange_t *exchange, uint8_t out[64]);
/* 0 verified; -1 out of order; -2 the phone's signature is invalid. */
int pairing_exchange_finish(pairing_exchange_t *exchange,
			    const uint8_t encrypted_signature[64]);
void pairing_exchange_get_shared_secret(const pairing_exchange_t *exchange,
					uint8_t out[32]);
/* First out_length bytes of SHA-512(label, shared secret); -1 above 64. */
int pairing_exchange_derive(const pairing_exchange_t *exchange,
			    const void *label, size_t label_length,
			    uint8_t *out, size_t out_length);

#ifdef __cplusplus
}
#endif
