/*
 * Wraps an FFmpeg H.264 encoder picked by name from a configured list: initFFEncoder opens the
 * first name that works and starts a worker thread, encode and encodeTaking deposit the newest
 * I420 picture into one pending slot, and the worker converts it to NV12, sends it and hands any
 * packet to the listener. `mutex_` guards the codec objects, the pending picture and a generation
 * number. close or a new open bumps the generation, the worker then leaves its loop and drains,
 * and close joins it before freeing what remains.
 */
#include "videoencoder/CFFHardwareEncoder.h"

#include <chrono>

#include "basic/ZVCSettings.h"
#include "basic/ZVCThread.h"
#include "basic/log/zvlog.h"
#include "libyuv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}

namespace {

constexpr char kDefaultEncoders[] = "h264_nvenc,h264_qsv";
// Names tried at most: the setting is a short list, not a search.
constexpr size_t kMaxEncoderNames = 8;
constexpr int kMaxSide = 16384;
// How long the worker waits for a picture before it looks at its
// generation again.
constexpr auto kPictureWait = std::chrono::milliseconds(10);

// Splits the setting on commas and trims spaces at both ends, skipping empty items, so "
// h264_nvenc, ,h264_qsv" gives two names; at most kMaxEncoderNames are kept.
std::vector<std::string> EncoderNames() {
    std::vector<std::string> names;
    const std::string list = zv_setting_string("HardwareEncoders", kDefaultEncoders);
    size_t begin = 0;
    // `<=` lets the last item, which has no comma after it, be read: that turn sets end to size(),
    // and begin then passes size() and the loop stops.
    while (begin <= list.size() && names.size() < kMaxEncoderNames) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos)
            end = list.size();
        std::string name = list.substr(begin, end - begin);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        if (!name.empty())
            names.push_back(name);
        begin = end + 1;
    }
    return names;
}

// The code the log lines name an encoder by.
int CodecId(const std::string& name) {
    if (name == "h264_nvenc")
        return 3;
    if (name == "h264_qsv")
        return 5;
    return 0;
}

const char* ProfileName(int profile) {
    switch (profile) {
        case 1:
            return "baseline";
        case 2:
            return "main";
        case 3:
            return "high";
        default:
            return nullptr;
    }
}

}  // namespace

CFFHardwareEncoder::~CFFHardwareEncoder() {
    setListener(nullptr);
    close();
}

void CFFHardwareEncoder::setListener(ZVIVideoEncoderListener* listener) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = listener;
}

// Holds listener_mutex_ during the call, so setListener(nullptr) cannot return while a delivery to
// the old listener is still running.
void CFFHardwareEncoder::deliver(const ZVSNALPacket* record, int code) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (listener_)
        listener_->onEncodeNAL(record, code);
}

// Leaves the object as if never opened; the libav free calls null their pointers, so calling this
// twice or after a failed open is harmless.
void CFFHardwareEncoder::freeCodecLocked() {
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    codec_ = nullptr;
    name_.clear();
    width_ = height_ = 0;
    pending_.clear();
    pending_pts_ = 0;
}

