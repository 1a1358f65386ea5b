// ZVCStreamDownloader drives one play over RTMP: in the accelerated play
// mode it first asks the play-address service for addresses; then, through
// a ZVCRtmpDownloadWarper, it runs one receive thread per connection
// attempt on "rtmp_recv_thread", turns every received frame and audio tag
// into a ZVSNALPacket or ZVSAudioPacket for its download listener, tells
// it when a connection's stream is over,
// reconnects up to a limit (a failed connect moves to the next address, a
// stalled stream retries the same one; media in between starts the count
// afresh), forwards the connection's other events to its notify listener
// and keeps its figures as module status values (keys 7101 to 7115).
//
// Threads: start, stop and the setters on the session's loop; the start
// and stop tasks on its own loop; reception, the listener calls and
// reconnects on the receive thread; the fetch completion on "cgi_fetcher";
// the wrapper's status tick on the wrapper's status loop. wrapperLock_ and
// the address rotation's lock are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/ZVCModule.h"
#include "network/RTMPRecvThread.h"
#include "network/ZVCAddrsFetcher.h"
#include "network/ZVINotifyCallback.h"
#include "network/ZVSMediaPacket.h"
#include "network/ZVStreamSession.h"

class ZVCMessageLoopEx;
class ZVCThread;

struct ZVSDownloadConfig {
    int32_t playMode = 1;  // 4: fetch play addresses before connecting
    int32_t reconnectLimit = 8;
    double reconnectInterval = 3.0;  // seconds before a reconnect's thread starts
    int32_t channelType = 0;         // 1 TCP only, 2 QUIC only, else both
};

enum ZVEDownloadStatus {
    ZV_DOWNLOAD_VIDEO_KBPS = 7101,
    ZV_DOWNLOAD_AUDIO_KBPS = 7102,
    ZV_DOWNLOAD_FIRST_VIDEO_TIME = 7103,
    ZV_DOWNLOAD_FIRST_AUDIO_TIME = 7104,
    ZV_DOWNLOAD_FETCH_CODE = 7105,
    ZV_DOWNLOAD_FETCH_MESSAGE = 7106,
    ZV_DOWNLOAD_CREATED_TIME = 7107,
    ZV_DOWNLOAD_RESOLVED_TIME = 7108,
    ZV_DOWNLOAD_CONNECTED_TIME = 7109,
    ZV_DOWNLOAD_SERVER_ADDRESS = 7110,
    ZV_DOWNLOAD_CHANNEL_TYPE = 7111,
    ZV_DOWNLOAD_ADDRESS_KIND = 7112,
    ZV_DOWNLOAD_QUIC_ADDRESSES = 7113,
    ZV_DOWNLOAD_QUIC_STARTS = 7114,
    ZV_DOWNLOAD_TCP_STARTS = 7115,
};

// Events the downloader raises itself.
enum ZVEDownloadEvent {
    ZV_DOWNLOAD_EVT_RECONNECT = 12015,
    ZV_DOWNLOAD_EVT_RECONNECT_FAILED = 12012,
};

class ZVIStreamDownloadListener {
public:
    virtual ~ZVIStreamDownloadListener() = default;
    // All three on the receive thread.
    virtual void onRecvAudioPacket(ZVSAudioPacketPtr packet) = 0;
    virtual void onRecvVideoPacket(ZVSNALPacketPtr packet) = 0;
    // The connection's stream is over (the server ended it, or it stopped
    // delivering): nothing more of it follows the packets handed on so
    // far, and a reconnect, if any, starts a new stream.
    virtual void onStreamEnded() {}
};

class ZVCStreamDownloader;

