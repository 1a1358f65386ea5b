// The capture-and-encode object: sources, preview tasks, encoder creation
// and the frame path from source picture to encoded frame.
#include "ZVCCaptureAndEnc.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <new>
#include <utility>

#include "ZVPreviewWindow.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "audio/ZVAudioEngine/core/ZVCAudioConfig.h"
#include "audio/ZVAudioEngine/core/ZVCAudioRecordProcessor.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "libyuv.h"
#include "network/ZVINotifyCallback.h"

namespace {

// The paused picture: 32 x 24 black pixels of 24-bit B, G, R.
constexpr int kBlackWidth = 32;
constexpr int kBlackHeight = 24;
// Zero-initialised, so every pixel is black. While video is paused, the preprocessor receives this
// picture instead of the camera's.
const uint8_t kBlackPicture[kBlackWidth * kBlackHeight * 3] = {};

// Shapes closer than this keep the preprocessor's crop.
constexpr double kCropShapeTolerance = 0.05;
// Crop edges are whole macroblocks.
constexpr int kCropAlign = 16;
// The screen bitrate rule's range per picture (kbit/s before doubling).
constexpr int64_t kScreenBitrateMin = 70;
constexpr int64_t kScreenBitrateMax = 1000;
// Reported as the audio sample-rate status each time setID runs.
constexpr int64_t kAudioSampleRate = 48000;
// Pictures larger than this are refused on the source threads: a camera or
// screen that reports more would make every copy unbounded.
constexpr int kMaxDimension = 8192;

// One row maps a capture format code to the preprocessor's pixel format. Codes not listed in
// kFormats are rejected.
struct FormatEntry {
    int capture;
    int process;
};
constexpr FormatEntry kFormats[] = {
    {101, kZVPixelBGRA32}, {103, kZVPixelBGR24Alt}, {200, kZVPixelI420},
    {201, kZVPixelNV12},   {202, kZVPixelYV12},     {301, kZVPixelYUY2},
};

std::string Decimal(int64_t value) {
    return std::to_string(value);
}

}  // namespace

// Does a linear search of kFormats. An unknown code is logged and gives -1, which makes
// storePicture drop the picture.
int ZVCCaptureAndEnc::convertToProcessFormat(int capture_format) {
    for (const FormatEntry& entry : kFormats)
        if (entry.capture == capture_format)
            return entry.process;
    ZVLOG(ZVLOG_ERROR, "Wrong camera format: %d", capture_format);
    return -1;
}

// All preprocessor work runs as tasks on loop_. One capturer is made per enumerated camera name,
// and openCamera later starts entry i with device index i. The defaults are 640x480 at 15 fps, 200
// kbit/s, with software encoding.
ZVCCaptureAndEnc::ZVCCaptureAndEnc()
    : loop_(std::make_unique<ZVCMessageLoopEx>()),
      audio_processor_(std::make_shared<ZVCAudioRecordProcessor>()),
      audio_config_(std::make_shared<ZVCAudioConfig>()) {
    encode_param_.width = 640;
    encode_param_.height = 480;
    encode_param_.fps = 15;
    encode_param_.gop = 1;
    encode_param_.profile = 1;
    encode_param_.rateControl = 1;
    encode_param_.encodeMode = 0;
    encode_param_.bFrames = 0;
    encode_param_.bitrate = 200;
    encode_param_.lowLatency = 1;
    encode_param_.hardware = 0;
    screen_param_.followCaptureSize = 1;

    std::vector<std::wstring> names;
    if (ZVCCameraCapturer::enumCameras(&names) > 0)
        for (size_t i = 0; i < names.size(); ++i)
            cameras_.push_back(std::make_shared<ZVCCameraCapturer>());
    screen_capture_ = std::make_shared<ZVCScreenCapture>();
}

// The order matters. Sources are stopped and the camera indices cleared first, so no callback
// posts more work. Next the preprocessor is released by a loop task and the loop is joined. Only
// then is the encoder taken out of encoder_ and stopped outside the lock.
ZVCCaptureAndEnc::~ZVCCaptureAndEnc() {
    active_camera_ = -1;
    selected_camera_ = -1;
    stopCameras();
    if (screen_capture_) {
        screen_capture_->stop();
        screen_capture_->setCallback(nullptr);
    }
    stopAudioCapture();
    loop_->postTask([this] {
        if (preprocessor_)
            preprocessor_->setListener(nullptr);
        preprocessor_.reset();
    });
    loop_->quit();
    loop_->join();
    loop_.reset();
    // Moving the encoder out under the lock makes encoder() callers see null while it stops.
    std::shared_ptr<ZVCVideoEncoder> encoder;
    {
        std::lock_guard<std::mutex> lock(encoder_mutex_);
        encoder = std::move(encoder_);
    }
    if (encoder && encoder->get()) {
        encoder->get()->setListener(nullptr);
        encoder->get()->stop();
    }
    ZVCSnapShotCapture::instance()->clearCallback(this);
}

// The callback is stored atomically because source and encoder callbacks read it from their own
// threads. Setting null silences the host, since every reader checks it.
void ZVCCaptureAndEnc::setCallBack(ZVICaptureAndEncCallback* callback) {
    m_captureAnEncCallback = callback;
    ZVLOG(ZVLOG_DEBUG, "m_captureAnEncCallback: 0x%08" PRIXPTR,
          reinterpret_cast<uintptr_t>(callback));
}

// Returns null for any index outside cameras_, including -1, the value used when no camera is
// active.
std::shared_ptr<ZVCCameraCapturer> ZVCCaptureAndEnc::camera(int index) {
    if (index < 0 || index >= cameraCount())
        return nullptr;
    return cameras_[index];
}

// Returns a copy taken under param_mutex_, so any thread sees one consistent set of fields.
ZVSVideoEncoderParam ZVCCaptureAndEnc::encodeParam() const {
    std::lock_guard<std::mutex> lock(param_mutex_);
    return encode_param_;
}

