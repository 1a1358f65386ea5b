// H.264 access units to 4:2:0 pictures with FFmpeg's decoder. Each DoCodec
// sends one access unit and takes at most one picture out; a picture the
// decoder still holds (frame threading keeps a few) comes out on a later
// call, and nothing drains it at the end. Pictures whose sides both exceed
// 1920 are reported as a size change but never delivered.
//
// Results: false for a decoder that is not open, bad arguments, or a unit
// or picture refused (after a log line); true otherwise, with or without a
// picture. Both callbacks run inside DoCodec, under the decoder's mutex:
// they must not call back into it.
#pragma once

#include <cstdint>
#include <mutex>

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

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
    int Close();
    // Threads the open decoder runs (FFmpeg's choice when asked for many);
    // 0 when closed.
    int threadCount();

    // Set by the owner after Init; not owned.
    IZVCVideoDecoder* callback = nullptr;

private:
    void closeLocked();
    bool takePicture();
    bool deliver();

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
};
