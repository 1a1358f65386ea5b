// bx (paths, files, allocator, matrices) and bimg (picture decoding), which
// need no graphics context.
#include <bimg/decode.h>
#include <bx/allocator.h>
#include <bx/file.h>
#include <bx/math.h>
#include <gtest/gtest.h>
#include <peers/files.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image_fixtures.h"

namespace {

// A backslash becomes a slash and runs of slashes shrink to one. A path counts as absolute with a
// leading slash or a drive letter followed by a slash. "C:b.png" has no slash after the colon, so
// it stays relative. The empty path stays empty.
TEST(FilePath, NormalisesSlashesAndTellsAbsolutePaths) {
    struct Case {
        const char* in;
        const char* out;
        bool absolute;
    } cases[] = {
        {"a/b.png", "a/b.png", false},
        {"a\\b\\c.png", "a/b/c.png", false},
        {"res//a///b.png", "res/a/b.png", false},
        {"/x/b.png", "/x/b.png", true},
        {"C:/b.png", "C:/b.png", true},
        {"C:\\b.png", "C:/b.png", true},
        {"C:b.png", "C:b.png", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        const bx::FilePath path(c.in);
        EXPECT_STREQ(path.getCPtr(), c.out) << c.in;
        EXPECT_EQ(path.isAbsolute(), c.absolute) << c.in;
    }
    // join puts exactly one separator between "res" and "a/b.png".
    bx::FilePath joined("res");
    joined.join("a/b.png");
    EXPECT_STREQ(joined.getCPtr(), "res/a/b.png");
}

// The first open truncates (append false) and the second appends, so the file must read "hello
// world", 11 bytes. The writer is not closed after the second write. The reader still expects both
// writes once the block has ended.
TEST(FileReaderWriter, WriteAppendReadSeekAndSize) {
    peers::TempDir dir("bgfx-kit");
    const bx::FilePath path(dir.File("data.bin"));
    bx::Error err;
    {
        bx::FileWriter writer;
        ASSERT_TRUE(bx::open(&writer, path, false, &err)) << err.getMessage();
        EXPECT_EQ(bx::write(&writer, "hello ", 6, &err), 6);
        bx::close(&writer);
        ASSERT_TRUE(bx::open(&writer, path, true, &err));
        EXPECT_EQ(bx::write(&writer, "world", 5, &err), 5);
    }
    bx::FileReader reader;
    ASSERT_TRUE(bx::open(&reader, path, &err));
    // A second open on a reader that is already open fails with AlreadyOpen and leaves the first
    // open usable. err.reset clears that code so the isOk check after the next read means
    // something.
    EXPECT_FALSE(bx::open(&reader, path, &err)) << "already open";
    EXPECT_EQ(err.get(), bx::kErrorReaderWriterAlreadyOpen);
    err.reset();
    EXPECT_EQ(bx::seek(&reader, 2, bx::Whence::Begin), 2);
    // getSize must not move the position: after the seek to 2, reading 4 bytes gives "llo ".
    EXPECT_EQ(bx::getSize(&reader), 11) << "the length";
    char buf[16] = {};
    EXPECT_EQ(bx::read(&reader, buf, 4, &err), 4) << "position kept by getSize";
    EXPECT_STREQ(buf, "llo ");
    EXPECT_TRUE(err.isOk());
    // From position 6 only "world" is left, so asking for 16 bytes returns 5 and sets Eof.
    EXPECT_EQ(bx::read(&reader, buf, 16, &err), 5);
    EXPECT_EQ(err.get(), bx::kErrorReaderWriterEof);
    bx::close(&reader);
}

// A missing path and a folder both report Open. After the failures the reader is still closed, so
// a read returns 0 with NotOpen. open must also accept a null error pointer.
TEST(FileReaderWriter, OpenFailuresAreReported) {
    bx::FileReader reader;
    bx::Error err;
    EXPECT_FALSE(reader.open("/nonexistent/x.png", &err));
    EXPECT_EQ(err.get(), bx::kErrorReaderWriterOpen);
    bx::Error dirErr;
    EXPECT_FALSE(reader.open("/tmp", &dirErr)) << "a folder is not a file";
    EXPECT_EQ(dirErr.get(), bx::kErrorReaderWriterOpen);
    bx::Error readErr;
    char c;
    EXPECT_EQ(reader.read(&c, 1, &readErr), 0);
    EXPECT_EQ(readErr.get(), bx::kErrorReaderWriterNotOpen);
    EXPECT_FALSE(reader.open("/nonexistent/x.png", nullptr)) << "no error object";
}

// An align of 0 asks for the default alignment, so no modulus is checked for it. For each
// alignment, the realloc to 5000 bytes must keep the first 100 bytes. free gets the same alignment
// that alloc used.
TEST(DefaultAllocator, AlignsAndKeepsContentsOnRealloc) {
    bx::DefaultAllocator allocator;
    for (size_t align : {size_t(0), size_t(16), size_t(64), size_t(4096)}) {
        auto* p = static_cast<uint8_t*>(bx::alloc(&allocator, 100, align));
        ASSERT_NE(p, nullptr);
        if (align > 0) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
        }
        for (int i = 0; i < 100; ++i) {
            p[i] = uint8_t(i);
        }
        p = static_cast<uint8_t*>(bx::realloc(&allocator, p, 5000, align));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(p[i], i) << "align " << align;
        }
        bx::free(&allocator, p, align);
    }
    // 24 is not a power of two, so the allocation must return null instead of a block.
    EXPECT_EQ(bx::alloc(&allocator, 10, 24), nullptr) << "alignment not a power of two";
}

