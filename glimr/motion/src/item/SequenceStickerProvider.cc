// Sequence frames: decoded off the render thread on the job system, kept
// as RGBA8 images and uploaded whole into one texture per provider. The
// render thread waits for the pending job before it reads what the jobs
// wrote, so no frame is decoded twice at the same time.
#include "SequenceStickerProvider.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "GlimrFileReader.h"
#include "ResourceManager.h"
#include "bgfx/bgfx.h"
#include "bimg/decode.h"
#include "quillon/Logger.h"

namespace motion {

namespace {

// Decoded frames are large (a megabyte at 512 x 512, their files about as
// much) and eager mode keeps every one, so each decode writes into memory
// the process never touched.
// Taken page by page, that is one fault for every 4 KiB written, and
// faults from several job threads at once queue on the process's memory
// map (in a virtual machine each is also an exit): decoding on seven
// workers was no faster than on one thread, and five times slower on a
// busy machine. Blocks of this size and more therefore come from the kernel
// already populated, in one call each; smaller ones from the heap.
class PopulatedFrameAllocator : public bx::AllocatorI {
public:
    void* realloc(void* ptr, size_t size, size_t align, const char*, uint32_t) override {
        if (size == 0) {
            release(ptr);
            return nullptr;
        }
        void* block = allocate(size, align);
        if (ptr != nullptr && block != nullptr) {
            std::memcpy(block, ptr, std::min(size, header(ptr)->usable));
            release(ptr);
        }
        return block;
    }

private:
    // Before every block, at its alignment.
    struct Header {
        size_t mapped;  // bytes mapped for it, 0 for a heap block
        size_t usable;
    };
    static constexpr size_t kHeaderBytes = 64;
    static constexpr size_t kPopulateFrom = 256 * 1024;
    static_assert(sizeof(Header) <= kHeaderBytes, "the header fits in front of the block");

    static Header* header(void* block) {
        return reinterpret_cast<Header*>(static_cast<uint8_t*>(block) - kHeaderBytes);
    }

    static void* allocate(size_t size, size_t align) {
        if (align > kHeaderBytes || size > SIZE_MAX - 2 * kHeaderBytes)
            return nullptr;  // no caller asks for more than 16
        uint8_t* base = nullptr;
        size_t mapped = 0;
        if (size >= kPopulateFrom) {
            const size_t page = size_t(sysconf(_SC_PAGESIZE));
            mapped = (size + kHeaderBytes + page - 1) / page * page;
            void* pages = mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (pages == MAP_FAILED)
                return nullptr;
            base = static_cast<uint8_t*>(pages);
        } else {
            base = static_cast<uint8_t*>(std::aligned_alloc(
                kHeaderBytes, (size + 2 * kHeaderBytes - 1) / kHeaderBytes * kHeaderBytes));
            if (base == nullptr)
                return nullptr;
        }
        void* block = base + kHeaderBytes;
        *header(block) = Header{mapped, size};
        return block;
    }

    static void release(void* block) {
        if (block == nullptr)
            return;
        Header* h = header(block);
        if (h->mapped != 0)
            munmap(h, h->mapped);
        else
            std::free(h);
    }
};

}  // namespace

bx::AllocatorI* frameAllocator() {
    static PopulatedFrameAllocator allocator;
    return &allocator;
}

jobsystem::JobSystem& getJobSystem() {
    // Never destroyed: jobs of providers that outlive static destruction
    // still have a pool to finish on.
    static jobsystem::JobSystem* const system = new jobsystem::JobSystem(0, 1);
    return *system;
}

void ImageFree::operator()(bimg::ImageContainer* image) const {
    if (image != nullptr)
        bimg::imageFree(image);
}

DecodedImage decodeFrameFile(const std::string& path) {
    glimr::GlimrFileReader reader;
    uint32_t size = 0;
    void* data = loadFile(&reader, frameAllocator(), path.c_str(), &size);
    if (data == nullptr)
        return nullptr;
    DecodedImage image(bimg::imageParse(frameAllocator(), data, size, bimg::TextureFormat::RGBA8));
    bx::free(frameAllocator(), data);
    return image;
}

std::string StickerProvider::framePath(int32_t frameIndex) const {
    return directory + "/" + name + "_" + std::to_string(frameIndex) + ".png";
}

const bimg::ImageContainer* FrameLruCache::get(int32_t frameIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(frameIndex);
    if (found == index_.end())
        return nullptr;
    recency_.splice(recency_.begin(), recency_, found->second);
    return found->second->image.get();
}

void FrameLruCache::put(int32_t frameIndex, DecodedImage image) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(frameIndex);
    if (found != index_.end()) {
        found->second->image = std::move(image);
        recency_.splice(recency_.begin(), recency_, found->second);
        return;
    }
    recency_.push_front({frameIndex, std::move(image)});
    index_[frameIndex] = recency_.begin();
    while (int32_t(recency_.size()) > capacity_) {
        index_.erase(recency_.back().frameIndex);
        recency_.pop_back();
    }
}

