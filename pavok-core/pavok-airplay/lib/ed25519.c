/*
 * Ed25519 keys, signatures and verification, built on the group and scalar helpers. The 64-byte
 * private key holds the clamped secret scalar a in its first half and a nonce prefix in its
 * second. Signing computes R = [r]B, k = H(R || A || M) mod L and S = k a + r. Verifying checks
 * that [S]B - [k]A encodes to R.
 */
#include "ed25519.h"
#include "ed25519_group.h"
#include "ed25519_scalar.h"
#include "sha512.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

int ed25519_random_seed(uint8_t seed[ED25519_SEED_SIZE])
{
	size_t got = 0;

	/* getrandom may return fewer bytes than asked, so the loop continues until 32 are gathered.
	   EINTR is retried, and any other error returns 1 with the seed only partly filled. */
	while (got < ED25519_SEED_SIZE) {
		ssize_t n = getrandom(seed + got, ED25519_SEED_SIZE - got, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return 1;
		}
		got += (size_t)n;
	}
	return 0;
}

void ed25519_keypair_from_seed(uint8_t public_key[ED25519_PUBLIC_KEY_SIZE],
			       uint8_t private_key[ED25519_PRIVATE_KEY_SIZE],
			       const uint8_t seed[ED25519_SEED_SIZE])
{
	ed_p3 a;

	sha512(seed, ED25519_SEED_SIZE, private_key);
	/* Clears the low three bits and bit 255, and sets bit 254. This also keeps private_key[31] <=
	   127, which ed_base_mul requires. */
	private_key[0] &= 248;
	private_key[31] &= 63;
	private_key[31] |= 64;
	ed_base_mul(&a, private_key);
	ed_p3_encode(public_key, &a);
}

/* SHA-512 of up to three parts, reduced modulo L. */
static void hash_to_scalar(uint8_t out[32], const uint8_t *p1, size_t n1,
			   const uint8_t *p2, size_t n2, const uint8_t *msg,
			   size_t length)
{
	sha512_ctx ctx;
	uint8_t digest[64];

	sha512_init(&ctx);
	sha512_update(&ctx, p1, n1);
	if (p2)
		sha512_update(&ctx, p2, n2);
	/* A zero length skips the message update. */
	if (length)
		sha512_update(&ctx, msg, length);
	sha512_final(&ctx, digest);
	ed_scalar_reduce(out, digest);
	memset(digest, 0, sizeof(digest));
}

void ed25519_sign(uint8_t signature[ED25519_SIGNATURE_SIZE],
		  const uint8_t *message, size_t length,
		  const uint8_t public_key[ED25519_PUBLIC_KEY_SIZE],
		  const uint8_t private_key[ED25519_PRIVATE_KEY_SIZE])
{
	uint8_t r[32], k[32];
	ed_p3 rb;

	/* The nonce r = H(prefix || M) mod L, so the same key and message always give the same
	   signature. */
	hash_to_scalar(r, private_key + 32, 32, NULL, 0, message, length);
	ed_base_mul(&rb, r);
	ed_p3_encode(signature, &rb);
	/* R must already be in the first 32 bytes of the signature, because k hashes R, then A, then
	   M, in that order. */
	hash_to_scalar(k, signature, 32, public_key, 32, message, length);
	ed_scalar_muladd(signature + 32, k, private_key, r);
	memset(r, 0, sizeof(r));
}

int ed25519_verify(const uint8_t signature[ED25519_SIGNATURE_SIZE],
		   const uint8_t *message, size_t length,
		   const uint8_t public_key[ED25519_PUBLIC_KEY_SIZE])
{
	uint8_t k[32], check[32];
	ed_p3 minus_a;
	ed_p2 r;

	/* S must be below L: any S + nL would verify as well otherwise. */
	if (signature[63] & 0xe0)
		return 0;
	if (!ed_scalar_is_canonical(signature + 32))
		return 0;
	/* A public key with no matching curve point fails here. */
	if (ed_decode_negated(&minus_a, public_key) != 0)
		return 0;

	hash_to_scalar(k, signature, 32, public_key, 32, message, length);
	/* [S]B - [k]A must encode to R. */
	ed_double_scalar_mul_vartime(&r, k, &minus_a, signature + 32);
	ed_p2_encode(check, &r);

	/* All 32 bytes are compared with no early exit. */
	uint8_t diff = 0;
	for (int i = 0; i < 32; i++)
		diff |= check[i] ^ signature[i];
	return diff == 0;
}
