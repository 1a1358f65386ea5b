// FFmpeg's AAC encoder and decoder behind the stand-in's two small types.
#include "standin_codec.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace quor_standin {

AacEncoder::~AacEncoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

bool AacEncoder::Open(int sample_rate, int channels, int bits_per_second) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    // Only mono and stereo are accepted, since Encode interleaves at most two planes.
    if (codec == nullptr || channels < 1 || channels > 2)
        return false;
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr)
        return false;
    context_->sample_rate = sample_rate;
    // FFmpeg's native AAC encoder takes planar float only, so Encode converts the 16-bit input
    // itself.
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context_->ch_layout, channels);
    // A rate of zero or below keeps FFmpeg's default bit rate.
    if (bits_per_second > 0)
        context_->bit_rate = bits_per_second;
    context_->profile = FF_PROFILE_AAC_LOW;
    // With a global header the encoder puts its configuration in extradata rather than in the
    // packets. Open needs at least two bytes of it for asc_.
    context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(context_, codec, nullptr) < 0 || context_->extradata_size < 2)
        return false;
    asc_[0] = context_->extradata[0];
    asc_[1] = context_->extradata[1];
    channels_ = channels;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (frame_ == nullptr || packet_ == nullptr)
        return false;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = context_->frame_size;
    frame_->sample_rate = sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0)
        return false;
    // Encode always fills 1024 samples per channel, so Open fails unless the encoder's frame size
    // matches.
    return av_frame_get_buffer(frame_, 0) >= 0 && context_->frame_size == 1024;
}

bool AacEncoder::Encode(const int16_t* samples, std::vector<std::vector<uint8_t>>* frames) {
    if (context_ == nullptr || av_frame_make_writable(frame_) < 0)
        return false;
    // Interleaved to planar: sample i of channel c sits at i * channels + c. Dividing by 32768
    // maps -32768 to -1.0 and 16384 to 0.5. The caller must pass 1024 * channels samples.
    for (int channel = 0; channel < channels_; ++channel) {
        auto* plane = reinterpret_cast<float*>(frame_->data[channel]);
        for (int i = 0; i < 1024; ++i)
            plane[i] = samples[i * channels_ + channel] / 32768.0f;
    }
    if (avcodec_send_frame(context_, frame_) < 0)
        return false;
    // One frame sent can yield zero packets (the encoder holds back its first input) or several,
    // so the loop drains until none is ready.
    while (avcodec_receive_packet(context_, packet_) == 0) {
        frames->emplace_back(packet_->data, packet_->data + packet_->size);
        av_packet_unref(packet_);
    }
    return true;
}

AacDecoder::~AacDecoder() {
    swr_free(&resampler_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

bool AacDecoder::Open(const uint8_t* config, int config_length) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr || config_length <= 0)
        return false;
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr)
        return false;
    // FFmpeg frees extradata together with the context, so it is allocated with av_mallocz, padded
    // and zeroed.
    context_->extradata =
        static_cast<uint8_t*>(av_mallocz(config_length + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context_->extradata == nullptr)
        return false;
    std::memcpy(context_->extradata, config, static_cast<size_t>(config_length));
    context_->extradata_size = config_length;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    return frame_ != nullptr && packet_ != nullptr && avcodec_open2(context_, codec, nullptr) >= 0;
}

bool AacDecoder::Convert(AVFrame* decoded, std::vector<int16_t>* mix_samples) {
    // The resampler is built from the first decoded frame's layout, format and rate, and later
    // frames reuse it.
    if (resampler_ == nullptr) {
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        if (swr_alloc_set_opts2(&resampler_, &mono, AV_SAMPLE_FMT_S16, kMixRate,
                                &decoded->ch_layout, static_cast<AVSampleFormat>(decoded->format),
                                decoded->sample_rate, 0, nullptr) < 0 ||
            swr_init(resampler_) < 0)
            return false;
    }
    // This is an upper bound that includes samples buffered inside the resampler. swr_convert may
    // return fewer, so only `got` samples are appended.
    const int room = swr_get_out_samples(resampler_, decoded->nb_samples);
    if (room <= 0)
        return true;
    std::vector<int16_t> out(static_cast<size_t>(room));
    auto* target = reinterpret_cast<uint8_t*>(out.data());
    const int got =
        swr_convert(resampler_, &target, room, const_cast<const uint8_t**>(decoded->extended_data),
                    decoded->nb_samples);
    if (got < 0)
        return false;
    mix_samples->insert(mix_samples->end(), out.begin(), out.begin() + got);
    return true;
}

bool AacDecoder::Decode(const uint8_t* frame, int length, std::vector<int16_t>* mix_samples) {
    if (context_ == nullptr || length <= 0)
        return false;
    if (av_new_packet(packet_, length) < 0)
        return false;
    std::memcpy(packet_->data, frame, static_cast<size_t>(length));
    // The data is copied into a packet of FFmpeg's own, which can be released as soon as it has
    // been sent.
    const int sent = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (sent < 0)
        return false;
    // Each frame is released before the result of its conversion is checked, so frame_ is empty
    // again even when Decode returns false.
    while (avcodec_receive_frame(context_, frame_) == 0) {
        const bool converted = Convert(frame_, mix_samples);
        av_frame_unref(frame_);
        if (!converted)
            return false;
    }
    return true;
}

}  // namespace quor_standin
