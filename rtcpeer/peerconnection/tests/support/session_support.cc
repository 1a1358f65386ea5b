/*
 * Builds the pieces of two-peer session tests. A peer pairs a PeerConnection with a loopback UDP
 * socket and a recording observer, and a loop polls the sockets, feeds arriving datagrams to each
 * session and ticks its timer. A relay thread delays, drops or rate-limits traffic between a
 * client and a server port, and ExchangeDescriptions runs the SDP offer and answer. Results are
 * checked with a dumpcap capture of loopback read back through tshark. H.264 access units and Opus
 * packets are generated for feeding, and the clip media cache is the only state kept across calls.
 */
#include "session_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

#include "../../../rtp/tests/h264_media.h"
#include "base/clock.h"
#include "base/tests/support/token_bucket_link.h"
#include "peerconnection/driver_settings.h"
#include "peers/clip.h"
#include "peers/files.h"
#include "stun_test_util.h"
#include "support/peer_output.h"

using namespace rtcpeer;

namespace rtcpeer_test {

// Starts from FillDriverParams at log_level, then sets only the SDES, AVPF and estimator flags,
// each passed straight through.
PeerConnectionInitializeParam DriverParams(uint8_t use_sdes, uint8_t use_avpf,
                                           uint8_t use_estimator, uint32_t log_level) {
    PeerConnectionInitializeParam p;
    FillDriverParams(&p, log_level);
    p.SetUseSdes(use_sdes);
    p.SetUseAvpf(use_avpf);
    p.SetUseBitRateEtimator(use_estimator);
    return p;
}

// Starts from DriverOfferOptions, clears both receive flags, advertises host:port as the
// answerer's address and uses the actpass setup role.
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
    // True once any recorded state was connected, even if later states moved away from it.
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

// units_seen counts every unit, but the payload is copied only with keep_units, so long runs can
// count without holding the bytes.
void RecordingObserver::OnRecvMediaData(std::unique_ptr<PcMeidaData> unit) {
    ++units_seen;
    if (!keep_units) {
        return;
    }
    ReceivedUnit r;
    r.kind = unit->media_kind;
    r.timestamp = unit->timestamp;
    r.ssrc = unit->ssrc;
    r.payload_type = unit->payload_type;
    r.data.assign(unit->data, unit->data + unit->length);
    units.push_back(std::move(r));
}

void RecordingObserver::OnSendOutData(std::unique_ptr<Packet> packet, const NetAddr& addr) {
    if (keep_sent) {
        sent.emplace_back(Bytes(packet->data, packet->data + packet->length), addr);
    }
    // Besides being recorded, the packet really goes out on the peer's socket when one is set. An
    // address without an IP, or one inet_pton cannot parse as IPv4, is skipped without error.
    if (udp_fd >= 0 && !addr.ip.empty()) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = static_cast<uint16_t>(addr.port);
        if (inet_pton(AF_INET, addr.ip.c_str(), &to.sin_addr) == 1) {
            sendto(udp_fd, packet->data, static_cast<size_t>(packet->length), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }
}

// ------------------------------------------------------------------ socket

UdpSocket::UdpSocket(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        return;
    }
    // The port stays zero, so bind lets the kernel pick a free one, which getsockname then reads
    // back into port_.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t len = sizeof(addr);
    // Bursts of a few hundred datagrams wait here while the loop is busy.
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // On any failure fd_ ends at -1, which the destructor and the observer's udp_fd check treat as
    // no socket.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
}

bool UdpSocket::SendTo(uint16_t port, const Bytes& datagram) const {
    // Always addresses loopback; true only when the whole datagram was accepted.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(datagram.size());
}

// MSG_PEEK leaves the datagram queued for the next real read; 0 means nothing arrived within
// timeout_ms or the read failed.
uint16_t UdpSocket::PeekSenderPort(int timeout_ms) const {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, timeout_ms) != 1) {
        return 0;
    }
    uint8_t byte = 0;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    if (recvfrom(fd_, &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
        return 0;
    }
    return ntohs(from.sin_port);
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// -------------------------------------------------------------------- peer

SessionPeer::SessionPeer(int32_t is_srv, const std::string& stream_id,
                         const PeerConnectionInitializeParam& params) {
    // The socket's fd goes to the observer before the session is created, so every packet the
    // session hands to the observer, from the first, can be sent.
    observer_.udp_fd = socket_.fd();
    PeerConnectionFactoryInterface factory;
    session_.reset(factory.CreatePeerConnection(&observer_, is_srv, stream_id, params));
}

SessionPeer::~SessionPeer() {
    // Releases the session first, while the observer and socket it was given are still alive.
    session_.reset();
}

// Reads until the non-blocking socket has nothing left and hands each datagram to the session with
// its sender's address. Returns how many were handed over, 0 at once when the socket is empty.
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
        session_->ProcessRemoteData(
            std::make_unique<RtpPacketHeap>(buffer, static_cast<int32_t>(n), 0), sender);
        ++count;
    }
}

