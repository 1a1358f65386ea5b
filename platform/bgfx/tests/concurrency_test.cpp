// Worker threads read and decode pictures at the same time, each with a
// reader of its own and one shared allocator (as background loaders do).
#include <bimg/decode.h>
#include <bx/allocator.h>
#include <bx/file.h>
#include <gtest/gtest.h>

#include <thread>

#include "image_fixtures.h"

namespace {

// Reads a fixture file and decodes it to BGRA8, returning the pixel bytes. An empty vector means
// the file would not open or would not parse, and the test treats that as a failure. The encoded
// bytes and the decoded container both come from the allocator passed in, so every call makes
// several allocations and frees on the shared allocator.
std::vector<uint8_t> readAndDecode(bx::AllocatorI* allocator, const std::string& name) {
    bx::FileReader reader;
    bx::Error err;
    const std::string path = std::string(BGFX_TEST_IMAGES) + "/" + name;
    if (!bx::open(&reader, path.c_str(), &err)) {
        return {};
    }
    const int64_t size = bx::getSize(&reader);
    void* data = bx::alloc(allocator, size_t(size));
    bx::read(&reader, data, int32_t(size), &err);
    bx::close(&reader);
    bimg::ImageContainer* image =
        bimg::imageParse(allocator, data, uint32_t(size), bimg::TextureFormat::BGRA8, &err);
    // The encoded bytes are not needed once imageParse has returned, so they go back to the
    // allocator before the pixels are read.
    bx::free(allocator, data);
    if (image == nullptr) {
        return {};
    }
    const auto* pixels = static_cast<const uint8_t*>(image->m_data);
    std::vector<uint8_t> out(pixels, pixels + image->m_size);
    bimg::imageFree(image);
    return out;
}

// Reference pixels are decoded on this thread first, and each must be non-empty. Then four threads
// decode every fixture 20 times each, and every result must match its reference byte for byte.
TEST(Concurrency, ThreadsDecodeWithTheSharedAllocator) {
    bx::DefaultAllocator allocator;
    const std::vector<image_fixtures::Fixture> fixtures = image_fixtures::all();
    std::vector<std::vector<uint8_t>> reference;
    for (const auto& f : fixtures) {
        reference.push_back(readAndDecode(&allocator, f.file));
        ASSERT_FALSE(reference.back().empty()) << f.file;
    }
    // One counter per thread, each written only by its own thread. They are read only after every
    // join.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (size_t i = 0; i < fixtures.size(); ++i) {
                    // Each thread starts at a different fixture. With 11 fixtures, thread 2 goes
                    // 2, 3, …, 10, 0, 1, so threads are usually decoding different files at the
                    // same moment.
                    const size_t k = (i + size_t(t)) % fixtures.size();
                    if (readAndDecode(&allocator, fixtures[k].file) != reference[k]) {
                        ++mismatches[size_t(t)];
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
    }
}

}  // namespace
