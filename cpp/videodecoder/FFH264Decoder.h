// H.264 access units to 4:2:0 pictures with FFmpeg's decoder. Each DoCodec
// sends one access unit and hands over every picture that is ready then, in
// presentation order: none while frame threads and B-frame reordering hold
// them back, several once they catch up. When a stream ends, Drain hands
// over the pictures the decoder still holds and readies it for the next
// stream; without it the last few pictures of every stream would be lost.
// Pictures whose sides both exceed 1920 are reported as a size change but
// never delivered.
//
// Every picture is delivered as limited-range 4:2:0 (I420), whatever 8-bit
// layout the stream carries: 4:2:0, 4:2:2 or 4:4:4 (YUV or RGB), in
// full or limited range; the others are converted with libswscale. A
// picture in a layout that cannot be converted (10-bit and deeper) is
// dropped after a size change like any other, and logged once for each
// such layout while the decoder is open.
//
// Results: false for a decoder that is not open, bad arguments, or a unit
// or picture refused (after a log line); true otherwise, with or without a
// picture. Both callbacks run inside DoCodec and Drain, under the decoder's
// mutex: they must not call back into it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

struct ZVSDecodedFrame {
    const uint8_t* y;  // planes of the decoder's frame, valid during the callback
    const uint8_t* u;
    const uint8_t* v;
    int32_t yStride;
    int32_t uStride;
    int32_t vStride;
    int32_t width;
    int32_t height;
    int32_t reserved;   // always 0
    int32_t timestamp;  // the picture's presentation time + 1, ms
};

class IZVCVideoDecoder {
public:
    virtual ~IZVCVideoDecoder() = default;
    // `size`: bytes of an I420 picture of that size (width × height × 3 / 2).
    virtual void onVideoDecoded(const ZVSDecodedFrame* frame, int size) = 0;
    virtual void onVideoSizeChanged(int width, int height) = 0;
};

class FFH264Decoder {
public:
    // Pictures with both sides above this are refused.
    static constexpr int kMaxSide = 1920;

    FFH264Decoder() = default;
    virtual ~FFH264Decoder();
    FFH264Decoder(const FFH264Decoder&) = delete;
    FFH264Decoder& operator=(const FFH264Decoder&) = delete;

    // Closes an open decoder, then opens one: single-threaded, or with as
    // many frame threads as FFmpeg chooses.
    bool Init(bool multiThreaded);
    bool DoCodec(const uint8_t* data, int size, int pts, int dts);
    // The stream's last unit was decoded: hands over every picture still
    // held, in order, and leaves the decoder ready for a new stream (which
    // must begin with its parameter sets and a key frame, as a reconnected
    // play does). The number of pictures that came out; 0 when closed.
    int Drain();
    int Close();
    // Threads the open decoder runs (FFmpeg's choice when asked for many);
    // 0 when closed.
    int threadCount();

    // Set by the owner after Init; not owned.
    IZVCVideoDecoder* callback = nullptr;

private:
    void closeLocked();
    bool takePicture();
    // Delivers every picture that is ready; false when one was refused.
    // `taken` counts them.
    bool deliverReady(int* taken);
    bool deliver();
    // Points the output record at the picture as limited-range I420,
    // converting it when its layout or range differs; false (after a log
    // line) when it cannot be shown.
    bool fillOutput();
    bool convert(int source_format, bool full_range);

    std::mutex mutex_;
    bool opened_ = false;
    int lastWidth_ = 0;
    int lastHeight_ = 0;
    ZVSDecodedFrame output_ = {};
    AVFormatContext* format_ = nullptr;
    const AVCodec* codec_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;

    // The conversion into I420 and the picture it writes; remade when the
    // layout, range or size changes.
    SwsContext* converter_ = nullptr;
    int converterFormat_ = -1;
    bool converterFullRange_ = false;
    int converterWidth_ = 0;
    int converterHeight_ = 0;
    std::vector<uint8_t> converted_;
    // The last layout logged as one that cannot be shown since Init.
    int unshownFormat_ = -1;
};
