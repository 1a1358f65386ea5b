// The session driver behind the C exports: the host's callbacks, the
// handle (`MyPeerConnection`, the session's observer), its UDP socket and
// the receive loop that runs on the host thread calling startRtcpeer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "peerconnection/peer_connection.h"
#include "peerconnection/rtcpeer_api.h"

namespace rtcpeer {

// The five process-wide callbacks; set by the registration exports, never
// cleared by the library.
struct HostCallbacks {
    std::atomic<ExchangeSdpFunc> exchange_sdp{nullptr};
    std::atomic<LogFunc> log{nullptr};
    std::atomic<StopStreamFunc> stop_stream{nullptr};
    std::atomic<StatusCallback> status{nullptr};
    std::atomic<DataCallback> data{nullptr};
};
HostCallbacks& Callbacks();

// The answer buffer handed to the host.
constexpr size_t kAnswerBytes = 10240;
// One received datagram.
constexpr size_t kDatagramBytes = 2048;
// The readiness wait of one loop turn.
constexpr int kTurnWaitMs = 10;

// One received datagram; owns its bytes and hands them on to the receive
// queue without a copy.
class MyPacket : public Packet {
public:
    MyPacket(std::unique_ptr<uint8_t[]> owned_data, int32_t byte_count)
        : Packet(owned_data.release(), byte_count) {}
    ~MyPacket() override { delete[] data; }
    uint8_t* ReleaseData() override {
        uint8_t* owned = data;
        data = nullptr;
        return owned;
    }
    MyPacket(const MyPacket&) = delete;
    MyPacket& operator=(const MyPacket&) = delete;
};

// Results of startRtcpeer.
enum StartResult : int32_t {
    kStartEnded = 0,
    kStartNoHandle = 2,
    kStartNoAnswer = 3,
    kStartNoSocket = 5,
    kStartWaitFailed = 6,
};

class MyPeerConnection : public PeerConnectionObserver {
public:
    MyPeerConnection(int32_t id, const std::string& stream_id,
                     std::unique_ptr<PeerConnectionFactoryInterface> factory);
    ~MyPeerConnection() override;
    MyPeerConnection(const MyPeerConnection&) = delete;
    MyPeerConnection& operator=(const MyPeerConnection&) = delete;

    // Creates the session object with the driver's parameters; false when
    // it cannot be made.
    bool Open(int32_t log_level);

    // The offer through the host's ExchangeSdpFunc and its answer applied;
    // false when the answer is empty, unterminated or refused.
    bool SdpExchange();
    // Opens the non-blocking UDP socket; its descriptor or -1.
    int OpenSocket();
    // Turns until a stop is requested or the connection ends; the socket
    // stays open. kStartEnded, or kStartWaitFailed when poll() failed.
    int32_t RunLoop();
    // Hands the socket over to the caller, which closes it.
    int TakeSocket() {
        const int fd = socket_;
        socket_ = -1;
        return fd;
    }

    int32_t id() const { return id_.load(std::memory_order_relaxed); }
    void ClearId() { id_.store(0, std::memory_order_relaxed); }
    void RequestStop() { stop_requested_.store(true, std::memory_order_relaxed); }
    bool stop_requested() const { return stop_requested_.load(std::memory_order_relaxed); }

    // Queries from host threads while the loop runs; both take the session
    // lock.
    void GetAudioCodeInfo(int32_t* sample_rate, int32_t* channels);
    void GetVideoCodeInfo(int32_t* codec_type);
    int32_t GetRemoteAudioStatus(RemoteAudioTrackStatus* out);
    int32_t GetRemoteVideoStatus(RemoteVideoTrackStatus* out);

    // Guarded by the registry's lock (rtcpeer_api.cc): set while
    // startRtcpeer runs for this handle.
    bool running = false;

    // PeerConnectionObserver
    void OnIceConnectionChange(int32_t state) override;
    void OnConnectionChange(int32_t state) override;
    void OnAddRemoteAudioTrack(uint32_t ssrc, const std::string& label,
                               const std::map<uint32_t, AudioCodeInfo>& codecs) override;
    void OnAddRemoteVideoTrack(uint32_t ssrc, const std::string& label,
                               const std::map<uint32_t, VideoCodeInfo>& codecs) override;
    void OnRecvMediaData(std::unique_ptr<PcMeidaData> unit) override;
    void OnSendOutData(std::unique_ptr<Packet> packet, const NetAddr& addr) override;
    void OnRemoteKeyFrameRequest(uint32_t) override {}
    void OnDumpData(const uint8_t*, int32_t) override {}
    void OnAddLocalVideoTrack(uint32_t ssrc, const std::string& label,
                              const std::map<uint32_t, VideoCodeInfo>& codecs) override;
    void OnAddLocalAudioTrack(uint32_t ssrc, const std::string& label,
                              const std::map<uint32_t, AudioCodeInfo>& codecs) override;

private:
    void Status(int32_t status);
    void Drain();
    void OnTime();

    int socket_ = -1;  // used on the loop's thread only
    uint8_t ice_failed_ = 0;
    uint8_t connection_ended_ = 0;
    // Held by the loop around every call into the session, and by the
    // queries; recursive so that a callback may query its own session.
    std::recursive_mutex session_mutex_;
    std::unique_ptr<PeerConnection> peer_connection_;
    std::atomic<bool> stop_requested_{false};
    std::unique_ptr<PeerConnectionFactoryInterface> factory_;
    std::string stream_id_;
    std::atomic<int32_t> id_;

    // Remote codecs and SSRCs: written while the answer is applied, read by
    // the queries (both under the session lock).
    uint32_t remote_video_codec_type_ = 0;
    int32_t remote_video_payload_type_ = 0;
    std::string remote_video_profile_level_id_;
    AudioCodeInfo remote_audio_codec_;
    uint32_t remote_video_ssrc_ = 0;
    uint32_t remote_audio_ssrc_ = 0;
    uint32_t local_video_ssrc_ = 0;
    uint32_t local_audio_ssrc_ = 0;
    int32_t local_video_payload_type_ = 0;
    int32_t local_audio_payload_type_ = 0;
    std::map<uint32_t, VideoCodeInfo> local_video_codecs_;
    std::map<uint32_t, AudioCodeInfo> local_audio_codecs_;
};

}  // namespace rtcpeer
