// The publishing side of the SDK: a handle on one push session and the
// interface through which the session talks back to the host.
//
// Error rule: every method posts its work to the session's own loop and
// returns before it runs. Failures of the push itself (connection, sending,
// devices) arrive later as events through onEventCallback; the few integer
// results (ZVEPushCallResult) only report refused arguments or state: -1
// no session or a null argument, -2 to -4 state checks, 0 queued.
//
// A public header: it needs only the other public headers (include/ and
// module/include/) and no X11 header.
// The classes follow the platform's C++ ABI, so a host is built with the same
// toolchain as the SDK. Link with -lbrindo.
#pragma once

#include <cstdint>
#include <memory>

#include "ZVLiveTypes.h"

#if defined(__GNUC__)
#define ZVLIVEPUSHER_API __attribute__((visibility("default")))
#else
#define ZVLIVEPUSHER_API
#endif

enum ZVEVideoCaptureSrcType {
    ZVE_VIDEO_CAPTURE_SRC_CAMERA = 1,
    ZVE_VIDEO_CAPTURE_SRC_SCREEN = 2,
    ZVE_VIDEO_CAPTURE_SRC_USER_DATA = 1001,
};

// Pixel format of frames the host supplies itself; passed on unchanged.
enum ZVEVideoUserDataFormat {
    ZVE_VIDEO_USER_DATA_FORMAT_DEFAULT = 0,
};

// 1001 and 1002 are passed on; any other value records the microphone.
enum ZVEAudioCaptureSrcType {
    ZVE_AUDIO_CAPTURE_SRC_MIC = 1,
    ZVE_AUDIO_CAPTURE_SRC_1001 = 1001,
    ZVE_AUDIO_CAPTURE_SRC_1002 = 1002,
};

// Encode and capture sizes. Any other value means 640 x 480.
enum ZVEVideoResolution {
    ZVE_VIDEO_RESOLUTION_320x240 = 1,
    ZVE_VIDEO_RESOLUTION_480x360 = 2,
    ZVE_VIDEO_RESOLUTION_640x480 = 3,
    ZVE_VIDEO_RESOLUTION_960x720 = 4,
    ZVE_VIDEO_RESOLUTION_1280x960 = 5,
    ZVE_VIDEO_RESOLUTION_240x320 = 50,
    ZVE_VIDEO_RESOLUTION_360x480 = 51,
    ZVE_VIDEO_RESOLUTION_480x640 = 52,
    ZVE_VIDEO_RESOLUTION_720x960 = 53,
    ZVE_VIDEO_RESOLUTION_960x1280 = 54,
    ZVE_VIDEO_RESOLUTION_320x180 = 101,
    ZVE_VIDEO_RESOLUTION_480x272 = 102,
    ZVE_VIDEO_RESOLUTION_640x360 = 103,
    ZVE_VIDEO_RESOLUTION_960x540 = 104,
    ZVE_VIDEO_RESOLUTION_1280x720 = 105,
    ZVE_VIDEO_RESOLUTION_180x320 = 201,
    ZVE_VIDEO_RESOLUTION_272x480 = 202,
    ZVE_VIDEO_RESOLUTION_360x640 = 203,
    ZVE_VIDEO_RESOLUTION_540x960 = 204,
    ZVE_VIDEO_RESOLUTION_720x1280 = 205,
};

// Quality presets: one call sets resolution, bitrates, frame rate and the
// encoder's tuning. Values outside 1..7 only re-apply the configuration.
enum ZVEVideoQualityParamPreset {
    ZVE_VIDEO_QUALITY_PRESET_LOW = 1,
    ZVE_VIDEO_QUALITY_PRESET_STANDARD = 2,
    ZVE_VIDEO_QUALITY_PRESET_HIGH = 3,
    ZVE_VIDEO_QUALITY_PRESET_REAPPLY = 4,
    ZVE_VIDEO_QUALITY_PRESET_SMALL = 5,
    ZVE_VIDEO_QUALITY_PRESET_DEFAULT = 6,
    ZVE_VIDEO_QUALITY_PRESET_STILL = 7,
};

enum ZVEVideoRatio {
    ZVE_VIDEO_RATIO_4_3 = 0,
    ZVE_VIDEO_RATIO_16_9 = 1,
};

// Passed on to the quality controller; -1 turns automatic adjustment off.
enum ZVEAutoAdjustStrategy {
    ZVE_AUTO_ADJUST_NONE = -1,
    ZVE_AUTO_ADJUST_DEFAULT = 0,
};

