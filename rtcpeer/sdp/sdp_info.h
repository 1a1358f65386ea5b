// One session description: the SDP of one side of a peer session. The
// session keeps a local one, which it fills and writes as its offer, and a
// remote one, read from the media server's text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/session_records.h"

namespace rtcpeer {

// One identification tag of an a=group line.
struct BundleTag {
    BundleTag() = default;
    BundleTag(std::string mid, int32_t type) : tag(std::move(mid)), media_type(type) {}

    std::string tag;
    int32_t media_type = kMediaNone;  // until an a=mid line names the tag
};

enum RidDirection : int32_t {
    kRidSend = 0,
    kRidRecv = 1,
};

// One a=rid of the video section.
struct Rid {
    Rid() = default;
    Rid(std::string rid, int32_t send_or_recv) : id(std::move(rid)), direction(send_or_recv) {}

    std::string id;
    int32_t direction = kRidSend;
};

enum MediaDirection : int32_t {
    kSendRecv = 0,
    kSendOnly = 1,
    kRecvOnly = 2,
};

enum DtlsSetupRole : int32_t {
    kSetupActpass = 0,
    kSetupActive = 1,
    kSetupPassive = 2,
};

class SdpProcess {
public:
    SdpProcess(std::vector<ExtMap> ext_maps, std::vector<RtpMap> codecs);
    virtual ~SdpProcess() = default;

    // Reader. Both read the text into this description, adding to what it
    // holds; false only when the text carries no ICE ufrag at all.
    bool InitWithSdp(const std::string& text, const std::string& media_name);
    bool ProcessSdp(const std::string& text, const std::string& media_name);

    std::vector<CandidateInfo>& GetCandidateInfos() { return candidates; }
    std::vector<CryptoInfo>& GetCryptoInfos() { return crypto_keys; }
    int32_t GetIpFamily() const { return network_type; }
    // kind 1: audio; any other kind: video.
    std::string GetUserName(int32_t kind) const;
    std::string GetPwd(int32_t kind) const;
    // kind 0: video; 1: audio; any other kind: both.
    void SetUserNameAndPwd(const std::string& ufrag, const std::string& pwd, int32_t kind);
    std::vector<RtpMap>& GetRtpMaps() { return payloads; }
    void SetRtpMaps(std::vector<RtpMap> maps) { payloads = std::move(maps); }
    std::vector<ExtMap>& SetExtMaps(const std::vector<ExtMap>& maps);
    std::vector<ExtMap>& SetSupportedExtMaps(const std::vector<ExtMap>& maps);
    std::string GetStreamId() const { return stream_id; }
    std::string GetMediaStreamLabel() const { return media_stream_label; }

    // Post-processing of a read description and payload mapping.
    bool PostProcessInfo();
    std::vector<std::string> NegotiateFeedback(const RtpMap& parsed, const RtpMap& local) const;
    std::map<std::string, std::string> MaybeCopyFormatParameters(const RtpMap& parsed,
                                                                 const RtpMap& local) const;
    void PostProcessCheckAtpRtx(const std::vector<RtpMap>& rtx_entries);
    uint32_t GetRemotePayloadType(uint32_t local_payload_type) const;
    uint32_t GetLocalPayloadType(uint32_t remote_payload_type) const;
    const RtpMap* FindRtpMap(uint32_t payload_type) const;
    const RtpMap* FindLocalCodec(const std::string& encoding_name, uint32_t clock_rate) const;
    bool HasNegotiatedCodec(const std::string& encoding_name, uint32_t clock_rate) const;

    // Writer.
    std::string GetSdp(std::string stream_id_arg);
    void CreateOfferSdp(uint8_t has_video_arg, uint8_t has_audio_arg, uint8_t bundle,
                        uint8_t ice_lite, uint8_t plain_rtp);
    void SetOfferSdp(std::shared_ptr<SdpProcess> remote);
    void CopyInfoFromSdp(const std::shared_ptr<SdpProcess>& other);
    // Appends the candidate; returns its line without line end.
    std::string AddCandidate(const CandidateInfo& candidate);
    void AddCrypto(const CryptoInfo& crypto) { crypto_keys.push_back(crypto); }
    std::vector<ExtMap> GetExtMaps(int32_t media_kind) const;

    static std::string CandidateLine(const CandidateInfo& candidate);

