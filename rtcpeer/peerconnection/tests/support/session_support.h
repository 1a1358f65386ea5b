// Test support for peer sessions: the session driver's parameters and offer
// options, an observer that records what a session raises and sends its
// datagrams over a UDP socket, a peer (session, observer, socket) driven by
// the test's own loop, a relay that delays and drops datagrams between two
// peers, and the exchange that connects a client-role and a server-role
// session. Shared by the session tests and the later sessions' runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peerconnection/driver_settings.h"
#include "peerconnection/peer_connection.h"
#include "peers/process.h"

namespace rtcpeer_test {

using Bytes = std::vector<uint8_t>;

// What the library's session driver configures (log level as given).
rtcpeer::PeerConnectionInitializeParam DriverParams(uint8_t use_sdes = 0, uint8_t use_avpf = 0,
                                                    uint8_t use_estimator = 0,
                                                    uint32_t log_level = 0);
// The driver's offer options.
using rtcpeer::DriverOfferOptions;
// Options of an answer whose candidate is host:port.
rtcpeer::OfferOptions AnswerOptions(const std::string& host, uint16_t port);

struct ReceivedUnit {
    int32_t kind = 0;
    uint64_t timestamp = 0;
    uint32_t ssrc = 0;
    int32_t payload_type = 0;
    Bytes data;
};

struct TrackReport {
    uint32_t ssrc = 0;
    std::string label;
    std::map<uint32_t, rtcpeer::AudioCodeInfo> audio;
    std::map<uint32_t, rtcpeer::VideoCodeInfo> video;
};

class RecordingObserver : public rtcpeer::PeerConnectionObserver {
public:
    // Datagrams go out of this socket when it is set (and the address is
    // known); they are kept in `sent` while keep_sent is true.
    int udp_fd = -1;
    bool keep_sent = true;
    // Units are copied into `units` while keep_units is true; all are counted.
    bool keep_units = true;
    size_t units_seen = 0;

    std::vector<int32_t> ice_states;
    std::vector<int32_t> connection_states;
    std::vector<TrackReport> remote_audio, remote_video, local_audio, local_video;
    std::vector<ReceivedUnit> units;
    std::vector<std::pair<Bytes, rtcpeer::NetAddr>> sent;
    std::vector<uint32_t> key_frame_requests;
    std::vector<Bytes> dumps;

    bool Connected() const;

