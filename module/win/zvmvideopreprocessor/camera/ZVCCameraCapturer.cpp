// Camera capture over the camera kit.
//
// The mode is picked from the camera's capabilities, walked from the last
// to the first: the one whose largest size reaches the wanted size and
// whose area is closest to it, else the largest; H.264 modes are never
// taken. MJPEG cameras are opened for XRGB output, which the kit decodes.
// Frames closer than 10,000,000 / (fps + 3) (100-ns units) to the last
// delivered one are dropped before anything is copied.
#include "ZVCCameraCapturer.h"

#include <cinttypes>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

// Logs with this file and line, under the function label given by the caller rather than the
// enclosing function.
#define ZV_CAMERA_LOG(level, function, ...) \
    zvf_log(level, __FILE__, __LINE__, function, __VA_ARGS__)

namespace {

// Clock values are in 100-ns units: 10,000,000 per second and 10,000 per millisecond. Input rate
// is measured over windows of at least kRateWindowMs.
constexpr uint64_t kFileTimeSecond = 10000000;
constexpr uint64_t kFileTimeMs = 10000;
constexpr uint64_t kRateWindowMs = 1000;
// The rate limit lets this many frames a second above the wanted rate
// through.
constexpr unsigned kFpsHeadroom = 3;

// Process-wide state is never destroyed: a camera's thread may still
// deliver pictures, and a host's thread start a camera, while the process
// exits.

// The cached device list; its mutex serialises the enumeration and the
// index check of start across capturers.
struct DeviceList {
    std::mutex mutex;
    std::vector<DShow::VideoDevice> devices;
};

DeviceList& Devices() {
    static DeviceList* const list = new DeviceList;
    return *list;
}

// The caller must hold Devices().mutex. The cache is cleared first, so a failed enumeration leaves
// it empty and returns -1; otherwise it returns the device count.
int enumerateLocked() {
    std::vector<DShow::VideoDevice>& devices = Devices().devices;
    devices.clear();
    if (!DShow::Device::EnumVideoDevices(devices)) {
        ZV_CAMERA_LOG(ZVLOG_ERROR, "ZVCCameraCapturer::enumCamerasInternal", "Enum cameras failed");
        return -1;
    }
    ZV_CAMERA_LOG(ZVLOG_INFO, "ZVCCameraCapturer::enumCamerasInternal",
                  "==========================Enum cameras==========================");
    for (const DShow::VideoDevice& device : devices)
        ZV_CAMERA_LOG(ZVLOG_INFO, "ZVCCameraCapturer::enumCamerasInternal", "Camera => %s",
                      zvf_wstring_to_utf8(device.name).c_str());
    return static_cast<int>(devices.size());
}

void OnKitLog(DShow::LogType type, const wchar_t* message, void* /*param*/) {
    // The kit's log types 0 to 3 map to error, warn, info and debug; any other value is reported
    // as an error, and its text is dropped.
    static const int kLevels[] = {ZVLOG_ERROR, ZVLOG_WARN, ZVLOG_INFO, ZVLOG_DEBUG};
    int t = static_cast<int>(type);
    std::string text = zvf_wstring_to_utf8(message ? message : L"");
    if (t < 0 || t > 3) {
        ZV_CAMERA_LOG(ZVLOG_ERROR, "onLog", "Unkonwn Log type!");
        return;
    }
    ZV_CAMERA_LOG(kLevels[t], "onLog", "%s", text.c_str());
}

// Camera indexes whose first frame was logged, process-wide.
struct LoggedIndexes {
    std::mutex mutex;
    std::set<int> indexes;
};

bool firstFrameOf(int index) {
    static LoggedIndexes* const logged = new LoggedIndexes;
    std::lock_guard<std::mutex> guard(logged->mutex);
    // insert reports true only the first time an index is added, so each index logs its first
    // frame once per process, across capturers and restarts.
    return logged->indexes.insert(index).second;
}

}  // namespace

// Every construction installs the kit's process-wide log callback.
ZVCCameraCapturer::ZVCCameraCapturer()
    : device_(new DShow::Device()), clock_([] { return zvf_filetime_elapsed(); }) {
    DShow::SetLogCallback(&OnKitLog, nullptr);
}

