// The decoding half of a play: received H.264 goes through the video
// jitter buffer into the decoder, and each picture is drawn into the host's
// render window by a video preprocessor or handed to the player as I420;
// received audio goes to the play processor of the audio engine facade,
// whose decoded and mixed sound comes back here for the player. It keeps
// the render statistics of the quality report as status values.
//
// Threads: the public operations come from the player's loop thread;
// decoding, onVideoDecoded and onVideoSizeChanged run on the jitter
// buffer's loop; render and settings tasks on this object's own loop;
// onProcessedFrame inside a render task; the audio callbacks on the audio
// engine's threads. The newest picture passes from the decoding thread to
// the render task through a swap under picture_mutex_, so a render task
// always draws a whole picture, and the newest one. Flags read across
// threads are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CZVMAbstractVideoPreprocessor.h"
#include "CZVMVideoPreprocessor.h"
#include "ZVCSnapShotCapture.h"
#include "ZVIRenderAndDecCallback.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVIAudioCallback.h"
#include "basic/ZVCMessageLoopEx.h"
#include "basic/ZVCModule.h"
#include "network/ZVSMediaPacket.h"
#include "videodecoder/FFH264Decoder.h"
#include "videodecoder/ZVCVideoJitterBuffer.h"

class ZVCAudioConfig;
class ZVCPlayProcessor;

// Picture formats handed to onVideoData.
constexpr int ZV_RENDER_OUTPUT_I420 = 2;
constexpr int ZV_RENDER_OUTPUT_32BIT = 3;

// Events raised through the player's notify interface.
constexpr int ZV_EVT_VIDEO_SIZE_CHANGED = 2009;
constexpr int ZV_EVT_PLAY_SNAPSHOT_DONE = 2010;

// Status keys set under the object's module id.
enum ZVERenderStatus {
    ZV_RENDER_IN_FLIGHT = 2006,
    ZV_RENDER_AUDIO_CACHE = 2010,
    ZV_RENDER_ENGINE_CACHE = 2011,
    ZV_RENDER_JITTER_MIN = 2012,
    ZV_RENDER_JITTER_MAX = 2013,
    ZV_RENDER_PLAY_STATISTICS = 2014,
    ZV_RENDER_FIRST_PICTURE_TIME = 6001,
    ZV_RENDER_FPS = 6002,
    ZV_RENDER_BLOCKS_OVER_500 = 6003,
    ZV_RENDER_BLOCKS_OVER_1000 = 6004,
    ZV_RENDER_LONGEST_BLOCK = 6005,
    ZV_RENDER_BLOCK_SUM = 6006,
    ZV_RENDER_BUFFERED_AVERAGE = 6007,
    ZV_RENDER_CACHE_AVERAGE = 6008,
    ZV_RENDER_CACHE_MAX = 6009,
};

