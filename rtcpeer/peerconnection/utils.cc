/*
 * Implements the library's small helpers over POSIX time and socket calls and OpenSSL's base64 and
 * random-byte routines. Base64 in each direction uses one EVP context per call, sizing the output
 * first and trimming it to what OpenSSL wrote. Random strings map generator bytes onto an
 * alphabet. The CRC table is built at compile time, and the three distance helpers share one
 * template.
 */
#include "peerconnection/utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>

namespace rtcpeer {

int64_t GetTimeMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds below a millisecond are truncated: 1 s and 999.9 ms gives 1999.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string FormatTimeString(int64_t ms) {
    time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    char text[64] = {};
    // If the conversion fails, the zeroed buffer gives an empty string.
    if (localtime_r(&seconds, &local)) {
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    }
    return text;
}

std::string Base64Encode(const uint8_t* data, size_t length) {
    // The cap keeps the output, about 4/3 of the input plus line feeds, within the int that total
    // and OpenSSL's lengths use.
    if (!data || length == 0 || length > INT_MAX / 2) {
        return {};
    }
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx) {
        return {};
    }
    // 4 characters per 3 bytes, a line feed per 48 bytes, the final block.
    std::string out(length / 3 * 4 + length / 48 + 80, '\0');
    // For 100 bytes the buffer holds 33 * 4 + 100 / 48 + 80 = 214 characters; resize later trims
    // it to what was written.
    auto* dst = reinterpret_cast<unsigned char*>(&out[0]);
    int total = 0;
    int n = 0;
    EVP_EncodeInit(ctx);
    size_t done = 0;
    bool ok = true;
    // EVP_EncodeUpdate takes an int length: feed large inputs in slices.
    while (done < length && ok) {
        // Slices are at most 1 MiB. The context carries an unfinished line between calls, so
        // slicing does not change the text.
        int slice = static_cast<int>(std::min<size_t>(length - done, 1 << 20));
        ok = EVP_EncodeUpdate(ctx, dst + total, &n, data + done, slice) == 1;
        total += n;
        done += slice;
    }
    if (ok) {
        // Flushes the bytes the context still holds, with padding and the final line feed.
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
    // An empty text decodes to an empty vector rather than to nothing, so callers can tell it
    // apart from bad input.
    if (length == 0) {
        return std::vector<uint8_t>();
    }
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!ctx) {
        return std::nullopt;
    }
    // Every 4 characters give at most 3 bytes, so 8 characters need at most 6 of the 9 allocated.
    std::vector<uint8_t> out(length / 4 * 3 + 3);
    int total = 0;
    int n = 0;
    EVP_DecodeInit(ctx);
    // EVP_DecodeUpdate returns -1 for invalid input and 0 or 1 otherwise, so only a negative
    // result counts as failure.
    bool ok = EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text),
                               static_cast<int>(length)) >= 0;
    total = n;
    if (ok) {
        // Any result other than 1 from the final step makes the whole decode return nothing.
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
    // The cap lets length fit RAND_bytes' int parameter; length 0 with an alphabet gives an empty
    // string without drawing any bytes.
    if (!alphabet || alphabet_size == 0 || length > INT_MAX) {
        return {};
    }
    std::vector<unsigned char> bytes(length);
    if (length > 0 && RAND_bytes(bytes.data(), static_cast<int>(length)) != 1) {
        return {};
    }
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        // For 16 or 64 characters the modulo spreads the 256 byte values evenly; byte 200 picks
        // kHex[200 % 16], which is '8'.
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

namespace {

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            // Eight shifts of the entry, XORing in the constant each time the bit shifted out is
            // 1.
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t length) {
    // The value starts with all bits set and is inverted at the end, so a null or empty input
    // gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; data && i < length; ++i) {
        // Each byte is folded into the low byte of the running value through one table lookup.
        crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast to unsigned char keeps tolower defined for bytes above 127.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

namespace {

template <typename T>
T Distance(T a, T b) {
    if (a > b) {
        return static_cast<T>(a - b);
    }
    if (a < b) {
        // The wrapped case: for uint16_t, a = 5 and b = 65530 give 5 - 65530 - 1, which is 10
        // modulo 65536, while a = 10 and b = 3 give 7.
        return static_cast<T>(a - b - 1);
    }
    return 0;
}

}  // namespace

uint16_t GetSeqDistance(uint16_t a, uint16_t b) {
    return Distance<uint16_t>(a, b);
}

uint32_t GetU32Distance(uint32_t a, uint32_t b) {
    return Distance<uint32_t>(a, b);
}

uint64_t GetU64Distance(uint64_t a, uint64_t b) {
    return Distance<uint64_t>(a, b);
}

uint16_t GetSockAddrPort(const sockaddr* addr) {
    if (!addr) {
        return 0;
    }
    if (addr->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    }
    if (addr->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    }
    return 0;
}

int SockAddrToString(const sockaddr* addr, char* buffer, size_t size) {
    // Buffers under 40 bytes are rejected before the family is looked at.
    if (!addr || !buffer || size < 40) {
        return -1;
    }
    const void* raw = nullptr;
    if (addr->sa_family == AF_INET) {
        raw = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    } else if (addr->sa_family == AF_INET6) {
        raw = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    } else {
        return -1;
    }
    // inet_ntop fails when the text does not fit in cap bytes, and that gives -1.
    socklen_t cap = size > INT_MAX ? INT_MAX : static_cast<socklen_t>(size);
    return inet_ntop(addr->sa_family, raw, buffer, cap) ? 0 : -1;
}

int FillSockAddr(const char* ip, uint16_t port_network_order, int family, sockaddr_storage* out) {
    if (!ip || !out) {
        return -1;
    }
    // Zeroing first leaves every field not set below at zero.
    std::memset(out, 0, sizeof(*out));
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(out);
        v4->sin_family = AF_INET;
        // The port is stored without conversion, so the caller must already pass network byte
        // order.
        v4->sin_port = port_network_order;
        return inet_pton(AF_INET, ip, &v4->sin_addr) == 1 ? 0 : -1;
    }
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port_network_order;
        return inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1 ? 0 : -1;
    }
    return -1;
}

}  // namespace rtcpeer
