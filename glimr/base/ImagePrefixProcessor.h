#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "GRFrame.h"

namespace grimg {

// One request of the recognition stages: an image of the source in a size
// and format.
struct ImageScaleFormat {
    int targetSize = 0;    // minimum short side
    int outputWidth = 0;   // computed
    int outputHeight = 0;  // computed
    float scale = 0;       // largest down-scaling divisor
    float factor = 0;      // computed
    std::string key;       // computed: "<w>x<h>-<format>"
    int outputFormat = 0;  // GRFormat
};

// Output size for a request: the image is divided by at most `scale`, its
// short side never drops below `target` (smaller sources are enlarged), and
// odd sides are made even.
void computeScaledSize(float scale, int width, int height, int target, int* outWidth,
                       int* outHeight, float* factor);

// Takes one source frame per video frame and produces each requested
// (size, format) image once, until the next source. Not thread-safe.
class ImagePrefixProcessor {
public:
    ImagePrefixProcessor();
    ~ImagePrefixProcessor();
    ImagePrefixProcessor(const ImagePrefixProcessor&) = delete;
    ImagePrefixProcessor& operator=(const ImagePrefixProcessor&) = delete;

    // A four-byte source (kGRFormatRGBA or kGRFormatBGRA); the pixels stay
    // the caller's.
    void setSource(const void* pixels, int width, int height, int format);
    // Any source frame; its planes stay the caller's.
    void setSourceFrame(const GRFrame* frame);
    void setOption(float scale);
    // Target size 0 means 180 for id 0, 360 for id 1; a scale below 1e-6
    // means the default scale. An existing id keeps its settings.
    void process(int id, int format, bool run, float scale, int targetSize);
    // Valid until the next source or destruction; null when the id has no
    // request or no result.
    GRFrame* getResult(int id);
    void reset();

private:
    void run();
    GRFrame* scaledPacked(const GRFrame* from, const ImageScaleFormat& request);

    std::unordered_map<int, std::shared_ptr<ImageScaleFormat>> requests_;
    std::unordered_map<std::string, GRFrame*> results_;
    GRFrame* source_ = nullptr;
    GRFrame* nv12Copy_ = nullptr;
    GRFrame* packedCopy_ = nullptr;
    bool nv12Stale_ = true;
    bool packedStale_ = true;
    float defaultScale_ = 4.0f;
};

}  // namespace grimg
