/*
 * Runs x264 behind a one-picture hand-over. encode and encodeTaking store the newest picture of
 * the open size under mutex_ and wake the worker; the worker's step hands that picture to x264,
 * applies any requested bitrate and delivers the resulting access unit to the listener outside
 * mutex_. open checks the parameters, builds the x264 settings, opens the encoder and starts a
 * worker tagged with a new generation number. close bumps that number, joins the worker and
 * releases x264. A worker with a stale generation stops, a worker that hits an encode error closes
 * the encoder itself, and failures reach the listener as records with nalType -1.
 */
#include "videoencoder/ZVCX264VideoEncoder.h"

#include <cmath>

#include "basic/ZVCThread.h"
#include "basic/log/zvlog.h"

namespace {

// Largest side x264 is given: keeps width * height * 3 / 2 inside 32 bits.
constexpr int kMaxSide = 16384;

// Indexed by profile - 1: profile 1 gives "baseline" and 3 gives "high"; buildParams looks one up
// only for profiles 1 to 3.
const char* const kProfiles[] = {"baseline", "main", "high"};

// Installed as x264's log callback, so x264's messages are dropped.
void DiscardLog(void*, int, const char*, va_list) {}

}  // namespace

// The listener is cleared first: setListener waits out any delivery in progress, so nothing
// reaches the old listener while close joins the worker.
ZVCX264VideoEncoder::~ZVCX264VideoEncoder() {
    setListener(nullptr);
    close();
}

void ZVCX264VideoEncoder::setListener(ZVIVideoEncoderListener* listener) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_ = listener;
}

// listener_mutex_ is held across the call, which is why setListener returns only after a delivery
// in progress has finished.
void ZVCX264VideoEncoder::deliver(const ZVSNALPacket* record, int code) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (listener_)
        listener_->onEncodeNAL(record, code);
}

// The record carries no data and zeroed group indices; only the frame index passed in identifies
// where the failure fell.
void ZVCX264VideoEncoder::deliverError(uint64_t frame_index, int code) {
    ZVSNALPacket record;
    record.nalType = -1;
    record.gopIndex = record.gopFrameIndex = record.refFrameIndex = 0;
    record.frameIndex = frame_index;
    deliver(&record, code);
}

bool ZVCX264VideoEncoder::buildParams(const ZVSVideoEncoderParam& param, x264_param_t* out,
                                      int* bitrate) {
    // Mode 1 takes the bitrate from the parameters and stores it as the requested one. Modes 0 and
    // 2 keep a bitrate set earlier through setBitrate, or derive one from the picture diagonal.
    const bool still = param.encodeMode == 1;
    if (still) {
        *bitrate = param.bitrate;
        requested_bitrate_ = param.bitrate;
    } else {
        // For 640x480: sqrt(409600 + 230400) = 800, times 1.2 gives 960; for 320x240 the result is
        // 480.
        if (requested_bitrate_ <= 0)
            requested_bitrate_ = static_cast<int>(static_cast<unsigned>(
                std::sqrt(double(param.width) * param.width + double(param.height) * param.height) *
                1.2));
        *bitrate = requested_bitrate_;
    }
    // Uses the superfast preset, with the stillimage tune in mode 1; a preset x264 rejects makes
    // the open fail.
    if (x264_param_default_preset(out, "superfast", still ? "stillimage" : nullptr) < 0)
        return false;
    out->rc.f_rf_constant = still ? 15.0f : 24.0f;
    const bool crf = param.rateControl == 1;
    // The VBV cap and buffer both equal the bitrate in kbit, so peaks are held to one second at
    // that rate. This applies in CRF mode and in every configuration other than still pictures.
    if (crf || !still) {
        out->rc.i_vbv_max_bitrate = *bitrate;
        out->rc.i_vbv_buffer_size = *bitrate;
    }
    // Average-bitrate mode needs its target, which the reconfiguration step
    // sets too; without it x264 refuses to open.
    if (!crf)
        out->rc.i_bitrate = *bitrate;
    out->b_deterministic = 0;
    out->rc.i_rc_method = crf ? X264_RC_CRF : X264_RC_ABR;
    // The frame rate is a whole number per second; with b_vfr_input 0, x264 paces rate control by
    // it and not by the timestamps.
    out->i_fps_num = static_cast<uint32_t>(param.fps);
    out->i_fps_den = 1;
    out->i_csp = X264_CSP_I420;
    out->i_bframe = param.bFrames;
    out->b_vfr_input = 0;
    // The pictures come from libyuv's BT.601 studio-range conversions: say
    // so, or players stretch the levels and shift the colours.
    out->vui.b_fullrange = 0;
    out->vui.i_colorprim = 1;
    out->vui.i_transfer = 13;
    out->vui.i_colmatrix = 6;
    out->i_timebase_num = 1;
    out->i_timebase_den = 1000;  // times in milliseconds
    // SPS and PPS are repeated before each key frame, so a decoder joining at any key frame can
    // start there.
    out->b_repeat_headers = 1;
    out->pf_log = DiscardLog;
    out->i_log_level = X264_LOG_WARNING;
    out->i_level_idc = 41;
    // Low-latency mode has no lookahead and no B-frames. It uses one thread except for still
    // pictures, whose frame threads hold a few pictures back.
    if (param.lowLatency) {
        out->i_sync_lookahead = 0;
        out->rc.i_lookahead = 0;
        out->i_bframe = 0;
        if (!still)
            out->i_threads = 1;
    }
    // The profile is applied after the B-frame count, so baseline can override the count asked
    // for. Profiles outside 1 to 3 keep the preset's settings.
    if (param.profile >= 1 && param.profile <= 3 &&
        x264_param_apply_profile(out, kProfiles[param.profile - 1]) < 0)
        return false;
    out->i_width = param.width;
    out->i_height = param.height;
    // The interval is counted in pictures: a gop of 2 seconds at 15 fps gives key frames at 0, 30
    // and 60.
    out->i_keyint_max = out->i_keyint_min = param.gop * param.fps;
    return true;
}

