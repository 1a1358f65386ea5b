// The playing session behind ZVLivePlayer: one message loop on which every
// state change runs, one render-and-decode pipeline for the session's
// whole life and, per play, one stream downloader. Received packets go
// from the downloader to the pipeline; pictures and sound from the
// pipeline to the host; events are turned into the public ids and a status
// report goes out once a second.
//
// Threads: tasks and the status chain run on m_messageLoop. The packet
// listener runs on the downloader's receive thread, the pipeline callbacks
// on the pipeline's threads, onNotifyEvent on whichever thread raised the
// event; they read the flags (atomic) and the downloader, which the start
// task alone replaces (atomically).
#pragma once

#include "ZVCDataReport.h"
#include "ZVIRenderAndDecCallback.h"
#include "ZVLivePlayHost.h"
#include "basic/ZVCMessageLoopEx.h"
#include "network/ZVCStreamDownloader.h"
#include "network/ZVINotifyCallback.h"
#include "zv_win_types.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

class ZVLivePlayerCallback;
class ZVCRenderAndDec;

class ZVLivePlayerImpl : public ZVIRenderAndDecCallback,
                         public ZVINotifyCallback,
                         public ZVIStreamDownloadListener,
                         public std::enable_shared_from_this<ZVLivePlayerImpl> {
public:
    ZVLivePlayerImpl();
    ~ZVLivePlayerImpl() override;
    ZVLivePlayerImpl(const ZVLivePlayerImpl&) = delete;
    ZVLivePlayerImpl& operator=(const ZVLivePlayerImpl&) = delete;

    // Posts a stop, a start and one status chain; a null URL does nothing.
    void startPlay(const char* url, int playType);
    void stopPlay();
    void setCallback(ZVLivePlayerCallback* callback, void* userData);
    bool isPlaying() const { return m_isPlaying.load(); }

    void setRenderFrame(HWND window, RECT rect);
    void updateRenderFrame(HWND window, RECT rect);
    void closeRenderFrame();
    void setMute(bool mute);
    void setRenderMode(int mode);
    void setRotation(int rotation);
    void setRenderYMirror(bool mirror);
    void setOutputVideoFormat(int format);

    int speakerDeviceCount();
    std::string speakerDeviceName(int index);
    void selectSpeakerDevice(int index);
    unsigned speakerVolume();
    void setSpeakerVolume(unsigned volume);
    unsigned speakerVolumeIndication();

    // 0 queued, -3 the file exists, -4 not both begun and playing.
    int captureVideoSnapShot(const std::wstring& path);

    // ZVIRenderAndDecCallback
    bool onVideoData(const uint8_t* data, int length, int width, int height, int format) override;
    bool onAudioData(const uint8_t* data, int length, int sampleRate, int channels, int timeLow,
                     int timeHigh) override;
    bool onAudioPlayData(const uint8_t* data, int length, int sampleRate, int channels, int timeLow,
                         int timeHigh) override;
    // ZVINotifyCallback
    void onNotifyEvent(int eventId, const std::map<std::string, std::string>& params) override;
    void onUploadReady(bool ready) override;
    // ZVIStreamDownloadListener
    void onRecvAudioPacket(ZVSAudioPacketPtr packet) override;
    void onRecvVideoPacket(ZVSNALPacketPtr packet) override;
    void onStreamEnded() override;

    // For the tests: the pipeline, and a wait for every task posted before.
    std::shared_ptr<ZVCRenderAndDec> renderAndDec() const { return m_renderAndDec; }
    std::shared_ptr<ZVCStreamDownloader> downloader() const;
    void waitForLoop();

private:
    template <typename Task>
    void post(Task&& task, int64_t delayMs = 0);

    void startTask(const std::string& url, int playType);
    void stopTask();
    void updateID(const std::string& url);
    void statusTask();
    void notifyStatus();
    void notifyHost(int publicId, const ZVPlayParams& params);
    // Runs call(callback, userData) while the host takes pictures and sound;
    // true without a call once the play stopped, false without a callback.
    template <typename Call>
    bool callHost(Call&& call);
    void openHost(bool open);

    std::atomic<bool> m_isDestroying{false};
    std::atomic<ZVLivePlayerCallback*> m_callback{nullptr};
    std::atomic<void*> m_userData{nullptr};
    // Replaced by the start task only; read by component threads.
    std::shared_ptr<ZVCStreamDownloader> m_streamDownloader;
    std::shared_ptr<ZVCRenderAndDec> m_renderAndDec;
    std::unique_ptr<ZVCMessageLoopEx> m_messageLoop;
    std::atomic<bool> m_isPlaying{false};
    std::atomic<bool> m_isStreamBegun{false};
    // Pictures and sound reach the host from the pipeline's and the audio
    // engine's threads, each call under the shared side of this gate while
    // m_hostOpen is set. The stop task (and the destructor) clears it on the
    // exclusive side, which waits for the calls under way: once the play
    // reads as stopped, no such call runs or comes, and the host may free
    // its callback object.
    std::shared_mutex m_hostGate;
    bool m_hostOpen = false;
    std::shared_ptr<ZVCDataReport> m_dataReport;
};
