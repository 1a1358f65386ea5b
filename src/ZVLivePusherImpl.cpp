// The push session's core: posting, start and stop of a push, the status
// chain, event routing, the media callbacks and the bitrate settings.
#include "ZVLivePusherImpl.h"

#include "ZVLivePlayer.h"
#include "ZVLivePusher.h"
#include "ZVLiveSessionEnd.h"
#include "basic/datareport/zvreport.h"
#include "basic/log/zvlog.h"
#include "basic/log/zvlog_appender.h"
#include "basic/zvf_util.h"

#include <cstdlib>
#include <utility>

namespace {

constexpr int64_t kStatusIntervalMs = 1000;
constexpr double kQoSIntervalSeconds = 2.0;
// Passed unchanged to zvReportDAU on each start task that gets past the m_isDestroying check.
constexpr int32_t kPushDauEvent = 1999;
// The id suffix is the current millisecond time modulo this, so 0 to 9999; a time of 123456789 ms
// appends "6789" to the URL.
constexpr int kModuleIdModulo = 10000;

using HostCall = ZVCHostGate<ZVLivePusherCallback>::Kind;

// Used only to print flags in log lines.
const char* yesNo(bool value) {
    return value ? "true" : "false";
}

// An integer parameter of an event; absent or not a number reads as 0.
int intParam(const std::map<std::string, std::string>& params, const char* key, bool* present) {
    // present is overwritten on every call, so a caller that reads it must do so before the next
    // intParam call.
    const auto it = params.find(key);
    *present = it != params.end();
    // atoi reads leading digits only: "12px" gives 12, and "abc" gives 0 with present still true.
    return *present ? std::atoi(it->second.c_str()) : 0;
}

}  // namespace

// Components made here live for the whole session; the uploader and the controller are made per
// push in startTask.
ZVLivePusherImpl::ZVLivePusherImpl()
    : m_captureAndEnc(std::make_shared<ZVCCaptureAndEnc>()),
      m_messageLoop(std::make_unique<ZVCMessageLoopEx>()),
      m_dataReport(std::make_shared<ZVCDataReport>()),
      m_muxer(std::make_shared<ZVCMuxer>()) {
    zvInitLog();
    ZVLOG(ZVLOG_DEBUG, "ZVLivePusherImpl construction: %p", static_cast<void*>(this));
    // Pictures and sound go to the host whenever it has a callback set.
    m_host.openMedia(true);
    // m_configParam still holds its default values here, so the recorder starts at the default
    // resolution's size until applyVideoSize changes it.
    const ZVSVideoSize size = zvVideoResolutionSize(m_configParam._videoResolution);
    m_muxer->setVideoSize(size.width, size.height);
    // Called on the thread whose write failed; the muxer goes before the
    // session does.
    m_muxer->encoder().setFailureListener([this](MP4Encoder::Failure failure,
                                                 const std::string& path) {
        // A write failure is reported straight from the failing thread and leaves the recording
        // state as it is.
        if (failure == MP4Encoder::Failure::kWriteFailed) {
            notifyRecordFailure(ZVE_PUSH_ERR_RECORD_WRITE_FAIL, "local record write failed", path);
            return;
        }
        // The first file could not take its header: nothing was recorded,
        // as when the file cannot be made. The recording ends on the loop
        // before the host hears of it, so that it may start another at
        // once.
        if (m_isDestroying.load())
            return;
        // The path is copied into the task because the failing thread's string may be gone by the
        // time the loop runs it.
        post([path](ZVLivePusherImpl& self) {
            // Unless the host has stopped it and started another meanwhile.
            if (self.m_isRecording.load() && self.m_muxer->encoder().currentPath().empty())
                self.stopRecordTask();
            self.notifyRecordFailure(ZVE_PUSH_ERR_RECORD_OPEN_FAIL, "local record open failed",
                                     path);
        });
    });
}

// After close has already run release, m_released makes this call return at once.
ZVLivePusherImpl::~ZVLivePusherImpl() {
    // Ended by close as a rule; a session owned without a handle ends here.
    release();
}

