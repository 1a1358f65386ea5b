// The render-and-decode object: decoding and picture hand-over, the render
// window's tasks, the audio road to the play processor and the render
// statistics.
#include "ZVCRenderAndDec.h"

#include <cinttypes>
#include <future>
#include <utility>

#include "ZVPreviewWindow.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVCQuorAudioEngine.h"
#include "audio/ZVAudioEngine/core/ZVCAudioConfig.h"
#include "audio/ZVAudioEngine/core/ZVCPlayProcessor.h"
#include "basic/log/zvlog.h"
#include "basic/zvf_util.h"
#include "libyuv.h"
#include "network/ZVINotifyCallback.h"

namespace {

// Play type 1 is the low-delay play: a short engine jitter and a decoder
// that hands each picture out at once.
constexpr int kLowDelayPlay = 1;
// The three engine jitter figures, which start passes in this order to SetJitterParameters.
struct JitterFigures {
    int minimum;
    int target;
    int maximum;
};
// start picks kLowDelayJitter for play type 1 and kDefaultJitter for any other play type.
constexpr JitterFigures kLowDelayJitter = {120, 400, 500};
constexpr JitterFigures kDefaultJitter = {400, 1200, 1500};

// The format the host's player callback receives its PCM in.
constexpr int kCallbackSampleRate = 48000;
// start passes these to setCallbackFormat together with kCallbackSampleRate: 48000 Hz, one
// channel, 16 bits.
constexpr int kCallbackChannels = 1;
constexpr int kCallbackBits = 16;

// Audio frame record codes of the engine road.
constexpr int kEngineFrameKindAac = 10;

// Render intervals worth counting and logging, ms.
constexpr uint64_t kBlockMs = 500;
// The thresholds nest. A 700 ms gap only counts as over 500. A 900 ms gap also logs the 800 line.
// A 1200 ms gap counts as over 500, logs three lines and counts as over 1000.
constexpr uint64_t kLongBlockMs = 800;
constexpr uint64_t kVeryLongBlockMs = 1000;
// The FPS status is recomputed once at least this many ms have passed since the last window began.
constexpr uint64_t kRateWindowMs = 1000;

// Passed as the quality to addSnapShot for every snapshot.
constexpr int kSnapshotQuality = 100;

// "Resolution changed", in the GBK bytes the host reads.
const char kSizeChangedText[] = "\xB7\xD6\xB1\xE6\xC2\xCA\xB8\xC4\xB1\xE4";

// Preprocessor output formats for the output video formats.
int preprocessorOutput(int outputVideoFormat) {
    // Any other output format maps to kZVPixelNone. With that format, renderTask leaves the
    // preprocessor's output frame size unchanged.
    if (outputVideoFormat == ZV_RENDER_OUTPUT_I420)
        return kZVPixelI420;
    if (outputVideoFormat == ZV_RENDER_OUTPUT_32BIT)
        return kZVPixelRGBA32;
    return kZVPixelNone;
}

// lowHalf and highHalf split a 64-bit ms time into the two 32-bit ints the host's audio callbacks
// take. Going through uint32_t keeps the bits as they are. For example, 0x18C12345678 gives low
// 0x12345678 and high 0x18C.
int lowHalf(int64_t time) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(time)));
}

int highHalf(int64_t time) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(time) >> 32));
}

}  // namespace

// The play processor and audio config are made here and never replaced. clock_ reads zvf_gettimems
// until a test sets its own clock.
ZVCRenderAndDec::ZVCRenderAndDec()
    : play_processor_(std::make_shared<ZVCPlayProcessor>()),
      audio_config_(std::make_shared<ZVCAudioConfig>()),
      loop_(std::make_unique<ZVCMessageLoopEx>()),
      clock_([] { return zvf_gettimems(); }) {
    // The decoder only calls back from inside DoCodec, which this object
    // alone calls: it may point here for the object's whole life.
    decoder_.callback = this;
    jitter_ = std::make_shared<ZVCVideoJitterBuffer>(this);
}

