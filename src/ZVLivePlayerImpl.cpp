// The play session: posting, start and stop of a play, the status chain,
// event routing and the hand-over of pictures and sound to the host.
#include "ZVLivePlayerImpl.h"

#include <sys/stat.h>

#include <utility>

#include "ZVCRenderAndDec.h"
#include "ZVLivePlayHost.h"
#include "ZVLivePlayer.h"
#include "ZVLiveSessionEnd.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "audio/ZVAudioEngine/core/ZVCPlayProcessor.h"
#include "basic/datareport/zvreport.h"
#include "basic/log/zvlog.h"
#include "basic/log/zvlog_appender.h"
#include "basic/zvf_util.h"

namespace {

// Each status task reposts itself this long after it ran, so a playing session reports about once
// a second.
constexpr int64_t kStatusIntervalMs = 1000;
constexpr int32_t kPlayDauEvent = 1998;
// The id's suffix is the clock in ms modulo this, 0 to 9999.
constexpr int kModuleIdModulo = 10000;
// Only play type 1 is the low-delay play; every other value plays plain.
constexpr int kLowDelayPlay = 1;
// Downloader play modes: the low-delay play asks the play-address service
// first.
constexpr int32_t kPlayModeAccelerated = 4;
constexpr int32_t kPlayModePlain = 1;
constexpr int32_t kReconnectLimit = 8;
constexpr double kReconnectIntervalSeconds = 3.0;
constexpr unsigned kMaxSpeakerVolume = 65535;

using HostCall = ZVCHostGate<ZVLivePlayerCallback>::Kind;

const char* yesNo(bool value) {
    return value ? "true" : "false";
}

// E.g. playType 1 gives play mode 4 and playType 0 or 2 gives mode 1; the reconnect limit of 8 at
// 3-second intervals holds either way.
ZVSDownloadConfig downloadConfig(int playType) {
    ZVSDownloadConfig config;
    config.playMode = playType == kLowDelayPlay ? kPlayModeAccelerated : kPlayModePlain;
    config.reconnectLimit = kReconnectLimit;
    config.reconnectInterval = kReconnectIntervalSeconds;
    config.channelType = 0;
    return config;
}

}  // namespace

// The pipeline, the task loop and the data report are made here and let go in release, after the
// loop has been joined.
ZVLivePlayerImpl::ZVLivePlayerImpl()
    : m_renderAndDec(std::make_shared<ZVCRenderAndDec>()),
      m_messageLoop(std::make_unique<ZVCMessageLoopEx>()),
      m_dataReport(std::make_shared<ZVCDataReport>()) {
    ZVLOG(ZVLOG_DEBUG, "ZVLivePlayerImpl construction: %p", static_cast<void*>(this));
    zvInitLog();
}

ZVLivePlayerImpl::~ZVLivePlayerImpl() {
    // Ended by close as a rule; a session owned without a handle ends here.
    release();
}

// shared_from_this needs the session to be owned by a std::shared_ptr already; the captured
// pointer keeps it alive until the release task has run.
void ZVLivePlayerImpl::close() {
    // Queued start tasks see this and make nothing new.
    m_isDestroying.store(true);
    // A host that lets go from inside a callback does so on a thread that
    // the release may join (a pipeline's, the downloader's or the loop's), or one that waits for
    // such a thread.
    zvEndSession(m_host, "player_ending", [self = shared_from_this()] { self->release(); });
}

void ZVLivePlayerImpl::release() {
    // The exchange lets only the first of close and the destructor release; a second call returns
    // at once.
    if (m_released.exchange(true))
        return;
    ZVLOG(ZVLOG_DEBUG, "ZVLivePlayerImpl destruction: %p", static_cast<void*>(this));
    zvclogger_appender_flush();
    m_isDestroying.store(true);
    // Shut before the listeners are cleared: after it no call reaches the host, and it waits for
    // the calls under way except those the gate's rules let go.
    m_host.shut();
    m_isPlaying.store(false);
    // Loaded atomically since the loop thread stores a new downloader at each start.
    if (auto downloader = std::atomic_load(&m_streamDownloader)) {
        downloader->setDownloadListener(nullptr);
        downloader->setNotifyListener(nullptr);
    }
    // Joined so the loop thread is gone before the members its tasks use by address are reset.
    m_messageLoop->quit();
    m_messageLoop->join();
    // The downloader's receive thread hands packets to the pipeline: it
    // ends first. A pipeline thread inside a callback here still holds the
    // session; the shut door sends it back.
    std::atomic_store(&m_streamDownloader, std::shared_ptr<ZVCStreamDownloader>());
    m_dataReport.reset();
    m_renderAndDec.reset();
    m_messageLoop.reset();
}