// shared_from_this requires the session to be owned by a std::shared_ptr; the lambda's strong
// reference keeps the session alive until release has run.
void ZVLivePusherImpl::close() {
    // Queued start tasks see this and make nothing new.
    m_isDestroying.store(true);
    // A host that lets go from inside a callback does so on a thread that
    // the release may join (a capture thread, the uploader's or the loop's), or one that waits for
    // such a thread.
    zvEndSession(m_host, "pusher_ending", [self = shared_from_this()] { self->release(); });
}

void ZVLivePusherImpl::release() {
    // exchange returns the previous value, so the second of close and the destructor returns here
    // without touching members that are already reset.
    if (m_released.exchange(true))
        return;
    ZVLOG(ZVLOG_DEBUG, "ZVLivePusherImpl destruction: %p", static_cast<void*>(this));
    zvclogger_appender_flush();
    // No picture, sound or encoded frame reaches a session that is going,
    // and no call reaches the host.
    m_captureAndEnc->setCallBack(nullptr);
    m_isDestroying.store(true);
    m_host.shut();
    // Atomic load because component threads read the pointer the same way.
    if (auto uploader = std::atomic_load(&m_streamUploader))
        uploader->setNotifyListener(nullptr);
    // The session's own tasks use the components: the loop ends first (a
    // running task finishes, queued ones run, timed ones are dropped), then
    // the controller, whose loop calls back and may still post here, then
    // the rest.
    m_messageLoop->quit();
    m_messageLoop->join();
    // Cleared only after the join, since loop tasks read m_qos without atomics; media threads that
    // still load it get null and skip the controller.
    std::atomic_store(&m_qos, std::shared_ptr<ZVCQoS>());
    // From here no loop exists to post to; the muxer's failure listener checks m_isDestroying, set
    // above, before it posts.
    m_messageLoop.reset();
    // A task that ran after the first clearing may have set it again.
    m_captureAndEnc->setCallBack(nullptr);
    // The capture object goes first: its sources, encoder and sound stop
    // there, so no media thread is still inside a callback of this session
    // when the recorder and uploader go.
    m_captureAndEnc.reset();
    // A recording still open keeps what was written.
    m_muxer->stop();
    // The recorder goes after stop, so a file that is still open is finalized before its owner is
    // destroyed.
    m_muxer.reset();
    m_dataReport.reset();
    // Atomic store pairs with the atomic loads in the media and quality callbacks.
    std::atomic_store(&m_streamUploader, std::shared_ptr<ZVCStreamUploader>());
}

bool ZVLivePusherImpl::startPush(const char* url) {
    if (url == nullptr)
        return false;
    // The URL is copied because the caller's buffer may not outlive the queued task.
    std::string copy(url);
    // The stop comes first so that a second startPush tears down the running push before the new
    // uploader replaces it; stopTask does nothing when no push runs.
    post([](ZVLivePusherImpl& self) { self.stopTask(); });
    post([copy](ZVLivePusherImpl& self) { self.startTask(copy); });
    // The first status task runs one second after the start; the chain then re-posts itself.
    post([](ZVLivePusherImpl& self) { self.statusTask(); }, kStatusIntervalMs);
    return true;
}

void ZVLivePusherImpl::stopPush() {
    post([](ZVLivePusherImpl& self) { self.stopTask(); });
}

void ZVLivePusherImpl::setCallback(ZVLivePusherCallback* callback, void* userData) {
    m_host.setCallback(callback, userData);
    ZVLOG(ZVLOG_DEBUG, "m_callback: %p, m_userData: %p", static_cast<void*>(callback), userData);
}

