/*
 * AES-128-CTR throughput of the receiver's two ciphers (the byte-oriented
 * one that decrypts the mirror stream, and the word-oriented stream) against
 * OpenSSL's EVP on the same buffer, as a ratio. Mirroring needs a few MB/s.
 * The three take turns over several rounds; each figure and ratio is the
 * median and range over the rounds.
 */
#include <openssl/evp.h>
#include <peers/peers.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "aes.h"
#include "aes128.h"

#define BUFFER_SIZE (8u << 20)
#define PIECE 65536 /* about one mirrored picture per call */
#define MIN_SECONDS 0.25
#define ROUNDS 7

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
				0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
static const uint8_t iv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
			       0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

static void run_bytewise(uint8_t *buf)
{
	aes128_ctx ctx;
	aes128_init_iv(&ctx, key, iv);
	for (size_t off = 0; off < BUFFER_SIZE; off += PIECE)
		aes128_ctr_xcrypt(&ctx, buf + off, PIECE);
}

static void run_stream(uint8_t *buf)
{
	aes_ctr_stream s;
	aes_ctr_stream_init(&s, key, iv, AES_MODE_128);
	for (size_t off = 0; off < BUFFER_SIZE; off += PIECE)
		aes_ctr_stream_xor(&s, buf + off, buf + off, PIECE);
}

static void run_evp(uint8_t *buf)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int n = 0;
	EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), NULL, key, iv);
	for (size_t off = 0; off < BUFFER_SIZE; off += PIECE)
		EVP_EncryptUpdate(ctx, buf + off, &n, buf + off, PIECE);
	EVP_CIPHER_CTX_free(ctx);
}

/* MB/s over at least MIN_SECONDS of whole passes. */
static double throughput(void (*run)(uint8_t *), uint8_t *buf)
{
	int passes = 0;
	double start = now(), elapsed;
	do {
		run(buf);
		passes++;
		elapsed = now() - start;
	} while (elapsed < MIN_SECONDS);
	return (double)passes * BUFFER_SIZE / elapsed / 1e6;
}

int main(void)
{
	uint8_t *buf = malloc(BUFFER_SIZE);
	uint8_t *check = malloc(BUFFER_SIZE);
	if (!buf || !check)
		return 1;
	for (size_t i = 0; i < BUFFER_SIZE; i++)
		buf[i] = (uint8_t)(i * 131);

	/* Same keystream: one pass of each over a copy. */
	memcpy(check, buf, BUFFER_SIZE);
	run_bytewise(check);
	run_evp(check);
	int same = 1;
	for (size_t i = 0; i < BUFFER_SIZE && same; i++)
		same = check[i] == buf[i];
	if (!same) {
		fprintf(stderr, "keystreams differ\n");
		return 1;
	}

	double evp[ROUNDS], bytewise[ROUNDS], stream[ROUNDS];
	double bytewise_ratio[ROUNDS], stream_ratio[ROUNDS];
	for (int r = 0; r < ROUNDS; r++) {
		evp[r] = throughput(run_evp, buf);
		bytewise[r] = throughput(run_bytewise, buf);
		stream[r] = throughput(run_stream, buf);
		bytewise_ratio[r] = bytewise[r] / evp[r];
		stream_ratio[r] = stream[r] / evp[r];
	}
	char a[96], b[96];
	printf("AES-128-CTR, %u MiB in %u-byte calls, %d rounds\n",
	       BUFFER_SIZE >> 20, PIECE, ROUNDS);
	printf("  OpenSSL EVP (reference)  %s\n",
	       peers_describe(a, sizeof(a), peers_summarize(evp, ROUNDS), 1,
			      "MB/s"));
	printf("  aes128_ctr_xcrypt        %s  ratio %s\n",
	       peers_describe(a, sizeof(a), peers_summarize(bytewise, ROUNDS),
			      1, "MB/s"),
	       peers_describe(b, sizeof(b),
			      peers_summarize(bytewise_ratio, ROUNDS), 4,
			      NULL));
	printf("  aes_ctr_stream_xor       %s  ratio %s\n",
	       peers_describe(a, sizeof(a), peers_summarize(stream, ROUNDS), 1,
			      "MB/s"),
	       peers_describe(b, sizeof(b),
			      peers_summarize(stream_ratio, ROUNDS), 4, NULL));
	free(buf);
	free(check);
	return 0;
}
