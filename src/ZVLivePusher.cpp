// The exported handle: checks that it holds a session and forwards. No
// exception leaves an exported method.
#include "ZVLivePusher.h"

#include "ZVLivePusherImpl.h"
#include "camera/ZVCCameraCapturer.h"
#include "win_capture/ZVCScreenCapture.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

ZVLivePusher::ZVLivePusher() : m_impl(std::make_shared<ZVLivePusherImpl>()) {}

ZVLivePusher::ZVLivePusher(const ZVLivePusher& other) : m_impl(other.m_impl) {}

ZVLivePusher& ZVLivePusher::operator=(const ZVLivePusher& other) {
    m_impl = other.m_impl;
    return *this;
}

ZVLivePusher::~ZVLivePusher() = default;

void ZVLivePusher::setCallback(ZVLivePusherCallback* callback, void* userData) {
    if (m_impl)
        m_impl->setCallback(callback, userData);
}

int ZVLivePusher::enumCameras(wchar_t** names, unsigned count) {
    std::vector<std::wstring> found;
    const int result = ZVCCameraCapturer::enumCameras(&found);
    if (result < 0 || names == nullptr || count == 0)
        return result;
    const size_t copies = std::min(found.size(), static_cast<size_t>(count));
    for (size_t i = 0; i < copies; ++i) {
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

int ZVLivePusher::enumCaptureWindow(HWND* windows, unsigned count) {
    // The capture source counts in an int: more room than that is never
    // filled anyway.
    const int room =
        static_cast<int>(std::min(count, static_cast<unsigned>(std::numeric_limits<int>::max())));
    return ZVCScreenCapture::enumCaptureWindow(windows, room);
}

bool ZVLivePusher::startPush(const char* url) {
    return m_impl && m_impl->startPush(url);
}

void ZVLivePusher::stopPush() {
    if (m_impl)
        m_impl->stopPush();
}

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