// Runs on the loop. If close has begun, the task leaves every component as it is, although
// startPush has already returned true.
void ZVLivePusherImpl::startTask(const std::string& url) {
    ZVLOG(ZVLOG_DEBUG, "m_isPushing: %s, url: %s", yesNo(m_isPushing.load()),
          zvf_mask_url_secrets(url).c_str());
    if (m_isDestroying.load())
        return;

    // The previous uploader stops receiving this session as listener, so its late events cannot
    // reach the host.
    if (m_streamUploader)
        m_streamUploader->setNotifyListener(nullptr);
    auto uploader =
        std::make_shared<ZVCStreamUploader>(zvPushUploadConfig(m_isCapturing.load(), m_nearestIP));
    // Published before the listener is set and start is called, so events raised by the new
    // uploader find m_streamUploader pointing to it.
    std::atomic_store(&m_streamUploader, uploader);
    uploader->setNotifyListener(this);
    uploader->start(url);
    // Comes after the store so that the new uploader receives the new id.
    updateID(url);

    // A fresh controller for each push. applyQoSBitrates reads m_qos, so it must follow this
    // store.
    std::atomic_store(&m_qos, std::make_shared<ZVCQoS>(this, this));
    m_qos->reset(m_configParam._enableAutoAdjust != 0);
    applyQoSBitrates();
    m_qos->setAutoAdjustStrategy(m_configParam._autoAdjustStrategy);
    m_qos->setVideoResolution(m_configParam._qosResolution);
    // Without auto adjust the controller is configured but never runs on a timer.
    if (m_configParam._enableAutoAdjust != 0)
        m_qos->startWithInterval(kQoSIntervalSeconds);

    // The callback is set before encoding starts, so the first encoded frames reach didEncVideo.
    m_captureAndEnc->setCallBack(this);
    m_captureAndEnc->startEncode();
    // Set last; stopTask and statusTask key off this flag.
    m_isPushing.store(true);

    m_dataReport->m_url = url;
    m_dataReport->m_isp2p = false;
    m_dataReport->start();
    zvReportDAU(kPushDauEvent);
}

void ZVLivePusherImpl::updateID(const std::string& url) {
    ZVLOG(ZVLOG_DEBUG, "id: %s", zvf_mask_url_secrets(url).c_str());
    // The full URL stays inside the process; only the log masks it.
    const std::string id = url + std::to_string(zvf_gettimems() % kModuleIdModulo);
    m_captureAndEnc->setID(id);
    if (m_streamUploader)
        m_streamUploader->setID(id);
    m_dataReport->setID(id);
}

// Runs on the loop. Returns early when no push runs, so startPush's leading stop costs nothing on
// the first start.
void ZVLivePusherImpl::stopTask() {
    if (!m_isPushing.load())
        return;
    // A local recording's file ends with the push; the recording state
    // stays until stopLocalRecord.
    m_muxer->encoder().close();
    // Status reports pause until the next push sends its first encoded video packet.
    m_hasSentVideo.store(false);
    ZVLOG(ZVLOG_DEBUG, "m_isPushing: %s", yesNo(true));
    if (m_qos)
        m_qos->stop();
    m_isPushing.store(false);
    m_isEncodingForRecord.store(false);
    // Detaches the encoder's listener before it stops.
    m_captureAndEnc->stopEncode();
    if (m_streamUploader) {
        // The listener is detached before stop, so events raised while stopping do not come back
        // here. The stopped uploader stays in m_streamUploader until the next start replaces it,
        // and the quality getters keep reading it until then.
        m_streamUploader->setNotifyListener(nullptr);
        m_streamUploader->stop();
    }
    m_dataReport->stopPush();
}

void ZVLivePusherImpl::statusTask() {
    // The chain ends itself once neither a push nor a preview runs; startPush posts a new one.
    if (!m_isPushing.load() && !m_isCapturing.load())
        return;
    notifyStatus();
    post([](ZVLivePusherImpl& self) { self.statusTask(); }, kStatusIntervalMs);
}

