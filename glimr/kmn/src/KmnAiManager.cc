/*
 * Runs human segmentation and hand-gesture recognition on one work thread. Each post copies the
 * NV12 frame into a FrameCopy that the posted lambda shares. The lambda writes into its channel's
 * own work record and bumps that channel's finished count. wait flushes the thread and copies each
 * channel's work record into the caller's target. A task's posts are accepted only after setup has
 * returned 0 for it, and callers' records are written only inside handOver, on the calling thread.
 */
#include "KmnAiManager.h"

#include <cstring>

#include "TimeTrace.h"
#include "quillon/Logger.h"
#include "quillon/WorkThread.h"

namespace kmn {

namespace {

// Frames the engine is handed: no side beyond this.
constexpr int kMaxSide = 16384;

// A frame in the engine's layout, owned by the task that reads it.
class FrameCopy {
public:
    // False (and nothing copied) for a frame that is not a whole NV12 frame
    // of a size the engine takes.
    bool copyFrom(const grimg::GRFrame* frame) {
        // Capping each side at kMaxSide keeps width * height and the chroma size far from size_t
        // overflow, and a null frame or missing plane is refused before any read.
        if (frame == nullptr || frame->format != grimg::kGRFormatNV12 || frame->width <= 0 ||
            frame->height <= 0 || frame->width > kMaxSide || frame->height > kMaxSide ||
            frame->data[0] == nullptr || frame->data[1] == nullptr)
            return false;
        const size_t width = size_t(frame->width);
        const size_t height = size_t(frame->height);
        // Each chroma row holds one U/V pair for every two luma columns, rounded up: width 5 gives
        // (5+1)/2*2 = 6 bytes per row, and height 5 gives 3 chroma rows.
        const size_t chromaRow = (width + 1) / 2 * 2;
        const size_t chromaRows = (height + 1) / 2;
        // Rows are copied packed, dropping any stride padding, so each stride must cover at least
        // one packed row or a copy would run into the next row.
        if (size_t(frame->stride[0]) < width || size_t(frame->stride[1]) < chromaRow)
            return false;
        // The luma plane is followed directly by the chroma plane; for 4x2 that is 8 + 4*1 = 12
        // bytes.
        pixels_.resize(width * height + chromaRow * chromaRows);
        for (size_t y = 0; y < height; ++y)
            std::memcpy(&pixels_[y * width], frame->data[0] + y * size_t(frame->stride[0]), width);
        uint8_t* chroma = &pixels_[width * height];
        for (size_t y = 0; y < chromaRows; ++y)
            std::memcpy(chroma + y * chromaRow, frame->data[1] + y * size_t(frame->stride[1]),
                        chromaRow);
        // frame_ points into pixels_, so it is usable only while this object lives and pixels_ is
        // not resized again.
        frame_.pixels = pixels_.data();
        frame_.width = frame->width;
        frame_.height = frame->height;
        frame_.rotation = frame->rotation;
        return true;
    }
    const EngineFrame& frame() const { return frame_; }

private:
    std::vector<uint8_t> pixels_;
    EngineFrame frame_;
};

}  // namespace

KmnAiManager::KmnAiManager()
    : core_(std::make_shared<KmnCore>()), thread_(std::make_shared<qln::WorkThread>("kmn_thread")) {
    thread_->Start();
    thread_->start();
}

KmnAiManager::~KmnAiManager() {
    thread_.reset();
    core_.reset();
}

// -1 marks a task not yet set up, so Setup runs once per task; a failure code is cached too and is
// returned later without a retry.
int32_t KmnAiManager::setup(const KmnConfig& config, int task) {
    int32_t* cached = nullptr;
    if (task == kTaskHumanSegment)
        cached = &segmentSetup_;
    else if (task == kTaskHandGesture)
        cached = &gestureSetup_;
    else
        return kKmnEngineStartFailed;
    if (*cached == -1)
        *cached = core_->Setup(config, task);
    return *cached;
}

template <typename Result>
void KmnAiManager::bind(Channel<Result>& channel, Result* target) {
    // Keeping the same target needs no flush; a different target first drains pending tasks, so
    // their results reach the old record before the work record is reloaded from the new one.
    if (channel.target == target)
        return;
    // A new record: what tasks leave unwritten starts as it is. No task may
    // be writing the work record meanwhile.
    wait();
    channel.target = target;
    channel.work = *target;
}

template <typename Result>
void KmnAiManager::handOver(Channel<Result>& channel) {
    if (channel.posted == 0)
        return;
    // The acquire pairs with each task's release increment, so the work record's writes are
    // visible before the copy; when no posted task ran, the target keeps its old contents.
    if (channel.finished.exchange(0, std::memory_order_acquire) > 0 && channel.target != nullptr)
        *channel.target = channel.work;
    // With posted back at 0, later waits skip this channel until something new is posted.
    channel.posted = 0;
}

int32_t KmnAiManager::postHumanSegment(const grimg::GRFrame* frame,
                                       grimg::HumanSegmentResult* result, int argument) {
    // Both -1 (never set up) and any failure code from setup come back unchanged.
    if (segmentSetup_ != 0)
        return segmentSetup_;
    auto copy = std::make_shared<FrameCopy>();
    if (result == nullptr || !copy->copyFrom(frame)) {
        QLN_LOGE("postHumanSegment: no NV12 frame of a size the engine takes");
        return kKmnSegmentFailed;
    }
    bind(segment_, result);
    ++segment_.posted;
    // copy is held by shared_ptr until the task runs; this is captured by pointer, and the
    // destructor resets thread_ before core_, which the task uses.
    thread_->post([this, copy, argument] {
        // One trace per thread, kept across tasks so its counts accumulate.
        static thread_local timeutil::TimeTrace trace("humanSegment", true);
        trace.begin();
        core_->humanSegment(copy->frame(), &segment_.work, argument);
        trace.endCount(100);
        segment_.finished.fetch_add(1, std::memory_order_release);
    });
    return kKmnOk;
}

int32_t KmnAiManager::postHandGesture(const grimg::GRFrame* frame, grimg::HandGestureResult* result,
                                      int argument) {
    if (gestureSetup_ != 0)
        return gestureSetup_;
    auto copy = std::make_shared<FrameCopy>();
    if (result == nullptr || !copy->copyFrom(frame)) {
        QLN_LOGE("postHandGesture: no NV12 frame of a size the engine takes");
        return kKmnGestureFailed;
    }
    bind(gesture_, result);
    ++gesture_.posted;
    thread_->post([this, copy, argument] {
        static thread_local timeutil::TimeTrace trace("handGestureProcess", true);
        trace.begin();
        core_->HandGestureProcess(copy->frame(), &gesture_.work, argument);
        trace.endCount(100);
        gesture_.finished.fetch_add(1, std::memory_order_release);
    });
    return kKmnOk;
}

void KmnAiManager::wait() {
    // Every call counts, even one with nothing posted.
    ++waits_;
    thread_->flush();
    handOver(segment_);
    handOver(gesture_);
}

void KmnAiManager::forget(const grimg::HumanSegmentResult* result) {
    if (result == nullptr || segment_.target != result)
        return;
    // Draining first lets a pending result reach `result`; once target is null, handOver copies
    // nothing.
    wait();
    segment_.target = nullptr;
}

bool KmnAiManager::isSegmentD3DSupported(int platformType) {
    // The engine is asked again on each call; setup's earlier choice is not reused.
    const int mode = core_->isSupport(platformType, kTaskHumanSegment);
    return mode == KMNRUNNINGMODE_D3D_FP32 || mode == KMNRUNNINGMODE_D3D_FP16;
}

}  // namespace kmn
