// The interfaces between a peer session and its owner: the observer the
// owner implements, the session's own interface and the factory that makes
// sessions. A session is driven on one thread: offer or answer, the remote
// description, every received datagram and a periodic time call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/media_packet.h"
#include "base/session_records.h"
#include "peerconnection/peer_connection_param.h"
#include "peerconnection/track_info.h"
#include "peerconnection/track_status.h"

namespace rtcpeer {

class PeerConnection;

class PeerConnectionObserver {
public:
    virtual ~PeerConnectionObserver() = default;
    // ICE states 1 checking, 2 connected, 3 completed, 4 failed.
    virtual void OnIceConnectionChange(int32_t state) = 0;
    // Connection states 1 connecting, 2 connected, 4 failed.
    virtual void OnConnectionChange(int32_t state) = 0;
    virtual void OnAddRemoteAudioTrack(uint32_t ssrc, const std::string& label,
                                       const std::map<uint32_t, AudioCodeInfo>& codecs) = 0;
    // Never raised by the session; kept for the order of the operations.
    virtual void OnReservedNotification1(uint32_t) {}
    virtual void OnAddRemoteVideoTrack(uint32_t ssrc, const std::string& label,
                                       const std::map<uint32_t, VideoCodeInfo>& codecs) = 0;
    virtual void OnReservedNotification2(uint32_t) {}
    // One received unit.
    virtual void OnRecvMediaData(std::unique_ptr<PcMeidaData> unit) = 0;
    virtual void OnReservedObject(std::unique_ptr<MeidaData>) {}
    // One datagram to send to addr.
    virtual void OnSendOutData(std::unique_ptr<Packet> packet, const NetAddr& addr) = 0;
    virtual void OnRemoteKeyFrameRequest(uint32_t ssrc) = 0;
    virtual void OnDumpData(const uint8_t* data, int32_t length) = 0;
    virtual void OnAddLocalVideoTrack(uint32_t ssrc, const std::string& label,
                                      const std::map<uint32_t, VideoCodeInfo>& codecs) = 0;
    virtual void OnAddLocalAudioTrack(uint32_t ssrc, const std::string& label,
                                      const std::map<uint32_t, AudioCodeInfo>& codecs) = 0;
};

class PeerConnectionInterface {
public:
    virtual ~PeerConnectionInterface() = default;
    virtual int32_t AddLocalAudioTrack(uint32_t ssrc, const std::string& label) = 0;
    virtual int32_t DelLocalAudioTrack(uint32_t ssrc) = 0;
    virtual int32_t AddLocalVideoTrack(uint32_t ssrc, const std::string& label) = 0;
    virtual int32_t DelLocalVideoTrack(uint32_t ssrc) = 0;
    // Two operations without effect: each returns 0.
    virtual int32_t ReservedOperation1(int32_t value) = 0;
    virtual int32_t ReservedOperation2(int32_t value) = 0;
    virtual int32_t CreateOffer(std::string* out, const OfferOptions& options) = 0;
    virtual int32_t CreateAnswer(std::string* out, const OfferOptions& options) = 0;
    virtual int32_t SetRemoteDescription(const std::string& text) = 0;
    // Local media.
    virtual int32_t FeedMediaData(std::unique_ptr<MeidaData> unit) = 0;
    // Ends a unit the session handed out.
    virtual void ReleaseMediaData(std::unique_ptr<MeidaData> unit) = 0;
    // One received datagram.
    virtual int32_t ProcessRemoteData(std::unique_ptr<Packet> packet, const NetAddr& sender) = 0;
    virtual void RequestIdr(uint32_t ssrc) = 0;
    virtual int32_t OnTime(uint64_t now) = 0;
    virtual int32_t GetState() = 0;
    virtual std::string GetLocalUserName() = 0;
    virtual std::string GetRemoteUserName() = 0;
    virtual std::vector<RtpMap> GetLocalRtpMaps() = 0;
    // 0, or -1 when no track has the SSRC or out is null (out untouched).
    virtual int32_t GetRemoteVideoTrackStatus(uint32_t ssrc, VideoTrackStatus* out) = 0;
    virtual int32_t GetRemoteAudioTrackStatus(uint32_t ssrc, AudioTrackStatus* out) = 0;
    virtual int32_t GetLocalVideoTrackStatus(uint32_t ssrc, VideoTrackStatus* out) = 0;
    virtual int32_t GetLocalAudioTrackStatus(uint32_t ssrc, AudioTrackStatus* out) = 0;
    virtual int32_t QueryNetStat(NetStat* out) = 0;
};

class PeerConnectionFactoryInterface {
public:
    virtual ~PeerConnectionFactoryInterface() = default;
    // is_srv 1: the server role (no candidate needed in the remote
    // description; the remote endpoint is learnt from binding messages).
    // Null when the session cannot be made.
    virtual PeerConnection* CreatePeerConnection(PeerConnectionObserver* observer, int32_t is_srv,
                                                 const std::string& stream_id,
                                                 const PeerConnectionInitializeParam& param);
};

}  // namespace rtcpeer