void ZVLivePusherImpl::notifyStatus() {
    // No report is sent before didEncVideo has handed a packet to an uploader while a controller
    // existed.
    if (!m_hasSentVideo.load())
        return;
    if (!m_streamUploader) {
        ZVLOG(ZVLOG_DEBUG, "%s", "null streamUploader");
        return;
    }
    ZVCStreamUploader& uploader = *m_streamUploader;
    ZVSPushStatusFigures figures;
    figures.audioWaiting = uploader.getIntStatus(ZV_UPLOAD_AUDIO_WAITING);
    figures.videoWaiting = uploader.getIntStatus(ZV_UPLOAD_VIDEO_WAITING);
    figures.audioKbps = uploader.getIntStatus(ZV_UPLOAD_AUDIO_SENT_KBPS);
    figures.videoKbps = uploader.getIntStatus(ZV_UPLOAD_VIDEO_SENT_KBPS);
    // Copied once, so width, height and GOP come from the same parameter set.
    const ZVSVideoEncoderParam encode = m_captureAndEnc->encodeParam();
    figures.videoFps = m_captureAndEnc->encodedFps();
    figures.serverAddress = uploader.getStringStatus(ZV_UPLOAD_SERVER_ADDRESS);
    figures.width = encode.width;
    figures.height = encode.height;
    figures.gopSeconds = encode.gop;
    notifyHost(ZVE_PUSH_EVT_STATUS, zvPushStatusParams(figures));
    m_dataReport->updatePushStatus();
}

void ZVLivePusherImpl::notifyHost(int eventId, const ZVPushParams& params) {
    // Status events are not logged because they arrive once a second.
    if (eventId != ZVE_PUSH_EVT_STATUS && eventId != ZVE_PLAY_EVT_STATUS)
        ZVLOG(ZVLOG_DEBUG, "eventId: %d", eventId);
    m_host.pass(HostCall::Event, false, [&](ZVLivePusherCallback* callback, void* userData) {
        zvNotifyPushHost(callback, userData, eventId, params);
        return true;
    });
}

void ZVLivePusherImpl::notifyRecordFailure(int eventId, const char* message,
                                           const std::string& path) {
    // The same message goes into the log and into EVT_MSG; EVT_TIME is the millisecond time at
    // which the host is notified.
    ZVLOG(ZVLOG_ERROR, "%s: %s", message, path.c_str());
    notifyHost(eventId, {{"EVT_MSG", message},
                         {"EVT_PARAM1", path},
                         {"EVT_TIME", std::to_string(zvf_gettimems())}});
}

// Runs on the raising thread. A ResolutionChange route never reaches the host, because every path
// of that case returns; every other action ends in notifyHost with the routed public id.
void ZVLivePusherImpl::onNotifyEvent(int eventId,
                                     const std::map<std::string, std::string>& params) {
    const ZVSPushEventRoute route = zvRoutePushEvent(eventId);
    bool present = false;
    switch (route.action) {
        case ZVEPushEventAction::ResolutionChange: {
            ZVLOG(ZVLOG_DEBUG, "%s", "eventId: 1005, screen resolution change");
            // The controller raises 1005 too, with a bitrate in EVT_PARAM1.
            if (intParam(params, "EVT_PARAM1", &present) != 1 || !present)
                return;
            // present is not checked after these calls; the zero test below stands in for missing
            // keys. For example, EVT_PARAM1 "1" with 1280, 720 and 1500 posts the change, while a
            // controller's EVT_PARAM1 of "800" returns above.
            const int width = intParam(params, "EVT_PARAM_VIDEO_WIDTH", &present);
            const int height = intParam(params, "EVT_PARAM_VIDEO_HEIGHT", &present);
            const int bitrate = intParam(params, "EVT_PARAM_ENCODE_BITRATE", &present);
            if (width != 0 && height != 0 && bitrate != 0) {
                post([width, height, bitrate](ZVLivePusherImpl& self) {
                    self.resolutionChangeTask(width, height, bitrate);
                });
            }
            return;
        }
        case ZVEPushEventAction::AudioOnly:
            // Loaded atomically because the start task may replace the uploader while this thread
            // runs.
            if (auto uploader = std::atomic_load(&m_streamUploader))
                uploader->setPureAudioMode(true);
            break;
        case ZVEPushEventAction::CameraAvailable: {
            // Only the presence of the index is checked here; its range is checked on the loop.
            const int camera = intParam(params, "EVT_PARAM1", &present);
            if (present)
                post([camera](ZVLivePusherImpl& self) { self.cameraAvailableTask(camera); });
            break;
        }
        case ZVEPushEventAction::ClearCapturing:
            // No picture will come: a running push goes on with its sound,
            // as without a preview, rather than waiting for video.
            m_isCapturing.store(false);
            if (auto uploader = std::atomic_load(&m_streamUploader))
                uploader->setPureAudioMode(true);
            break;
        case ZVEPushEventAction::PassOn:
            break;
    }
    notifyHost(route.publicId, zvPushParamsOf(params));
}

