/*
 * Unpacks two kinds of protected resource data and holds the key settings both use. A ".wmc" body
 * goes through decryptWmc: the key text becomes a 16-byte TEA key, teaDecrypt undoes the chained
 * TEA stream and strips its framing, and a body starting with two particular bytes goes on to
 * inflateBuffer, which grows its output under a size limit. An "ENCR" container goes through
 * decryptEncrContainer: its length fields are checked, deriveEncrKey turns the key setting text
 * into raw key bytes, and CDES::run deciphers the head with DES or triple DES in CBC mode from a
 * fixed vector, after which the stored plain tail is laid over the end. Both settings sit behind
 * one mutex and are copied out on each read. Results are malloc'd or calloc'd and freed by the
 * caller, except when decryptEncrContainer hands back its own input.
 */
#include "ResourceCrypto.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "quillon/Logger.h"

namespace {

// ---- settings ------------------------------------------------------------------

const char kDefaultWmcKey[] = "Qm7Wr%xoTb_Lc58pHv";
const char kDefaultEncrKeyText[] =
    "WK224m4074719754k826797299s3701995341v2725443988s2597926991m1399986585g";
// The CBC vector of "ENCR" containers, as two big-endian words.
const uint32_t kEncrVectorHigh = 0x10BE500Du;
const uint32_t kEncrVectorLow = 0x52051CD4u;

// Both settings share this one mutex. The mutex and the strings are allocated once and never
// destroyed, so they stay usable from code that runs during static destruction.
std::mutex& settingsMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Starts as kDefaultWmcKey; only reached with the settings mutex held.
std::string& wmcKeySetting() {
    static std::string* key = new std::string(kDefaultWmcKey);
    return *key;
}

std::string& encrKeySetting() {
    static std::string* text = new std::string(kDefaultEncrKeyText);
    return *text;
}

// Reads four bytes as a big-endian word; both ciphers load and store their blocks in this order.
uint32_t readBig32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void writeBig32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// ---- TEA, 16 rounds --------------------------------------------------------------

const uint32_t kTeaDelta = 0x9E3779B9u;
const int kTeaRounds = 16;

// Undoes 16 TEA rounds on one 8-byte block. sum starts at delta times 16, wrapping modulo 2^32;
// each round reverses the z update before the y update, the opposite order to enciphering, then
// steps sum back by delta.
void teaDecipherBlock(const uint8_t in[8], const uint32_t k[4], uint8_t out[8]) {
    uint32_t y = readBig32(in);
    uint32_t z = readBig32(in + 4);
    uint32_t sum = kTeaDelta * kTeaRounds;
    for (int i = 0; i < kTeaRounds; ++i) {
        z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
        y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        sum -= kTeaDelta;
    }
    writeBig32(out, y);
    writeBig32(out + 4, z);
}

// ---- DES ---------------------------------------------------------------------------

const uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
const uint8_t kFinalPermutation[64] = {
    40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
    62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
    51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};
const uint8_t kExpansion[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t kPermutationP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                   2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const uint8_t kPermutedChoice1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                      10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                      63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                      14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Picks bits of `in` (an `inBits`-bit value, bit 1 the most significant) in
// the order `table` lists them.
uint64_t permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
    // Each step shifts out left and appends the chosen bit. With inBits 4 and a table {4, 1},
    // input 0b1000 yields 0b01. Table entries count from 1, so none may be 0 or above inBits.
    uint64_t out = 0;
    for (int i = 0; i < outBits; ++i)
        out = (out << 1) | ((in >> (inBits - table[i])) & 1);
    return out;
}

// Holds the sixteen round keys for one DES key in enciphering order; desBlock walks them backwards
// to decipher.
struct DesSchedule {
    uint64_t subkeys[16];  // 48 bits each
};

// Reads the first 8 key bytes big-endian. kPermutedChoice1 picks 56 bits into two 28-bit halves,
// each half is rotated left by kShifts[round] per round, and kPermutedChoice2 picks 48 bits of the
// joined halves as that round's subkey.
DesSchedule desSchedule(const uint8_t key[8]) {
    DesSchedule s;
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i)
        k = (k << 8) | key[i];
    const uint64_t cd = permute(k, 64, kPermutedChoice1, 56);
    uint32_t c = uint32_t(cd >> 28) & 0x0FFFFFFF;
    uint32_t d = uint32_t(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        const int n = kShifts[round];
        // The mask drops bits shifted past bit 27 so the rotation stays within 28 bits; for
        // example, c = 0x8000000 rotated by 1 becomes 0x0000001.
        c = ((c << n) | (c >> (28 - n))) & 0x0FFFFFFF;
        d = ((d << n) | (d >> (28 - n))) & 0x0FFFFFFF;
        s.subkeys[round] = permute((uint64_t(c) << 28) | d, 56, kPermutedChoice2, 48);
    }
    return s;
}

