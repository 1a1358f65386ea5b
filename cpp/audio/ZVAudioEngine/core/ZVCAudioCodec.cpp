// See ZVCAudioCodec.h.
#include "audio/ZVAudioEngine/core/ZVCAudioCodec.h"

// Only AAC and MP3 get a decoder. Any other type leaves decoder_ null: decode then returns -1 and
// setFormat only stores the numbers.
ZVCAudioCodec::ZVCAudioCodec(int codec_type) {
    if (codec_type == ZVSAudioFrame::kAac || codec_type == ZVSAudioFrame::kMp3)
        decoder_ = std::make_unique<ZVCFFmpegAACDecoder>();
}

void ZVCAudioCodec::setFormat(double sample_rate, int channels, int bits) {
    std::lock_guard<std::mutex> guard(lock_);
    sample_rate_ = static_cast<int>(sample_rate);
    channels_ = channels;
    bits_ = bits;
    if (decoder_)
        decoder_->setOutputFormat(&channels_, &sample_rate_, &bits_);
}

int ZVCAudioCodec::decode(const ZVSAudioFrame& in, ZVSAudioFrame* out, std::vector<uint8_t>* pcm) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!decoder_)
        return -1;
    // pcm is cleared first and cleared again when doDecode fails. A failed frame therefore gives
    // empty PCM and still returns 0, with the format refreshed from the decoder.
    pcm->clear();
    if (!decoder_->doDecode(in, out, pcm))
        pcm->clear();
    out->frame_kind = ZVSAudioFrame::kData;
    out->codec_type = ZVSAudioFrame::kPcm;
    channels_ = decoder_->channels();
    sample_rate_ = decoder_->sampleRate();
    bits_ = decoder_->bits();
    return 0;
}
