// The push session's media controls: preview and picture settings, sound
// capture, the microphone and system voice, local recording and snapshots.
// Each is a task on the session loop, except the device queries and the
// checks that decide an immediate result, which run on the caller's thread.
#include "ZVLivePusherImpl.h"

#include "ZVLivePusher.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "audio/ZVAudioEngine/core/ZVCAudioConfig.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// Every audio capture starts in this fixed format of 48,000 Hz, one channel and 16-bit samples.
// The host picks only the source.
constexpr int kAudioSampleRate = 48000;
constexpr int kAudioChannels = 1;
constexpr int kAudioBits = 16;
// setVideoFPS clamps to this value: a request for 30 becomes 25, while 0 is passed on unchanged as
// 0.
constexpr unsigned long kMaxVideoFps = 25;
// setMicVolume clamps to this value, so 70000 becomes 65535.
constexpr unsigned kMaxMicVolume = 65535;
// setSystemVoiceInputVolume refuses anything above this value rather than clamping it: 101 is
// dropped without a task being posted, and 100 passes.
constexpr unsigned kMaxSystemVoiceVolume = 100;
// The host's buffer for a microphone name, terminator included.
constexpr size_t kMicNameBytes = 512;

const char* yesNo(bool value) {
    return value ? "true" : "false";
}

}  // namespace

// ---- preview and picture settings ----

bool ZVLivePusherImpl::startVideoPreview(int source, HWND window, RECT rect, int dataFormat) {
    // The stop clears the capture flag at once and queues its stop task ahead of the start task
    // below. A second start therefore first tears down whatever preview is running.
    stopVideoPreview();
    // This is set on the caller's thread, undoing the false that stopVideoPreview just stored, so
    // the capture object counts as capturing before the start task has run.
    m_captureAndEnc->setCapturing(true);
    post([source, window, rect, dataFormat](ZVLivePusherImpl& self) {
        self.startPreviewTask(source, window, rect, dataFormat);
    });
    // The result is always true. A camera that fails to open is reported later, on the loop, not
    // here.
    return true;
}

bool ZVLivePusherImpl::startCameraPreview(HWND window, RECT rect, int cameraIndex) {
    // The camera switch is queued before the preview's stop and start tasks, so the chosen index
    // is in place when the camera preview opens. The data format is 0 for a camera.
    switchCamera(cameraIndex);
    return startVideoPreview(kZVCaptureSrcCamera, window, rect, 0);
}

void ZVLivePusherImpl::startPreviewTask(int source, HWND window, RECT rect, int dataFormat) {
    ZVLOG(ZVLOG_DEBUG,
          "m_isCapturing: %s, rendHwnd: 0x%08llX, rect(%ld, %ld, %ld, %ld), srcType: %d, "
          "dataFormat: %d.",
          yesNo(m_isCapturing.load()), static_cast<unsigned long long>(window),
          static_cast<long>(rect.left), static_cast<long>(rect.top), static_cast<long>(rect.right),
          static_cast<long>(rect.bottom), source, dataFormat);
    // Once the session is being destroyed, the queued start does nothing and m_isCapturing keeps
    // the false stored by the stop task queued just before it.
    if (m_isDestroying.load())
        return;
    // The flag is raised before the capture object starts, so that a camera failing to open can
    // lower it again. The pure-audio decision below reads the flag after that.
    m_isCapturing.store(true);
    m_previewSource = source;
    // The session registers itself so that the capture object's pictures, sound and device events
    // reach it while the preview runs.
    m_captureAndEnc->setCallBack(this);
    m_captureAndEnc->startVideoPreview(source, window, rect, dataFormat);
    // A camera or host picture is encoded at the configured size; the
    // screen's own size wins while it decides.
    if (source != kZVCaptureSrcScreen) {
        const ZVSVideoSize size = zvVideoResolutionSize(m_configParam._videoResolution);
        m_captureAndEnc->setEncodeSize(size.width, size.height, true);
    }
    // A camera that failed to open (-1301, -1308) has cleared the flag by
    // now: the push keeps to its sound.
    if (m_streamUploader)
        m_streamUploader->setPureAudioMode(!m_isCapturing.load());
}

// The capturing flag drops immediately on the caller's thread, while the preview itself is stopped
// later by the queued task.
void ZVLivePusherImpl::stopVideoPreview() {
    m_captureAndEnc->setCapturing(false);
    post([](ZVLivePusherImpl& self) { self.stopPreviewTask(); });
}

void ZVLivePusherImpl::stopPreviewTask() {
    ZVLOG(ZVLOG_DEBUG, "m_isPushing: %s", yesNo(m_isPushing.load()));
    // m_isCapturing is cleared here too, because the start task may have set it after the
    // caller-side clear. stopRecordTask and captureVideoSnapShot read this flag.
    m_isCapturing.store(false);
    m_previewSource = kZVCaptureSrcNone;
    m_captureAndEnc->stopVideoPreview();
    // A push without a preview goes on with its sound alone.
    if (m_streamUploader)
        m_streamUploader->setPureAudioMode(true);
}

