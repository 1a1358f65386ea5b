// Camera capture: opens one camera of the camera kit (platform/dshow) in
// the mode closest to the wanted size, limits the delivered frame rate to
// the wanted one plus 3, and reports camera events and raw frames to a
// ZVICameraCapturerCallback. Camera enumeration for the exported camera
// list lives here too.
//
// start, stop and the enumeration run on the owner's thread; frames and
// device events arrive on the kit's threads and reach the callback there.
// Every outcome of start is reported through the callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "basic/ZVCModule.h"
#include "dshow_kit.h"

class ZVICameraCapturerCallback {
public:
    virtual ~ZVICameraCapturerCallback() = default;
    virtual void onCameraOpened(int index) = 0;
    virtual void onCameraClosed(int index) = 0;
    virtual void onCameraOpenFailed(int index) = 0;
    virtual void onCameraOccupy(int index) = 0;
    virtual void onCameraRemoved(int index) = 0;
    virtual void onCameraAvailable(int index) = 0;
    // data is valid during the call only; format: a capture format code.
    virtual void onCameraVideoData(int index, const uint8_t* data, int size, int width, int height,
                                   int format) = 0;
};

// Status key: the measured input frame rate (double), about once a second.
constexpr int kZVCameraInputFpsStatus = 1001;

class ZVCCameraCapturer : public std::enable_shared_from_this<ZVCCameraCapturer>,
                          public ZVCModule,
                          public ZVIModule {
public:
    ZVCCameraCapturer();
    ~ZVCCameraCapturer() override;

    // Camera names in device order (UTF-32), the list may be null: the
    // count, or -1 when the enumeration fails.
    static int enumCameras(std::vector<std::wstring>* names);

    void start(unsigned index);
    void stop();

    // Set by the owner while the camera is closed (read by start).
    void setCallback(ZVICameraCapturerCallback* callback) { callback_.store(callback); }
    void setWantedSize(int width, int height) {
        wanted_width_ = width;
        wanted_height_ = height;
    }
    void setFrameRate(unsigned fps) { fps_ = fps; }
    int openedIndex() const { return opened_index_.load(); }

    // The clock of the delivery limit and the input rate, in 100-ns units:
    // zvf_filetime_elapsed unless a test sets its own (an empty function
    // goes back to it). Read once by start and once for every frame the
    // camera hands over. Set while the camera is closed.
    using Clock = std::function<uint64_t()>;
    void setClock(Clock clock);

private:
    bool chooseMode(unsigned index, DShow::VideoInfo* mode);
    bool configure(unsigned index, const DShow::VideoInfo& mode);
    void fail(unsigned index);
    void OnVideoData(const DShow::VideoConfig& config, unsigned char* data, size_t size,
                     long long start_time, long long stop_time);
    void OnDeviceEvent(const DShow::VideoConfig& config, long code, long param1, long param2);

    std::atomic<ZVICameraCapturerCallback*> callback_{nullptr};
    DShow::VideoConfig config_;
    std::unique_ptr<DShow::Device> device_;
    std::atomic<int> opened_index_{-1};
    unsigned fps_ = 15;
    int wanted_width_ = 0;
    int wanted_height_ = 0;
    Clock clock_;

    // The delivery limit; set by start while no frames flow, then the
    // kit's frame thread's alone, as is the rate accounting.
    uint64_t min_interval_ = 0;  // 100-ns units
    uint64_t last_delivered_ = 0;
    uint64_t frames_received_ = 0;
    uint64_t window_start_ms_ = 0;
    uint64_t frames_at_window_start_ = 0;
    uint64_t frames_out_in_window_ = 0;
};