// A positive delay posts a timed task; zero or less runs it in queue order.
template <typename Task>
void ZVLivePlayerImpl::post(Task&& task, int64_t delayMs) {
    // Tasks hold the session by address: the destructor runs the queued
    // ones and drops the timed ones before the members go.
    auto run = [this, task = std::forward<Task>(task)]() mutable { task(*this); };
    if (delayMs > 0)
        m_messageLoop->postTask(std::move(run), delayMs);
    else
        m_messageLoop->postTask(std::move(run));
}

std::shared_ptr<ZVCStreamDownloader> ZVLivePlayerImpl::downloader() const {
    return std::atomic_load(&m_streamDownloader);
}

// Returns once every task queued before the empty one has run; when postTask gives no valid future
// it returns without waiting.
void ZVLivePlayerImpl::waitForLoop() {
    std::future<void> done = m_messageLoop->postTask([] {});
    if (done.valid())
        done.wait();
}

void ZVLivePlayerImpl::startPlay(const char* url, int playType) {
    // A null URL is ignored; the URL is copied since the caller's string need not outlive the
    // queued task.
    if (url == nullptr)
        return;
    std::string copy(url);
    // Stop, start, then the first status task a second later, in that order on the one loop
    // thread: the stop ends a play under way before the new one starts.
    post([](ZVLivePlayerImpl& self) { self.stopTask(); });
    post([copy, playType](ZVLivePlayerImpl& self) { self.startTask(copy, playType); });
    post([](ZVLivePlayerImpl& self) { self.statusTask(); }, kStatusIntervalMs);
}

void ZVLivePlayerImpl::stopPlay() {
    post([](ZVLivePlayerImpl& self) { self.stopTask(); });
}

void ZVLivePlayerImpl::setCallback(ZVLivePlayerCallback* callback, void* userData) {
    // The gate stores the callback and waits for the calls under way that began before, so the
    // host may free its old callback once this returns.
    m_host.setCallback(callback, userData);
    ZVLOG(ZVLOG_DEBUG, "m_callback: %p, m_userData: %p", static_cast<void*>(callback), userData);
}

void ZVLivePlayerImpl::startTask(const std::string& url, int playType) {
    ZVLOG(ZVLOG_DEBUG, "m_isPlaying: %s, url: %s", yesNo(m_isPlaying.load()),
          zvf_mask_url_secrets(url).c_str());
    // Runs on the loop thread; quits without a pipeline or once close or release has begun.
    if (!m_renderAndDec) {
        ZVLOG(ZVLOG_DEBUG, "%s", "null renderAndDec");
        return;
    }
    if (m_isDestroying.load())
        return;
    // The pipeline is given this session and started only when no play is under way, which the
    // stop posted just before ensures.
    if (!m_isPlaying.load()) {
        m_renderAndDec->setCallBack(this, weak_from_this());
        m_renderAndDec->start(playType);
    }
    // A fresh downloader is made at each start with the config for this play type.
    auto downloader = std::make_shared<ZVCStreamDownloader>(downloadConfig(playType));
    std::atomic_store(&m_streamDownloader, downloader);
    // After the store: updateID gives the id to m_streamDownloader, which is now this downloader.
    updateID(url);
    m_renderAndDec->updateAudioInfo(nullptr, nullptr, nullptr);
    downloader->setDownloadListener(this);
    downloader->setNotifyListener(this);
    downloader->start(url);
    m_dataReport->m_url = url;
    m_dataReport->m_isp2p = false;
    m_dataReport->start();
    zvReportDAU(kPlayDauEvent);
    // Media calls to the host open before m_isPlaying is set; incoming packets are passed on only
    // once m_isPlaying is true.
    m_host.openMedia(true);
    m_isPlaying.store(true);
}