    // The description. The session fills these directly for its own side.
    std::string stream_id;
    std::string media_stream_label;
    std::map<std::string, uint32_t> audio_labels;
    std::map<std::string, std::vector<uint32_t>> video_labels;
    uint8_t bundle_flag = 0;
    uint8_t has_audio = 0;
    uint8_t has_video = 0;
    uint8_t rtcp_mux_flag = 0;
    uint8_t ice_lite_flag = 0;
    int32_t video_direction = kSendRecv;
    int32_t audio_direction = kSendRecv;
    int32_t secure_profile = 1;  // 1 UDP/TLS/RTP/SAVPF, 0 RTP/AVPF
    uint8_t fingerprint_flag = 0;
    std::string fingerprint;       // the value, as read (a line's carriage return included)
    std::string fingerprint_hash;  // the hash name before it ("sha-256")
    int32_t dtls_role = kSetupActpass;
    std::map<uint32_t, uint32_t> local_to_remote_pt;
    std::map<uint32_t, uint32_t> remote_to_local_pt;
    std::vector<RtpMap> payloads;  // negotiated payload types; what the writer prints
    std::vector<BundleTag> bundle_tags;
    std::vector<ExtMap> ext_maps;
    std::vector<int32_t> media_order;  // media type of each m= line in order
    int32_t video_mline_index = -1;
    int32_t audio_mline_index = -1;
    int32_t video_payload_count = 0;
    int32_t audio_payload_count = 0;
    uint32_t video_bandwidth = 0;  // b=AS of the video section
    std::vector<CandidateInfo> candidates;
    std::vector<CryptoInfo> crypto_keys;
    std::vector<RtpMap> local_codecs;
    std::string video_ufrag;
    std::string audio_ufrag;
    std::string video_pwd;
    std::string audio_pwd;
    std::map<uint32_t, RtpMap> parsed_payloads;  // every payload type met while reading
    std::vector<ExtMap> supported_ext_maps;
    std::vector<Rid> rids;
    int32_t network_type = 0;  // 0 IPv4, 1 IPv6

private:
    // Reader handlers; each acts only when its keyword occurs in the line.
    void ReadSdpLineSetOrigin(const std::string& line);
    void ReadSdpLineSetMediaDirection(const std::string& line, int32_t media_type);
    void ReadSdpLineSetProfile(const std::string& line);
    void ReadSdpLineSetFingerprint(const std::string& line);
    void ReadSdpLineSetDtlsRole(const std::string& line);
    void ReadSdpLineSetBundle(const std::string& line);
    void ReadSdpLineGetMidLineType(const std::string& line, int32_t* mline_counter,
                                   int32_t* media_type);
    void ProcessCandidate(const std::vector<std::string>& fields, int32_t media_type,
                          const std::string& line);
    void ReadSdpLineSetCrypto(const std::string& line, int32_t media_type);
    void ReadSdpLineSetUserNameAndPwd(const std::string& line, int32_t media_type);
    void ReadSdpLineSetNewMidLine(const std::string& line, int32_t media_type);
    void ReadSdpLineSetSimulcastRid(const std::string& line, int32_t media_type);
    void ReadSdpLineSetRtpMapBase(const std::string& line, int32_t media_type);
    void ReadSdpLineSetExtMap(const std::string& line, int32_t media_type);
    void ReadSdpLineSetRtcpFb(const std::string& line);
    bool ReadSdpLineSetFmtMap(const std::string& line);
    void ReadSdpLineSetBandwidth(const std::string& line, int32_t media_type);
    void ReadSdpLineSetSsrc(const std::string& line);

    // Writer sections.
    void WriteAudioSection(std::string& out) const;
    void WriteVideoSection(std::string& out) const;
    void WriteMediaLine(std::string& out, const char* media, int32_t kind,
                        int32_t payload_count) const;
    void WriteTransportLines(std::string& out, int32_t media_index) const;
    void WriteDtlsLines(std::string& out) const;
    void WriteExtMapLines(std::string& out, int32_t kind) const;
    void WriteCryptoLines(std::string& out, int32_t media_index) const;
    void WritePayloadLines(std::string& out, bool audio) const;
    void WriteSsrcLines(std::string& out, uint32_t ssrc, const std::string& label) const;
    bool IsSupportedExtension(const ExtMap& ext) const;
};

}  // namespace rtcpeer
