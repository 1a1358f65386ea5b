#include "session_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>

#include "../run_command.h"
#include "peerconnection/utils.h"

using namespace rtcpeer;

namespace rtcpeer_test {

PeerConnectionInitializeParam DriverParams(uint8_t use_sdes, uint8_t use_avpf,
                                           uint8_t use_estimator, uint32_t log_level) {
    PeerConnectionInitializeParam p;
    p.SetLogLevel(log_level);
    p.SetIceTimeoutMs(10000);
    p.SetVideoNackLen(8192);
    p.SetAudioNackLen(1024);
    p.SetMaxWaitMs(2000);
    p.SetMaxNack(10);
    p.AddAudioExtMap(1, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
    p.AddVideoExtMap(4, "urn:3gpp:video-orientation");
    p.AddAudioCodec("opus", 111, 2, 48000, {"nack"}, {});
    p.AddVideoCodec("H264", 102, 2, 90000, {"nack", "nack pli", "ccm fir", "goog-remb"},
                    {{"packetization-mode", "1"},
                     {"level-asymmetry-allowed", "1"},
                     {"profile-level-id", "42001f"}});
    p.SetUseSdes(use_sdes);
    p.SetUseAvpf(use_avpf);
    p.SetUseBitRateEtimator(use_estimator);
    return p;
}

OfferOptions DriverOfferOptions() {
    OfferOptions o;
    o.receive_video = 1;
    o.receive_audio = 1;
    o.option_words[0] = 65537;
    o.option_words[1] = 1;
    o.option_words[2] = 0;
    o.net_type = 0;
    o.host_address = "127.0.0.1";
    o.port = 8000;
    o.ice_lite = 0;
    o.dtls_role = kSetupPassive;
    return o;
}

OfferOptions AnswerOptions(const std::string& host, uint16_t port) {
    OfferOptions o = DriverOfferOptions();
    o.receive_video = 0;
    o.receive_audio = 0;
    o.host_address = host;
    o.port = port;
    o.dtls_role = kSetupActpass;
    return o;
}

// ---------------------------------------------------------------- observer

bool RecordingObserver::Connected() const {
    for (int32_t s : connection_states) {
        if (s == kConnectionConnected) {
            return true;
        }
    }
    return false;
}

void RecordingObserver::OnAddRemoteAudioTrack(uint32_t ssrc, const std::string& label,
                                              const std::map<uint32_t, AudioCodeInfo>& codecs) {
    remote_audio.push_back({ssrc, label, codecs, {}});
}

void RecordingObserver::OnAddRemoteVideoTrack(uint32_t ssrc, const std::string& label,
                                              const std::map<uint32_t, VideoCodeInfo>& codecs) {
    remote_video.push_back({ssrc, label, {}, codecs});
}

void RecordingObserver::OnAddLocalVideoTrack(uint32_t ssrc, const std::string& label,
                                             const std::map<uint32_t, VideoCodeInfo>& codecs) {
    local_video.push_back({ssrc, label, {}, codecs});
}

void RecordingObserver::OnAddLocalAudioTrack(uint32_t ssrc, const std::string& label,
                                             const std::map<uint32_t, AudioCodeInfo>& codecs) {
    local_audio.push_back({ssrc, label, codecs, {}});
}

void RecordingObserver::OnRecvMediaData(PcMeidaData* unit) {
    ReceivedUnit r;
    r.kind = unit->media_kind;
    r.timestamp = unit->timestamp;
    r.ssrc = unit->ssrc;
    r.payload_type = unit->payload_type;
    r.data.assign(unit->data, unit->data + unit->length);
    units.push_back(std::move(r));
    delete unit;
}

void RecordingObserver::OnSendOutData(Packet* packet, const NetAddr& addr) {
    if (keep_sent) {
        sent.emplace_back(Bytes(packet->data, packet->data + packet->length), addr);
    }
    if (udp_fd >= 0 && !addr.ip.empty()) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = static_cast<uint16_t>(addr.port);
        if (inet_pton(AF_INET, addr.ip.c_str(), &to.sin_addr) == 1) {
            sendto(udp_fd, packet->data, static_cast<size_t>(packet->length), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }
    delete packet;
}

// ------------------------------------------------------------------ socket

UdpSocket::UdpSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Bursts of a few hundred datagrams wait here while the loop is busy.
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// -------------------------------------------------------------------- peer

SessionPeer::SessionPeer(int32_t is_srv, const std::string& stream_id,
                         const PeerConnectionInitializeParam& params) {
    observer_.udp_fd = socket_.fd();
    PeerConnectionFactoryInterface factory;
    session_.reset(factory.CreatePeerConnection(&observer_, is_srv, stream_id, params));
}

SessionPeer::~SessionPeer() {
    session_.reset();
}

int SessionPeer::Drain() {
    int count = 0;
    while (true) {
        auto* buffer = new uint8_t[2048];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n =
            recvfrom(socket_.fd(), buffer, 2048, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            delete[] buffer;
            return count;
        }
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
        NetAddr sender;
        sender.net_type = 0;
        sender.ip = ip;
        sender.port = from.sin_port;
        session_->ProcessRemoteData(new RtpPacketHeap(buffer, static_cast<int32_t>(n), 0), sender);
        ++count;
    }
}

int32_t SessionPeer::Feed(int32_t kind, uint32_t ssrc, int32_t payload_type, uint64_t time_ms,
                          const Bytes& data, uint32_t frame_length) {
    auto* bytes = new uint8_t[data.size()];
    std::memcpy(bytes, data.data(), data.size());
    auto* unit = new PcMeidaData(bytes, static_cast<int32_t>(data.size()));
    unit->media_kind = kind;
    unit->ssrc = ssrc;
    unit->payload_type = payload_type;
    unit->timestamp = time_ms;
    unit->frame_length = frame_length;
    return session_->FeedMediaData(unit);
}

void DriveTurn(const std::vector<SessionPeer*>& peers, int wait_ms) {
    std::vector<pollfd> fds;
    for (auto* p : peers) {
        fds.push_back({p->socket().fd(), POLLIN, 0});
    }
    poll(fds.data(), fds.size(), wait_ms);
    for (auto* p : peers) {
        p->Drain();
    }
    const auto now = static_cast<uint64_t>(GetTimeMs());
    for (auto* p : peers) {
        p->session().OnTime(now);
    }
}

bool DriveUntil(const std::vector<SessionPeer*>& peers, const std::function<bool()>& done,
                int timeout_ms, const std::function<void()>& each_turn) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return done();
        }
        DriveTurn(peers, 5);
        if (each_turn) {
            each_turn();
        }
    }
    return true;
}