void ZVLivePlayerImpl::updateID(const std::string& url) {
    ZVLOG(ZVLOG_DEBUG, "id: %s", zvf_mask_url_secrets(url).c_str());
    // The full URL stays inside the process; only the log masks it.
    const std::string id = url + std::to_string(zvf_gettimems() % kModuleIdModulo);
    if (m_streamDownloader)
        m_streamDownloader->setID(id);
    m_renderAndDec->setID(id);
    m_dataReport->setID(id);
}

void ZVLivePlayerImpl::stopTask() {
    // Runs on the loop thread; without a play under way it does nothing.
    if (!m_isPlaying.load())
        return;
    ZVLOG(ZVLOG_DEBUG, "m_isPlaying: %s", yesNo(true));
    // Closing the media first waits for the pictures and sound under way into the host and sends
    // later ones back, so none reaches it while the pipeline stops.
    m_host.openMedia(false);
    m_isPlaying.store(false);
    if (!m_renderAndDec) {
        ZVLOG(ZVLOG_DEBUG, "%s", "null renderAndDec");
        return;
    }
    // m_isPlaying is already false here, so packets that still arrive while the downloader stops
    // are dropped in onRecvAudioPacket and onRecvVideoPacket.
    if (m_streamDownloader) {
        m_streamDownloader->setDownloadListener(nullptr);
        m_streamDownloader->setNotifyListener(nullptr);
        m_streamDownloader->stop();
    }
    m_renderAndDec->stop();
    if (m_dataReport)
        m_dataReport->stopPlay();
}

void ZVLivePlayerImpl::statusTask() {
    // The chain ends when play stops; a later start posts a new first task.
    if (!m_isPlaying.load())
        return;
    notifyStatus();
    post([](ZVLivePlayerImpl& self) { self.statusTask(); }, kStatusIntervalMs);
}

void ZVLivePlayerImpl::notifyStatus() {
    // No report until the stream has begun, as routed from internal event 12008, nor before a
    // first picture or first audio has a time.
    if (!m_isStreamBegun.load())
        return;
    if (!m_renderAndDec) {
        ZVLOG(ZVLOG_DEBUG, "%s", "null renderAndDec");
        return;
    }
    if (!m_streamDownloader) {
        ZVLOG(ZVLOG_DEBUG, "%s", "null downloader");
        return;
    }
    ZVCRenderAndDec& pipeline = *m_renderAndDec;
    ZVCStreamDownloader& downloader = *m_streamDownloader;
    // Both times still zero means nothing has arrived yet, so there is nothing to report.
    if (pipeline.getIntStatus(ZV_RENDER_FIRST_PICTURE_TIME) == 0 &&
        downloader.getIntStatus(ZV_DOWNLOAD_FIRST_AUDIO_TIME) == 0)
        return;
    ZVSPlayStatusFigures figures;
    figures.audioCacheMs = pipeline.getAudioCacheTime();
    figures.videoCacheSpanMs = static_cast<int64_t>(pipeline.videoCacheSpan());
    figures.audioKbps = downloader.getIntStatus(ZV_DOWNLOAD_AUDIO_KBPS);
    figures.videoKbps = downloader.getIntStatus(ZV_DOWNLOAD_VIDEO_KBPS);
    figures.videoFps = pipeline.videoFps();
    figures.serverAddress = downloader.getStringStatus(ZV_DOWNLOAD_SERVER_ADDRESS);
    figures.width = pipeline.pictureWidth();
    figures.height = pipeline.pictureHeight();
    // Straight to the host: the dictionary keeps its order, which a map
    // would not.
    notifyHost(ZVE_PLAY_EVT_STATUS, zvPlayStatusParams(figures));
    // The pipeline statistics and the report are updated only after the host has had the figures.
    pipeline.updateStatistics();
    m_dataReport->updatePlayStatus();
}

void ZVLivePlayerImpl::onNotifyEvent(int eventId,
                                     const std::map<std::string, std::string>& params) {
    // Without a callback the event is dropped before routing, so the stream-begun flag is not
    // changed either.
    if (!m_host.hasCallback())
        return;
    const ZVSPlayEventRoute route = zvRoutePlayEvent(eventId);
    // E.g. internal 12008 sets the flag and reaches the host as ZVE_PLAY_EVT_PLAY_BEGIN; 12012
    // clears it and goes out as ZVE_PLAY_ERR_NET_DISCONNECT.
    if (route.effect == ZVEPlayEventEffect::StreamBegun)
        m_isStreamBegun.store(true);
    else if (route.effect == ZVEPlayEventEffect::StreamEnded)
        m_isStreamBegun.store(false);
    notifyHost(route.publicId, ZVPlayParams(params.begin(), params.end()));
}