// The change runs while param_mutex_ is held, so it must not lock that mutex again, for example
// through encodeParam.
void ZVCCaptureAndEnc::changeEncodeParam(const std::function<void(ZVSVideoEncoderParam&)>& change) {
    std::lock_guard<std::mutex> lock(param_mutex_);
    change(encode_param_);
}

std::shared_ptr<ZVCVideoEncoder> ZVCCaptureAndEnc::encoder() {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    return encoder_;
}

// The bitrate is stored first so an encoder created later starts with it. A running encoder is
// also told directly.
void ZVCCaptureAndEnc::setBitrate(int32_t kbps) {
    changeEncodeParam([kbps](ZVSVideoEncoderParam& param) { param.bitrate = kbps; });
    if (auto current = encoder(); current && current->get())
        current->get()->setBitrate(kbps);
}

// Falls back to the configured fps while no encoder exists.
int ZVCCaptureAndEnc::encodedFps() {
    if (auto current = encoder(); current && current->get())
        return current->get()->getEncodedFps();
    return encodeParam().fps;
}

// Posts an empty task and waits on its future. Tasks run in order, so everything posted before has
// run when this returns. An invalid future is not waited on.
void ZVCCaptureAndEnc::waitForLoop() {
    std::future<void> done = loop_->postTask([] {});
    if (done.valid())
        done.wait();
}

// setRenderWindow calls this factory when it is set; otherwise it makes a CZVMVideoPreprocessor.
void ZVCCaptureAndEnc::setPreprocessorFactory(PreprocessorFactory factory) {
    preprocessor_factory_ = std::move(factory);
}

// The ID goes to the active camera and the running encoder. createEncoder also copies it into each
// new encoder, and switchCamera moves it between cameras.
void ZVCCaptureAndEnc::setID(std::string id) {
    if (auto active = camera(active_camera_))
        active->setID(id);
    if (auto current = encoder(); current && current->get())
        current->get()->setID(id);
    ZVCModule::setID(id);
    setStatus(ZV_STATUS_AUDIO_SAMPLE_RATE, kAudioSampleRate);
}

// ---- events ----

void ZVCCaptureAndEnc::raiseEvent(int event, const std::map<std::string, std::string>& params) {
    // Events reach the host only if its callback also implements ZVINotifyCallback; otherwise they
    // are dropped.
    auto* notify = dynamic_cast<ZVINotifyCallback*>(m_captureAnEncCallback.load());
    if (notify)
        notify->onNotifyEvent(event, params);
}

// Indices outside cameras_ are logged but raise no event.
void ZVCCaptureAndEnc::raiseCameraEvent(const char* name, int event, int index) {
    zvf_log(ZVLOG_DEBUG, __FILE__, __LINE__, name, "cameraIndex: %d", index);
    if (index < 0 || index >= cameraCount())
        return;
    raiseEvent(event, {{"EVT_PARAM1", Decimal(index)}});
}

// A camera that does not exist (none was found, or not that many) fails to
// open like one that refuses: the host hears it, with the index it asked
// for, and the push goes on without pictures.
void ZVCCaptureAndEnc::reportMissingCamera(int index) {
    ZVLOG(ZVLOG_ERROR, "Wrong cameraIndex: %d, cameras: %d", index, cameraCount());
    raiseEvent(ZV_EVT_CAMERA_OPEN_FAILED, {{"EVT_PARAM1", Decimal(index)}});
}

void ZVCCaptureAndEnc::onCameraOpened(int index) {
    raiseCameraEvent("ZVCCaptureAndEnc::onCameraOpened", ZV_EVT_CAMERA_OPENED, index);
}
void ZVCCaptureAndEnc::onCameraClosed(int index) {
    raiseCameraEvent("ZVCCaptureAndEnc::onCameraClosed", ZV_EVT_CAMERA_CLOSED, index);
}
void ZVCCaptureAndEnc::onCameraOpenFailed(int index) {
    raiseCameraEvent("ZVCCaptureAndEnc::onCameraOpenFailed", ZV_EVT_CAMERA_OPEN_FAILED, index);
}
void ZVCCaptureAndEnc::onCameraOccupy(int index) {
    raiseCameraEvent("ZVCCaptureAndEnc::onCameraOccupy", ZV_EVT_CAMERA_OCCUPIED, index);
}
void ZVCCaptureAndEnc::onCameraRemoved(int index) {
    raiseCameraEvent("ZVCCaptureAndEnc::onCameraRemoved", ZV_EVT_CAMERA_REMOVED, index);
}
void ZVCCaptureAndEnc::onCameraAvailable(int index) {
    raiseCameraEvent("ZVCCaptureAndEnc::onCameraAvailable", ZV_EVT_CAMERA_AVAILABLE, index);
}

// EVT_PARAM1 carries the snapshot result code and EVT_PARAM2 the path as UTF-8.
void ZVCCaptureAndEnc::onSnapShot(int result, std::wstring path) {
    raiseEvent(ZV_EVT_SNAPSHOT_DONE,
               {{"EVT_PARAM1", Decimal(result)}, {"EVT_PARAM2", zvf_wstring_to_utf8(path)}});
}

int ZVCCaptureAndEnc::onPreprocessorEvent(int, int) {
    return 0;
}
void ZVCCaptureAndEnc::onProcessedTexture(unsigned int, int, int, int64_t) {}

// ---- sources ----

bool ZVCCaptureAndEnc::startVideoPreview(int source, HWND window, RECT rect, int data_format) {
    // The flags are set before the source starts, so the first pictures are accepted and get a
    // fresh crop. A host source captures nothing here. A host source with data format 2 also gets
    // no render window, so preview_ready_ keeps its earlier value.
    video_paused_ = false;
    source_kind_ = source;
    data_format_ = data_format;
    capturing_ = true;
    crop_pending_ = true;
    direct_screen_ = false;
    switch (source) {
        case kZVCaptureSrcCamera:
            openCamera(selected_camera_, true);
            break;
        case kZVCaptureSrcScreen:
            // A null window sends screen pictures past the preprocessor, straight to
            // encodeScreenDirect.
            if (window == 0)
                direct_screen_ = true;
            // Stopping before starting makes a repeated call restart with the current
            // screen_param_.
            stopScreenCapture();
            startScreenSource();
            break;
        case kZVCaptureSrcHost:
            releaseHostPreview();
            break;
        default:
            break;
    }
    if (!(source == kZVCaptureSrcHost && data_format == 2))
        setRenderWindow(window, rect);
    return true;
}

