// ZVCStreamUploader drives one publishing session over RTMP: it may ask the
// upload-address service for servers first, runs one send thread per
// connection attempt on "rtmp_send_thread", rebases and queues the encoded
// media, reconnects on failures up to a limit (a failed connect moves to
// the next address, a failed send retries the same one), forwards every
// other event to its listener and publishes its transfer figures every
// two seconds as module status values (keys 7001-7013, 7016-7018, 7900,
// 7901) under its module id.
//
// The last values given to setPureAudioMode and setDropEnable hold for
// every send thread it starts, reconnects included; before any call the
// send thread's own defaults stand.
//
// Threads: start, stop and the setters on the session's loop; the packets
// on the encoder and audio threads; the start and stop tasks on its work
// loop; the status tick on its status loop; reconnects on the send thread;
// the fetch completion on "cgi_fetcher". sendLock_ and listenerLock_ are
// never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "basic/ZVCModule.h"
#include "network/RTMPSendThread.h"
#include "network/ZVCAddrsFetcher.h"
#include "network/ZVINotifyCallback.h"
#include "network/ZVSMediaPacket.h"
#include "network/ZVStreamSession.h"

class ZVCMessageLoopEx;
class ZVCThread;

struct ZVSUploadConfig {
    uint32_t modeFlags = 2;  // bit 0: start in pure-audio mode
    uint32_t fps = 15;
    uint32_t audioChannels = 1;
    uint32_t audioSampleRate = 48000;
    uint32_t maxVideoQueue = 15;
    uint32_t maxVideoQueueMs = 1000;
    int32_t channelType = 0;         // 1 TCP only, 2 QUIC only, else both
    double reconnectInterval = 1.0;  // seconds
    int32_t reconnectLimit = 5;
    uint8_t dropMode = 0;   // 1: the send thread's key-frame drop mode
    uint8_t nearestIP = 0;  // 1: ask the upload-address service first
};

// Status keys of the uploader's figures.
enum ZVEUploadStatus {
    ZV_UPLOAD_VIDEO_QUEUED_KBPS = 7001,
    ZV_UPLOAD_AUDIO_QUEUED_KBPS = 7002,
    ZV_UPLOAD_VIDEO_SENT_KBPS = 7003,
    ZV_UPLOAD_AUDIO_SENT_KBPS = 7004,
    ZV_UPLOAD_VIDEO_WAITING = 7005,
    ZV_UPLOAD_AUDIO_WAITING = 7006,
    ZV_UPLOAD_VIDEO_DROPPED = 7007,
    ZV_UPLOAD_AUDIO_DROPPED = 7008,
    ZV_UPLOAD_CREATED_TIME = 7009,
    ZV_UPLOAD_RESOLVED_TIME = 7010,
    ZV_UPLOAD_CONNECTED_TIME = 7011,
    ZV_UPLOAD_SERVER_ADDRESS = 7012,
    ZV_UPLOAD_CHANNEL_TYPE = 7013,
    ZV_UPLOAD_QUIC_ADDRESSES = 7016,
    ZV_UPLOAD_QUIC_STARTS = 7017,
    ZV_UPLOAD_TCP_STARTS = 7018,
    ZV_UPLOAD_VIDEO_BYTES_SENT = 7900,
    ZV_UPLOAD_AUDIO_BYTES_SENT = 7901,
};

class ZVCStreamUploader : public ZVCModule, public std::enable_shared_from_this<ZVCStreamUploader> {
public:
    static constexpr int kStatusIntervalMs = 2000;
    static constexpr uint64_t kBaseLeadMs = 100;  // the first packet is stamped 100 ms
    // How long a stop lets the send thread end by itself (unpublishing on a
    // server that reads) before it closes the connection under it.
    static constexpr int kStopGraceMs = 500;

    explicit ZVCStreamUploader(const ZVSUploadConfig& config);
    ~ZVCStreamUploader() override;

    void setNotifyListener(ZVINotifyCallback* listener);
    void start(const std::string& url);
    void stop();
    void sendVideoPacket(const ZVSNALPacket& packet);
    void sendAudioPacket(uint64_t timeStamp, std::string data);
    void setDropEnable(bool enable);
    void setPureAudioMode(bool pureAudio);
    static std::string replaceUrlWithIp(const std::string& url, const std::string& ip,
                                        const std::string& port);

    // Tests put in a link that records messages instead of the RTMP library.
    void setLinkFactoryForTesting(ZVRtmpPublishLinkFactory factory) { linkFactory_ = factory; }

private:
    static void UploadEventEntry(void* userData, int eventId, const char* text);
    void onFetchDone(const std::vector<ZVSAddrItem>& items, bool quit);
    void startInternal(int channelType, int delayMs, const std::string& url);
    void stopInternal();
    void stopSendThreadNow();
    void onUploadEvent(int eventId, const std::string& message);
    void reconnect(bool nextAddress);
    void notifyEvent(int eventId, const std::string& message);
    // The publish URL itself, tried while there are no fetched addresses.
    ZVSAddrItem ownUrlAddress() const;
    void setAddresses(const std::vector<ZVSAddrItem>& items);
    void armStatusTick();
    void updateStatus();

    const ZVSUploadConfig config_;
    std::string url_;  // set by start before any thread reads it
    std::atomic<bool> running_{false};
    std::unique_ptr<ZVCMessageLoopEx> statusLoop_;
    std::unique_ptr<ZVCMessageLoopEx> workLoop_;

    std::mutex listenerLock_;
    ZVINotifyCallback* listener_ = nullptr;

    std::mutex sendLock_;
    std::unique_ptr<CZVRtmpSendThread> sendThread_;
    std::unique_ptr<ZVCThread> sendRunner_;
    uint64_t baseTimestamp_ = 0;
    std::optional<bool> pureAudio_;
    std::optional<bool> dropEnable_;
    ZVRtmpPublishLinkFactory linkFactory_;

    std::atomic<int> reconnectCount_{0};
    zvstream::ConnectStarts connectStarts_{ZV_UPLOAD_QUIC_STARTS, ZV_UPLOAD_TCP_STARTS};
    // Status tick only.
    std::optional<ZVSRtmpSendStats> lastStats_;
    uint64_t lastStatusTime_ = 0;
    uint64_t previousSentRate_ = 0;
    std::atomic<uint64_t> currentSentRate_{0};

    zvstream::AddressRotation<ZVSAddrItem> addresses_;
    std::shared_ptr<ZVCUploadAddrsFetcher> fetcher_;
};