// For near 0 and far 1000, m0 is 2/(right-left), so 1, or -1 when mirrored. m10 is 1/(far-near) =
// 0.001, or 2/1000 = 0.002 when homogeneous. m14 is -near/(far-near) = 0, or
// -(far+near)/(far-near) = -1 when homogeneous.
TEST(MtxOrtho, MatchesTheInputStagesProjection) {
    // left -1 / right 1 (or mirrored), bottom -1, top 1, near 0, far 1000.
    struct Case {
        float left, right;
        bool homogeneous;
        float m0, m10, m14;
    } cases[] = {
        {-1, 1, false, 1, 0.001f, 0},
        {1, -1, false, -1, 0.001f, 0},
        {-1, 1, true, 1, 0.002f, -1},
    };
    for (const Case& c : cases) {
        float m[16];
        bx::mtxOrtho(m, c.left, c.right, -1, 1, 0, 1000, 0, c.homogeneous);
        EXPECT_FLOAT_EQ(m[0], c.m0);
        EXPECT_FLOAT_EQ(m[5], 1);
        EXPECT_FLOAT_EQ(m[10], c.m10);
        EXPECT_FLOAT_EQ(m[12], 0);
        EXPECT_FLOAT_EQ(m[13], 0);
        EXPECT_FLOAT_EQ(m[14], c.m14);
        EXPECT_FLOAT_EQ(m[15], 1);
        for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 11}) {
            EXPECT_EQ(m[i], 0.0f) << i;
        }
    }
    float m[16];
    // Pixel space with y pointing down. m[5] = 2/(top-bottom) = 2/(0-720). m[12] =
    // (left+right)/(left-right) plus the 0.5 offset = -1 + 0.5. m[13] = (top+bottom)/(bottom-top)
    // = 720/720. Right-handed makes m[10] = -1/(far-near) = -1.
    bx::mtxOrtho(m, 0, 1280, 720, 0, 0, 1, 0.5f, false, bx::Handness::Right);
    EXPECT_FLOAT_EQ(m[0], 2.0f / 1280);
    EXPECT_FLOAT_EQ(m[5], -2.0f / 720);
    EXPECT_FLOAT_EQ(m[10], -1.0f);
    EXPECT_FLOAT_EQ(m[12], -0.5f);
    EXPECT_FLOAT_EQ(m[13], 1.0f);
}

// The parameterised fixture: each instance gets one Fixture from image_fixtures::all().
class Decode : public ::testing::TestWithParam<image_fixtures::Fixture> {};