// Copies data into a buffer of its own size, fills the unit's fields and returns whatever
// FeedMediaData returns.
int32_t SessionPeer::Feed(int32_t kind, uint32_t ssrc, int32_t payload_type, uint64_t time_ms,
                          const Bytes& data, uint32_t frame_length) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[data.size()]);
    std::memcpy(bytes.get(), data.data(), data.size());
    auto unit = std::make_unique<PcMeidaData>(std::move(bytes), static_cast<int32_t>(data.size()));
    unit->media_kind = kind;
    unit->ssrc = ssrc;
    unit->payload_type = payload_type;
    unit->timestamp = time_ms;
    unit->frame_length = frame_length;
    return session_->FeedMediaData(std::move(unit));
}

// Plays the remote side of a connectivity check: a binding request named local ufrag, colon,
// remote ufrag, keyed by the local password. Returns whether from counts as a checked address
// afterwards; false at once when the session has no Ice.
bool PassIceCheck(SessionPeer& peer, const NetAddr& from) {
    PeerConnection& session = peer.session();
    Ice* ice = session.ice();
    if (ice == nullptr) {
        return false;
    }
    StunRequestSpec spec;
    spec.username = ice->GetLocalUfrag() + ":" + ice->remote_ufrag();
    const Bytes request = MakeBindingRequest(spec, ice->GetLocalPwd());
    const int32_t state = session.GetState();
    // The state is raised to at least kSessionCandidate for HandleIcePacket and the old state put
    // back afterwards, so a session not yet that far still processes the request.
    if (state < kSessionCandidate) {
        session.SetState(kSessionCandidate);
    }
    // A session without a remote address cannot answer (no
    // XOR-MAPPED-ADDRESS to write); the request is checked all the same.
    ice->HandleIcePacket(request.data(), static_cast<int32_t>(request.size()), from);
    session.SetState(state);
    // The check's side effects are cleared from the observer so later assertions on ice_states and
    // sent start empty.
    peer.observer().ice_states.clear();
    peer.observer().sent.clear();
    return ice->IsCheckedAddress(from);
}

// One turn waits up to wait_ms for any socket to become readable, then drains every peer, then
// ticks every session with one shared time.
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

// done is checked before each turn and once more at the deadline, so a condition met in the last
// turn still counts. Each turn waits at most 5 ms, and each_turn, if set, runs after it.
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

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kLargestDatagram = TokenBucketLink::kLargestDatagram;

}  // namespace

// The forwarding thread starts in the body, after every member including both sockets has been
// built, since it begins using them at once.
Relay::Relay(uint16_t server_port, int delay_ms, DropRule drop, RateLimit limit)
    : server_port_(server_port), delay_ms_(delay_ms), drop_(std::move(drop)), limit_(limit) {
    thread_ = std::thread([this] { Run(); });
}

Relay::~Relay() {
    // Each pass of Run waits at most 5 ms before checking stop_ again, so join returns soon after.
    stop_ = true;
    thread_.join();
}

