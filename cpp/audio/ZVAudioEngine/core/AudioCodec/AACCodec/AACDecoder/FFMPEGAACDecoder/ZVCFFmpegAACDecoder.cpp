// See ZVCFFmpegAACDecoder.h. The resampler reads the decoder's own channel
// layout and writes the default layout of the output channel count, so a
// stereo stream is mixed down to mono, not cut to its first channel.
#include "audio/ZVAudioEngine/core/AudioCodec/AACCodec/AACDecoder/FFMPEGAACDecoder/ZVCFFmpegAACDecoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "audio/ZVAudioEngine/core/AudioCodec/AACCodec/AACSampleRates.h"
#include "basic/log/zvlog.h"

namespace {

// An AudioSpecificConfig longer than this is not one.
constexpr int kMaxConfigBytes = 64;
// One compressed frame; larger input is not a frame.
constexpr int kMaxFrameBytes = 1 << 16;

// Rate and channels an AAC AudioSpecificConfig announces (0 for an index
// outside the table).
void ConfigFormat(const uint8_t* config, int* rate, int* channels) {
    // The table index and channel count come from the config's first bytes; an index at or past
    // kSampleRateCount gives rate 0 instead of reading beyond the table.
    int index = 0;
    aac::ReadSpecificConfig(config, &index, channels);
    *rate = index < aac::kSampleRateCount ? aac::kSampleRates[index] : 0;
}

// Anything but 8 or 32 bits gives 16-bit; all three formats are interleaved, so Convert writes
// through one plane.
AVSampleFormat OutputFormat(int bits) {
    switch (bits) {
        case 8:
            return AV_SAMPLE_FMT_U8;
        case 32:
            return AV_SAMPLE_FMT_S32;
        default:
            return AV_SAMPLE_FMT_S16;
    }
}

}  // namespace

ZVCFFmpegAACDecoder::~ZVCFFmpegAACDecoder() {
    UnInit();
}

// A null pointer or a value outside its range keeps the current setting; Convert builds the
// resampler from these settings.
void ZVCFFmpegAACDecoder::setOutputFormat(int* channels, int* sample_rate, int* bits) {
    if (channels != nullptr && *channels >= 1 && *channels <= 8)
        out_channels_ = *channels;
    if (sample_rate != nullptr && *sample_rate >= 8000 && *sample_rate <= 192000)
        out_rate_ = *sample_rate;
    if (bits != nullptr && (*bits == 8 || *bits == 16 || *bits == 32))
        out_bits_ = *bits;
}

bool ZVCFFmpegAACDecoder::Init(const ZVSAudioFrame& frame) {
    ZVLOG(ZVLOG_ERROR, "CZVCloudAudioDecThread : init audio deconder , audio type:%d",
          frame.codec_type);
    // Only AAC and MP3 map to a decoder; any other codec_type ends in the not-found branch.
    const AVCodecID id = frame.codec_type == ZVSAudioFrame::kAac   ? AV_CODEC_ID_AAC
                         : frame.codec_type == ZVSAudioFrame::kMp3 ? AV_CODEC_ID_MP3
                                                                   : AV_CODEC_ID_NONE;
    // Freeing first lets Init be called again on an open decoder without leaking its context,
    // resampler or frames, and clears the remembered config.
    UnInit();
    const AVCodec* codec = id != AV_CODEC_ID_NONE ? avcodec_find_decoder(id) : nullptr;
    if (codec == nullptr) {
        ZVLOG(ZVLOG_ERROR, "FFMPEG could't find Audio decoder");
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr) {
        ZVLOG(ZVLOG_ERROR, "malloc failed");
        return false;
    }
    if (id == AV_CODEC_ID_AAC && frame.data != nullptr && frame.length > 0) {
        // Capped at 64 bytes; the allocation adds FFmpeg's zeroed input padding after the copied
        // bytes, as the decoder may read past extradata_size.
        const int length = std::min(frame.length, kMaxConfigBytes);
        context_->extradata = static_cast<uint8_t*>(
            av_mallocz(static_cast<size_t>(length) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context_->extradata == nullptr) {
            ZVLOG(ZVLOG_ERROR, "malloc failed");
            UnInit();
            return false;
        }
        std::memcpy(context_->extradata, frame.data, static_cast<size_t>(length));
        context_->extradata_size = length;
        // Remembered so that Decode can tell a later header with the same rate and channels from
        // one that changes them.
        if (length >= 2)
            ConfigFormat(frame.data, &config_rate_, &config_channels_);
    }
    const int opened = avcodec_open2(context_, codec, nullptr);
    if (opened < 0) {
        ZVLOG(ZVLOG_ERROR, "Could not open codec[%d].\n", opened);
        UnInit();
        return false;
    }
    // Allocated only after the codec opened; each failure path ends in UnInit, leaving nothing
    // allocated.
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr) {
        ZVLOG(ZVLOG_ERROR, "malloc failed");
        UnInit();
        return false;
    }
    // Only a full success sets this; Decode routes every frame to Init until it is set.
    initialised_ = true;
    return true;
}

