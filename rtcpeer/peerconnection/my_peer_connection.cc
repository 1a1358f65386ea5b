// The session handle: the observer of one session, its SDP exchange through
// the host, its UDP socket and the receive loop.
#include "peerconnection/my_peer_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/clock.h"
#include "base/log.h"
#include "base/sock_addr.h"
#include "peerconnection/driver_settings.h"

namespace rtcpeer {

// A function-local static built on first call, so the registration exports and every handle share
// one set of callbacks without depending on the order of static initialization.
HostCallbacks& Callbacks() {
    static HostCallbacks callbacks;
    return callbacks;
}

namespace {

// Statuses passed to the host's StatusCallback.
enum HostStatus : int32_t {
    kStatusConnected = 1,
    kStatusFailed = 2,
    kStatusClosed = 3,
    kStatusRemoteVideo = 4,
    kStatusRemoteAudio = 5,
};

}  // namespace

// Only stores its arguments. The session object is not made until Open, so methods that
// dereference peer_connection_ without a check, such as SdpExchange, need a successful Open first.
MyPeerConnection::MyPeerConnection(int32_t id, const std::string& stream_id,
                                   std::unique_ptr<PeerConnectionFactoryInterface> factory)
    : factory_(std::move(factory)), stream_id_(stream_id), id_(id) {}

// These resets run while the handle's other fields still exist. They also drop the session before
// the factory that created it, an order that member destruction alone would reverse.
MyPeerConnection::~MyPeerConnection() {
    peer_connection_.reset();
    factory_.reset();
}

// The session is created outside the lock and only stored under it; on failure peer_connection_
// stays empty and nothing else changes.
bool MyPeerConnection::Open(int32_t log_level) {
    PeerConnectionInitializeParam param;
    FillDriverParams(&param, static_cast<uint32_t>(log_level));
    PeerConnection* session = factory_->CreatePeerConnection(this, 0, stream_id_, param);
    if (session == nullptr) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    peer_connection_.reset(session);
    return true;
}

// ------------------------------------------------------------ SDP exchange

bool MyPeerConnection::SdpExchange() {
    // The offer is built under the session lock, and the lock is released before the host is
    // called, so queries from other threads do not wait on the host's exchange.
    std::string offer;
    {
        std::lock_guard<std::recursive_mutex> lock(session_mutex_);
        peer_connection_->CreateOffer(&offer, DriverOfferOptions());
    }
    AppLogPrint(kLogInfo, "MyPeerConnection::SdpExchange offer_sdp: \r\n %s\r\n", offer.c_str());
    // The trailing () zero-fills all 10,240 bytes. When no exchange function is registered, or the
    // host writes nothing, the first byte is zero and the exchange ends as an empty answer.
    std::unique_ptr<char[]> answer(new char[kAnswerBytes]());
    ExchangeSdpFunc exchange = Callbacks().exchange_sdp.load(std::memory_order_relaxed);
    if (exchange != nullptr) {
        exchange(id(), offer.c_str(), answer.get());
    }
    // Only the buffer's own bytes are read: a host that fills all of them
    // leaves no terminator, and the text is refused rather than read past.
    if (std::memchr(answer.get(), '\0', kAnswerBytes) == nullptr) {
        AppLogPrint(kLogError, "answer of %zu bytes without terminator refused\r\n", kAnswerBytes);
        return false;
    }
    if (answer[0] == '\0') {
        AppLogPrint(kLogError, "answer empty\r\n");
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    // Any non-zero result fails the exchange, for example -1 for an unusable SDES key or -2 for a
    // client answer without candidates.
    const int32_t result = peer_connection_->SetRemoteDescription(answer.get());
    if (result != 0) {
        AppLogPrint(kLogError, "answer refused: %d\r\n", result);
        return false;
    }
    return true;
}

// -------------------------------------------------------------- the socket

int MyPeerConnection::OpenSocket() {
    // Not bound: the system gives it a port at the first send.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        AppLogPrint(kLogInfo, "%s, couldn't create socket", "CreatUdpSocket");
    }
    AppLogPrint(kLogInfo, "sockfd: %d", fd);
    socket_ = fd < 0 ? -1 : fd;
    return socket_;
}

// Reads until recvfrom fails. On this non-blocking socket that happens once the queue is empty,
// and any other error ends the drain the same way. Each datagram gets a fresh 2,048-byte buffer
// because the packet takes that buffer over.
void MyPeerConnection::Drain() {
    while (!stop_requested()) {
        std::unique_ptr<uint8_t[]> buffer(new uint8_t[kDatagramBytes]);
        sockaddr_in from{};
        socklen_t from_length = sizeof(from);
        const ssize_t n = ::recvfrom(socket_, buffer.get(), kDatagramBytes, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            return;
        }
        // The sender's address belongs to this receive alone: sessions on
        // other threads receive into addresses of their own.
        NetAddr sender;
        sender.net_type = 0;
        char text[INET_ADDRSTRLEN] = {};
        if (from.sin_family == AF_INET &&
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)) != nullptr) {
            sender.ip = text;
        }
        // sin_port is kept as received, in network byte order, which is the same order
        // RemoteAddrFromCandidates stores in the session's remote address.
        sender.port = from.sin_port;
        auto packet = std::make_unique<MyPacket>(std::move(buffer), static_cast<int32_t>(n));
        // The lock is taken once per datagram, so queries from host threads can interleave between
        // datagrams.
        std::lock_guard<std::recursive_mutex> lock(session_mutex_);
        if (peer_connection_) {
            peer_connection_->ProcessRemoteData(std::move(packet), sender);
        }
    }
}

