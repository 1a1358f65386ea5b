/*
 * Keeps the per-packet indices and rough rate figures for the encoded stream; reset starts a new
 * stream and deliver fills each packet's record.
 */
#include "videoencoder/ZVCEncodeCounters.h"

#include "basic/zvf_util.h"

void ZVCEncodeCounters::reset() {
    gops_ = 0;
    gop_frame_ = 0;
    frame_index_ = 0;
    window_bytes_ = 0;
    bitrate_since_ = fps_since_ = zvf_gettimems();
    window_frames_ = 0;
    have_dts_ = false;
    last_dts_ = 0;
    bitrate_ = 0;
    fps_ = 0;
}

void ZVCEncodeCounters::deliver(ZVSNALPacket* record, bool key, size_t bytes, int64_t pts,
                                int64_t dts, uint64_t first_gop) {
    const uint64_t now = zvf_gettimems();
    if (key) {
        const uint64_t elapsed = now - bitrate_since_;
        if (elapsed > 1000) {
            // Measured only at key frames once more than a second has passed: 250000 bytes over
            // 2000 ms gives 976.
            bitrate_ = static_cast<uint32_t>(window_bytes_ * 8000 / elapsed / 1024);
            window_bytes_ = 0;
            bitrate_since_ = now;
        }
        gops_++;
        gop_frame_ = 0;
    }
    window_bytes_ += bytes;
    const uint64_t fps_elapsed = now - fps_since_;
    if (fps_elapsed > 2000) {
        // 60 frames over 2400 ms gives 25; the packet that closes a window counts toward the next
        // one.
        fps_ = static_cast<uint32_t>(static_cast<uint64_t>(window_frames_) * 1000 / fps_elapsed);
        window_frames_ = 0;
        fps_since_ = now;
    }
    window_frames_++;

    // Times before zero (an encoder's first decode times may be) count as 0.
    const uint64_t encoder_dts = dts > 0 ? static_cast<uint64_t>(dts) : 0;
    last_dts_ = zvf_next_dts(last_dts_, encoder_dts, !have_dts_);
    have_dts_ = true;

    record->nalType = key ? ZV_NAL_KEY_FRAME : ZV_NAL_INTER_FRAME;
    // Before the first key frame this is 0; after it, the number of gops seen so far minus one,
    // offset by first_gop.
    record->gopIndex = gops_ == 0 ? 0 : gops_ - 1 + first_gop;
    record->gopFrameIndex = gop_frame_;
    record->frameIndex = frame_index_;
    record->refFrameIndex = key || gop_frame_ == 0 ? 0 : gop_frame_ - 1;
    record->pts = pts > 0 ? static_cast<uint64_t>(pts) : 0;
    record->dts = last_dts_;
    gop_frame_++;
    frame_index_++;
}
