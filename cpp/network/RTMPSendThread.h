// CZVRtmpSendThread publishes one RTMP stream: the uploader makes one per
// connection attempt, feeds it encoded H.264 and AAC from the encoder and
// audio threads, and runs OnThreadRun on "rtmp_send_thread". The loop sends
// the older of the two queue heads as an FLV tag body, the AAC and AVC
// sequence headers and the metadata before the media, drops frames when the
// queues grow, keeps video time stamps increasing across encoder restarts,
// and ends on a failed send (event 0) or when no video went out for 30 s
// (event 11013); a failed connect raises event 1 and ends before the loop.
//
// Every video frame is split at its start codes (3 or 4 bytes) and each unit
// goes out with its own 4-byte big-endian length; parameter sets travel only
// in the sequence header and access-unit delimiters are left out, so a
// decoder sees every slice of a key frame, SEI or not.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "network/librtmp/rtmp.h"
#include "network/librtmp/rtmp_cancel.h"

// What the uploader reads of a send thread; a snapshot the caller owns.
struct ZVSRtmpSendStats {
    uint32_t videoBytesQueued = 0;
    uint32_t audioBytesQueued = 0;
    uint32_t videoBytesSent = 0;
    uint32_t audioBytesSent = 0;
    uint32_t videoQueueLength = 0;
    uint32_t audioQueueLength = 0;
    uint32_t videoFramesDropped = 0;
    uint32_t audioFramesDropped = 0;
    int64_t startTime = 0;
    int64_t resolvedTime = 0;
    int64_t connectedTime = 0;
    std::string serverAddress;
};

// The connection a send thread publishes over: the RTMP library by default;
// tests put in one that records the messages.
class ZVIRtmpPublishLink {
public:
    virtual ~ZVIRtmpPublishLink() = default;
    // Connected and publishing, or false after a logged reason.
    virtual bool connect(const char* publishUrl, const char* addressUrl, bool useQuic,
                         ZVIRtmpOwner* owner) = 0;
    virtual bool isConnected() = 0;
    virtual int streamId() = 0;
    virtual bool send(RTMPPacket* packet) = 0;
    virtual void connectInfo(int64_t* resolvedTime, int64_t* connectedTime,
                             std::string* serverAddress) = 0;
    // Unpublishes and frees the connection; connect may follow again.
    virtual void close() = 0;
};
using ZVRtmpPublishLinkFactory = std::function<std::unique_ptr<ZVIRtmpPublishLink>()>;
std::unique_ptr<ZVIRtmpPublishLink> zvf_make_rtmp_publish_link();

using ZVRtmpEventCallback = void (*)(void* userData, int eventId, const char* text);
// Milliseconds on a monotonic clock; zvf_gettimems unless a test puts in its own.
using ZVRtmpSendClock = uint64_t (*)();

// Mode flags of the constructor.
constexpr uint32_t ZV_SEND_MODE_PURE_AUDIO = 0x01;
// Clear: the key-frame drop mode; set: the duration drop rule.
constexpr uint32_t ZV_SEND_MODE_DURATION_DROP = 0x02;

class CZVRtmpSendThread {
public:
    CZVRtmpSendThread(const std::string& publishUrl, const std::string& addressUrl, bool useQuic,
                      void* userData, int sampleRate, int channels, uint32_t modeFlags,
                      int defaultFps, int maxVideoQueue, ZVRtmpEventCallback callback,
                      ZVRtmpPublishLinkFactory linkFactory = nullptr);
    virtual ~CZVRtmpSendThread();
    CZVRtmpSendThread(const CZVRtmpSendThread&) = delete;
    CZVRtmpSendThread& operator=(const CZVRtmpSendThread&) = delete;

    void OnThreadRun();
    void PushVideoPacket(const uint8_t* data, uint32_t size, int frameType, uint64_t frameIndex,
                         int64_t pts, int64_t dts);
    // -2 for no data; 0 otherwise.
    int PushAudioPacket(const uint8_t* data, uint32_t size, uint32_t timeStamp);
    // A copy of the counters, the queue lengths as they are now.
    ZVSRtmpSendStats GetSendStats();

