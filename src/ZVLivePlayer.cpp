// The exported play handle: checks that it holds a session and forwards. No
// exception leaves an exported method.
#include "ZVLivePlayer.h"

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "ZVLivePlayerImpl.h"
#include "ZVLiveSessionEnd.h"

// Each exported method checks m_impl, so a handle without a session does nothing and returns
// false, zero or ZVE_PLAY_REFUSED.
ZVLivePlayer::ZVLivePlayer() : m_impl(zvNewSessionForHandles<ZVLivePlayerImpl>()) {}

// Copies and assignments share the one session the source holds; none of them makes a new one.
ZVLivePlayer::ZVLivePlayer(const ZVLivePlayer& other) : m_impl(other.m_impl) {}

ZVLivePlayer& ZVLivePlayer::operator=(const ZVLivePlayer& other) {
    m_impl = other.m_impl;
    return *this;
}

ZVLivePlayer::~ZVLivePlayer() = default;

void ZVLivePlayer::setCallback(ZVLivePlayerCallback* callback, void* userData) {
    if (m_impl)
        m_impl->setCallback(callback, userData);
}

void ZVLivePlayer::startPlay(const char* url, ZVEPlayType type) {
    if (m_impl)
        m_impl->startPlay(url, type);
}

void ZVLivePlayer::stopPlay() {
    if (m_impl)
        m_impl->stopPlay();
}

bool ZVLivePlayer::isPlaying() {
    return m_impl && m_impl->isPlaying();
}

void ZVLivePlayer::pause() {}

void ZVLivePlayer::resume() {}

void ZVLivePlayer::setRenderFrame(HWND window, RECT& rect) {
    if (m_impl)
        m_impl->setRenderFrame(window, rect);
}

void ZVLivePlayer::updateRenderFrame(HWND window, RECT& rect) {
    if (m_impl)
        m_impl->updateRenderFrame(window, rect);
}

void ZVLivePlayer::closeRenderFrame() {
    if (m_impl)
        m_impl->closeRenderFrame();
}

void ZVLivePlayer::setMute(bool mute) {
    if (m_impl)
        m_impl->setMute(mute);
}

void ZVLivePlayer::setRenderMode(ZVERenderMode mode) {
    if (m_impl)
        m_impl->setRenderMode(mode);
}

void ZVLivePlayer::setRotation(ZVEVideoRotation rotation) {
    if (m_impl)
        m_impl->setRotation(rotation);
}

void ZVLivePlayer::setRenderYMirror(bool mirror) {
    if (m_impl)
        m_impl->setRenderYMirror(mirror);
}

void ZVLivePlayer::setOutputVideoFormat(ZVEOutputVideoFormat format) {
    if (m_impl)
        m_impl->setOutputVideoFormat(format);
}

int ZVLivePlayer::speakerDeviceCount() const {
    return m_impl ? m_impl->speakerDeviceCount() : 0;
}

// The name goes out only when it and its terminator fit in kDeviceNameBytes: a name of exactly
// kDeviceNameBytes characters is refused, as is an empty one, and name is then left as it was.
bool ZVLivePlayer::speakerDeviceName(unsigned index, char* name) {
    if (!m_impl || name == nullptr)
        return false;
    // The session's answer is empty when it has no pipeline, which gives false below.
    const std::string found = m_impl->speakerDeviceName(static_cast<int>(index));
    if (found.empty() || found.size() >= kDeviceNameBytes)
        return false;
    // Copies size plus one bytes so the terminator comes along.
    std::memcpy(name, found.c_str(), found.size() + 1);
    return true;
}

void ZVLivePlayer::selectSpeakerDevice(unsigned index) {
    if (m_impl)
        m_impl->selectSpeakerDevice(static_cast<int>(index));
}

unsigned ZVLivePlayer::speakerVolume() {
    return m_impl ? m_impl->speakerVolume() : 0;
}

unsigned ZVLivePlayer::speakerVolumeIndication() {
    return m_impl ? m_impl->speakerVolumeIndication() : 0;
}

void ZVLivePlayer::setSpeakerVolume(unsigned volume) {
    if (m_impl)
        m_impl->setSpeakerVolume(volume);
}

// The null-path check comes before the session check, so a null path gives
// ZVE_PLAY_SNAPSHOT_NULL_PATH even on a handle without a session.
int ZVLivePlayer::captureVideoSnapShot(const wchar_t* path, unsigned length) {
    if (path == nullptr)
        return ZVE_PLAY_SNAPSHOT_NULL_PATH;
    if (!m_impl)
        return ZVE_PLAY_REFUSED;
    // The path is the first `length` characters, shorter when it ends sooner.
    const std::wstring text(path, wcsnlen(path, length));
    // The session answers that the file exists, that no stream is playing, or that the capture is
    // queued.
    return m_impl->captureVideoSnapShot(text);
}
