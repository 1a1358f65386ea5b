// The publishing session behind ZVLivePusher: one message loop on which
// every state change runs, one capture-and-encode object and one local
// recorder for the session's life, and per push one stream uploader and one
// quality controller. Components report back through
// ZVICaptureAndEncCallback, ZVINotifyCallback and ZVIQoSCallback; the
// session turns their events into the public ids and hands them, the
// pictures, the recorded sound and a status report once a second, to the
// host.
//
// Threads: tasks and the status chain run on m_messageLoop. onNotifyEvent,
// the media callbacks and the quality callbacks run on whichever thread
// raised them and only read the uploader and controller, which the loop
// replaces inside the start task alone; changes they cause are posted to
// the loop. The device queries and the checks of startLocalRecord and
// captureVideoSnapShot run on the caller's thread and read flags only.
//
// Lifetime: the session ends when its last handle goes (close), on the
// host's thread, or beside it when that thread is inside a host callback.
#pragma once

#include "ZVCCaptureAndEnc.h"
#include "ZVCDataReport.h"
#include "ZVICaptureAndEncCallback.h"
#include "ZVLiveHostGate.h"
#include "ZVLivePushConfig.h"
#include "ZVLivePushHost.h"
#include "basic/ZVCMessageLoopEx.h"
#include "network/ZVCStreamUploader.h"
#include "network/ZVINotifyCallback.h"
#include "qos/ZVCQoS.h"
#include "qos/ZVIQoSCallback.h"
#include "recorder/ZVCMuxer.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>

class ZVLivePusherCallback;