void ZVLivePlayerImpl::notifyHost(int publicId, const ZVPlayParams& params) {
    if (!m_host.hasCallback())
        return;
    ZVLOG(ZVLOG_DEBUG, "event id:%d", publicId);
    // A callback cleared after the check above makes pass return false without a call; events pass
    // while the media are closed, but not once the gate is shut.
    m_host.pass(HostCall::Event, false, [&](ZVLivePlayerCallback* callback, void* userData) {
        zvNotifyPlayHost(callback, userData, publicId, params);
        return true;
    });
}

void ZVLivePlayerImpl::onUploadReady(bool /*ready*/) {}

void ZVLivePlayerImpl::onRecvAudioPacket(ZVSAudioPacketPtr packet) {
    // Packets that arrive while no play is under way are dropped.
    if (m_isPlaying.load() && m_renderAndDec)
        m_renderAndDec->appendAudioPacket(std::move(packet));
}

void ZVLivePlayerImpl::onRecvVideoPacket(ZVSNALPacketPtr packet) {
    if (m_isPlaying.load() && m_renderAndDec)
        m_renderAndDec->appendVideoPacket(std::move(packet));
}

void ZVLivePlayerImpl::onStreamEnded() {
    if (m_isPlaying.load() && m_renderAndDec)
        m_renderAndDec->endVideoStream();
}

// ---- pictures and sound to the host ----

template <typename Call>
bool ZVLivePlayerImpl::callHost(Call&& call) {
    // While the media are closed, pass returns true without calling the host; with no callback it
    // returns false.
    return m_host.pass(HostCall::Media, true, std::forward<Call>(call));
}

bool ZVLivePlayerImpl::onVideoData(const uint8_t* data, int length, int width, int height,
                                   int format) {
    // Pictures reach the host only between openMedia(true) in startTask and openMedia(false) in
    // stopTask or the shut in release.
    return callHost([&](ZVLivePlayerCallback* callback, void* userData) {
        return zvPlayHostVideo(callback, userData, data, length, width, height, format);
    });
}

bool ZVLivePlayerImpl::onAudioData(const uint8_t* data, int length, int sampleRate, int channels,
                                   int timeLow, int timeHigh) {
    return callHost([&](ZVLivePlayerCallback* callback, void* userData) {
        return zvPlayHostAudio(callback, userData, false, data, length, sampleRate, channels,
                               timeLow, timeHigh);
    });
}

bool ZVLivePlayerImpl::onAudioPlayData(const uint8_t* data, int length, int sampleRate,
                                       int channels, int timeLow, int timeHigh) {
    return callHost([&](ZVLivePlayerCallback* callback, void* userData) {
        return zvPlayHostAudio(callback, userData, true, data, length, sampleRate, channels,
                               timeLow, timeHigh);
    });
}

// ---- settings, posted ----

void ZVLivePlayerImpl::setRenderFrame(HWND window, RECT rect) {
    // Settings run on the loop thread in the order posted; the window and rectangle are copied
    // into the task.
    post([window, rect](ZVLivePlayerImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "hWnd: 0x%08llX, rect(%ld, %ld, %ld, %ld)",
              static_cast<unsigned long long>(window), static_cast<long>(rect.left),
              static_cast<long>(rect.top), static_cast<long>(rect.right),
              static_cast<long>(rect.bottom));
        self.m_renderAndDec->setRenderFrame(window, rect);
    });
}

void ZVLivePlayerImpl::updateRenderFrame(HWND window, RECT rect) {
    post([window, rect](ZVLivePlayerImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "hWnd: 0x%08llX, rect(%ld, %ld, %ld, %ld)",
              static_cast<unsigned long long>(window), static_cast<long>(rect.left),
              static_cast<long>(rect.top), static_cast<long>(rect.right),
              static_cast<long>(rect.bottom));
        self.m_renderAndDec->updateRenderFrame(window, rect);
    });
}

