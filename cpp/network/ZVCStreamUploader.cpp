// The stream uploader: addresses, send threads, reconnects, events and the
// status figures.
#include "network/ZVCStreamUploader.h"

#include <cinttypes>
#include <utility>

#include "basic/ZVCMessageLoopEx.h"
#include "basic/ZVCThread.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "network/ZVStreamSession.h"

namespace {

const char kSource[] = "..\\..\\..\\cpp\\network\\ZVCStreamUploader";
#define ULOG(level, ...) zvf_log((level), kSource, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

using zvstream::kChannelQuic;
// Send-thread events the uploader handles itself.
constexpr int kEventSendFailed = 0;
// Events 0 and 1 are consumed by reconnect and never reach the listener; the other two are raised
// by the uploader itself through notifyEvent.
constexpr int kEventConnectFailed = 1;
constexpr int kEventReconnect = 11016;
constexpr int kEventReconnectFailed = 11012;

}  // namespace

// Only the loops and the fetcher are made here; nothing connects until start.
ZVCStreamUploader::ZVCStreamUploader(const ZVSUploadConfig& config)
    : config_(config),
      statusLoop_(std::make_unique<ZVCMessageLoopEx>()),
      workLoop_(std::make_unique<ZVCMessageLoopEx>()),
      fetcher_(std::make_shared<ZVCUploadAddrsFetcher>()) {}

ZVCStreamUploader::~ZVCStreamUploader() {
    // stop clears running_ first, so any start task still queued on the work loop returns without
    // making a send thread.
    stop();
    // The fetcher goes first: its completion may still post a start task,
    // which then finds the uploader stopped.
    fetcher_.reset();
    // Everything posted before this runs first, so the last send thread is
    // joined and deleted while the uploader it calls back is still whole.
    auto done = workLoop_->postTask([this] { stopSendThreadNow(); });
    if (done.valid())
        done.wait();
    // The status tick checks running_, which stop has cleared, so quitting this loop first drops
    // at most one pending tick.
    statusLoop_->quit();
    statusLoop_->join();
    workLoop_->quit();
    workLoop_->join();
    addresses_.clear();
}

// listener_ is a raw pointer read under the same lock by notifyEvent and the ready callback, so
// after this returns the old listener receives no further calls.
void ZVCStreamUploader::setNotifyListener(ZVINotifyCallback* listener) {
    std::lock_guard<std::mutex> guard(listenerLock_);
    listener_ = listener;
}

std::string ZVCStreamUploader::replaceUrlWithIp(const std::string& url, const std::string& ip,
                                                const std::string& port) {
    return zvf_replace_url_with_ip(url, ip, port);
}

// --- starting and stopping ---

void ZVCStreamUploader::start(const std::string& url) {
    // A second start without a stop in between is ignored; to restart, call stop first.
    if (running_) {
        ULOG(ZVLOG_WARN, "uploader %p has been runned!!", (void*)this);
        return;
    }
    url_ = url;
    // A new session gets the full reconnectLimit and no stale rates from the previous one.
    reconnectCount_ = 0;
    previousSentRate_ = 0;
    currentSentRate_ = 0;
    running_ = true;
    setStatus(ZV_UPLOAD_QUIC_ADDRESSES, (int64_t)0);
    connectStarts_.reset(*this);
    if (config_.nearestIP == 1) {
        // Only 1 or 2 go to the fetcher; any other channelType, such as 0 or 3, is sent as 0.
        int requestType =
            config_.channelType == 1 || config_.channelType == 2 ? config_.channelType : 0;
        fetcher_->fetchUploadAddrs(
            url, requestType,
            [this](const std::vector<ZVSAddrItem>& items, bool quit) { onFetchDone(items, quit); });
    } else {
        // Without the address service the publish URL is used directly with delay 0; a channelType
        // other than 2 makes startInternal count and run a TCP attempt.
        startInternal(config_.channelType, 0, url);
    }
    // The first tick measures its elapsed time from here.
    lastStatusTime_ = zvf_gettimems();
    armStatusTick();
}

void ZVCStreamUploader::stop() {
    // Cancelled even when not running, so a fetch left from an earlier start cannot call back.
    fetcher_->cancel();
    if (!running_)
        return;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        // Zeroed under sendLock_ so the first packet after the next start picks a fresh base.
        baseTimestamp_ = 0;
    }
    running_ = false;
    // Only posts the stop to the work loop and returns without waiting for the thread to end.
    stopInternal();
}

