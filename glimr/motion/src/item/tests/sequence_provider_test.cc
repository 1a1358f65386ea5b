// Sequence frames on the job system, on the recording back end: eager and
// lazy loading, failed and odd-sized frames, uploads only when the frame
// changes, release and reload. Also under ThreadSanitizer.
#include <gtest/gtest.h>
#include <peers/files.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "GlimrTestSupport.h"
#include "MotionTemplates.h"
#include "SequenceStickerProvider.h"

namespace {

using motion::SequenceStickerProvider;

class SequenceFrames : public engine_test::EngineTest {
protected:
    // The Noop renderer is the recording back end, whose logged calls countCalls reads.
    void SetUp() override { start(bgfx::RendererType::Noop); }
    void TearDown() override {
        // Each test must leave no decode job behind, so release has to wait for the jobs it
        // started.
        EXPECT_EQ(motion::getJobSystem().liveJobs(), 0u);
        engine_test::EngineTest::TearDown();
    }

    // A folder with the frames of sequence "ab" made by the generator.
    std::string Frames(const std::vector<std::string>& args) {
        const std::string dir = root_.File("t" + std::to_string(count_++));
        std::vector<std::string> all = {"--params", "{}"};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_TRUE(motion_test::makeTemplate(dir, all));
        return dir + "/ab";
    }
    // Counts the warnings captured since the last log_.clear().
    int Warnings() const { return int(log_.texts(kLogLevelWarning).size()); }