void ZVCCaptureAndEnc::startScreenSource() {
    if (!screen_capture_)
        return;
    // The screen source takes the encoder's current fps at each start.
    screen_param_.fps = encodeParam().fps;
    screen_capture_->setCallback(this);
    screen_capture_->start(screen_param_);
}

int ZVCCaptureAndEnc::updateVideoPreview(HWND window, RECT rect) {
    // Ignored until a preprocessor has accepted a window. The move itself runs on the loop.
    if (!preview_ready_)
        return 0;
    loop_->postTask([this, window, rect] {
        zvMoveRenderWindow(preprocessor_, render_window_, window, rect,
                           [this](HWND w, RECT r) { setRenderWindow(w, r); });
    });
    return 0;
}

void ZVCCaptureAndEnc::stopVideoPreview() {
    // capturing_ is cleared before anything else so source callbacks in flight drop their
    // pictures. cameraPictureTask reads the pause flag before this one for that reason.
    capturing_ = false;
    video_paused_ = false;
    switch (source_kind_.load()) {
        case kZVCaptureSrcCamera:
            stopCamera();
            break;
        case kZVCaptureSrcScreen:
            stopScreenCapture();
            break;
        case kZVCaptureSrcHost:
            releaseHostPreview();
            break;
        default:
            break;
    }
    data_format_ = 0;
    source_kind_ = 0;
}

void ZVCCaptureAndEnc::setScreenCaptureParam(HWND window, RECT rect, bool capture_from_screen,
                                             bool follow_capture_size) {
    screen_param_.window = window;
    screen_param_.area = rect;
    screen_param_.captureFromScreen = capture_from_screen ? 1 : 0;
    screen_param_.followCaptureSize = follow_capture_size ? 1 : 0;
    follow_capture_size_ = follow_capture_size;
    // The parameters are always stored for the next start, but only a running screen source is
    // restarted with them now.
    if (source_kind_ != kZVCaptureSrcScreen)
        return;
    stopScreenCapture();
    startScreenSource();
}

// selected_camera_ is recorded even when the switch is refused, so the next openCamera uses it.
// The result is -1 for an index out of range or while no camera is active. The new camera is
// started only if it is not open yet, and the previous one is not stopped. After openCamera(-1)
// every camera already runs, so a switch just moves the ID and the active index.
int ZVCCaptureAndEnc::switchCamera(int index) {
    selected_camera_ = index;
    int active = active_camera_;
    if (index < 0 || index >= cameraCount() || active == -1)
        return -1;
    auto next = cameras_[index];
    next->setCallback(this);
    if (next->openedIndex() < 0)
        next->start(static_cast<unsigned>(index));
    if (auto previous = camera(active)) {
        std::string id = previous->getID();
        previous->clearID();
        next->setID(id);
    }
    active_camera_ = index;
    return 0;
}

// While a camera preview runs, a new size restarts all cameras with it. Otherwise it takes effect
// at the next openCamera.
void ZVCCaptureAndEnc::setCaptureVideoResolution(int width, int height) {
    if (width == capture_width_ && height == capture_height_)
        return;
    capture_width_ = width;
    capture_height_ = height;
    if (!capturing_ || source_kind_ != kZVCaptureSrcCamera)
        return;
    stopCameras();
    // With stop_first false, the running preview's preprocessor is kept and only the cameras
    // restart.
    openCamera(selected_camera_, false);
}

// The frame rate and wanted size are pushed to every camera first, so a later switchCamera opens
// with them. Index -1 means any camera: all are started, and camera 0 becomes active and selected.
// With no cameras, the failure is reported but true is returned, so the preview goes on without
// pictures. Any other out-of-range index is reported and returns false.
bool ZVCCaptureAndEnc::openCamera(int index, bool stop_first) {
    if (stop_first)
        stopCamera();
    const ZVSVideoEncoderParam param = encodeParam();
    for (auto& each : cameras_) {
        each->setFrameRate(static_cast<unsigned>(param.fps));
        each->setWantedSize(capture_width_, capture_height_);
    }
    if (index == -1) {
        if (cameras_.empty()) {
            active_camera_ = -1;
            reportMissingCamera(index);
            return true;
        }
        for (size_t i = 0; i < cameras_.size(); ++i) {
            cameras_[i]->setCallback(this);
            cameras_[i]->start(static_cast<unsigned>(i));
        }
        active_camera_ = 0;
        selected_camera_ = 0;
        return true;
    }
    if (index < 0 || index >= cameraCount()) {
        reportMissingCamera(index);
        return false;
    }
    cameras_[index]->setCallback(this);
    cameras_[index]->start(static_cast<unsigned>(index));
    active_camera_ = index;
    selected_camera_ = index;
    return true;
}

void ZVCCaptureAndEnc::stopCameras() {
    for (auto& each : cameras_) {
        each->stop();
        each->setCallback(nullptr);
    }
    active_camera_ = -1;
}

// Unlike stopCameras, this also posts the release of a ready preview preprocessor.
void ZVCCaptureAndEnc::stopCamera() {
    stopCameras();
    if (preview_ready_)
        postPreviewRelease();
}

void ZVCCaptureAndEnc::stopScreenCapture() {
    if (screen_capture_)
        screen_capture_->stop();
    if (preview_ready_)
        postPreviewRelease();
}

void ZVCCaptureAndEnc::releaseHostPreview() {
    // The preprocessor is released here only for a host source with data format 1.
    if (source_kind_ == kZVCaptureSrcHost && data_format_ == 1)
        postPreviewRelease();
}

