#pragma once

#include <cstdint>
#include <string>

// Encrypted effect resources.
//
// ".wmc" files (shaders, JSON templates, parameter files) are whole files
// enciphered with a 16-round TEA in a chained mode; the deciphered stream is
// a head byte whose low three bits give a filler length p, p filler bytes,
// two salt bytes, the body and seven zero bytes. A body that starts with a
// zlib header (0x78 0x9C) is inflated.
//
// "ENCR" containers (images read as textures) hold "ENCR", the plain length
// n and the head length h (both big-endian 32-bit), h bytes of DES or triple
// DES in CBC mode covering the start of the data, and the rest of the data
// in plain.
//
// All functions are re-entrant; buffers they return come from the C
// allocator (free them with free()) unless said otherwise.

// Key of ".wmc" files. A setting: the default is the key the SDK's resource
// packages are made with. The key is never logged.
void setWmcKey(const std::string& key);
std::string wmcKey();

// Encoded form of the "ENCR" key (see deriveEncrKey), a setting like the
// ".wmc" key, with the key the SDK's containers are made with as default.
void setEncrKeyText(const std::string& encoded);
std::string encrKeyText();

// The initialisation vector of "ENCR" containers: 8 bytes.
void encrInitVector(uint8_t out[8]);

// Deciphers a ".wmc" image with the first 16 bytes of `key` and inflates it
// when the body is a zlib stream. Null (and *outSize untouched) on failure,
// including an empty body.
void* decryptWmc(const void* data, int size, const std::string& key, int* outSize);

// Deciphers and unframes a ".wmc" stream of `inLength` bytes into `out`,
// whose capacity *outLength gives on entry. Returns the body length (also
// stored in *outLength), or -1 when the length is not a multiple of 8 or
// below 16, the frame does not fit, or the trailer is not zero.
int teaDecrypt(const void* in, int inLength, const void* key16, void* out, int* outLength);

// Inflates a whole zlib stream. Null on a damaged or truncated stream, and
// (with a log line) on output beyond kMaxInflateRatio times the compressed
// size (but always up to kInflateRatioFloor), or beyond kMaxInflatedSize.
constexpr int kMaxInflatedSize = 256 * 1024 * 1024;
// Shaders and JSON documents deflate by well under 20:1; a stream that
// inflates beyond this ratio is a bomb, not a resource.
constexpr int kMaxInflateRatio = 100;
// Small bodies may inflate by any ratio: a few megabytes cost nothing.
constexpr int kInflateRatioFloor = 4 * 1024 * 1024;
void* inflateBuffer(const void* data, int size, int* outSize);

// Plain data of an "ENCR" container. Returns `data` itself (with
// *outSize = size) when it does not start with "ENCR"; a new buffer with
// the plain bytes for a well-formed container; null for data of 11 bytes or
// less and for containers whose lengths do not fit together (see the
// README; the plain length is never more than the bytes after the 12-byte
// header, so the result is never larger than the container), with a log
// line.
constexpr uint32_t kMaxEncrPlainSize = 256u * 1024 * 1024;
void* decryptEncrContainer(void* data, uint32_t size, uint32_t* outSize);

// Builds the "ENCR" key from its encoded text: a tag ("WK1" or "WK2"), the
// key length in decimal up to a marker letter, then one decimal number per
// four key bytes (stored little-endian), each ended by a marker letter.
// "WK1" uses the marker 'k'; "WK2" any letter of "gkmpsv", whose position
// (0-5) is subtracted from the number before it is stored. Returns the key
// with a terminating zero (C allocator), or null when the text is not in
// one of these forms (another tag, a number of 50 digits or more, missing
// numbers, a key longer than 64 bytes).
char* deriveEncrKey(const char* encoded);

// DES (FIPS 46-3) and triple DES over whole buffers.
class CDES {
public:
    // Key of 8-15 bytes: DES with its first 8; 16-23: two-key triple DES
    // (EDE with K1, K2, K1); 24 or more: three-key triple DES. Input whose
    // length is not a multiple of 8 is padded with bytes holding the pad
    // count; `out` receives the padded length. CBC uses encrInitVector().
    // False when a pointer is null, length is 0 or the key is shorter than 8.
    static bool run(bool decipher, bool cbc, const void* in, void* out, uint32_t length,
                    const void* key, uint32_t keyLength);
};
