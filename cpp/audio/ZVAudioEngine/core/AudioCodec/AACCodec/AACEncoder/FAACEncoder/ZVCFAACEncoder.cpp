// See ZVCFAACEncoder.h.
#include "audio/ZVAudioEngine/core/AudioCodec/AACCodec/AACEncoder/FAACEncoder/ZVCFAACEncoder.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "audio/ZVAudioEngine/core/AudioCodec/AACCodec/AACSampleRates.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

namespace {

// Shared by every encoder in the process: counts polls that found less than a frame, reset each
// time doEncoder closes a one-second window.
std::atomic<int> g_empty_polls{0};

// While this file exists in the working directory, doEncoder logs a per-second frame count and
// appends each input frame to the dump file.
constexpr const char* kDumpSwitchFile = "outlog_test.txt";
constexpr const char* kPcmDumpFile = "quorBuf.pcm";
constexpr int kBitratePerChannel = 64000;

bool DumpSwitchExists() {
    return access(kDumpSwitchFile, F_OK) == 0;
}

// One input sample as a float in [-1, 1).
float Sample(const uint8_t* at, int bits) {
    switch (bits) {
        case 16:
            // Little-endian 16-bit: bytes 0x00 0x80 give -32768, hence -1.0.
            return static_cast<float>(static_cast<int16_t>(at[0] | at[1] << 8)) / 32768.0f;
        case 24: {
            // The three bytes land in the top 24 bits so bit 31 carries the sign; 0xff 0xff 0x7f
            // becomes 0x7fffff00, just under 1.0.
            const int32_t value = static_cast<int32_t>(static_cast<uint32_t>(at[0]) << 8 |
                                                       static_cast<uint32_t>(at[1]) << 16 |
                                                       static_cast<uint32_t>(at[2]) << 24);
            return static_cast<float>(value / 2147483648.0);
        }
        default: {
            int32_t value = 0;
            std::memcpy(&value, at, 4);
            return static_cast<float>(value / 2147483648.0);
        }
    }
}

}  // namespace

ZVCFAACEncoder::ZVCFAACEncoder() {
    std::lock_guard<std::mutex> guard(mutex_);
    ++generation_;
}

ZVCFAACEncoder::~ZVCFAACEncoder() {
    // The thread must be joined before the dump file closes, since doEncoder writes to it.
    stop();
    if (pcm_dump_ != nullptr)
        std::fclose(pcm_dump_);
}

bool ZVCFAACEncoder::init(int sample_rate, int channels, int bits,
                          ZVCFAACEncoderCallback* callback) {
    // Any earlier thread, codec and ring go first, so a failed init leaves the encoder stopped.
    stop();
    if (channels < 1 || channels > 2 || (bits != 16 && bits != 24 && bits != 32) ||
        sample_rate < 8000 || sample_rate > 96000)
        return false;
    const unsigned input_samples = static_cast<unsigned>(kSamplesPerChannel * channels);
    const int frame_bytes = bits * static_cast<int>(input_samples) / 8;
    // doEncoder copies a whole frame into the fixed work buffer, so a larger frame is refused
    // here.
    if (frame_bytes > kWorkBufferBytes) {
        ZVLOG(ZVLOG_ERROR, "ZVCFAACEncoder: a frame of %d bytes exceeds the work buffer",
              frame_bytes);
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr)
        return false;
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        closeCodec();
        return false;
    }
    context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context_->sample_rate = sample_rate;
    av_channel_layout_default(&context_->ch_layout, channels);
    context_->bit_rate = static_cast<int64_t>(kBitratePerChannel) * channels;
    context_->profile = FF_PROFILE_AAC_LOW;
    // The encoder's own frame size must equal kSamplesPerChannel, the count encodeFrame fills per
    // channel.
    if (avcodec_open2(context_, codec, nullptr) < 0 || context_->frame_size != kSamplesPerChannel) {
        closeCodec();
        return false;
    }
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = kSamplesPerChannel;
    frame_->sample_rate = sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 ||
        av_frame_get_buffer(frame_, 0) < 0) {
        closeCodec();
        return false;
    }
    sample_rate_ = sample_rate;
    channels_ = channels;
    bits_ = bits;
    input_samples_ = input_samples;
    frame_bytes_ = frame_bytes;
    callback_ = callback;
    std::lock_guard<std::mutex> guard(mutex_);
    ring_capacity_ = frame_bytes * kRingFrames;
    ring_.reset(new uint8_t[static_cast<size_t>(ring_capacity_)]);
    ring_fill_ = 0;
    read_position_ = 0;
    frames_this_second_ = 0;
    frames_last_second_ = 0;
    return true;
}

void ZVCFAACEncoder::closeCodec() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
}

bool ZVCFAACEncoder::startThread() {
    stopThread();
    std::lock_guard<std::mutex> guard(mutex_);
    if (context_ == nullptr)
        return false;
    // A wake left set by an earlier stop would otherwise end the new thread at its first wait.
    wake_ = false;
    // The thread exits once generation_ moves past the value it captured.
    const unsigned generation = ++generation_;
    thread_ = std::make_unique<ZVCThread>([this, generation] { threadBody(generation); },
                                          "faacEncoderThread");
    thread_->start();
    running_ = true;
    return true;
}