// The snapshot callback is cleared first, so the capture singleton is not left pointing at this
// object while it is torn down.
ZVCRenderAndDec::~ZVCRenderAndDec() {
    ZVCSnapShotCapture::instance()->clearCallback(this);
    // The jitter buffer's loop decodes into this object and reads jitter_
    // while doing so: it ends before the pointer is let go.
    jitter_->close();
    jitter_.reset();
    if (play_processor_)
        play_processor_->stop();
    // The preprocessor is dropped on the loop's thread, the only thread that uses preprocessor_
    // otherwise. This happens before the loop is quit and joined.
    loop_->postTask([this] {
        if (preprocessor_)
            preprocessor_->setListener(nullptr);
        preprocessor_.reset();
    });
    loop_->quit();
    loop_->join();
    loop_.reset();
    // The decoder is closed last. The jitter buffer is closed and the loop is joined by now, so
    // nothing can still be calling DoCodec.
    decoder_.Close();
}

// The callback is stored together with a weak handle to its owner, under owner_mutex_. lockOwner
// reads both under the same lock.
void ZVCRenderAndDec::setCallBack(ZVIRenderAndDecCallback* callback, std::weak_ptr<void> owner) {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    callback_ = callback;
    owner_ = std::move(owner);
}

// The callback is handed out only while the owner can be locked. Callers keep the returned Owner
// alive until the callback returns, so the owner cannot go away during the call. A null callback
// means the owner is gone.
ZVCRenderAndDec::Owner ZVCRenderAndDec::lockOwner() {
    std::lock_guard<std::mutex> lock(owner_mutex_);
    Owner owner;
    owner.hold = owner_.lock();
    if (owner.hold)
        owner.callback = callback_;
    return owner;
}

// Rebuilding the string from c_str() drops anything after an embedded NUL character.
void ZVCRenderAndDec::setID(std::string id) {
    ZVCModule::setID(std::string(id.c_str()));
}

// statisticFrame calls this under stats_mutex_. setClockForTesting swaps clock_ under the same
// mutex, so a swap cannot race a frame's time read.
uint64_t ZVCRenderAndDec::now() const {
    return clock_();
}

void ZVCRenderAndDec::setClockForTesting(Clock clock) {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    // An empty clock puts back zvf_gettimems.
    clock_ = clock ? std::move(clock) : Clock([] { return zvf_gettimems(); });
}

// ---- start and stop ----

void ZVCRenderAndDec::start(int playType) {
    // Calling stop first lets a restart close the decoder and jitter buffer before Init runs
    // again. resetStatistics then zeroes the counters and publishes the zeros.
    stop();
    resetStatistics();
    const bool lowDelay = playType == kLowDelayPlay;
    // Init gets false only for play type 1, the low-delay play.
    decoder_.Init(!lowDelay);
    units_decoding_ = 0;
    pictures_decoded_ = 0;
    picture_width_ = 0;
    picture_height_ = 0;
    mp3_reported_ = false;
    jitter_->start();
    if (!play_processor_)
        return;
    const JitterFigures& jitter = lowDelay ? kLowDelayJitter : kDefaultJitter;
    ZVCQuorAudioEngine::GetInstance()->SetJitterParameters(jitter.minimum, jitter.target,
                                                           jitter.maximum);
    // shared_from_this needs this object to be owned by a shared_ptr when start is called.
    // Otherwise it throws std::bad_weak_ptr.
    play_processor_->setCallback(std::weak_ptr<ZVIAudioPlayerCallback>(shared_from_this()));
    play_processor_->setCallbackFormat(kCallbackSampleRate, kCallbackChannels, kCallbackBits);
    play_processor_->start();
}

// Clearing snapshot_pending_ keeps a request made before the stop from being filled by a picture
// of the next play. Zeroing picture_count_ makes the next picture set the first-picture time
// again.
void ZVCRenderAndDec::stop() {
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex_);
        snapshot_pending_ = false;
    }
    picture_width_ = 0;
    picture_height_ = 0;
    jitter_->stop();
    if (play_processor_)
        play_processor_->stop();
    decoder_.Close();
    std::lock_guard<std::mutex> lock(stats_mutex_);
    picture_count_ = 0;
}

// ---- received media ----

void ZVCRenderAndDec::appendVideoPacket(ZVSNALPacketPtr packet) {
    jitter_->appendNAL(std::move(packet));
}

void ZVCRenderAndDec::endVideoStream() {
    jitter_->appendEnd();
}

