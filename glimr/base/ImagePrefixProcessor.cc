/*
 * Produces, from one source frame, scaled and format-converted images for numbered requests,
 * reusing frame buffers through a keyed pool. A caller sets a source, which drops all previous
 * requests and results, then registers requests with process; run computes each request's size and
 * key once, converts the source to a four-byte or NV12 copy only when some request needs it, and
 * stores one result per distinct key. Frames for results and copies come from allocNV12Frame and
 * allocPackedFrame and go back with releaseFrame, while the source frame only borrows the caller's
 * planes. releaseShared frees what the pool holds and nothing still in use.
 */
#include "ImagePrefixProcessor.h"

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace grimg {

namespace {

// The map is allocated once and never deleted, so its frames stay reachable until releaseShared is
// called.
std::unordered_map<std::string, std::deque<GRFrame*>>& framePool() {
    static auto* pool = new std::unordered_map<std::string, std::deque<GRFrame*>>();
    return *pool;
}

// For example 640 by 480 at rotation 90 gives "640x480f", the format number, then "r90".
std::string poolKey(int width, int height, int format, int rotation) {
    return std::to_string(width) + "x" + std::to_string(height) + "f" + std::to_string(format) +
           "r" + std::to_string(rotation);
}

// Frames come back in the order they were released; null when no frame of this key is free.
GRFrame* takePooled(const std::string& key) {
    auto it = framePool().find(key);
    if (it == framePool().end() || it->second.empty())
        return nullptr;
    GRFrame* frame = it->second.front();
    it->second.pop_front();
    return frame;
}

// Rounds up to a multiple of 32, e.g. 100 becomes 128 and 128 stays 128.
int roundUp32(int n) {
    return (n + 31) / 32 * 32;
}

bool isPackedFormat(int format) {
    return format == kGRFormatRGBA || format == kGRFormatBGRA;
}

// Four-byte to NV12: the source's byte order picks the conversion.
void packedToNV12(const GRFrame* from, GRFrame* to) {
    // BGRA is B, G, R, A in memory, which libyuv calls ARGB; RGBA is R, G, B, A in memory, which
    // libyuv calls ABGR.
    if (from->format == kGRFormatBGRA) {
        libyuv::ARGBToNV12(from->data[0], from->stride[0], to->data[0], to->stride[0], to->data[1],
                           to->stride[1], from->width, from->height);
    } else {
        libyuv::ABGRToNV12(from->data[0], from->stride[0], to->data[0], to->stride[0], to->data[1],
                           to->stride[1], from->width, from->height);
    }
}

}  // namespace

GRFrame* allocNV12Frame(int width, int height, int rotation) {
    const std::string key = poolKey(width, height, kGRFormatNV12, rotation);
    if (GRFrame* pooled = takePooled(key))
        return pooled;
    GRFrame* frame = static_cast<GRFrame*>(std::calloc(1, sizeof(GRFrame)));
    const int hw = (width + 1) / 2;
    const int hh = (height + 1) / 2;
    frame->width = width;
    frame->height = height;
    frame->rotation = rotation;
    frame->format = kGRFormatNV12;
    // For 640 by 480, hw is 320, plane0Size is 481 * 320 / 2 * 4 = 307840 (already a multiple of
    // 32), and dataSize is 320 * 240 * 2 + 307840 = 461440.
    frame->plane0Size = roundUp32((height + 1) * hw / 2 * 4);
    frame->dataSize = roundUp32(hw * hh * 2 + frame->plane0Size);
    frame->data[0] = static_cast<uint8_t*>(std::malloc(size_t(frame->dataSize)));
    frame->data[1] = frame->data[0] + frame->plane0Size;
    frame->stride[0] = width;
    // A row of interleaved U and V holds 2 * hw bytes, one more than the
    // width when the width is odd: a stride of the width would let each row
    // overwrite the last pair of the row before.
    frame->stride[1] = hw * 2;
    return frame;
}

GRFrame* allocPackedFrame(int width, int height, int format, int rotation) {
    const std::string key = poolKey(width, height, format, rotation);
    if (GRFrame* pooled = takePooled(key))
        return pooled;
    GRFrame* frame = static_cast<GRFrame*>(std::calloc(1, sizeof(GRFrame)));
    frame->width = width;
    frame->height = height;
    frame->rotation = rotation;
    frame->format = format;
    // Packed frames are unpadded: four bytes per pixel, rows of exactly 4 * width bytes.
    frame->data[0] = static_cast<uint8_t*>(std::malloc(size_t(width) * size_t(height) * 4));
    frame->stride[0] = 4 * width;
    frame->plane0Size = 4 * width * height;
    return frame;
}

void releaseFrame(GRFrame* frame) {
    if (frame == nullptr)
        return;
    // The key is rebuilt from the frame's own fields, so the next allocation of the same size,
    // format and rotation gets this frame back.
    framePool()[poolKey(frame->width, frame->height, frame->format, frame->rotation)].push_back(
        frame);
}

// Only frames sitting in the pool are freed; frames still held as results or copies are not.
void releaseShared() {
    for (auto& entry : framePool()) {
        for (GRFrame* frame : entry.second) {
            std::free(frame->data[0]);
            std::free(frame);
        }
    }
    framePool().clear();
}

int pooledFrameCount() {
    int count = 0;
    for (const auto& entry : framePool())
        count += int(entry.second.size());
    return count;
}

void computeScaledSize(float scale, int width, int height, int target, int* outWidth,
                       int* outHeight, float* factor) {
    // Worked case with scale 4, target 360 and a 480 by 270 source: 270 / 4 is 67, below 360, so f
    // is 270 / 360 = 0.75 and the output is 640 by 360. With target 180 and a 1284 by 724 source,
    // 724 / 4 is 181, so f stays 4 and 321 by 181 becomes 322 by 182.
    const int m = width < height ? width : height;
    float f;
    if (int(float(m) / scale) < target)
        f = float(m) / float(target);
    else
        f = scale;
    int w = int(float(width) / f);
    int h = int(float(height) / f);
    if (w % 2 != 0)
        ++w;
    if (h % 2 != 0)
        ++h;
    *outWidth = w;
    *outHeight = h;
    *factor = f;
}

ImagePrefixProcessor::ImagePrefixProcessor() = default;

// source_ is deleted but its planes are not freed, as they belong to the caller.
ImagePrefixProcessor::~ImagePrefixProcessor() {
    // Results that are the cached copies go back once, with the copies.
    reset();
    releaseFrame(nv12Copy_);
    releaseFrame(packedCopy_);
    delete source_;
}

// reset comes first so results built from the previous pixels are released and both copies are
// marked stale before the pointer changes.
void ImagePrefixProcessor::setSource(const void* pixels, int width, int height, int format) {
    reset();
    if (source_ == nullptr)
        source_ = new GRFrame();
    source_->width = width;
    source_->height = height;
    source_->data[0] = static_cast<uint8_t*>(const_cast<void*>(pixels));
    source_->format = format;
    // Only plane 0 is set, with a four-byte stride, so this path suits packed sources.
    source_->stride[0] = 4 * width;
}

void ImagePrefixProcessor::setSourceFrame(const GRFrame* frame) {
    reset();
    if (frame == nullptr)
        return;
    if (source_ == nullptr)
        source_ = new GRFrame();
    source_->rotation = frame->rotation;
    source_->width = frame->width;
    source_->height = frame->height;
    // All three plane pointers and strides are copied, covering NV12 (two planes) and I420
    // (three).
    for (int i = 0; i < 3; ++i) {
        source_->data[i] = frame->data[i];
        source_->stride[i] = frame->stride[i];
    }
    source_->format = frame->format;
}

void ImagePrefixProcessor::setOption(float scale) {
    defaultScale_ = scale;
}

void ImagePrefixProcessor::process(int id, int format, bool run, float scale, int targetSize) {
    if (targetSize == 0) {
        if (id == 0)
            targetSize = 180;
        else if (id == 1)
            targetSize = 360;
    }
    if (scale < 0.000001f)
        scale = defaultScale_;
    // A second call with the same id changes nothing until reset, which every new source triggers;
    // so requests must be registered again after each setSource or setSourceFrame.
    if (requests_.find(id) == requests_.end()) {
        auto request = std::make_shared<ImageScaleFormat>();
        request->targetSize = targetSize;
        request->scale = scale;
        request->outputFormat = format;
        requests_[id] = request;
    }
    // Without a source the request is only recorded; a later process call with run set computes
    // all pending requests.
    if (run && source_ != nullptr)
        this->run();
}

GRFrame* ImagePrefixProcessor::getResult(int id) {
    auto request = requests_.find(id);
    if (request == requests_.end())
        return nullptr;
    // Two lookups: id to its request's key, then key to the shared frame; null if run has not
    // produced it yet.
    auto result = results_.find(request->second->key);
    return result == results_.end() ? nullptr : result->second;
}

void ImagePrefixProcessor::reset() {
    requests_.clear();
    for (auto& entry : results_) {
        GRFrame* frame = entry.second;
        // Results that are the source or a cached copy are skipped here, as those frames are
        // released elsewhere or belong to the caller.
        if (frame != nv12Copy_ && frame != packedCopy_ && frame != source_)
            releaseFrame(frame);
    }
    results_.clear();
    nv12Stale_ = true;
    packedStale_ = true;
}

GRFrame* ImagePrefixProcessor::scaledPacked(const GRFrame* from, const ImageScaleFormat& request) {
    GRFrame* out =
        allocPackedFrame(request.outputWidth, request.outputHeight, from->format, from->rotation);
    libyuv::ARGBScale(from->data[0], from->stride[0], from->width, from->height, out->data[0],
                      out->stride[0], out->width, out->height, libyuv::kFilterNone);
    return out;
}

void ImagePrefixProcessor::run() {
    if (source_ == nullptr || requests_.empty())
        return;
    // Sizes of zero give no image; formats other than RGBA, BGRA, NV12 and
    // I420 have no conversion.
    if (source_->width <= 0 || source_->height <= 0 ||
        !(isPackedFormat(source_->format) || isYuvFormat(source_->format)))
        return;

    bool needYuv = false;
    bool needPacked = false;
    for (auto& entry : requests_) {
        ImageScaleFormat& request = *entry.second;
        // The key is filled only once per request, so sizes derive from the first source seen
        // after the request was made; two ids with the same size and format share one result
        // frame.
        if (request.key.empty()) {
            computeScaledSize(request.scale, source_->width, source_->height, request.targetSize,
                              &request.outputWidth, &request.outputHeight, &request.factor);
            request.key = std::to_string(request.outputWidth) + "x" +
                          std::to_string(request.outputHeight) + "-" +
                          std::to_string(request.outputFormat);
        }
        if (isYuvFormat(request.outputFormat)) {
            needYuv = true;
            // Any scaling of a YUV request goes through a four-byte image,
            // enlargement included.
            if (request.factor > 1.000001f || std::fabs(request.factor - 1.0f) >= 0.01f)
                needPacked = true;
        } else {
            needPacked = true;
        }
    }

    GRFrame* yuvImage = nullptr;
    GRFrame* packedImage = nullptr;
    // A four-byte source serves packed requests directly; an NV12 copy is made only when some
    // request wants YUV.
    if (isPackedFormat(source_->format)) {
        packedImage = source_;
        if (needYuv) {
            // A copy of a different size goes back to the pool, and a fresh one of the source's
            // size is taken.
            if (nv12Copy_ != nullptr &&
                (nv12Copy_->width != source_->width || nv12Copy_->height != source_->height)) {
                releaseFrame(nv12Copy_);
                nv12Copy_ = nullptr;
            }
            if (nv12Copy_ == nullptr)
                nv12Copy_ = allocNV12Frame(source_->width, source_->height, source_->rotation);
            // The stale flag limits conversion to once per source, even across several run calls.
            if (nv12Stale_) {
                packedToNV12(source_, nv12Copy_);
                nv12Stale_ = false;
            }
            yuvImage = nv12Copy_;
        }
    } else {
        yuvImage = source_;
        if (needPacked) {
            if (packedCopy_ != nullptr &&
                (packedCopy_->width != source_->width || packedCopy_->height != source_->height)) {
                releaseFrame(packedCopy_);
                packedCopy_ = nullptr;
            }
            // The conversions write R, G, B, A: the copy is tagged so.
            if (packedCopy_ == nullptr)
                packedCopy_ = allocPackedFrame(source_->width, source_->height, kGRFormatRGBA,
                                               source_->rotation);
            if (packedStale_) {
                if (source_->format == kGRFormatNV12) {
                    libyuv::NV12ToABGR(source_->data[0], source_->stride[0], source_->data[1],
                                       source_->stride[1], packedCopy_->data[0],
                                       packedCopy_->stride[0], source_->width, source_->height);
                } else {
                    libyuv::I420ToABGR(source_->data[0], source_->stride[0], source_->data[1],
                                       source_->stride[1], source_->data[2], source_->stride[2],
                                       packedCopy_->data[0], packedCopy_->stride[0], source_->width,
                                       source_->height);
                }
                packedStale_ = false;
            }
            packedImage = packedCopy_;
        }
    }

    for (auto& entry : requests_) {
        const ImageScaleFormat& request = *entry.second;
        if (results_.find(request.key) != results_.end())
            continue;
        const bool yuvOut = isYuvFormat(request.outputFormat);
        GRFrame* result;
        // A factor within 0.01 of 1 returns the unscaled image itself, with no new frame
        // allocated.
        if (std::fabs(request.factor - 1.0f) < 0.01f) {
            result = yuvOut ? yuvImage : packedImage;
        } else if (!yuvOut) {
            result = scaledPacked(packedImage, request);
        } else {
            // YUV output at another size is scaled as a four-byte frame first, converted to NV12,
            // and the intermediate frame goes straight back to the pool.
            GRFrame* nv12 =
                allocNV12Frame(request.outputWidth, request.outputHeight, packedImage->rotation);
            GRFrame* work = scaledPacked(packedImage, request);
            packedToNV12(work, nv12);
            releaseFrame(work);
            result = nv12;
        }
        results_[request.key] = result;
    }
}

}  // namespace grimg