// Datagrams arriving on client_side_ go to server_port_ on loopback, and those arriving on
// server_side_ go back to the last client address seen. Both directions get delay_ms_, but only
// server-to-client traffic passes the drop rule and the rate limit.
void Relay::Run() {
    struct Held {
        Clock::time_point due;
        Bytes data;
    };
    // One line a direction, each in the order its datagrams are due.
    std::deque<Held> to_server;
    std::deque<Held> to_client;
    TokenBucketLink link(limit_.bits_per_second, limit_.queue_ms);
    // The link's virtual time: milliseconds since the relay started.
    const Clock::time_point epoch = Clock::now();
    sockaddr_in client{};
    bool client_known = false;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(server_port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t buffer[kLargestDatagram];
    const auto delay = std::chrono::milliseconds(delay_ms_);
    while (!stop_) {
        // Sleeps until the earliest held datagram is due, but never longer than 5 ms, so new
        // arrivals and stop_ are noticed promptly.
        auto next = Clock::now() + std::chrono::milliseconds(5);
        for (const auto* line : {&to_server, &to_client}) {
            if (!line->empty()) {
                next = std::min(next, line->front().due);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        pollfd fds[2] = {{client_side_.fd(), POLLIN, 0}, {server_side_.fd(), POLLIN, 0}};
        poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left)));
        while (true) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(client_side_.fd(), buffer, sizeof(buffer), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                break;
            }
            // The latest sender becomes the client, so replies follow it if its port changes.
            client = from;
            client_known = true;
            to_server.push_back({Clock::now() + delay, Bytes(buffer, buffer + n)});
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
            const auto now = Clock::now();
            auto departure = now;
            if (link.limited()) {
                double departure_ms = 0;
                // A datagram the link refuses is counted in overflowed_ and discarded. An admitted
                // one leaves at the link's departure time plus the fixed delay; that time is
                // converted back from milliseconds since epoch.
                if (!link.Admit(std::chrono::duration<double, std::milli>(now - epoch).count(),
                                static_cast<size_t>(n), &departure_ms)) {
                    ++overflowed_;
                    continue;
                }
                departure = epoch + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(departure_ms));
            }
            to_client.push_back({departure + delay, Bytes(buffer, buffer + n)});
        }
        const auto now = Clock::now();
        while (!to_server.empty() && to_server.front().due <= now) {
            const Bytes& d = to_server.front().data;
            sendto(server_side_.fd(), d.data(), d.size(), 0,
                   reinterpret_cast<const sockaddr*>(&server), sizeof(server));
            ++forwarded_;
            to_server.pop_front();
        }
        // Datagrams due to the client before any client has sent are discarded without counting in
        // forwarded_.
        while (!to_client.empty() && to_client.front().due <= now) {
            const Bytes& d = to_client.front().data;
            if (client_known) {
                sendto(client_side_.fd(), d.data(), d.size(), 0,
                       reinterpret_cast<const sockaddr*>(&client), sizeof(client));
                ++forwarded_;
            }
            to_client.pop_front();
        }
    }
}