// One round function: r is expanded to 48 bits and XORed with the subkey, each 6-bit group from
// the top picks a 4-bit entry of its S-box, and the 32 joined bits go through kPermutationP.
uint32_t desFeistel(uint32_t r, uint64_t subkey) {
    const uint64_t x = permute(r, 32, kExpansion, 48) ^ subkey;
    uint32_t out = 0;
    for (int box = 0; box < 8; ++box) {
        const uint32_t six = uint32_t(x >> (42 - 6 * box)) & 0x3F;
        // The row comes from the group's outer two bits and the column from its middle four:
        // 0b100101 (37) gives row 3, column 2, entry 50 of the box.
        const uint32_t row = ((six >> 4) & 2) | (six & 1);
        const uint32_t column = (six >> 1) & 0xF;
        out = (out << 4) | kSBoxes[box][row * 16 + column];
    }
    return uint32_t(permute(out, 32, kPermutationP, 32));
}

uint64_t desBlock(uint64_t block, const DesSchedule& s, bool decipher) {
    const uint64_t ip = permute(block, 64, kInitialPermutation, 64);
    uint32_t l = uint32_t(ip >> 32);
    uint32_t r = uint32_t(ip);
    for (int round = 0; round < 16; ++round) {
        const uint64_t k = s.subkeys[decipher ? 15 - round : round];
        const uint32_t next = l ^ desFeistel(r, k);
        l = r;
        r = next;
    }
    // The halves are joined as r then l, undoing the last round's swap; this is what lets the same
    // routine decipher by only taking subkeys 15 down to 0.
    return permute((uint64_t(r) << 32) | l, 64, kFinalPermutation, 64);
}

uint64_t readBig64(const uint8_t* p) {
    return (uint64_t(readBig32(p)) << 32) | readBig32(p + 4);
}

void writeBig64(uint8_t* p, uint64_t v) {
    writeBig32(p, uint32_t(v >> 32));
    writeBig32(p + 4, uint32_t(v));
}

// ---- "ENCR" key text -------------------------------------------------------------

const size_t kMaxEncrKeyLength = 64;
const size_t kMaxNumberDigits = 49;
const char kMarkerForm1 = 'k';
const char kMarkersForm2[] = "gkmpsv";

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads decimal digits up to a letter; returns the letter's position in the
// form's marker set (0 for form 1), or -1.
int readNumber(const char*& p, bool form2, uint64_t* value) {
    // Advances p past the digits and the marker letter only on success. In form 2, "12m" returns 2
    // with value 12 and leaves p after the 'm', while "12x" or a bare "m" returns -1.
    size_t digits = 0;
    uint64_t v = 0;
    while (isDigit(*p)) {
        if (++digits > kMaxNumberDigits)
            return -1;
        v = v * 10 + uint64_t(*p - '0');
        ++p;
    }
    // The end-of-text check must come first: strchr also finds the terminating zero of
    // kMarkersForm2, which would otherwise pass as marker 6.
    if (digits == 0 || *p == '\0')
        return -1;
    int marker = -1;
    if (form2) {
        const char* hit = std::strchr(kMarkersForm2, *p);
        if (hit != nullptr)
            marker = int(hit - kMarkersForm2);
    } else if (*p == kMarkerForm1) {
        marker = 0;
    }
    if (marker < 0)
        return -1;
    ++p;
    *value = v;
    return marker;
}

}  // namespace