void ZVLivePusherImpl::onUploadReady(bool ready) {
    // isOutputReady returns this flag; stopTask clears it.
    m_isEncodingForRecord.store(ready);
}

void ZVLivePusherImpl::resolutionChangeTask(int width, int height, int bitrate) {
    ZVLOG(ZVLOG_DEBUG,
          "eventId: 1005,onNotifyEventChangeResolution  width:%d, height:%d,bitrate:%d", width,
          height, bitrate);
    // The bounds are kept in the configuration, so the next start's applyQoSBitrates applies them
    // again.
    const ZVSBitrateBounds bounds = zvResolutionChangeBitrates(bitrate);
    m_configParam._videoBitrateFix = bounds.fix;
    m_configParam._videoBitrateMax = bounds.max;
    m_configParam._videoBitrateMin = bounds.min;
    if (m_qos)
        m_qos->setVideoBitrate(bounds.min, bounds.max, bounds.fix);
}

void ZVLivePusherImpl::cameraAvailableTask(int cameraIndex) {
    ZVLOG(ZVLOG_DEBUG, "camera: %d", cameraIndex);
    ZVCCaptureAndEnc& capture = *m_captureAndEnc;
    // The camera restarts only while a preview runs and the index lies in [0, cameraCount). Pure
    // audio mode is switched off below in every case.
    if (m_isCapturing.load() && cameraIndex >= 0 && cameraIndex < capture.cameraCount()) {
        capture.changeEncodeParam([](ZVSVideoEncoderParam& param) { param.encodeMode = 0; });
        capture.switchCamera(cameraIndex);
        if (auto camera = capture.camera(cameraIndex)) {
            // The camera is stopped, re-pointed at the capture object and started again, in that
            // order.
            camera->stop();
            camera->setCallback(&capture);
            camera->start(static_cast<unsigned>(cameraIndex));
        }
    }
    if (m_streamUploader)
        m_streamUploader->setPureAudioMode(false);
}

void ZVLivePusherImpl::applyQoSBitrates() {
    if (!m_qos) {
        ZVLOG(ZVLOG_DEBUG, "%s", "null qos");
        return;
    }
    // Argument order is minimum, maximum, fixed.
    m_qos->setVideoBitrate(m_configParam._videoBitrateMin, m_configParam._videoBitrateMax,
                           m_configParam._videoBitrateFix);
}

void ZVLivePusherImpl::setVideoBitRate(unsigned long kbps) {
    post([kbps](ZVLivePusherImpl& self) { self.videoBitrateTask(static_cast<int32_t>(kbps)); });
}

void ZVLivePusherImpl::videoBitrateTask(int32_t kbps) {
    ZVLOG(ZVLOG_DEBUG, "bitrate: %d", kbps);
    // The new rate is the fixed bound too, and widens the other two.
    ZVSPushConfigParam& config = m_configParam;
    // Example: with minimum 300, maximum 1000 and fixed 800, a rate of 1200 gives fixed and
    // maximum 1200, minimum 300; a rate of 200 gives minimum 200 and maximum 1000.
    config._videoBitrate = kbps;
    config._videoBitrateFix = kbps;
    if (config._videoBitrateMax < kbps)
        config._videoBitrateMax = kbps;
    if (config._videoBitrateMin > kbps)
        config._videoBitrateMin = kbps;
    // A strategy of -1 keeps the controller's bounds unchanged, but the encoder still takes the
    // new rate below.
    if (config._autoAdjustStrategy != -1 && m_qos)
        applyQoSBitrates();
    m_captureAndEnc->setBitrate(kbps);
}