void MyPeerConnection::OnTime() {
    const auto now = static_cast<uint64_t>(GetTimeMs());
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    if (peer_connection_) {
        peer_connection_->OnTime(now);
    }
}

// Each turn waits at most 10 ms for the socket, drains it when it is readable, then calls OnTime
// even when nothing arrived, so the session's timers tick about every 10 ms. An interrupted poll
// (EINTR) counts as a turn with no data. The end flags are set by observer callbacks that run
// inside Drain or OnTime on this thread.
int32_t MyPeerConnection::RunLoop() {
    while (!stop_requested()) {
        pollfd wait{socket_, POLLIN, 0};
        const int ready = ::poll(&wait, 1, kTurnWaitMs);
        if (ready < 0 && errno != EINTR) {
            AppLogPrint(kLogInfo, "select fail");
            return kStartWaitFailed;
        }
        if (ready > 0) {
            // POLLNVAL means socket_ is not an open descriptor; the loop ends with the same result
            // as a failed poll.
            if ((wait.revents & POLLNVAL) != 0) {
                AppLogPrint(kLogInfo, "select fail");
                return kStartWaitFailed;
            }
            Drain();
        }
        OnTime();
        if (ice_failed_ != 0 || connection_ended_ != 0) {
            break;
        }
    }
    return kStartEnded;
}