// ------------------------------------------------------------------- relay

Relay::Relay(uint16_t server_port, int delay_ms, DropRule drop)
    : server_port_(server_port), delay_ms_(delay_ms), drop_(std::move(drop)) {
    thread_ = std::thread([this] { Run(); });
}

Relay::~Relay() {
    stop_ = true;
    thread_.join();
}

void Relay::Run() {
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        bool to_server;
        Bytes data;
    };
    std::deque<Held> held;
    sockaddr_in client{};
    bool client_known = false;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(server_port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t buffer[2048];
    while (!stop_) {
        int wait = 5;
        if (!held.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due -
                                                                              Clock::now())
                            .count();
            wait = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 5)));
        }
        pollfd fds[2] = {{client_side_.fd(), POLLIN, 0}, {server_side_.fd(), POLLIN, 0}};
        poll(fds, 2, wait);
        const auto now = Clock::now();
        const auto due = now + std::chrono::milliseconds(delay_ms_);
        while (true) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(client_side_.fd(), buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                break;
            }
            client = from;
            client_known = true;
            held.push_back({due, true, Bytes(buffer, buffer + n)});
        }
        while (true) {
            ssize_t n = recv(server_side_.fd(), buffer, sizeof(buffer), 0);
            if (n < 0) {
                break;
            }
            if (drop_ && drop_(buffer, static_cast<size_t>(n))) {
                ++dropped_;
                continue;
            }
            held.push_back({due, false, Bytes(buffer, buffer + n)});
        }
        while (!held.empty() && held.front().due <= Clock::now()) {
            Held& h = held.front();
            if (h.to_server) {
                sendto(server_side_.fd(), h.data.data(), h.data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&server), sizeof(server));
                ++forwarded_;
            } else if (client_known) {
                sendto(client_side_.fd(), h.data.data(), h.data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&client), sizeof(client));
                ++forwarded_;
            }
            held.pop_front();
        }
    }
}