void ZVCStreamUploader::onFetchDone(const std::vector<ZVSAddrItem>& items, bool quit) {
    ULOG(ZVLOG_INFO, "Upload fetcher done");
    if (quit) {
        ULOG(ZVLOG_INFO, "Upload quit");
        return;
    }
    // An empty answer falls back to the publish URL with the configured channel type.
    if (items.empty()) {
        startInternal(config_.channelType, 0, url_);
        return;
    }
    setStatus(ZV_UPLOAD_QUIC_ADDRESSES, zvstream::CountQuicAddresses(items));
    setAddresses(items);
    // assign reset the index to 0, so this is the first ordered item, which is a QUIC item
    // whenever there is one.
    ZVSAddrItem first = addresses_.current(ownUrlAddress());
    startInternal(zvstream::ChannelOf(first), 0, first.url);
}

void ZVCStreamUploader::setAddresses(const std::vector<ZVSAddrItem>& items) {
    std::vector<ZVSAddrItem> ordered;
    for (const auto& item : items) {
        ZVSAddrItem stored = item;
        stored.url = replaceUrlWithIp(url_, item.url, item.port);
        // Example: fetched Q1, T1, Q2, T2 are stored as Q2, Q1, T1, T2.
        if (stored.isQuic)
            ordered.insert(ordered.begin(), stored);
        else
            ordered.push_back(stored);
    }
    // QUIC items arrive at the front in reverse order; TCP items keep theirs.
    addresses_.assign(std::move(ordered));
}

ZVSAddrItem ZVCStreamUploader::ownUrlAddress() const {
    return zvstream::OwnUrlAddress<ZVSAddrItem>(url_, config_.channelType);
}

void ZVCStreamUploader::startInternal(int channelType, int delayMs, const std::string& url) {
    // The work loop runs tasks in posting order, so the old send thread is stopped and deleted
    // before the task below makes the new one.
    stopInternal();
    // Counted when requested, even if the task later finds the uploader stopped.
    connectStarts_.count(*this, channelType);
    workLoop_->postTask([this, channelType, delayMs, url] {
        // Re-checked on the work loop because stop may have run between posting and now.
        if (!running_) {
            ULOG(ZVLOG_INFO, "upload %p has been stopped!", (void*)this);
            return;
        }
        ULOG(ZVLOG_INFO, "upload url: %s, channel type: %d, delay: %dms",
             zvf_mask_url_secrets(url).c_str(), channelType, delayMs);
        {
            std::lock_guard<std::mutex> guard(sendLock_);
            sendThread_ = std::make_unique<CZVRtmpSendThread>(
                url_, url, channelType == kChannelQuic, this, (int)config_.audioSampleRate,
                (int)config_.audioChannels, config_.modeFlags, (int)config_.fps,
                (int)config_.maxVideoQueue, &ZVCStreamUploader::UploadEventEntry, linkFactory_);
            sendThread_->setLimits(config_.dropMode != 0, (int)config_.maxVideoQueue,
                                   (int)config_.maxVideoQueueMs);
            // The stored settings are applied only once set; otherwise the thread keeps its own
            // defaults.
            if (pureAudio_)
                sendThread_->m_bPureAudio = *pureAudio_;
            if (dropEnable_)
                sendThread_->m_bDropEnable = *dropEnable_;
            // The runner gets a raw pointer; it stays valid because StopStreamThread joins the
            // runner before deleting the thread object.
            CZVRtmpSendThread* thread = sendThread_.get();
            sendRunner_ = std::make_unique<ZVCThread>([thread] { thread->OnThreadRun(); },
                                                      "rtmp_send_thread");
            // delayMs is the reconnect wait; a stop cuts it short.
            sendRunner_->startAfter(delayMs);
        }
        {
            // Taken only after sendLock_ is released, keeping the two locks apart.
            std::lock_guard<std::mutex> guard(listenerLock_);
            if (listener_)
                listener_->onUploadReady(true);
        }
        setStatus(ZV_UPLOAD_CHANNEL_TYPE, (int64_t)channelType);
    });
}