void ZVCCaptureAndEnc::postPreviewRelease() {
    loop_->postTask([this] {
        // The flags are checked again on the loop, because preview_ready_ may change between
        // posting and running.
        if (preprocessor_ && preview_ready_) {
            preprocessor_->setListener(nullptr);
            preprocessor_.reset();
        }
    });
}

void ZVCCaptureAndEnc::setRenderWindow(HWND window, RECT rect) {
    // Each window gets a fresh preprocessor built on the loop. The mirror flags, output size and
    // render mode of that moment are reapplied, and crop_pending_ makes the next camera picture
    // recompute the crop. preview_ready_ takes selectPreprocessor's result, and camera pictures
    // are accepted only while it is true.
    loop_->postTask([this, window, rect] {
        crop_pending_ = true;
        render_window_ = window;
        preprocessor_.reset();
        preprocessor_ = preprocessor_factory_ ? preprocessor_factory_()
                                              : std::make_shared<CZVMVideoPreprocessor>();
        preprocessor_->setPreprocessorOrder(0);
        preview_ready_ = preprocessor_->selectPreprocessor(window, rect);
        preprocessor_->setRenderYMirror(render_y_mirror_);
        preprocessor_->setOutputYMirror(output_y_mirror_);
        const ZVSVideoEncoderParam param = encodeParam();
        preprocessor_->setOutputFrameSize(param.width, param.height);
        preprocessor_->initRenderContext();
        // Applied here, not posted: a task posted now would carry the mode
        // of this moment and run after a host's change already queued.
        if (preview_ready_)
            zvApplyRenderMode(*preprocessor_, render_mode_);
        // setRotation posts its own task, which runs after this one has set the listener. Passing
        // the stored value back in never swaps the encode size, because the old and new values are
        // equal.
        setRotation(rotation_);
        preprocessor_->setListener(this);
    });
}

// ---- sizes and encoding ----

void ZVCCaptureAndEnc::setVideoResolution(int width, int height) {
    // Only a screen source that does not follow the capture size sets its own size and bitrate.
    // For example, 1920x1080 gives 2073600*200/1000000 = 414, which lies inside 70..1000, so the
    // bitrate becomes 828. 320x240 gives 15, which is raised to 70, so the bitrate becomes 140.
    if (source_kind_ != kZVCaptureSrcScreen)
        return;
    if (screen_param_.followCaptureSize == 1)
        return;
    // 64-bit: the product of a large screen's sides overflows 32 bits.
    int64_t per_picture = static_cast<int64_t>(width) * height * 200 / 1000000;
    if (per_picture < kScreenBitrateMin)
        per_picture = kScreenBitrateMin;
    if (per_picture > kScreenBitrateMax)
        per_picture = kScreenBitrateMax;
    changeEncodeParam([&](ZVSVideoEncoderParam& param) {
        param.bitrate = static_cast<int32_t>(2 * per_picture);
    });
    // With crop true, the next camera picture recomputes the crop for the new shape.
    setEncodeSize(width, height, true);
}

// Does nothing when the size is unchanged. Otherwise the size is stored under the lock and the
// encoder is marked outdated, so the next frame recreates it at this size. A loop task then gives
// the preprocessor its new output size.
void ZVCCaptureAndEnc::setEncodeSize(int width, int height, bool crop) {
    {
        std::lock_guard<std::mutex> lock(param_mutex_);
        if (width == encode_param_.width && height == encode_param_.height)
            return;
        encode_param_.width = width;
        encode_param_.height = height;
    }
    // Rotation passes false to keep the current crop.
    crop_pending_ = crop;
    encoder_outdated_ = true;
    loop_->postTask([this, width, height] {
        if (preprocessor_)
            preprocessor_->setOutputFrameSize(width, height);
    });
}

// The encoder is rebuilt only while encoding, since startEncode marks it outdated anyway.
// screen_param_ takes effect at the next screen start.
void ZVCCaptureAndEnc::setVideoFPS(int fps) {
    {
        std::lock_guard<std::mutex> lock(param_mutex_);
        if (fps == encode_param_.fps)
            return;
        encode_param_.fps = fps;
    }
    for (auto& each : cameras_)
        each->setFrameRate(static_cast<unsigned>(fps));
    screen_param_.fps = fps;
    if (encoding_)
        encoder_outdated_ = true;
}

void ZVCCaptureAndEnc::stopCurrentEncoder() {
    if (auto current = encoder(); current && current->get()) {
        current->get()->setListener(nullptr);
        current->get()->stop();
    }
}

// Any running encoder is stopped, but creation waits for the first processed or direct screen
// frame, where encoder_outdated_ is seen. The per-second frame statistics start over.
int ZVCCaptureAndEnc::startEncode() {
    if (encoding_)
        stopCurrentEncoder();
    encoding_ = true;
    encoder_outdated_ = true;
    stats_time_ms_ = 0;
    stats_count_ = 0;
    stats_frames_ = 0;
    return 0;
}

void ZVCCaptureAndEnc::stopEncode() {
    stopCurrentEncoder();
    encoding_ = false;
}

// Returns the active camera's measured input rate, truncated to whole frames, or the configured
// fps when no camera is active.
unsigned int ZVCCaptureAndEnc::getVideoFps() {
    if (auto active = camera(active_camera_))
        return static_cast<unsigned int>(active->getDoubleStatus(kZVCameraInputFpsStatus));
    return static_cast<unsigned int>(encodeParam().fps);
}

// ---- picture settings ----

int ZVCCaptureAndEnc::setRenderMode(int mode) {
    zvPostPreviewSetting(*loop_, preview_ready_, render_mode_, preprocessor_, mode,
                         zvApplyRenderMode);
    return 0;
}