// The member pointer lets the three bound setters share one task. name is kept by pointer in the
// queued task, so it must outlive that task, as string literals do.
void ZVLivePusherImpl::setBitrateBound(int32_t ZVSPushConfigParam::*bound, const char* name,
                                       int kbps) {
    post([bound, name, kbps](ZVLivePusherImpl& self) {
        // An unchanged value skips both the log line and the controller call.
        if (self.m_configParam.*bound == kbps)
            return;
        self.m_configParam.*bound = kbps;
        ZVLOG(ZVLOG_DEBUG, "m_qos: %p, m_configParam.%s: %d", static_cast<void*>(self.m_qos.get()),
              name, kbps);
        self.applyQoSBitrates();
    });
}

void ZVLivePusherImpl::setVideoBitRateMin(int kbps) {
    setBitrateBound(&ZVSPushConfigParam::_videoBitrateMin, "_videoBitrateMin", kbps);
}

void ZVLivePusherImpl::setVideoBitRateMax(int kbps) {
    setBitrateBound(&ZVSPushConfigParam::_videoBitrateMax, "_videoBitrateMax", kbps);
}

void ZVLivePusherImpl::setVideoBitRateFix(int kbps) {
    setBitrateBound(&ZVSPushConfigParam::_videoBitrateFix, "_videoBitrateFix", kbps);
}

void ZVLivePusherImpl::setAutoAdjustStrategy(int strategy) {
    post([strategy](ZVLivePusherImpl& self) {
        // An unchanged strategy is not passed to the controller again.
        if (self.m_configParam._autoAdjustStrategy == strategy)
            return;
        ZVLOG(ZVLOG_DEBUG, "m_qos: %p, strategy: %d", static_cast<void*>(self.m_qos.get()),
              strategy);
        self.m_configParam._autoAdjustStrategy = strategy;
        if (self.m_qos)
            self.m_qos->setAutoAdjustStrategy(strategy);
        else
            ZVLOG(ZVLOG_DEBUG, "%s", "null qos");
    });
}

void ZVLivePusherImpl::setVideoResolution(int resolution) {
    post([resolution](ZVLivePusherImpl& self) {
        // The size goes to the recorder and the encoder before the controller's resolution index
        // is derived from it.
        const ZVSVideoSize size = zvVideoResolutionSize(resolution);
        self.m_configParam._videoResolution = resolution;
        self.applyVideoSize(size.width, size.height);
        self.applyEncodeParams();
        self.m_configParam._qosResolution = zvQoSResolutionIndex(size.width, size.height);
        if (self.m_qos)
            self.m_qos->setVideoResolution(self.m_configParam._qosResolution);
        else
            ZVLOG(ZVLOG_DEBUG, "%s", "null qos");
    });
}

void ZVLivePusherImpl::setVideoQualityParamPreset(int preset, int ratio) {
    post([preset, ratio](ZVLivePusherImpl& self) { self.presetTask(preset, ratio); });
}

void ZVLivePusherImpl::presetTask(int preset, int ratio) {
    ZVLOG(ZVLOG_DEBUG, "preset: %d, ratio: %d", preset, ratio);
    // The preset rewrites the configuration first; every step below reads the values it set.
    m_presetType = preset;
    zvApplyVideoQualityPreset(m_configParam, preset, ratio);
    const ZVSVideoSize size = zvVideoResolutionSize(m_configParam._videoResolution);
    applyEncodeParams();
    m_captureAndEnc->setCaptureVideoResolution(size.width, size.height);
    applyVideoSize(size.width, size.height);
    m_captureAndEnc->setBitrate(m_configParam._videoBitrateFix);
    m_configParam._qosResolution = zvQoSResolutionIndex(size.width, size.height);
    // Without a controller the new configuration waits for the next start, which applies it in
    // startTask.
    if (!m_qos)
        return;
    applyQoSBitrates();
    m_qos->setAutoAdjustStrategy(m_configParam._autoAdjustStrategy);
    m_qos->setVideoResolution(m_configParam._qosResolution);
}