// ---- settings ----------------------------------------------------------------------

void setWmcKey(const std::string& key) {
    // Later decryptions use the new key. decryptWmc takes its key as a parameter, so a call
    // already running keeps the key it was given.
    std::lock_guard<std::mutex> lock(settingsMutex());
    wmcKeySetting() = key;
}

// Returns a copy, so the caller's string stays valid and unchanged when setWmcKey runs afterwards.
std::string wmcKey() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return wmcKeySetting();
}

// decryptEncrContainer copies this text once per call, so a change takes effect from its next
// call.
void setEncrKeyText(const std::string& encoded) {
    std::lock_guard<std::mutex> lock(settingsMutex());
    encrKeySetting() = encoded;
}

std::string encrKeyText() {
    std::lock_guard<std::mutex> lock(settingsMutex());
    return encrKeySetting();
}

// Writes the fixed CBC starting vector as 8 big-endian bytes. CDES::run chains from it in both
// directions, so every call starts from the same vector.
void encrInitVector(uint8_t out[8]) {
    writeBig32(out, kEncrVectorHigh);
    writeBig32(out + 4, kEncrVectorLow);
}

// ---- ".wmc" -------------------------------------------------------------------------

int teaDecrypt(const void* in, int inLength, const void* key16, void* out, int* outLength) {
    // On entry *outLength gives the room at out. Success returns the body length and also stores
    // it there; -1 for null pointers, malformed input or too little room leaves out and *outLength
    // untouched.
    if (in == nullptr || key16 == nullptr || out == nullptr || outLength == nullptr)
        return -1;
    // The framing takes 10 bytes besides the body, so a single block cannot hold one; inputs must
    // be at least two whole blocks.
    if (inLength < 16 || inLength % 8 != 0)
        return -1;
    const uint8_t* c = static_cast<const uint8_t*>(in);
    const uint8_t* keyBytes = static_cast<const uint8_t*>(key16);
    const uint32_t k[4] = {readBig32(keyBytes), readBig32(keyBytes + 4), readBig32(keyBytes + 8),
                           readBig32(keyBytes + 12)};

    // The whole plain stream: P0 = D(C0); Pj = D(Cj ^ Xj-1) ^ Cj-1.
    std::vector<uint8_t> plain(static_cast<size_t>(inLength));
    // x holds the previous block's raw TEA output and starts at zero, so the first block is
    // deciphered unmixed and XORed with nothing.
    uint8_t x[8] = {0};
    for (int j = 0; j < inLength / 8; ++j) {
        uint8_t mixed[8];
        for (int i = 0; i < 8; ++i)
            mixed[i] = c[8 * j + i] ^ x[i];
        teaDecipherBlock(mixed, k, x);
        for (int i = 0; i < 8; ++i)
            plain[size_t(8 * j + i)] = x[i] ^ (j > 0 ? c[8 * (j - 1) + i] : 0);
    }

    // The low 3 bits of byte 0 give pad; then come 1 + pad + 2 head bytes, the body, and 7
    // trailing bytes that must be zero. For example, 32 input bytes with pad 5 give a body of 32 -
    // 5 - 10 = 17 bytes starting at offset 8.
    const int pad = plain[0] & 7;
    const int body = inLength - pad - 10;
    // A body too large for the caller's room fails instead of being cut short.
    if (body < 0 || body > *outLength)
        return -1;
    const size_t start = size_t(1 + pad + 2);
    // Any nonzero byte among the 7 trailing bytes rejects the whole input; this is where a wrong
    // key or damaged data shows up.
    for (size_t i = start + size_t(body); i < plain.size(); ++i) {
        if (plain[i] != 0)
            return -1;
    }
    std::memcpy(out, plain.data() + start, size_t(body));
    *outLength = body;
    return body;
}

namespace {

// The output a compressed stream of `size` bytes may inflate to.
size_t inflateLimit(int size) {
    // The allowance is size times kMaxInflateRatio, raised to kInflateRatioFloor for small inputs
    // and capped at kMaxInflatedSize, so a few compressed bytes cannot claim an unbounded buffer.
    const size_t byRatio = size_t(size) * size_t(kMaxInflateRatio);
    return std::min(std::max(byRatio, size_t(kInflateRatioFloor)), size_t(kMaxInflatedSize));
}

}  // namespace