// No state check is made here: the move is forwarded even when no preview runs, and m_isCapturing
// is only logged.
void ZVLivePusherImpl::updateVideoPreview(HWND window, RECT rect) {
    post([window, rect](ZVLivePusherImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "m_isCapturing: %s, rendHwnd: 0x%08llX, rect(%ld, %ld, %ld, %ld)",
              yesNo(self.m_isCapturing.load()), static_cast<unsigned long long>(window),
              static_cast<long>(rect.left), static_cast<long>(rect.top),
              static_cast<long>(rect.right), static_cast<long>(rect.bottom));
        self.m_captureAndEnc->updateVideoPreview(window, rect);
    });
}

void ZVLivePusherImpl::switchCamera(int index) {
    post([index](ZVLivePusherImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "m_isPushing: %s, cameraIndex: %d", yesNo(self.m_isPushing.load()),
              index);
        self.m_captureAndEnc->switchCamera(index);
    });
}

void ZVLivePusherImpl::setScreenCaptureParam(HWND window, RECT rect, bool captureFromScreen,
                                             bool followCaptureSize) {
    post([window, rect, captureFromScreen, followCaptureSize](ZVLivePusherImpl& self) {
        self.m_captureAndEnc->setScreenCaptureParam(window, rect, captureFromScreen,
                                                    followCaptureSize);
    });
}

void ZVLivePusherImpl::setRenderMode(int mode) {
    post([mode](ZVLivePusherImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "m_captureAndEnc, %p, mode: %d",
              static_cast<void*>(self.m_captureAndEnc.get()), mode);
        self.m_captureAndEnc->setRenderMode(mode);
    });
}

void ZVLivePusherImpl::setRotation(int rotation) {
    post([rotation](ZVLivePusherImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "m_captureAndEnc, %p, rotation: %d",
              static_cast<void*>(self.m_captureAndEnc.get()), rotation);
        self.m_captureAndEnc->setRotation(rotation);
    });
}

void ZVLivePusherImpl::setRenderYMirror(bool mirror) {
    post([mirror](ZVLivePusherImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "mirror: %s", yesNo(mirror));
        self.m_captureAndEnc->setRenderYMirror(mirror);
    });
}

void ZVLivePusherImpl::setOutputYMirror(bool mirror) {
    post([mirror](ZVLivePusherImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "mirror: %s", yesNo(mirror));
        self.m_captureAndEnc->setOutputYMirror(mirror);
    });
}

void ZVLivePusherImpl::setBeautyStyle(int style, int beautyLevel, int whitenessLevel) {
    post([style, beautyLevel, whitenessLevel](ZVLivePusherImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "BeautyStyle: %d, BeautyLevel: %d, WhitenessLevel: %d", style,
              beautyLevel, whitenessLevel);
        self.m_captureAndEnc->setBeautyStyle(style, beautyLevel, whitenessLevel);
    });
}

void ZVLivePusherImpl::setCaptureVideoResolution(int resolution) {
    post([resolution](ZVLivePusherImpl& self) {
        const ZVSVideoSize size = zvVideoResolutionSize(resolution);
        self.m_captureAndEnc->setCaptureVideoResolution(size.width, size.height);
        ZVLOG(ZVLOG_DEBUG, "resolution: %d, cWidth:%ld, cHeight:%ld", resolution,
              static_cast<long>(size.width), static_cast<long>(size.height));
    });
}

void ZVLivePusherImpl::setVideoFPS(unsigned long fps) {
    // The clamp happens on the caller's thread, so the log shows both the requested and the
    // applied rate. For example, an input of 60 gives an actual rate of 25.
    const unsigned long actual = fps > kMaxVideoFps ? kMaxVideoFps : fps;
    ZVLOG(ZVLOG_DEBUG, "Input fps: %lu, actualFps: %lu", fps, actual);
    // The configuration and the capture object's sources are the loop's.
    post([actual](ZVLivePusherImpl& self) {
        // The configuration keeps the clamped rate alongside the capture object, so later
        // configuration work sees the same value.
        self.m_configParam._videoFps = static_cast<int32_t>(actual);
        self.m_captureAndEnc->setVideoFPS(static_cast<int>(actual));
    });
}

void ZVLivePusherImpl::setPauseVideo(bool pause) {
    post([pause](ZVLivePusherImpl& self) { self.m_captureAndEnc->setVideoPaused(pause); });
}

// ---- sound ----