    void OnIceConnectionChange(int32_t state) override { ice_states.push_back(state); }
    void OnConnectionChange(int32_t state) override { connection_states.push_back(state); }
    void OnAddRemoteAudioTrack(uint32_t ssrc, const std::string& label,
                               const std::map<uint32_t, rtcpeer::AudioCodeInfo>& codecs) override;
    void OnAddRemoteVideoTrack(uint32_t ssrc, const std::string& label,
                               const std::map<uint32_t, rtcpeer::VideoCodeInfo>& codecs) override;
    void OnRecvMediaData(std::unique_ptr<rtcpeer::PcMeidaData> unit) override;
    void OnSendOutData(std::unique_ptr<rtcpeer::Packet> packet,
                       const rtcpeer::NetAddr& addr) override;
    void OnRemoteKeyFrameRequest(uint32_t ssrc) override { key_frame_requests.push_back(ssrc); }
    void OnDumpData(const uint8_t* data, int32_t length) override {
        dumps.emplace_back(data, data + length);
    }
    void OnAddLocalVideoTrack(uint32_t ssrc, const std::string& label,
                              const std::map<uint32_t, rtcpeer::VideoCodeInfo>& codecs) override;
    void OnAddLocalAudioTrack(uint32_t ssrc, const std::string& label,
                              const std::map<uint32_t, rtcpeer::AudioCodeInfo>& codecs) override;
};

// A UDP socket bound to a loopback address (127.0.0.1 unless given) on a
// free port, closed with the object.
class UdpSocket {
public:
    explicit UdpSocket(const char* address = "127.0.0.1");
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const { return fd_; }
    uint16_t port() const { return port_; }
    // One datagram to 127.0.0.1:port.
    bool SendTo(uint16_t port, const Bytes& datagram) const;
    // The source port of the next waiting datagram, left waiting; 0 when
    // none comes within timeout_ms.
    uint16_t PeekSenderPort(int timeout_ms) const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A session with its observer and socket. The test's loop drives it as the
// library's driver would: receive, ProcessRemoteData, OnTime.
class SessionPeer {
public:
    // is_srv 1: the server role. The session is made by the library's factory.
    SessionPeer(int32_t is_srv, const std::string& stream_id,
                const rtcpeer::PeerConnectionInitializeParam& params);
    ~SessionPeer();
    rtcpeer::PeerConnection& session() { return *session_; }
    RecordingObserver& observer() { return observer_; }
    UdpSocket& socket() { return socket_; }
    // Hands every waiting datagram to the session; the count.
    int Drain();
    // Feeds one unit (its bytes copied) to the session; its result.
    int32_t Feed(int32_t kind, uint32_t ssrc, int32_t payload_type, uint64_t time_ms,
                 const Bytes& data, uint32_t frame_length = 0);

private:
    RecordingObserver observer_;
    UdpSocket socket_;
    std::unique_ptr<rtcpeer::PeerConnection> session_;
};

// Makes `from` an address the session's ICE has checked: a binding request
// with the session's own password, as its peer sends, handed to ICE itself
// (the receive path's counters do not see it). ICE takes requests only from
// the candidate state on, so the state is raised for it and put back after;
// what the check raised and sent is cleared from the observer. False when
// ICE did not take the request as checked.
bool PassIceCheck(SessionPeer& peer, const rtcpeer::NetAddr& from);

// One turn for every peer: waits at most wait_ms for a datagram on any
// socket, drains them all, then OnTime on the wall clock.
void DriveTurn(const std::vector<SessionPeer*>& peers, int wait_ms);
// Turns until done() holds or timeout_ms passes; done()'s last value.
bool DriveUntil(const std::vector<SessionPeer*>& peers, const std::function<bool()>& done,
                int timeout_ms, const std::function<void()>& each_turn = {});

// A link of a fixed rate (TokenBucketLink): a token bucket that fills at
// bits_per_second and holds one datagram of the largest size the relay
// carries, behind a first-in first-out queue of queue_ms at that rate which
// drops what does not fit (drop-tail). bits_per_second 0: no limit.
struct RateLimit {
    uint32_t bits_per_second = 0;
    int queue_ms = 0;
};

// A UDP relay between a client (which sends to client_port()) and a server
// socket on 127.0.0.1: each direction is delayed, datagrams from the server
// that drop() selects are dropped, and those that remain pass the rate
// limit, when there is one, before their delay. Runs on a thread of its own.
class Relay {
public:
    using DropRule = std::function<bool(const uint8_t* data, size_t length)>;
    Relay(uint16_t server_port, int delay_ms, DropRule drop, RateLimit limit = {});
    ~Relay();
    uint16_t client_port() const { return client_side_.port(); }
    // Dropped by the drop rule.
    uint32_t dropped() const { return dropped_.load(); }
    // Dropped because the rate limit's queue was full.
    uint32_t overflowed() const { return overflowed_.load(); }
    uint32_t forwarded() const { return forwarded_.load(); }

private:
    void Run();
    UdpSocket client_side_;
    UdpSocket server_side_;
    uint16_t server_port_;
    int delay_ms_;
    DropRule drop_;
    RateLimit limit_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> dropped_{0};
    std::atomic<uint32_t> overflowed_{0};
    std::atomic<uint32_t> forwarded_{0};
    std::thread thread_;
};

// Video RTP (not RTCP) of the given payload type, dropped with the given
// probability by a generator with a fixed seed.
Relay::DropRule SeededRtpDrop(int payload_type, double probability, uint32_t seed);

// The offer of the client, the answer of the server (whose candidate is
// answer_port on 127.0.0.1), both read back. Empty when every step passed,
// else what failed.
std::string ExchangeDescriptions(SessionPeer& client, SessionPeer& server, uint16_t answer_port,
                                 std::string* offer = nullptr, std::string* answer = nullptr);

// dumpcap writing the UDP datagrams on lo (it needs root) to a file: those
// of the given ports, or all of them when none are given. Stopped by Stop()
// or with the object.
class LoCapture {
public:
    LoCapture();
    ~LoCapture();
    // false (with dumpcap's words in output()) when it did not start capturing.
    bool Start(const std::string& path, const std::vector<uint16_t>& ports = {});
    void Stop();
    std::string output() const;

private:
    peers::Process process_;
};

// The given fields (tshark -T fields) of the captured datagrams to or from
// the ports, which tshark decodes as RTP (and the RTCP multiplexed on them);
// one row a datagram. Empty when tshark failed; its output goes to
// `output` when given.
std::vector<std::vector<std::string>> TsharkFields(const std::string& pcap,
                                                   const std::vector<uint16_t>& ports,
                                                   const std::vector<std::string>& fields,
                                                   std::string* output = nullptr);
// The given fields as tshark shows them (its PDML) of the captured datagrams
// to or from the ports that match `filter` (a display filter): each field's
// value, or, for a field without one, the text it shows after its label;
// several occurrences joined by commas; one row a datagram.
std::vector<std::vector<std::string>> TsharkShown(const std::string& pcap,
                                                  const std::vector<uint16_t>& ports,
                                                  const std::string& filter,
                                                  const std::vector<std::string>& fields,
                                                  std::string* output = nullptr);

// Opus packets of 20 ms (ffmpeg's libopus encoder, 48 kHz stereo) of a tone,
// read from the Ogg file ffmpeg writes. Empty when ffmpeg failed.
std::vector<Bytes> MakeOpusPackets(const std::string& dir, int seconds, int frequency_hz);
// A libx264 clip's access units at 30 fps and 20 ms Opus packets of a
// 440 Hz tone, `seconds` long each; made once per process and length (a side
// is empty when ffmpeg failed).
struct ClipMedia {
    std::vector<Bytes> video;
    std::vector<Bytes> audio;
};
const ClipMedia& SharedClipMedia(int seconds);
// The packets of an Ogg stream, in order (headers included).
std::vector<Bytes> OggPackets(const Bytes& file);

// The NAL units of an Annex B stream (start codes of 3 or 4 bytes).
std::vector<Bytes> NalUnits(const Bytes& stream);

}  // namespace rtcpeer_test