// The frame points into the packet's audioData and does not copy it. appendAudio runs while the
// packet is still held here.
void ZVCRenderAndDec::appendAudioPacket(ZVSAudioPacketPtr packet) {
    if (!packet || !play_processor_)
        return;
    if (packet->packetType == ZV_AUDIO_MP3) {
        // The engine plays AAC frames only: MP3 wrapped as one would play
        // as noise. Said once per play.
        if (!mp3_reported_.exchange(true))
            ZVLOG(ZVLOG_WARN, "%s", "MP3 audio cannot be played: its frames are dropped");
        return;
    }
    ZVSAudioFrame frame;
    frame.data = reinterpret_cast<const uint8_t*>(packet->audioData.data());
    frame.length = static_cast<int>(packet->audioData.size());
    frame.capacity = frame.length;
    frame.sample_rate = packet->sampleRate;
    frame.channels = packet->channels;
    frame.bits = packet->bitsPerSample;
    frame.time_stamp = static_cast<int64_t>(packet->timestamp);
    // AAC config and AAC raw packets keep their packet type as the frame kind. Every other type
    // gets 0, and codec_type is always 10.
    frame.frame_kind =
        (packet->packetType == ZV_AUDIO_AAC_CONFIG || packet->packetType == ZV_AUDIO_AAC_RAW)
            ? packet->packetType
            : 0;
    frame.codec_type = kEngineFrameKindAac;
    play_processor_->appendAudio(&frame);
}

void ZVCRenderAndDec::onReleaseVideoPacket(ZVSNALPacketPtr packet) {
    if (!packet)
        return;
    // The unit is counted before DoCodec runs. onVideoDecoded counts the picture from inside that
    // call, so both counters move together.
    ++units_decoding_;
    decoder_.DoCodec(reinterpret_cast<const uint8_t*>(packet->nalData.data()),
                     static_cast<int>(packet->nalData.size()), static_cast<int>(packet->pts),
                     static_cast<int>(packet->dts));
}

void ZVCRenderAndDec::onVideoStreamEnded() {
    decoder_.Drain();
    // Every unit is out now, as a picture or as nothing.
    units_decoding_ = pictures_decoded_.load();
}

int ZVCRenderAndDec::getPendingDecodeCount() {
    // With 10 units in and 7 pictures out, 3 are pending. A negative difference is reported as 0.
    const int64_t pending = units_decoding_.load() - pictures_decoded_.load();
    return pending > 0 ? static_cast<int>(pending) : 0;
}

// ---- pictures ----

void ZVCRenderAndDec::onVideoSizeChanged(int width, int height) {
    // Every value is sent as text. EVT_TIME comes from zvf_gettimems itself, not from clock_.
    raiseEvent(ZV_EVT_VIDEO_SIZE_CHANGED, {{"EVT_PARAM1", std::to_string(width)},
                                           {"EVT_PARAM2", std::to_string(height)},
                                           {"EVT_DESCRIPTION", kSizeChangedText},
                                           {"EVT_TIME", std::to_string(zvf_gettimems())}});
}

void ZVCRenderAndDec::onVideoDecoded(const ZVSDecodedFrame* frame, int /*size*/) {
    // The counters, statistics and jitter notice run for every decoded picture. They run even when
    // no preview is ready or frame is null.
    ++pictures_decoded_;
    statisticFrame();
    jitter_->onFrameDecoded();
    if (!preview_ready_ || frame == nullptr)
        return;
    const int width = frame->width;
    const int height = frame->height;
    picture_width_ = width;
    picture_height_ = height;
    packPicture(*frame);
    const int length = static_cast<int>(packed_.size());
    {
        std::lock_guard<std::mutex> lock(snapshot_mutex_);
        // The snapshot reads packed_ before postRender swaps it away. Done after that swap, it
        // would save an older buffer.
        if (snapshot_pending_) {
            ZVCSnapShotCapture::instance()->addSnapShot(snapshot_path_, packed_.data(), length,
                                                        width, height, kSnapshotQuality);
            snapshot_pending_ = false;
        }
    }
    // With a render window, the picture goes through the preprocessor on the loop. Without one,
    // the host receives the packed I420 directly on the decoding thread.
    if (render_target_set_) {
        postRender(width, height, preprocessorOutput(output_format_));
    } else {
        Owner owner = lockOwner();
        if (owner.callback)
            owner.callback->onVideoData(packed_.data(), length, width, height,
                                        ZV_RENDER_OUTPUT_I420);
    }
    // The timestamp is converted through int64_t before it becomes unsigned.
    jitter_->lastRenderedTime = static_cast<uint64_t>(static_cast<int64_t>(frame->timestamp));
}