void ZVLivePusherImpl::startAudioCapture(int source) {
    // Restarting is done as stop then start: the stop task is queued first, so an earlier capture
    // is closed before the new source opens.
    stopAudioCapture();
    post([source](ZVLivePusherImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "srcType: %d, sampleRate: %d, channel: %d, bits: %d", source,
              kAudioSampleRate, kAudioChannels, kAudioBits);
        // A capture start that is still queued when destruction begins is dropped.
        if (self.m_isDestroying.load())
            return;
        self.m_captureAndEnc->setCallBack(&self);
        self.m_captureAndEnc->startAudioCapture(source, kAudioSampleRate, kAudioChannels,
                                                kAudioBits);
    });
}

void ZVLivePusherImpl::stopAudioCapture() {
    post([](ZVLivePusherImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "%s", "Stop audio capture");
        self.m_captureAndEnc->stopAudioCapture();
    });
}

// The loop only orders this call among the other tasks. The setting goes to the audio engine
// instance from GetInstance, not to this session's capture object.
void ZVLivePusherImpl::setMute(bool mute) {
    post([mute](ZVLivePusherImpl&) {
        ZVLOG(ZVLOG_DEBUG, "mute: %s", yesNo(mute));
        ZVCQuorAudioEngine::GetInstance()->SetMute(mute);
    });
}

void ZVLivePusherImpl::enableMic(bool enable) {
    post([enable](ZVLivePusherImpl&) {
        ZVLOG(ZVLOG_DEBUG, "enableMic:: bEnable: %u", static_cast<unsigned>(enable));
        ZVCQuorAudioEngine::GetInstance()->EnableMic(enable);
    });
}

// The microphone test runs through the capture object's audio configuration, not through the
// engine instance used for mute and volume.
void ZVLivePusherImpl::openMicTest() {
    post([](ZVLivePusherImpl& self) { self.m_captureAndEnc->audioConfig()->startMicTest(); });
}

void ZVLivePusherImpl::closeMicTest() {
    post([](ZVLivePusherImpl& self) { self.m_captureAndEnc->audioConfig()->stopMicTest(); });
}

// Device queries run on the caller's thread and return the engine's answer directly, without
// queueing.
int ZVLivePusherImpl::micDeviceCount() {
    const int count = ZVCQuorAudioEngine::GetInstance()->MicDeviceCount();
    ZVLOG(ZVLOG_DEBUG, "Mic device count: %d", count);
    return count;
}

// With a null buffer the method returns false before the device is looked up.
bool ZVLivePusherImpl::micDeviceName(unsigned index, char* name) {
    if (name == nullptr)
        return false;
    const std::string found = m_captureAndEnc->micDeviceName(static_cast<int>(index));
    ZVLOG(ZVLOG_DEBUG, "Mic device name: %s", found.c_str());
    // An empty name, or one that would not fit with its terminator, returns false and leaves the
    // buffer untouched. A 511-byte name plus its terminator fills all 512 bytes; a 512-byte name
    // is refused.
    if (found.empty() || found.size() >= kMicNameBytes)
        return false;
    // The copy is size plus one bytes, so the terminator is copied as well.
    std::memcpy(name, found.c_str(), found.size() + 1);
    return true;
}

// Selection is immediate on the caller's thread, unlike the queued mute and mic switches.
void ZVLivePusherImpl::selectMicDevice(unsigned index) {
    ZVLOG(ZVLOG_DEBUG, "index: %d", static_cast<int>(index));
    ZVCQuorAudioEngine::GetInstance()->SelectMicDevice(static_cast<int>(index));
}

unsigned ZVLivePusherImpl::micVolume() {
    const int volume = ZVCQuorAudioEngine::GetInstance()->MicVolume();
    ZVLOG(ZVLOG_DEBUG, "Mic device volume: %u", static_cast<unsigned>(volume));
    return static_cast<unsigned>(volume);
}

void ZVLivePusherImpl::setMicVolume(unsigned volume) {
    ZVLOG(ZVLOG_DEBUG, "volume: %u", volume);
    const unsigned applied = volume > kMaxMicVolume ? kMaxMicVolume : volume;
    ZVCQuorAudioEngine::GetInstance()->SetMicVolume(static_cast<int>(applied));
}

unsigned ZVLivePusherImpl::micVolumeIndication() {
    return static_cast<unsigned>(ZVCQuorAudioEngine::GetInstance()->MicVolumeIndication());
}

void ZVLivePusherImpl::openSystemVoiceInput(const char* playerPath) {
    // A null path becomes an empty string. The copy is captured by the task, so the caller's
    // buffer need not outlive it.
    std::string player = playerPath != nullptr ? playerPath : "";
    post([player](ZVLivePusherImpl&) {
        // The system voice always opens with repeat set to 1 and an empty file path; only the
        // player path comes from the host.
        constexpr uint8_t kRepeat = 1;
        ZVLOG(ZVLOG_DEBUG, "openSystemVoiceInput::szPlayerPath:%s, szFilePath:%s, bRepeat:%d",
              player.c_str(), "", kRepeat);
        ZVCQuorAudioEngine::GetInstance()->OpenSystemVoiceInput(player.c_str(), "", kRepeat);
    });
}