// Any early false can leave context_ or frame_ partly set up; the callers free them with
// freeCodecLocked.
bool CFFHardwareEncoder::openNamed(const std::string& name, const ZVSVideoEncoderParam& param) {
    const int id = CodecId(name);
    ZVLOG(4, "CFFHardwareEncoder::initFFEncoder codecId[%d]", id);
    codec_ = avcodec_find_encoder_by_name(name.c_str());
    if (!codec_) {
        ZVLOG(2, "CFFHardwareEncoder::initFFEncoder codecId[%d] m_pCodec = null", id);
        return false;
    }
    context_ = avcodec_alloc_context3(codec_);
    if (!context_)
        return false;
    // The parameter is in thousands of bits per second, so 2000 becomes 2,000,000.
    context_->bit_rate = int64_t{param.bitrate} * 1000;
    context_->width = param.width;
    context_->height = param.height;
    // Pictures carry millisecond times: the encoder counts in them, and
    // knows the rate from the frame rate.
    context_->time_base = AVRational{1, 1000};
    context_->framerate = AVRational{param.fps, 1};
    // The gop is in seconds: in pictures it is gop * fps.
    context_->gop_size = param.gop * param.fps;
    context_->has_b_frames = param.bFrames != 0 ? 1 : 0;
    context_->max_b_frames = param.bFrames != 0 ? 2 : 0;
    context_->pix_fmt = AV_PIX_FMT_NV12;

    AVDictionary* options = nullptr;
    const char* profile = ProfileName(param.profile);
    if (name == "h264_nvenc") {
        av_dict_set(&options, "preset", "faster", 0);
        av_dict_set(&options, "tune", "stillimage", 0);
        av_dict_set(&options, "load_plugin", "hevc_hw", 0);
        // With rateControl 1 the peak equals the average rate; otherwise it is 1.5 times it, so
        // 2,000,000 allows 3,000,000.
        context_->rc_max_rate = param.rateControl == 1
                                    ? context_->bit_rate
                                    : static_cast<int64_t>(context_->bit_rate * 1.5);
        if (param.profile == 2)
            context_->profile = 77;
    } else {
        av_dict_set(&options, "preset", "fast", 0);
        av_dict_set(&options, "rc", param.rateControl == 1 ? "cbr" : "vbr", 0);
    }
    if (profile)
        av_dict_set(&options, "profile", profile, 0);
    const int opened = avcodec_open2(context_, codec_, &options);
    av_dict_free(&options);
    if (opened < 0) {
        ZVLOG(2, "CFFHardwareEncoder::initFFEncoder codecId[%d] retOpen[%d]", id, opened);
        return false;
    }
    frame_ = av_frame_alloc();
    if (!frame_) {
        ZVLOG(2, "CFFHardwareEncoder::initFFEncoder codecId[%d] m_pAVFrame = null", id);
        return false;
    }
    frame_->format = context_->pix_fmt;
    frame_->width = context_->width;
    frame_->height = context_->height;
    // The frame owns its own NV12 buffers (aligned to 32) and is reused for every picture.
    const int buffers = av_frame_get_buffer(frame_, 32);
    if (buffers < 0) {
        ZVLOG(2, "CFFHardwareEncoder::initFFEncoder codecId[%d] retGetBuffer[%d]", id, buffers);
        return false;
    }
    packet_ = av_packet_alloc();
    if (!packet_) {
        ZVLOG(2, "CFFHardwareEncoder::initFFEncoder codecId[%d] m_pAVPacket = null", id);
        return false;
    }
    name_ = name;
    width_ = param.width;
    height_ = param.height;
    ZVLOG(4, "CFFHardwareEncoder::initFFEncoder codecId[%d] Sucess", id);
    return true;
}

int CFFHardwareEncoder::initFFEncoder(const ZVSVideoEncoderParam& param) {
    close();
    // Even sides are needed because I420 and NV12 halve both sides for the chroma planes.
    const bool usable = param.width > 0 && param.height > 0 && param.fps > 0 && param.gop > 0 &&
                        param.width <= kMaxSide && param.height <= kMaxSide &&
                        param.width % 2 == 0 && param.height % 2 == 0 && param.bitrate >= 0;
    bool opened = false;
    if (usable) {
        for (const std::string& name : EncoderNames()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Frees what an earlier name's failed attempt left before trying the next one.
            freeCodecLocked();
            if (openNamed(name, param)) {
                opened = true;
                counters_.reset();
                // The new worker keeps this number and stops once generation_ no longer matches
                // it.
                const uint64_t generation = ++generation_;
                thread_.reset(new ZVCThread([this, generation] { workerLoop(generation); },
                                            "x264EncoderThread"));
                thread_->start();
                break;
            }
        }
    }
    // On failure the listener hears ZV_VENC_OPEN_FAILED with no packet, after the partial state
    // has been freed.
    if (opened)
        return ZV_VENC_OK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        freeCodecLocked();
    }
    deliver(nullptr, ZV_VENC_OPEN_FAILED);
    return ZV_VENC_OPEN_FAILED;
}

// Bumping the generation under the lock and then notifying wakes a waiting worker at once. The
// join happens outside the lock because the worker needs `mutex_` to finish its drain.
void CFFHardwareEncoder::close() {
    std::unique_ptr<ZVCThread> thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation_++;
        thread = std::move(thread_);
    }
    picture_arrived_.notify_all();
    if (thread)
        thread->join();
    // Frees again in case no worker ran, for example after a failed open.
    std::lock_guard<std::mutex> lock(mutex_);
    freeCodecLocked();
}

int CFFHardwareEncoder::encode(const std::string& picture, int width, int height, int64_t pts_ms) {
    return deposit(width, height, pts_ms, [&](std::string& pending) { pending = picture; });
}

int CFFHardwareEncoder::encodeTaking(std::string* picture, int width, int height, int64_t pts_ms) {
    return deposit(width, height, pts_ms, [&](std::string& pending) { pending.swap(*picture); });
}