void ZVCCameraCapturer::setClock(Clock clock) {
    // An empty clock brings back the default, so clock_ is never empty when frames arrive.
    clock_ = clock ? std::move(clock) : Clock([] { return zvf_filetime_elapsed(); });
}

ZVCCameraCapturer::~ZVCCameraCapturer() {
    stop();
}

int ZVCCameraCapturer::enumCameras(std::vector<std::wstring>* names) {
    std::lock_guard<std::mutex> guard(Devices().mutex);
    int count = enumerateLocked();
    // On failure, names is left untouched and -1 is returned; on success it is cleared and
    // refilled in device order.
    if (count >= 0 && names) {
        names->clear();
        for (const DShow::VideoDevice& device : Devices().devices)
            names->push_back(device.name);
    }
    return count;
}

void ZVCCameraCapturer::fail(unsigned index) {
    if (ZVICameraCapturerCallback* callback = callback_.load())
        callback->onCameraOpenFailed(static_cast<int>(index));
}

void ZVCCameraCapturer::start(unsigned index) {
    ZV_CAMERA_LOG(ZVLOG_INFO, "ZVCCameraCapturer::start", "cameraIndex: %d, micIndex: %d",
                  static_cast<int>(index), -1);
    // A start while a camera is open reports failure for the new index and leaves the running
    // camera alone.
    if (opened_index_.load() >= 0) {
        fail(index);
        return;
    }
    // stop destroys the device, so the next start creates a new one here.
    if (!device_ || !device_->Valid()) {
        device_.reset(new DShow::Device());
        device_->ResetGraph();
    }
    // A zero fps would divide by zero in configure.
    if (fps_ == 0) {
        ZV_CAMERA_LOG(ZVLOG_ERROR, "ZVCCameraCapturer::start", "Wrong fps: %lu",
                      static_cast<unsigned long>(fps_));
        fail(index);
        return;
    }
    DShow::VideoInfo mode;
    if (!chooseMode(index, &mode)) {
        fail(index);
        return;
    }
    if (!configure(index, mode)) {
        ZV_CAMERA_LOG(ZVLOG_ERROR, "ZVCCameraCapturer::start", "Camera params config failed");
        fail(index);
        return;
    }
    if (!device_->ConnectFilters()) {
        ZV_CAMERA_LOG(ZVLOG_ERROR, "ZVCCameraCapturer::start", "Camera connect filters failed");
        fail(index);
        return;
    }

    // The rate accounting starts before the first frame can arrive.
    opened_index_.store(static_cast<int>(index));
    frames_received_ = 0;
    frames_at_window_start_ = 0;
    frames_out_in_window_ = 0;
    last_delivered_ = clock_();
    window_start_ms_ = last_delivered_ / kFileTimeMs;
    switch (device_->Start()) {
        case DShow::Result::Success:
            if (ZVICameraCapturerCallback* callback = callback_.load())
                callback->onCameraOpened(static_cast<int>(index));
            return;
        case DShow::Result::InUse:
            // InUse and Error clear the index so a later start is allowed.
            opened_index_.store(-1);
            ZV_CAMERA_LOG(ZVLOG_ERROR, "ZVCCameraCapturer::start",
                          "Camera has allready been occupyed");
            if (ZVICameraCapturerCallback* callback = callback_.load())
                callback->onCameraOccupy(static_cast<int>(index));
            return;
        case DShow::Result::Error:
            opened_index_.store(-1);
            ZV_CAMERA_LOG(ZVLOG_ERROR, "ZVCCameraCapturer::start",
                          "Camera open failed, error happend");
            fail(index);
            return;
    }
}