// Only IPv4 is sent: the address is filled as AF_INET and its length given as sizeof(sockaddr_in).
// A packet with no socket, or with an address that cannot be filled, is dropped, and in every case
// the packet is freed on return.
void MyPeerConnection::OnSendOutData(std::unique_ptr<Packet> packet, const NetAddr& addr) {
    if (socket_ >= 0 && packet != nullptr) {
        sockaddr_storage to{};
        if (FillSockAddr(addr.ip.c_str(), static_cast<uint16_t>(addr.port), AF_INET, &to) == 0) {
            ::sendto(socket_, packet->data, static_cast<size_t>(packet->length), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
        }
    }
}

// ------------------------------------------------------ observer callbacks

void MyPeerConnection::Status(int32_t status) {
    StatusCallback callback = Callbacks().status.load(std::memory_order_relaxed);
    if (callback != nullptr) {
        callback(id(), status);
    }
}

void MyPeerConnection::OnIceConnectionChange(int32_t state) {
    AppLogPrint(kLogInfo, "%s, %d\r\n", "MyPeerConnection::OnIceConnectionChange", state);
    // States 4 to 6 mark ICE as failed, which ends RunLoop after its current turn and reports
    // kStatusFailed; any other state is only logged.
    if (state == 4 || state == 5 || state == 6) {
        ice_failed_ = 1;
        Status(kStatusFailed);
    }
}

void MyPeerConnection::OnConnectionChange(int32_t state) {
    AppLogPrint(kLogInfo, "%s, %d\r\n", "MyPeerConnection::OnConnectionChange", state);
    // Worked cases: 2 reports kStatusConnected; 3 and 5 end the loop and report kStatusClosed; 4
    // ends it and reports kStatusFailed; 1 is only logged.
    if (state == 3 || state == 4 || state == 5) {
        connection_ended_ = 1;
    }
    switch (state) {
        case 2:
            Status(kStatusConnected);
            break;
        case 3:
        case 5:
            Status(kStatusClosed);
            break;
        case 4:
            Status(kStatusFailed);
            break;
        default:
            break;
    }
}

void MyPeerConnection::OnAddRemoteAudioTrack(uint32_t ssrc, const std::string& label,
                                             const std::map<uint32_t, AudioCodeInfo>& codecs) {
    AppLogPrint(kLogInfo, "add Audio Track ssrc:%u label:%s\r\n", ssrc, label.c_str());
    // The map walks in ascending key order, so the last entry wins: with keys 0 and 111, the codec
    // under 111 is the one GetAudioCodeInfo later reports.
    for (const auto& [pt, codec] : codecs) {
        AppLogPrint(kLogInfo, "payload_type:%d codec_type:%u sample_rate:%d channels:%d\r\n",
                    codec.payload_type, static_cast<unsigned>(codec.codec_type), codec.sample_rate,
                    codec.channels);
        remote_audio_codec_ = codec;
    }
    remote_audio_ssrc_ = ssrc;
    Status(kStatusRemoteAudio);
}

void MyPeerConnection::OnAddRemoteVideoTrack(uint32_t ssrc, const std::string& label,
                                             const std::map<uint32_t, VideoCodeInfo>& codecs) {
    AppLogPrint(kLogInfo, "add Video Track ssrc:%u label:%s CodecInfo:\r\n", ssrc, label.c_str());
    for (const auto& [pt, codec] : codecs) {
        AppLogPrint(kLogInfo, "payload_type:%d codec_type:%u profile_level_id:%s\r\n",
                    codec.payload_type, static_cast<unsigned>(codec.codec_type),
                    codec.profile_level_id.c_str());
        // As with audio, the entry with the highest key supplies the stored codec type, payload
        // type and profile-level-id.
        remote_video_codec_type_ = static_cast<uint32_t>(codec.codec_type);
        remote_video_payload_type_ = codec.payload_type;
        remote_video_profile_level_id_ = codec.profile_level_id;
    }
    remote_video_ssrc_ = ssrc;
    Status(kStatusRemoteVideo);
}

void MyPeerConnection::OnRecvMediaData(std::unique_ptr<PcMeidaData> unit) {
    DataCallback callback = Callbacks().data.load(std::memory_order_relaxed);
    if (callback != nullptr && unit != nullptr) {
        MediaDataInfo info{};
        info.media_kind = unit->media_kind;
        // info.data is the unit's own pointer, not a copy, and unit is destroyed when this method
        // returns.
        info.data = unit->data;
        info.length = unit->length;
        info.timestamp = unit->timestamp;
        info.ssrc = unit->ssrc;
        callback(id(), info);
    }
}

void MyPeerConnection::OnAddLocalVideoTrack(uint32_t ssrc, const std::string&,
                                            const std::map<uint32_t, VideoCodeInfo>& codecs) {
    AppLogPrint(kLogInfo, "local add Video Track ssrc:%u\r\n", ssrc);
    for (const auto& [pt, codec] : codecs) {
        AppLogPrint(kLogInfo, "local payload_type:%d codec_type:%u profile_level_id:%s\r\n",
                    codec.payload_type, static_cast<unsigned>(codec.codec_type),
                    codec.profile_level_id.c_str());
        // Keeps the first payload type, in ascending key order, whose codec_type is 0, and keeps
        // it across later calls once it is non-zero.
        if (local_video_payload_type_ == 0 && codec.codec_type == 0) {
            local_video_payload_type_ = codec.payload_type;
        }
    }
    // The stored map and SSRC are replaced on each call, not merged.
    local_video_codecs_ = codecs;
    local_video_ssrc_ = ssrc;
}

void MyPeerConnection::OnAddLocalAudioTrack(uint32_t ssrc, const std::string& label,
                                            const std::map<uint32_t, AudioCodeInfo>& codecs) {
    AppLogPrint(kLogInfo, "add Audio Track ssrc:%u label:%s\r\n", ssrc, label.c_str());
    for (const auto& [pt, codec] : codecs) {
        AppLogPrint(kLogInfo, "local payload_type:%d codec_type:%u sample_rate:%d channels:%d\r\n",
                    codec.payload_type, static_cast<unsigned>(codec.codec_type), codec.sample_rate,
                    codec.channels);
        if (local_audio_payload_type_ == 0 && codec.codec_type == 0) {
            local_audio_payload_type_ = codec.payload_type;
        }
    }
    local_audio_codecs_ = codecs;
    local_audio_ssrc_ = ssrc;
}

// ----------------------------------------------------------------- queries

void MyPeerConnection::GetAudioCodeInfo(int32_t* sample_rate, int32_t* channels) {
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    // Either output may be null and is then skipped.
    if (sample_rate != nullptr) {
        *sample_rate = remote_audio_codec_.sample_rate;
    }
    if (channels != nullptr) {
        *channels = remote_audio_codec_.channels;
    }
}

void MyPeerConnection::GetVideoCodeInfo(int32_t* codec_type) {
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    if (codec_type != nullptr) {
        *codec_type = static_cast<int32_t>(remote_video_codec_type_);
    }
}

namespace {

// The fields both kinds of track share, field by field: the bytes between
// them in the host's record stay the host's.
template <typename Status, typename Record>
void CopyCommonStatus(const Status& status, Record* out) {
    out->origin_ssrc = status.origin_ssrc;
    out->rtt = status.rtt;
    out->window_bit_rate = status.window_bit_rate;
    out->report_bit_rate = status.report_bit_rate;
    out->frame_rate = status.frame_rate;
    out->receive_loss = status.receive_loss;
    out->report_loss = status.report_loss;
    out->received_packets = status.received_packets;
    out->frames = status.frames;
    out->lost_packets = status.lost_packets;
}

}  // namespace

// Asks about the SSRC recorded by OnAddRemoteAudioTrack, which is 0 until a remote audio track has
// been added. Returns -1, with out untouched, when there is no session, out is null or the session
// reports an error.
int32_t MyPeerConnection::GetRemoteAudioStatus(RemoteAudioTrackStatus* out) {
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    AudioTrackStatus status;
    if (!peer_connection_ || out == nullptr ||
        peer_connection_->GetRemoteAudioTrackStatus(remote_audio_ssrc_, &status) != 0) {
        return -1;
    }
    CopyCommonStatus(status, out);
    return 0;
}

int32_t MyPeerConnection::GetRemoteVideoStatus(RemoteVideoTrackStatus* out) {
    std::lock_guard<std::recursive_mutex> lock(session_mutex_);
    VideoTrackStatus status;
    if (!peer_connection_ || out == nullptr ||
        peer_connection_->GetRemoteVideoTrackStatus(remote_video_ssrc_, &status) != 0) {
        return -1;
    }
    CopyCommonStatus(status, out);
    out->idr_count = status.idr_count;
    out->key_frame_requests = status.key_frame_requests;
    out->frozen_count = status.frozen_count;
    return 0;
}

}  // namespace rtcpeer
