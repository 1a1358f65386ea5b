// The exported handle: checks that it holds a session and forwards. No
// exception leaves an exported method.
#include "ZVLivePusher.h"

#include "ZVLivePusherImpl.h"
#include "ZVLiveSessionEnd.h"
#include "camera/ZVCCameraCapturer.h"
#include "win_capture/ZVCScreenCapture.h"

#include <algorithm>
#include <cwchar>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Each default-constructed handle starts a session of its own; copies made later share it.
ZVLivePusher::ZVLivePusher() : m_impl(zvNewSessionForHandles<ZVLivePusherImpl>()) {}

// The copy refers to the very same session as the other handle, so both forward to one state and
// one callback.
ZVLivePusher::ZVLivePusher(const ZVLivePusher& other) : m_impl(other.m_impl) {}

// This handle lets go of the session it held and points at the other's. Self-assignment leaves it
// unchanged.
ZVLivePusher& ZVLivePusher::operator=(const ZVLivePusher& other) {
    m_impl = other.m_impl;
    return *this;
}

ZVLivePusher::~ZVLivePusher() = default;

// Every forwarding method below does nothing, or returns false, zero or a refusal, when the handle
// holds no session.
void ZVLivePusher::setCallback(ZVLivePusherCallback* callback, void* userData) {
    if (m_impl)
        m_impl->setCallback(callback, userData);
}

// Needs no session. The capturer's result is returned unchanged, and names are copied only when it
// is non-negative and the host passed an array with room. For example, with three cameras found
// and count 2, only names[0] and names[1] are written.
int ZVLivePusher::enumCameras(wchar_t** names, unsigned count) {
    std::vector<std::wstring> found;
    const int result = ZVCCameraCapturer::enumCameras(&found);
    if (result < 0 || names == nullptr || count == 0)
        return result;
    // The loop never writes past count entries, whatever the capturer found.
    const size_t copies = std::min(found.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < copies; ++i) {
        // A null entry skips that camera and leaves the other names at their own indices.
        if (names[i] == nullptr)
            continue;
        // The host's buffers hold kCameraNameChars each: longer names are
        // cut so that the terminator still fits.
        const size_t length = std::min(found[i].size(), size_t{kCameraNameChars - 1});
        std::copy_n(found[i].data(), length, names[i]);
        names[i][length] = L'\0';
    }
    return result;
}

// Needs no session. For example, a count of 0xFFFFFFFF becomes INT_MAX rather than turning
// negative when cast to int.
int ZVLivePusher::enumCaptureWindow(HWND* windows, unsigned count) {
    // The capture source counts in an int: more room than that is never
    // filled anyway.
    const int room =
        static_cast<int>(std::min(count, static_cast<unsigned>(std::numeric_limits<int>::max())));
    return ZVCScreenCapture::enumCaptureWindow(windows, room);
}

// false without a session; otherwise the session's own answer.
bool ZVLivePusher::startPush(const char* url) {
    return m_impl && m_impl->startPush(url);
}

void ZVLivePusher::stopPush() {
    if (m_impl)
        m_impl->stopPush();
}

// The rate goes through unchanged; any bounds are the session's to apply.
void ZVLivePusher::setVideoBitRate(unsigned long kbps) {
    if (m_impl)
        m_impl->setVideoBitRate(kbps);
}

void ZVLivePusher::setVideoBitRateMin(int kbps) {
    if (m_impl)
        m_impl->setVideoBitRateMin(kbps);
}

void ZVLivePusher::setVideoBitRateMax(int kbps) {
    if (m_impl)
        m_impl->setVideoBitRateMax(kbps);
}

void ZVLivePusher::setAutoAdjustStrategy(ZVEAutoAdjustStrategy strategy) {
    if (m_impl)
        m_impl->setAutoAdjustStrategy(strategy);
}

void ZVLivePusher::setVideoQualityParamPreset(ZVEVideoQualityParamPreset preset,
                                              ZVEVideoRatio ratio) {
    if (m_impl)
        m_impl->setVideoQualityParamPreset(preset, ratio);
}

void ZVLivePusher::setVideoResolution(ZVEVideoResolution resolution) {
    if (m_impl)
        m_impl->setVideoResolution(resolution);
}

void ZVLivePusher::setNearestIP(bool enable) {
    if (m_impl)
        m_impl->setNearestIP(enable);
}

// Camera preview by camera index; false without a session.
bool ZVLivePusher::startPreview(HWND window, RECT& rect, int cameraIndex) {
    return m_impl && m_impl->startCameraPreview(window, rect, cameraIndex);
}

// Preview from a chosen capture source and user-data format, false without a session.
bool ZVLivePusher::startPreview(ZVEVideoCaptureSrcType source, HWND window, RECT& rect,
                                ZVEVideoUserDataFormat format) {
    return m_impl && m_impl->startVideoPreview(source, window, rect, format);
}

void ZVLivePusher::updatePreview(HWND window, RECT& rect) {
    if (m_impl)
        m_impl->updateVideoPreview(window, rect);
}

void ZVLivePusher::stopPreview() {
    if (m_impl)
        m_impl->stopVideoPreview();
}