// Returns a malloc'd buffer the caller frees. Null comes back for bad arguments, failed
// allocation, a stream that is corrupt or ends early, or output beyond inflateLimit.
void* inflateBuffer(const void* data, int size, int* outSize) {
    if (data == nullptr || size <= 0 || outSize == nullptr)
        return nullptr;
    const size_t limit = inflateLimit(size);
    // The buffer starts at eight times the input, within the limit, and grows only when full.
    size_t capacity = std::min(size_t(size) * 8, limit);
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(capacity));
    if (buffer == nullptr)
        return nullptr;

    z_stream z;
    // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its own allocator, and gives
    // next_in and avail_in defined values before inflateInit.
    std::memset(&z, 0, sizeof(z));
    if (inflateInit(&z) != Z_OK) {
        std::free(buffer);
        return nullptr;
    }
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = uInt(size);
    size_t produced = 0;
    bool ok = false;
    for (;;) {
        // Growth is tried only when the buffer is full; a full buffer already at the limit,
        // without the stream's end, is refused.
        if (produced == capacity) {
            if (capacity >= limit) {
                QLN_LOGE("inflated resource refused: %d compressed bytes give more than %zu", size,
                         limit);
                break;
            }
            // Doubling keeps the copies of a large body few.
            const size_t grown = std::min(capacity * 2, limit);
            uint8_t* bigger = static_cast<uint8_t*>(std::realloc(buffer, grown));
            if (bigger == nullptr)
                break;
            buffer = bigger;
            capacity = grown;
        }
        z.next_out = buffer + produced;
        z.avail_out = uInt(capacity - produced);
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        // inflate advances next_out itself, so produced is recomputed from avail_out; capacity 800
        // with 120 left gives 680.
        produced = capacity - z.avail_out;
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        // A call that can make no progress, as when the input runs out before the stream ends,
        // returns an error code and ends the loop, so truncated input fails instead of spinning.
        if (rc != Z_OK)
            break;
    }
    inflateEnd(&z);
    if (!ok) {
        std::free(buffer);
        return nullptr;
    }
    // Shrinks the buffer to fit; if realloc fails the larger block is still valid and is returned.
    // An empty result keeps its buffer, since a realloc to 0 bytes may free it.
    if (produced > 0 && produced < capacity) {
        if (uint8_t* fitted = static_cast<uint8_t*>(std::realloc(buffer, produced)))
            buffer = fitted;
    }
    *outSize = int(produced);
    return buffer;
}

// Returns a malloc'd body the caller frees, inflated when it starts with two particular bytes.
// Null when teaDecrypt fails, the body is empty, or an allocation or the inflate fails.
void* decryptWmc(const void* data, int size, const std::string& key, int* outSize) {
    if (data == nullptr || size <= 0 || key.empty() || outSize == nullptr)
        return nullptr;
    // TEA wants 16 key bytes; a shorter key text is taken with zeros after it.
    uint8_t key16[16] = {0};
    // Key bytes past the 16th are ignored, so keys agreeing in their first 16 bytes decrypt alike.
    std::memcpy(key16, key.data(), key.size() < 16 ? key.size() : 16);

    // Twice the input is more than teaDecrypt can produce, because the body is always shorter than
    // the input; length is capped at INT32_MAX so it fits the int parameter.
    const size_t capacity = size_t(size) * 2;
    uint8_t* work = static_cast<uint8_t*>(std::malloc(capacity));
    if (work == nullptr)
        return nullptr;
    int length = int(capacity > size_t(INT32_MAX) ? INT32_MAX : capacity);
    const int n = teaDecrypt(data, size, key16, work, &length);
    uint8_t* body = nullptr;
    // The body is copied into an exact-size block so the oversized work buffer can be freed; a
    // zero-length body ends in null.
    if (n > 0) {
        body = static_cast<uint8_t*>(std::malloc(size_t(n)));
        if (body != nullptr)
            std::memcpy(body, work, size_t(n));
    }
    std::free(work);
    if (body == nullptr)
        return nullptr;

    // Only a body starting with these two bytes is treated as compressed; any other body is
    // returned as deciphered.
    if (n > 1 && body[0] == 0x78 && body[1] == 0x9C) {
        void* inflated = inflateBuffer(body, n, outSize);
        std::free(body);
        return inflated;
    }
    *outSize = n;
    return body;
}