class ZVLivePusherImpl : public ZVICaptureAndEncCallback,
                         public ZVINotifyCallback,
                         public ZVIQoSCallback,
                         public std::enable_shared_from_this<ZVLivePusherImpl> {
public:
    ZVLivePusherImpl();
    ~ZVLivePusherImpl() override;
    ZVLivePusherImpl(const ZVLivePusherImpl&) = delete;
    ZVLivePusherImpl& operator=(const ZVLivePusherImpl&) = delete;

    // Ends the session, once its last handle went: from now on no host
    // callback comes, and none of another thread is still running when this
    // returns. Called from inside a host callback, the rest of the ending
    // (which joins the session's threads, maybe this one) goes on on a
    // thread of its own once that callback returned.
    void close();

    // Posts a stop, a start and one status chain; false only for a null URL.
    bool startPush(const char* url);
    void stopPush();
    void setCallback(ZVLivePusherCallback* callback, void* userData);

    void setVideoBitRate(unsigned long kbps);
    void setVideoBitRateMin(int kbps);
    void setVideoBitRateMax(int kbps);
    void setVideoBitRateFix(int kbps);
    void setAutoAdjustStrategy(int strategy);
    void setVideoResolution(int resolution);
    void setVideoQualityParamPreset(int preset, int ratio);
    void setNearestIP(bool enable);

    // Preview and picture settings (posted unless said otherwise).
    bool startVideoPreview(int source, HWND window, RECT rect, int dataFormat);
    bool startCameraPreview(HWND window, RECT rect, int cameraIndex);
    void updateVideoPreview(HWND window, RECT rect);
    void stopVideoPreview();
    void switchCamera(int index);
    void setScreenCaptureParam(HWND window, RECT rect, bool captureFromScreen,
                               bool followCaptureSize);
    void setRenderMode(int mode);
    void setRotation(int rotation);
    void setRenderYMirror(bool mirror);
    void setOutputYMirror(bool mirror);
    void setBeautyStyle(int style, int beautyLevel, int whitenessLevel);
    void setCaptureVideoResolution(int resolution);
    // On the caller's thread; at most 25.
    void setVideoFPS(unsigned long fps);
    void setPauseVideo(bool pause);

    // Sound. The device queries run on the caller's thread.
    void startAudioCapture(int source);
    void stopAudioCapture();
    void setMute(bool mute);
    void enableMic(bool enable);
    void openMicTest();
    void closeMicTest();
    int micDeviceCount();
    bool micDeviceName(unsigned index, char* name);
    void selectMicDevice(unsigned index);
    unsigned micVolume();
    void setMicVolume(unsigned volume);
    unsigned micVolumeIndication();
    void openSystemVoiceInput(const char* playerPath);
    void closeSystemVoiceInput();
    void setSystemVoiceInputVolume(int volume);

    // Local recording and snapshots.
    int startLocalRecord(const char* path, uint64_t durationSeconds);
    int stopLocalRecord();
    int captureVideoSnapShot(const std::wstring& path);

    // ZVICaptureAndEncCallback
    void didCaptureVideo(const uint8_t* picture, int length, int width, int height) override;
    void didProcessVideo(const uint8_t* picture, int width, int height) override;
    void didCaptureAudio(const uint8_t* pcm, int length, int sampleRate, int channels,
                         int64_t timeMs) override;
    void didEncVideo(const ZVSNALPacket* frame) override;
    void didEncAudio(const ZVSAudioPacket* frame) override;
    bool isOutputReady() override;

    // ZVINotifyCallback
    void onNotifyEvent(int eventId, const std::map<std::string, std::string>& params) override;
    void onUploadReady(bool ready) override;

    // ZVIQoSCallback
    int getEncoderBitrate() override;
    int getInputBitrate() override;
    int getSendBitrate() override;
    int getAdjustThreshold() override;
    int getVideoCacheCount() override;
    int getVideoDropCount() override;
    void onEncoderParamsChangedBitrate(int bitrate, int width, int height) override;
    void setDropEnable(bool enable) override;

    // What the loop holds once every task posted before has run.
    struct State {
        ZVSPushConfigParam config;
        int presetType;
        bool pushing;
        bool capturing;
        bool nearestIP;
        bool encodingForRecord;
        bool hasUploader;
        bool hasQoS;
        bool recording;
    };
    std::future<State> stateForTesting();
    // Sets the preview flag without a source (rules that need no pictures).
    void setCapturingForTesting(bool capturing);
    ZVCCaptureAndEnc& captureAndEncForTesting() { return *m_captureAndEnc; }
    // Marks the first encoded video packet, which starts status reports.
    void markVideoSentForTesting();

private:
    template <typename Task>
    void post(Task&& task, int64_t delayMs = 0);

    void startTask(const std::string& url);
    void stopTask();
    void updateID(const std::string& url);
    void statusTask();
    void notifyStatus();
    void resolutionChangeTask(int width, int height, int bitrate);
    void cameraAvailableTask(int cameraIndex);
    void presetTask(int preset, int ratio);
    void applyQoSBitrates();
    // Copies the configuration's encode values into the capture object.
    void applyEncodeParams();
    // The encode size of a resolution value, to the capture object and the
    // recorder.
    void applyVideoSize(int width, int height);
    // A new video bitrate from the host or the controller: the record's
    // fixed bound and the encoder's rate.
    void videoBitrateTask(int32_t kbps);
    void startPreviewTask(int source, HWND window, RECT rect, int dataFormat);
    void stopPreviewTask();
    void recordTask(const std::string& path, uint64_t durationSeconds);
    void stopRecordTask();
    // Posts a change of one bitrate bound of the configuration, passed on
    // to the controller when it differs.
    void setBitrateBound(int32_t ZVSPushConfigParam::*bound, const char* name, int kbps);
    // Stops and releases every component, once.
    void release();
    void notifyHost(int eventId, const ZVPushParams& params);
    // A recording file that could not be created or written.
    void notifyRecordFailure(int eventId, const char* message, const std::string& path);

    // Every call into the host passes here, events and media alike, while
    // a callback is set (the session never closes it to media: the
    // destructor joins the capture threads instead). setCallback waits for
    // the calls under way on other threads, so that the host may free the
    // previous callback object once it returned.
    ZVCHostGate<ZVLivePusherCallback> m_host;
    std::atomic<bool> m_isDestroying{false};
    std::atomic<bool> m_released{false};
    std::shared_ptr<ZVCCaptureAndEnc> m_captureAndEnc;
    // Replaced by the start task only; read by component threads.
    std::shared_ptr<ZVCStreamUploader> m_streamUploader;
    std::shared_ptr<ZVCQoS> m_qos;
    ZVSPushConfigParam m_configParam;
    std::unique_ptr<ZVCMessageLoopEx> m_messageLoop;
    // Loop thread, except the reads by component threads.
    std::atomic<bool> m_isPushing{false};
    std::atomic<bool> m_isCapturing{false};
    std::atomic<bool> m_isEncodingForRecord{false};
    std::shared_ptr<ZVCDataReport> m_dataReport;
    std::atomic<bool> m_hasSentVideo{false};
    int m_presetType = 6;
    std::shared_ptr<ZVCMuxer> m_muxer;
    std::atomic<bool> m_isRecording{false};
    bool m_nearestIP = true;
    // The source of the running preview (the loop's): the screen decides
    // its own encode size, the others take the configured one.
    int m_previewSource = 0;
};

template <typename Task>
void ZVLivePusherImpl::post(Task&& task, int64_t delayMs) {
    // Tasks hold the session by its address, never by ownership: the
    // destructor runs the queued ones and drops timed ones before the
    // members go, and a task that kept the session alive could end it on
    // its own loop thread, which cannot join itself.
    auto run = [this, task = std::forward<Task>(task)]() mutable { task(*this); };
    if (delayMs > 0)
        m_messageLoop->postTask(std::move(run), delayMs);
    else
        m_messageLoop->postTask(std::move(run));
}