void ZVLivePusherImpl::setNearestIP(bool enable) {
    post([enable](ZVLivePusherImpl& self) {
        ZVLOG(ZVLOG_DEBUG, "enable: %s", yesNo(enable));
        // Read only by startTask, so a push that is running keeps its upload config.
        self.m_nearestIP = enable;
    });
}

// The quality callbacks run on the controller's thread and read components directly.
int ZVLivePusherImpl::getEncoderBitrate() {
    return static_cast<int>(m_captureAndEnc->getIntStatus(ZV_STATUS_ENCODED_BITRATE));
}

int ZVLivePusherImpl::getInputBitrate() {
    auto uploader = std::atomic_load(&m_streamUploader);
    if (!uploader)
        return 0;
    // Queued video and audio rates are summed into one figure in kbps.
    return static_cast<int>(uploader->getIntStatus(ZV_UPLOAD_VIDEO_QUEUED_KBPS) +
                            uploader->getIntStatus(ZV_UPLOAD_AUDIO_QUEUED_KBPS));
}

int ZVLivePusherImpl::getSendBitrate() {
    auto uploader = std::atomic_load(&m_streamUploader);
    if (!uploader)
        return 0;
    return static_cast<int>(uploader->getIntStatus(ZV_UPLOAD_VIDEO_SENT_KBPS) +
                            uploader->getIntStatus(ZV_UPLOAD_AUDIO_SENT_KBPS));
}

int ZVLivePusherImpl::getAdjustThreshold() {
    // Fixed; it is not read from the configuration.
    constexpr int kReferenceValue = 40;
    return kReferenceValue;
}

int ZVLivePusherImpl::getVideoCacheCount() {
    auto uploader = std::atomic_load(&m_streamUploader);
    // 0 while no uploader exists; a stopped uploader still answers until it is replaced.
    return uploader ? static_cast<int>(uploader->getIntStatus(ZV_UPLOAD_VIDEO_WAITING)) : 0;
}

int ZVLivePusherImpl::getVideoDropCount() {
    auto uploader = std::atomic_load(&m_streamUploader);
    return uploader ? static_cast<int>(uploader->getIntStatus(ZV_UPLOAD_VIDEO_DROPPED)) : 0;
}

// A rate of 0 is ignored; width and height are only logged.
void ZVLivePusherImpl::onEncoderParamsChangedBitrate(int bitrate, int width, int height) {
    if (bitrate == 0)
        return;
    ZVLOG(ZVLOG_DEBUG, "onEncoderParamsChangedBitrate bitrate:%d, width: %d, height: %d", bitrate,
          width, height);
    // Goes through the same task as a host setting, so a controller change also rewrites the fixed
    // bound and widens the others.
    post([bitrate](ZVLivePusherImpl& self) { self.videoBitrateTask(bitrate); });
}

void ZVLivePusherImpl::setDropEnable(bool enable) {
    // Runs on the caller's thread, against whichever uploader is current.
    if (auto uploader = std::atomic_load(&m_streamUploader))
        uploader->setDropEnable(enable);
}

std::future<ZVLivePusherImpl::State> ZVLivePusherImpl::stateForTesting() {
    // Posted directly rather than through post, so the future resolves once every task posted
    // earlier has run.
    return m_messageLoop->postTask([this] {
        return State{m_configParam,          m_presetType, m_isPushing.load(),
                     m_isCapturing.load(),   m_nearestIP,  m_isEncodingForRecord.load(),
                     bool(m_streamUploader), bool(m_qos),  m_isRecording.load()};
    });
}

void ZVLivePusherImpl::setCapturingForTesting(bool capturing) {
    // Runs on the loop, so it is ordered with the tasks that read the flag.
    post([capturing](ZVLivePusherImpl& self) { self.m_isCapturing.store(capturing); });
}

void ZVLivePusherImpl::markVideoSentForTesting() {
    m_hasSentVideo.store(true);
}