void ZVCRenderAndDec::packPicture(const ZVSDecodedFrame& frame) {
    const int width = frame.width;
    const int height = frame.height;
    const int chromaWidth = width / 2;
    const int chromaHeight = height / 2;
    // Packed I420 size is width × height × 3 / 2. For 640x360 that is 230400 Y bytes, 57600 U and
    // 57600 V, 345600 in all.
    packed_.resize(static_cast<size_t>(width) * height * 3 / 2);
    // libyuv copies a plane without row padding (the decoder's usual
    // layout at common widths) in one go.
    uint8_t* y = packed_.data();
    uint8_t* u = y + static_cast<size_t>(width) * height;
    uint8_t* v = u + static_cast<size_t>(chromaWidth) * chromaHeight;
    libyuv::CopyPlane(frame.y, frame.yStride, y, width, width, height);
    libyuv::CopyPlane(frame.u, frame.uStride, u, chromaWidth, chromaWidth, chromaHeight);
    libyuv::CopyPlane(frame.v, frame.vStride, v, chromaWidth, chromaWidth, chromaHeight);
}

// Say pictures A and B both arrive before the task runs. B replaces A in pending_picture_, A's
// buffer goes back into packed_, and the single queued task renders B.
void ZVCRenderAndDec::postRender(int width, int height, int outputFormat) {
    bool queued = false;
    {
        // Prepared outside, swapped under the lock: the decoding thread
        // keeps the buffer the render task gave back.
        std::lock_guard<std::mutex> lock(picture_mutex_);
        pending_picture_.swap(packed_);
        pending_width_ = width;
        pending_height_ = height;
        pending_format_ = outputFormat;
        // This records whether a render task is already waiting, before the flag is set.
        queued = render_queued_;
        render_queued_ = true;
    }
    // One render task waits at most: a window slower than the decoder
    // skips pictures instead of queueing tasks without end.
    if (!queued)
        loop_->postTask([this] { renderTask(); });
}

// render_queued_ is cleared under the lock before rendering. A picture that arrives while this one
// renders then posts a new task. The three buffers rotate: packed_ to pending_picture_ to
// render_picture_ and back.
void ZVCRenderAndDec::renderTask() {
    int width = 0;
    int height = 0;
    int outputFormat = kZVPixelNone;
    {
        std::lock_guard<std::mutex> lock(picture_mutex_);
        render_queued_ = false;
        render_picture_.swap(pending_picture_);
        width = pending_width_;
        height = pending_height_;
        outputFormat = pending_format_;
    }
    // After closeRenderFrame there is no preprocessor, so the taken picture is dropped.
    if (!preprocessor_)
        return;
    if (outputFormat != kZVPixelNone)
        preprocessor_->setOutputFrameSize(width, height);
    preprocessor_->onCaptureVideo(render_picture_.data(), width, height, kZVPixelI420,
                                  outputFormat);
}

// The byte length depends on the format. For 1280x720, I420 is 1382400 bytes and RGBA32 is
// 3686400. Any other format is not delivered.
void ZVCRenderAndDec::onProcessedFrame(const uint8_t* data, int width, int height, int format,
                                       int64_t /*time_ms*/) {
    Owner owner = lockOwner();
    if (!owner.callback || data == nullptr)
        return;
    if (format == kZVPixelI420)
        owner.callback->onVideoData(data, width * height * 3 / 2, width, height,
                                    ZV_RENDER_OUTPUT_I420);
    else if (format == kZVPixelRGBA32)
        owner.callback->onVideoData(data, width * height * 4, width, height,
                                    ZV_RENDER_OUTPUT_32BIT);
}

// Preprocessor events are ignored and always answered with 0.
int ZVCRenderAndDec::onPreprocessorEvent(int /*event*/, int /*value*/) {
    return 0;
}

void ZVCRenderAndDec::onProcessedTexture(unsigned int, int, int, int64_t) {}

// ---- render window and settings ----

void ZVCRenderAndDec::setRenderFrame(HWND window, RECT rect) {
    // The teardown, if any, is posted first, and the new window task after it. Tasks run in order
    // on the loop, so the old preprocessor is gone before the new one is built.
    closeRenderFrame();
    loop_->postTask([this, window, rect] { return renderWindowTask(window, rect); });
}

