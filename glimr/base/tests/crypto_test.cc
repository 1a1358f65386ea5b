// Encrypted resources: DES and triple DES against OpenSSL, "ENCR"
// containers made with openssl enc, ".wmc" files made by an encoder written
// from the format's inverse formulas, and damaged inputs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GlimrTestSupport.h"
#include "ResourceCrypto.h"
#include "WmcTestEncoder.h"

namespace {

using glimr_test::hex;
using glimr_test::pattern;
using glimr_test::wmcEncode;
using peers::TempDir;

// Owned hands the buffers returned by decryptWmc, deriveEncrKey, decryptEncrContainer and
// inflateBuffer to std::free when it leaves scope, so each test releases them even when an ASSERT
// returns early.
struct Freer {
    void operator()(void* p) const { std::free(p); }
};
using Owned = std::unique_ptr<void, Freer>;

// 24 bytes serve every DES variant: callers pass a shorter length to use only the leading 8 or 16
// bytes.
const uint8_t kTestKey[24] = {0x3b, 0x71, 0xa4, 0x0e, 0x95, 0xd2, 0x6c, 0x1f,
                              0xe8, 0x57, 0x2a, 0xc3, 0x81, 0x4d, 0xf6, 0x39,
                              0x0b, 0x9e, 0x62, 0xd7, 0x15, 0xaf, 0x48, 0xc1};

// Gives openssl the 8-byte vector that encrInitVector fills, as hex, so the CBC ciphertexts from
// openssl and from CDES::run start from the same vector and can be compared byte for byte.
std::string iv() {
    uint8_t v[8];
    encrInitVector(v);
    return hex(v, 8);
}

// openssl enc over `data` (a multiple of 8 bytes, no padding).
std::vector<uint8_t> opensslEncrypt(const TempDir& dir, const std::string& cipher,
                                    const uint8_t* key, size_t keyLength,
                                    const std::vector<uint8_t>& data) {
    // openssl enc reads its input from a file, so the data goes through the temporary directory.
    peers::WriteFile(dir.File("plain"), data);
    // -nopad keeps the output the same length as the input, and -K with a hex key makes openssl
    // use these raw bytes as the key rather than derive one from a password.
    std::vector<std::string> args = {"openssl", "enc", "-" + cipher,
                                     "-nopad",  "-K",  hex(key, keyLength)};
    // ECB names such as "des-ede3" contain no "cbc" and take no vector.
    if (cipher.find("cbc") != std::string::npos) {
        args.push_back("-iv");
        args.push_back(iv());
    }
    if (cipher == "des-cbc") {
        // Single DES lives in OpenSSL's legacy provider.
        for (const char* a : {"-provider", "legacy", "-provider", "default"})
            args.push_back(a);
    }
    for (const std::string& a :
         {std::string("-in"), dir.File("plain"), std::string("-out"), dir.File("cipher")})
        args.push_back(a);
    // A nonzero result gives an empty vector; the callers' size checks then fail instead of
    // comparing against stale output.
    if (peers::Run(args, std::chrono::seconds(60), glimr_test::Quiet()) != 0)
        return {};
    return peers::ReadFile(dir.File("cipher"));
}

// The key as the "WK1" text form.
std::string encodeKey(const uint8_t* key, size_t length) {
    // Example: bytes 01 02 03 04 05 06 with length 6 give "WK16k", then 0x04030201 = 67305985 and
    // "k", then 0x0605 = 1541 and "k".
    std::string text = "WK1" + std::to_string(length) + "k";
    for (size_t at = 0; at < length; at += 4) {
        uint32_t word = 0;
        // Each group is read little-endian, and a short last group leaves its missing high bytes
        // zero.
        for (size_t i = 0; i < 4 && at + i < length; ++i)
            word |= uint32_t(key[at + i]) << (8 * i);
        text += std::to_string(word) + "k";
    }
    return text;
}

// Writes most significant byte first, so 1032 becomes 00 00 04 08.
void putBig32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

// A container as the SDK's producer writes it: the first 1024 plain bytes
// enciphered into a head of 1032 bytes, the rest in plain. Without
// `padded`, the head holds the first 1032 plain bytes: the plain length is
// then all that the body can hold.
std::vector<uint8_t> makeContainer(const TempDir& dir, const std::string& cipher,
                                   const uint8_t* key, size_t keyLength,
                                   const std::vector<uint8_t>& plain, bool padded = true) {
    // Worked sizes for 3000 plain bytes: padded gives 12 + 1032 + 1976 = 3020 bytes, unpadded
    // gives 12 + 1032 + 1968 = 3012. Unpadded needs at least 1032 plain bytes for the copy on the
    // next line.
    const size_t covered = padded ? 1024 : 1032;
    std::vector<uint8_t> head(plain.begin(), plain.begin() + covered);
    // Adds the 8 zero bytes only in the padded case; unpadded heads are already 1032 bytes.
    head.resize(1032, 0);
    const std::vector<uint8_t> sealed = opensslEncrypt(dir, cipher, key, keyLength, head);
    // An openssl failure comes back empty, so it also lands here, and the caller's size assertion
    // reports it.
    if (sealed.size() != 1032)
        return {};
    // Layout: tag "ENCR", plain length, head length (both big-endian), the enciphered head, then
    // the plain bytes the head does not cover.
    std::vector<uint8_t> out = {'E', 'N', 'C', 'R'};
    putBig32(out, uint32_t(plain.size()));
    putBig32(out, 1032);
    out.insert(out.end(), sealed.begin(), sealed.end());
    out.insert(out.end(), plain.begin() + covered, plain.end());
    return out;
}

std::vector<uint8_t> zlibCompress(const std::vector<uint8_t>& data) {
    // compressBound gives the worst-case size; compress2 then lowers size to the bytes actually
    // written, which the resize keeps.
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> out(size);
    compress2(out.data(), &size, data.data(), uLong(data.size()), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

// size starts at -1 so a call that never sets it is visible; ok reports only whether decryptWmc
// returned a buffer, which is copied out and then freed by Owned.
std::vector<uint8_t> wmcDecode(const std::vector<uint8_t>& file, bool* ok) {
    int size = -1;
    Owned plain(decryptWmc(file.data(), int(file.size()), wmcKey(), &size));
    *ok = plain != nullptr;
    if (!*ok)
        return {};
    const auto* bytes = static_cast<const uint8_t*>(plain.get());
    return std::vector<uint8_t>(bytes, bytes + size);
}

// ---- tests -------------------------------------------------------------------------------

TEST(Des, PublishedSingleBlockVector) {
    const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    const uint8_t plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const uint8_t cipher[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
    uint8_t out[8];
    // The first flag selects decryption and the second CBC; this single block is run in ECB in
    // both directions.
    ASSERT_TRUE(CDES::run(false, false, plain, out, 8, key, 8));
    EXPECT_EQ(hex(out, 8), hex(cipher, 8));
    ASSERT_TRUE(CDES::run(true, false, cipher, out, 8, key, 8));
    EXPECT_EQ(hex(out, 8), hex(plain, 8));
}

TEST(Des, AgreesWithOpenSslForEveryKeyLengthAndMode) {
    struct Case {
        const char* cipher;
        uint32_t keyLength;
        bool cbc;
    } cases[] = {
        {"des-cbc", 8, true},      {"des-cbc", 15, true},      {"des-ede-cbc", 16, true},
        {"des-ede-cbc", 23, true}, {"des-ede3-cbc", 24, true}, {"des-ede3-cbc", 32, true},
        {"des-ede3", 24, false},   {"des-ede", 16, false},
    };
    TempDir dir;
    // 1032 bytes are 129 whole blocks, as -nopad requires.
    const std::vector<uint8_t> data = pattern(1032, 7);
    for (const Case& c : cases) {
        // OpenSSL takes exactly the bytes each cipher uses.
        const size_t used = c.keyLength >= 24 ? 24 : c.keyLength >= 16 ? 16 : 8;
        const std::vector<uint8_t> sealed = opensslEncrypt(dir, c.cipher, kTestKey, used, data);
        ASSERT_EQ(sealed.size(), data.size()) << c.cipher;
        // The output has 8 bytes more than the data; only the first data.size() bytes are
        // compared.
        std::vector<uint8_t> out(data.size() + 8);
        ASSERT_TRUE(CDES::run(false, c.cbc, data.data(), out.data(), uint32_t(data.size()),
                              kTestKey, c.keyLength));
        EXPECT_EQ(hex(out.data(), data.size()), hex(sealed.data(), sealed.size()))
            << c.cipher << " key " << c.keyLength;
        ASSERT_TRUE(CDES::run(true, c.cbc, sealed.data(), out.data(), uint32_t(sealed.size()),
                              kTestKey, c.keyLength));
        EXPECT_EQ(hex(out.data(), data.size()), hex(data.data(), data.size()))
            << c.cipher << " key " << c.keyLength;
    }
}

TEST(Des, PadsShortInputAndRefusesBadArguments) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    uint8_t sealed[16] = {0}, opened[16] = {0};
    // Five bytes are sealed into one block, and the whole 8-byte block is then opened.
    ASSERT_TRUE(CDES::run(false, true, data, sealed, 5, kTestKey, 24));
    ASSERT_TRUE(CDES::run(true, true, sealed, opened, 8, kTestKey, 24));
    // The three filler bytes each hold 3, the number of bytes added.
    const uint8_t padded[8] = {1, 2, 3, 4, 5, 3, 3, 3};
    EXPECT_EQ(hex(opened, 8), hex(padded, 8));

    // Null input, null output, zero length, null key and a 7-byte key, shorter than one DES key,
    // are each refused.
    EXPECT_FALSE(CDES::run(false, true, nullptr, sealed, 8, kTestKey, 24));
    EXPECT_FALSE(CDES::run(false, true, data, nullptr, 8, kTestKey, 24));
    EXPECT_FALSE(CDES::run(false, true, data, sealed, 0, kTestKey, 24));
    EXPECT_FALSE(CDES::run(false, true, data, sealed, 8, nullptr, 24));
    EXPECT_FALSE(CDES::run(false, true, data, sealed, 8, kTestKey, 7));
}

TEST(EncrKey, TextFormsGiveTheirKeysAndOthersNone) {
    // 0x04030201 = 67305985, 0x00000605 = 1541 (the last group of a 6-byte key).
    struct Case {
        const char* text;
        const char* key;  // null: no key
    } cases[] = {
        {"WK16k67305985k1541k", "\x01\x02\x03\x04\x05\x06"},
        // Second form: the marker's position in "gkmpsv" is subtracted.
        {"WK26s67305988p1546v", "\x01\x02\x03\x04\x05\x06"},
        {"WK24g67305985g", "\x01\x02\x03\x04"},
        {"WK36k67305985k1541k", nullptr},    // unknown tag
        {"WK", nullptr},                     // too short
        {"WK16k67305985k", nullptr},         // a group missing
        {"WK16k67305985k1541k7k", nullptr},  // a group too many
        {"WK16k67305985x1541k", nullptr},    // wrong marker for the first form
        {"WK16k67305985k1541", nullptr},     // unterminated number
        {"WK10k", nullptr},                  // empty key
        {"WK165k1k", nullptr},               // longer than any key
        {"WK14k11111111111111111111111111111111111111111111111111k", nullptr},  // 50 digits
    };
    // Second-form worked numbers: 67305988 ends with "p" (position 3 in "gkmpsv") and gives
    // 67305985; 1546 ends with "v" (position 5) and gives 1541, so both forms yield the same six
    // bytes.
    for (const Case& c : cases) {
        Owned key(deriveEncrKey(c.text));
        if (c.key == nullptr) {
            EXPECT_EQ(key, nullptr) << c.text;
        } else {
            ASSERT_NE(key, nullptr) << c.text;
            // STREQ compares up to the first zero byte, which these keys do not contain.
            EXPECT_STREQ(static_cast<const char*>(key.get()), c.key) << c.text;
        }
    }
    // The built-in setting decodes to a triple-DES key.
    Owned builtIn(deriveEncrKey(encrKeyText().c_str()));
    ASSERT_NE(builtIn, nullptr);
    // A length of 24 from strlen shows that the built-in text decodes to 24 bytes and that none of
    // them is zero.
    EXPECT_EQ(std::strlen(static_cast<const char*>(builtIn.get())), 24u);
}

TEST(EncrContainer, ContainersMadeWithOpenSslDecrypt) {
    struct Case {
        const char* cipher;
        size_t keyLength;
        size_t plainLength;
        bool padded;
    } cases[] = {
        {"des-ede3-cbc", 24, 3000, true},
        {"des-ede3-cbc", 24, 1024, true},
        {"des-ede-cbc", 16, 5000, true},
        {"des-cbc", 8, 2048, true},
        // the largest plain length a body of its size can hold
        {"des-ede3-cbc", 24, 3000, false},
        {"des-ede3-cbc", 24, 1032, false},
    };
    TempDir dir;
    // The key text is a global setting, so it is restored at the end of the loop for the tests
    // that follow.
    const std::string saved = encrKeyText();
    for (const Case& c : cases) {
        // The setting is made from the same leading bytes that openssl was given, so the container
        // decrypts with the key that sealed it.
        setEncrKeyText(encodeKey(kTestKey, c.keyLength));
        const std::vector<uint8_t> plain = pattern(c.plainLength, uint32_t(c.plainLength));
        std::vector<uint8_t> file =
            makeContainer(dir, c.cipher, kTestKey, c.keyLength, plain, c.padded);
        // Padded containers add 20 bytes (12 of header and 8 of zero filler in the head); unpadded
        // ones add only the header.
        ASSERT_EQ(file.size(), c.plainLength + (c.padded ? 20 : 12)) << c.cipher;
        uint32_t size = 0;
        Owned opened(decryptEncrContainer(file.data(), uint32_t(file.size()), &size));
        ASSERT_NE(opened, nullptr) << c.cipher;
        // A real container opens into a new buffer that Owned may free, unlike the plain input at
        // the start of the next test, which comes back as the caller's own pointer.
        ASSERT_NE(opened.get(), static_cast<void*>(file.data()));
        ASSERT_EQ(size, c.plainLength);
        EXPECT_EQ(std::memcmp(opened.get(), plain.data(), plain.size()), 0) << c.cipher;
    }
    // The built-in key and vector open a container made with them.
    setEncrKeyText(saved);
    Owned key(deriveEncrKey(saved.c_str()));
    const std::vector<uint8_t> plain = pattern(1500, 99);
    std::vector<uint8_t> file =
        makeContainer(dir, "des-ede3-cbc", static_cast<const uint8_t*>(key.get()), 24, plain);
    uint32_t size = 0;
    Owned opened(decryptEncrContainer(file.data(), uint32_t(file.size()), &size));
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(std::memcmp(opened.get(), plain.data(), plain.size()), 0);
}

TEST(EncrContainer, PlainDataPassesAndDamagedContainersFailCleanly) {
    std::vector<uint8_t> plain = pattern(40, 3);
    uint32_t size = 0;
    // Plain input comes back as the same pointer with its own length, so it is not wrapped in
    // Owned.
    EXPECT_EQ(decryptEncrContainer(plain.data(), 40, &size), plain.data());
    EXPECT_EQ(size, 40u);
    // Eleven bytes are fewer than the 12-byte header; the call gives null.
    EXPECT_EQ(decryptEncrContainer(plain.data(), 11, &size), nullptr);
    EXPECT_EQ(decryptEncrContainer(nullptr, 40, &size), nullptr);

    struct Case {
        const char* what;
        uint32_t n;
        uint32_t h;
        uint32_t bodyBytes;  // bytes after the 12-byte header
    } cases[] = {
        {"head of 0", 100, 0, 100},
        {"head not a multiple of 8", 2000, 1030, 2000},
        {"head past the data", 2000, 4096, 2000},
        {"head beyond the plain length", 16, 32, 32},
        {"tail longer than the plain length", 100, 8, 200},
        {"plain length beyond the limit", 0xFFFFFFF0u, 8, 16},
        // 1,120 bytes that would open as 256 MiB of zeros
        {"plain length far beyond the body", kMaxEncrPlainSize, 1032, 1108},
        {"plain length one byte beyond the body", 1109, 1032, 1108},
    };
    // Logs are captured only from here, so the three calls above do not count toward the total
    // checked at the end.
    glimr_test::LogCapture log;
    for (const Case& c : cases) {
        std::vector<uint8_t> file = {'E', 'N', 'C', 'R'};
        putBig32(file, c.n);
        putBig32(file, c.h);
        // Worked bounds for the last two cases: a body of 1108 bytes is a 1032-byte head plus 76
        // plain bytes, so it holds at most 1032 + 76 = 1108 plain bytes, and 1109 is one byte too
        // many.
        const std::vector<uint8_t> body = pattern(c.bodyBytes, c.bodyBytes);
        file.insert(file.end(), body.begin(), body.end());
        uint32_t out = 12345;
        EXPECT_EQ(decryptEncrContainer(file.data(), uint32_t(file.size()), &out), nullptr)
            << c.what;
    }
    // Each damaged container must log exactly one error, eight in all.
    EXPECT_EQ(log.texts(kLogLevelError).size(), std::size(cases));
}

TEST(Wmc, RoundTripsWithAndWithoutZlib) {
    struct Case {
        size_t bodyLength;
        bool compressed;
    } cases[] = {{1, false},    {3, false},   {6, false},    {64, false},
                 {1000, false}, {5000, true}, {100000, true}};
    for (const Case& c : cases) {
        std::vector<uint8_t> resource = pattern(c.bodyLength, uint32_t(c.bodyLength));
        if (c.compressed) {
            // Compressible text, so that the stream grows the output buffer.
            for (size_t i = 0; i < resource.size(); ++i)
                resource[i] = uint8_t('a' + (i / 7) % 5);
        }
        const std::vector<uint8_t> body = c.compressed ? zlibCompress(resource) : resource;
        if (c.compressed) {
            // 0x78 0x9C is the zlib header for the default level; the decoder is expected to
            // inflate such bodies back to the resource.
            ASSERT_TRUE(body[0] == 0x78 && body[1] == 0x9C);
        }
        const std::vector<uint8_t> file = wmcEncode(body, wmcKey(), uint32_t(c.bodyLength));
        // Every encoded file fills whole 8-byte blocks.
        EXPECT_EQ(file.size() % 8, 0u);
        bool ok = false;
        // Compressed cases are compared with the uncompressed resource, so decoding must also
        // inflate.
        EXPECT_EQ(wmcDecode(file, &ok), resource) << c.bodyLength;
        EXPECT_TRUE(ok) << c.bodyLength;
    }
    // A body of 3 bytes fills 16 bytes (p = 3).
    EXPECT_EQ(wmcEncode({1, 2, 3}, wmcKey(), 1).size(), 16u);
}

TEST(Wmc, DamagedFilesYieldNoData) {
    const std::vector<uint8_t> good = wmcEncode(pattern(50, 1), wmcKey(), 2);
    std::vector<uint8_t> trailer = good;
    // Flips bit 0x40 of the second-to-last byte.
    trailer[trailer.size() - 2] ^= 0x40;  // garbles the last block's trailer bytes
    std::vector<uint8_t> truncatedZlib = zlibCompress(pattern(4000, 5));
    // Half a stream: the header is valid but the data ends early.
    truncatedZlib.resize(truncatedZlib.size() / 2);
    const std::vector<uint8_t> zlibHeadOnly = {0x78, 0x9C, 0x01, 0x02, 0x03};

    struct Case {
        const char* what;
        std::vector<uint8_t> file;
    } cases[] = {
        {"empty body", wmcEncode({}, wmcKey(), 3)},
        {"length not a multiple of 8", std::vector<uint8_t>(good.begin(), good.end() - 3)},
        {"shorter than 16", std::vector<uint8_t>(good.begin(), good.begin() + 8)},
        {"damaged trailer", trailer},
        {"another key", wmcEncode(pattern(50, 1), "another key, not ours", 2)},
        {"truncated zlib body", wmcEncode(truncatedZlib, wmcKey(), 4)},
        {"zlib header only", wmcEncode(zlibHeadOnly, wmcKey(), 5)},
    };
    for (const Case& c : cases) {
        bool ok = true;
        // Only the flag matters here; the returned bytes are discarded.
        wmcDecode(c.file, &ok);
        EXPECT_FALSE(ok) << c.what;
    }
    // A 16-byte file whose head byte says p = 6 carries an empty body.
    std::vector<uint8_t> out(32);
    int length = 32;
    const std::vector<uint8_t> empty = wmcEncode({}, wmcKey(), 6);
    ASSERT_EQ(empty.size(), 16u);
    // teaDecrypt takes the first 16 bytes of the key setting; length passes the output capacity in
    // and the body length out.
    uint8_t key16[16] = {0};
    std::memcpy(key16, wmcKey().data(), 16);
    // Called directly, an empty body returns 0, whereas through wmcDecode the "empty body" case
    // above counts as failure.
    EXPECT_EQ(teaDecrypt(empty.data(), 16, key16, out.data(), &length), 0);
    // The capacity bounds the body.
    length = 10;
    // A capacity of 10 is smaller than the 50-byte body, so the call returns -1.
    EXPECT_EQ(teaDecrypt(good.data(), int(good.size()), key16, out.data(), &length), -1);
}

TEST(Wmc, BodyStartingLikeAnotherZlibLevelIsReturnedUnchanged) {
    const std::vector<uint8_t> body = {0x78, 0x01, 0x10, 0x20, 0x30};
    bool ok = false;
    // A body starting 0x78 0x01 comes back byte for byte; it is not inflated.
    EXPECT_EQ(wmcDecode(wmcEncode(body, wmcKey(), 8), &ok), body);
    EXPECT_TRUE(ok);
}

TEST(Wmc, KeyIsASetting) {
    const std::string saved = wmcKey();
    const std::vector<uint8_t> body = pattern(30, 9);
    setWmcKey("an installation's own key");
    const std::vector<uint8_t> file = wmcEncode(body, wmcKey(), 1);
    bool ok = false;
    EXPECT_EQ(wmcDecode(file, &ok), body);
    // Once the built-in key is restored, the file made under the other key no longer decodes, so
    // the key setting reaches decryptWmc.
    setWmcKey(saved);
    wmcDecode(file, &ok);
    EXPECT_FALSE(ok);
}

TEST(Inflate, BoundsAndFailures) {
    int size = 0;
    // Null input gives null.
    EXPECT_EQ(inflateBuffer(nullptr, 10, &size), nullptr);
    const std::vector<uint8_t> text(60000, 'x');
    const std::vector<uint8_t> packed = zlibCompress(text);
    Owned out(inflateBuffer(packed.data(), int(packed.size()), &size));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(size, int(text.size()));
    const std::vector<uint8_t> junk = pattern(64, 77);
    EXPECT_EQ(inflateBuffer(junk.data(), int(junk.size()), &size), nullptr);
}

TEST(Inflate, StreamsBeyondTheRatioBoundAreRefusedAndRealBodiesInflate) {
    // A resource-like text of 6 MiB (beyond the size any ratio may reach):
    // numbers, as effect documents carry.
    std::string numbers = "[";
    // Multiplying by 2654435761 (mod 2^32) and taking the remainder by 100000 spreads the numbers,
    // so this text compresses only modestly, unlike the runs in the other cases.
    for (uint32_t i = 0; numbers.size() < (6u << 20); ++i)
        numbers += std::to_string(i * 2654435761u % 100000) + "." + std::to_string(i % 97) + ",";
    // Turns the trailing comma into the closing bracket.
    numbers.back() = ']';
    const std::vector<uint8_t> text(numbers.begin(), numbers.end());
    const struct {
        const char* what;
        std::vector<uint8_t> stream;
        size_t inflated;  // 0: refused
    } cases[] = {
        {"6 MiB of numbers", zlibCompress(text), text.size()},
        {"1 MiB of brackets from 1 KiB", glimr_test::deflatedRun('[', 1 << 20), 1 << 20},
        {"8 MiB of zeros from 8 KiB", glimr_test::deflatedRun(0, 8 << 20), 0},
        {"a bomb of 64 MiB of zeros", glimr_test::deflatedRun(0, 64u << 20), 0},
    };
    glimr_test::LogCapture log;
    int refused = 0;
    for (const auto& c : cases) {
        int size = -1;
        Owned out(inflateBuffer(c.stream.data(), int(c.stream.size()), &size));
        EXPECT_EQ(out != nullptr, c.inflated != 0) << c.what;
        if (out) {
            EXPECT_EQ(size_t(size), c.inflated) << c.what;
        }
        // The same stream inside a ".wmc" file.
        bool ok = false;
        wmcDecode(wmcEncode(c.stream, wmcKey(), 3), &ok);
        EXPECT_EQ(ok, c.inflated != 0) << c.what << " in a .wmc file";
        // Each refused stream is tried twice, directly and inside a .wmc file, and each refusal is
        // expected to log one line.
        refused += c.inflated == 0 ? 2 : 0;
    }
    int logged = 0;
    for (const std::string& line : log.texts(kLogLevelError))
        logged += line.find("inflated resource refused") != std::string::npos;
    EXPECT_EQ(logged, refused);
}

}  // namespace