// Rotation values 1..4 map to 0, 90, 180 and 270 degrees; any other value maps to 0. Going between
// upright (1, 3) and sideways (2, 4) swaps the encode sides and keeps the crop: 640x480 with
// rotation 1 then 2 becomes 480x640. While no preview is ready, nothing happens, and rotation_ is
// not stored either.
void ZVCCaptureAndEnc::setRotation(int rotation) {
    loop_->postTask([this, rotation] {
        if (!preprocessor_ || !preview_ready_)
            return;
        static constexpr int kDegrees[] = {0, 0, 90, 180, 270};
        int degrees = (rotation >= 1 && rotation <= 4) ? kDegrees[rotation] : 0;
        preprocessor_->setRenderRotate(degrees);
        preprocessor_->setOutputRotate(degrees);
        auto upright = [](int value) { return value == 1 || value == 3; };
        auto sideways = [](int value) { return value == 2 || value == 4; };
        int stored = rotation_;
        if ((upright(stored) && sideways(rotation)) || (sideways(stored) && upright(rotation))) {
            const ZVSVideoEncoderParam param = encodeParam();
            setEncodeSize(param.height, param.width, false);
        }
        rotation_ = rotation;
    });
}

// The values are stored and applied only if a preprocessor exists when the task runs; otherwise
// the call has no effect.
void ZVCCaptureAndEnc::setBeautyStyle(int style, int beauty_level, int whiteness_level) {
    loop_->postTask([this, style, beauty_level, whiteness_level] {
        if (!preprocessor_)
            return;
        beauty_style_ = style;
        beauty_level_ = beauty_level;
        whiteness_level_ = whiteness_level;
        preprocessor_->setBeautyStyle(style);
        preprocessor_->setBeautyLevel(beauty_level);
        preprocessor_->setWhitenessLevel(whiteness_level);
    });
}

void ZVCCaptureAndEnc::setRenderYMirror(bool mirror) {
    zvPostPreviewSetting(*loop_, preview_ready_, render_y_mirror_, preprocessor_, mirror,
                         zvApplyRenderYMirror);
}

void ZVCCaptureAndEnc::setOutputYMirror(bool mirror) {
    zvPostPreviewSetting(*loop_, preview_ready_, output_y_mirror_, preprocessor_, mirror,
                         zvApplyOutputYMirror);
}

// The request is served by the next processed frame in onProcessedFrame. A second call before then
// replaces the path.
int ZVCCaptureAndEnc::captureVideoSnapShot(std::wstring path) {
    ZVCSnapShotCapture::instance()->setCallback(this);
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    snapshot_path_ = std::move(path);
    snapshot_pending_ = true;
    return 0;
}

// ---- audio ----

void ZVCCaptureAndEnc::startAudioCapture(int source, int sample_rate, int channels, int bits) {
    // A repeated start is ignored until stopAudioCapture runs. Every source code other than 1001
    // and 1002 selects the engine source.
    if (audio_capturing_)
        return;
    int mapped =
        (source == 1001 || source == 1002) ? source : ZVCAudioRecordProcessor::kSourceEngine;
    audio_processor_->start(mapped, 0, 0, sample_rate, channels, bits);
    audio_processor_->setAudioRecordCallback(this);
    // Only the engine source delivers through ZVCQuorAudioEngine, so only then is this object
    // registered there.
    if (audio_processor_->source() == ZVCAudioRecordProcessor::kSourceEngine) {
        ZVCQuorAudioEngine::GetInstance()->SetAudioRecordCallback(this);
        zvf_log(ZVLOG_DEBUG, __FILE__, __LINE__, "ZVCQuorAudioEngine::SetAudioRecordCallback",
                "m_AudioRecordCB: 0x%08" PRIXPTR, reinterpret_cast<uintptr_t>(this));
    }
    audio_capturing_ = true;
}

void ZVCCaptureAndEnc::stopAudioCapture() {
    if (!audio_capturing_)
        return;
    // The callbacks are detached before the processor stops.
    audio_processor_->setAudioRecordCallback(nullptr);
    if (audio_processor_->source() == ZVCAudioRecordProcessor::kSourceEngine) {
        ZVCQuorAudioEngine::GetInstance()->SetAudioRecordCallback(nullptr);
        zvf_log(ZVLOG_DEBUG, __FILE__, __LINE__, "ZVCQuorAudioEngine::SetAudioRecordCallback",
                "m_AudioRecordCB: 0x%08X", 0u);
    }
    audio_processor_->stop();
    audio_capturing_ = false;
}

std::string ZVCCaptureAndEnc::micDeviceName(int index) {
    return audio_config_->micDeviceName(index);
}

// Each AAC buffer is copied into a raw-AAC packet stamped with the capture time and passed to the
// host within this call.
void ZVCCaptureAndEnc::onRecordAAC(const uint8_t* data, int length, int64_t time_ms) {
    if (!data || length <= 0)
        return;
    ZVICaptureAndEncCallback* callback = m_captureAnEncCallback;
    if (!callback)
        return;
    ZVSAudioPacket packet;
    packet.packetType = ZV_AUDIO_AAC_RAW;
    packet.timestamp = static_cast<uint64_t>(time_ms);
    packet.audioData.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    callback->didEncAudio(&packet);
}

// The PCM samples go to the host uncopied, with length passed through as given.
void ZVCCaptureAndEnc::onRecordPCM(const int16_t* data, int length, int sample_rate, int channels,
                                   int64_t time_ms) {
    ZVICaptureAndEncCallback* callback = m_captureAnEncCallback;
    if (!data || length <= 0 || !callback)
        return;
    callback->didCaptureAudio(reinterpret_cast<const uint8_t*>(data), length, sample_rate, channels,
                              time_ms);
}

// ---- frame path ----

