/*
 * Line-oriented front end to the receiver's cryptographic primitives, so
 * that an outside implementation (python3-cryptography) can check them.
 * One command a line, arguments in hex ("-" for no bytes); one hex answer a
 * line:
 *   sha512 DATA
 *   aes128_ctr KEY IV DATA          byte-oriented cipher, one call
 *   aes128_cbc_encrypt|decrypt KEY IV DATA
 *   aes_ctr_stream MODE KEY IV DATA word-oriented stream, one call
 *   aes_cbc_encrypt|decrypt MODE KEY IV DATA
 *   x25519 SCALAR POINT
 *   ed25519_public SEED
 *   ed25519_sign SEED MESSAGE
 *   ed25519_verify PUBLIC MESSAGE SIGNATURE     -> 1 or 0
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "aes.h"
#include "aes128.h"
#include "ed25519.h"
#include "sha512.h"
#include "x25519.h"

/* Largest byte count of any one hex argument. */
#define MAX_BYTES 65536

/* A decoded argument or a result: up to MAX_BYTES bytes, with len the count in use. */
typedef struct {
	uint8_t bytes[MAX_BYTES];
	size_t len;
} buffer;

/* Decodes two hex digits per byte; "-" gives zero bytes. An odd digit count, more than MAX_BYTES
   bytes or a pair sscanf cannot read is refused with -1. */
static int parse_hex(buffer *b, const char *text)
{
	/* len is reset first, so a refused argument leaves the buffer empty. */
	b->len = 0;
	if (!text)
		return -1;
	if (strcmp(text, "-") == 0)
		return 0;
	size_t n = strlen(text);
	if (n % 2 || n / 2 > MAX_BYTES)
		return -1;
	for (size_t i = 0; i < n; i += 2) {
		unsigned v;
		if (sscanf(text + i, "%2x", &v) != 1)
			return -1;
		b->bytes[b->len++] = (uint8_t)v;
	}
	return 0;
}

/* Writes "-" for zero bytes, the same mark the input uses for no bytes, so every answer is one
   non-empty line. */
static void print_hex(const uint8_t *p, size_t n)
{
	if (n == 0)
		fputs("-", stdout);
	for (size_t i = 0; i < n; i++)
		printf("%02x", p[i]);
	putchar('\n');
}

/* Static, so the five 64 KiB buffers live outside the stack; each command line reuses them. */
static buffer args[4], out;

/* Returns 0 for a handled or blank line and -1 for an unknown command, a wrong argument count or
   size, or bad hex. */
