// One peer session: the local and remote descriptions, codec negotiation,
// the header-extension table, ICE, DTLS, the SRTP channel, the RTCP handler,
// the RTP receiver and sender, the four track tables and the session's
// counters. Everything runs on the thread that drives the session; nothing
// here takes a lock except the creation of DTLS and SRTP objects.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dtls/dtls.h"
#include "ice/ice.h"
#include "ice/transport_session.h"
#include "peerconnection/peer_connection_interface.h"
#include "rtcp/rtcp_process.h"
#include "rtp/rtp_extension.h"
#include "rtp/rtp_h264.h"
#include "rtp/rtp_receiver.h"
#include "rtp/rtp_sender.h"
#include "sdp/codec_negotiate.h"
#include "sdp/sdp_info.h"
#include "srtp/srtp_channel.h"

namespace rtcpeer {

// Datagram kinds, decided from the first two bytes and the length.
enum DatagramKind : int32_t {
    // The receive-path helpers DropFromStranger and CountReceived take the kind as a plain
    // int32_t, so the numbering from 0 to 4 is what gets passed and compared, not the enum type.
    kDatagramStun = 0,
    kDatagramDtls = 1,
    kDatagramRtp = 2,
    kDatagramRtcp = 3,
    kDatagramUnknown = 4,
};
// The int32_t result matches the kind parameter of DropFromStranger and CountReceived. The enum's
// fixed int32_t underlying type lets its values pass to and from this function without a cast.
int32_t ClassifyDatagram(const uint8_t* data, int32_t length);

// Bits of the dump mask: which received datagrams are copied to the
// observer's dump operation.
enum DumpMask : uint32_t {
    // Each value is a distinct single bit, so several kinds are chosen by OR-ing them into
    // dump_mask_. For example, kDumpRtp | kDumpRtcp gives 0x0A, which selects RTP and RTCP
    // together.
    kDumpAll = 0x01,
    kDumpRtp = 0x02,
    kDumpRtcp = 0x08,
    kDumpStun = 0x10,
    kDumpDtls = 0x20,
};

// The largest audio unit that fits one 2,048-byte packet buffer with its
// 12-byte header and the 10-byte tag protection adds in place.
constexpr int32_t kMaxAudioUnitLength = 2048 - 12 - 10;

// Payload type -> entry.
std::map<uint32_t, RtpMap> RtpMapsByPayloadType(const std::vector<RtpMap>& list);

// All fields are uint32_t starting at zero, so each one wraps to 0 after 4,294,967,295 counts. It
// is a plain value struct, so assigning SessionCounters{} resets every counter at once.
struct SessionCounters {
    // DTLS, RTP, RTCP or unknown datagrams from an address ICE did not check;
    // dropped, counted nowhere else.
    uint32_t unchecked_source = 0;
    uint32_t total_received = 0;
    uint32_t illegal = 0;
    uint32_t unknown_ssrc = 0;
    uint32_t rtp_unprotect_errors = 0;
    uint32_t rtcp_unprotect_errors = 0;
    uint32_t unknown = 0;
};

// Besides the public interface, this object is the observer for its own receiver, sender, RTCP
// handler and H.264 packer, and the TransportSession its ICE and DTLS objects call into. Callbacks
// from those owned objects therefore come back as member calls on this same session.
class PeerConnection : public PeerConnectionInterface,
                       public RtpRecvChannelObserver,
                       public RtpSendChannelObserver,
                       public RtcpObserver,
                       public H264RtpPackObserver,
                       public TransportSession {
public:
    // Both lists are taken by value, so a caller can std::move them in without a copy.
    PeerConnection(std::vector<ExtMap> ext_maps, std::vector<RtpMap> codecs);
    ~PeerConnection() override;
    // The unique_ptr members (ice_, dtls_, srtp_, rtcp_, codec_negotiate_) already make the class
    // non-copyable. These explicit deletes state that for copy and assignment alike.
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // observer_ is a raw, non-owning pointer. Any observer kept there must outlive the session,
    // because nothing here extends its lifetime.
    void Initialize(PeerConnectionObserver* observer, int32_t is_srv, const std::string& stream_id,
                    const PeerConnectionInitializeParam& param);

    // PeerConnectionInterface
    int32_t AddLocalAudioTrack(uint32_t ssrc, const std::string& label) override;
    int32_t DelLocalAudioTrack(uint32_t ssrc) override;
    int32_t AddLocalVideoTrack(uint32_t ssrc, const std::string& label) override;
    int32_t DelLocalVideoTrack(uint32_t ssrc) override;
    // Both reserved operations ignore their argument and return 0 with no other effect.
    int32_t ReservedOperation1(int32_t) override { return 0; }
    int32_t ReservedOperation2(int32_t) override { return 0; }
    int32_t CreateOffer(std::string* out, const OfferOptions& options) override;
    int32_t CreateAnswer(std::string* out, const OfferOptions& options) override;
    int32_t SetRemoteDescription(const std::string& text) override;
    int32_t FeedMediaData(std::unique_ptr<MeidaData> unit) override;
    // The body is empty on purpose: the unique_ptr parameter destroys the unit when the call
    // returns.
    void ReleaseMediaData(std::unique_ptr<MeidaData>) override {}
    int32_t ProcessRemoteData(std::unique_ptr<Packet> packet, const NetAddr& sender) override;
    void RequestIdr(uint32_t ssrc) override;
    int32_t OnTime(uint64_t now) override;
    // Returns state_, which starts at kSessionInit and changes only through SetState as far as
    // this class shows.
    int32_t GetState() override { return state_; }
    std::string GetLocalUserName() override;
    std::string GetRemoteUserName() override;
    std::vector<RtpMap> GetLocalRtpMaps() override;
    int32_t GetRemoteVideoTrackStatus(uint32_t ssrc, VideoTrackStatus* out) override;
    int32_t GetRemoteAudioTrackStatus(uint32_t ssrc, AudioTrackStatus* out) override;
    int32_t GetLocalVideoTrackStatus(uint32_t ssrc, VideoTrackStatus* out) override;
    int32_t GetLocalAudioTrackStatus(uint32_t ssrc, AudioTrackStatus* out) override;
    int32_t QueryNetStat(NetStat* out) override;

    // The multi-line state report at level 3, at most once per 2,000 ms of
    // OnTime time.
    void LogState();

    // Tracks.
    int32_t DoAddLocalAudioTrack(uint32_t ssrc, const std::map<uint32_t, RtpMap>& codecs);
    int32_t DoAddLocalVideoTrack(uint32_t ssrc, const std::map<uint32_t, RtpMap>& codecs);
    int32_t AddRemoteAudioTrack(uint32_t ssrc, const std::string& label,
                                const std::map<uint32_t, RtpMap>& codecs);
    // rtx_ssrc goes with rtx_to_video_. GetRemoteVideoTrack consults that map before the track
    // table, so this track can be found from either SSRC.
    int32_t AddRemoteVideoTrack(uint32_t ssrc, const std::string& label,
                                const std::map<uint32_t, RtpMap>& codecs, uint32_t rtx_ssrc);
    int32_t DelRemoteAudioTrack(uint32_t ssrc);
    int32_t DelRemoteVideoTrack(uint32_t ssrc);
    void ProcessAddTrack();
    AudioTrackInfo* GetLocalAudioTrack(uint32_t ssrc);
    VideoTrackInfo* GetLocalVideoTrack(uint32_t ssrc);
    TrackInfo* GetLocalTrack(uint32_t ssrc);
    AudioTrackInfo* GetRemoteAudioTrack(uint32_t ssrc);
    // Through the retransmission map first.
    VideoTrackInfo* GetRemoteVideoTrack(uint32_t ssrc);
    TrackInfo* GetRemoteTrack(uint32_t ssrc);
    // It is static because it reads only codecs and writes only out, touching no session state. It
    // can therefore fill the codec map of any track.
    static void SetVideoCodecMap(std::map<uint32_t, VideoCodeInfo>& out,
                                 const std::map<uint32_t, RtpMap>& codecs);

    // RtpRecvChannelObserver
    void OnRequestIdr(uint64_t ssrc) override;
    void OnSendOutRawData(uint64_t ssrc, std::unique_ptr<PcMeidaData> unit) override;
    void OnSendNack(uint64_t ssrc, const std::vector<uint16_t>& seqs) override;
    int32_t UpdateRtt() override;
    void OnDumpRtp(std::unique_ptr<Packet> packet) override;
    void OnRembBitrateChange(const std::vector<uint32_t>& ssrcs, uint32_t bitrate) override;

    // RtpSendChannelObserver
    void OnSendOutRtp(uint64_t ssrc, std::unique_ptr<RtpPacketHeap> packet) override;

    // RtcpObserver
    int OnSendOutRtcp(const uint8_t* buffer, int length, uint32_t local_ssrc,
                      uint32_t remote_ssrc) override;
    void OnRemoteNack(const std::vector<uint16_t>& seqs, uint32_t media_ssrc) override;
    void OnRemoteIdrReq(uint32_t media_ssrc) override;
    int GetClockRateKhz(uint32_t remote_ssrc) override;
    int GetSendReportStat(SendReportStat* stat, uint32_t local_ssrc) override;
    int GetRecvReportStat(RtpRecvStat* stat, uint32_t remote_ssrc) override;

    // H264RtpPackObserver
    void OnH264RtpPacked(uint64_t chn_id, std::unique_ptr<RtpPacketHeap> packet) override;

    // TransportSession: what the ICE and DTLS objects use.
    std::string GetStreamId() override { return stream_id_; }
    void SetState(int32_t state) override;
    int32_t OnIceConnectionChange(int32_t state) override;
    int32_t OnConnectionChange(int32_t state) override;
    // Returns ice_timeout_ms_, which defaults to 30,000 ms, that is 30 s.
    uint32_t GetIceTimeout() override { return ice_timeout_ms_; }
    // ice_lite_ is a uint8_t flag, so any nonzero value reads as true.
    bool IsIceLite() override { return ice_lite_ != 0; }
    // The returned pointer points into this object, so it is valid only while the session exists.
    // sockaddr_storage is large enough for IPv4 or IPv6 addresses, and the cast is the usual
    // sockets idiom.
    const sockaddr* GetRemoteSockAddr() override {
        return reinterpret_cast<const sockaddr*>(&remote_sockaddr_);
    }
    void SetRemoteAddr(const NetAddr& addr) override;
    uint64_t GetLastIceTime() override { return last_ice_time_; }
    void SetLastIceTime(uint64_t ms) override { last_ice_time_ = ms; }
    void SetIceCheckTime(uint64_t ms) override { ice_check_time_ = ms; }
    void SendPacket(uint8_t* data, int32_t length) override;
    // Returns the raw pointer held by dtls_, which is null until dtls_ has been assigned, for
    // example by CreateDtls.
    Dtls* GetDtls() override { return dtls_.get(); }
    int32_t CreateDtls() override;
    // dtls_role_ defaults to kSetupPassive, so the session counts as the DTLS server until that
    // role is changed.
    bool IsDtlsServer() override { return dtls_role_ == kSetupPassive; }
    int32_t GetRtt() override { return rtt_; }
    void GetCertFiles(std::string* cert_file, std::string* key_file) override;
    void SetDtlsStartTime(uint64_t ms) override { dtls_start_time_ = ms; }
    void SendDtlsPacket(DtlsInnerPacket* packet) override;
    bool GetRemoteFingerprint(std::string* hash_name, std::string* fingerprint) override;
    int32_t CreateSrtp(const std::string& local_key, const std::string& remote_key) override;

    // What tests and the state report read.
    const SessionCounters& counters() const { return counters_; }
    // Like the next four getters, this returns a non-owning raw pointer that is null while the
    // matching member is still empty.
    Ice* ice() { return ice_.get(); }
    SrtpChannel* srtp() { return srtp_.get(); }
    RtcpHandler* rtcp() { return rtcp_.get(); }
    RtpReceiver* receiver() { return receiver_.get(); }
    RtpSender* sender() { return sender_.get(); }
    // Dereferences local_sdp_ and remote_sdp_ without a check, so both description objects must
    // already exist when these are called.
    SdpProcess& local_description() { return *local_sdp_; }
    SdpProcess& remote_description() { return *remote_sdp_; }
    const NetAddr& remote_addr() const { return remote_addr_; }
    const std::string& local_sdes_key() const { return local_sdes_key_; }
    const std::string& remote_sdes_key() const { return remote_sdes_key_; }
    uint8_t use_sdes() const { return use_sdes_; }
    uint8_t use_avpf() const { return use_avpf_; }
    uint8_t has_audio() const { return has_audio_; }
    uint8_t has_video() const { return has_video_; }
    int32_t audio_direction() const { return audio_direction_; }
    int32_t video_direction() const { return video_direction_; }
    int32_t dtls_role() const { return dtls_role_; }
    uint32_t last_remb_bitrate() const { return last_remb_bitrate_; }
    uint64_t received_bits() const { return received_bits_; }
    uint64_t sent_bits() const { return sent_bits_; }
    // These return references to the live tables, not copies. A caller iterating one must not add
    // or remove tracks meanwhile, because a rehash invalidates the iterators.
    const std::unordered_map<uint32_t, AudioTrackInfo>& local_audio_tracks() const {
        return local_audio_;
    }
    const std::unordered_map<uint32_t, VideoTrackInfo>& local_video_tracks() const {
        return local_video_;
    }
    const std::unordered_map<uint32_t, AudioTrackInfo>& remote_audio_tracks() const {
        return remote_audio_;
    }
    const std::unordered_map<uint32_t, VideoTrackInfo>& remote_video_tracks() const {
        return remote_video_;
    }

private:
    void MediaOrderAndDirections(const OfferOptions& options);
    void BundleTagsAndLabels();
    void PrepareDtlsAndIce();
    void CreateLocalSdesKey();
    void AddLocalCandidate(const OfferOptions& options, bool answer);
    int32_t TakeRemoteSdesKey();
    void RemoteAddrFromCandidates();
    int32_t NegotiateEncryptMethod();
    int32_t AddRtpSendChn(TrackInfo& track, int32_t media_kind);
    int32_t AddRtpRecvChn(TrackInfo& track, int32_t media_kind);
    void FixPayloadType(TrackInfo& track, int32_t payload_type);
    // The receive path, one step per datagram kind.
    bool IsReadableDatagram(const Packet* packet, const NetAddr& sender);
    // Datagrams from an address ICE has not checked land here. The counters comment names
    // unchecked_source as their only count.
    void DropFromStranger(int32_t kind, const Packet& packet, const NetAddr& sender);
    void CountReceived(int32_t kind, const Packet& packet);
    void ReceiveRtp(std::unique_ptr<Packet> packet);
    void CountTrackBits(const Packet& packet);
    bool Unprotect(Packet& packet, bool rtcp);
    void ReceiveRtcp(Packet& packet);
    void ReceiveDtls(const Packet& packet);
    void ReceiveStun(const Packet& packet, const NetAddr& sender);
    int32_t ProcessRtp(std::unique_ptr<Packet> packet);
    bool FromCheckedPeer(const NetAddr& sender) const;
    void PackVideo(VideoTrackInfo& track, const MeidaData& unit);
    void PackAudio(AudioTrackInfo& track, const MeidaData& unit);
    bool ProtectRtp(Packet& packet);
    void TrackMediaTime(TrackInfo& track, const char* kind, uint32_t ssrc, uint64_t time,
                        uint32_t rtp_timestamp);
    void Dump(uint32_t kind_bit, const uint8_t* data, int32_t length);
    void CreateRtcp();
    uint64_t Now() const;
    void SendToObserver(std::unique_ptr<Packet> packet);
    // The format attribute uses positions 2 and 3 because the implicit this pointer is argument 1.
    // This lets the compiler check each format string against its arguments.
    void StateLogAppend(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void StateLogFlush();
    void LogStateGeneral();
    void LogTrackWindow(TrackInfo& track, bool local);
    void LogLocalTrack(TrackInfo& track, const VideoTrackInfo* video);
    void LogRemoteTrack(TrackInfo& track, const VideoTrackInfo* video);
    void FillStatus(const TrackInfo& track, AudioTrackStatus* out, bool local) const;
    void FillStatus(const TrackInfo& track, VideoTrackStatus* out, bool local) const;

    // Identity.
    PeerConnectionObserver* observer_ = nullptr;
    int32_t is_srv_ = 0;
    int32_t answerer_ = 0;
    std::string stream_id_;

    // Remote endpoint.
    sockaddr_storage remote_sockaddr_{};
    NetAddr remote_addr_;

    // Owned objects.
    std::unique_ptr<Ice> ice_;
    // These are shared_ptr, unlike the unique_ptr members above, so any other holder of a copy
    // keeps the object alive after the session is destroyed.
    std::shared_ptr<SdpProcess> local_sdp_;
    std::shared_ptr<SdpProcess> remote_sdp_;
    std::unique_ptr<CodecNegotiate> codec_negotiate_;
    std::unique_ptr<Dtls> dtls_;
    std::unique_ptr<SrtpChannel> srtp_;
    std::unique_ptr<RtcpHandler> rtcp_;
    std::shared_ptr<RtpReceiver> receiver_;
    std::shared_ptr<RtpSender> sender_;
    std::shared_ptr<RtpExtensionProcessor> ext_processor_;

    // Read by GetState and written by SetState, which the ICE and DTLS objects reach through
    // TransportSession.
    int32_t state_ = kSessionInit;

    // Times (ms).
    uint64_t init_time_ = 0;
    uint64_t last_ice_time_ = 0;
    uint64_t ice_check_time_ = 0;
    uint64_t dtls_start_time_ = 0;
    uint64_t last_recv_time_ = 0;
    uint64_t now_ = 0;
    uint64_t last_second_step_ = 0;
    uint64_t last_10ms_step_ = 0;
    // Supports LogState's limit: a report goes out at most once per 2,000 ms of OnTime time.
    uint64_t last_state_log_ = 0;

    // Tracks.
    std::unordered_map<uint32_t, AudioTrackInfo> local_audio_;
    std::unordered_map<uint32_t, VideoTrackInfo> local_video_;
    std::unordered_map<uint32_t, AudioTrackInfo> remote_audio_;
    std::unordered_map<uint32_t, VideoTrackInfo> remote_video_;
    // Maps a uint32_t SSRC to another uint32_t SSRC. GetRemoteVideoTrack looks here before the
    // remote video table.
    std::unordered_map<uint32_t, uint32_t> rtx_to_video_;

    // Media flags.
    uint8_t has_audio_ = 0;
    uint8_t has_video_ = 0;
    int32_t audio_direction_ = kSendRecv;
    int32_t video_direction_ = kSendRecv;
    int32_t bundle_ = 1;
    uint8_t ice_lite_ = 0;
    int32_t dtls_role_ = kSetupPassive;
    // uint8_t flags used as booleans; they start at 0, meaning not yet done.
    uint8_t remote_set_ = 0;
    uint8_t local_offer_created_ = 0;

    // Parameters.
    uint32_t video_nack_len_ = 4096;
    uint32_t audio_nack_len_ = 1024;
    uint32_t max_wait_ms_ = 2000;
    uint32_t max_nack_ = 10;
    uint32_t ice_timeout_ms_ = 30000;
    // Starts at 0 with no DumpMask bit set, so nothing is copied to the observer's dump operation
    // until bits are set.
    uint32_t dump_mask_ = 0;
    uint8_t use_sdes_ = 0;
    uint8_t use_avpf_ = 0;
    uint8_t use_bit_rate_estimator_ = 0;
    std::string cert_file_;
    std::string key_file_;
    int32_t net_type_ = 0;

    // Keys.
    std::string local_sdes_key_;
    std::string remote_sdes_key_;

    // Figures.
    int32_t rtt_ = 50;
    uint32_t last_remb_bitrate_ = 0;
    int32_t bw_state_ = 0;
    SessionCounters counters_;
    // Held as uint64_t so long sessions do not wrap, unlike the uint32_t fields of
    // SessionCounters.
    uint64_t received_bits_ = 0;
    uint64_t sent_bits_ = 0;
    uint64_t receive_rate_ = 0;  // bit/s over the last state window
    uint64_t send_rate_ = 0;

    // The state report is composed here and logged whenever it fills.
    static constexpr size_t kStateLogBytes = 3072;
    // Zero-filled at construction. Together with state_log_length_ it forms a fixed 3,072-byte
    // append buffer that needs no heap allocation while the report is composed.
    char state_log_[kStateLogBytes] = {};
    size_t state_log_length_ = 0;

    // RTCP is protected in place: room for the SRTCP index and tag.
    uint8_t rtcp_out_[RtcpHandler::kBufferSize + 32] = {};
};

}  // namespace rtcpeer