namespace {

// Bytes a picture of this preprocessor format needs; 0 for a format the
// road does not take. Source pictures shorter than this are dropped, since
// every later step reads the full layout. Layouts with halved chroma need
// even sides: the conversions and the preprocessors read a chroma row and
// column past the halved planes of an odd side.
size_t NeededBytes(int format, int width, int height) {
    size_t w = static_cast<size_t>(width);
    size_t h = static_cast<size_t>(height);
    const bool odd_width = w % 2 != 0;
    const bool odd_side = odd_width || h % 2 != 0;
    switch (format) {
        case kZVPixelBGRA32:
            return w * h * 4;
        case kZVPixelBGR24Alt:
            return w * h * 3;
        case kZVPixelI420:
        case kZVPixelYV12:
            // For example, 640x480 gives 307200 + 2*(320*240) = 460800 bytes.
            return odd_side ? 0 : w * h + 2 * ((w / 2) * (h / 2));
        case kZVPixelNV12:
            // For example, 640x480 gives 307200 + 640*240 = 460800 bytes.
            return odd_side ? 0 : w * h + w * (h / 2);
        case kZVPixelYUY2:
            // Two pixels share four bytes, so only the width must be even.
            return odd_width ? 0 : w * h * 2;
        default:
            return 0;
    }
}

// Keeps both sides in 1..kMaxDimension, which bounds every size_t product below, for example
// 8192*8192*4 bytes for BGRA.
bool PlausibleSize(int width, int height) {
    return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension;
}

}  // namespace

// Runs on the camera's thread and keeps only the active camera's pictures, and only while a
// preview is ready. The picture is copied and a task posted. When pictures arrive faster than the
// loop runs, later tasks find nothing fresh and return, so only the newest picture is processed.
void ZVCCaptureAndEnc::onCameraVideoData(int index, const uint8_t* data, int size, int width,
                                         int height, int format) {
    if (!capturing_ || index != active_camera_ || !preview_ready_)
        return;
    if (storePicture(data, size, width, height, format))
        loop_->postTask([this] { cameraPictureTask(); });
}

void ZVCCaptureAndEnc::onScreenVideoData(int, const uint8_t* data, int size, int width, int height,
                                         int format) {
    // This first size check allows at least 3 bytes per pixel for any screen format. storePicture
    // then checks the exact need of the format.
    if (!capturing_ || !data || !PlausibleSize(width, height) || size <= 0 ||
        static_cast<size_t>(size) < static_cast<size_t>(width) * height * 3)
        return;
    // The direct path skips the format table and reads the picture as bottom-up rows of 24-bit
    // pixels.
    if (direct_screen_) {
        // The I420 picture halves both sides: odd ones would be written
        // past its planes.
        if (width % 2 != 0 || height % 2 != 0)
            return;
        encodeScreenDirect(data, width, height);
        return;
    }
    if (storePicture(data, size, width, height, format))
        loop_->postTask([this] { screenPictureTask(); });
}

// Validates the picture, then copies it under frame_mutex_, overwriting any picture not yet taken.
// frame_fresh_ tells the next takePicture that a picture is waiting. The whole given size is kept,
// even when it exceeds the need.
bool ZVCCaptureAndEnc::storePicture(const uint8_t* data, int size, int width, int height,
                                    int capture_format) {
    int process_format = convertToProcessFormat(capture_format);
    if (process_format == -1 || !data || !PlausibleSize(width, height) || size <= 0)
        return false;
    const size_t needed = NeededBytes(process_format, width, height);
    if (needed == 0 || static_cast<size_t>(size) < needed)
        return false;
    std::lock_guard<std::mutex> lock(frame_mutex_);
    frame_buffer_.assign(data, data + size);
    frame_fresh_ = true;
    frame_width_ = width;
    frame_height_ = height;
    frame_format_ = process_format;
    return true;
}

// Swaps instead of copying: frame_work_ receives the picture, and frame_buffer_ gets the old work
// buffer to refill. Both callers run as loop tasks.
bool ZVCCaptureAndEnc::takePicture(int* width, int* height, int* format) {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    if (!frame_fresh_)
        return false;  // an earlier task already took the newest picture
    frame_work_.swap(frame_buffer_);
    frame_fresh_ = false;
    *width = frame_width_;
    *height = frame_height_;
    *format = frame_format_;
    return true;
}

// Acts only when the screen follows the capture size. The reported size and bitrate become the
// wanted capture size, the bitrate and the encode size, and the host is told.
void ZVCCaptureAndEnc::onChangeCaptureVideoResolution(int width, int height, int bitrate) {
    ZVLOG(ZVLOG_DEBUG,
          "onChangeCaptureVideoResolution: width:%d, height:%d, adjustBitrate:%d, "
          "bAutoOutRotation",
          width, height, bitrate);
    if (!follow_capture_size_)
        return;
    capture_width_ = width;
    capture_height_ = height;
    changeEncodeParam([bitrate](ZVSVideoEncoderParam& param) { param.bitrate = bitrate; });
    setEncodeSize(width, height, true);
    // The pusher reports the new size and bitrate in its status.
    raiseEvent(ZV_EVT_SCREEN_RESOLUTION_CHANGED, {{"EVT_PARAM1", "1"},
                                                  {"EVT_PARAM_VIDEO_WIDTH", Decimal(width)},
                                                  {"EVT_PARAM_VIDEO_HEIGHT", Decimal(height)},
                                                  {"EVT_PARAM_ENCODE_BITRATE", Decimal(bitrate)}});
}

