/*
 * Parses and decodes framed report packets captured by a Python report server. A frame is '(' then
 * two big-endian 32-bit lengths, then head and body, then ')'. The head holds protobuf-style tag
 * and value pairs, and the body holds key and value entries. ReportServer starts that server,
 * keeps its output across Kill, and turns lines starting with "packet" into ReportPacket values
 * each time Packets is called. DecodeReportWithProtoc instead hands the raw head and body to
 * protoc for a text view.
 */
#include "peers/report.h"

#include <filesystem>
#include <sstream>
#include <thread>

#include "peers/wait.h"

namespace peers {

namespace {
// Reads 7-bit groups, least significant first. For example, 0xAC 0x02 gives 44 + 2·128 = 300.
// Fails if the data ends before a byte with its high bit clear, or after ten bytes. *pos advances
// even on failure.
bool ReadVarint(const std::string& data, size_t* pos, uint64_t* value) {
    uint64_t result = 0;
    for (int shift = 0; shift < 64 && *pos < data.size(); shift += 7) {
        uint8_t byte = static_cast<uint8_t>(data[(*pos)++]);
        result |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            *value = result;
            return true;
        }
    }
    return false;
}

bool ReadBytes(const std::string& data, size_t* pos, std::string* out) {
    uint64_t length;
    // Compares the length with the bytes remaining rather than adding it to *pos, so a huge length
    // cannot wrap. *pos never exceeds the size here.
    if (!ReadVarint(data, pos, &length) || length > data.size() - *pos)
        return false;
    *out = data.substr(*pos, length);
    *pos += length;
    return true;
}

// The caller must ensure that four bytes exist at the given offset.
uint32_t BigEndian32(const std::string& data, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<uint8_t>(data[at + i]);
    return v;
}

std::string FromHex(const std::string& hex) {
    std::string out;
    // A trailing odd digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}
}  // namespace

// Returns the first field with that number, or an empty string when it is absent. Use HasBody on
// the body side to tell an absent key from an empty value.
std::string ReportPacket::Head(int field) const {
    for (const auto& f : head)
        if (f.first == field)
            return f.second;
    return std::string();
}

std::string ReportPacket::Body(const std::string& key) const {
    for (const auto& e : body)
        if (e.first == key)
            return e.second;
    return std::string();
}

bool ReportPacket::HasBody(const std::string& key) const {
    for (const auto& e : body)
        if (e.first == key)
            return true;
    return false;
}

bool ParseReportPacket(const std::string& raw, ReportPacket* out) {
    // The frame adds 10 bytes to the two lengths. For example, a head of 3 and a body of 5 give an
    // 18-byte packet.
    if (raw.size() < 10 || raw[0] != '(' || raw.back() != ')')
        return false;
    // Widened to 64 bits, so the sum below cannot overflow.
    uint64_t head_length = BigEndian32(raw, 1);
    uint64_t body_length = BigEndian32(raw, 5);
    if (head_length + body_length + 10 != raw.size())
        return false;
    std::string head = raw.substr(9, head_length);
    std::string body = raw.substr(9 + head_length, body_length);
    ReportPacket packet;
    packet.raw = raw;
    for (size_t pos = 0; pos < head.size();) {
        uint64_t tag, value;
        if (!ReadVarint(head, &pos, &tag))
            return false;
        // Wire type 0 is a varint, stored as its decimal text. Wire type 2 is length-delimited
        // bytes. Any other type rejects the whole packet.
        if ((tag & 7) == 0) {
            if (!ReadVarint(head, &pos, &value))
                return false;
            packet.head.emplace_back(static_cast<int>(tag >> 3), std::to_string(value));
        } else if ((tag & 7) == 2) {
            std::string text;
            if (!ReadBytes(head, &pos, &text))
                return false;
            packet.head.emplace_back(static_cast<int>(tag >> 3), text);
        } else {
            return false;
        }
    }
    for (size_t pos = 0; pos < body.size();) {
        uint64_t tag;
        std::string entry;
        // Each body entry must be field 1, length-delimited (tag 10). Inside it, the key must be
        // field 1 and the value field 2 (tag 18), in that order, with nothing after them.
        if (!ReadVarint(body, &pos, &tag) || tag != ((1 << 3) | 2) ||
            !ReadBytes(body, &pos, &entry))
            return false;
        std::string key, value;
        size_t at = 0;
        uint64_t key_tag, value_tag;
        if (!ReadVarint(entry, &at, &key_tag) || key_tag != ((1 << 3) | 2) ||
            !ReadBytes(entry, &at, &key) || !ReadVarint(entry, &at, &value_tag) ||
            value_tag != ((2 << 3) | 2) || !ReadBytes(entry, &at, &value) || at != entry.size())
            return false;
        packet.body.emplace_back(key, value);
    }
    *out = packet;
    return true;
}

ReportServer::ReportServer(ReportServerOptions options) : options_(std::move(options)) {}

bool ReportServer::Start() {
    std::string ports;
    for (int port : options_.ports)
        ports += (ports.empty() ? "" : ",") + std::to_string(port);
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "peers.report_server", "--ports",
                                     ports};
    if (options_.short_connection)
        argv.push_back("--short");
    // A negative value leaves the flag out, so the server uses its own setting.
    if (options_.resend_times >= 0) {
        argv.push_back("--resend");
        argv.push_back(std::to_string(options_.resend_times));
    }
    if (options_.send_interval >= 0) {
        argv.push_back("--send-interval");
        argv.push_back(std::to_string(options_.send_interval));
    }
    running_ = process_.Start(argv, peers::Collect());
    if (!running_)
        return false;
    // Only a bound for a failed start: a Python start on a loaded machine
    // beside sanitizer builds has taken more than ten seconds.
    return process_.WaitFor("ready", std::chrono::seconds(60));
}

