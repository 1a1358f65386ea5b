// One RTMP play: connects, reads media messages, turns video tag bodies into
// Annex-B frames and audio tag bodies into payloads, and hands them to its
// owner (the stream downloader) through plain callbacks on its own thread,
// "rtmp_recv_thread". When the stream stops delivering it raises event 0
// and ends; after a failed connect it raises event 1. The owner stops it by
// clearing the user data and the running flag, joins the thread and then
// deletes the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "network/Flv/FlvParser.h"
#include "network/RTMPUtil.h"
#include "network/librtmp/rtmp_cancel.h"

struct ZVSRtmpRecvStats {
    // Body sizes of the video and audio messages read while running.
    uint32_t videoBytes = 0;
    uint32_t audioBytes = 0;
    // What was handed to the callbacks.
    uint32_t videoPayloadBytes = 0;
    uint32_t audioPayloadBytes = 0;
    int64_t startTime = 0;  // ms, zvf_gettimems at construction
    int64_t resolvedTime = 0;
    int64_t connectedTime = 0;
    int64_t firstVideoTime = 0;
    int64_t firstAudioTime = 0;
    std::string serverAddress;  // "address:port"
};

using RtmpRecvEventCallback = void (*)(void* userData, int code, const char* text);
using RtmpRecvAudioCallback = void (*)(void* userData, const ZVSRtmpAudioFrame* frame);
using RtmpRecvVideoCallback = void (*)(void* userData, const ZVSRtmpVideoFrame* frame);

class CZVRtmpRecvThread : public ZVIRtmpOwner {
public:
    // Events of the loop itself; the RTMP library's own (12001, 12004, ...)
    // pass through unchanged.
    enum { kEventNoMedia = 0, kEventConnectFailed = 1 };

    // The two trailing words are kept for the owner's call shape and not
    // used. `factory` makes the stream client (tests give their own).
    CZVRtmpRecvThread(const std::string& playUrl, const std::string& addressUrl, bool useQuic,
                      void* userData, RtmpRecvEventCallback eventCallback,
                      RtmpRecvAudioCallback audioCallback, RtmpRecvVideoCallback videoCallback,
                      int reserved1, int reserved2, RtmpClientFactory factory = nullptr);
    ~CZVRtmpRecvThread() override;
    CZVRtmpRecvThread(const CZVRtmpRecvThread&) = delete;
    CZVRtmpRecvThread& operator=(const CZVRtmpRecvThread&) = delete;

    // The body of the receive thread: connect, then the loop.
    void OnThreadRun();
    void OnRecvPacket();

    // From the owner's thread: nothing more reaches the callbacks, and the
    // loop ends at once, whatever the server sends (a receive that waits on
    // the server is ended by closing the connection).
    void stop();
    // After stop: true once OnThreadRun has returned, false when
    // `timeoutMs` passed first; abort then closes the connection whatever
    // the thread is doing, so that the join that follows is short.
    bool waitStopped(int timeoutMs) { return cancel_.waitFinished(timeoutMs); }
    void abort() { cancel_.abort(); }
    bool running() const { return running_.load(); }
    // A consistent copy of the statistics, from any thread.
    ZVSRtmpRecvStats stats();

protected:
    // The clock and the pause between empty reads; tests replace them.
    virtual uint64_t nowMs();
    virtual void pauseMs(int ms);

private:
    void onRtmpEvent(int code, const char* text) override;
    RTMPCancel* rtmpCancel() override { return &cancel_; }
    void run();
    void raise(int code, const char* text);
    void onVideo(const RTMPPacket& packet);
    void onAudio(const RTMPPacket& packet);

    std::atomic<bool> running_{true};
    RTMPCancel cancel_;
    std::string playUrl_;
    std::string addressUrl_;
    bool useQuic_;
    RtmpClientFactory factory_;
    RTMP* rtmp_ = nullptr;  // the receive thread's alone

    // Touched by the receive thread only.
    CZVFlvAudioReader audio_;
    CZVFlvParser parser_;
    bool firstVideo_ = false;
    bool firstAudio_ = false;

    // Written by the receive thread under statsLock_, copied by the owner.
    std::mutex statsLock_;
    ZVSRtmpRecvStats stats_;

    RtmpRecvEventCallback eventCallback_;
    RtmpRecvAudioCallback audioCallback_;
    RtmpRecvVideoCallback videoCallback_;
    // Cleared by the owner's stop before the running flag.
    std::atomic<void*> userData_;
};