int32_t FrameLruCache::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return int32_t(recency_.size());
}

SequenceStickerProvider::SequenceStickerProvider(std::string directoryPath,
                                                 std::string sequenceName, int32_t frames)
    : StickerProvider(std::move(directoryPath), std::move(sequenceName), frames),
      usableFrames_(std::clamp(frames, 0, kMaxFrames)),
      cacheCapacity_(std::min(usableFrames_, 2)) {
    decodedFrames_.reserve(8);
    if (frames > kMaxFrames)
        QLN_LOGW("sequence %s/%s: %d frames, only the first %d are used", directory.c_str(),
                 name.c_str(), frames, kMaxFrames);
}

SequenceStickerProvider::~SequenceStickerProvider() {
    release();
}

bool SequenceStickerProvider::load() {
    if (loaded_.load())
        return true;
    if (usableFrames_ >= 1) {
        frameCache_ = std::make_unique<FrameLruCache>(cacheCapacity_);
        if (lazy())
            startLazyLoad();
        else
            startEagerLoad();
    }
    loaded_.store(true);
    return false;
}

void SequenceStickerProvider::startEagerLoad() {
    jobsystem::JobSystem& system = getJobSystem();
    jobsystem::Job* parent = system.createJob();
    for (int32_t i = 0; i < usableFrames_; ++i) {
        system.run(system.createJob(parent, [this, i, path = framePath(i)] {
            DecodedImage image = decodeFrameFile(path);
            backgroundDecodes_.fetch_add(1);
            std::lock_guard<std::mutex> lock(mutex_);
            decodedFrames_[i] = std::move(image);
        }));
        ++jobsStarted_;
    }
    loadAllJob_ = system.runAndRetain(parent);
}

void SequenceStickerProvider::startLazyLoad() {
    jobsystem::JobSystem& system = getJobSystem();
    jobsystem::Job* parent = system.createJob();
    system.run(system.createJob(parent, [this] { loadFrame(0, false); }));
    ++jobsStarted_;
    prefetchJob_ = system.runAndRetain(parent);
}

void SequenceStickerProvider::loadFrame(int32_t frameIndex, bool onRenderThread) {
    DecodedImage image = decodeFrameFile(framePath(frameIndex));
    if (onRenderThread)
        ++renderThreadDecodes_;
    else
        backgroundDecodes_.fetch_add(1);
    frameCache_->put(frameIndex, std::move(image));
}

bgfx::TextureHandle SequenceStickerProvider::getTexture(int32_t frameIndex) {
    if (frameIndex < 0 || frameIndex >= usableFrames_)
        return BGFX_INVALID_HANDLE;
    return lazy() ? lazyTexture(frameIndex) : eagerTexture(frameIndex);
}

bgfx::TextureHandle SequenceStickerProvider::eagerTexture(int32_t frameIndex) {
    if (loadAllJob_ != nullptr)
        getJobSystem().waitAndRelease(loadAllJob_);
    if (isFailed(frameIndex))
        return BGFX_INVALID_HANDLE;
    if (frameIndex == eagerTextureFrame_)
        return eagerTexture_;
    const bimg::ImageContainer* image = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = decodedFrames_.find(frameIndex);
        if (found == decodedFrames_.end())
            return BGFX_INVALID_HANDLE;  // not loaded
        image = found->second.get();
    }
    if (image == nullptr) {
        fail(frameIndex);
        return BGFX_INVALID_HANDLE;
    }
    if (!upload(frameIndex, *image, &eagerTexture_, &eagerTextureFrame_))
        return BGFX_INVALID_HANDLE;
    return eagerTexture_;
}