void ZVCFAACEncoder::stopThread() {
    running_ = false;
    std::unique_ptr<ZVCThread> thread;
    {
        // Bumping the generation and setting wake_ under the lock makes a waiting thread leave its
        // wait and a running one leave at its next check.
        std::lock_guard<std::mutex> guard(mutex_);
        ++generation_;
        thread = std::move(thread_);
        wake_ = true;
    }
    wake_event_.notify_all();
    // Joined outside the lock: the thread takes mutex_ on every turn, and joining while holding it
    // would block both.
    if (thread)
        thread->join();
}

int ZVCFAACEncoder::stop() {
    stopThread();
    closeCodec();
    std::lock_guard<std::mutex> guard(mutex_);
    ring_.reset();
    ring_capacity_ = 0;
    ring_fill_ = 0;
    read_position_ = 0;
    return 0;
}

// A chunk that does not fit whole is refused; nothing is written in part.
bool ZVCFAACEncoder::appendPCM(const uint8_t* bytes, int length) {
    if (bytes == nullptr || length <= 0)
        return false;
    std::lock_guard<std::mutex> guard(mutex_);
    if (!ring_ || length > ring_capacity_ - ring_fill_)
        return false;
    // Writes after the last unread byte, wrapping: with capacity 8, read 6, fill 1 and length 3,
    // write is 7, one byte goes at the end and two at the start.
    int write = (read_position_ + ring_fill_) % ring_capacity_;
    const int first = std::min(length, ring_capacity_ - write);
    std::memcpy(ring_.get() + write, bytes, static_cast<size_t>(first));
    std::memcpy(ring_.get(), bytes + first, static_cast<size_t>(length - first));
    ring_fill_ += length;
    return true;
}

void ZVCFAACEncoder::audioSpecificConfig(uint8_t config[2]) const {
    aac::WriteSpecificConfig(sample_rate_, channels_, config);
}

int ZVCFAACEncoder::emptyPollsForTesting() {
    return g_empty_polls.load();
}

void ZVCFAACEncoder::threadBody(unsigned generation) {
    // The system keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), "faacEncoderThre");
    second_start_ = static_cast<int64_t>(zvf_gettimems());
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(mutex_);
            if (generation != generation_)
                break;
            // A wake ends the loop and is consumed; a timeout after kWaitMs goes on to encode, so
            // each turn takes at most one frame from the ring.
            if (wake_event_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                     [this] { return wake_; })) {
                wake_ = false;
                break;
            }
        }
        doEncoder();
    }
}

bool ZVCFAACEncoder::doEncoder() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!ring_ || ring_fill_ < frame_bytes_) {
            ++g_empty_polls;
            return false;
        }
        // Reads one frame from read_position_, wrapping like appendPCM, into work_ so the ring can
        // be refilled while it is encoded.
        const int first = std::min(frame_bytes_, ring_capacity_ - read_position_);
        std::memcpy(work_, ring_.get() + read_position_, static_cast<size_t>(first));
        std::memcpy(work_ + first, ring_.get(), static_cast<size_t>(frame_bytes_ - first));
        read_position_ = (read_position_ + frame_bytes_) % ring_capacity_;
        ring_fill_ -= frame_bytes_;
    }
    const auto now = static_cast<int64_t>(zvf_gettimems());
    const bool dump = DumpSwitchExists();
    // After more than 1000 ms the window closes: the count is kept in frames_last_second_ and both
    // counters restart.
    if (now - second_start_ > 1000) {
        if (dump)
            ZVLOG(ZVLOG_DEBUG, "ZVCFAACEncoder::doEncoder 1s audio_fps[%d] notuseTicket[%d]",
                  frames_this_second_, g_empty_polls.load());
        frames_last_second_ = frames_this_second_;
        frames_this_second_ = 0;
        g_empty_polls = 0;
        second_start_ = now;
    }
    ++frames_this_second_;
    if (dump) {
        // Opened on the first dumped frame and kept open until the encoder is destroyed.
        if (pcm_dump_ == nullptr)
            pcm_dump_ = std::fopen(kPcmDumpFile, "wb+");
        if (pcm_dump_ != nullptr) {
            std::fwrite(work_, 1, static_cast<size_t>(frame_bytes_), pcm_dump_);
            std::fflush(pcm_dump_);
        }
    }
    encodeFrame(work_);
    return true;
}

void ZVCFAACEncoder::encodeFrame(const uint8_t* pcm) {
    // The encoder may still hold the frame's buffers from the last send; av_frame_make_writable
    // gives fresh ones in that case.
    if (context_ == nullptr || av_frame_make_writable(frame_) < 0)
        return;
    const int step = bits_ / 8;
    // Deinterleaves: sample i of channel c sits at byte (i * channels + c) * step, so in 16-bit
    // stereo i = 3, c = 1 starts at byte 14.
    for (int channel = 0; channel < channels_; ++channel) {
        auto* plane = reinterpret_cast<float*>(frame_->data[channel]);
        for (int i = 0; i < kSamplesPerChannel; ++i)
            plane[i] = Sample(pcm + (i * channels_ + channel) * step, bits_);
    }
    frame_->pts = next_pts_;
    next_pts_ += kSamplesPerChannel;
    if (avcodec_send_frame(context_, frame_) < 0)
        return;
    // Drains every packet ready; the encoder may hold frames back, so one call can yield none or
    // several.
    while (avcodec_receive_packet(context_, packet_) == 0) {
        if (packet_->size > 0 && callback_ != nullptr)
            callback_->onAACEncoded(packet_->data, packet_->size);
        av_packet_unref(packet_);
    }
}