void ZVCStreamUploader::stopInternal() {
    workLoop_->postTask([this] { stopSendThreadNow(); });
}

void ZVCStreamUploader::stopSendThreadNow() {
    zvstream::StopStreamThread(sendLock_, sendThread_, sendRunner_, kStopGraceMs);
}

// --- media ---

void ZVCStreamUploader::sendVideoPacket(const ZVSNALPacket& packet) {
    std::lock_guard<std::mutex> guard(sendLock_);
    // The base comes from the first packet of either kind, even before a send thread exists.
    // Example: first dts 5000 gives base 4900, so that packet is sent with dts 100.
    if (baseTimestamp_ == 0)
        baseTimestamp_ = packet.dts - kBaseLeadMs;
    // Packets are dropped while no send thread exists, but the base stays fixed for the ones that
    // follow.
    if (!sendThread_)
        return;
    sendThread_->PushVideoPacket((const uint8_t*)packet.nalData.data(),
                                 (uint32_t)packet.nalData.size(), packet.nalType, packet.frameIndex,
                                 (int64_t)(packet.pts - baseTimestamp_),
                                 (int64_t)(packet.dts - baseTimestamp_));
}

void ZVCStreamUploader::sendAudioPacket(uint64_t timeStamp, std::string data) {
    std::lock_guard<std::mutex> guard(sendLock_);
    if (baseTimestamp_ == 0)
        baseTimestamp_ = timeStamp - kBaseLeadMs;
    if (!sendThread_)
        return;
    // Audio time is passed as 32-bit milliseconds relative to the shared base.
    sendThread_->PushAudioPacket((const uint8_t*)data.data(), (uint32_t)data.size(),
                                 (uint32_t)(timeStamp - baseTimestamp_));
}

void ZVCStreamUploader::setDropEnable(bool enable) {
    ULOG(ZVLOG_INFO, "enable:%d", (int)enable);
    std::lock_guard<std::mutex> guard(sendLock_);
    // Stored even while stopped so that every later send thread starts with it.
    dropEnable_ = enable;
    if (running_ && sendThread_)
        sendThread_->m_bDropEnable = enable;
}

void ZVCStreamUploader::setPureAudioMode(bool pureAudio) {
    ULOG(ZVLOG_INFO, "setPureAudioMode:%d", (int)pureAudio);
    std::lock_guard<std::mutex> guard(sendLock_);
    pureAudio_ = pureAudio;
    if (running_ && sendThread_)
        sendThread_->m_bPureAudio = pureAudio;
}

// --- events and reconnects ---

void ZVCStreamUploader::UploadEventEntry(void* userData, int eventId, const char* text) {
    // userData is the uploader passed as this in startInternal; a null text becomes an empty
    // string.
    if (userData)
        static_cast<ZVCStreamUploader*>(userData)->onUploadEvent(eventId, text ? text : "");
}

void ZVCStreamUploader::onUploadEvent(int eventId, const std::string& message) {
    ULOG(ZVLOG_INFO, "event:%d msg:%s", eventId, message.c_str());
    // A send failure retries the same address; a connect failure moves to the next.
    if (eventId == kEventSendFailed)
        reconnect(false);
    else if (eventId == kEventConnectFailed)
        reconnect(true);
    else
        notifyEvent(eventId, message);
}

void ZVCStreamUploader::reconnect(bool advance) {
    // The current thread is stopped even when no reconnect follows.
    stopInternal();
    if (!running_) {
        ULOG(ZVLOG_INFO, "uploader %p has been stopped!!", (void*)this);
        return;
    }
    // Example: with limit 5 and reconnectCount_ at 4 the attempt is 5; on the next failure the
    // count is already 5, the attempt is 0 and the failure event goes out. updateStatus sets the
    // count back to 0 once data flows.
    const auto plan = zvstream::PlanReconnect(addresses_, ownUrlAddress(), advance, reconnectCount_,
                                              config_.reconnectLimit);
    if (plan.attempt == 0) {
        notifyEvent(kEventReconnectFailed, "auto reconnnect failed");
        return;
    }
    ULOG(ZVLOG_INFO, "reconnect upload server current time:%d, limits:%d", plan.attempt,
         config_.reconnectLimit);
    notifyEvent(kEventReconnect, "auto reconnnect");
    // Example: reconnectInterval 1.0 gives a 1000 ms delay before the new thread runs.
    startInternal(zvstream::ChannelOf(plan.item),
                  zvstream::ReconnectDelayMs(config_.reconnectInterval), plan.item.url);
}

