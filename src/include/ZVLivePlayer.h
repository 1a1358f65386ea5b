// The playing side of the SDK: a handle on one play session and the
// interface through which the session hands the host events, status,
// pictures and sound.
//
// Error rule: every method posts its work to the session's own loop and
// returns before it runs. Failures of the play itself (connection, stream,
// reconnects) arrive later as events through onEventCallback; only the
// snapshot checks report integer results (ZVEPlayCallResult): -1 no
// session, -2 a null argument, -3 and -4 state checks, 0 queued. The
// speaker name's length is answered true or false.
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
#define ZVLIVEPLAYER_API __attribute__((visibility("default")))
#else
#define ZVLIVEPLAYER_API
#endif

// 1: the low-delay play (short audio jitter, the play-address service
// asked first, a decoder that holds no pictures back); anything else the
// normal play.
enum ZVEPlayType {
    ZVE_PLAY_TYPE_NORMAL = 0,
    ZVE_PLAY_TYPE_LOW_DELAY = 1,
};

// Pictures handed to onVideoDataCallback while a render window is set;
// without one every picture arrives as I420.
enum ZVEOutputVideoFormat {
    ZVE_OUTPUT_VIDEO_FORMAT_NONE = 1,
    ZVE_OUTPUT_VIDEO_FORMAT_I420 = 2,
    // 4 bytes a pixel in the order B, G, R, A.
    ZVE_OUTPUT_VIDEO_FORMAT_32BIT = 3,
};

// Public play event ids (onEventCallback).
enum ZVEPlayEvent {
    ZVE_PLAY_EVT_CONNECT_SUCC = 2001,
    ZVE_PLAY_EVT_PLAY_BEGIN = 2004,
    ZVE_PLAY_EVT_CHANGE_RESOLUTION = 2009,
    ZVE_PLAY_EVT_SNAPSHOT = 2010,
    ZVE_PLAY_WARNING_RECONNECT = 2103,
    ZVE_PLAY_WARNING_SERVER_DISCONNECT = 3002,
    ZVE_PLAY_WARNING_RTMP_CONNECT_FAIL = 3003,
    ZVE_PLAY_ERR_NET_DISCONNECT = -2301,
    ZVE_PLAY_EVT_STATUS = 200002,
};

// The integer results of captureVideoSnapShot. The snapshot's own outcome
// comes later with its event (ZVE_PLAY_EVT_SNAPSHOT).
enum ZVEPlayCallResult {
    ZVE_PLAY_QUEUED = 0,
    // No session behind the handle.
    ZVE_PLAY_REFUSED = -1,
    // A null path.
    ZVE_PLAY_SNAPSHOT_NULL_PATH = -2,
    // A file exists at the path.
    ZVE_PLAY_SNAPSHOT_FILE_EXISTS = -3,
    // The stream has not begun, or no play runs.
    ZVE_PLAY_SNAPSHOT_NOT_PLAYING = -4,
};

// Implemented by the host. The SDK calls it on many threads (session loop,
// transport, decoding, rendering, audio engine), possibly at once. Data and
// texts are valid only during the call.
class ZVLivePlayerCallback {
public:
    virtual ~ZVLivePlayerCallback() {}
    virtual void onEventCallback(int eventId, int paramCount, const char** paramKeys,
                                 const char** paramValues, void* userData) = 0;
    // Format 2: I420, length width x height x 3 / 2; format 3: B, G, R, A,
    // length width x height x 4.
    virtual bool onVideoDataCallback(const unsigned char* data, int length, int width, int height,
                                     int format, void* userData) = 0;
    // The stream's decoded sound, 16-bit PCM at 48,000 Hz mono, with a
    // millisecond time stamp in two halves.
    virtual bool onAudioDataCallback(const unsigned char* data, int length, int sampleRate,
                                     int channels, int timeLow, int timeHigh, void* userData) = 0;
    // What the audio engine plays out, in the same form.
    virtual bool onAudioPlayDataCallback(const unsigned char* data, int length, int sampleRate,
                                         int channels, int timeLow, int timeHigh,
                                         void* userData) = 0;
};

class ZVLivePlayerImpl;

// A handle on a play session. Copies share one session, which ends when the
// last handle goes: once its destructor returned, no call into the host's
// callback object comes, and none runs on any thread when it was destroyed
// outside every callback. From inside a callback (of any session) it waits
// for every call under way but two: the calling thread's own, and a call
// whose thread is itself letting go of something, from inside a callback,
// in a wait for the calling thread (directly, or through other threads
// letting go in their turn): the two could only wait for each other. A host
// whose callbacks do not let go of each other's sessions in such a circle
// may free the callback object once the destructor returned.
class ZVLIVEPLAYER_API ZVLivePlayer {
public:
    // The name buffer of speakerDeviceName holds this many bytes.
    static constexpr unsigned kDeviceNameBytes = 512;

    ZVLivePlayer();
    ZVLivePlayer(const ZVLivePlayer& other);
    ZVLivePlayer& operator=(const ZVLivePlayer& other);
    virtual ~ZVLivePlayer();

    // Returns once no call into the previous callback runs, even when the
    // same one is set again: the host may free it. From inside a callback,
    // the calls the destructor does not wait for (above) may still run.
    void setCallback(ZVLivePlayerCallback* callback, void* userData);
    // A null URL does nothing; isPlaying turns true once the start ran.
    void startPlay(const char* url, ZVEPlayType type);
    void stopPlay();
    bool isPlaying();
    // Do nothing: playing goes on.
    void pause();
    void resume();

    void setRenderFrame(HWND window, RECT& rect);
    void updateRenderFrame(HWND window, RECT& rect);
    void closeRenderFrame();
    void setMute(bool mute);
    void setRenderMode(ZVERenderMode mode);
    void setRotation(ZVEVideoRotation rotation);
    void setRenderYMirror(bool mirror);
    void setOutputVideoFormat(ZVEOutputVideoFormat format);

    int speakerDeviceCount() const;
    // True, with the name and its terminator in `name`, for names of 1 to
    // kDeviceNameBytes - 1 bytes.
    bool speakerDeviceName(unsigned index, char* name);
    void selectSpeakerDevice(unsigned index);
    unsigned speakerVolume();
    unsigned speakerVolumeIndication();
    // At most 65535.
    void setSpeakerVolume(unsigned volume);

    // The first `length` characters of `path` name the JPEG of the next
    // rendered picture. ZVE_PLAY_SNAPSHOT_NULL_PATH (-2), ZVE_PLAY_REFUSED
    // (-1) no session, ZVE_PLAY_SNAPSHOT_FILE_EXISTS (-3),
    // ZVE_PLAY_SNAPSHOT_NOT_PLAYING (-4) the stream has not begun or no play
    // runs, ZVE_PLAY_QUEUED (0; event 2010 when written).
    int captureVideoSnapShot(const wchar_t* path, unsigned length);

private:
    std::shared_ptr<ZVLivePlayerImpl> m_impl;
};