Relay::DropRule SeededRtpDrop(int payload_type, double probability, uint32_t seed) {
    auto generator = std::make_shared<std::mt19937>(seed);
    return [=](const uint8_t* data, size_t length) {
        if (length < 12 || data[0] < 128 || data[0] > 191) {
            return false;
        }
        const uint8_t b1 = data[1];
        const bool rtcp = b1 == 192 || b1 == 193 || b1 == 195 || (b1 >= 200 && b1 <= 207);
        if (rtcp || (b1 & 0x7F) != payload_type) {
            return false;
        }
        return std::uniform_real_distribution<double>(0, 1)(*generator) < probability;
    };
}

// ---------------------------------------------------------------- exchange

std::string ExchangeDescriptions(SessionPeer& client, SessionPeer& server, uint16_t answer_port,
                                 std::string* offer_out, std::string* answer_out) {
    std::string offer;
    if (client.session().CreateOffer(&offer, DriverOfferOptions()) != 0) {
        return "CreateOffer failed";
    }
    int32_t result = server.session().SetRemoteDescription(offer);
    if (result != 0) {
        return "the server refused the offer: " + std::to_string(result);
    }
    std::string answer;
    result = server.session().CreateAnswer(&answer, AnswerOptions("127.0.0.1", answer_port));
    if (result != 0) {
        return "CreateAnswer failed: " + std::to_string(result);
    }
    result = client.session().SetRemoteDescription(answer);
    if (result != 0) {
        return "the client refused the answer: " + std::to_string(result);
    }
    if (offer_out != nullptr) {
        *offer_out = offer;
    }
    if (answer_out != nullptr) {
        *answer_out = answer;
    }
    return "";
}

// ------------------------------------------------------------------- media

std::vector<Bytes> OggPackets(const Bytes& file) {
    std::vector<Bytes> packets;
    Bytes current;
    size_t pos = 0;
    while (pos + 27 <= file.size() && std::memcmp(&file[pos], "OggS", 4) == 0) {
        const size_t segments = file[pos + 26];
        size_t body = pos + 27 + segments;
        if (body > file.size()) {
            break;
        }
        for (size_t i = 0; i < segments; ++i) {
            const size_t lace = file[pos + 27 + i];
            if (body + lace > file.size()) {
                return packets;
            }
            current.insert(current.end(), file.begin() + static_cast<long>(body),
                           file.begin() + static_cast<long>(body + lace));
            body += lace;
            if (lace < 255) {
                packets.push_back(std::move(current));
                current.clear();
            }
        }
        pos = body;
    }
    return packets;
}

std::vector<Bytes> MakeOpusPackets(const std::string& dir, int seconds, int frequency_hz) {
    const std::string path = dir + "/tone.ogg";
    const std::string source = "sine=frequency=" + std::to_string(frequency_hz) +
                               ":sample_rate=48000:duration=" + std::to_string(seconds);
    if (RunCommand({"/usr/bin/ffmpeg",
                    "-nostdin",
                    "-loglevel",
                    "error",
                    "-y",
                    "-f",
                    "lavfi",
                    "-i",
                    source,
                    "-ac",
                    "2",
                    "-c:a",
                    "libopus",
                    "-b:a",
                    "48k",
                    "-frame_duration",
                    "20",
                    "-application",
                    "audio",
                    path},
                   60) != 0) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto packets = OggPackets(file);
    // OpusHead and OpusTags come first.
    if (packets.size() < 2) {
        return {};
    }
    packets.erase(packets.begin(), packets.begin() + 2);
    return packets;
}

std::vector<Bytes> NalUnits(const Bytes& stream) {
    std::vector<Bytes> nals;
    size_t i = 0;
    size_t start = std::string::npos;
    while (i + 3 <= stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && stream[end - 1] == 0) {
                    --end;
                }
                nals.emplace_back(stream.begin() + static_cast<long>(start),
                                  stream.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos && start < stream.size()) {
        nals.emplace_back(stream.begin() + static_cast<long>(start), stream.end());
    }
    return nals;
}

}  // namespace rtcpeer_test