// The FFmpeg free functions accept null pointers and set them to null, so a half-built or already
// closed decoder can be freed again.
bool ZVCFFmpegAACDecoder::UnInit() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);  // frees the extra data too
    swr_free(&resampler_);
    initialised_ = false;
    config_rate_ = 0;
    config_channels_ = 0;
    return true;
}

bool ZVCFFmpegAACDecoder::doDecode(const ZVSAudioFrame& in, ZVSAudioFrame* out,
                                   std::vector<uint8_t>* pcm) {
    const bool decoded = Decode(in, out, pcm);
    if (out != nullptr) {
        out->sample_rate = out_rate_;
        out->channels = out_channels_;
        out->bits = out_bits_;
    }
    return decoded;
}

bool ZVCFFmpegAACDecoder::Decode(const ZVSAudioFrame& in, ZVSAudioFrame* out,
                                 std::vector<uint8_t>* pcm) {
    if (in.data == nullptr || in.length <= 0 || in.length > kMaxFrameBytes)
        return false;
    // A sequence header arriving on an open decoder is compared with the config it was opened
    // with; one announcing the same rate and channels does not reopen it.
    if (in.codec_type == ZVSAudioFrame::kAac && in.frame_kind == ZVSAudioFrame::kSequenceHeader &&
        context_ != nullptr && in.length >= 2) {
        int rate = 0;
        int channels = 0;
        ConfigFormat(in.data, &rate, &channels);
        // FFmpeg's context learns the format only from the first decoded
        // frame: compare with the configuration it was opened with.
        if (rate != config_rate_ || channels != config_channels_) {
            if (!initialised_)
                return Init(in);
            ZVLOG(ZVLOG_WARN,
                  "when recv repeat aac seq header , need reInit decoder, samplerate[%d|%d] , "
                  "channel [%d|%d]",
                  rate, out_rate_, channels, out_channels_);
            // Closing clears initialised_, so the check below reopens the decoder with this header
            // and returns without PCM.
            UnInit();
        }
    }
    if (!initialised_)
        return Init(in);

    // The packet only borrows the caller's bytes for this send; clearing data and size afterwards
    // keeps it from pointing at them once the call returns.
    packet_->data = const_cast<uint8_t*>(in.data);
    packet_->size = in.length;
    packet_->flags = AV_PKT_FLAG_KEY;
    packet_->pts = AV_NOPTS_VALUE;
    packet_->dts = AV_NOPTS_VALUE;
    const int sent = avcodec_send_packet(context_, packet_);
    packet_->data = nullptr;
    packet_->size = 0;
    // A send error skips the receive; a receive with no frame ready also returns false.
    const int received = sent < 0 ? sent : avcodec_receive_frame(context_, frame_);
    if (received < 0) {
        ZVLOG(ZVLOG_ERROR, "Audio Decode frame fail. error code[%d], got_picture[%d]\n", received,
              0);
        return false;
    }
    const bool converted = Convert(out, pcm);
    av_frame_unref(frame_);
    return converted;
}

bool ZVCFFmpegAACDecoder::Convert(ZVSAudioFrame* out, std::vector<uint8_t>* pcm) {
    if (frame_->nb_samples <= 0 || frame_->data[0] == nullptr || context_->sample_rate <= 0)
        return false;
    const AVSampleFormat format = OutputFormat(out_bits_);
    // Built on the first decoded frame, when the context's layout, format and rate are known;
    // UnInit frees it, so a reopened decoder builds a new one.
    if (resampler_ == nullptr) {
        AVChannelLayout out_layout;
        av_channel_layout_default(&out_layout, out_channels_);
        const int made =
            swr_alloc_set_opts2(&resampler_, &out_layout, format, out_rate_, &context_->ch_layout,
                                context_->sample_fmt, context_->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out_layout);
        if (made < 0 || swr_init(resampler_) < 0) {
            swr_free(&resampler_);
            return false;
        }
    }
    // Room for what the resampler still holds as well: sized by this
    // frame's share alone, the fraction of a sample that each frame leaves
    // over would pile up inside it, a delay growing with the stream.
    const int samples = swr_get_out_samples(resampler_, frame_->nb_samples);
    // For 1024 samples at 44100 Hz out at 48000 Hz the frame alone yields about 1114.6 samples;
    // the bound also counts what the resampler holds. Zero or less means nothing can come out.
    if (samples <= 0)
        return false;
    // Bytes per interleaved sample of all channels: 16 bits in 2 channels is 4.
    const int bytes_per_sample = out_bits_ / 8 * out_channels_;
    pcm->assign(static_cast<size_t>(samples) * static_cast<size_t>(bytes_per_sample), 0);
    uint8_t* planes[1] = {pcm->data()};
    const int converted =
        swr_convert(resampler_, planes, samples, const_cast<const uint8_t**>(frame_->extended_data),
                    frame_->nb_samples);
    // pcm is trimmed to what the resampler actually wrote, which may be less than the bound it was
    // sized for.
    if (converted <= 0)
        return false;
    pcm->resize(static_cast<size_t>(converted) * static_cast<size_t>(bytes_per_sample));
    if (out != nullptr) {
        out->data = pcm->data();
        out->length = static_cast<int>(pcm->size());
        out->capacity = out->length;
    }
    return true;
}
