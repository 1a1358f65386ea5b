// The one-call decode of older FFmpeg releases is gone; the send and
// receive pair stands in for it: a unit refused because pictures wait is
// sent again once they were taken.
#include "videodecoder/FFH264Decoder.h"

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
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

// The 8-bit layouts FFmpeg's H.264 decoder gives, with the layout
// libswscale reads them as and whether they are full range by their name
// (the J layouts; others say it in the frame's colour range). 4:4:4 coded
// as R, G, B comes out as planar G, B, R.
struct ShownLayout {
    AVPixelFormat decoded;
    AVPixelFormat source;
    bool fullRange;
};
constexpr ShownLayout kShownLayouts[] = {
    {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, false},
    {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P, true},
    {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P, false},
    {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P, true},
    {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P, false},
    {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P, true},
    {AV_PIX_FMT_GBRP, AV_PIX_FMT_GBRP, true},
};

const ShownLayout* FindShownLayout(int format) {
    for (const ShownLayout& layout : kShownLayouts) {
        if (layout.decoded == format)
            return &layout;
    }
    return nullptr;
}

// A conversion of pictures of this layout and range into limited-range
// I420 of the same size; null when libswscale refuses it. The host reads
// I420 with the BT.601 matrix: YUV sources keep their matrix and give up
// only their range, R, G, B sources are brought to YUV with BT.601 (the
// library's default). The ranges are set before the context is made: a
// context made for a copy between equal layouts ignores a later change of
// range.
SwsContext* NewConverter(int source_format, bool full_range, int width, int height) {
    SwsContext* converter = sws_alloc_context();
    if (!converter)
        return nullptr;
    const bool set =
        av_opt_set_int(converter, "srcw", width, 0) >= 0 &&
        av_opt_set_int(converter, "srch", height, 0) >= 0 &&
        av_opt_set_int(converter, "src_format", source_format, 0) >= 0 &&
        av_opt_set_int(converter, "src_range", full_range ? 1 : 0, 0) >= 0 &&
        av_opt_set_int(converter, "dstw", width, 0) >= 0 &&
        av_opt_set_int(converter, "dsth", height, 0) >= 0 &&
        av_opt_set_int(converter, "dst_format", AV_PIX_FMT_YUV420P, 0) >= 0 &&
        av_opt_set_int(converter, "dst_range", 0, 0) >= 0 &&
        av_opt_set_int(converter, "sws_flags", SWS_BILINEAR | SWS_ACCURATE_RND, 0) >= 0;
    if (!set || sws_init_context(converter, nullptr, nullptr) < 0) {
        sws_freeContext(converter);
        return nullptr;
    }
    return converter;
}

const char* LayoutName(int format) {
    const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
    return name ? name : "unknown";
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
    sws_freeContext(converter_);
    converter_ = nullptr;
    converterFormat_ = -1;
    converted_ = {};
    unshownFormat_ = -1;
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
    bool shown = true;
    int taken = 0;
    if (sent == AVERROR(EAGAIN)) {
        // Pictures wait to be taken before the decoder takes more input.
        shown = deliverReady(&taken);
        sent = avcodec_send_packet(context_, packet_);
    }
    packet_->data = nullptr;
    packet_->size = 0;
    if (sent == AVERROR_INVALIDDATA && taken == 0 && !HasSlice(data, size))
        return true;
    if (sent < 0) {
        DLOG(ZVLOG_ERROR, "FFH264Decoder::DoCodec", "FFH264Decoder::DoCodec Decode frame fail.\n");
        return false;
    }
    // Every picture that is ready, not one per unit: one left waiting would
    // fall a unit further behind each time the decoder gives two.
    return deliverReady(&taken) && shown;
}

int FFH264Decoder::Drain() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!opened_)
        return 0;
    int taken = 0;
    // The empty packet tells the decoder no unit follows: the frame threads
    // finish and the reordering gives up what it waited on.
    if (avcodec_send_packet(context_, nullptr) == 0)
        deliverReady(&taken);
    // Out of draining, for the units of the next stream.
    avcodec_flush_buffers(context_);
    return taken;
}