// ---- "ENCR" --------------------------------------------------------------------------

char* deriveEncrKey(const char* encoded) {
    // Returns a calloc'd, zero-terminated key the caller frees, or null. After a three-character
    // prefix choosing form 1 or form 2, the text holds a length number and then one number per
    // group of 4 key bytes, each ended by a marker letter.
    if (encoded == nullptr || std::strlen(encoded) < 3)
        return nullptr;
    bool form2;
    if (std::strncmp(encoded, "WK1", 3) == 0)
        form2 = false;
    else if (std::strncmp(encoded, "WK2", 3) == 0)
        form2 = true;
    else
        return nullptr;

    const char* p = encoded + 3;
    uint64_t length = 0;
    // The length's own marker index plays no part; only its value counts, and it must be 1 to
    // kMaxEncrKeyLength.
    if (readNumber(p, form2, &length) < 0 || length == 0 || length > kMaxEncrKeyLength)
        return nullptr;

    char* key = static_cast<char*>(std::calloc(size_t(length) + 1, 1));
    if (key == nullptr)
        return nullptr;
    // Each group subtracts its marker's index (always 0 in form 1) and spreads the low 32 bits
    // little-endian over up to 4 bytes. In form 2 with length 5, the groups 16909062m and 71g give
    // the bytes 4, 3, 2, 1 and 71.
    for (size_t at = 0; at < length; at += 4) {
        uint64_t value = 0;
        const int marker = readNumber(p, form2, &value);
        if (marker < 0) {
            std::free(key);
            return nullptr;
        }
        const uint32_t word = uint32_t(value - uint64_t(marker));
        for (size_t i = 0; i < 4 && at + i < length; ++i)
            key[at + i] = char((word >> (8 * i)) & 0xFF);
    }
    // Text left after the last group rejects the whole key.
    if (*p != '\0') {
        std::free(key);
        return nullptr;
    }
    return key;
}

// Enciphers or deciphers length bytes into out, in ECB or CBC mode, and out must hold length
// rounded up to 8. An 8 to 15 byte key gives single DES, 16 to 23 bytes gives triple DES reusing
// the first key, and 24 or more gives three keys, ignoring bytes past 24. False only for null
// pointers, zero length or a key under 8 bytes.
bool CDES::run(bool decipher, bool cbc, const void* in, void* out, uint32_t length, const void* key,
               uint32_t keyLength) {
    if (in == nullptr || out == nullptr || key == nullptr || length == 0 || keyLength < 8)
        return false;
    // A partial last block is filled with bytes equal to the number added, so 13 bytes get three
    // bytes of 3. Whole blocks get no padding, and deciphering leaves any padding in the output.
    const uint32_t padded = (length + 7) / 8 * 8;
    // work has 8 spare bytes, so the padding never writes past its end.
    std::vector<uint8_t> work(size_t(length) + 8, 0);
    std::memcpy(work.data(), in, length);
    for (uint32_t i = length; i < padded; ++i)
        work[i] = uint8_t(padded - length);

    const uint8_t* k = static_cast<const uint8_t*>(key);
    DesSchedule parts[3];
    int numParts;
    if (keyLength >= 24) {
        parts[0] = desSchedule(k);
        parts[1] = desSchedule(k + 8);
        parts[2] = desSchedule(k + 16);
        numParts = 3;
    } else if (keyLength >= 16) {
        parts[0] = desSchedule(k);
        parts[1] = desSchedule(k + 8);
        parts[2] = parts[0];
        numParts = 3;
    } else {
        parts[0] = desSchedule(k);
        numParts = 1;
    }
    // Triple DES enciphers, deciphers and enciphers with parts 0, 1 and 2; deciphering runs those
    // steps in reverse order, each inverted.
    auto cipher = [&](uint64_t block) {
        if (numParts == 1)
            return desBlock(block, parts[0], decipher);
        if (!decipher)
            return desBlock(desBlock(desBlock(block, parts[0], false), parts[1], true), parts[2],
                            false);
        return desBlock(desBlock(desBlock(block, parts[2], true), parts[1], false), parts[0], true);
    };

    // CBC starts from the fixed vector shared with encrInitVector.
    uint8_t vector[8];
    encrInitVector(vector);
    uint64_t chain = readBig64(vector);
    uint8_t* o = static_cast<uint8_t*>(out);
    for (uint32_t at = 0; at < padded; at += 8) {
        const uint64_t block = readBig64(work.data() + at);
        uint64_t result;
        if (!cbc) {
            result = cipher(block);
        } else if (decipher) {
            result = cipher(block) ^ chain;
            chain = block;
        } else {
            result = cipher(block ^ chain);
            chain = result;
        }
        writeBig64(o + at, result);
    }
    return true;
}