TEST_P(Decode, GivesWhatAnIndependentDecoderGives) {
    const image_fixtures::Fixture& f = GetParam();
    const std::vector<uint8_t> file = image_fixtures::load(f.file);
    const std::vector<uint8_t> expected = image_fixtures::load(f.expected);
    ASSERT_FALSE(file.empty());
    // Every fixture is 7 x 5 pixels at 4 bytes, so 140 bytes of reference RGBA.
    ASSERT_EQ(expected.size(), 7u * 5 * 4);
    bx::DefaultAllocator allocator;
    for (bimg::TextureFormat::Enum format :
         {bimg::TextureFormat::RGBA8, bimg::TextureFormat::BGRA8, bimg::TextureFormat::Count}) {
        bx::Error err;
        const std::unique_ptr<bimg::ImageContainer, void (*)(bimg::ImageContainer*)> image(
            bimg::imageParse(&allocator, file.data(), uint32_t(file.size()), format, &err),
            bimg::imageFree);
        ASSERT_NE(image, nullptr) << f.file << ": " << err.getMessage();
        EXPECT_TRUE(err.isOk());
        EXPECT_EQ(image->m_width, 7u);
        EXPECT_EQ(image->m_height, 5u);
        EXPECT_EQ(image->m_depth, 1u);
        EXPECT_EQ(image->m_numMips, 1);
        EXPECT_EQ(image->m_size, expected.size());
        const bool bgra = format == bimg::TextureFormat::BGRA8;
        EXPECT_EQ(image->m_format, bgra ? bimg::TextureFormat::BGRA8 : bimg::TextureFormat::RGBA8);
        const auto* got = static_cast<const uint8_t*>(image->m_data);
        for (size_t i = 0; i < expected.size(); ++i) {
            // For BGRA output, byte i is compared with the reference byte that has the same
            // channel. Red and blue swap; green and alpha stay. So i = 4 maps to 6, i = 5 to 5, i
            // = 6 to 4 and i = 7 to 7. Each difference must stay within the fixture's tolerance.
            const size_t want = bgra ? (i & ~size_t(3)) + (i % 4 == 3 ? 3 : 2 - i % 4) : i;
            ASSERT_LE(std::abs(int(got[i]) - int(expected[want])), f.tolerance)
                << f.file << " byte " << i;
        }
    }
}

// gtest names may hold only letters, digits and underscores, so "palette4_trns.png" becomes
// "palette4_trns_png".
INSTANTIATE_TEST_SUITE_P(Fixtures, Decode, ::testing::ValuesIn(image_fixtures::all()),
                         [](const ::testing::TestParamInfo<image_fixtures::Fixture>& param_info) {
                             std::string name = param_info.param.file;
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return name;
                         });

// Writes width and height big-endian into the IHDR chunk. It then recomputes the chunk's CRC over
// the 4 type bytes and 13 data bytes, 17 bytes starting at 12, so the CRC lands at 12 + 17 = 29.
// The copy is taken by value, and its first 33 bytes must hold the signature and IHDR.
std::vector<uint8_t> withPngSize(std::vector<uint8_t> png, uint32_t w, uint32_t h) {
    // IHDR: length at 8, type at 12, width at 16, height at 20, CRC at 29.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = uint8_t(w >> (24 - 8 * i));
        png[20 + i] = uint8_t(h >> (24 - 8 * i));
    }
    const uint32_t crc = uint32_t(crc32(0, &png[12], 17));
    for (int i = 0; i < 4; ++i) {
        png[29 + i] = uint8_t(crc >> (24 - 8 * i));
    }
    return png;
}

TEST(DecodeErrors, DamagedOrForeignDataIsRefusedWithAMessage) {
    bx::DefaultAllocator allocator;
    const std::vector<uint8_t> png = image_fixtures::load("rgba.png");
    const std::vector<uint8_t> jpg = image_fixtures::load("yuv444.jpg");
    std::vector<uint8_t> badCrc = png;
    // The flipped byte lies past IHDR, which ends at 33, so the header stays valid and the later
    // damage is what gets refused.
    badCrc[40] ^= 0x55;  // inside IDAT
    // PNG headers (with their checksums mended) that claim 20000 x 5, and
    // 16000 x 16000 in a few hundred bytes.
    const std::vector<uint8_t> wide = withPngSize(png, 20000, 5);
    const std::vector<uint8_t> huge = withPngSize(png, 16000, 16000);
    // A JPEG frame header (SOF0: FF C0, length, precision, height, width)
    // that claims 9000 x 9000, more pixels than accepted.
    std::vector<uint8_t> bigJpeg = jpg;
    // After FF C0 come the length at i+2, the precision at i+4, the height at i+5 and the width at
    // i+6. 0x2328 is 9000, so both become 9000. The bound keeps i+8 inside the data. Only the
    // first marker is changed.
    for (size_t i = 0; i + 9 < bigJpeg.size(); ++i) {
        if (bigJpeg[i] == 0xff && bigJpeg[i + 1] == 0xc0) {
            bigJpeg[i + 5] = 0x23;
            bigJpeg[i + 6] = 0x28;
            bigJpeg[i + 7] = 0x23;
            bigJpeg[i + 8] = 0x28;
            break;
        }
    }
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        bimg::TextureFormat::Enum format;
        const char* message;
    } cases[] = {
        {"text", {'h', 'e', 'l', 'l', 'o'}, bimg::TextureFormat::RGBA8, "not a PNG or JPEG"},
        {"truncated png", std::vector<uint8_t>(png.begin(), png.begin() + 60),
         bimg::TextureFormat::RGBA8, "png:"},
        {"damaged png", badCrc, bimg::TextureFormat::RGBA8, "png:"},
        {"png wider than the limit", wide, bimg::TextureFormat::RGBA8, "png:"},
        {"png larger than its data", huge, bimg::TextureFormat::RGBA8, "picture in"},
        {"jpeg above the pixel limit", bigJpeg, bimg::TextureFormat::RGBA8, "unsupported size"},
        {"truncated jpeg", std::vector<uint8_t>(jpg.begin(), jpg.begin() + 100),
         bimg::TextureFormat::RGBA8, "jpeg:"},
        {"unsupported target", png, bimg::TextureFormat::R8, "target format"},
    };
    // Every case must return null, leave an error set, and give a message that contains the
    // expected fragment.
    for (const Case& c : cases) {
        bx::Error err;
        bimg::ImageContainer* image =
            bimg::imageParse(&allocator, c.data.data(), uint32_t(c.data.size()), c.format, &err);
        EXPECT_EQ(image, nullptr) << c.what;
        bimg::imageFree(image);
        EXPECT_FALSE(err.isOk()) << c.what;
        EXPECT_NE(std::string(err.getMessage()).find(c.message), std::string::npos)
            << c.what << ": " << err.getMessage();
    }
    // Null data of size 0 is refused, using the default format and error arguments.
    EXPECT_EQ(bimg::imageParse(&allocator, nullptr, 0), nullptr);
}

