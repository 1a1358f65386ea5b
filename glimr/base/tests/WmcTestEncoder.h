// A ".wmc" encoder written from the format's inverse formulas: 16-round
// TEA enciphering, Xj = Pj ^ Cj-1 and Cj = E(Xj) ^ Xj-1 (C-1 = X-1 = 0),
// over head byte, filler, salt, body and seven zero bytes; and zlib bodies
// of long runs, for the inflate bounds.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GlimrTestSupport.h"

namespace glimr_test {

inline uint32_t big32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline void setBig32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void teaEncipher(uint8_t block[8], const uint8_t key[16]) {
    const uint32_t k[4] = {big32(key), big32(key + 4), big32(key + 8), big32(key + 12)};
    uint32_t y = big32(block), z = big32(block + 4), sum = 0;
    for (int i = 0; i < 16; ++i) {
        sum += 0x9E3779B9u;
        y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
        z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    }
    setBig32(block, y);
    setBig32(block + 4, z);
}

inline std::vector<uint8_t> wmcEncode(const std::vector<uint8_t>& body, const std::string& key,
                                      uint32_t seed) {
    uint8_t key16[16] = {0};
    std::memcpy(key16, key.data(), key.size() < 16 ? key.size() : 16);
    const std::vector<uint8_t> noise = pattern(10, seed);
    const size_t p = (8 - (body.size() + 10) % 8) % 8;
    std::vector<uint8_t> plain;
    plain.push_back(uint8_t((noise[0] & 0xF8) | p));
    plain.insert(plain.end(), noise.begin() + 1, noise.begin() + 1 + long(p) + 2);
    plain.insert(plain.end(), body.begin(), body.end());
    plain.resize(plain.size() + 7, 0);

    // Xj = Pj ^ Cj-1, Cj = E(Xj) ^ Xj-1, with C-1 = X-1 = 0.
    std::vector<uint8_t> out(plain.size());
    uint8_t prevC[8] = {0}, prevX[8] = {0};
    for (size_t j = 0; j < plain.size() / 8; ++j) {
        uint8_t x[8], e[8];
        for (int i = 0; i < 8; ++i)
            x[i] = plain[8 * j + size_t(i)] ^ prevC[i];
        std::memcpy(e, x, 8);
        teaEncipher(e, key16);
        for (int i = 0; i < 8; ++i) {
            out[8 * j + size_t(i)] = e[i] ^ prevX[i];
            prevC[i] = out[8 * j + size_t(i)];
            prevX[i] = x[i];
        }
    }
    return out;
}

// `count` copies of `byte` as one zlib stream at the default level (so it
// starts 78 9C, as deflated resource bodies do), made without holding the
// whole run.
inline std::vector<uint8_t> deflatedRun(uint8_t byte, size_t count) {
    z_stream z{};
    if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
        return {};
    std::vector<uint8_t> run(std::min<size_t>(count, 1 << 20), byte);
    std::vector<uint8_t> piece(1 << 16), out;
    size_t left = count;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        const size_t n = std::min(left, run.size());
        left -= n;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = run.data();
        z.avail_in = uInt(n);
        do {
            z.next_out = piece.data();
            z.avail_out = uInt(piece.size());
            deflate(&z, flush);
            out.insert(out.end(), piece.begin(), piece.end() - long(z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

}  // namespace glimr_test
