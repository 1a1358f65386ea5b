/*
 * Encodes and decodes Base64 through OpenSSL's EVP encoder, which wraps output into 64-character
 * lines, each ended by a line feed. Also builds random strings from RAND_bytes and compares
 * strings case-insensitively through std::tolower. Null or oversized input and failures come back
 * as an empty string or nullopt.
 */
#include "base/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace rtcpeer {

std::string Base64Encode(const uint8_t* data, size_t length) {
    // The INT_MAX / 2 bound keeps the int running total of output within range.
    if (!data || length == 0 || length > INT_MAX / 2) {
        return {};
    }
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx) {
        return {};
    }
    // 4 characters per 3 bytes, a line feed per 48 bytes, the final block.
    std::string out(length / 3 * 4 + length / 48 + 80, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(&out[0]);
    int total = 0;
    int n = 0;
    EVP_EncodeInit(ctx);
    size_t done = 0;
    bool ok = true;
    // EVP_EncodeUpdate takes an int length: feed large inputs in slices.
    while (done < length && ok) {
        // Slices of 1 << 20 bytes. The context carries a partial line from one slice into the
        // next.
        int slice = static_cast<int>(std::min<size_t>(length - done, 1 << 20));
        ok = EVP_EncodeUpdate(ctx, dst + total, &n, data + done, slice) == 1;
        total += n;
        done += slice;
    }
    if (ok) {
        EVP_EncodeFinal(ctx, dst + total, &n);
        total += n;
    }
    EVP_ENCODE_CTX_free(ctx);
    if (!ok) {
        return {};
    }
    out.resize(total);
    return out;
}

std::optional<std::vector<uint8_t>> Base64Decode(const char* text, size_t length) {
    if (!text || length > INT_MAX / 2) {
        return std::nullopt;
    }
    // Empty text is a valid, empty decoding rather than a failure.
    if (length == 0) {
        return std::vector<uint8_t>();
    }
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx) {
        return std::nullopt;
    }
    // Every 4 characters give at most 3 bytes; 3 spare bytes cover a trailing partial group.
    std::vector<uint8_t> out(length / 4 * 3 + 3);
    int total = 0;
    int n = 0;
    EVP_DecodeInit(ctx);
    // EVP_DecodeUpdate returns -1 on bad input; EVP_DecodeFinal returns 1 on success.
    bool ok = EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text),
                               static_cast<int>(length)) >= 0;
    total = n;
    if (ok) {
        ok = EVP_DecodeFinal(ctx, out.data() + total, &n) == 1;
        total += n;
    }
    EVP_ENCODE_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    out.resize(total);
    return out;
}

std::string RandomString(size_t length, const char* alphabet, size_t alphabet_size) {
    if (!alphabet || alphabet_size == 0 || length > INT_MAX) {
        return {};
    }
    std::vector<unsigned char> bytes(length);
    if (length > 0 && RAND_bytes(bytes.data(), static_cast<int>(length)) != 1) {
        return {};
    }
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // Each byte picks alphabet[byte % alphabet_size]. With 16 entries, byte 200 gives index 8,
        // which is '8'.
        out[i] = alphabet[bytes[i] % alphabet_size];
    }
    return out;
}

std::string RandomHexString(size_t length) {
    static const char kHex[] = "0123456789abcdef";
    return RandomString(length, kHex, 16);
}

std::string RandomBase64String() {
    static const char kBase64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return RandomString(30, kBase64, 64);
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The unsigned char cast keeps bytes above 127 within the range std::tolower accepts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace rtcpeer