int ZVCX264VideoEncoder::open(const ZVSVideoEncoderParam& param) {
    // Closing first ends any earlier worker before the state it reads is replaced.
    close();
    // Odd sizes are refused because I420 halves both chroma dimensions; for example, a width of
    // 321 fails here.
    if (param.width <= 0 || param.height <= 0 || param.fps <= 0 || param.gop <= 0 ||
        param.width > kMaxSide || param.height > kMaxSide || param.width % 2 != 0 ||
        param.height % 2 != 0 || param.encodeMode < 0 || param.encodeMode > 2 ||
        param.bFrames < 0 || param.bitrate < 0) {
        ZVLOG(2, "x264 open refused: %dx%d fps %d gop %d mode %d", param.width, param.height,
              param.fps, param.gop, param.encodeMode);
        // The listener gets an error record with frame index 0 before start returns.
        deliverError(0, ZV_VENC_BAD_PARAM);
        return ZV_VENC_BAD_PARAM;
    }
    int result = ZV_VENC_OK;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A picture left from an earlier run must not be encoded by this one.
        pending_.clear();
        pending_pts_ = 0;
        int bitrate = 0;
        x264_param_t params;
        if (!buildParams(param, &params, &bitrate)) {
            result = ZV_VENC_OPEN_FAILED;
        } else {
            // The params are kept so that step can reconfigure the bitrate later without
            // reopening.
            params_ = params;
            encoder_ = x264_encoder_open(&params_);
            if (encoder_) {
                width_ = param.width;
                height_ = param.height;
                applied_bitrate_ = bitrate;
                // The counters restart only when x264 has opened.
                counters_.reset();
            } else {
                result = ZV_VENC_OPEN_FAILED;
            }
        }
        if (result != ZV_VENC_OK) {
            // Clears whatever partial state the failed attempt left behind.
            closeLocked();
        } else {
            // The worker compares this number against generation_ to learn whether its run is
            // still current.
            const uint64_t generation = ++generation_;
            thread_.reset(
                new ZVCThread([this, generation] { workerLoop(generation); }, "x264EncoderThread"));
            thread_->start();
        }
    }
    if (result != ZV_VENC_OK) {
        ZVLOG(2, "x264 open failed for %dx%d", param.width, param.height);
        // Delivered after mutex_ is released, like every delivery.
        deliverError(0, result);
    }
    return result;
}

// Call with mutex_ held. requested_bitrate_ is kept, so a setBitrate made before open still
// applies when the encoder opens.
void ZVCX264VideoEncoder::closeLocked() {
    if (encoder_)
        x264_encoder_close(encoder_);
    encoder_ = nullptr;
    pending_.clear();
    pending_pts_ = 0;
    width_ = height_ = 0;
    applied_bitrate_ = 0;
}

void ZVCX264VideoEncoder::close() {
    std::unique_ptr<ZVCThread> thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Bumping the generation fails the worker's wait predicate and its next step. The join
        // happens outside the lock because the worker needs mutex_ to finish.
        generation_++;
        thread = std::move(thread_);
        wake_.notify_all();
    }
    if (thread)
        thread->join();
    std::lock_guard<std::mutex> lock(mutex_);
    // After the bump, the worker's final generation check fails, so the close happens here.
    closeLocked();
}

int ZVCX264VideoEncoder::encode(const std::string& picture, int width, int height, int64_t pts_ms) {
    return deposit(width, height, pts_ms, [&](std::string& pending) { pending = picture; });
}

int ZVCX264VideoEncoder::encodeTaking(std::string* picture, int width, int height, int64_t pts_ms) {
    return deposit(width, height, pts_ms, [&](std::string& pending) { pending.swap(*picture); });
}

int ZVCX264VideoEncoder::deposit(int width, int height, int64_t pts_ms,
                                 const std::function<void(std::string& pending)>& put) {
    uint64_t frame_index;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pictures sent while nothing is open are dropped with result 0.
        if (!encoder_)
            return ZV_VENC_OK;
        if (width == width_ && height == height_) {
            put(pending_);
            // A newer picture overwrites one not yet taken. A time of 0 is stored but never
            // encoded, since 0 means no picture.
            pending_pts_ = pts_ms;
            wake_.notify_one();
            return ZV_VENC_OK;
        }
        // The index is read under the lock; the error record goes out after the lock is released.
        frame_index = counters_.frames();
    }
    deliverError(frame_index, ZV_VENC_BAD_PARAM);
    return ZV_VENC_BAD_PARAM;
}