void ReportServer::Kill() {
    if (!running_)
        return;
    // Saves the output before killing the process, so that output() and Packets() still see
    // everything from earlier runs.
    earlier_ += process_.output();
    process_.Kill();
    running_ = false;
}

std::string ReportServer::output() {
    return running_ ? earlier_ + process_.output() : earlier_;
}

std::vector<ReportPacket> ReportServer::Packets() {
    std::vector<ReportPacket> packets;
    std::istringstream lines(output());
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, hex;
        ReportPacket packet;
        if (!(words >> kind) || kind != "packet")
            continue;
        // ParseReportPacket replaces the whole packet, so port and connection are saved here and
        // restored after a successful parse. Lines that fail to parse are skipped.
        words >> packet.port >> packet.connection >> hex;
        int port = packet.port, connection = packet.connection;
        if (ParseReportPacket(FromHex(hex), &packet)) {
            packet.port = port;
            packet.connection = connection;
            packets.push_back(packet);
        }
    }
    return packets;
}

// Re-parses all output on each poll, including packets from runs ended by Kill.
bool ReportServer::WaitForPackets(size_t count, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return Packets().size() >= count; }, timeout);
}

// Returns the largest connection number seen, or 0 when there are no packets.
int ReportServer::Connections() {
    int highest = 0;
    for (const auto& p : Packets())
        highest = std::max(highest, p.connection);
    return highest;
}

namespace {
bool Protoc(const std::string& schema, const std::string& type, const std::string& bytes,
            std::string* text) {
    ProcessOptions options = Collect();
    options.input_pipe = true;
    Process protoc(
        {"protoc", "--proto_path=" + std::filesystem::path(schema).parent_path().string(),
         "--decode=pavok.report." + type, schema},
        options);
    // Closing input gives protoc end of file, so it can decode and exit.
    protoc.Write(bytes);
    protoc.CloseInput();
    int status = protoc.Wait(std::chrono::seconds(10));
    *text = protoc.output();
    // The output is stored even on failure, so the caller can read protoc's complaint.
    return status == 0;
}
}  // namespace

bool DecodeReportWithProtoc(const ReportPacket& packet, const std::string& schema,
                            DecodedReport* out) {
    const std::string& raw = packet.raw;
    if (raw.size() < 10)
        return false;
    uint32_t head_length = 0;
    uint32_t body_length = 0;
    for (int i = 1; i < 5; ++i)
        head_length = (head_length << 8) | static_cast<uint8_t>(raw[i]);
    for (int i = 5; i < 9; ++i)
        body_length = (body_length << 8) | static_cast<uint8_t>(raw[i]);
    // Checks the framing again from the raw bytes, independent of ParseReportPacket.
    if (static_cast<uint64_t>(head_length) + body_length + 10 != raw.size())
        return false;
    if (!Protoc(schema, "Head", raw.substr(9, head_length), &out->head)) {
        // On a head failure, both fields hold the head output and the body is not decoded.
        out->body = out->head;
        return false;
    }
    return Protoc(schema, "Body", raw.substr(9 + head_length, body_length), &out->body);
}

}  // namespace peers