void ZVLivePlayerImpl::closeRenderFrame() {
    post([](ZVLivePlayerImpl& self) { self.m_renderAndDec->closeRenderFrame(); });
}

void ZVLivePlayerImpl::setMute(bool mute) {
    post([mute](ZVLivePlayerImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "mute: %s", yesNo(mute));
        self.m_renderAndDec->setMute(mute);
    });
}

void ZVLivePlayerImpl::setRenderMode(int mode) {
    post([mode](ZVLivePlayerImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "mode: %d", mode);
        self.m_renderAndDec->setRenderMode(mode);
    });
}

void ZVLivePlayerImpl::setRotation(int rotation) {
    post([rotation](ZVLivePlayerImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "rotation: %d", rotation);
        self.m_renderAndDec->setRotation(rotation);
    });
}

void ZVLivePlayerImpl::setRenderYMirror(bool mirror) {
    post([mirror](ZVLivePlayerImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "mirror: %s", yesNo(mirror));
        self.m_renderAndDec->setRenderYMirror(mirror);
    });
}

void ZVLivePlayerImpl::setOutputVideoFormat(int format) {
    post([format](ZVLivePlayerImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "format: %d", format);
        self.m_renderAndDec->setOutputVideoFormat(format);
    });
}

// ---- speaker, on the caller's thread ----

int ZVLivePlayerImpl::speakerDeviceCount() {
    // The speaker calls run on the caller's thread against ZVCQuorAudioEngine::GetInstance()
    // rather than the pipeline, except the device name.
    const int count = ZVCQuorAudioEngine::GetInstance()->SpeakerDeviceCount();
    ZVLOG(ZVLOG_DEBUG, "Speaker device count: %d", count);
    return count;
}

std::string ZVLivePlayerImpl::speakerDeviceName(int index) {
    std::string name = m_renderAndDec ? m_renderAndDec->speakerDeviceName(index) : std::string();
    ZVLOG(ZVLOG_DEBUG, "Speaker device name: %s", name.c_str());
    return name;
}

void ZVLivePlayerImpl::selectSpeakerDevice(int index) {
    ZVLOG(ZVLOG_DEBUG, "index: %d", index);
    ZVCQuorAudioEngine::GetInstance()->SelectSpeakerDevice(index);
}

unsigned ZVLivePlayerImpl::speakerVolume() {
    const unsigned volume =
        static_cast<unsigned>(ZVCQuorAudioEngine::GetInstance()->SpeakerVolume());
    ZVLOG(ZVLOG_DEBUG, "Speaker device volume: %u", volume);
    return volume;
}

void ZVLivePlayerImpl::setSpeakerVolume(unsigned volume) {
    ZVLOG(ZVLOG_DEBUG, "volume: %u", volume);
    // Clamped before the cast to int, so any value fits: 70000 goes in as 65535.
    const unsigned bounded = volume > kMaxSpeakerVolume ? kMaxSpeakerVolume : volume;
    ZVCQuorAudioEngine::GetInstance()->SetSpeakerVolume(static_cast<int>(bounded));
}

unsigned ZVLivePlayerImpl::speakerVolumeIndication() {
    return static_cast<unsigned>(ZVCQuorAudioEngine::GetInstance()->SpeakerVolumeIndication());
}

// ---- snapshot ----

int ZVLivePlayerImpl::captureVideoSnapShot(const std::wstring& path) {
    struct stat info;
    // An existing file is refused first, so an existing path gives FILE_EXISTS even when nothing
    // plays.
    if (stat(zvf_wstring_to_utf8(path).c_str(), &info) == 0)
        return ZVE_PLAY_SNAPSHOT_FILE_EXISTS;
    // A play that has started but whose stream has not yet begun counts as not playing.
    if (!m_isStreamBegun.load() || !m_isPlaying.load())
        return ZVE_PLAY_SNAPSHOT_NOT_PLAYING;
    post([path](ZVLivePlayerImpl& self) { self.m_renderAndDec->captureVideoSnapShot(path); });
    // QUEUED means only posted; the capture itself runs later on the loop thread and its outcome
    // is not returned.
    return ZVE_PLAY_QUEUED;
}
