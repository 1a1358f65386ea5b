// The publishing session behind ZVLivePusher: one message loop on which
// every state change runs, and per push one stream uploader and one quality
// controller. Components report back through ZVINotifyCallback and
// ZVIQoSCallback; the session turns their events into the public ids and
// hands them, and a status report once a second, to the host.
//
// Threads: tasks and the status chain run on m_messageLoop. onNotifyEvent
// and the quality callbacks run on whichever thread raised them and only
// read the uploader and controller, which the loop replaces inside the
// start task alone; changes they cause are posted to the loop.
#pragma once

#include "ZVCDataReport.h"
#include "ZVLivePushConfig.h"
#include "ZVLivePushHost.h"
#include "basic/ZVCMessageLoopEx.h"
#include "network/ZVCStreamUploader.h"
#include "network/ZVINotifyCallback.h"
#include "qos/ZVCQoS.h"
#include "qos/ZVIQoSCallback.h"

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>

class ZVLivePusherCallback;

class ZVLivePusherImpl : public ZVINotifyCallback,
                         public ZVIQoSCallback,
                         public std::enable_shared_from_this<ZVLivePusherImpl> {
public:
    ZVLivePusherImpl();
    ~ZVLivePusherImpl() override;
    ZVLivePusherImpl(const ZVLivePusherImpl&) = delete;
    ZVLivePusherImpl& operator=(const ZVLivePusherImpl&) = delete;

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
    };
    std::future<State> stateForTesting();
    // Stands in for the preview's start and stop until the capture side
    // drives it.
    void setCapturingForTesting(bool capturing);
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
    // Posts a change of one bitrate bound of the configuration, passed on
    // to the controller when it differs.
    void setBitrateBound(int32_t ZVSPushConfigParam::*bound, const char* name, int kbps);
    void notifyHost(int eventId, const ZVPushParams& params);

    std::atomic<bool> m_isDestroying{false};
    ZVLivePusherCallback* m_callback = nullptr;
    void* m_userData = nullptr;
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
    bool m_nearestIP = true;
};