    int count_ = 0;
    glimr_test::LogCapture log_;
};

TEST_F(SequenceFrames, FramePathsHaveNoLeadingZeros) {
    // Paths and cache capacity need no files, so folder "D" need not exist.
    SequenceStickerProvider provider("D", "ab", 20);
    EXPECT_EQ(provider.framePath(12), "D/ab_12.png");
    EXPECT_EQ(provider.framePath(0), "D/ab_0.png");
    // Indices are written in plain decimal, negative ones included.
    EXPECT_EQ(provider.framePath(-3), "D/ab_-3.png");
    // A 20-frame sequence caches 2 decoded frames, and a one-frame sequence caches 1.
    EXPECT_EQ(provider.cacheCapacity(), 2);
    EXPECT_EQ(SequenceStickerProvider("D", "ab", 1).cacheCapacity(), 1);
}

TEST_F(SequenceFrames, EagerModeDecodesEveryFrameInTheBackground) {
    SequenceStickerProvider provider(Frames({"--sequence", "ab:6:16x8"}), "ab", 6);
    EXPECT_FALSE(bgfx::isValid(provider.getTexture(0)));  // not loaded
    // The first load only starts the background decodes and returns false, though isLoaded is
    // already true. The second call returns true and starts nothing more, as jobsStarted of 6
    // shows.
    EXPECT_FALSE(provider.load());
    EXPECT_TRUE(provider.isLoaded());
    EXPECT_TRUE(provider.load());  // nothing more
    // Clears the recorded calls so the counts below cover only getTexture.
    bgfx::recording::clear();
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(bgfx::isValid(provider.getTexture(i))) << i;
    const bgfx::TextureHandle texture = provider.getTexture(5);
    EXPECT_EQ(provider.getTexture(5).idx, texture.idx);  // no upload for the same frame
    // Indices outside 0 to frames - 1 give the invalid handle.
    EXPECT_FALSE(bgfx::isValid(provider.getTexture(6)));
    EXPECT_FALSE(bgfx::isValid(provider.getTexture(-1)));

    const auto counts = provider.counts();
    EXPECT_EQ(counts.jobsStarted, 6);
    EXPECT_EQ(counts.backgroundDecodes, 6);
    EXPECT_EQ(counts.renderThreadDecodes, 0);
    EXPECT_EQ(counts.uploads, 6);
    // One 16x8 texture serves the whole sequence, and each of the six frames is uploaded into it.
    EXPECT_EQ(engine_test::countCalls("createTexture2D(16, 8, 0, 59, "), 1);
    EXPECT_EQ(engine_test::countCalls("updateTexture2D(" + std::to_string(texture.idx) +
                                      ", 0, 0, 0, 0, 16, 8)"),
              6);
    provider.release();
    // release destroys the sequence's texture.
    EXPECT_EQ(bgfx::getStats()->numTextures, 0);
}

TEST_F(SequenceFrames, MissingFrameIsRecordedAndTheOthersWork) {
    for (int64_t lazyValue : {0, 1}) {
        SequenceStickerProvider provider(Frames({"--sequence", "ab:5:8x8", "--missing", "ab:3"}),
                                         "ab", 5);
        provider.lazyLoadValue = lazyValue;
        provider.load();
        // Frame 3 was never generated. Its decode fails, the frame stays invalid on a second
        // request, and isFailed records it.
        EXPECT_FALSE(bgfx::isValid(provider.getTexture(3))) << lazyValue;
        EXPECT_TRUE(provider.isFailed(3)) << lazyValue;
        EXPECT_FALSE(bgfx::isValid(provider.getTexture(3))) << lazyValue;
        for (int i : {0, 1, 2, 4})
            EXPECT_TRUE(bgfx::isValid(provider.getTexture(i))) << lazyValue << " frame " << i;
        provider.release();
        EXPECT_TRUE(provider.isFailed(3)) << "failures outlive release";
    }
}

TEST_F(SequenceFrames, LazyModeFindsEachNextFrameDecodedInTheBackground) {
    SequenceStickerProvider provider(Frames({"--sequence", "ab:5:8x8"}), "ab", 5);
    // In lazy mode, each shown frame's successor is decoded in the background. Stepping in order
    // therefore never decodes on the render thread.
    provider.lazyLoadValue = 200;
    provider.load();
    for (int shown = 0; shown < 12; ++shown)
        EXPECT_TRUE(bgfx::isValid(provider.getTexture(shown % 5))) << shown;
    auto counts = provider.counts();
    EXPECT_EQ(counts.renderThreadDecodes, 0);
    EXPECT_EQ(counts.uploads, 12);

    // A jump past the prefetched frame is decoded on the render thread.
    EXPECT_TRUE(bgfx::isValid(provider.getTexture(3)));
    EXPECT_EQ(provider.counts().renderThreadDecodes, 1);
    provider.release();  // waits for the last prefetch
    // Frame 0 at load, then the frame after each one shown (wrapping).
    EXPECT_EQ(provider.counts().backgroundDecodes, 1 + 12 + 1);
}

TEST_F(SequenceFrames, LazyOneFrameSequenceDoesNoWorkOnRepeatedRequests) {
    // With one frame, the next frame wraps to itself.
    SequenceStickerProvider provider(Frames({"--sequence", "ab:1:8x8"}), "ab", 1);
    provider.lazyLoadValue = 40;
    provider.load();
    const bgfx::TextureHandle texture = provider.getTexture(0);
    ASSERT_TRUE(bgfx::isValid(texture));
    bgfx::recording::clear();
    // Repeats of the only frame start no job, decode nothing and record no render call.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(provider.getTexture(0).idx, texture.idx);
    const auto counts = provider.counts();
    EXPECT_EQ(counts.jobsStarted, 1);
    EXPECT_EQ(counts.backgroundDecodes, 1);
    EXPECT_EQ(counts.uploads, 1);
    EXPECT_TRUE(engine_test::calls().empty());
    provider.release();
}

TEST_F(SequenceFrames, ReleaseThenLoadDecodesAgain) {
    SequenceStickerProvider provider(Frames({"--sequence", "ab:4:8x8"}), "ab", 4);
    provider.load();
    EXPECT_TRUE(bgfx::isValid(provider.getTexture(1)));
    provider.release();
    EXPECT_FALSE(provider.isLoaded());
    EXPECT_FALSE(bgfx::isValid(provider.getTexture(1)));
    EXPECT_EQ(bgfx::getStats()->numTextures, 0);
    provider.load();
    EXPECT_TRUE(bgfx::isValid(provider.getTexture(1)));
    // Two loads of four frames each give 8 background decodes.
    EXPECT_EQ(provider.counts().backgroundDecodes, 8);
    // Released while the frames are still being decoded.
    provider.release();
    // Loading and releasing while decodes are still running must still end with no texture and no
    // live job.
    provider.load();
    provider.release();
    EXPECT_EQ(bgfx::getStats()->numTextures, 0);
}

TEST_F(SequenceFrames, FrameOfAnotherSizeIsRefusedWithOneWarning) {
    for (int64_t lazyValue : {0, 1}) {
        log_.clear();
        // The first frame sets the size at 16x16. Frame 2 is made smaller and frame 3 wider, and
        // both must be refused.
        SequenceStickerProvider provider(
            Frames({"--sequence", "ab:4:16x16", "--resize", "ab:2:8x8", "--resize", "ab:3:32x16"}),
            "ab", 4);
        provider.lazyLoadValue = lazyValue;
        provider.load();
        EXPECT_TRUE(bgfx::isValid(provider.getTexture(0))) << lazyValue;
        EXPECT_TRUE(bgfx::isValid(provider.getTexture(1))) << lazyValue;
        // Cleared so the checks below can show that refused frames upload nothing.
        bgfx::recording::clear();
        EXPECT_FALSE(bgfx::isValid(provider.getTexture(2))) << lazyValue;  // smaller
        EXPECT_FALSE(bgfx::isValid(provider.getTexture(3))) << lazyValue;  // larger
        EXPECT_FALSE(bgfx::isValid(provider.getTexture(2))) << lazyValue;
        EXPECT_EQ(engine_test::countCalls("updateTexture2D("), 0) << lazyValue;
        EXPECT_TRUE(provider.isFailed(2));
        // One warning per refused frame, even though frame 2 was requested twice.
        EXPECT_EQ(Warnings(), 2) << lazyValue;
        // Refused frames leave the earlier frames usable.
        EXPECT_TRUE(bgfx::isValid(provider.getTexture(0))) << lazyValue;
        provider.release();
    }
}

TEST_F(SequenceFrames, UnloadableSequences) {
    // A frame count of 0 cannot load: load returns false and starts no job.
    SequenceStickerProvider none(Frames({"--sequence", "ab:2:8x8"}), "ab", 0);
    EXPECT_FALSE(none.load());
    EXPECT_FALSE(bgfx::isValid(none.getTexture(0)));
    EXPECT_EQ(none.counts().jobsStarted, 0);
    // A folder that does not exist gives no texture for any frame and leaves no texture alive.
    SequenceStickerProvider missing(root_.File("nowhere"), "ab", 3);
    missing.lazyLoadValue = 1;
    missing.load();
    EXPECT_FALSE(bgfx::isValid(missing.getTexture(0)));
    EXPECT_FALSE(bgfx::isValid(missing.getTexture(1)));
    EXPECT_EQ(bgfx::getStats()->numTextures, 0);
    // A frame count from a template is bounded.
    SequenceStickerProvider huge(root_.File("nowhere"), "ab", 1 << 30);
    EXPECT_FALSE(bgfx::isValid(huge.getTexture(SequenceStickerProvider::kMaxFrames)));
}

TEST_F(SequenceFrames, CacheKeepsTheMostRecentFrames) {
    const std::string dir = Frames({"--sequence", "ab:1:4x4"});
    auto image = [&] { return motion::decodeFrameFile(dir + "/ab_0.png"); };
    // A capacity of two means a third key evicts the least recently used one.
    motion::FrameLruCache cache(2);
    cache.put(0, image());
    cache.put(1, image());
    // get refreshes recency, so 1 becomes the oldest and is the one put(2) evicts.
    EXPECT_NE(cache.get(0), nullptr);  // 0 is now the most recent
    cache.put(2, image());
    EXPECT_EQ(cache.get(1), nullptr);
    EXPECT_NE(cache.get(0), nullptr);
    EXPECT_NE(cache.get(2), nullptr);
    // Putting null under a key already present replaces its image without adding an entry.
    cache.put(2, nullptr);  // replaced by a failed decode
    EXPECT_EQ(cache.get(2), nullptr);
    EXPECT_EQ(cache.count(), 2);
    EXPECT_NE(cache.get(0), nullptr);
}

// Frames are read and decoded into memory the kernel populated when it was
// made, not page by page on first write: eager mode keeps every frame, and
// page faults from many job threads at once made parallel decoding slower
// than one thread. A large block is resident before it is written; small
// ones and a grown block keep their bytes; frames decode into it.
TEST_F(SequenceFrames, FrameMemoryIsPresentBeforeItIsWritten) {
    // The allocator the frame decodes use.
    bx::AllocatorI* frames = motion::frameAllocator();
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Both a 1 MiB block and a 256 KiB block must be resident right after allocation.
    for (size_t size : {size_t(1) << 20, size_t(256) << 10}) {
        auto* block = static_cast<uint8_t*>(bx::alloc(frames, size, 16));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        // mincore needs a page-aligned start, so the range begins at the page that holds the
        // block.
        uint8_t* first = block - (reinterpret_cast<uintptr_t>(block) % page);
        // One byte per page, plus one slot for a block that straddles an extra page.
        std::vector<unsigned char> resident((size + page - 1) / page + 1);
        ASSERT_EQ(mincore(first, size_t(block + size - first), resident.data()), 0);
        size_t absent = 0;
        for (size_t i = 0; i < size_t((block + size - first + page - 1) / page); ++i)
            absent += (resident[i] & 1) == 0;
        EXPECT_EQ(absent, 0u) << size << " bytes";
        bx::free(frames, block, 16);
    }
    auto* small = static_cast<uint8_t*>(bx::alloc(frames, 100, 16));
    ASSERT_NE(small, nullptr);
    memset(small, 0x5A, 100);
    // Growing a 100-byte block to 400 KiB must keep its first 100 bytes.
    auto* grown = static_cast<uint8_t*>(bx::realloc(frames, small, 400 << 10, 16));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown[0], 0x5A);
    EXPECT_EQ(grown[99], 0x5A);
    bx::free(frames, grown, 16);

    // Worked: a 512x512 frame decodes to 512 * 512 * 4 = 1048576 bytes of RGBA.
    const std::string dir = Frames({"--noise", "--sequence", "ab:1:512x512"});
    motion::DecodedImage image = motion::decodeFrameFile(dir + "/ab_0.png");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->m_width, 512u);
    EXPECT_EQ(image->m_size, 512u * 512u * 4u);
}

}  // namespace
