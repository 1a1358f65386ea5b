#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "bgfx/bgfx.h"
#include "bimg/bimg.h"
#include "bx/allocator.h"
#include "jobsystem/JobSystem.h"

namespace motion {

// The process-wide job system sequence frames decode on: made on first
// use with the default worker count and one adoptable thread, never
// destroyed.
jobsystem::JobSystem& getJobSystem();

// A decoded RGBA8 frame, freed through the image library.
struct ImageFree {
    void operator()(bimg::ImageContainer* image) const;
};
using DecodedImage = std::unique_ptr<bimg::ImageContainer, ImageFree>;

// Where frame files are read into and frames decoded: blocks of 256 KiB
// and more come from the kernel with every page present (one call, no
// fault a page when first written); smaller ones from the heap. Any
// thread.
bx::AllocatorI* frameAllocator();

// Decodes directory/name_<index>.png to RGBA8 with a file reader of its own
// (so it may run on any thread); null when it cannot.
DecodedImage decodeFrameFile(const std::string& path);

// The textures of a template element's frames, by frame index.
class StickerProvider {
public:
    StickerProvider(std::string directoryPath, std::string sequenceName, int32_t frames)
        : directory(std::move(directoryPath)), name(std::move(sequenceName)), frameCount(frames) {}
    virtual ~StickerProvider() = default;
    StickerProvider(const StickerProvider&) = delete;
    StickerProvider& operator=(const StickerProvider&) = delete;

    virtual bool load() = 0;
    virtual void release() = 0;
    // The invalid handle when there is no texture for the frame.
    virtual bgfx::TextureHandle getTexture(int32_t frameIndex) = 0;
    virtual bool isLoaded() const = 0;

    // directory + "/" + name + "_" + index + ".png".
    std::string framePath(int32_t frameIndex) const;

    const std::string directory;
    const std::string name;
    const int32_t frameCount;
};

// A least-recently-used map of decoded frames; every call takes its lock.
class FrameLruCache {
public:
    explicit FrameLruCache(int32_t capacity) : capacity_(capacity) {}
    // The frame, now the most recent; null when absent. The image stays
    // valid until a later put evicts or replaces it.
    const bimg::ImageContainer* get(int32_t frameIndex);
    // Stores the frame (a failed decode stores null) as the most recent,
    // replacing an earlier image of the same index and evicting the least
    // recent beyond the capacity.
    void put(int32_t frameIndex, DecodedImage image);
    int32_t count() const;
    int32_t capacity() const { return capacity_; }

private:
    struct Entry {
        int32_t frameIndex;
        DecodedImage image;
    };
    const int32_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> recency_;  // most recent first
    std::unordered_map<int32_t, std::list<Entry>::iterator> index_;
};

// Frames of a sequence on disk, decoded on the job system and uploaded into
// one texture on the render thread. Eager mode (lazyLoadValue 0) decodes
// every frame at load and keeps them; lazy mode keeps at most two decoded
// frames and decodes the next one in the background while the current one
// is shown. Every frame must have the size of the first one uploaded: a
// frame of another size is refused like an unreadable one. load, getTexture
// and release belong to the render thread.
class SequenceStickerProvider : public StickerProvider {
public:
    // Longer sequences are cut here: eager mode holds every frame decoded.
    static constexpr int32_t kMaxFrames = 1024;

    SequenceStickerProvider(std::string directoryPath, std::string sequenceName, int32_t frames);
    ~SequenceStickerProvider() override;

    // Starts decoding (eager: every frame; lazy: frame 0) and returns
    // false; true and nothing more when already loaded.
    bool load() override;
    // Waits for the background work, frees the frames and the textures;
    // failed frames stay failed.
    void release() override;
    bgfx::TextureHandle getTexture(int32_t frameIndex) override;
    bool isLoaded() const override { return loaded_.load(); }

    // Set before load: more than 0 selects lazy mode.
    int64_t lazyLoadValue = 0;

    // What the provider did, for tests and benchmarks.
    struct Counts {
        int32_t backgroundDecodes = 0;  // on job threads
        int32_t renderThreadDecodes = 0;
        int32_t uploads = 0;
        int32_t jobsStarted = 0;
    };
    Counts counts() const;
    bool isFailed(int32_t frameIndex) const { return failedFrames_.count(frameIndex) != 0; }
    int32_t cacheCapacity() const { return cacheCapacity_; }

private:
    bool lazy() const { return lazyLoadValue > 0; }
    void startEagerLoad();
    void startLazyLoad();
    void loadFrame(int32_t frameIndex, bool onRenderThread);
    bgfx::TextureHandle eagerTexture(int32_t frameIndex);
    bgfx::TextureHandle lazyTexture(int32_t frameIndex);
    void prefetchAfter(int32_t frameIndex);
    // Uploads the image whole into the texture (made at the image's size on
    // first use); false, with the frame recorded as failed, when the image
    // has another size than the texture.
    bool upload(int32_t frameIndex, const bimg::ImageContainer& image, bgfx::TextureHandle* texture,
                int32_t* textureFrame);
    void fail(int32_t frameIndex);

    const int32_t usableFrames_;
    const int32_t cacheCapacity_;
    std::atomic<bool> loaded_{false};
    std::unordered_set<int32_t> failedFrames_;
    std::mutex mutex_;  // guards decodedFrames_
    std::unordered_map<int32_t, DecodedImage> decodedFrames_;
    bgfx::TextureHandle lazyTexture_ = BGFX_INVALID_HANDLE;
    bgfx::TextureHandle eagerTexture_ = BGFX_INVALID_HANDLE;
    int32_t eagerTextureFrame_ = -1;
    int32_t lazyTextureFrame_ = -1;
    uint16_t textureWidth_ = 0;
    uint16_t textureHeight_ = 0;
    jobsystem::Job* loadAllJob_ = nullptr;
    jobsystem::Job* prefetchJob_ = nullptr;
    std::unique_ptr<FrameLruCache> frameCache_;
    std::atomic<int32_t> backgroundDecodes_{0};
    int32_t renderThreadDecodes_ = 0;
    int32_t uploads_ = 0;
    int32_t jobsStarted_ = 0;
};

}  // namespace motion
