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
//
// Lifetime: the pipeline holds the session for the length of each of its
// callbacks, so the last reference may go on any of the session's threads.
// The session therefore ends when its last handle goes (close), not when
// its memory does: close shuts the host's door, waiting for the calls under
// way, and then stops and releases every component. What is left for the
// destructor joins no thread.
#pragma once

#include "ZVCDataReport.h"
#include "ZVIRenderAndDecCallback.h"
#include "ZVLiveHostGate.h"
#include "ZVLivePlayHost.h"
#include "basic/ZVCMessageLoopEx.h"
#include "network/ZVCStreamDownloader.h"
#include "network/ZVINotifyCallback.h"
#include "zv_win_types.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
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

    // Ends the session, once its last handle went: from now on no host
    // callback comes, and none of another thread is still running when this
    // returns. Called from inside a host callback, the rest of the ending
    // (which joins the session's threads, maybe this one) goes on on a
    // thread of its own once that callback returned.
    void close();

    // Posts a stop, a start and one status chain; a null URL does nothing.
    void startPlay(const char* url, int playType);
    void stopPlay();
    // Returns once no call into the previous callback runs (the calling
    // thread's own aside).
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

    // Stops the play and releases the loop and the components (once).
    void release();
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

    // Every call into the host passes here: events whenever there is a
    // callback, pictures and sound from the pipeline's and the audio
    // engine's threads only while a play runs. The stop task closes it to
    // pictures and sound, close shuts it; both wait for the calls under way,
    // so that once the play reads as stopped, or the last handle is gone,
    // the host may free its callback object.
    ZVCHostGate<ZVLivePlayerCallback> m_host;
    std::atomic<bool> m_isDestroying{false};
    std::atomic<bool> m_released{false};
    // Replaced by the start task only; read by component threads.
    std::shared_ptr<ZVCStreamDownloader> m_streamDownloader;
    std::shared_ptr<ZVCRenderAndDec> m_renderAndDec;
    std::unique_ptr<ZVCMessageLoopEx> m_messageLoop;
    std::atomic<bool> m_isPlaying{false};
    std::atomic<bool> m_isStreamBegun{false};
    std::shared_ptr<ZVCDataReport> m_dataReport;
};