// Runs on the loop. preview_ready_ is whatever selectPreprocessor returns, but the mirror flags
// are set on the new preprocessor either way.
bool ZVCRenderAndDec::renderWindowTask(HWND window, RECT rect) {
    render_target_set_ = true;
    render_window_ = window;
    if (preprocessor_)
        preprocessor_->setListener(nullptr);
    preprocessor_ = std::make_shared<CZVMVideoPreprocessor>();
    preprocessor_->setPreprocessorOrder(0);
    preview_ready_ = preprocessor_->selectPreprocessor(window, rect);
    preprocessor_->setRenderYMirror(render_y_mirror_);
    preprocessor_->setOutputYMirror(output_y_mirror_);
    // Applied here, not posted: a task posted now would carry the mode
    // of this moment and run after a host's change already queued.
    if (preview_ready_)
        zvApplyRenderMode(*preprocessor_, render_mode_);
    setRotation(rotation_);
    preprocessor_->setListener(this);
    return true;
}

int ZVCRenderAndDec::updateRenderFrame(HWND window, RECT rect) {
    // Does nothing until a preview is ready. It returns 0 in every case.
    if (!preview_ready_)
        return 0;
    loop_->postTask([this, window, rect] {
        // zvMoveRenderWindow receives setRenderFrame as its way to build the window anew.
        zvMoveRenderWindow(preprocessor_, render_window_, window, rect,
                           [this](HWND w, RECT r) { setRenderFrame(w, r); });
    });
    return 0;
}

// Does nothing when no preview is ready. preview_ready_ itself is left as it is. Clearing
// render_target_set_ on the loop makes later pictures go straight to the host.
void ZVCRenderAndDec::closeRenderFrame() {
    if (!preview_ready_)
        return;
    loop_->postTask([this] {
        render_target_set_ = false;
        if (preprocessor_)
            preprocessor_->setListener(nullptr);
        preprocessor_.reset();
    });
}

void ZVCRenderAndDec::setRenderMode(int mode) {
    // render_mode_ is also what renderWindowTask applies to a preprocessor it builds later.
    zvPostPreviewSetting(*loop_, preview_ready_, render_mode_, preprocessor_, mode,
                         zvApplyRenderMode);
}

void ZVCRenderAndDec::setRotation(int rotation) {
    // 1 to 4: upright, then each a quarter turn more; others only kept.
    zvPostPreviewSetting(*loop_, preview_ready_, rotation_, preprocessor_, rotation,
                         [](CZVMVideoPreprocessor& preprocessor, int turn) {
                             if (turn < 1 || turn > 4)
                                 return;
                             // 1 gives 0°, 2 gives 90°, 3 gives 180° and 4 gives 270°. Render and
                             // output are turned alike.
                             const int degrees = (turn - 1) * 90;
                             preprocessor.setRenderRotate(degrees);
                             preprocessor.setOutputRotate(degrees);
                         });
}

void ZVCRenderAndDec::setRenderYMirror(bool mirror) {
    zvPostPreviewSetting(*loop_, preview_ready_, render_y_mirror_, preprocessor_, mirror,
                         zvApplyRenderYMirror);
}

void ZVCRenderAndDec::setMute(bool muted) {
    if (play_processor_)
        play_processor_->setMute(muted);
}

std::shared_ptr<CZVMVideoPreprocessor> ZVCRenderAndDec::preprocessorForTesting() {
    // Reads preprocessor_ on the loop's thread and blocks until that task has run.
    return loop_->postTask([this] { return preprocessor_; }).get();
}

void ZVCRenderAndDec::waitForLoop() {
    // Tasks run in order, so once this empty task is done, every task posted before it has run. It
    // waits only when the future is valid.
    std::future<void> done = loop_->postTask([] {});
    if (done.valid())
        done.wait();
}

// ---- snapshots ----

int ZVCRenderAndDec::captureVideoSnapShot(std::wstring path) {
    // Only one request is kept. A second call before the next picture replaces the path. The
    // return is always 0; the result comes later through onSnapShot as an event.
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    snapshot_path_ = std::move(path);
    ZVCSnapShotCapture::instance()->setCallback(this);
    snapshot_pending_ = true;
    return 0;
}