// Crops the source to the encode shape when their width/height ratios differ by more than 0.05,
// centred and rounded down to a multiple of 16. Example: a 640x480 picture for a 1280x720 encode
// gives taller = 0.5 - 0.667 < 0. crop_height = 640*720/1280 = 360, rounded down to 352, so the
// crop is (0, 64, 640, 352).
void ZVCCaptureAndEnc::applyCrop(CZVMVideoPreprocessor& preprocessor, int width, int height) {
    const ZVSVideoEncoderParam param = encodeParam();
    int encode_width = param.width;
    int encode_height = param.height;
    double shape = static_cast<double>(width) / height;
    double encode_shape = static_cast<double>(encode_width) / encode_height;
    if (std::fabs(shape - encode_shape) <= kCropShapeTolerance)
        return;
    double taller =
        static_cast<double>(width) / encode_width - static_cast<double>(height) / encode_height;
    if (taller < 0) {
        int crop_height = static_cast<int>(static_cast<int64_t>(width) * encode_height /
                                           encode_width / kCropAlign * kCropAlign);
        preprocessor.setCrop(0, (height - crop_height) / 2, width, crop_height);
        return;
    }
    // Example: a 1280x720 picture for a 640x480 encode gives taller = 2 - 1.5 >= 0. crop_width =
    // 720*640/480 = 960, already a multiple of 16, so the crop is (160, 0, 960, 720).
    int crop_width = static_cast<int>(static_cast<int64_t>(height) * encode_width / encode_height /
                                      kCropAlign * kCropAlign);
    preprocessor.setCrop((width - crop_width) / 2, 0, crop_width, height);
}

// Fills host_picture_ with w*h 32-bit pixels for didCaptureVideo. It returns false for a format
// with no case here, such as BGR24Alt, or for a failed conversion, and the host then gets no
// picture this time.
bool ZVCCaptureAndEnc::convertForHost(const std::vector<uint8_t>& frame, int w, int h, int format) {
    size_t length = static_cast<size_t>(w) * h * 4;
    if (host_picture_.size() != length)
        host_picture_.resize(length);
    const uint8_t* src = frame.data();
    uint8_t* out = host_picture_.data();
    int stride = w * 4;
    switch (format) {
        case kZVPixelI420:
            return zvf_i420_to_rgb32(src, w, h, out);
        case kZVPixelNV12:
            // The interleaved chroma plane starts right after the w*h luma, with its stride being
            // the width rounded up to even.
            return libyuv::NV12ToARGB(src, w, src + static_cast<size_t>(w) * h, (w + 1) & ~1, out,
                                      stride, w, h) == 0;
        case kZVPixelYUY2:
            return libyuv::YUY2ToARGB(src, 2 * w, out, stride, w, h) == 0;
        // YV12 stores V before U, so the planes are handed to I420ToARGB swapped: V at w*h and U
        // at w*h*5/4.
        case kZVPixelYV12: {
            const uint8_t* v = src + static_cast<size_t>(w) * h;
            const uint8_t* u = src + static_cast<size_t>(w) * h * 5 / 4;
            return libyuv::I420ToARGB(src, w, u, w / 2, v, w / 2, out, stride, w, h) == 0;
        }
        case kZVPixelBGRA32:
            // The rows are read last to first, which turns a bottom-up picture upright, and alpha
            // is forced to 255.
            for (int row = 0; row < h; ++row) {
                const uint8_t* in = src + static_cast<size_t>(h - 1 - row) * stride;
                uint8_t* to = out + static_cast<size_t>(row) * stride;
                for (int x = 0; x < w; ++x) {
                    std::memcpy(to + 4 * x, in + 4 * x, 3);
                    to[4 * x + 3] = 255;
                }
            }
            return true;
        default:
            return false;
    }
}

void ZVCCaptureAndEnc::cameraPictureTask() {
    // A stop ends the pause before the loop reaches the pictures the camera
    // gave while paused: they go nowhere rather than unpaused into the
    // stream. The pause is read first, since the stop clears capturing first.
    const bool paused = video_paused_;
    if (!preprocessor_ || !capturing_)
        return;
    int w = 0, h = 0, f = 0;
    if (!takePicture(&w, &h, &f))
        return;
    // The crop is computed from the first picture after a size or window change, the first point
    // where the source size is known.
    if (crop_pending_) {
        crop_pending_ = false;
        const ZVSVideoEncoderParam param = encodeParam();
        if (w == 0 || h == 0 || param.width == 0 || param.height == 0)
            return;
        applyCrop(*preprocessor_, w, h);
    }
    // Set on every picture, because the format can differ from the previous one: 32-bit pictures
    // get the X mirror and others do not.
    preprocessor_->setOutputXMirror(f == kZVPixelBGRA32);
    preprocessor_->setRenderXMirror(f == kZVPixelBGRA32);
    bool host_converted = false;
    if (ZVICaptureAndEncCallback* callback = m_captureAnEncCallback) {
        host_converted = convertForHost(frame_work_, w, h, f);
        if (host_converted)
            callback->didCaptureVideo(host_picture_.data(), static_cast<int>(host_picture_.size()),
                                      w, h);
    }
    // While paused, the host still receives the real picture above, but the preprocessor receives
    // the black one.
    if (paused) {
        preprocessor_->onCaptureVideo(kBlackPicture, kBlackWidth, kBlackHeight, kZVPixelBGR24,
                                      kZVPixelI420);
        return;
    }
    // The host's picture of a YUV camera is the preprocessor's own
    // conversion, so it is made once; a 32-bit one the host gets upright
    // while the preprocessor turns it itself.
    if (host_converted && f != kZVPixelBGRA32)
        preprocessor_->onCaptureConvertedVideo(frame_work_.data(), host_picture_.data(), w, h, f,
                                               kZVPixelI420);
    else
        preprocessor_->onCaptureVideo(frame_work_.data(), w, h, f, kZVPixelI420);
}

void ZVCCaptureAndEnc::screenPictureTask() {
    if (!preprocessor_)
        return;
    int w = 0, h = 0, f = 0;
    if (!takePicture(&w, &h, &f))
        return;
    // Both RGB layouts get the X mirror; YUV layouts do not.
    bool bottom_up = f == kZVPixelBGRA32 || f == kZVPixelBGR24Alt;
    preprocessor_->setOutputXMirror(bottom_up);
    preprocessor_->setRenderXMirror(bottom_up);
    preprocessor_->onCaptureVideo(frame_work_.data(), w, h, f, kZVPixelI420);
}

