// The stream downloader and its receive wrapper: addresses, receive
// threads, reconnects, the media records, events and the status figures.
#include "network/ZVCStreamDownloader.h"

#include <utility>

#include "basic/ZVCMessageLoopEx.h"
#include "basic/ZVCThread.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "network/ZVStreamSession.h"

namespace {

const char kSource[] = "..\\..\\..\\cpp\\network\\ZVCStreamDownloader";
#define DLOG(level, ...) zvf_log((level), kSource, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

using zvstream::kChannelQuic;
using zvstream::kChannelTcp;
// Status 7112: the play URL itself, or a fetched address or a reconnect.
constexpr int64_t kPlayUrlAddress = 1;
constexpr int64_t kOtherAddress = 2;
// The fetcher's request type for a play.
constexpr int kPlayRequestType = 1;
// Every AAC packet is stamped with this fixed sample width.
constexpr int kAacBitsPerSample = 16;

}  // namespace

// --- the receive wrapper ---

ZVCRtmpDownloadWarper::ZVCRtmpDownloadWarper(const std::string& streamUrl,
                                             const std::string& connectUrl, int channelType,
                                             RtmpClientFactory factory)
    : streamUrl_(streamUrl),
      connectUrl_(connectUrl),
      useQuic_(channelType == kChannelQuic),
      factory_(factory),
      statusLoop_(std::make_unique<ZVCMessageLoopEx>()) {}

ZVCRtmpDownloadWarper::~ZVCRtmpDownloadWarper() {
    // Stopping first clears running_, so a status tick that runs meanwhile does not post another.
    // The status loop is then quit and joined, so no tick can reach a destroyed wrapper.
    stop();
    statusLoop_->quit();
    statusLoop_->join();
}

void ZVCRtmpDownloadWarper::start(ZVCStreamDownloader* owner, int delayMs) {
    // Without an owner no thread is made and running_ stays false, so no status tick is armed
    // either.
    if (!owner)
        return;
    {
        std::lock_guard<std::mutex> guard(recvLock_);
        // The receive thread gets the downloader as its context plus the downloader's three static
        // callbacks. It is created under recvLock_, the same lock updateStatus reads it under.
        recvThread_ = std::make_unique<CZVRtmpRecvThread>(
            streamUrl_, connectUrl_, useQuic_, owner, &ZVCStreamDownloader::OnRecvEvent,
            &ZVCStreamDownloader::OnRecvAudio, &ZVCStreamDownloader::OnRecvVideo, 0, 0, factory_);
        CZVRtmpRecvThread* thread = recvThread_.get();
        runner_ =
            std::make_unique<ZVCThread>([thread] { thread->OnThreadRun(); }, "rtmp_recv_thread");
        // The delay runs on the new thread, so a reconnect waits out its interval without holding
        // up the downloader's loop.
        runner_->startAfter(delayMs);
    }
    {
        std::lock_guard<std::mutex> guard(statusMutex_);
        lastStatusTime_ = zvf_gettimems();
    }
    running_ = true;
    // Armed only after running_ is set, because a tick that found it false would end the chain of
    // ticks at once.
    armStatusTick();
}

void ZVCRtmpDownloadWarper::stop() {
    running_ = false;
    zvstream::StopStreamThread(recvLock_, recvThread_, runner_, kStopGraceMs);
}

void ZVCRtmpDownloadWarper::armStatusTick() {
    statusLoop_->postTask(
        [this] {
            if (!running_)
                return;
            updateStatus();
            if (running_)
                armStatusTick();
        },
        kStatusIntervalMs);
}

void ZVCRtmpDownloadWarper::updateStatus() {
    std::lock_guard<std::mutex> status(statusMutex_);
    uint64_t elapsed = zvf_elapsedms_since(lastStatusTime_);
    std::unique_ptr<ZVSRtmpRecvStats> stats;
    {
        std::lock_guard<std::mutex> guard(recvLock_);
        if (!recvThread_)
            return;
        // The figures are copied under recvLock_, and the rest of the update works on the copy
        // without holding the thread's lock.
        stats = std::make_unique<ZVSRtmpRecvStats>(recvThread_->stats());
    }
    int64_t video = 0, audio = 0;
    // The first tick has no earlier figures to compare with, so both rates are published as 0;
    // from the second tick on, they come from the payload grown over the elapsed milliseconds.
    if (lastStats_) {
        video =
            zvstream::KbpsBetween(stats->videoPayloadBytes, lastStats_->videoPayloadBytes, elapsed);
        audio =
            zvstream::KbpsBetween(stats->audioPayloadBytes, lastStats_->audioPayloadBytes, elapsed);
    }
    // The rates go last: a reader that sees this tick's rates sees the rest
    // of the tick as well.
    setStatus(ZV_DOWNLOAD_FIRST_VIDEO_TIME, stats->firstVideoTime);
    setStatus(ZV_DOWNLOAD_FIRST_AUDIO_TIME, stats->firstAudioTime);
    setStatus(ZV_DOWNLOAD_CREATED_TIME, stats->startTime);
    setStatus(ZV_DOWNLOAD_RESOLVED_TIME, stats->resolvedTime);
    setStatus(ZV_DOWNLOAD_CONNECTED_TIME, stats->connectedTime);
    setStatus(ZV_DOWNLOAD_SERVER_ADDRESS, stats->serverAddress.c_str());
    setStatus(ZV_DOWNLOAD_VIDEO_KBPS, video);
    setStatus(ZV_DOWNLOAD_AUDIO_KBPS, audio);
    // The next rate interval starts here, the same way start set it for the first one.
    lastStatusTime_ = zvf_gettimems();
    lastStats_ = std::move(stats);
}