enum ZVEBeautyStyle {
    ZVE_BEAUTY_STYLE_SMOOTH = 0,
    ZVE_BEAUTY_STYLE_NATURE = 1,
};

// Public push event ids (onEventCallback).
enum ZVEPushEvent {
    ZVE_PUSH_EVT_CONNECT_SUCC = 1001,
    ZVE_PUSH_EVT_PUSH_BEGIN = 1002,
    ZVE_PUSH_EVT_CAMERA_REMOVED = 1009,
    ZVE_PUSH_EVT_CAMERA_AVAILABLE = 1010,
    ZVE_PUSH_EVT_SNAPSHOT = 1012,
    ZVE_PUSH_WARNING_SEND_QUEUE_FULL = 1101,
    ZVE_PUSH_WARNING_RECONNECT = 1102,
    ZVE_PUSH_WARNING_SERVER_DISCONNECT = 3002,
    ZVE_PUSH_WARNING_RTMP_CONNECT_FAIL = 3003,
    ZVE_PUSH_WARNING_SEND_TIMEOUT = 3005,
    ZVE_PUSH_ERR_CAMERA_OPEN_FAIL = -1301,
    ZVE_PUSH_ERR_NET_DISCONNECT = -1307,
    ZVE_PUSH_ERR_CAMERA_OCCUPIED = -1308,
    // Local recording (startLocalRecord). Both carry "EVT_MSG", "EVT_TIME"
    // and the file's path in "EVT_PARAM1".
    // The recording could not start: its file could not be created (a
    // path that does not end in ".mp4" exactly, lower case; a missing or
    // closed folder; something other than a regular file there, such as a
    // FIFO or a link), or, at the first key frame, its header could not be
    // written (a full disk; the empty file is removed). No recording runs
    // once the event arrives; startLocalRecord may be called again.
    ZVE_PUSH_ERR_RECORD_OPEN_FAIL = -1310,
    // Writing the file failed (a full disk, for one): it keeps what was
    // written up to its last whole fragment (at most about a second is
    // lost) and plays; nothing more is recorded until stopLocalRecord.
    ZVE_PUSH_ERR_RECORD_WRITE_FAIL = -1311,
    ZVE_PUSH_EVT_STATUS = 200001,
};

// The integer results of the recording and snapshot calls; each call says
// which it gives. A snapshot's own outcome comes later with its event.
enum ZVEPushCallResult {
    ZVE_PUSH_QUEUED = 0,
    // No session behind the handle, or a null path (startLocalRecord).
    ZVE_PUSH_REFUSED = -1,
    // startLocalRecord: a recording runs already.
    ZVE_PUSH_ALREADY_RECORDING = -2,
    // captureVideoSnapShot: a null path.
    ZVE_PUSH_SNAPSHOT_NULL_PATH = -2,
    // captureVideoSnapShot: a file exists at the path.
    ZVE_PUSH_SNAPSHOT_FILE_EXISTS = -3,
    // captureVideoSnapShot: not both pushing and previewing.
    ZVE_PUSH_SNAPSHOT_NOT_LIVE = -4,
};

// Implemented by the host. The SDK calls it on many threads (session loop,
// transport, quality controller, capture and audio threads), possibly at
// once.
class ZVLivePusherCallback {
public:
    virtual ~ZVLivePusherCallback() {}
    // The keys and values are the event's parameters in order; both arrays
    // and their texts are valid only during the call.
    virtual void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                                 const char** paramValues, void* userData) = 0;
    // The preview picture, 4 bytes per pixel (length = 4 x width x height).
    virtual int onVideoDataCallback(const unsigned char* data, int length, int width, int height,
                                    void* userData) = 0;
    // Recorded 16-bit PCM with a millisecond time stamp in two halves.
    virtual int onAudioDataCallback(const unsigned char* data, int length, int sampleRate,
                                    int channels, int timeLow, int timeHigh, void* userData) = 0;
};

class ZVLivePusherImpl;

// A handle on a push session. Copies share one session, which ends when the
// last handle goes: once its destructor returned, no call into the host's
// callback object comes, and none runs on any thread when it was destroyed
// outside every callback. From inside a callback (of any session) it waits
// for every call under way but two: the calling thread's own, and a call
// whose thread is itself letting go of something, from inside a callback,
// in a wait for the calling thread (directly, or through other threads
// letting go in their turn): the two could only wait for each other. A host
// whose callbacks do not let go of each other's sessions in such a circle
// may free the callback object once the destructor returned.
class ZVLIVEPUSHER_API ZVLivePusher {
public:
    // Each names buffer of enumCameras holds this many wide characters;
    // longer names are cut to one less and terminated.
    static constexpr unsigned kCameraNameChars = 260;