// Runs on the screen source's thread. It converts the picture to I420 in screen_i420_ and hands
// that to the encoder, bypassing the preprocessor, snapshots and didProcessVideo. For 1280x720, Y
// takes 921600 bytes, U starts at 921600 and V at 1152000, for 1382400 bytes in all.
void ZVCCaptureAndEnc::encodeScreenDirect(const uint8_t* picture, int w, int h) {
    ZVICaptureAndEncCallback* callback = m_captureAnEncCallback;
    if (!callback || !callback->isOutputReady())
        return;
    if (encoder_outdated_)
        createEncoder();
    size_t y_size = static_cast<size_t>(w) * h;
    std::string& i420 = screen_i420_;
    // An allocation failure drops this picture instead of throwing out of the source's callback.
    try {
        i420.resize(y_size * 3 / 2);
    } catch (const std::bad_alloc&) {
        return;
    }
    auto* y = reinterpret_cast<uint8_t*>(&i420[0]);
    // A negative height reads the bottom-up rows from the last one, which
    // turns the picture upright without touching the source's bytes.
    libyuv::RGB24ToI420(picture, w * 3, y, w, y + y_size, w / 2, y + y_size * 5 / 4, w / 2, w, -h);
    auto current = encoder();
    if (current && current->get())
        current->get()->encodeTaking(&i420, w, h, static_cast<int64_t>(zvf_gettimems()));
}

// Handles the preprocessor's output. An outdated encoder is rebuilt first, so a size change
// reaches the encoder with the first picture of the new size. A pending snapshot takes this
// picture even when output is not ready. Only I420 is encoded, but once output is ready the host
// gets didProcessVideo for every frame.
void ZVCCaptureAndEnc::onProcessedFrame(const uint8_t* data, int width, int height, int format,
                                        int64_t time_ms) {
    if (encoder_outdated_)
        createEncoder();
    // The I420 size for these sides, for example 460800 bytes at 640x480, used for both the
    // snapshot and the encoder copy.
    size_t picture_size = static_cast<size_t>(width) * height * 3 / 2;
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex_);
        if (snapshot_pending_) {
            snapshot_pending_ = false;
            if (data && PlausibleSize(width, height))
                ZVCSnapShotCapture::instance()->addSnapShot(
                    snapshot_path_, data, static_cast<int>(picture_size), width, height, 100);
        }
    }
    ZVICaptureAndEncCallback* callback = m_captureAnEncCallback;
    if (!callback || !callback->isOutputReady())
        return;
    auto current = encoder();
    if (current && current->get() && data && format == kZVPixelI420 &&
        PlausibleSize(width, height)) {
        // The encoder takes the copy and hands back the buffer it held, so
        // the picture is copied once on its way.
        processed_i420_.assign(reinterpret_cast<const char*>(data), picture_size);
        current->get()->encodeTaking(&processed_i420_, width, height, time_ms);
    }
    callback->didProcessVideo(data, width, height);
}

// The outdated flag is cleared first, so a setEncodeSize that lands during this run sets it again
// rather than being lost. Hardware is tried when requested, and software otherwise or if hardware
// fails. If both fail, the old encoder stays and nothing retries until the flag is set again. The
// new encoder is published under encoder_mutex_ before the old one is stopped.
void ZVCCaptureAndEnc::createEncoder() {
    encoder_outdated_ = false;
    ZVSVideoEncoderParam param = encodeParam();
    std::shared_ptr<ZVCVideoEncoder> created;
    auto start = [this](int kind, const ZVSVideoEncoderParam& wanted) {
        auto holder = std::make_shared<ZVCVideoEncoder>(kind);
        ZVIVideoEncoder* video = holder->get();
        if (!video)
            return std::shared_ptr<ZVCVideoEncoder>();
        video->setListener(this);
        video->setID(getID());
        if (video->start(wanted) != 0) {
            video->setListener(nullptr);
            return std::shared_ptr<ZVCVideoEncoder>();
        }
        return holder;
    };
    if (param.hardware)
        created = start(ZVCVideoEncoder::kHardware, param);
    if (!created) {
        // Read again, so a change made during the hardware attempt reaches the software encoder.
        param = encodeParam();
        created = start(ZVCVideoEncoder::kSoftware, param);
    }
    if (!created)
        return;
    setStatus(ZV_STATUS_ENCODER_KIND, static_cast<int64_t>(2));
    char size_text[64];
    std::snprintf(size_text, sizeof(size_text), "%dx%d", param.width, param.height);
    setStatus(ZV_STATUS_ENCODE_SIZE, size_text);
    // Read again, so a setBitrate made since the copy is applied; a bitrate of zero is not sent.
    if (const int bitrate = encodeParam().bitrate; bitrate != 0)
        created->get()->setBitrate(bitrate);
    std::shared_ptr<ZVCVideoEncoder> previous;
    {
        std::lock_guard<std::mutex> lock(encoder_mutex_);
        previous = std::move(encoder_);
        encoder_ = created;
    }
    if (previous && previous->get())
        previous->get()->stop();
    ZVLOG(ZVLOG_DEBUG, "ZVCCaptureAndEnc: createEncoder done");
}

// When at least a second has passed since stats_time_ms_, stats_count_ takes the running total and
// the window restarts. Frames that carry an error code are counted but not passed to the host.
void ZVCCaptureAndEnc::onEncodeNAL(const ZVSNALPacket* frame, int code) {
    // As a function-level static, the first-frame message is logged once per process, not once per
    // object.
    static std::atomic<bool> first_logged{false};
    if (!first_logged.exchange(true))
        ZVLOG(ZVLOG_DEBUG, "ZVCCaptureAndEnc::onEncodeNAL first done");
    uint64_t now = zvf_gettimems();
    uint64_t last = stats_time_ms_;
    if (now >= last + 1000) {
        stats_count_ = stats_frames_.load();
        stats_time_ms_ = now;
    }
    ++stats_frames_;
    if (code != 0) {
        ZVLOG(ZVLOG_ERROR, "onEncodeNAL error width code %d", code);
        return;
    }
    if (ZVICaptureAndEncCallback* callback = m_captureAnEncCallback; callback && frame)
        callback->didEncVideo(frame);
}