bool FFH264Decoder::deliverReady(int* taken) {
    bool shown = true;
    while (takePicture()) {
        ++*taken;
        if (!deliver())
            shown = false;
        av_frame_unref(frame_);
    }
    return shown;
}

bool FFH264Decoder::takePicture() {
    return avcodec_receive_frame(context_, frame_) == 0;
}

bool FFH264Decoder::deliver() {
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
    if (!fillOutput())
        return true;
    if (callback)
        callback->onVideoDecoded(&output_, width * height * 3 / 2);
    return true;
}

bool FFH264Decoder::fillOutput() {
    const ShownLayout* layout = FindShownLayout(frame_->format);
    if (!layout) {
        if (unshownFormat_ != frame_->format) {
            unshownFormat_ = frame_->format;
            DLOG(ZVLOG_WARN, "FFH264Decoder::DoCodec",
                 "H.264 pictures in %s cannot be shown (only 8-bit layouts can): they are "
                 "dropped",
                 LayoutName(frame_->format));
        }
        return false;
    }
    const bool fullRange = layout->fullRange || frame_->color_range == AVCOL_RANGE_JPEG;
    frame_->pts += 1;
    output_.width = frame_->width;
    output_.height = frame_->height;
    output_.reserved = 0;
    output_.timestamp = (int32_t)frame_->pts;
    if (layout->source == AV_PIX_FMT_YUV420P && !fullRange) {
        output_.y = frame_->data[0];
        output_.u = frame_->data[1];
        output_.v = frame_->data[2];
        output_.yStride = frame_->linesize[0];
        output_.uStride = frame_->linesize[1];
        output_.vStride = frame_->linesize[2];
        return true;
    }
    return convert(layout->source, fullRange);
}

bool FFH264Decoder::convert(int source_format, bool full_range) {
    const int width = frame_->width, height = frame_->height;
    if (!converter_ || source_format != converterFormat_ || full_range != converterFullRange_ ||
        width != converterWidth_ || height != converterHeight_) {
        sws_freeContext(converter_);
        converterFormat_ = -1;
        converter_ = NewConverter(source_format, full_range, width, height);
        if (!converter_) {
            if (unshownFormat_ != source_format) {
                unshownFormat_ = source_format;
                DLOG(ZVLOG_ERROR, "FFH264Decoder::DoCodec",
                     "H.264 pictures in %s cannot be converted: they are dropped",
                     LayoutName(source_format));
            }
            return false;
        }
        converterFormat_ = source_format;
        converterFullRange_ = full_range;
        converterWidth_ = width;
        converterHeight_ = height;
        converted_.assign(static_cast<size_t>(width) * height +
                              2 * static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2),
                          0);
    }
    const int chromaStride = (width + 1) / 2;
    const size_t lumaSize = static_cast<size_t>(width) * height;
    const size_t chromaSize = static_cast<size_t>(chromaStride) * ((height + 1) / 2);
    uint8_t* planes[4] = {converted_.data(), converted_.data() + lumaSize,
                          converted_.data() + lumaSize + chromaSize, nullptr};
    const int strides[4] = {width, chromaStride, chromaStride, 0};
    if (sws_scale(converter_, frame_->data, frame_->linesize, 0, height, planes, strides) !=
        height) {
        if (unshownFormat_ != frame_->format) {
            unshownFormat_ = frame_->format;
            DLOG(ZVLOG_ERROR, "FFH264Decoder::DoCodec",
                 "H.264 pictures in %s cannot be converted: they are dropped",
                 LayoutName(frame_->format));
        }
        return false;
    }
    output_.y = planes[0];
    output_.u = planes[1];
    output_.v = planes[2];
    output_.yStride = strides[0];
    output_.uStride = strides[1];
    output_.vStride = strides[2];
    return true;
}