bool ZVCCameraCapturer::chooseMode(unsigned index, DShow::VideoInfo* mode) {
    std::lock_guard<std::mutex> guard(Devices().mutex);
    const std::vector<DShow::VideoDevice>& devices = Devices().devices;
    // The kit is asked again only when the index is past the cached list; a cached list that is
    // stale but long enough is used as it stands.
    if (index >= devices.size() && enumerateLocked() < 0)
        return false;
    if (index >= devices.size()) {
        ZV_CAMERA_LOG(ZVLOG_ERROR, "ZVCCameraCapturer::start", "Wrong cameraIndex: %d",
                      static_cast<int>(index));
        return false;
    }
    const DShow::VideoDevice& device = devices[index];
    config_.name = device.name;
    config_.path = device.path;

    ZV_CAMERA_LOG(ZVLOG_INFO, "ZVCCameraCapturer::start",
                  "==========================Find expect resolution==========================");
    const int64_t wanted_area = int64_t{wanted_width_} * wanted_height_;
    int largest = -1, closest = -1;
    int64_t largest_area = -1, closest_distance = INT64_MAX;
    // The capabilities are walked from last to first. Because of >= and <=, a tie goes to the
    // lower index, the one seen later. With 1280x720 wanted (921,600) and modes 640x480, 1280x720
    // and 1920x1080, 1280x720 is chosen at distance 0. With 3840x2160 wanted, none reaches it, so
    // the largest, 1920x1080, is taken.
    for (int i = static_cast<int>(device.caps.size()) - 1; i >= 0; i--) {
        const DShow::VideoInfo& c = device.caps[static_cast<size_t>(i)];
        ZV_CAMERA_LOG(ZVLOG_INFO, "ZVCCameraCapturer::start",
                      "x[%d - %d : %d] y[%d - %d : %d] _fps[%lld - %lld] format[%d]", c.minCX,
                      c.maxCX, c.granularityCX, c.minCY, c.maxCY, c.granularityCY,
                      c.maxInterval ? 10000000LL / c.maxInterval : 0,
                      c.minInterval ? 10000000LL / c.minInterval : 0, static_cast<int>(c.format));
        if (c.format == DShow::VideoFormat::H264)
            continue;
        const int64_t area = int64_t{c.maxCX} * c.maxCY;
        if (area >= largest_area) {
            largest_area = area;
            largest = i;
        }
        if (c.maxCX >= wanted_width_ && c.maxCY >= wanted_height_ &&
            std::llabs(area - wanted_area) <= closest_distance) {
            closest_distance = std::llabs(area - wanted_area);
            closest = i;
        }
    }
    // A mode that reaches the wanted size comes before the largest one.
    int chosen = closest >= 0 ? closest : largest;
    if (chosen < 0) {
        // nothing but H.264 (or nothing at all) to open
        ZV_CAMERA_LOG(ZVLOG_ERROR, "ZVCCameraCapturer::start", "Camera params config failed");
        return false;
    }
    *mode = device.caps[static_cast<size_t>(chosen)];
    ZV_CAMERA_LOG(ZVLOG_INFO, "ZVCCameraCapturer::start",
                  "Target resolution => %d x %d, format: %d", mode->maxCX, mode->maxCY,
                  static_cast<int>(mode->format));
    return true;
}

bool ZVCCameraCapturer::configure(unsigned index, const DShow::VideoInfo& mode) {
    (void)index;
    config_.cx = mode.maxCX;
    config_.cy = mode.maxCY;
    // A mode with zero width asks the kit for its default configuration.
    config_.useDefaultConfig = mode.maxCX == 0;
    // 30 fps gives 333,333 units between frames.
    config_.frameInterval = static_cast<long long>(kFileTimeSecond / fps_);
    config_.internalFormat = mode.format;
    // an MJPEG camera keeps the previous output for the first attempt
    if (mode.format != DShow::VideoFormat::MJPEG)
        config_.format = mode.format;
    // With 30 fps, 10,000,000 / 33 = 303,030 units (about 30.3 ms), so frames arriving every 33.3
    // ms pass even if up to about 3 ms early.
    min_interval_ = kFileTimeSecond / (fps_ + kFpsHeadroom);
    config_.callback = [this](const DShow::VideoConfig& config, unsigned char* data, size_t size,
                              long long start_time, long long stop_time) {
        OnVideoData(config, data, size, start_time, stop_time);
    };
    config_.eventCallback = [this](const DShow::VideoConfig& config, long code, long param1,
                                   long param2) { OnDeviceEvent(config, code, param1, param2); };

    // Each apply logs only when the kit accepted the configuration.
    auto apply = [this] {
        if (!device_->SetVideoConfig(&config_))
            return false;
        ZV_CAMERA_LOG(ZVLOG_INFO, "ZVCCameraCapturer::start",
                      "frameInterval: %llu, internalFormat: %d, format: %d",
                      static_cast<unsigned long long>(config_.frameInterval),
                      static_cast<int>(config_.internalFormat), static_cast<int>(config_.format));
        return true;
    };
    if (!apply())
        return false;
    // An MJPEG camera is configured a second time with XRGB output and no default configuration,
    // and that second result decides.
    if (mode.format == DShow::VideoFormat::MJPEG) {
        config_.format = DShow::VideoFormat::XRGB;
        config_.useDefaultConfig = false;
        ZV_CAMERA_LOG(ZVLOG_INFO, "ZVCCameraCapturer::start", "MJPEG convert to XRGB");
        return apply();
    }
    return true;
}