    ZVLivePusher();
    ZVLivePusher(const ZVLivePusher& other);
    ZVLivePusher& operator=(const ZVLivePusher& other);
    virtual ~ZVLivePusher();

    // Returns once no call into the previous callback runs, even when the
    // same one is set again: the host may free it. From inside a callback,
    // the calls the destructor does not wait for (above) may still run.
    void setCallback(ZVLivePusherCallback* callback, void* userData);

    // Number of cameras; copies the first min(count, found) names.
    static int enumCameras(wchar_t** names, unsigned count);
    // Number of capturable windows (-1 when enumeration fails); copies the
    // first min(count, found) ids.
    static int enumCaptureWindow(HWND* windows, unsigned count);

    bool startPreview(HWND window, RECT& rect, int cameraIndex);
    bool startPreview(ZVEVideoCaptureSrcType source, HWND window, RECT& rect,
                      ZVEVideoUserDataFormat format);
    void updatePreview(HWND window, RECT& rect);
    void stopPreview();
    void switchCamera(int index);
    // The window (0: the screen) and area to capture; while followCaptureSize
    // is set the captured size decides the encode size and bitrate.
    void setScreenCaptureParam(HWND window, RECT& rect, bool captureFromScreen,
                               bool followCaptureSize);

    // False only for a null URL; an empty one is queued like any other.
    bool startPush(const char* url);
    void stopPush();

    void setMute(bool mute);
    void enableMic(bool enable);
    void startAudioCapture(ZVEAudioCaptureSrcType source);
    void stopAudioCapture();
    int micDeviceCount() const;
    // name holds 512 bytes.
    bool micDeviceName(unsigned index, char* name);
    void selectMicDevice(unsigned index);
    unsigned micVolume();
    unsigned micVolumeIndication();
    // At most 65535.
    void setMicVolume(unsigned volume);
    void openMicTest();
    void closeMicTest();
    void openSystemVoiceInput(const char* playerPath);
    void closeSystemVoiceInput();
    // 0..100; other values are ignored.
    void setSystemVoiceInputVolume(int volume);

    // ZVE_PUSH_REFUSED (-1) null path or no session, ZVE_PUSH_ALREADY_RECORDING
    // (-2), ZVE_PUSH_QUEUED (0); a file
    // that cannot be created or written is reported by the events
    // ZVE_PUSH_ERR_RECORD_OPEN_FAIL and ZVE_PUSH_ERR_RECORD_WRITE_FAIL. Durations
    // beyond 0xFFFFFFFF seconds mean no limit.
    int startLocalRecord(const char* path, uint64_t durationSeconds);
    int stopLocalRecord();
    // ZVE_PUSH_SNAPSHOT_NULL_PATH (-2), ZVE_PUSH_REFUSED (-1) no session,
    // ZVE_PUSH_SNAPSHOT_FILE_EXISTS (-3), ZVE_PUSH_SNAPSHOT_NOT_LIVE (-4),
    // ZVE_PUSH_QUEUED (0; event 1012 when written).
    int captureVideoSnapShot(const wchar_t* path, unsigned length);

    void setVideoBitRate(unsigned long kbps);
    void setVideoBitRateMin(int kbps);
    void setVideoBitRateMax(int kbps);
    void setAutoAdjustStrategy(ZVEAutoAdjustStrategy strategy);
    void setVideoQualityParamPreset(ZVEVideoQualityParamPreset preset, ZVEVideoRatio ratio);
    void setVideoResolution(ZVEVideoResolution resolution);
    void setCaptureVideoResolution(ZVEVideoResolution resolution);
    // At most 25.
    void setVideoFPS(unsigned long fps);
    void setRenderMode(ZVERenderMode mode);
    void setRotation(ZVEVideoRotation rotation);
    // Left-to-right mirrors of the preview (render) and of the published
    // picture (output). Both start on: the camera's picture is published
    // mirrored, as a front camera shows a presenter; false publishes it as
    // the camera sees it.
    void setRenderYMirror(bool mirror);
    void setOutputYMirror(bool mirror);
    void setBeautyStyle(ZVEBeautyStyle style, int beautyLevel, int whitenessLevel);
    void setNearestIP(bool enable);
    void setPauseVideo(bool pause);

private:
    std::shared_ptr<ZVLivePusherImpl> m_impl;
};