void ZVLivePusher::switchCamera(int index) {
    if (m_impl)
        m_impl->switchCamera(index);
}

void ZVLivePusher::setScreenCaptureParam(HWND window, RECT& rect, bool captureFromScreen,
                                         bool followCaptureSize) {
    if (m_impl)
        m_impl->setScreenCaptureParam(window, rect, captureFromScreen, followCaptureSize);
}

void ZVLivePusher::setMute(bool mute) {
    if (m_impl)
        m_impl->setMute(mute);
}

void ZVLivePusher::enableMic(bool enable) {
    if (m_impl)
        m_impl->enableMic(enable);
}

void ZVLivePusher::startAudioCapture(ZVEAudioCaptureSrcType source) {
    if (m_impl)
        m_impl->startAudioCapture(source);
}

void ZVLivePusher::stopAudioCapture() {
    if (m_impl)
        m_impl->stopAudioCapture();
}

// A handle without a session reports no devices.
int ZVLivePusher::micDeviceCount() const {
    return m_impl ? m_impl->micDeviceCount() : 0;
}

// The session fills the host's buffer; false without a session or when the session declines.
bool ZVLivePusher::micDeviceName(unsigned index, char* name) {
    return m_impl && m_impl->micDeviceName(index, name);
}

void ZVLivePusher::selectMicDevice(unsigned index) {
    if (m_impl)
        m_impl->selectMicDevice(index);
}

unsigned ZVLivePusher::micVolume() {
    return m_impl ? m_impl->micVolume() : 0;
}

unsigned ZVLivePusher::micVolumeIndication() {
    return m_impl ? m_impl->micVolumeIndication() : 0;
}

void ZVLivePusher::setMicVolume(unsigned volume) {
    if (m_impl)
        m_impl->setMicVolume(volume);
}

void ZVLivePusher::openMicTest() {
    if (m_impl)
        m_impl->openMicTest();
}

void ZVLivePusher::closeMicTest() {
    if (m_impl)
        m_impl->closeMicTest();
}

void ZVLivePusher::openSystemVoiceInput(const char* playerPath) {
    if (m_impl)
        m_impl->openSystemVoiceInput(playerPath);
}

void ZVLivePusher::closeSystemVoiceInput() {
    if (m_impl)
        m_impl->closeSystemVoiceInput();
}

void ZVLivePusher::setSystemVoiceInputVolume(int volume) {
    if (m_impl)
        m_impl->setSystemVoiceInputVolume(volume);
}

// A null path is refused here, before the session sees it, with the same code as a missing
// session. The 64-bit duration reaches the session unclipped.
int ZVLivePusher::startLocalRecord(const char* path, uint64_t durationSeconds) {
    if (!m_impl || path == nullptr)
        return ZVE_PUSH_REFUSED;
    return m_impl->startLocalRecord(path, durationSeconds);
}

// Refused without a session; otherwise the session's own code.
int ZVLivePusher::stopLocalRecord() {
    return m_impl ? m_impl->stopLocalRecord() : ZVE_PUSH_REFUSED;
}

// A null path is checked before the session, so it yields ZVE_PUSH_SNAPSHOT_NULL_PATH even on a
// handle without a session.
int ZVLivePusher::captureVideoSnapShot(const wchar_t* path, unsigned length) {
    if (path == nullptr)
        return ZVE_PUSH_SNAPSHOT_NULL_PATH;
    if (!m_impl)
        return ZVE_PUSH_REFUSED;
    // The path ends at its terminator when that comes before length.
    return m_impl->captureVideoSnapShot(std::wstring(path, wcsnlen(path, length)));
}

// The capture resolution is forwarded as given; the encode resolution is a separate setting.
void ZVLivePusher::setCaptureVideoResolution(ZVEVideoResolution resolution) {
    if (m_impl)
        m_impl->setCaptureVideoResolution(resolution);
}

void ZVLivePusher::setVideoFPS(unsigned long fps) {
    if (m_impl)
        m_impl->setVideoFPS(fps);
}

void ZVLivePusher::setRenderMode(ZVERenderMode mode) {
    if (m_impl)
        m_impl->setRenderMode(mode);
}

void ZVLivePusher::setRotation(ZVEVideoRotation rotation) {
    if (m_impl)
        m_impl->setRotation(rotation);
}

void ZVLivePusher::setRenderYMirror(bool mirror) {
    if (m_impl)
        m_impl->setRenderYMirror(mirror);
}

void ZVLivePusher::setOutputYMirror(bool mirror) {
    if (m_impl)
        m_impl->setOutputYMirror(mirror);
}

void ZVLivePusher::setBeautyStyle(ZVEBeautyStyle style, int beautyLevel, int whitenessLevel) {
    if (m_impl)
        m_impl->setBeautyStyle(style, beautyLevel, whitenessLevel);
}

// Pausing only forwards the flag; what the push sends meanwhile is the session's choice.
void ZVLivePusher::setPauseVideo(bool pause) {
    if (m_impl)
        m_impl->setPauseVideo(pause);
}
