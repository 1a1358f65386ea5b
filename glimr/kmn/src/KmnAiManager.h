#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "GlimrTypes.h"
#include "KmnConfig.h"
#include "KmnCore.h"

namespace qln {
class WorkThread;
}

namespace kmn {

// Owner of the inference thread "kmn_thread": sets each task up once and
// posts the per-frame segmentations and gesture recognitions to that
// thread.
//
// Threads: every operation but the tasks runs on the thread that drives the
// recogniser (the render thread, or a caller of the direct recognition
// calls). A posted task works on a copy of its frame, so the caller may
// prepare the next frame at once, and writes into a record of this object's
// own; `wait` hands the finished results over into the records the posts
// named. The callers' records therefore change only inside `wait`, on the
// caller's own thread, and nothing else shares them.
class KmnAiManager {
public:
    KmnAiManager();
    // Ends the thread first (tasks not yet run are dropped), then the core.
    ~KmnAiManager();
    KmnAiManager(const KmnAiManager&) = delete;
    KmnAiManager& operator=(const KmnAiManager&) = delete;

    // Sets task 0 (segmentation) or 1 (gestures) up on the calling thread,
    // once: later calls give the first result. Other tasks give 2.
    int32_t setup(const KmnConfig& config, int task);
    // Posts one segmentation of `frame` (the prepared NV12 frame) whose
    // result `wait` copies into `result`. Without a successful set-up, the
    // set-up's result and nothing posted; a frame the engine cannot take, 4.
    int32_t postHumanSegment(const grimg::GRFrame* frame, grimg::HumanSegmentResult* result,
                             int argument);
    int32_t postHandGesture(const grimg::GRFrame* frame, grimg::HandGestureResult* result,
                            int argument);
    // Returns when every task posted before has run (at once when the thread
    // does not run), then copies the results of the finished tasks out.
    void wait();
    // `result` is going away: nothing is copied into it any more.
    void forget(const grimg::HumanSegmentResult* result);
    // Whether segmentation runs in a graphics-card mode (12 or 13) on the
    // platform.
    bool isSegmentD3DSupported(int platformType);

    int32_t segmentSetupResult() const { return segmentSetup_; }
    int32_t gestureSetupResult() const { return gestureSetup_; }
    // Waits made so far (each wait for the thread counts once).
    int waitCount() const { return waits_; }

private:
    struct Task;
    // One kind of task: the record its tasks write on the inference thread,
    // the caller's record it goes to, and whether a task is outstanding.
    template <typename Result>
    struct Channel {
        Result work;
        Result* target = nullptr;
        std::atomic<int> finished{0};  // tasks run since the last hand-over
        int posted = 0;                // tasks posted since the last hand-over
    };
    template <typename Result>
    void bind(Channel<Result>& channel, Result* target);
    template <typename Result>
    void handOver(Channel<Result>& channel);

    std::shared_ptr<KmnCore> core_;
    std::shared_ptr<qln::WorkThread> thread_;
    int32_t segmentSetup_ = -1;
    int32_t gestureSetup_ = -1;
    Channel<grimg::HumanSegmentResult> segment_;
    Channel<grimg::HandGestureResult> gesture_;
    int waits_ = 0;
};

}  // namespace kmn
