// Snapshots of I420 pictures: a JPEG file and, beside it, the JPEG's Base64
// text (path + ".binary"), written in request order on one worker thread
// ("SnapShotCapture") and reported to a ZVISnapShotCallback.
//
// One instance per process (instance()), never deleted; the pipeline object
// that hands over a picture sets itself as the callback first, so a result
// goes to whoever set the callback last.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Results given to onSnapShot.
enum ZVSnapShotResult {
    ZV_SNAPSHOT_WRITTEN = 0,
    // The JPEG file cannot be opened or written (a missing folder, a full
    // disk, a file size limit); no file is left behind.
    ZV_SNAPSHOT_CANNOT_WRITE = -3,
    ZV_SNAPSHOT_OUT_OF_MEMORY = -4,
};

class ZVISnapShotCallback {
public:
    virtual ~ZVISnapShotCallback() = default;
    // On the snapshot worker thread.
    virtual void onSnapShot(int result, std::wstring path) = 0;
};

class ZVCSnapShotCapture {
public:
    // Jobs waiting at most; a request beyond them is refused, so a stalled
    // disk cannot pile up picture copies without end.
    static constexpr size_t kMaxQueuedJobs = 16;
    // Widest and tallest picture accepted (the encoders' own limit).
    static constexpr int kMaxDimension = 8192;

    // The process's one instance, created on first use.
    static ZVCSnapShotCapture* instance();

    ZVCSnapShotCapture();
    // Stops and waits for the worker (after the job it is writing), and
    // drops the jobs still queued.
    virtual ~ZVCSnapShotCapture();
    ZVCSnapShotCapture(const ZVCSnapShotCapture&) = delete;
    ZVCSnapShotCapture& operator=(const ZVCSnapShotCapture&) = delete;

    // Queues a copy of the picture (I420: Y, then U, then V, strides width
    // and width / 2) and starts the worker when none runs. 0 when queued;
    // -1 when nothing was queued: the copy cannot be allocated, the queue is
    // full, or the picture is not a valid I420 picture of `size` bytes
    // (width and height even, positive and at most kMaxDimension, size at
    // least width x height x 3 / 2). No callback follows a -1.
    int addSnapShot(const std::wstring& path, const uint8_t* picture, int size, int width,
                    int height, int quality);

    // Setting or clearing the callback waits for a report in progress on
    // the worker, so an object that clears itself may be destroyed once the
    // call returns. A callback may call these from its report.
    void setCallback(ZVISnapShotCallback* callback);
    // Clears the callback only while it is `callback`.
    void clearCallback(ZVISnapShotCallback* callback);
    ZVISnapShotCallback* callback() const;

private:
    struct Job {
        std::wstring path;
        std::unique_ptr<uint8_t[]> picture;
        int size = 0;
        int width = 0;
        int height = 0;
        int quality = 0;
    };

    // Refuses further jobs and waits for the worker, after its job.
    void stopWorker();
    void workerLoop();
    void writeJob(const Job& job);
    void report(int result, const std::wstring& path);

    // Guarded by mutex_: the queue, the running flag and the worker handle.
    std::mutex mutex_;
    std::deque<Job> jobs_;
    bool running_ = false;
    bool stopping_ = false;
    std::thread worker_;

    // Held by the worker while it reports; recursive so that a callback
    // may set or clear the callback from its report.
    mutable std::recursive_mutex callbackLock_;
    ZVISnapShotCallback* callback_ = nullptr;
};

// What the worker does for one job, exposed for the tests.
namespace zv_snapshot {
// RFC 4648 Base64 in lines of 76 characters, each full line followed by
// CR LF; a last, shorter line has no line break.
std::string Base64Lines(const uint8_t* data, size_t size);
}  // namespace zv_snapshot