// A single slot, so a picture the worker has not taken yet is replaced by the newer one. With
// nothing open the picture is dropped and OK is still returned.
int CFFHardwareEncoder::deposit(int width, int height, int64_t pts_ms,
                                const std::function<void(std::string& pending)>& put) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!context_)
            return ZV_VENC_OK;
        if (width != width_ || height != height_)
            return ZV_VENC_BAD_PARAM;
        put(pending_);
        pending_pts_ = pts_ms;
    }
    picture_arrived_.notify_all();
    return ZV_VENC_OK;
}

bool CFFHardwareEncoder::pictureWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_pts_ != 0;
}

std::string CFFHardwareEncoder::encoderName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

// The generation is checked under the same lock that is held while encoding, so a step never runs
// after close has bumped it. Packets are delivered outside the lock, so a slow listener does not
// hold up deposits.
void CFFHardwareEncoder::workerLoop(uint64_t generation) {
    for (;;) {
        ZVSNALPacket record;
        bool have_record = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Waiting for a picture instead of asking again at once: an
            // idle encoder costs no processor time.
            picture_arrived_.wait_for(
                lock, kPictureWait, [&] { return generation != generation_ || pending_pts_ != 0; });
            if (generation != generation_)
                break;
            encodeFrame(&record, &have_record);
        }
        if (have_record)
            deliver(&record, ZV_VENC_OK);
    }
    // Reached only after the generation changed; the worker drains and frees the codec itself.
    flush();
}

bool CFFHardwareEncoder::receivePacketLocked(ZVSNALPacket* record) {
    if (avcodec_receive_packet(context_, packet_) < 0)
        return false;
    record->nalData.assign(reinterpret_cast<const char*>(packet_->data),
                           static_cast<size_t>(packet_->size));
    // The counters set the record's indices and times from the key flag and the encoder's times.
    // Unref empties packet_ so it can be reused.
    counters_.deliver(record, (packet_->flags & AV_PKT_FLAG_KEY) != 0,
                      static_cast<size_t>(packet_->size), packet_->pts, packet_->dts, 0);
    av_packet_unref(packet_);
    return true;
}

// I420 input takes w*h*3/2 bytes. For 640x480 the plane is 307200, U starts at 307200, V at 384000
// (plane*5/4), and the total is 460800.
int CFFHardwareEncoder::encodeFrame(ZVSNALPacket* record, bool* have_record) {
    if (pending_pts_ == 0)
        return ZV_VENC_NO_PICTURE;
    const size_t plane = static_cast<size_t>(width_) * height_;
    // A picture of the wrong size is dropped by clearing pending_pts_, so the worker does not
    // retry it.
    if (!context_ || !codec_ || pending_.size() != plane * 3 / 2) {
        pending_pts_ = 0;
        return ZV_VENC_BAD_PARAM;
    }
    // Makes the frame's buffers writable again if the encoder still holds a reference to them. If
    // this fails, pending_pts_ stays set and the next step tries the same picture again.
    if (av_frame_make_writable(frame_) < 0)
        return ZV_VENC_ENCODE_FAILED;
    // Straight into the frame's planes, at its own line sizes: no
    // conversion buffer and no second copy per picture.
    const uint8_t* y = reinterpret_cast<const uint8_t*>(pending_.data());
    libyuv::I420ToNV12(y, width_, y + plane, width_ / 2, y + plane * 5 / 4, width_ / 2,
                       frame_->data[0], frame_->linesize[0], frame_->data[1], frame_->linesize[1],
                       width_, height_);
    frame_->pts = pending_pts_;
    pending_pts_ = 0;
    if (avcodec_send_frame(context_, frame_) < 0)
        return ZV_VENC_ENCODE_FAILED;
    *have_record = receivePacketLocked(record);
    return ZV_VENC_OK;
}

// Lets go of the lock between packets so deposits and encoderName are not blocked; context_ is
// therefore checked again on each turn.
void CFFHardwareEncoder::flush() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!context_)
            return;
        avcodec_send_frame(context_, nullptr);
    }
    for (;;) {
        ZVSNALPacket record;
        bool have_record;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!context_)
                return;
            have_record = receivePacketLocked(&record);
        }
        // With a null frame sent, the encoder answers with packets until
        // it is empty (end of stream) or fails: either ends the drain.
        if (!have_record)
            break;
        deliver(&record, ZV_VENC_OK);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    freeCodecLocked();
}