void ZVCRenderAndDec::onSnapShot(int result, std::wstring path) {
    raiseEvent(ZV_EVT_PLAY_SNAPSHOT_DONE,
               {{"EVT_PARAM1", std::to_string(result)}, {"EVT_PARAM2", zvf_wstring_to_utf8(path)}});
}

void ZVCRenderAndDec::raiseEvent(int event, const std::map<std::string, std::string>& params) {
    Owner owner = lockOwner();
    // Events reach the callback only when it also implements ZVINotifyCallback. Otherwise they are
    // dropped.
    if (auto* notify = dynamic_cast<ZVINotifyCallback*>(owner.callback))
        notify->onNotifyEvent(event, params);
}

// ---- sound ----

void ZVCRenderAndDec::onPlayAAC(const uint8_t*, int, int64_t) {}

bool ZVCRenderAndDec::onPlayPCM(const int16_t* pcm, int length, int sample_rate, int channels,
                                int64_t time_ms) {
    Owner owner = lockOwner();
    // Without a live owner, the PCM is not delivered and false goes back to the play processor.
    if (!owner.callback)
        return false;
    return owner.callback->onAudioData(reinterpret_cast<const uint8_t*>(pcm), length, sample_rate,
                                       channels, lowHalf(time_ms), highHalf(time_ms));
}

bool ZVCRenderAndDec::onPlayMixPCM(const int16_t* pcm, int length, int sample_rate, int channels,
                                   int64_t time_ms) {
    Owner owner = lockOwner();
    if (!owner.callback)
        return false;
    return owner.callback->onAudioPlayData(reinterpret_cast<const uint8_t*>(pcm), length,
                                           sample_rate, channels, lowHalf(time_ms),
                                           highHalf(time_ms));
}

// For example, with total_cache_ms 200 and 5 frames queued at 48000 Hz, queued is 5 × 1024000 /
// 48000 ≈ 106.67, and the result is truncated to 306. With no sample rate, only total_cache_ms is
// returned.
unsigned int ZVCRenderAndDec::getAudioCacheTime() {
    if (!play_processor_)
        return 0;
    const ZVCAudioJitterBuffer jitter = play_processor_->jitter();
    if (jitter.sample_rate <= 0)
        return static_cast<unsigned int>(jitter.total_cache_ms);
    const float queued = static_cast<float>(jitter.frames.size()) * 1024000.0f /
                         static_cast<float>(jitter.sample_rate);
    return static_cast<unsigned int>(static_cast<float>(jitter.total_cache_ms) + queued);
}

void ZVCRenderAndDec::updateAudioInfo(int* minimum, int* target, int* maximum) {
    if (!play_processor_)
        return;
    // Null out-pointers are skipped. The engine singleton's minimum and maximum are recorded as
    // status values either way.
    int low = 0;
    int middle = 0;
    int high = 0;
    ZVCQuorAudioEngine::GetInstance()->GetJitterParameters(&low, &middle, &high);
    if (minimum)
        *minimum = low;
    if (target)
        *target = middle;
    if (maximum)
        *maximum = high;
    setStatus(ZV_RENDER_JITTER_MAX, static_cast<int64_t>(high));
    setStatus(ZV_RENDER_JITTER_MIN, static_cast<int64_t>(low));
}

void ZVCRenderAndDec::updateStatistics() {
    if (play_processor_) {
        setStatus(ZV_RENDER_PLAY_STATISTICS,
                  static_cast<int64_t>(ZVCQuorAudioEngine::GetInstance()->GetPlayStatistics()));
        setStatus(ZV_RENDER_AUDIO_CACHE, static_cast<int64_t>(getAudioCacheTime()));
        const ZVCAudioJitterBuffer jitter = play_processor_->jitter();
        // This uses the same queued-frame sum as getAudioCacheTime, added to engine_cache_ms. It
        // is zero when the sample rate is unknown.
        const float queued = jitter.sample_rate > 0
                                 ? static_cast<float>(jitter.frames.size()) * 1024000.0f /
                                       static_cast<float>(jitter.sample_rate)
                                 : 0.0f;
        setStatus(ZV_RENDER_ENGINE_CACHE,
                  static_cast<int64_t>(static_cast<unsigned int>(
                      static_cast<float>(jitter.engine_cache_ms) + queued)));
    }
    // jitter_ is null only after the destructor has reset it.
    if (jitter_) {
        setStatus(ZV_RENDER_BUFFERED_AVERAGE, static_cast<int64_t>(jitter_->getAverage()));
        setStatus(ZV_RENDER_IN_FLIGHT, static_cast<int64_t>(jitter_->inFlight()));
        setStatus(ZV_RENDER_CACHE_AVERAGE, static_cast<int64_t>(jitter_->cacheAverage()));
        setStatus(ZV_RENDER_CACHE_MAX, static_cast<int64_t>(jitter_->cacheMax()));
    }
}