// --- the downloader: starting and stopping ---

ZVCStreamDownloader::ZVCStreamDownloader(const ZVSDownloadConfig& config)
    : config_(config),
      loop_(std::make_unique<ZVCMessageLoopEx>()),
      fetcher_(std::make_shared<ZVCRtmpAacAddrsFetcher>()) {}

ZVCStreamDownloader::~ZVCStreamDownloader() {
    stop();
    // The fetcher goes first: its completion may still post a start task,
    // which then finds the downloader stopped.
    fetcher_.reset();
    // Everything posted before this runs first; the last receive thread is
    // joined while the downloader it calls back is still whole.
    auto done = loop_->postTask([this] {
        std::shared_ptr<ZVCRtmpDownloadWarper> last;
        {
            std::lock_guard<std::mutex> guard(wrapperLock_);
            last.swap(wrapper_);
        }
        if (last)
            last->stop();
    });
    // The wait is skipped when the loop hands back no usable future.
    if (done.valid())
        done.wait();
    loop_->quit();
    loop_->join();
    addresses_.clear();
}

void ZVCStreamDownloader::setID(std::string id) {
    moduleId_ = id;
    ZVCModule::setID(std::move(id));
}

void ZVCStreamDownloader::start(const std::string& url) {
    // A second start while running is ignored, so stop must come first.
    if (running_)
        return;
    running_ = true;
    // These reset per play: the first-video marker, the reconnect count and the published count of
    // QUIC addresses.
    firstVideoSeen_ = false;
    reconnectCount_ = 0;
    url_ = url;
    setStatus(ZV_DOWNLOAD_QUIC_ADDRESSES, (int64_t)0);
    connectStarts_.reset(*this);
    // In the accelerated play mode nothing connects until the fetch completes; onFetchDone then
    // runs on the fetcher's thread.
    if (config_.playMode == ZVCRtmpAacAddrsFetcher::kAcceleratedPlayMode) {
        fetcher_->fetchAacAddrs(
            url, kPlayRequestType, config_.playMode,
            [this](const std::vector<ZVSAccRtmpItem>& items, const ZVSAccRtmpResp& resp,
                   bool quit) { onFetchDone(items, resp, quit); });
        return;
    }
    // Outside the accelerated mode, the play URL is connected at once with the configured channel
    // type.
    startInternal(config_.channelType, 0, url);
    setStatus(ZV_DOWNLOAD_ADDRESS_KIND, kPlayUrlAddress);
}

void ZVCStreamDownloader::stop() {
    // The fetcher is cancelled on every stop, even when the downloader is not running.
    fetcher_->cancel();
    firstVideoSeen_ = false;
    if (!running_) {
        DLOG(ZVLOG_INFO, "downloader %p has been stopped!", (void*)this);
        return;
    }
    running_ = false;
    stopInternal();
}

void ZVCStreamDownloader::onFetchDone(const std::vector<ZVSAccRtmpItem>& items,
                                      const ZVSAccRtmpResp& resp, bool quit) {
    DLOG(ZVLOG_INFO, "Acc fetcher done");
    // A cancelled fetch records nothing and starts nothing.
    if (quit) {
        DLOG(ZVLOG_INFO, "Download quit");
        return;
    }
    setFetchResult(resp);
    // Without fetched items the play URL is used, as outside the accelerated mode, after the
    // fetch's code and message have been recorded.
    if (items.empty()) {
        startInternal(config_.channelType, 0, url_);
        setStatus(ZV_DOWNLOAD_ADDRESS_KIND, kPlayUrlAddress);
        return;
    }
    setStatus(ZV_DOWNLOAD_QUIC_ADDRESSES, zvstream::CountQuicAddresses(items));
    setAddresses(items);
    // The first connection goes to the rotation's current address, with the play URL given as its
    // fallback.
    ZVSAccRtmpItem first = addresses_.current(ownUrlAddress());
    startInternal(zvstream::ChannelOf(first), 0, first.url);
    setStatus(ZV_DOWNLOAD_ADDRESS_KIND, kOtherAddress);
}