// Drops server-to-client RTP of one payload type with the given probability. The generator is
// shared by all copies of the rule, so for one seed and one arrival order the drops repeat.
Relay::DropRule SeededRtpDrop(int payload_type, double probability, uint32_t seed) {
    auto generator = std::make_shared<std::mt19937>(seed);
    return [=](const uint8_t* data, size_t length) {
        // A first byte in 128..191 means RTP version 2; anything shorter than a 12-byte header or
        // of another version passes.
        if (length < 12 || data[0] < 128 || data[0] > 191) {
            return false;
        }
        const uint8_t b1 = data[1];
        // These second-byte values are RTCP packet types, which are never dropped. For RTP the
        // payload type is the low seven bits, so 0xE0 (marker set, type 96) matches payload_type
        // 96.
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
    // Runs the steps in order and returns an empty string on success or text naming the first step
    // that failed. offer_out and answer_out are written only on success, and answer_port is the
    // port the answer advertises to the client.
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

// ----------------------------------------------------------------- capture

LoCapture::LoCapture() = default;

LoCapture::~LoCapture() = default;

// With ports 5000 and 5002 the capture filter is "udp and (port 5000 or port 5002)", and with none
// just "udp". Returns only after dumpcap reports it is capturing, within 15 s, so traffic sent
// afterwards is in the file.
bool LoCapture::Start(const std::string& path, const std::vector<uint16_t>& ports) {
    std::string filter = "udp";
    for (size_t i = 0; i < ports.size(); ++i) {
        filter += (i == 0 ? " and (" : " or ") + std::string("port ") + std::to_string(ports[i]);
    }
    filter += ports.empty() ? "" : ")";
    return process_.Start({"/usr/bin/dumpcap", "-q", "-i", "lo", "-f", filter, "-w", path},
                          PeerIo()) &&
           process_.WaitFor("Capturing on", std::chrono::seconds(15));
}

void LoCapture::Stop() {
    process_.Stop();
}

std::string LoCapture::output() const {
    return process_.output();
}

namespace {

// tshark over the capture, the ports decoded as RTP, showing the datagrams
// to or from them that match `filter`; its output, or false when it did not
// run to its end.
bool RunTshark(const std::string& pcap, const std::vector<uint16_t>& ports,
               const std::string& filter, const std::vector<std::string>& format,
               std::string* text) {
    std::string shown;
    // Each port is also decoded as RTP with -d. Ports 5000 and 5002 with filter rtp.marker==1 give
    // the display filter "(udp.port==5000 || udp.port==5002) && rtp.marker==1".
    std::vector<std::string> argv = {"/usr/bin/tshark", "-r", pcap};
    for (uint16_t port : ports) {
        shown += (shown.empty() ? "(" : " || ") + std::string("udp.port==") + std::to_string(port);
        argv.insert(argv.end(), {"-d", "udp.port==" + std::to_string(port) + ",rtp"});
    }
    shown += shown.empty() ? "" : ")";
    if (!filter.empty()) {
        shown += (shown.empty() ? "" : " && ") + filter;
    }
    argv.insert(argv.end(), {"-Y", shown});
    argv.insert(argv.end(), format.begin(), format.end());
    peers::Process tshark;
    // The output is handed back even when the run failed, so callers can show it.
    const bool ran = tshark.Start(argv, PeerIo()) && tshark.Wait(std::chrono::seconds(60)) >= 0;
    *text = tshark.output();
    return ran;
}

// A final newline adds no empty line: "a\nb\n" gives {"a", "b"}.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// The value of attribute `name` in a PDML line, its entities replaced.
std::string Attribute(const std::string& line, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const size_t start = line.find(key);
    if (start == std::string::npos) {
        return "";
    }
    const size_t from = start + key.size();
    const size_t end = line.find('"', from);
    std::string value =
        line.substr(from, end == std::string::npos ? std::string::npos : end - from);
    // &amp; is replaced last, so text like &amp;lt; decodes once, to &lt;, and not on to <.
    static const std::pair<const char*, const char*> kEntities[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [entity, text] : kEntities) {
        for (size_t at = value.find(entity); at != std::string::npos;
             at = value.find(entity, at + 1)) {
            value.replace(at, std::strlen(entity), text);
        }
    }
    return value;
}

}  // namespace

// Asks tshark for the given fields, one line per packet separated by ';', and splits each line
// into cells. Returns an empty list when tshark did not run to its end; output gets the raw text
// either way.
std::vector<std::vector<std::string>> TsharkFields(const std::string& pcap,
                                                   const std::vector<uint16_t>& ports,
                                                   const std::vector<std::string>& fields,
                                                   std::string* output) {
    std::vector<std::string> format;
    for (const auto& f : fields) {
        format.insert(format.end(), {"-e", f});
    }
    format.insert(format.end(), {"-T", "fields", "-E", "separator=;"});
    std::string text;
    const bool ran = RunTshark(pcap, ports, "", format, &text);
    if (output != nullptr) {
        *output = text;
    }
    std::vector<std::vector<std::string>> rows;
    if (!ran) {
        return rows;
    }
    for (const std::string& line : Lines(text)) {
        std::vector<std::string> row;
        size_t start = 0;
        // Empty cells are kept: "1;;3" gives {"1", "", "3"}.
        for (size_t c = line.find(';');; c = line.find(';', start)) {
            row.push_back(
                line.substr(start, c == std::string::npos ? std::string::npos : c - start));
            if (c == std::string::npos) {
                break;
            }
            start = c + 1;
        }
        // tshark's own notes (not rows of fields) are shorter.
        if (row.size() == fields.size()) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// Reads tshark's PDML instead: each <packet> line opens a row with one empty cell per requested
// field. A field seen more than once in a packet has its values joined by commas, and field lines
// before the first packet are ignored.
std::vector<std::vector<std::string>> TsharkShown(const std::string& pcap,
                                                  const std::vector<uint16_t>& ports,
                                                  const std::string& filter,
                                                  const std::vector<std::string>& fields,
                                                  std::string* output) {
    std::string text;
    const bool ran = RunTshark(pcap, ports, filter, {"-T", "pdml"}, &text);
    if (output != nullptr) {
        *output = text;
    }
    std::vector<std::vector<std::string>> rows;
    if (!ran) {
        return rows;
    }
    for (const std::string& line : Lines(text)) {
        if (line.find("<packet>") != std::string::npos) {
            rows.emplace_back(fields.size());
            continue;
        }
        if (rows.empty() || line.find("<field ") == std::string::npos) {
            continue;
        }
        const std::string name = Attribute(line, "name");
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i] != name) {
                continue;
            }
            // A field without a value of its own shows it after its label.
            std::string value = Attribute(line, "show");
            if (value.empty()) {
                const std::string shown = Attribute(line, "showname");
                const size_t colon = shown.find(": ");
                // A showname of "Padding: False" gives "False"; without ": " the whole showname is
                // used.
                value = colon == std::string::npos ? shown : shown.substr(colon + 2);
            }
            std::string& cell = rows.back()[i];
            cell += (cell.empty() ? "" : ",") + value;
        }
    }
    return rows;
}

// ------------------------------------------------------------------- media

std::vector<Bytes> OggPackets(const Bytes& file) {
    // Walks Ogg pages: 27 header bytes with the segment count in byte 26, then that many lacing
    // values, then the body. A lace of 255 continues the packet, even into the next page since
    // current carries over, and a shorter one ends it, so laces 255, 255, 10 make one 520-byte
    // packet. Parsing stops at a position not starting with OggS or at a truncated page, keeping
    // the packets completed so far.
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

// Builds the video and audio for each length once per process, under a lock, and hands out
// references into the map, which std::map keeps valid as entries are added. The temporary
// directory lives as long as the process, and a failed build is cached too, with that part left
// empty and not retried.
const ClipMedia& SharedClipMedia(int seconds) {
    static std::mutex mutex;
    static peers::TempDir dir;
    static std::map<int, ClipMedia> made;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = made.find(seconds);
    if (found != made.end()) {
        return found->second;
    }
    ClipMedia& media = made[seconds];
    const std::string name = "clip" + std::to_string(seconds);
    Clip clip;
    if (MakeClip(dir, name, 1, &clip, seconds * 30)) {
        media.video = SplitAccessUnits(peers::ReadFile(clip.h264));
    }
    const std::string tone_dir = dir.File(name + "-tone");
    if (mkdir(tone_dir.c_str(), 0700) == 0) {
        media.audio = MakeOpusPackets(tone_dir, seconds, 440);
    }
    return media;
}

// Encodes a sine tone of the given frequency as stereo Opus at 48 kbit/s in 20 ms frames, written
// as Ogg under dir. Returns its audio packets, or an empty list when encoding fails or the file
// holds fewer than two packets.
std::vector<Bytes> MakeOpusPackets(const std::string& dir, int seconds, int frequency_hz) {
    const std::string path = dir + "/tone.ogg";
    const std::string source = "sine=frequency=" + std::to_string(frequency_hz) +
                               ":sample_rate=48000:duration=" + std::to_string(seconds);
    peers::ClipOptions tone;
    tone.video.clear();
    tone.audio = source;
    tone.seconds = seconds;
    tone.audio_codec = {
        "-ac",          "2",    "-c:a", "libopus", "-b:a", "48k", "-frame_duration", "20",
        "-application", "audio"};
    tone.format = "ogg";
    if (!peers::MakeClip(tone, path)) {
        return {};
    }
    auto packets = OggPackets(peers::ReadFile(path));
    // OpusHead and OpusTags come first.
    if (packets.size() < 2) {
        return {};
    }
    packets.erase(packets.begin(), packets.begin() + 2);
    return packets;
}

// Splits an Annex B stream at each 00 00 01 start code, dropping bytes before the first code and
// zero bytes just before each later code, so a four-byte start code leaves no stray 0 on the
// previous unit. For 00 00 00 01 67 AA 00 00 01 68 BB the result is {67 AA} and {68 BB}.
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
    // The last unit runs to the end untrimmed; a start code at the very end adds nothing.
    if (start != std::string::npos && start < stream.size()) {
        nals.emplace_back(stream.begin() + static_cast<long>(start), stream.end());
    }
    return nals;
}

}  // namespace rtcpeer_test