void ZVCCameraCapturer::stop() {
    int index = opened_index_.load();
    // Stop does nothing unless a camera is open.
    if (index < 0)
        return;
    if (device_)
        device_->Stop();
    device_.reset();
    if (ZVICameraCapturerCallback* callback = callback_.load())
        callback->onCameraClosed(index);
    opened_index_.store(-1);
}

void ZVCCameraCapturer::OnVideoData(const DShow::VideoConfig& config, unsigned char* data,
                                    size_t size, long long /*start_time*/,
                                    long long /*stop_time*/) {
    const uint64_t now = clock_();
    uint64_t now_ms = now / kFileTimeMs;
    uint64_t elapsed_ms = now_ms - window_start_ms_;
    // The now_ms check keeps a clock going backwards from wrapping the unsigned difference into a
    // huge elapsed time. Example: 31 frames over 1,033 ms report 30.0.
    if (now_ms >= window_start_ms_ && elapsed_ms >= kRateWindowMs) {
        double rate = static_cast<double>(frames_received_ - frames_at_window_start_) * 1000.0 /
                      static_cast<double>(elapsed_ms);
        setStatus(kZVCameraInputFpsStatus, rate);
        window_start_ms_ = now_ms;
        frames_at_window_start_ = frames_received_;
        frames_out_in_window_ = 0;
    }
    // Frames are counted before the rate limit, so the status is the camera's input rate, not the
    // delivered rate.
    frames_received_++;

    // A clock that went backwards counts as no time since the last frame, so the frame is dropped.
    uint64_t since = now >= last_delivered_ ? now - last_delivered_ : 0;
    if (since < min_interval_) {
        ZV_CAMERA_LOG(ZVLOG_DEBUG, "ZVCCameraCapturer::OnVideoData",
                      "OnVideoData duration_ns[%llu]", static_cast<unsigned long long>(since));
        return;
    }
    last_delivered_ = now;
    frames_out_in_window_++;

    // After stop the index can be -1 while the kit still delivers frames.
    int index = opened_index_.load();
    if (firstFrameOf(index))
        ZV_CAMERA_LOG(ZVLOG_INFO, "ZVCCameraCapturer::OnVideoData",
                      "_cameraIndex: %d, width: %d, height: %d, format: %d", index, config.cx,
                      config.cy, static_cast<int>(config.format));
    // A frame larger than an int can say is not handed on.
    if (size > static_cast<size_t>(INT32_MAX))
        return;
    if (ZVICameraCapturerCallback* callback = callback_.load())
        callback->onCameraVideoData(index, data, static_cast<int>(size), config.cx, config.cy,
                                    static_cast<int>(config.format));
}

void ZVCCameraCapturer::OnDeviceEvent(const DShow::VideoConfig& /*config*/, long code, long param1,
                                      long /*param2*/) {
    // Only device-lost events are handled: param1 0 reports removal, 1 reports that the camera is
    // available again, and other values are ignored.
    if (code != DShow::kDeviceLost)
        return;
    ZVICameraCapturerCallback* callback = callback_.load();
    if (!callback)
        return;
    if (param1 == 0)
        callback->onCameraRemoved(opened_index_.load());
    else if (param1 == 1)
        callback->onCameraAvailable(opened_index_.load());
}