// The layout is "ENCR", a big-endian plain length n, a big-endian head length h, then h bytes of
// DES ciphertext and rest - h bytes stored plain. Input of 12 bytes or more without the marker
// comes back as data itself, so the caller frees the result only when it differs from data; inputs
// of 11 bytes or fewer give null.
void* decryptEncrContainer(void* data, uint32_t size, uint32_t* outSize) {
    if (data == nullptr || size <= 11 || outSize == nullptr)
        return nullptr;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (std::memcmp(bytes, "ENCR", 4) != 0) {
        *outSize = size;
        return data;
    }
    const uint32_t n = readBig32(bytes + 4);
    const uint32_t h = readBig32(bytes + 8);
    // size is above 11 here, so rest cannot wrap.
    const uint32_t rest = size - 12;
    // Lengths come from the file: accept only what a producer can write, so
    // that neither the head nor the tail can land outside the result.
    if (h == 0 || h % 8 != 0 || h > rest || uint64_t(h) > uint64_t(n) + 8 || rest - h > n ||
        n > kMaxEncrPlainSize) {
        QLN_LOGE("malformed ENCR container: size %u, plain %u, head %u", size, n, h);
        return nullptr;
    }
    // The head deciphers to at most its own length and the tail is taken as
    // it is: a plain length beyond the two would be made up of zeros, and
    // a few bytes could claim the whole allowance.
    if (n > rest) {
        QLN_LOGE("malformed ENCR container: plain length %u beyond the %u bytes of its body", n,
                 rest);
        return nullptr;
    }

    // The key text is read as a copy under the settings mutex, so a concurrent setEncrKeyText
    // cannot change it mid-derivation.
    char* key = deriveEncrKey(encrKeyText().c_str());
    if (key == nullptr) {
        QLN_LOGE("ENCR key setting is not in a known form");
        return nullptr;
    }
    // The key length is counted up to the first zero byte of the derived key.
    const uint32_t keyLength = uint32_t(std::strlen(key));
    // h is a multiple of 8, so CDES::run writes exactly h bytes and the 8 extra bytes stay spare.
    std::vector<uint8_t> head(size_t(h) + 8);
    const bool deciphered = CDES::run(true, true, bytes + 12, head.data(), h, key, keyLength);
    // The derived key is wiped before it is freed, so its bytes do not linger in freed memory.
    std::memset(key, 0, keyLength);
    std::free(key);
    if (!deciphered) {
        QLN_LOGE("ENCR key is shorter than 8 bytes");
        return nullptr;
    }

    // At least one byte is allocated, so an n of 0, which the checks allow when rest equals h,
    // still gives a non-null result.
    uint8_t* plain = static_cast<uint8_t*>(std::calloc(n > 0 ? n : 1, 1));
    if (plain == nullptr)
        return nullptr;
    // The tail is copied last and ends exactly at n, overwriting any head bytes it overlaps. With
    // size 40, n 20 and h 16, the head fills bytes 0 to 15 and the 12 tail bytes land at 8 to 19.
    std::memcpy(plain, head.data(), h < n ? h : n);
    std::memcpy(plain + (n - (rest - h)), bytes + 12 + h, rest - h);
    *outSize = n;
    return plain;
}