void ZVLivePusherImpl::applyEncodeParams() {
    // The lambda reads a snapshot of the configuration taken before the call.
    const ZVSPushConfigParam config = m_configParam;
    m_captureAndEnc->changeEncodeParam([&config](ZVSVideoEncoderParam& param) {
        param.fps = config._videoFps;
        param.gop = config._videoGop;
        param.profile = config._videoProfile;
        param.rateControl = config._videoRateControl;
        param.encodeMode = config._videoEncodeMode;
        param.bitrate = config._videoBitrateFix;
    });
}

void ZVLivePusherImpl::applyVideoSize(int width, int height) {
    // The recorder and the capture object get the same size, so a recording matches the pushed
    // stream.
    m_muxer->setVideoSize(width, height);
    m_captureAndEnc->setVideoResolution(width, height);
    // The capture object sizes only the screen's encode by itself; a
    // camera or host picture is encoded at the configured size.
    if (m_previewSource != kZVCaptureSrcScreen)
        m_captureAndEnc->setEncodeSize(width, height, true);
}

// ---- what the capture-and-encode object hands over ----

void ZVLivePusherImpl::didCaptureVideo(const uint8_t* picture, int length, int width, int height) {
    // Runs on a capture thread; the gate decides whether a host callback is set.
    m_host.pass(HostCall::Media, false, [&](ZVLivePusherCallback* callback, void* userData) {
        callback->onVideoDataCallback(picture, length, width, height, userData);
        return true;
    });
}

// Processed pictures are not passed on.
void ZVLivePusherImpl::didProcessVideo(const uint8_t*, int, int) {}

void ZVLivePusherImpl::didCaptureAudio(const uint8_t* pcm, int length, int sampleRate, int channels,
                                       int64_t timeMs) {
    // The host receives the time as low and high 32-bit halves: 4294967301 ms gives low 5 and high
    // 1. A negative time becomes a large unsigned value first.
    const uint64_t time = static_cast<uint64_t>(timeMs);
    m_host.pass(HostCall::Media, false, [&](ZVLivePusherCallback* callback, void* userData) {
        callback->onAudioDataCallback(
            pcm, length, sampleRate, channels, static_cast<int>(static_cast<uint32_t>(time)),
            static_cast<int>(static_cast<uint32_t>(time >> 32)), userData);
        return true;
    });
}

// Runs on the encoder's thread.
void ZVLivePusherImpl::didEncVideo(const ZVSNALPacket* frame) {
    if (frame == nullptr)
        return;
    if (auto uploader = std::atomic_load(&m_streamUploader)) {
        uploader->sendVideoPacket(*frame);
        auto qos = std::atomic_load(&m_qos);
        if (!qos) {
            ZVLOG(ZVLOG_DEBUG, "%s", "null qos");
            return;
        }
        // m_hasSentVideo is set only when both an uploader and a controller exist, which is what
        // starts status reports.
        qos->setHasVideo();
        m_hasSentVideo.store(true);
    }
    if (m_isRecording.load())
        m_muxer->writeVideo(reinterpret_cast<const uint8_t*>(frame->nalData.data()),
                            static_cast<int>(frame->nalData.size()),
                            frame->nalType == ZV_NAL_KEY_FRAME, static_cast<int64_t>(frame->pts));
}

void ZVLivePusherImpl::didEncAudio(const ZVSAudioPacket* frame) {
    if (frame == nullptr)
        return;
    // Audio goes to the uploader whether or not a controller exists.
    if (auto uploader = std::atomic_load(&m_streamUploader))
        uploader->sendAudioPacket(frame->timestamp, frame->audioData);
    if (m_isRecording.load())
        m_muxer->writeAudio(reinterpret_cast<const uint8_t*>(frame->audioData.data()),
                            static_cast<int>(frame->audioData.size()),
                            static_cast<int64_t>(frame->timestamp));
}

bool ZVLivePusherImpl::isOutputReady() {
    // Read by the capture object from its own thread.
    return m_isEncodingForRecord.load();
}