// The value is only recorded: step applies it before the next picture, and open uses it in modes 0
// and 2.
void ZVCX264VideoEncoder::setBitrate(int kbps) {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_bitrate_ = kbps;
}

int ZVCX264VideoEncoder::appliedBitrate() {
    std::lock_guard<std::mutex> lock(mutex_);
    return applied_bitrate_;
}

bool ZVCX264VideoEncoder::encodablePictureWaiting() const {
    const size_t plane = static_cast<size_t>(width_) * height_;
    // For 320x240 the length must be 76800 * 3 / 2 = 115200 bytes.
    return pending_pts_ != 0 && pending_.size() == plane * 3 / 2;
}

bool ZVCX264VideoEncoder::pictureWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Also true for a pending picture of the wrong length, which the worker never takes.
    return pending_pts_ != 0;
}

// Deliveries run without mutex_, so a deposit can replace the pending picture while the listener
// runs.
void ZVCX264VideoEncoder::workerLoop(uint64_t generation) {
    for (;;) {
        {
            // Asleep until a picture it can encode waits or the run ends: an
            // idle encoder costs no wake-ups. (One of the wrong length stays
            // pending, never encoded, until a newer one replaces it.)
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock,
                       [&] { return generation != generation_ || encodablePictureWaiting(); });
        }
        ZVSNALPacket record;
        int code = ZV_VENC_OK;
        Step next = step(generation, &record, &code);
        if (next == Step::kDeliver)
            deliver(&record, code);
        // The worker stops on a stale generation, a closed encoder or any error code.
        if (next == Step::kStop || code != ZV_VENC_OK)
            break;
    }
    // An encode error ends the run: the encoder closes, and later pictures
    // are dropped until the next open. A stop closes it itself.
    std::lock_guard<std::mutex> lock(mutex_);
    // If close has already bumped the generation, close releases x264. The check also keeps a
    // stale worker from closing the encoder of a newer open.
    if (generation == generation_)
        closeLocked();
}

ZVCX264VideoEncoder::Step ZVCX264VideoEncoder::step(uint64_t generation, ZVSNALPacket* record,
                                                    int* code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_ || !encoder_)
        return Step::kStop;
    const size_t plane = static_cast<size_t>(width_) * height_;
    // A wake-up with nothing encodable waiting returns to the wait.
    if (!encodablePictureWaiting())
        return Step::kIdle;

    // x264 copies the picture into a frame of its own while it encodes it,
    // under the lock that keeps the pending picture still: it reads the
    // planes where they lie.
    auto* y = reinterpret_cast<uint8_t*>(&pending_[0]);
    x264_picture_t input;
    x264_picture_init(&input);
    input.img.i_csp = X264_CSP_I420;
    input.img.i_plane = 3;
    input.img.plane[0] = y;
    input.img.plane[1] = y + plane;
    input.img.plane[2] = y + plane * 5 / 4;
    input.img.i_stride[0] = width_;
    input.img.i_stride[1] = input.img.i_stride[2] = width_ / 2;
    input.i_pts = pending_pts_;
    input.i_type = X264_TYPE_AUTO;
    // The picture counts as taken now, so pictureWaiting turns false while x264 copies the planes
    // under the lock.
    pending_pts_ = 0;

    // A CRF run changes its VBV cap and buffer; an average-bitrate run changes its target.
    if (requested_bitrate_ != applied_bitrate_) {
        if (params_.rc.i_rc_method == X264_RC_CRF) {
            params_.rc.i_vbv_max_bitrate = requested_bitrate_;
            params_.rc.i_vbv_buffer_size = requested_bitrate_;
        } else {
            params_.rc.i_bitrate = requested_bitrate_;
        }
        x264_encoder_reconfig(encoder_, &params_);
        applied_bitrate_ = requested_bitrate_;
    }

    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t output;
    // The error is delivered with the current frame index, and the loop then ends and closes the
    // encoder.
    if (x264_encoder_encode(encoder_, &nals, &nal_count, &input, &output) < 0) {
        record->nalType = -1;
        record->frameIndex = counters_.frames();
        *code = ZV_VENC_ENCODE_FAILED;
        return Step::kDeliver;
    }
    size_t total = 0;
    for (int i = 0; i < nal_count; i++)
        total += static_cast<size_t>(nals[i].i_payload);
    // No payload means x264 kept the picture back for now, so no record is delivered.
    if (total == 0)
        return Step::kIdle;
    // Every NAL unit of the picture is joined into one access unit.
    record->nalData.reserve(total);
    for (int i = 0; i < nal_count; i++)
        record->nalData.append(reinterpret_cast<const char*>(nals[i].p_payload),
                               static_cast<size_t>(nals[i].i_payload));
    // The first group is numbered 1.
    counters_.deliver(record, output.b_keyframe != 0, total, output.i_pts, output.i_dts, 1);
    return Step::kDeliver;
}