    // Written by the uploader without the object's lock; the loop reads them
    // each round.
    std::atomic<bool> m_bRunning{true};
    std::atomic<bool> m_bDropEnable{true};
    std::atomic<bool> m_bPureAudio{false};
    // From the uploader's thread: the loop ends at once, and so does a
    // connect in progress, whatever the server sends. waitStopped is true
    // once OnThreadRun has returned, false when `timeoutMs` passed first;
    // abort then closes the connection under the thread (a server that no
    // longer reads would hold its writes up).
    void stop();
    bool waitStopped(int timeoutMs) { return m_cancel.waitFinished(timeoutMs); }
    void abort() { m_cancel.abort(); }
    // Set by the uploader right after construction, before the thread starts.
    void setLimits(bool keyFrameDropMode, int maxVideoQueue, int maxVideoQueueMs);

    static void SetClockForTesting(ZVRtmpSendClock clock);

    // Limits with their reasons.
    static constexpr int kHeldAudioLimit = 250;        // audio waits for video until past this
    static constexpr uint64_t kWatchdogStepMs = 5000;  // one watchdog count per 5 s idle
    static constexpr int kWatchdogCounts = 6;          // 6 x 5 s without video ends the loop
    static constexpr int kCongestionClearFrames = 15;  // frames after which 11003 may come again
    static constexpr int kCongestionFrameCap = 20;
    static constexpr uint32_t kParameterSetsLimit = 1024;  // SPS + PPS of one sequence header
    static constexpr int kDefaultVideoSpanMs = 1000;
    static constexpr int kAudioQueueFactor = 20;

private:
    struct Item {
        int kind = 0;  // 1 audio, 2 video
        uint32_t timeStamp = 0;
        std::string data;
        int frameType = 1;
        int64_t pts = 0;
        int64_t dts = 0;
    };
    class Owner : public ZVIRtmpOwner {
    public:
        explicit Owner(CZVRtmpSendThread* thread) : thread_(thread) {}
        void onRtmpEvent(int code, const char* text) override;
        RTMPCancel* rtmpCancel() override { return &thread_->m_cancel; }

    private:
        CZVRtmpSendThread* thread_;
    };

    void Run();
    void OnSendPacket();
    bool QueryItem(Item* out);
    // True when the drop starts a congestion episode (11003 to raise).
    bool DropVideoLocked(bool newIsKeyFrame);
    bool NewCongestionLocked();
    bool SendAACHeader(int sampleRate, int channels);
    bool SendAACPacket(const std::string& frame, uint32_t timeStamp);
    bool SendH264Packet(const Item& item);
    bool SendKeyFrameHeaders(const Item& item, const std::string& sps, const std::string& pps);
    bool SendMetadata(int width, int height, int frameRate, uint32_t timeStamp);
    bool SendVideoSpsPps(const std::string& pps, const std::string& sps, uint32_t timeStamp);
    // Fills in the header of `tag`, a video tag body with its units behind
    // room for the header, and sends it.
    bool SendRtmpVideoPacket(std::string* tag, const Item& item);
    bool SendMessage(int type, uint32_t timeStamp, const std::string& body);
    void Raise(int eventId, const char* text);
    static uint64_t Now();

    std::mutex m_lock;
    RTMPCancel m_cancel;
    std::string m_publishUrl;
    std::string m_addressUrl;
    bool m_useQuic;
    ZVRtmpPublishLinkFactory m_linkFactory;
    std::unique_ptr<ZVIRtmpPublishLink> m_pRtmpCore;  // send thread only
    Owner m_owner{this};
    std::string m_lastPps, m_lastSps;
    // Guarded by m_lock: the queues and the statistics.
    std::deque<Item> m_videoQueue;
    std::deque<Item> m_audioQueue;
    // Set by a push, cleared when the loop looks at the queues; the idle
    // loop waits on the condition for it (or a stop).
    bool m_itemPushed = false;
    std::condition_variable m_itemQueued;
    ZVSRtmpSendStats m_stats;
    bool m_waitKeyFrame = false;
    bool m_congestionReported = false;
    int m_framesSinceCongestion = 0;
    int m_maxVideoQueue;
    int m_maxVideoQueueMs = kDefaultVideoSpanMs;
    int m_maxAudioQueue;
    bool m_keyFrameDropMode;
    bool m_firstVideoTaken = false, m_firstAudioTaken = false;
    // Send thread only.
    int m_frameRate;
    int m_defaultFps;
    bool m_aacHeaderPending = true;
    int m_keyFrameCount = 0;
    int m_sampleRate, m_channels;
    int32_t m_nDTSOffset = 0;
    bool m_firstAudioSent = false, m_firstVideoSent = false;
    int64_t m_lastVideoTimeStamp = 0;
    void* m_userData;
    ZVRtmpEventCallback m_callback;
};