void ZVCStreamDownloader::setFetchResult(const ZVSAccRtmpResp& resp) {
    setStatus(ZV_DOWNLOAD_FETCH_CODE, (int64_t)resp.code);
    // The service's message wins when it has one. Otherwise code 0 reads "Success" and any other
    // code leaves the text empty; for example, code 5 with no message gives "".
    const char* message = !resp.message.empty() ? resp.message.c_str()
                          : resp.code == 0      ? "Success"
                                                : "";
    setStatus(ZV_DOWNLOAD_FETCH_MESSAGE, message);
}

void ZVCStreamDownloader::setAddresses(const std::vector<ZVSAccRtmpItem>& items) {
    std::vector<ZVSAccRtmpItem> ordered;
    for (const auto& item : items) {
        // QUIC items go to the front and TCP items to the back, each kept only if channelType
        // allows it. For example, T1, Q1, T2, Q2 gives Q2, Q1, T1, T2 with type 0, T1, T2 with
        // type 1, and Q2, Q1 with type 2.
        if (item.isQuic && config_.channelType != kChannelTcp)
            ordered.insert(ordered.begin(), item);
        else if (!item.isQuic && config_.channelType != kChannelQuic)
            ordered.push_back(item);
    }
    addresses_.assign(std::move(ordered));
}

ZVSAccRtmpItem ZVCStreamDownloader::ownUrlAddress() const {
    return zvstream::OwnUrlAddress<ZVSAccRtmpItem>(url_, config_.channelType);
}

void ZVCStreamDownloader::startInternal(int channelType, int delayMs, const std::string& url) {
    // The start is counted at once on the calling thread, even if the posted task later finds the
    // downloader stopped.
    connectStarts_.count(*this, channelType);
    // Creating and swapping wrappers happens only on the downloader's loop, so two starts never
    // interleave.
    loop_->postTask([this, channelType, delayMs, url] {
        if (!running_) {
            DLOG(ZVLOG_INFO, "download %p  has been stopped!", (void*)this);
            return;
        }
        DLOG(ZVLOG_INFO, "startInternal url:%s, channelType: %d, delay: %dms",
             zvf_mask_url_secrets(url).c_str(), channelType, delayMs);
        // The stream URL stays the play URL, while the connect URL is the address chosen for this
        // attempt.
        auto wrapper = std::make_shared<ZVCRtmpDownloadWarper>(url_, url, channelType, factory_);
        wrapper->setID(moduleId_);
        std::shared_ptr<ZVCRtmpDownloadWarper> previous;
        {
            std::lock_guard<std::mutex> guard(wrapperLock_);
            previous.swap(wrapper_);
            wrapper_ = wrapper;
        }
        // The previous thread was stopped by the reconnect that led here.
        previous.reset();
        wrapper->start(this, delayMs);
        setStatus(ZV_DOWNLOAD_CHANNEL_TYPE, (int64_t)channelType);
    });
}

void ZVCStreamDownloader::stopInternal() {
    // The stop is posted rather than done here because it is also called on the receive thread,
    // which cannot join itself.
    loop_->postTask([this] {
        // Joined outside the lock: the thread may be waiting for it in its
        // first frame's status update. Only this loop releases wrappers.
        std::shared_ptr<ZVCRtmpDownloadWarper> current;
        {
            std::lock_guard<std::mutex> guard(wrapperLock_);
            current = wrapper_;
        }
        if (current)
            current->stop();
    });
}

// --- events and reconnects ---

void ZVCStreamDownloader::OnRecvEvent(void* context, int eventId, const char* text) {
    // A null text is passed on as an empty string.
    if (context)
        static_cast<ZVCStreamDownloader*>(context)->onRecvDownloadEvent(eventId, text ? text : "");
}

void ZVCStreamDownloader::onRecvDownloadEvent(int eventId, const std::string& message) {
    DLOG(ZVLOG_INFO, "event :%d msg:%s", eventId, message.c_str());
    // A stream that ended retries the same address; a failed connect, below, moves on to the next
    // one.
    if (eventId == CZVRtmpRecvThread::kEventNoMedia) {
        // Raised on the receive thread after the stream's last packet was
        // handed on: the listener sees the end in its place.
        ZVIStreamDownloadListener* listener = downloadListener_;
        if (listener)
            listener->onStreamEnded();
        reconnectServer(false);
        return;
    }
    if (eventId == CZVRtmpRecvThread::kEventConnectFailed) {
        reconnectServer(true);
        return;
    }
    // Any other event reaches the notify listener unchanged.
    notifyEvent(eventId, message);
}