static int run(char *line)
{
	char *save = NULL;
	char *cmd = strtok_r(line, " \n", &save);
	int mode = 0;
	int n = 0;

	/* A blank line yields no token and is accepted silently with no output. */
	if (!cmd)
		return 0;
	/* The aes_ctr_stream and aes_cbc_* commands take a MODE number before their hex arguments. */
	if (strncmp(cmd, "aes_c", 5) == 0) {
		char *m = strtok_r(NULL, " \n", &save);
		if (!m)
			return -1;
		mode = atoi(m);
	}
	/* At most four hex arguments are read; n ends as the count parsed, and any further tokens are
	   ignored. */
	for (char *a; n < 4 && (a = strtok_r(NULL, " \n", &save)); n++)
		if (parse_hex(&args[n], a) != 0)
			return -1;

	/* Each branch below matches a command only with its exact argument count. */
	buffer *a0 = &args[0], *a1 = &args[1], *a2 = &args[2];
	if (strcmp(cmd, "sha512") == 0 && n == 1) {
		sha512(a0->bytes, a0->len, out.bytes);
		print_hex(out.bytes, 64);
	} else if (strncmp(cmd, "aes128_", 7) == 0 && n == 3) {
		aes128_ctx ctx;
		if (a0->len != 16 || a1->len != 16)
			return -1;
		aes128_init_iv(&ctx, a0->bytes, a1->bytes);
		if (strcmp(cmd, "aes128_ctr") == 0)
			aes128_ctr_xcrypt(&ctx, a2->bytes, a2->len);
		else if (strcmp(cmd, "aes128_cbc_encrypt") == 0)
			aes128_cbc_encrypt(&ctx, a2->bytes, a2->len);
		else if (strcmp(cmd, "aes128_cbc_decrypt") == 0)
			aes128_cbc_decrypt(&ctx, a2->bytes, a2->len);
		else
			return -1;
		print_hex(a2->bytes, a2->len);
	} else if (strncmp(cmd, "aes_c", 5) == 0 && n == 3) {
		/* Mode 0 needs a 16-byte key and any other mode a 32-byte one; aes_set_key below decides
		   whether the mode itself is known. */
		if (a0->len != (mode ? 32u : 16u) || a1->len != 16)
			return -1;
		if (strcmp(cmd, "aes_ctr_stream") == 0) {
			aes_ctr_stream s;
			aes_ctr_stream_init(&s, a0->bytes, a1->bytes, mode);
			/* The stream writes into out, so the answer is printed from out rather than a2. */
			aes_ctr_stream_xor(&s, a2->bytes, out.bytes, a2->len);
		} else {
			aes_key_schedule ks;
			if (aes_set_key(&ks, a0->bytes, a1->bytes, mode) != 0)
				return -1;
			if (strcmp(cmd, "aes_cbc_encrypt") == 0) {
				aes_cbc_encrypt(&ks, a2->bytes, out.bytes,
						a2->len);
			} else if (strcmp(cmd, "aes_cbc_decrypt") == 0) {
				/* Decryption needs the key schedule inverted first. */
				aes_invert_key(&ks);
				aes_cbc_decrypt(&ks, a2->bytes, out.bytes,
						a2->len);
			} else {
				return -1;
			}
		}
		/* The answer has exactly as many bytes as the input data. */
		print_hex(out.bytes, a2->len);
	} else if (strcmp(cmd, "x25519") == 0 && n == 2) {
		if (a0->len != 32 || a1->len != 32)
			return -1;
		x25519(out.bytes, a0->bytes, a1->bytes);
		print_hex(out.bytes, 32);
	} else if (strcmp(cmd, "ed25519_public") == 0 && n == 1) {
		uint8_t priv[64];
		if (a0->len != 32)
			return -1;
		ed25519_keypair_from_seed(out.bytes, priv, a0->bytes);
		print_hex(out.bytes, 32);
	} else if (strcmp(cmd, "ed25519_sign") == 0 && n == 2) {
		uint8_t pub[32], priv[64];
		if (a0->len != 32)
			return -1;
		ed25519_keypair_from_seed(pub, priv, a0->bytes);
		ed25519_sign(out.bytes, a1->bytes, a1->len, pub, priv);
		print_hex(out.bytes, 64);
	} else if (strcmp(cmd, "ed25519_verify") == 0 && n == 3) {
		if (a0->len != 32 || a2->len != 64)
			return -1;
		/* Prints the verifier's return value as it is, 1 or 0 for an outside checker. */
		printf("%d\n", ed25519_verify(a2->bytes, a1->bytes, a1->len,
					      a0->bytes));
	} else {
		return -1;
	}
	return 0;
}

int main(void)
{
	/* Room for four hex arguments of up to 2 * MAX_BYTES digits each, plus the command, the mode
	   and spaces. */
	static char line[4 * 2 * MAX_BYTES + 256];

	while (fgets(line, sizeof(line), stdin)) {
		/* The first bad command ends the run with exit status 2, so a checker cannot miss it. */
		if (run(line) != 0) {
			fprintf(stderr, "crypto_cli: bad command\n");
			return 2;
		}
		/* Flushed after each answer, so a process reading through a pipe gets every line as soon
		   as it is written. */
		fflush(stdout);
	}
	return 0;
}