void ZVLivePusherImpl::closeSystemVoiceInput() {
    post([](ZVLivePusherImpl&) {
        ZVLOG(ZVLOG_DEBUG, "%s", "closeSystemVoiceInput:: do");
        ZVCQuorAudioEngine::GetInstance()->CloseSystemVoiceInput();
    });
}

// The cast turns -1 into a large unsigned value above 100, so negative volumes are refused here
// without a task being posted.
void ZVLivePusherImpl::setSystemVoiceInputVolume(int volume) {
    // Compared unsigned: a negative volume is out of range too.
    if (static_cast<unsigned>(volume) > kMaxSystemVoiceVolume)
        return;
    post([volume](ZVLivePusherImpl&) {
        ZVLOG(ZVLOG_DEBUG, "setSystemVoiceInputVolume:: value: %u", static_cast<unsigned>(volume));
        ZVCQuorAudioEngine::GetInstance()->SetSystemVoiceVolume(volume);
    });
}

// ---- local recording and snapshots ----

int ZVLivePusherImpl::startLocalRecord(const char* path, uint64_t durationSeconds) {
    // Only a null path and an already running recording are refused synchronously. A path that
    // cannot be opened is reported later as event -1310.
    if (path == nullptr)
        return ZVE_PUSH_REFUSED;
    // The flag is read on the caller's thread, while recordTask sets it on the loop only after the
    // file has opened.
    if (m_isRecording.load())
        return ZVE_PUSH_ALREADY_RECORDING;
    // The path is copied, so the caller's buffer may be freed as soon as this returns.
    std::string copy(path);
    post([copy, durationSeconds](ZVLivePusherImpl& self) {
        self.recordTask(copy, durationSeconds);
    });
    return ZVE_PUSH_QUEUED;
}

void ZVLivePusherImpl::recordTask(const std::string& path, uint64_t durationSeconds) {
    ZVLOG(ZVLOG_DEBUG, "path: %s, duration: %llu", path.c_str(),
          static_cast<unsigned long long>(durationSeconds));
    if (m_isDestroying.load())
        return;
    // The file first: a recording that has no file does not run, and the
    // host may start another.
    m_muxer->setMaxDuration(zvRecordDurationLimit(durationSeconds));
    // Only a return of 1 counts as success. On failure m_isRecording stays false, so
    // startLocalRecord may be called again.
    if (m_muxer->start(path.c_str()) != 1) {
        notifyRecordFailure(ZVE_PUSH_ERR_RECORD_OPEN_FAIL, "local record open failed", path);
        return;
    }
    // Without a push nothing encodes yet: the recording starts the encoder.
    if (!m_isPushing.load()) {
        m_captureAndEnc->setCallBack(this);
        m_captureAndEnc->startEncode();
        m_isEncodingForRecord.store(true);
    }
    m_isRecording.store(true);
}

int ZVLivePusherImpl::stopLocalRecord() {
    // The stop is always queued and always answered 0, even when no recording runs.
    post([](ZVLivePusherImpl& self) { self.stopRecordTask(); });
    return ZVE_PUSH_QUEUED;
}

void ZVLivePusherImpl::stopRecordTask() {
    // While a push runs, the encoder belongs to the push and keeps going. Only the recording's own
    // encoder is stopped here.
    if (!m_isPushing.load()) {
        // A preview that goes on keeps showing the host its pictures.
        if (!m_isCapturing.load())
            m_captureAndEnc->setCallBack(nullptr);
        m_captureAndEnc->stopEncode();
        m_isEncodingForRecord.store(false);
    }
    m_isRecording.store(false);
    // The muxer's encoder is closed last, after the recording flag has dropped.
    m_muxer->encoder().close();
}

int ZVLivePusherImpl::captureVideoSnapShot(const std::wstring& path) {
    struct stat existing;
    // The path is converted to UTF-8 and checked with stat. Any existing entry, including a
    // directory, refuses the snapshot before any state is checked.
    if (::stat(zvf_wstring_to_utf8(path).c_str(), &existing) == 0)
        return ZVE_PUSH_SNAPSHOT_FILE_EXISTS;
    // Both flags are read on the caller's thread: a preview without a push, or a push without a
    // preview, gives -4.
    if (!m_isPushing.load() || !m_isCapturing.load())
        return ZVE_PUSH_SNAPSHOT_NOT_LIVE;
    // The wide path is copied into the task, so the caller's buffer need not outlive the call.
    post([path](ZVLivePusherImpl& self) { self.m_captureAndEnc->captureVideoSnapShot(path); });
    return ZVE_PUSH_QUEUED;
}
