// The video half of a push: picks a picture source (a camera, the screen or
// a window, or host pictures), has the preview drawn by a video
// preprocessor, encodes its I420 output to H.264 while a push or recording
// runs, and hands encoded video, AAC, PCM and the camera pictures to the
// pusher through ZVICaptureAndEncCallback.
//
// Threads: the public operations come from the pusher's loop thread; every
// task that touches the preprocessor runs on this object's own loop, in
// posting order. Pictures arrive on the source threads, which only copy the
// newest picture (under frame_mutex_) and post. Flags read across threads
// are atomic.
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
#include "ZVICaptureAndEncCallback.h"
#include "audio/ZVAudioEngine/core/AudioEffect/quor/ZVIAudioCallback.h"
#include "basic/ZVCMessageLoopEx.h"
#include "basic/ZVCModule.h"
#include "camera/ZVCCameraCapturer.h"
#include "videoencoder/ZVCVideoEncoder.h"
#include "videoencoder/ZVIVideoEncoder.h"
#include "win_capture/ZVCScreenCapture.h"

class ZVCAudioRecordProcessor;
class ZVCAudioConfig;

// Picture sources (startVideoPreview).
enum ZVECaptureSource : int {
    kZVCaptureSrcNone = 0,
    kZVCaptureSrcCamera = 1,
    kZVCaptureSrcScreen = 2,
    kZVCaptureSrcHost = 1001,
};

// Events raised through the pusher's notify interface.
constexpr int ZV_EVT_CAMERA_OPENED = 1003;
constexpr int ZV_EVT_SCREEN_RESOLUTION_CHANGED = 1005;
constexpr int ZV_EVT_CAMERA_REMOVED = 1009;
constexpr int ZV_EVT_CAMERA_AVAILABLE = 1010;
constexpr int ZV_EVT_CAMERA_CLOSED = 1011;
constexpr int ZV_EVT_SNAPSHOT_DONE = 1012;
constexpr int ZV_EVT_CAMERA_OPEN_FAILED = -1301;
constexpr int ZV_EVT_CAMERA_OCCUPIED = -1308;

// Status keys set under the object's module id.
constexpr int ZV_STATUS_ENCODE_SIZE = 4003;
constexpr int ZV_STATUS_AUDIO_SAMPLE_RATE = 4004;
constexpr int ZV_STATUS_ENCODER_KIND = 4005;