// One receive thread and its status figures.
class ZVCRtmpDownloadWarper : public ZVCModule,
                              public std::enable_shared_from_this<ZVCRtmpDownloadWarper> {
public:
    static constexpr int kStatusIntervalMs = 2000;
    // How long a stop lets the receive thread end by itself (saying goodbye
    // to a server that reads) before it closes the connection under it.
    static constexpr int kStopGraceMs = 500;

    ZVCRtmpDownloadWarper(const std::string& streamUrl, const std::string& connectUrl,
                          int channelType, RtmpClientFactory factory = nullptr);
    ~ZVCRtmpDownloadWarper() override;

    // Starts the receive thread after `delayMs`, calling back `owner`;
    // nothing without one.
    void start(ZVCStreamDownloader* owner, int delayMs);
    // Nothing more reaches the owner; joins the thread, which ends at once
    // whatever the server sends.
    void stop();
    void updateStatus();

private:
    void armStatusTick();

    const std::string streamUrl_;
    const std::string connectUrl_;
    const bool useQuic_;
    const RtmpClientFactory factory_;
    std::mutex recvLock_;
    std::unique_ptr<CZVRtmpRecvThread> recvThread_;
    std::unique_ptr<ZVCThread> runner_;
    std::unique_ptr<ZVCMessageLoopEx> statusLoop_;
    std::atomic<bool> running_{false};
    // The status update's, which runs on the status loop and once on the
    // receive thread, never both at once (statusMutex_).
    std::mutex statusMutex_;
    std::unique_ptr<ZVSRtmpRecvStats> lastStats_;
    uint64_t lastStatusTime_ = 0;
};

class ZVCStreamDownloader : public ZVCModule,
                            public std::enable_shared_from_this<ZVCStreamDownloader> {
public:
    explicit ZVCStreamDownloader(const ZVSDownloadConfig& config);
    ~ZVCStreamDownloader() override;

    void setID(std::string id) override;
    void setDownloadListener(ZVIStreamDownloadListener* listener) { downloadListener_ = listener; }
    void setNotifyListener(ZVINotifyCallback* listener) { notifyListener_ = listener; }
    void start(const std::string& url);
    void stop();

    // Tests put in their own stream clients.
    void setClientFactoryForTesting(RtmpClientFactory factory) { factory_ = factory; }

    // The receive thread's callbacks; the context is the downloader.
    static void OnRecvEvent(void* context, int eventId, const char* text);
    static void OnRecvAudio(void* context, const ZVSRtmpAudioFrame* frame);
    static void OnRecvVideo(void* context, const ZVSRtmpVideoFrame* frame);

private:
    void onFetchDone(const std::vector<ZVSAccRtmpItem>& items, const ZVSAccRtmpResp& resp,
                     bool quit);
    void setFetchResult(const ZVSAccRtmpResp& resp);
    void setAddresses(const std::vector<ZVSAccRtmpItem>& items);
    // The play URL itself, tried while there are no fetched addresses.
    ZVSAccRtmpItem ownUrlAddress() const;
    void startInternal(int channelType, int delayMs, const std::string& url);
    void stopInternal();
    void onRecvDownloadEvent(int eventId, const std::string& message);
    void reconnectServer(bool nextAddress);
    void notifyEvent(int eventId, const std::string& message);
    void onRecvAudio(const ZVSRtmpAudioFrame& frame);
    void onRecvVideo(const ZVSRtmpVideoFrame& frame);

    const ZVSDownloadConfig config_;
    std::string url_;  // set by start before any thread reads it
    std::string moduleId_;
    std::atomic<bool> running_{false};
    std::atomic<bool> firstVideoSeen_{false};
    std::atomic<int> reconnectCount_{0};
    zvstream::ConnectStarts connectStarts_{ZV_DOWNLOAD_QUIC_STARTS, ZV_DOWNLOAD_TCP_STARTS};
    RtmpClientFactory factory_ = nullptr;

    zvstream::AddressRotation<ZVSAccRtmpItem> addresses_;

    std::mutex wrapperLock_;
    std::shared_ptr<ZVCRtmpDownloadWarper> wrapper_;

    std::unique_ptr<ZVCMessageLoopEx> loop_;
    std::shared_ptr<ZVCRtmpAacAddrsFetcher> fetcher_;
    std::atomic<ZVIStreamDownloadListener*> downloadListener_{nullptr};
    std::atomic<ZVINotifyCallback*> notifyListener_{nullptr};
};