// Counts the blocks it hands out, over the default allocator.
class CountingAllocator : public bx::AllocatorI {
public:
    // Counts only fresh allocations: a null pointer with a nonzero size. Frees and resizes go to
    // the base allocator uncounted.
    void* realloc(void* ptr, size_t size, size_t align, const char* file, uint32_t line) override {
        if (ptr == nullptr && size > 0) {
            ++blocks;
        }
        return base.realloc(ptr, size, align, file, line);
    }
    size_t blocks = 0;

private:
    bx::DefaultAllocator base;
};

// blocks must stay 0 for each file. That shows the size limit is applied from the header, before
// any pixel memory is requested.
TEST(DecodeLimits, PicturesAboveTheLargestTextureAreRefusedFromTheirHeaders) {
    // Valid files: 8711 x 4101 (35.7 million pixels) in 125 bytes of
    // arithmetic-coded JPEG and in 4,423 bytes of 1-bit PNG, and a JPEG one
    // column wider than 4096 x 4096.
    for (const char* name : {"huge_arith.jpg", "huge_1bit.png", "over_arith.jpg"}) {
        const std::vector<uint8_t> file = image_fixtures::load(name);
        ASSERT_FALSE(file.empty()) << name;
        CountingAllocator allocator;
        bx::Error err;
        bimg::ImageContainer* image = bimg::imageParse(
            &allocator, file.data(), uint32_t(file.size()), bimg::TextureFormat::RGBA8, &err);
        EXPECT_EQ(image, nullptr) << name;
        bimg::imageFree(image);
        EXPECT_NE(std::string(err.getMessage()).find("unsupported size"), std::string::npos)
            << name << ": " << err.getMessage();
        EXPECT_EQ(allocator.blocks, 0u) << name << ": the picture's memory was taken";
    }

    // The largest texture's worth of pixels decodes: a uniform grey.
    const std::vector<uint8_t> file = image_fixtures::load("limit_arith.jpg");
    bx::DefaultAllocator allocator;
    bx::Error err;
    const std::unique_ptr<bimg::ImageContainer, void (*)(bimg::ImageContainer*)> image(
        bimg::imageParse(&allocator, file.data(), uint32_t(file.size()), bimg::TextureFormat::RGBA8,
                         &err),
        bimg::imageFree);
    ASSERT_NE(image, nullptr) << err.getMessage();
    EXPECT_EQ(image->m_width, 4096u);
    EXPECT_EQ(image->m_height, 4096u);
    // 4096 x 4096 = 16,777,216 pixels, exactly the limit, so a picture at the limit must still
    // decode.
    EXPECT_EQ(uint64_t(image->m_width) * image->m_height, bimg::kMaxImagePixels);
    const auto* px = static_cast<const uint8_t*>(image->m_data);
    EXPECT_NEAR(px[0], 128, 1);
    EXPECT_EQ(px[0], px[1]);
    EXPECT_EQ(px[0], px[2]);
    EXPECT_EQ(px[3], 255);
    size_t differing = 0;
    // Starts at the second pixel and compares each 4-byte pixel with the first one.
    for (uint32_t i = 4; i < image->m_size; i += 4) {
        differing += std::memcmp(px, px + i, 4) != 0;
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