class ZVCCaptureAndEnc : public ZVIVideoEncoderListener,
                         public ZVICameraCapturerCallback,
                         public ZVIScreenCapturerCallback,
                         public ZVISnapShotCallback,
                         public ZVIAudioRecordCallback,
                         public CZVIVideoPreprocessorListener,
                         public ZVCModule,
                         public ZVIModule,
                         public std::enable_shared_from_this<ZVCCaptureAndEnc> {
public:
    ZVCCaptureAndEnc();
    ~ZVCCaptureAndEnc() override;
    ZVCCaptureAndEnc(const ZVCCaptureAndEnc&) = delete;
    ZVCCaptureAndEnc& operator=(const ZVCCaptureAndEnc&) = delete;

    // ZVIVideoEncoderListener
    void onEncodeNAL(const ZVSNALPacket* frame, int code) override;
    // ZVICameraCapturerCallback
    void onCameraOpened(int index) override;
    void onCameraClosed(int index) override;
    void onCameraOpenFailed(int index) override;
    void onCameraOccupy(int index) override;
    void onCameraRemoved(int index) override;
    void onCameraAvailable(int index) override;
    void onCameraVideoData(int index, const uint8_t* data, int size, int width, int height,
                           int format) override;
    // ZVIScreenCapturerCallback
    void onScreenVideoData(int index, const uint8_t* data, int size, int width, int height,
                           int format) override;
    void onChangeCaptureVideoResolution(int width, int height, int bitrate) override;
    // ZVISnapShotCallback
    void onSnapShot(int result, std::wstring path) override;
    // ZVIAudioRecordCallback
    void onRecordAAC(const uint8_t* data, int length, int64_t time_ms) override;
    void onRecordPCM(const int16_t* data, int length, int sample_rate, int channels,
                     int64_t time_ms) override;
    // CZVIVideoPreprocessorListener
    int onPreprocessorEvent(int event, int value) override;
    void onProcessedFrame(const uint8_t* data, int width, int height, int format,
                          int64_t time_ms) override;
    void onProcessedTexture(unsigned int texture, int width, int height, int64_t time_ms) override;
    // ZVCModule: the id also goes to the active camera and the encoder.
    void setID(std::string id) override;

    void setCallBack(ZVICaptureAndEncCallback* callback);

    // Preview and sources.
    bool startVideoPreview(int source, HWND window, RECT rect, int data_format);
    int updateVideoPreview(HWND window, RECT rect);
    void stopVideoPreview();
    void setScreenCaptureParam(HWND window, RECT rect, bool capture_from_screen,
                               bool follow_capture_size);
    int switchCamera(int index);
    void setCaptureVideoResolution(int width, int height);

    // Encoding and sizes.
    void setVideoResolution(int width, int height);
    void setEncodeSize(int width, int height, bool crop);
    void setVideoFPS(int fps);
    int startEncode();
    void stopEncode();
    unsigned int getVideoFps();
    // The encode bitrate in kbps: kept in the encode parameters (for the
    // next encoder start) and given to the running encoder, if any.
    void setBitrate(int32_t kbps);
    // The running encoder's output rate; the configured rate without one.
    int encodedFps();

    // Picture settings, applied on the loop.
    int setRenderMode(int mode);
    void setRotation(int rotation);
    void setBeautyStyle(int style, int beauty_level, int whiteness_level);
    void setRenderYMirror(bool mirror);
    void setOutputYMirror(bool mirror);

    // Saves the next processed picture; a second request before it replaces
    // the path.
    int captureVideoSnapShot(std::wstring path);

    // Audio.
    void startAudioCapture(int source, int sample_rate, int channels, int bits);
    void stopAudioCapture();
    std::string micDeviceName(int index);
    // The microphone test and the device names live there.
    std::shared_ptr<ZVCAudioConfig> audioConfig() const { return audio_config_; }

    // The encode parameters: a copy, and a change made under their lock
    // (the pusher applies presets with it; every encoder start copies them
    // on the thread that delivers the processed picture).
    ZVSVideoEncoderParam encodeParam() const;
    void changeEncodeParam(const std::function<void(ZVSVideoEncoderParam&)>& change);
    const ZVSScreenCaptureParam& screenParam() const { return screen_param_; }
    void setCapturing(bool capturing) { capturing_ = capturing; }
    void setVideoPaused(bool paused) { video_paused_ = paused; }
    int activeCamera() const { return active_camera_; }
    int selectedCamera() const { return selected_camera_; }
    int cameraCount() const { return static_cast<int>(cameras_.size()); }
    std::shared_ptr<ZVCCameraCapturer> camera(int index);
    int renderMode() const { return render_mode_; }
    int rotation() const { return rotation_; }
    bool cropPending() const { return crop_pending_; }
    bool previewReady() const { return preview_ready_; }
    bool encoding() const { return encoding_; }
    std::shared_ptr<ZVCVideoEncoder> encoder();

    // Waits until every task posted before it has run on the loop (for the
    // owner's own sequencing and the tests).
    void waitForLoop();

    // For the tests: the preprocessor class made by the preview task.
    using PreprocessorFactory = std::function<std::shared_ptr<CZVMVideoPreprocessor>()>;
    void setPreprocessorFactory(PreprocessorFactory factory);

    // Preprocessor pixel format of a capture format code; -1 for none.
    static int convertToProcessFormat(int capture_format);

private:
    bool openCamera(int index, bool stop_first);
    void stopCamera();
    void stopCameras();  // without releasing the preview
    void stopCurrentEncoder();
    void stopScreenCapture();
    void releaseHostPreview();
    void startScreenSource();
    void setRenderWindow(HWND window, RECT rect);
    void postPreviewRelease();

    // The source threads' side of the newest picture, and the loop's.
    bool storePicture(const uint8_t* data, int size, int width, int height, int capture_format);
    bool takePicture(int* width, int* height, int* format);
    void cameraPictureTask();
    void screenPictureTask();
    void applyCrop(CZVMVideoPreprocessor& preprocessor, int width, int height);
    bool convertForHost(const std::vector<uint8_t>& frame, int width, int height, int format);
    void encodeScreenDirect(const uint8_t* picture, int width, int height);
    void createEncoder();
    void raiseEvent(int event, const std::map<std::string, std::string>& params);
    void raiseCameraEvent(const char* name, int event, int index);
    void reportMissingCamera(int index);

    std::atomic<ZVICaptureAndEncCallback*> m_captureAnEncCallback{nullptr};
    std::atomic<int> source_kind_{0};
    std::atomic<int> data_format_{0};
    std::atomic<bool> crop_pending_{true};
    std::atomic<bool> direct_screen_{false};
    std::vector<std::shared_ptr<ZVCCameraCapturer>> cameras_;
    std::atomic<int> active_camera_{-1};
    std::atomic<int> selected_camera_{0};
    std::unique_ptr<ZVCMessageLoopEx> loop_;
    bool audio_capturing_ = false;
    std::shared_ptr<ZVCAudioRecordProcessor> audio_processor_;

    // The loop's; the release task also runs there, so no lock.
    std::shared_ptr<CZVMVideoPreprocessor> preprocessor_;
    PreprocessorFactory preprocessor_factory_;

    // Replaced by the thread that creates an encoder, read by the pusher's
    // and the delivering threads: guarded by encoder_mutex_.
    std::mutex encoder_mutex_;
    std::shared_ptr<ZVCVideoEncoder> encoder_;

    std::shared_ptr<ZVCScreenCapture> screen_capture_;
    std::shared_ptr<ZVCAudioConfig> audio_config_;
    std::atomic<int> capture_width_{640};
    std::atomic<int> capture_height_{480};
    std::atomic<bool> encoding_{false};
    std::atomic<bool> encoder_outdated_{true};
    // Written on the pusher's loop and (screen size changes) the screen
    // thread, copied by encoder starts and loop tasks: guarded by
    // param_mutex_.
    mutable std::mutex param_mutex_;
    ZVSVideoEncoderParam encode_param_;
    ZVSScreenCaptureParam screen_param_;  // the pusher's thread's
    // The screen parameters' second flag, read on the screen thread.
    std::atomic<bool> follow_capture_size_{true};
    std::atomic<int> render_mode_{1};
    std::atomic<int> rotation_{1};
    std::atomic<bool> render_y_mirror_{true};
    std::atomic<bool> output_y_mirror_{true};

    // The newest source picture: written by the source thread, taken by
    // the picture task; guarded by frame_mutex_. The loop task swaps it
    // into frame_work_, its own, so a later picture never tears it.
    std::mutex frame_mutex_;
    std::vector<uint8_t> frame_buffer_;
    bool frame_fresh_ = false;
    int frame_width_ = 0;
    int frame_height_ = 0;
    int frame_format_ = 0;
    std::vector<uint8_t> frame_work_;    // the loop's
    std::vector<uint8_t> host_picture_;  // the loop's
    // The processed picture handed to the encoder, its memory kept from one
    // picture to the next: the loop's.
    std::string processed_i420_;
    // The direct screen road's I420 picture, kept from one picture to the
    // next: the screen thread's.
    std::string screen_i420_;

    std::atomic<bool> preview_ready_{true};
    std::atomic<bool> capturing_{false};
    HWND render_window_ = 0;  // the loop's

    // The encoder thread's output statistics.
    std::atomic<uint64_t> stats_time_ms_{0};
    std::atomic<uint64_t> stats_count_{0};
    std::atomic<uint64_t> stats_frames_{0};

    // The pending snapshot: one path, taken by the next processed picture.
    std::mutex snapshot_mutex_;
    bool snapshot_pending_ = false;
    std::wstring snapshot_path_;

    std::atomic<bool> video_paused_{false};
    int beauty_style_ = 1;  // the loop's, with the two levels
    int beauty_level_ = 0;
    int whiteness_level_ = 0;
};