bgfx::TextureHandle SequenceStickerProvider::lazyTexture(int32_t frameIndex) {
    if (isFailed(frameIndex))
        return BGFX_INVALID_HANDLE;
    if (frameIndex == lazyTextureFrame_)
        return lazyTexture_;
    if (frameCache_ == nullptr)
        return BGFX_INVALID_HANDLE;  // not loaded
    if (prefetchJob_ != nullptr)
        getJobSystem().waitAndRelease(prefetchJob_);
    if (frameCache_->get(frameIndex) == nullptr)
        loadFrame(frameIndex, true);
    const bimg::ImageContainer* image = frameCache_->get(frameIndex);
    if (image == nullptr) {
        fail(frameIndex);
        return BGFX_INVALID_HANDLE;
    }
    if (!upload(frameIndex, *image, &lazyTexture_, &lazyTextureFrame_))
        return BGFX_INVALID_HANDLE;
    prefetchAfter(frameIndex);
    return lazyTexture_;
}

void SequenceStickerProvider::prefetchAfter(int32_t frameIndex) {
    if (cacheCapacity_ <= 1)
        return;
    jobsystem::JobSystem& system = getJobSystem();
    jobsystem::Job* parent = nullptr;
    for (int32_t k = 1; k < cacheCapacity_; ++k) {
        const int32_t next = (frameIndex + k) % usableFrames_;
        if (frameCache_->get(next) != nullptr || isFailed(next))
            continue;
        // No job at all when every next frame is at hand (a short sequence
        // that fits the cache): the pool is not woken for nothing.
        if (parent == nullptr)
            parent = system.createJob();
        system.run(system.createJob(parent, [this, next] { loadFrame(next, false); }));
        ++jobsStarted_;
    }
    if (parent != nullptr)
        prefetchJob_ = system.runAndRetain(parent);
}

bool SequenceStickerProvider::upload(int32_t frameIndex, const bimg::ImageContainer& image,
                                     bgfx::TextureHandle* texture, int32_t* textureFrame) {
    const uint16_t width = uint16_t(image.m_width);
    const uint16_t height = uint16_t(image.m_height);
    if (!bgfx::isValid(*texture)) {
        bgfx::TextureHandle made =
            bgfx::createTexture2D(width, height, false, 1, bgfx::TextureFormat::RGBA8, 0, nullptr);
        if (!bgfx::isValid(made)) {
            fail(frameIndex);
            return false;
        }
        *texture = made;
        textureWidth_ = width;
        textureHeight_ = height;
    } else if (width != textureWidth_ || height != textureHeight_) {
        // A whole-texture upload of a frame of another size would read past
        // a smaller image, or leave part of a larger one out.
        QLN_LOGW("sequence %s/%s: frame %d is %ux%u, the sequence's frames are %ux%u",
                 directory.c_str(), name.c_str(), frameIndex, unsigned(width), unsigned(height),
                 unsigned(textureWidth_), unsigned(textureHeight_));
        fail(frameIndex);
        return false;
    }
    // The pixels are referenced, not copied: the layer consumes the memory
    // before updateTexture2D returns.
    bgfx::updateTexture2D(*texture, 0, 0, 0, 0, width, height,
                          bgfx::makeRef(image.m_data, image.m_size));
    *textureFrame = frameIndex;
    ++uploads_;
    return true;
}

void SequenceStickerProvider::fail(int32_t frameIndex) {
    failedFrames_.insert(frameIndex);
}

void SequenceStickerProvider::release() {
    if (prefetchJob_ != nullptr)
        getJobSystem().waitAndRelease(prefetchJob_);
    if (loadAllJob_ != nullptr)
        getJobSystem().waitAndRelease(loadAllJob_);
    frameCache_.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::unordered_map<int32_t, DecodedImage>().swap(decodedFrames_);
        decodedFrames_.reserve(8);
    }
    for (bgfx::TextureHandle* texture : {&lazyTexture_, &eagerTexture_}) {
        if (bgfx::isValid(*texture))
            bgfx::destroy(*texture);
        *texture = BGFX_INVALID_HANDLE;
    }
    lazyTextureFrame_ = -1;
    eagerTextureFrame_ = -1;
    textureWidth_ = 0;
    textureHeight_ = 0;
    loaded_.store(false);
}

SequenceStickerProvider::Counts SequenceStickerProvider::counts() const {
    Counts out;
    out.backgroundDecodes = backgroundDecodes_.load();
    out.renderThreadDecodes = renderThreadDecodes_;
    out.uploads = uploads_;
    out.jobsStarted = jobsStarted_;
    return out;
}

}  // namespace motion