void ZVCStreamDownloader::reconnectServer(bool advance) {
    // The stop task is posted ahead of the start task below, so the loop stops the old thread
    // before it swaps in the new wrapper.
    stopInternal();
    if (!running_) {
        DLOG(ZVLOG_INFO, "downloader %p has been stopped!!", (void*)this);
        return;
    }
    const auto plan = zvstream::PlanReconnect(addresses_, ownUrlAddress(), advance, reconnectCount_,
                                              config_.reconnectLimit);
    // An attempt of 0 means no reconnect is left, and the notify listener hears of the failure
    // once.
    if (plan.attempt == 0) {
        DLOG(ZVLOG_WARN, "all reconnect times:%d used!!", config_.reconnectLimit);
        notifyEvent(ZV_DOWNLOAD_EVT_RECONNECT_FAILED, "auto reconnect failed");
        return;
    }
    DLOG(ZVLOG_INFO, "reconnect server curtimes:%d, limit:%d", plan.attempt,
         config_.reconnectLimit);
    notifyEvent(ZV_DOWNLOAD_EVT_RECONNECT, "auto reconnect");
    // The new thread starts only after the configured reconnect interval, on the channel of the
    // chosen address.
    startInternal(zvstream::ChannelOf(plan.item),
                  zvstream::ReconnectDelayMs(config_.reconnectInterval), plan.item.url);
    setStatus(ZV_DOWNLOAD_ADDRESS_KIND, kOtherAddress);
}

void ZVCStreamDownloader::notifyEvent(int eventId, const std::string& message) {
    // The listener is read once into a local, so a concurrent setter cannot change it between the
    // test and the call.
    ZVINotifyCallback* listener = notifyListener_;
    if (!listener)
        return;
    listener->onNotifyEvent(eventId, zvstream::EventParams(message));
}

// --- media ---

void ZVCStreamDownloader::OnRecvAudio(void* context, const ZVSRtmpAudioFrame* frame) {
    if (context && frame)
        static_cast<ZVCStreamDownloader*>(context)->onRecvAudio(*frame);
}

void ZVCStreamDownloader::OnRecvVideo(void* context, const ZVSRtmpVideoFrame* frame) {
    if (context && frame)
        static_cast<ZVCStreamDownloader*>(context)->onRecvVideo(*frame);
}

void ZVCStreamDownloader::onRecvAudio(const ZVSRtmpAudioFrame& frame) {
    // Any media resets the count, so the limit bounds only reconnects that follow one another
    // without media in between.
    reconnectCount_ = 0;
    ZVIStreamDownloadListener* listener = downloadListener_;
    if (!listener)
        return;
    auto packet = std::make_shared<ZVSAudioPacket>();
    if (frame.codec == kFlvSoundAac) {
        packet->sampleRate = frame.sampleRate;
        packet->channels = frame.channels;
        packet->bitsPerSample = kAacBitsPerSample;
        // A sequence header becomes the codec config packet and anything else raw AAC; every codec
        // other than AAC is passed on as MP3.
        packet->packetType =
            frame.kind == kAudioAacSequenceHeader ? ZV_AUDIO_AAC_CONFIG : ZV_AUDIO_AAC_RAW;
    } else {
        packet->packetType = ZV_AUDIO_MP3;
    }
    packet->timestamp = frame.timestamp;
    packet->audioData.assign((const char*)frame.data, frame.size);
    listener->onRecvAudioPacket(packet);
}

void ZVCStreamDownloader::onRecvVideo(const ZVSRtmpVideoFrame& frame) {
    reconnectCount_ = 0;
    ZVIStreamDownloadListener* listener = downloadListener_;
    if (!listener)
        return;
    auto packet = std::make_shared<ZVSNALPacket>();
    // Only frameType 0 counts as a key frame.
    packet->nalType = frame.frameType == 0 ? ZV_NAL_KEY_FRAME : ZV_NAL_INTER_FRAME;
    packet->nalData.assign((const char*)frame.data, frame.size);
    packet->gopIndex = (uint64_t)(int64_t)frame.gopIndex;
    packet->frameIndex = (uint64_t)(int64_t)frame.indexInGop;
    packet->refFrameIndex = (uint64_t)(int64_t)frame.frameNumber;
    packet->pts = (uint64_t)frame.pts;
    packet->dts = (uint64_t)frame.dts;
    // Only the first video frame after start triggers an immediate status update, so the
    // first-video time shows before the next tick. exchange keeps it to one update even when
    // frames race.
    if (!firstVideoSeen_.exchange(true)) {
        std::lock_guard<std::mutex> guard(wrapperLock_);
        if (wrapper_)
            wrapper_->updateStatus();
    }
    listener->onRecvVideoPacket(packet);
}