void ZVCStreamUploader::notifyEvent(int eventId, const std::string& message) {
    std::lock_guard<std::mutex> guard(listenerLock_);
    if (!listener_)
        return;
    listener_->onNotifyEvent(eventId, zvstream::EventParams(message));
}

// --- status ---

void ZVCStreamUploader::armStatusTick() {
    // The tick re-arms itself only while running, so stop ends the chain.
    statusLoop_->postTask(
        [this] {
            if (!running_)
                return;
            updateStatus();
            // Checked again because stop may have run during updateStatus.
            if (running_)
                armStatusTick();
        },
        kStatusIntervalMs);
}

void ZVCStreamUploader::updateStatus() {
    uint64_t elapsed = zvf_elapsedms_since(lastStatusTime_);
    ZVSRtmpSendStats stats;
    {
        std::lock_guard<std::mutex> guard(sendLock_);
        // Without a thread the tick publishes nothing and keeps lastStatusTime_, so the next rates
        // span the longer gap.
        if (!sendThread_)
            return;
        stats = sendThread_->GetSendStats();
    }
    int64_t videoQueued = 0, audioQueued = 0, videoSent = 0, audioSent = 0;
    // Without an earlier reading all four rates stay 0.
    if (lastStats_) {
        // Example: 256000 more bytes over 2000 ms gives 256000*8000/(2000*1024) = 1000 kbit/s.
        videoQueued =
            zvstream::KbpsBetween(stats.videoBytesQueued, lastStats_->videoBytesQueued, elapsed);
        audioQueued =
            zvstream::KbpsBetween(stats.audioBytesQueued, lastStats_->audioBytesQueued, elapsed);
        videoSent =
            zvstream::KbpsBetween(stats.videoBytesSent, lastStats_->videoBytesSent, elapsed);
        audioSent =
            zvstream::KbpsBetween(stats.audioBytesSent, lastStats_->audioBytesSent, elapsed);
    }
    previousSentRate_ = currentSentRate_;
    currentSentRate_ = (uint64_t)(videoSent + audioSent);
    // Two ticks in a row with data sent count as the stream being back, which restores the full
    // reconnect limit.
    if (reconnectCount_ != 0 && previousSentRate_ && currentSentRate_)
        reconnectCount_ = 0;
    // The rates go last: a reader that sees this tick's rates sees the rest
    // of the tick as well.
    setStatus(ZV_UPLOAD_VIDEO_WAITING, (int64_t)stats.videoQueueLength);
    setStatus(ZV_UPLOAD_AUDIO_WAITING, (int64_t)stats.audioQueueLength);
    setStatus(ZV_UPLOAD_VIDEO_DROPPED, (int64_t)stats.videoFramesDropped);
    setStatus(ZV_UPLOAD_AUDIO_DROPPED, (int64_t)stats.audioFramesDropped);
    setStatus(ZV_UPLOAD_CREATED_TIME, stats.startTime);
    setStatus(ZV_UPLOAD_RESOLVED_TIME, stats.resolvedTime);
    setStatus(ZV_UPLOAD_CONNECTED_TIME, stats.connectedTime);
    setStatus(ZV_UPLOAD_SERVER_ADDRESS, stats.serverAddress.c_str());
    setStatus(ZV_UPLOAD_VIDEO_BYTES_SENT, (int64_t)stats.videoBytesSent);
    setStatus(ZV_UPLOAD_AUDIO_BYTES_SENT, (int64_t)stats.audioBytesSent);
    setStatus(ZV_UPLOAD_VIDEO_QUEUED_KBPS, videoQueued);
    setStatus(ZV_UPLOAD_AUDIO_QUEUED_KBPS, audioQueued);
    setStatus(ZV_UPLOAD_VIDEO_SENT_KBPS, videoSent);
    setStatus(ZV_UPLOAD_AUDIO_SENT_KBPS, audioSent);
    lastStatusTime_ = zvf_gettimems();
    // Kept as the baseline for the next tick's rates.
    lastStats_ = std::move(stats);
}
