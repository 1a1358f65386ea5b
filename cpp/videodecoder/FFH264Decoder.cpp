// The one-call decode of older FFmpeg releases is gone; the send and
// receive pair stands in for it: a unit refused because a picture waits is
// sent again once that picture was taken.
#include "videodecoder/FFH264Decoder.h"

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "basic/log/zvlog.h"

namespace {

const char kSource[] = "..\\..\\..\\cpp\\videodecoder\\FFH264Decoder";
#define DLOG(level, function, ...) zvf_log((level), kSource, __LINE__, (function), __VA_ARGS__)

// Whether an Annex-B unit holds a coded slice (NAL types 1 to 5). FFmpeg
// takes the parameter sets of a unit without one, then calls it invalid.
bool HasSlice(const uint8_t* data, int size) {
    for (int at = 0; at + 3 < size; ++at) {
        if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1)
            continue;
        int type = data[at + 3] & 0x1F;
        if (type >= 1 && type <= 5)
            return true;
        at += 2;
    }
    return false;
}

bool Is420(int format) {
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

}  // namespace

FFH264Decoder::~FFH264Decoder() {
    Close();
}

bool FFH264Decoder::Init(bool multiThreaded) {
    std::lock_guard<std::mutex> guard(mutex_);
    closeLocked();
    const char* failure = nullptr;
    format_ = avformat_alloc_context();
    if (!format_) {
        failure = "FFH264Decoder::Init avformat_alloc_context failed";
    } else if (!(codec_ = avcodec_find_decoder(AV_CODEC_ID_H264))) {
        failure = "FFH264Decoder::Init could't find AV_CODEC_ID_H264 decoder";
    } else if (!(context_ = avcodec_alloc_context3(codec_))) {
        failure = "FFH264Decoder::Init avcodec_alloc_context3 failed";
    } else {
        context_->thread_type |= FF_THREAD_FRAME;
        context_->thread_count = multiThreaded ? 0 : 1;
        if (avcodec_open2(context_, codec_, nullptr) < 0)
            failure = "FFH264Decoder::Init open codec failed.\n";
        else if (!(packet_ = av_packet_alloc()))
            failure = "FFH264Decoder::Init malloc AVPacket failed";
        else if (!(frame_ = av_frame_alloc()))
            failure = "FFH264Decoder::Init av_frame_alloc failed";
    }
    if (failure) {
        DLOG(ZVLOG_ERROR, "FFH264Decoder::Init", "%s", failure);
        opened_ = true;
        closeLocked();
        return false;
    }
    opened_ = true;
    return true;
}

int FFH264Decoder::Close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closeLocked();
    return 1;
}

int FFH264Decoder::threadCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return opened_ && context_ ? context_->thread_count : 0;
}

void FFH264Decoder::closeLocked() {
    if (!opened_)
        return;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
    avformat_free_context(format_);
    format_ = nullptr;
    codec_ = nullptr;
    opened_ = false;
}

bool FFH264Decoder::DoCodec(const uint8_t* data, int size, int pts, int dts) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_ || !data || size < 0)
        return false;
    // An empty packet would put the decoder into draining for good.
    if (size == 0)
        return true;
    packet_->data = const_cast<uint8_t*>(data);
    packet_->size = size;
    packet_->pts = pts;
    packet_->dts = dts;
    int sent = avcodec_send_packet(context_, packet_);
    bool picture = false;
    if (sent == AVERROR(EAGAIN)) {
        picture = takePicture();
        sent = avcodec_send_packet(context_, packet_);
    }
    packet_->data = nullptr;
    packet_->size = 0;
    if (sent == AVERROR_INVALIDDATA && !picture && !HasSlice(data, size))
        return true;
    if (sent < 0) {
        DLOG(ZVLOG_ERROR, "FFH264Decoder::DoCodec", "FFH264Decoder::DoCodec Decode frame fail.\n");
        av_frame_unref(frame_);
        return false;
    }
    if (!picture)
        picture = takePicture();
    if (!picture)
        return true;
    bool delivered = deliver();
    av_frame_unref(frame_);
    return delivered;
}

bool FFH264Decoder::takePicture() {
    return avcodec_receive_frame(context_, frame_) == 0;
}

bool FFH264Decoder::deliver() {
    bool is420 = Is420(frame_->format);
    if (is420) {
        frame_->pts += 1;
        output_.y = frame_->data[0];
        output_.u = frame_->data[1];
        output_.v = frame_->data[2];
        output_.yStride = frame_->linesize[0];
        output_.uStride = frame_->linesize[1];
        output_.vStride = frame_->linesize[2];
        output_.width = frame_->width;
        output_.height = frame_->height;
        output_.reserved = 0;
        output_.timestamp = (int32_t)frame_->pts;
    }
    int width = frame_->width, height = frame_->height;
    if (width != lastWidth_ || height != lastHeight_) {
        lastWidth_ = width;
        lastHeight_ = height;
        if (callback)
            callback->onVideoSizeChanged(width, height);
    }
    if ((width > kMaxSide && height > kMaxSide) || width <= 0 || height <= 0) {
        DLOG(ZVLOG_ERROR, "FFH264Decoder::DoCodec",
             "FFH264Decoder::DoCodec ERROR!!! width or height overflow. width = %d, height = %d, "
             "ret = %d.",
             width, height, 1);
        return false;
    }
    if (is420 && callback)
        callback->onVideoDecoded(&output_, width * height * 3 / 2);
    return true;
}
