// Building blocks of the control plane: answers, requests and the pairing
// exchange's states.
#include "aes.h"
#include "ed25519.h"
#include "http_request.h"
#include "http_response.h"
#include "pairing.h"
#include "sha512.h"
#include "test_util.hpp"
#include "x25519.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string response_text(http_response_t *r)
{
	size_t n;
	const char *d = http_response_get_data(r, &n);
	return std::string(d, n);
}

TEST(HttpResponse, Layout)
{
	// Without a body, finish with a null pointer and zero length gives the status line, the
	// headers and the blank line, with no Content-Length header, and the response counts as
	// complete.
	http_response_t *r = http_response_init("RTSP/1.0", 200, "OK");
	http_response_add_header(r, "CSeq", "5");
	http_response_finish(r, nullptr, 0);
	EXPECT_EQ(response_text(r), "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
	EXPECT_TRUE(http_response_is_complete(r));
	http_response_destroy(r);

	// a changed status keeps the headers; a body brings its length
	r = http_response_init("RTSP/1.0", 200, "OK");
	http_response_add_header(r, "CSeq", "6");
	// Changing the status after a header was added rewrites only the status line: CSeq stays in
	// place and the header added afterwards follows it.
	http_response_set_status(r, 455, "Method Not Valid in This State");
	http_response_add_header(r, "A", "b");
	// A body of 3 bytes brings a Content-Length: 3 header, written after the others and before the
	// blank line, and then the body itself.
	http_response_finish(r, "xyz", 3);
	EXPECT_EQ(response_text(r),
		  "RTSP/1.0 455 Method Not Valid in This State\r\nCSeq: 6\r\n"
		  "A: b\r\nContent-Length: 3\r\n\r\nxyz");
	EXPECT_EQ(http_response_get_status(r), 455);
	http_response_destroy(r);

	// codes of more than three digits are not written
	r = http_response_init("RTSP/1.0", 1000, "Huge");
	http_response_finish(r, nullptr, 0);
	EXPECT_EQ(response_text(r), "RTSP/1.0 500 Huge\r\n\r\n");
	http_response_destroy(r);
}

TEST(HttpResponse, GrowsPastItsFirstBuffer)
{
	http_response_t *r = http_response_init("RTSP/1.0", 200, "OK");
	// A 3000-byte header value and a 5000-byte body; the exact text must come out whole, so no
	// byte may be lost or reordered when the response grows.
	std::string value(3000, 'v'), body(5000, 'b');
	http_response_add_header(r, "Long", value.c_str());
	http_response_finish(r, body.data(), body.size());
	EXPECT_EQ(response_text(r), "RTSP/1.0 200 OK\r\nLong: " + value +
					    "\r\nContent-Length: 5000\r\n\r\n" +
					    body);
	http_response_destroy(r);
}

// Feeds the text in pieces of `step` bytes; returns the bytes consumed.
size_t feed(http_request_t *req, const std::string &text, size_t step)
{
	// Counts only the bytes the parser accepted, so the caller can tell where the next request
	// begins.
	size_t used = 0;
	// Stops when the text runs out, when the request is complete or when the parser has flagged an
	// error, whichever comes first.
	while (used < text.size() && !http_request_is_complete(req) &&
	       !http_request_has_error(req)) {
		// The last piece may be shorter than step; with 7-byte steps over 20 bytes the pieces are
		// 7, 7 and 6.
		size_t n = std::min(step, text.size() - used);
		size_t took = http_request_add_data(req, text.data() + used, n);
		used += took;
		// A short take means the parser stopped inside this piece because the request ended, so
		// the rest of the text stays unconsumed for the next request.
		if (took < n)
			break;
	}
	return used;
}

TEST(HttpRequest, CollectsInAnyPieces)
{
	// Two requests back to back: the first has a repeated CSeq, a header with an empty value and a
	// 5-byte body; the second is left over.
	const std::string text = "SET_PARAMETER rtsp://h/1 RTSP/1.0\r\n"
				 "CSeq: 3\r\nX-Empty:\r\nCSeq: 9\r\n"
				 "Content-Length: 5\r\n\r\nhello"
				 "OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n";
	// Steps range from one byte at a time to one piece larger than the whole text.
	for (size_t step : {1, 2, 7, 64, 4096}) {
		SCOPED_TRACE(step);
		http_request_t *req = http_request_init();
		size_t used = feed(req, text, step);
		ASSERT_TRUE(http_request_is_complete(req));
		// Every step must stop exactly after "hello", so the parser never reads into the second
		// request.
		EXPECT_EQ(used, text.find("OPTIONS")); // next request left over
		EXPECT_STREQ(http_request_get_method(req), "SET_PARAMETER");
		EXPECT_STREQ(http_request_get_url(req), "rtsp://h/1");
		// Of the two CSeq headers the first one, 3, is the one returned.
		EXPECT_STREQ(http_request_get_header(req, "CSeq"), "3");
		// An empty header value comes back as an empty string, not as a null pointer.
		EXPECT_STREQ(http_request_get_header(req, "X-Empty"), "");
		// Header lookup is case-sensitive: "cseq" finds nothing.
		EXPECT_EQ(http_request_get_header(req, "cseq"), nullptr);
		size_t n;
		const char *body = http_request_get_data(req, &n);
		EXPECT_EQ(std::string(body, n), "hello");
		http_request_destroy(req);
	}
}

TEST(HttpRequest, BodyLimit)
{
	// head is an extra header line; body is the number of body bytes actually sent; too_large is
	// the verdict expected from the parser.
	struct Case {
		std::string head;
		size_t body;
		bool too_large;
	} cases[] = {
		{"Content-Length: 1048576\r\n", HTTP_REQUEST_MAX_BODY, false},
		{"Content-Length: 1048577\r\n", 0, true},
		{"Content-Length: 99999999999\r\n", 0, true},
		{"Transfer-Encoding: chunked\r\n", HTTP_REQUEST_MAX_BODY,
		 false},
		{"Transfer-Encoding: chunked\r\n", HTTP_REQUEST_MAX_BODY + 1,
		 true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.head + std::to_string(c.body));
		// Request line, a CSeq, the case's extra header, then the blank line that ends the head.
		std::string text =
			"POST /x HTTP/1.1\r\nCSeq: 1\r\n" + c.head + "\r\n";
		bool chunked = c.head.find("chunked") != std::string::npos;
		std::string body(c.body, 'a');
		// Builds the chunked encoding: a hex size line, the data and CRLF for each chunk, then a
		// zero-size chunk and the final blank line; 65536 bytes give the size line "10000".
		if (chunked) {
			// in pieces of 64 KiB
			for (size_t off = 0; off < body.size(); off += 65536) {
				size_t n = std::min<size_t>(65536,
							    body.size() - off);
				char size[32];
				snprintf(size, sizeof(size), "%zx\r\n", n);
				text += size + body.substr(off, n) + "\r\n";
			}
			text += "0\r\n\r\n";
		} else {
			text += body;
		}
		http_request_t *req = http_request_init();
		// Fed 1024 bytes at a time; the count consumed does not matter here, only the parser's
		// final flags.
		feed(req, text, 1024);
		// A body over the limit must be an error and never complete; one at the limit must be
		// complete with no error.
		EXPECT_EQ(http_request_body_too_large(req), c.too_large);
		EXPECT_EQ(http_request_is_complete(req), !c.too_large);
		EXPECT_EQ(http_request_has_error(req), c.too_large);
		size_t n;
		http_request_get_data(req, &n);
		// Whatever the case, the body kept never grows past the limit.
		EXPECT_LE(n, (size_t)HTTP_REQUEST_MAX_BODY);
		http_request_destroy(req);
	}
}

// The phone's half of the exchange, from the library's primitives.
struct TestPhone {
	// Ed25519 signing pair plus an X25519 secret and its public point.
	uint8_t sign_pub[32], sign_priv[64], agree_secret[32], agree_pub[32];
	// Both keys are fresh and random, so each phone object is a new peer.
	TestPhone()
	{
		uint8_t seed[32];
		ed25519_random_seed(seed);
		ed25519_keypair_from_seed(sign_pub, sign_priv, seed);
		ed25519_random_seed(agree_secret);
		// The agreement public key is the secret scalar times the X25519 base point.
		x25519(agree_pub, agree_secret, x25519_base_point);
	}
	// The encrypted signature of message 2 for a receiver key.
	Bytes signature(const uint8_t receiver_agree[32], bool flip)
	{
		// shared is the X25519 result between the phone's secret and the receiver's key; msg is
		// the phone's public key followed by the receiver's, the 64 bytes that get signed.
		uint8_t shared[32], msg[64], sig[64], digest[64];
		x25519(shared, agree_secret, receiver_agree);
		memcpy(msg, agree_pub, 32);
		memcpy(msg + 32, receiver_agree, 32);
		ed25519_sign(sig, msg, 64, sign_pub, sign_priv);
		uint8_t key[16], iv[16];
		// The label is taken without its terminating NUL; the key is the first 16 bytes of SHA-512
		// over label plus shared secret.
		Bytes in(std::begin("Pair-Verify-AES-Key"),
			 std::end("Pair-Verify-AES-Key") - 1);
		in.insert(in.end(), shared, shared + 32);
		sha512(in.data(), in.size(), digest);
		memcpy(key, digest, 16);
		// The IV comes the same way from a second label.
		in.assign(std::begin("Pair-Verify-AES-IV"),
			  std::end("Pair-Verify-AES-IV") - 1);
		in.insert(in.end(), shared, shared + 32);
		sha512(in.data(), in.size(), digest);
		memcpy(iv, digest, 16);
		aes_ctr_stream s;
		aes_ctr_stream_init(&s, key, iv, AES_MODE_128);
		// The stream keeps its place across calls, so after discarding 64 bytes the signature is
		// encrypted with keystream bytes 64 to 127.
		uint8_t skip[64] = {0};
		aes_ctr_stream_xor(&s, skip, skip, 64);
		aes_ctr_stream_xor(&s, sig, sig, 64);
		// Toggling one bit of the encrypted signature gives a signature that must be rejected.
		if (flip)
			sig[10] ^= 0x20;
		return Bytes(sig, sig + 64);
	}
};

TEST(PairingExchange, States)
{
	pairing_keys_t *keys = pairing_keys_generate();
	ASSERT_NE(keys, nullptr);
	pairing_exchange_t *ex = pairing_exchange_create(keys);
	ASSERT_NE(ex, nullptr);
	// Creating an exchange without keys fails with a null result.
	EXPECT_EQ(pairing_exchange_create(nullptr), nullptr);
	TestPhone phone;
	uint8_t own[32], sig[64];

	EXPECT_EQ(ex->state, PAIRING_STATE_NEW);
	// Before set_up every later step is refused with -1 and writes nothing of use.
	EXPECT_EQ(pairing_exchange_check_set_up(ex), -1);
	EXPECT_EQ(pairing_exchange_get_own_key(ex, own), -1);
	EXPECT_EQ(pairing_exchange_sign(ex, sig), -1);
	EXPECT_EQ(pairing_exchange_finish(ex, sig), -1);

	pairing_exchange_set_up(ex);
	EXPECT_EQ(pairing_exchange_check_set_up(ex), 0);
	// begin takes the phone's agreement key and signing key and moves the exchange to BEGUN.
	ASSERT_EQ(pairing_exchange_begin(ex, phone.agree_pub, phone.sign_pub),
		  0);
	EXPECT_EQ(ex->state, PAIRING_STATE_BEGUN);
	ASSERT_EQ(pairing_exchange_get_own_key(ex, own), 0);
	// A signature with one bit flipped is refused with -2 and leaves the state at BEGUN, so a
	// correct signature can still follow.
	EXPECT_EQ(pairing_exchange_finish(ex,
					  phone.signature(own, true).data()),
		  -2);
	EXPECT_EQ(ex->state, PAIRING_STATE_BEGUN);
	EXPECT_EQ(pairing_exchange_finish(ex,
					  phone.signature(own, false).data()),
		  0);
	EXPECT_EQ(ex->state, PAIRING_STATE_VERIFIED);
	// Once verified, a second begin is refused.
	EXPECT_EQ(pairing_exchange_begin(ex, phone.agree_pub, phone.sign_pub),
		  -1);

	// both sides hold the same secret
	uint8_t shared[32], phone_shared[32];
	pairing_exchange_get_shared_secret(ex, shared);
	// The phone's X25519 of its secret with the receiver's key must equal the receiver's shared
	// secret.
	x25519(phone_shared, phone.agree_secret, own);
	EXPECT_EQ(to_hex(shared, 32), to_hex(phone_shared, 32));

	uint8_t out[65];
	// Asking for 65 derived bytes is refused; 64 is accepted.
	EXPECT_EQ(pairing_exchange_derive(ex, "L", 1, out, 65), -1);
	EXPECT_EQ(pairing_exchange_derive(ex, "L", 1, out, 64), 0);

	// set_up resets the exchange even after verification.
	pairing_exchange_set_up(ex); // from any state
	EXPECT_EQ(ex->state, PAIRING_STATE_SET_UP);
	pairing_exchange_free(ex);
	pairing_keys_free(keys);
}

TEST(PairingKeys, FromSeed)
{
	// RFC 8032 test 1
	Bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919"
			      "703bac031cae7f60");
	pairing_keys_t *keys = pairing_keys_from_seed(seed.data());
	uint8_t pub[32];
	// A known seed must yield its matching Ed25519 public key, so the key derivation follows the
	// standard one.
	pairing_keys_get_public(keys, pub);
	EXPECT_EQ(to_hex(pub, 32), "d75a980182b10ab7d54bfed3c964073a0ee172f3da"
				   "a62325af021a68f707511a");
	pairing_keys_free(keys);
}

} // namespace
