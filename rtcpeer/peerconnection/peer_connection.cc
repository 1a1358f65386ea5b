// The session object: creation, offer and answer, the remote description,
// the choice of encryption, the session state and what the ICE and DTLS
// objects ask of their session.
#include "peerconnection/peer_connection.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <mutex>
#include <new>

#include "base/clock.h"
#include "base/log.h"
#include "base/sock_addr.h"
#include "base/text.h"

namespace rtcpeer {

namespace {

// Compared by exact text with the suite of the remote's first crypto line; any other suite is
// refused.
const char kSdesSuite[] = "AES_CM_128_HMAC_SHA1_80";
// A remote key shorter than this is refused.
constexpr size_t kMinSdesKeyText = 30;
// Master key and salt of the SDES suite.
constexpr size_t kSdesKeyBytes = 30;

// Objects of the TLS and SRTP libraries are made one at a time across the
// sessions of the process.
std::mutex& DtlsCreationMutex() {
    // Function-local statics, made on first use and shared by every session of the process.
    static std::mutex mutex;
    return mutex;
}
std::mutex& SrtpCreationMutex() {
    static std::mutex mutex;
    return mutex;
}

// Seeds std::rand once per process, using the creation time of the first session to be
// initialized.
std::once_flag g_random_seeded;

// The key text as the peer wrote it, without the line's carriage return.
std::string TrimLineEnd(std::string text) {
    // Strips only trailing carriage returns, line feeds and spaces: a key ending in CR LF loses
    // both, while spaces in front or inside stay.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

std::map<uint32_t, RtpMap> RtpMapsByPayloadType(const std::vector<RtpMap>& list) {
    std::map<uint32_t, RtpMap> out;
    for (const auto& entry : list) {
        out[static_cast<uint32_t>(entry.payload_type)] = entry;
    }
    return out;
}

// Sets the process-wide log threshold from this session's parameters, so the session created last
// decides it for all. Allocation does not throw: null is returned only when memory runs out, and
// otherwise the session is initialized before the caller takes ownership.
PeerConnection* PeerConnectionFactoryInterface::CreatePeerConnection(
    PeerConnectionObserver* observer, int32_t is_srv, const std::string& stream_id,
    const PeerConnectionInitializeParam& param) {
    SetLogThreshold(param.log_level);
    RTC_LOG(kLogNotice, "create peerconnection rtp_mappings size %zu, ext_mappings size %zu",
            param.codecs.size(), param.ext_maps.size());
    auto* session = new (std::nothrow) PeerConnection(param.ext_maps, param.codecs);
    if (session == nullptr) {
        return nullptr;
    }
    session->Initialize(observer, is_srv, stream_id, param);
    return session;
}

// Both SDP processors start from the same header extensions and codecs. The last ICE and receive
// times start at creation, so a timeout measured from them counts from here.
PeerConnection::PeerConnection(std::vector<ExtMap> ext_maps, std::vector<RtpMap> codecs) {
    const auto now = static_cast<uint64_t>(GetTimeMs());
    last_ice_time_ = now;
    last_recv_time_ = now;
    ext_processor_ = std::make_shared<RtpExtensionProcessor>(ext_maps);
    local_sdp_ = std::make_shared<SdpProcess>(ext_maps, codecs);
    remote_sdp_ = std::make_shared<SdpProcess>(ext_maps, codecs);
    codec_negotiate_ = std::make_unique<CodecNegotiate>();
    codec_negotiate_->SetLocalRtpMaps(codecs);
}

PeerConnection::~PeerConnection() {
    // These objects call back into the session while they close.
    srtp_.reset();
    rtcp_.reset();
    dtls_.reset();
    ice_.reset();
    receiver_.reset();
    for (auto& [ssrc, track] : local_video_) {
        track.packetiser.reset();
    }
    sender_.reset();
}

// Must run right after construction, because it creates ice_, which PrepareDtlsAndIce and
// NegotiateEncryptMethod use without a check.
void PeerConnection::Initialize(PeerConnectionObserver* observer, int32_t is_srv,
                                const std::string& stream_id,
                                const PeerConnectionInitializeParam& param) {
    init_time_ = static_cast<uint64_t>(GetTimeMs());
    std::call_once(g_random_seeded, [this] { std::srand(static_cast<unsigned>(init_time_)); });
    observer_ = observer;
    is_srv_ = is_srv;
    cert_file_ = param.cert_file;
    key_file_ = param.key_file;
    video_nack_len_ = param.video_nack_len;
    audio_nack_len_ = param.audio_nack_len;
    max_wait_ms_ = param.max_wait_ms;
    max_nack_ = param.max_nack;
    ice_timeout_ms_ = param.ice_timeout_ms;
    dump_mask_ = param.dump_mask;
    use_sdes_ = param.use_sdes;
    use_avpf_ = param.use_avpf;
    use_bit_rate_estimator_ = param.use_bit_rate_estimator;
    stream_id_ = stream_id;
    ice_ = std::make_unique<Ice>(this);
    RTC_LOG(
        kLogNotice,
        "[%s]Initialize is_srv_:%u nack: len[V:%u A:%u] max_wait:%ums max_nack:%dice_timeout:%ums "
        "dump_mask:0x%X ues_sdes_:%d use_avpf_:%d use_bit_rate_etimator_:%d",
        stream_id_.c_str(), static_cast<unsigned>(is_srv_), video_nack_len_, audio_nack_len_,
        max_wait_ms_, static_cast<int>(max_nack_), ice_timeout_ms_, dump_mask_, use_sdes_,
        use_avpf_, use_bit_rate_estimator_);
}

uint64_t PeerConnection::Now() const {
    return static_cast<uint64_t>(GetTimeMs());
}

// ------------------------------------------------------------ offer/answer

void PeerConnection::MediaOrderAndDirections(const OfferOptions& options) {
    // An offer lists every audio entry, then every video entry: one per local track, or a single
    // one when that medium is only to be received. With no local tracks and both media received,
    // as the driver asks, that gives audio then video. An answer copies the remote order instead.
    auto& order = local_sdp_->media_order;
    order.clear();
    if (remote_set_) {
        order = remote_sdp_->media_order;
    } else {
        size_t audio = local_audio_.empty() ? (options.receive_audio ? 1 : 0) : local_audio_.size();
        size_t video = local_video_.empty() ? (options.receive_video ? 1 : 0) : local_video_.size();
        order.insert(order.end(), audio, kMediaAudio);
        order.insert(order.end(), video, kMediaVideo);
    }

    // Local tracks give sendonly when receiving is off and sendrecv when it is on. No tracks but
    // receiving gives recvonly. With neither, the has flag and the direction keep whatever they
    // held.
    auto local_rules = [](bool tracks, int32_t receive, uint8_t* has, int32_t* direction) {
        if (tracks) {
            *has = 1;
            *direction = receive == 0 ? kSendOnly : kSendRecv;
        } else if (receive != 0) {
            *has = 1;
            *direction = kRecvOnly;
        }
    };
    // An answer mirrors each medium's own remote direction; a medium the peer
    // left at sendrecv follows the local tracks.
    auto mirror = [&](int32_t remote, bool tracks, int32_t receive, uint8_t* has,
                      int32_t* direction) {
        if (remote == kSendOnly) {
            *has = 1;
            *direction = kRecvOnly;
        } else if (remote == kRecvOnly) {
            *has = 1;
            *direction = kSendOnly;
        } else {
            local_rules(tracks, receive, has, direction);
        }
    };
    if (remote_set_) {
        mirror(remote_sdp_->audio_direction, !local_audio_.empty(), options.receive_audio,
               &has_audio_, &audio_direction_);
        mirror(remote_sdp_->video_direction, !local_video_.empty(), options.receive_video,
               &has_video_, &video_direction_);
    } else {
        local_rules(!local_audio_.empty(), options.receive_audio, &has_audio_, &audio_direction_);
        local_rules(!local_video_.empty(), options.receive_video, &has_video_, &video_direction_);
    }
    local_sdp_->audio_direction = audio_direction_;
    local_sdp_->video_direction = video_direction_;
}

// Bundle tags count up from "0", audio before video. A recvonly medium gets one tag; any other
// direction gets one tag per local track and records its label, so a non-recvonly medium with no
// local tracks gets none. Example: both media recvonly gives tag 0 for audio and tag 1 for video.
void PeerConnection::BundleTagsAndLabels() {
    auto& tags = local_sdp_->bundle_tags;
    tags.clear();
    int tag = 0;
    auto next = [&tag] { return std::to_string(tag++); };
    if (has_audio_) {
        if (audio_direction_ == kRecvOnly) {
            tags.emplace_back(next(), kMediaAudio);
        } else {
            for (const auto& [ssrc, track] : local_audio_) {
                tags.emplace_back(next(), kMediaAudio);
                local_sdp_->audio_labels[track.label] = ssrc;
            }
        }
    }
    if (has_video_) {
        if (video_direction_ == kRecvOnly) {
            tags.emplace_back(next(), kMediaVideo);
        } else {
            for (const auto& [ssrc, track] : local_video_) {
                tags.emplace_back(next(), kMediaVideo);
                std::vector<uint32_t> ssrcs{ssrc};
                // A video label maps to its SSRC, followed by the RTX SSRC when the track has one.
                if (track.local_rtx_ssrc != 0) {
                    ssrcs.push_back(track.local_rtx_ssrc);
                }
                local_sdp_->video_labels[track.label] = ssrcs;
            }
        }
    }
}

// CreateDtls makes the DTLS object only once, so an offer followed by an answer reuses it. The
// DTLS object takes the audio direction, and both media get the same ICE user name and password.
void PeerConnection::PrepareDtlsAndIce() {
    local_sdp_->fingerprint_flag = 1;
    CreateDtls();
    if (dtls_) {
        dtls_->SetMediaDirection(audio_direction_);
        local_sdp_->fingerprint = dtls_->GetLocalFingerprint();
    }
    local_sdp_->SetUserNameAndPwd(ice_->GetLocalUfrag(), ice_->GetLocalPwd(), kMediaVideo);
    local_sdp_->SetUserNameAndPwd(ice_->GetLocalUfrag(), ice_->GetLocalPwd(), kMediaAudio);
}

// The inline key of RFC 4568 is the base64 text of the 30-byte master key and
// salt: 40 characters.
void PeerConnection::CreateLocalSdesKey() {
    // If the random source fails, the method returns with local_sdes_key_ unchanged and adds no
    // crypto lines. Otherwise the raw bytes are wiped once encoded, and one crypto line with tag 0
    // and the same key is added for video and one for audio.
    uint8_t key[kSdesKeyBytes];
    if (RAND_bytes(key, sizeof(key)) != 1) {
        RTC_LOG(kLogError, "%s no random bytes for the SDES key", stream_id_.c_str());
        return;
    }
    local_sdes_key_ = TrimLineEnd(Base64Encode(key, sizeof(key)));
    OPENSSL_cleanse(key, sizeof(key));
    for (int32_t media : {kMediaVideo, kMediaAudio}) {
        CryptoInfo crypto;
        crypto.tag = 0;
        crypto.cipher_suite = kSdesSuite;
        crypto.key_params = local_sdes_key_;
        crypto.media_index = media;
        local_sdp_->AddCrypto(crypto);
    }
}

// One server-reflexive candidate with priority 100 and component 1, whose related address is the
// host address and port from the options. An answer also fills the host address, the port and a
// fixed foundation, which an offer leaves unset.
void PeerConnection::AddLocalCandidate(const OfferOptions& options, bool answer) {
    CandidateInfo own;
    own.bundle_flag = bundle_;
    own.priority = 100;
    own.component = 1;
    own.related_address = options.host_address;
    own.related_port = options.port;
    own.transport = "udp";
    own.type = kCandidateSrflx;
    if (answer) {
        own.foundation = "foundation";
        own.host_address = options.host_address;
        own.host_port = options.port;
    }
    local_sdp_->AddCandidate(own);
}

// Steps run in this order: directions, the SDP skeleton, DTLS role, tags and labels, fingerprint
// and ICE credentials, the SDES key, the candidate, then the text. The state moves to kSessionSdp
// only after the text is built, and the result is always 0.
int32_t PeerConnection::CreateOffer(std::string* out, const OfferOptions& options) {
    bundle_ = 1;
    ice_lite_ = options.ice_lite;
    local_offer_created_ = 1;
    RTC_LOG(kLogDebug, "begin CreateOffer");
    MediaOrderAndDirections(options);
    // AVPF turns SDES off for the session, so no SDES key is created below.
    if (use_avpf_) {
        use_sdes_ = 0;
    }
    local_sdp_->CreateOfferSdp(has_video_, has_audio_, static_cast<uint8_t>(bundle_), ice_lite_,
                               use_avpf_);
    answerer_ = 0;
    net_type_ = options.net_type;
    local_sdp_->network_type = net_type_;
    local_sdp_->dtls_role = options.dtls_role;
    RTC_LOG(kLogNotice,
            "Creating sdp offer, isBundle: %d, icelite:%d dtls_role: %d Direct(V:%d-A:%d)", bundle_,
            ice_lite_, local_sdp_->dtls_role, video_direction_, audio_direction_);
    BundleTagsAndLabels();
    PrepareDtlsAndIce();
    if (use_sdes_) {
        CreateLocalSdesKey();
    }
    AddLocalCandidate(options, false);
    std::string text = local_sdp_->GetSdp(stream_id_);
    SetState(kSessionSdp);
    RTC_LOG(kLogNotice, "%s \r\nCreateOffer local sdp:\r\n%s", stream_id_.c_str(), text.c_str());
    if (out != nullptr) {
        *out = std::move(text);
    }
    return 0;
}

int32_t PeerConnection::CreateAnswer(std::string* out, const OfferOptions& options) {
    // Refused with -1 while the state is below kSessionSdp, for example before any remote
    // description was applied.
    if (GetState() < kSessionSdp) {
        RTC_LOG(kLogError, "%s CreateAnswer err CurrentState %u", stream_id_.c_str(),
                static_cast<unsigned>(GetState()));
        return -1;
    }
    bundle_ = 1;
    ice_lite_ = options.ice_lite;
    if (ice_lite_) {
        local_sdp_->ice_lite_flag = 1;
    }
    net_type_ = options.net_type;
    local_sdp_->network_type = net_type_;

    std::vector<RtpMap> video;
    std::vector<RtpMap> audio;
    // The negotiated maps arrive split by medium; the local description gets video first, then
    // audio.
    codec_negotiate_->GetAnswerNegotiatedRtpMap(video, audio);
    std::vector<RtpMap> all = video;
    all.insert(all.end(), audio.begin(), audio.end());
    local_sdp_->SetRtpMaps(all);

    MediaOrderAndDirections(options);
    answerer_ = 1;

    const int32_t remote_role = remote_sdp_->dtls_role;
    int32_t local_role = options.dtls_role;
    // The local option stands only when the remote offered actpass and the option is not actpass.
    // Otherwise the role is the opposite of the remote's: passive if the remote is active, active
    // in every other case. Examples: remote actpass with a passive option stays passive; remote
    // passive gives active; remote active gives passive.
    if (remote_role != kSetupActpass || options.dtls_role == kSetupActpass) {
        local_role = remote_role == kSetupActive ? kSetupPassive : kSetupActive;
    }
    local_sdp_->dtls_role = local_role;
    dtls_role_ = local_role;
    RTC_LOG(kLogNotice,
            "CreateAnswer, isBundle: %d, icelite:%d,video Rtp:%d dtls_role_:[rem:%d loc:%d]",
            bundle_, ice_lite_, static_cast<int>(video.size()), remote_role, local_role);

    const auto audio_map = RtpMapsByPayloadType(audio);
    const auto video_map = RtpMapsByPayloadType(video);
    if (has_audio_) {
        std::vector<uint32_t> ssrcs;
        // Labels are written and SSRCs collected first; the tracks are then added by walking that
        // list rather than local_audio_ itself.
        for (const auto& [ssrc, track] : local_audio_) {
            local_sdp_->audio_labels[track.label] = ssrc;
            ssrcs.push_back(ssrc);
        }
        for (uint32_t ssrc : ssrcs) {
            DoAddLocalAudioTrack(ssrc, audio_map);
        }
    }
    if (has_video_) {
        std::vector<uint32_t> ssrcs;
        for (const auto& [ssrc, track] : local_video_) {
            std::vector<uint32_t> list{ssrc};
            if (track.local_rtx_ssrc != 0) {
                list.push_back(track.local_rtx_ssrc);
            }
            local_sdp_->video_labels[track.label] = list;
            ssrcs.push_back(ssrc);
        }
        for (uint32_t ssrc : ssrcs) {
            DoAddLocalVideoTrack(ssrc, video_map);
        }
    }
    PrepareDtlsAndIce();
    AddLocalCandidate(options, true);
    // Runs after the DTLS object exists. On failure it returns before the text is produced, so out
    // is left untouched.
    int32_t result = NegotiateEncryptMethod();
    if (result != 0) {
        return result;
    }
    std::string text = local_sdp_->GetSdp(stream_id_);
    RTC_LOG(kLogNotice, "%s answer_sdp sdp:\r\n%s\r\n SDES{loc_srtp_key_:%u rem_srtp_key_:%u}",
            stream_id_.c_str(), text.c_str(), static_cast<unsigned>(local_sdes_key_.size()),
            static_cast<unsigned>(remote_sdes_key_.size()));
    if (out != nullptr) {
        *out = std::move(text);
    }
    ice_->EnableBindingChecks();
    return 0;
}

// Only the first crypto line counts. With no crypto at all it returns 0 and remote_sdes_key_ is
// left as it was. A first line with another suite, or with a key text under 30 characters, returns
// -1 and fails SetRemoteDescription.
int32_t PeerConnection::TakeRemoteSdesKey() {
    const auto& keys = remote_sdp_->crypto_keys;
    if (keys.empty()) {
        return 0;
    }
    const CryptoInfo& first = keys.front();
    std::string key = TrimLineEnd(first.key_params);
    if (first.cipher_suite == kSdesSuite && key.size() >= kMinSdesKeyText) {
        remote_sdes_key_ = key;
        return 0;
    }
    RTC_LOG(kLogError, "crypto_info_map  size:%zu cipher_suite_:%s key_params_:%s", keys.size(),
            first.cipher_suite.c_str(), first.key_params.c_str());
    return -1;
}

void PeerConnection::RemoteAddrFromCandidates() {
    std::string address;
    int32_t port = 0;
    // Only a client reads the candidates, and only once the state has reached kSessionCandidate;
    // the first server-reflexive candidate supplies its related address and port. Without one, the
    // address stays empty and the port is 0.
    if (is_srv_ != 1 && state_ >= kSessionCandidate) {
        for (const auto& c : remote_sdp_->candidates) {
            std::string text = c.attribute_text.substr(0, c.attribute_text.find(','));
            RTC_LOG(kLogDebug,
                    "%s message: New remote ICE candidate (%s) host type(%u), net(%s), "
                    "hostaddr(%s:%u), remoteaddr(%s:%u)",
                    stream_id_.c_str(), text.c_str(), static_cast<unsigned>(c.type),
                    c.transport.c_str(), c.host_address.c_str(), static_cast<unsigned>(c.host_port),
                    c.related_address.c_str(), static_cast<unsigned>(c.related_port));
            if (c.type == kCandidateSrflx) {
                address = c.related_address;
                port = c.related_port;
                break;
            }
        }
    }
    // The network type follows the remote description once the state is past kSessionSdp; 1
    // selects IPv6, and anything else IPv4.
    if (state_ > kSessionSdp) {
        net_type_ = remote_sdp_->network_type == 1 ? 1 : 0;
    }
    const uint16_t port_n = htons(static_cast<uint16_t>(port));
    remote_sockaddr_ = sockaddr_storage{};
    const int family = net_type_ == 1 ? AF_INET6 : AF_INET;
    // An empty or unparsable address leaves a zeroed address that carries only the family. The
    // port kept in remote_addr_ is in network byte order.
    if (address.empty() || FillSockAddr(address.c_str(), port_n, family, &remote_sockaddr_) != 0) {
        remote_sockaddr_ = sockaddr_storage{};
        remote_sockaddr_.ss_family = static_cast<sa_family_t>(family);
    }
    remote_addr_.net_type = net_type_;
    remote_addr_.ip = address;
    remote_addr_.port = port_n;
    RTC_LOG(kLogNotice, "GetCandicateAddr net_type_:%d %s:%u", net_type_, address.c_str(),
            static_cast<unsigned>(port));
}

// The description is parsed and mirrored into the local one, then ICE credentials and the SDES key
// are taken, candidates checked, the state advanced, the remote address derived, codecs and DTLS
// role set and tracks processed; an offerer then negotiates encryption. A -1 or -2 return comes
// after remote_set_ and the parsed description have already changed.
int32_t PeerConnection::SetRemoteDescription(const std::string& text) {
    RTC_LOG(kLogNotice, "SetRemoteDescription \r\n%s", text.c_str());
    remote_set_ = 1;
    remote_sdp_->InitWithSdp(text, "");
    bundle_ = remote_sdp_->bundle_flag;
    local_sdp_->SetOfferSdp(remote_sdp_);
    ext_processor_->SetRemoteExtMaps(remote_sdp_->ext_maps);
    local_sdp_->SetExtMaps(ext_processor_->GetExtMaps());
    local_sdp_->SetSupportedExtMaps(ext_processor_->GetExtMaps());
    has_audio_ = remote_sdp_->has_audio;
    has_video_ = remote_sdp_->has_video;
    // Under bundle, the ICE user name and password come from the video section, and the single
    // ice_ uses them for both media.
    if (bundle_ != 0) {
        std::string ufrag = remote_sdp_->GetUserName(kMediaVideo);
        std::string pwd = remote_sdp_->GetPwd(kMediaVideo);
        if (!ice_) {
            RTC_LOG(kLogDebug, "Creating ice_, ufrag: %s, pass: %s", ufrag.c_str(), pwd.c_str());
            ice_ = std::make_unique<Ice>(this);
        }
        RTC_LOG(kLogDebug, "Updating ice_, ufrag: %s, pass: %s", ufrag.c_str(), pwd.c_str());
        ice_->SetRemoteUserInfo(ufrag, pwd);
    }
    int32_t result = TakeRemoteSdesKey();
    if (result != 0) {
        return result;
    }
    if (is_srv_ != 1 && remote_sdp_->candidates.empty()) {
        RTC_LOG(kLogError, "%s Candidate not in sdp", stream_id_.c_str());
        return -2;
    }
    SetState(kSessionSdp);
    RTC_LOG(kLogNotice, "Change State to SDP");
    if (is_srv_ == 1 || !remote_sdp_->candidates.empty()) {
        RTC_LOG(kLogDebug, "Setting remote candidates after gathered");
        if (GetState() < kSessionCandidate) {
            SetState(kSessionCandidate);
            RTC_LOG(kLogNotice, "Change State to CANDIDATE");
        }
    }
    if (is_srv_ != 1) {
        RemoteAddrFromCandidates();
    }
    codec_negotiate_->SetRemoteRtpMaps(remote_sdp_->parsed_payloads);
    // The offerer takes the opposite of the remote role: active unless the remote is active, so a
    // remote actpass makes it active. An answerer has already chosen its role in CreateAnswer.
    if (answerer_ == 0) {
        dtls_role_ = remote_sdp_->dtls_role == kSetupActive ? kSetupPassive : kSetupActive;
    }
    ProcessAddTrack();
    // Only a session that created the offer negotiates here; an answerer does it in CreateAnswer.
    if (local_offer_created_) {
        result = NegotiateEncryptMethod();
        if (result != 0) {
            return result;
        }
        ice_->EnableBindingChecks();
    }
    return 0;
}

// A remote without the secure profile gets AVPF when local AVPF is on. A secure remote with a key
// of at least 30 characters gets SDES when local SDES is on, creating a local key if none exists
// yet. Only a failed SRTP setup returns non-zero (-2).
int32_t PeerConnection::NegotiateEncryptMethod() {
    local_sdp_->secure_profile = 1;
    if (remote_sdp_->secure_profile != 1) {
        if (use_avpf_) {
            local_sdp_->secure_profile = 0;
            use_sdes_ = 0;
            ice_->SetSdesMode();
            RTC_LOG(kLogNotice, "Use AVPF!");
            return 0;
        }
        RTC_LOG(kLogError, "Remote use kavpf,local not support!");
    } else if (remote_sdes_key_.size() >= kMinSdesKeyText) {
        if (use_sdes_) {
            if (local_sdes_key_.size() < kMinSdesKeyText) {
                CreateLocalSdesKey();
            }
            use_avpf_ = 0;
            ice_->SetSdesMode();
            if (CreateSrtp(local_sdes_key_, remote_sdes_key_) != 0) {
                RTC_LOG(kLogError, "InitSrtp err");
                return -2;
            }
            RTC_LOG(kLogNotice, "Use SDES!");
            return 0;
        }
        RTC_LOG(kLogError, "Remote use SDES, local not support!");
    }
    // Whatever the remote offered that we cannot follow falls back to
    // DTLS-SRTP.
    use_sdes_ = 0;
    use_avpf_ = 0;
    RTC_LOG(kLogNotice, "Use DTLS-SRTP!");
    return 0;
}

std::string PeerConnection::GetLocalUserName() {
    return local_sdp_->GetUserName(kMediaVideo);
}

std::string PeerConnection::GetRemoteUserName() {
    return remote_sdp_->GetUserName(kMediaVideo);
}

std::vector<RtpMap> PeerConnection::GetLocalRtpMaps() {
    return local_sdp_->GetRtpMaps();
}

// ------------------------------------------------ what ICE and DTLS ask for

void PeerConnection::SetState(int32_t state) {
    state_ = state;
    // Any state after kSessionIceDone creates the RTCP handler the first time; a later lower state
    // does not remove it.
    if (state > kSessionIceDone) {
        CreateRtcp();
    }
}

void PeerConnection::CreateRtcp() {
    if (!rtcp_) {
        rtcp_ = std::make_unique<RtcpHandler>(this);
    }
}

int32_t PeerConnection::OnIceConnectionChange(int32_t state) {
    if (observer_ != nullptr) {
        observer_->OnIceConnectionChange(state);
    }
    return 0;
}

int32_t PeerConnection::OnConnectionChange(int32_t state) {
    if (observer_ != nullptr) {
        observer_->OnConnectionChange(state);
    }
    return 0;
}

void PeerConnection::SetRemoteAddr(const NetAddr& addr) {
    // Only a server adopts the sender. An address that cannot be filled is ignored and the
    // previous one kept, because both fields are assigned only after FillSockAddr succeeds.
    if (is_srv_ != 1) {
        return;
    }
    const int family = addr.net_type == 1 ? AF_INET6 : AF_INET;
    sockaddr_storage filled{};
    if (FillSockAddr(addr.ip.c_str(), static_cast<uint16_t>(addr.port), family, &filled) != 0) {
        return;
    }
    remote_sockaddr_ = filled;
    remote_addr_ = addr;
}

void PeerConnection::SendToObserver(std::unique_ptr<Packet> packet) {
    // The bit count grows for every packet, even when there is no observer to send it.
    sent_bits_ += static_cast<uint64_t>(packet->length) * 8;
    if (observer_ != nullptr) {
        observer_->OnSendOutData(std::move(packet), remote_addr_);
    }
}

void PeerConnection::SendPacket(uint8_t* data, int32_t length) {
    SendToObserver(std::make_unique<PcPacket>(data, length));
}

// The record stays the DTLS object's: the observer gets a packet of its own
// around the same bytes.
void PeerConnection::SendDtlsPacket(DtlsInnerPacket* packet) {
    SendToObserver(std::make_unique<PcPacket>(packet->data, packet->length));
}

int32_t PeerConnection::CreateDtls() {
    // The emptiness check is per session; only the construction is serialized across sessions. The
    // result is always 0.
    if (!dtls_) {
        std::lock_guard<std::mutex> lock(DtlsCreationMutex());
        dtls_ = std::make_unique<Dtls>(this);
    }
    return 0;
}

void PeerConnection::GetCertFiles(std::string* cert_file, std::string* key_file) {
    *cert_file = cert_file_;
    *key_file = key_file_;
}

bool PeerConnection::GetRemoteFingerprint(std::string* hash_name, std::string* fingerprint) {
    // False before any remote description, or when the description has no fingerprint or an empty
    // one.
    if (!remote_set_ || remote_sdp_->fingerprint_flag == 0 || remote_sdp_->fingerprint.empty()) {
        return false;
    }
    *hash_name = remote_sdp_->fingerprint_hash;
    *fingerprint = remote_sdp_->fingerprint;
    return true;
}

int32_t PeerConnection::CreateSrtp(const std::string& local_key, const std::string& remote_key) {
    // An existing channel is kept and 0 returned, even for different keys. A channel whose keys
    // are refused is dropped, so the next call builds a new one. Only the construction holds the
    // process-wide lock.
    if (srtp_) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(SrtpCreationMutex());
        srtp_ = std::make_unique<SrtpChannel>();
    }
    if (!srtp_->SetSrtpKeys(local_key, remote_key)) {
        srtp_.reset();
        return -1;
    }
    return 0;
}

}  // namespace rtcpeer