class ZVCRenderAndDec : public IZVCVideoDecoder,
                        public ZVIAudioPlayerCallback,
                        public ZVIVideoJitterBufferCallback,
                        public CZVIVideoPreprocessorListener,
                        public ZVISnapShotCallback,
                        public ZVCModule,
                        public ZVIModule,
                        public std::enable_shared_from_this<ZVCRenderAndDec> {
public:
    using Clock = std::function<uint64_t()>;  // ms

    ZVCRenderAndDec();
    ~ZVCRenderAndDec() override;
    ZVCRenderAndDec(const ZVCRenderAndDec&) = delete;
    ZVCRenderAndDec& operator=(const ZVCRenderAndDec&) = delete;

    // Every use locks `owner` first and skips the call when it is gone. The
    // lock holds the owner for the call, so its last reference may go on
    // any thread of this object: what ends the owner's work (and joins
    // these threads) belongs elsewhere than in its destructor.
    void setCallBack(ZVIRenderAndDecCallback* callback, std::weak_ptr<void> owner);
    // Stops, then opens the decoder (single-threaded for play type 1), the
    // jitter buffer and the engine's play with the type's jitter figures.
    void start(int playType);
    void stop();
    void appendVideoPacket(ZVSNALPacketPtr packet);
    void appendAudioPacket(ZVSAudioPacketPtr packet);
    // The stream ended after the packets appended so far: once they were
    // decoded, the pictures the decoder still holds are handed over too.
    void endVideoStream();

    void setRenderFrame(HWND window, RECT rect);
    int updateRenderFrame(HWND window, RECT rect);
    void closeRenderFrame();
    void setRenderMode(int mode);
    void setRotation(int rotation);
    void setRenderYMirror(bool mirror);
    void setMute(bool muted);
    // 2 I420, 3 32-bit pictures, anything else none while a window is used.
    void setOutputVideoFormat(int format) { output_format_ = format; }
    // The next decoded picture is written as JPEG; always 0.
    int captureVideoSnapShot(std::wstring path);

    unsigned int getAudioCacheTime() override;
    void updateAudioInfo(int* minimum, int* target, int* maximum);
    void updateStatistics();
    std::string speakerDeviceName(int index);

    // Figures of the status dictionary.
    int pictureWidth() const { return picture_width_; }
    int pictureHeight() const { return picture_height_; }
    // dts of the newest queued packet minus the oldest's, ms.
    uint64_t videoCacheSpan() const;
    unsigned videoFps() const;

    // ZVCModule: the id is cut at its first NUL.
    void setID(std::string id) override;

    // IZVCVideoDecoder
    void onVideoDecoded(const ZVSDecodedFrame* frame, int size) override;
    void onVideoSizeChanged(int width, int height) override;
    // ZVIAudioPlayerCallback
    void onPlayAAC(const uint8_t* data, int length, int64_t time_ms) override;
    bool onPlayPCM(const int16_t* pcm, int length, int sample_rate, int channels,
                   int64_t time_ms) override;
    bool onPlayMixPCM(const int16_t* pcm, int length, int sample_rate, int channels,
                      int64_t time_ms) override;
    // ZVIVideoJitterBufferCallback
    void onReleaseVideoPacket(ZVSNALPacketPtr packet) override;
    int getPendingDecodeCount() override;
    void onVideoStreamEnded() override;
    // CZVIVideoPreprocessorListener
    int onPreprocessorEvent(int event, int value) override;
    void onProcessedFrame(const uint8_t* data, int width, int height, int format,
                          int64_t time_ms) override;
    void onProcessedTexture(unsigned int texture, int width, int height, int64_t time_ms) override;
    // ZVISnapShotCallback
    void onSnapShot(int result, std::wstring path) override;

    // For the tests: the statistics' clock (zvf_gettimems by default), the
    // stored settings, and a wait for every task posted before it.
    void setClockForTesting(Clock clock);
    int renderMode() const { return render_mode_; }
    int rotation() const { return rotation_; }
    bool previewReady() const { return preview_ready_; }
    std::shared_ptr<CZVMVideoPreprocessor> preprocessorForTesting();
    std::shared_ptr<ZVCPlayProcessor> playProcessor() const { return play_processor_; }
    int decoderThreads() { return decoder_.threadCount(); }
    void waitForLoop();

private:
    struct Owner {
        ZVIRenderAndDecCallback* callback = nullptr;
        std::shared_ptr<void> hold;
    };
    Owner lockOwner();
    void raiseEvent(int event, const std::map<std::string, std::string>& params);
    void statisticFrame();
    void resetStatistics();
    void packPicture(const ZVSDecodedFrame& frame);
    void postRender(int width, int height, int outputFormat);
    void renderTask();
    bool renderWindowTask(HWND window, RECT rect);
    uint64_t now() const;

    // Written by setCallBack on the player's loop before a play starts,
    // read on every thread: guarded by owner_mutex_.
    std::mutex owner_mutex_;
    ZVIRenderAndDecCallback* callback_ = nullptr;
    std::weak_ptr<void> owner_;

    FFH264Decoder decoder_;
    std::shared_ptr<ZVCVideoJitterBuffer> jitter_;
    std::shared_ptr<ZVCPlayProcessor> play_processor_;
    std::shared_ptr<ZVCAudioConfig> audio_config_;
    std::unique_ptr<ZVCMessageLoopEx> loop_;

    // The loop's.
    std::shared_ptr<CZVMVideoPreprocessor> preprocessor_;
    HWND render_window_ = 0;
    std::vector<uint8_t> render_picture_;

    // The decoding thread packs into packed_; the newest whole picture
    // waits in pending_picture_ for the one queued render task
    // (picture_mutex_).
    std::vector<uint8_t> packed_;
    std::mutex picture_mutex_;
    std::vector<uint8_t> pending_picture_;
    int pending_width_ = 0;
    int pending_height_ = 0;
    int pending_format_ = -1;
    bool render_queued_ = false;

    std::atomic<bool> render_target_set_{false};
    std::atomic<int> picture_width_{0};
    std::atomic<int> picture_height_{0};
    std::atomic<int> render_mode_{1};
    std::atomic<int> rotation_{1};
    std::atomic<int> output_format_{1};
    std::atomic<bool> render_y_mirror_{false};
    const bool output_y_mirror_ = false;
    std::atomic<bool> preview_ready_{true};
    std::atomic<bool> mp3_reported_{false};
    // Access units handed to the decoder and pictures out of it, since start.
    std::atomic<int64_t> units_decoding_{0};
    std::atomic<int64_t> pictures_decoded_{0};

    // Render statistics: counted on the decoding thread, reset by start
    // and stop on the player's: guarded by stats_mutex_.
    std::mutex stats_mutex_;
    Clock clock_;
    uint64_t rate_time_ = 0;
    uint64_t rate_count_ = 0;
    uint64_t picture_count_ = 0;
    uint64_t last_picture_time_ = 0;
    int64_t blocks_over_500_ = 0;
    int64_t blocks_over_1000_ = 0;
    int64_t block_sum_ = 0;
    int64_t longest_block_ = 0;
    uint64_t last_interval_ = 0;

    std::mutex snapshot_mutex_;
    bool snapshot_pending_ = false;
    std::wstring snapshot_path_;
};
