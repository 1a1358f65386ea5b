// OpenSSL 3 as the reference for the receiver's ciphers and hashes, in the
// tests only (the library never links it).
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "test_util.hpp"

// Hashes data with OpenSSL's one-shot EVP_Digest into 64 bytes, SHA-512's digest size. A failing
// call is recorded as a test failure and the buffer is still returned.
inline Bytes evp_sha512(const Bytes &data)
{
	Bytes out(64);
	unsigned len = 0;
	EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out.data(), &len,
				EVP_sha512(), nullptr));
	return out;
}

// Runs one encrypt or decrypt pass with padding turned off, so block modes need input in whole
// blocks. The output gets 32 spare bytes and is then trimmed to what Update and Final wrote. An
// empty iv is passed as null.
inline Bytes evp_cipher(const EVP_CIPHER *cipher, const Bytes &key,
			const Bytes &iv, const Bytes &in, bool encrypt)
{
	std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
		EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
	Bytes out(in.size() + 32);
	int n = 0, m = 0;
	EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(),
				       iv.empty() ? nullptr : iv.data(),
				       encrypt ? 1 : 0));
	EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
	EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(),
				      (int)in.size()));
	EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m));
	out.resize(n + m);
	return out;
}