std::string ZVCRenderAndDec::speakerDeviceName(int index) {
    // These accessors return empty or 0 when their source object is missing.
    return audio_config_ ? audio_config_->speakerDeviceName(index) : std::string();
}

uint64_t ZVCRenderAndDec::videoCacheSpan() const {
    return jitter_ ? jitter_->cacheSpan() : 0;
}

unsigned ZVCRenderAndDec::videoFps() const {
    return jitter_ ? jitter_->fps() : 0;
}

// ---- render statistics ----

void ZVCRenderAndDec::statisticFrame() {
    // The first picture after a stop or reset records the first-picture time. It also starts the
    // rate window.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    const uint64_t time = now();
    if (picture_count_ == 0)
        setStatus(ZV_RENDER_FIRST_PICTURE_TIME, static_cast<int64_t>(time));
    ++picture_count_;
    if (rate_time_ != 0) {
        const uint64_t elapsed = time - rate_time_;
        // For example, the window starts at t=0 with the first picture, and at t=1033 the count is
        // 31. FPS is then (31-0) × 1000 / 1033 ≈ 30.0. The window then restarts at 1033, because
        // rate_time_ + elapsed equals time.
        if (elapsed >= kRateWindowMs) {
            setStatus(ZV_RENDER_FPS,
                      static_cast<double>(picture_count_ - rate_count_) * 1000.0 / elapsed);
            rate_count_ = picture_count_;
            rate_time_ += elapsed;
        }
    } else {
        rate_time_ = time;
    }
    if (last_picture_time_ != 0) {
        const uint64_t interval = time - last_picture_time_;
        last_interval_ = interval;
        const int count = static_cast<int>(picture_count_);
        if (interval > kBlockMs) {
            setStatus(ZV_RENDER_BLOCKS_OVER_500, ++blocks_over_500_);
            // longest_block_ and its status change only when this gap beats every earlier gap over
            // 500 ms.
            if (static_cast<int64_t>(interval) > longest_block_) {
                longest_block_ = static_cast<int64_t>(interval);
                setStatus(ZV_RENDER_LONGEST_BLOCK, longest_block_);
            }
            block_sum_ += static_cast<int64_t>(interval);
            setStatus(ZV_RENDER_BLOCK_SUM, block_sum_);
            ZVLOG(ZVLOG_ERROR, "render frame count:%d block time:%d > 500", count,
                  static_cast<int>(interval));
        }
        if (interval > kLongBlockMs)
            ZVLOG(ZVLOG_ERROR, "render frame count:%d block time:%d > 800", count,
                  static_cast<int>(interval));
        if (interval > kVeryLongBlockMs) {
            setStatus(ZV_RENDER_BLOCKS_OVER_1000, ++blocks_over_1000_);
            ZVLOG(ZVLOG_ERROR, "render frame count:%d block time:%d > 1000", count,
                  static_cast<int>(interval));
        }
    }
    last_picture_time_ = time;
}

void ZVCRenderAndDec::resetStatistics() {
    // ZV_RENDER_FIRST_PICTURE_TIME is not reset here. It keeps its last value until the next first
    // picture writes it.
    std::lock_guard<std::mutex> lock(stats_mutex_);
    rate_time_ = 0;
    rate_count_ = 0;
    picture_count_ = 0;
    last_picture_time_ = 0;
    blocks_over_500_ = 0;
    blocks_over_1000_ = 0;
    block_sum_ = 0;
    longest_block_ = 0;
    last_interval_ = 0;
    setStatus(ZV_RENDER_FPS, 0.0);
    setStatus(ZV_RENDER_BLOCKS_OVER_500, int64_t{0});
    setStatus(ZV_RENDER_LONGEST_BLOCK, int64_t{0});
    setStatus(ZV_RENDER_BLOCK_SUM, int64_t{0});
    setStatus(ZV_RENDER_BLOCKS_OVER_1000, int64_t{0});
}
