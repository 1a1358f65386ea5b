/*
 * Sets up local QUIC peers for tests: a server process given a fresh certificate, and a relay
 * process that forwards to a TCP port. MakeCertificate runs first in both constructors and writes
 * server.key and server.pem into the folder, which the started process then reads. Each
 * constructor leaves port_ unset whenever a step fails, so callers learn of failure through the
 * port. Once the process is running, its collected output is the only channel back: the relay's
 * accept and ping counts, and the server's stream bytes, are all parsed from those text lines.
 */
#include "peers/quicserver.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "peers/files.h"
#include "peers/ports.h"
#include "peers/wait.h"

namespace peers {

namespace {
using namespace std::chrono_literals;

// The CA and a server certificate come from the Python helper. The name is prefixed with "other."
// for kOtherName, so the certificate does not match the name the client asks for. For kSelfSigned,
// openssl then writes its own P-256 key and certificate for server_name to the same two paths, so
// the server presents a certificate that no CA has issued. Returns false as soon as either command
// exits nonzero.
bool MakeCertificate(const std::string& folder, const std::string& server_name,
                     QuicServer::Certificate certificate) {
    std::string name =
        certificate == QuicServer::Certificate::kOtherName ? "other." + server_name : server_name;
    // The CA exists in every case: it is what the client trusts.
    if (Run({"/usr/bin/python3", "-m", "peers.tls", folder, "server=DNS:" + name}, 60s) != 0)
        return false;
    if (certificate != QuicServer::Certificate::kSelfSigned)
        return true;
    return Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", folder + "/server.key", "-out", folder + "/server.pem",
                "-days", "2", "-subj", "/CN=" + server_name, "-addext",
                "subjectAltName=DNS:" + server_name},
               60s, Collect()) == 0;
}
}  // namespace

void UseQuicSettings(const std::string& store_file, const std::string& server_name,
                     const std::string& ca_file, const std::string& alpn,
                     const std::string& other_values) {
    // Builds a registry-style text file. Each value is written as a quoted "name"="value" line
    // under one key, and other_values is appended verbatim, so it must already be in that form.
    std::string store = "[HKEY_CURRENT_USER\\Software\\Pavok\\Brindo]\n";
    if (!alpn.empty())
        store += "\"QuicAlpn\"=\"" + alpn + "\"\n";
    store += "\"QuicServerName\"=\"" + server_name + "\"\n";
    store += "\"CAFile\"=\"" + ca_file + "\"\n";
    store += other_values;
    WriteText(store_file, store);
    // The last argument 1 overwrites any earlier value, so each call points the process at the
    // newest store file.
    setenv("PAVOK_REGISTRY_FILE", store_file.c_str(), 1);
}

// Looks for the port as a local address in the kernel's UDP tables, for both IPv4 and IPv6.
bool UdpPortBound(uint16_t port) {
    char needle[16];
    // The kernel prints ports as four uppercase hex digits after a colon. For example, port 8080
    // becomes ":1F90 ".
    snprintf(needle, sizeof(needle), ":%04X ", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        // The position limit of 30 keeps the match within the local address column, so a remote
        // address using the same port does not count.
        while (std::getline(in, line)) {
            // local_address is the second column: "0100007F:1F90 ".
            if (line.find(needle) != std::string::npos && line.find(needle) < 30)
                return true;
        }
    }
    return false;
}

QuicServer::QuicServer(const std::string& folder, const std::string& server_name,
                       Certificate certificate, const std::vector<std::string>& extra_args)
    : folder_(folder) {
    // On any failure before the port check, the constructor returns early and port_ keeps its
    // default.
    if (!MakeCertificate(folder, server_name, certificate))
        return;
    uint16_t port = FreeUdpPort();
    std::vector<std::string> argv = {"gtlsserver", "--timeout=20s"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), folder + "/server.key",
                             folder + "/server.pem"});
    if (!process_.Start(argv, Collect()))
        return;
    // The predicate also ends the wait if the process exits, so a crash does not take the full 10
    // seconds. The second running() check then rejects that case.
    if (WaitUntil([&] { return UdpPortBound(port) || !process_.running(); }, 10s) &&
        process_.running())
        port_ = port;
}

QuicRelay::QuicRelay(const std::string& folder, const std::string& server_name, uint16_t tcp_port,
                     const std::string& alpn, End end)
    : folder_(folder) {
    if (!MakeCertificate(folder, server_name, QuicServer::Certificate::kForName))
        return;
    std::vector<std::string> args = {PEERS_QUIC_RELAY, folder + "/server.pem",
                                     folder + "/server.key", std::to_string(tcp_port), alpn};
    if (end == End::kResetStream)
        args.push_back("reset-stream");
    if (!process_.Start(args, Collect()))
        return;
    std::string line;
    // Only the first line the relay prints within 10 seconds is examined. For example, "ready
    // 4433" gives port 4433.
    if (process_.ReadLine(&line, 10s) && line.rfind("ready ", 0) == 0)
        port_ = static_cast<uint16_t>(std::stoi(line.substr(6)));
}

// Counts lines that are exactly "accepted" in all output collected so far, so the result only
// grows between calls.
int QuicRelay::accepted() {
    std::istringstream lines(process_.output());
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
        if (line == "accepted")
            ++count;
    return count;
}

// Returns one entry per "ended, pings received N" line, in output order. atoi yields 0 if no
// number follows.
std::vector<int> QuicRelay::PingsReceived() {
    static const std::string kEnded = "ended, pings received ";
    std::istringstream lines(process_.output());
    std::string line;
    std::vector<int> counts;
    while (std::getline(lines, line))
        if (line.rfind(kEnded, 0) == 0)
            counts.push_back(atoi(line.c_str() + kEnded.size()));
    return counts;
}

// Rebuilds the bytes of one stream from the hex dumps in the server log. Dumps from every matching
// header are joined in log order.
std::string QuicServer::StreamBytes(const std::string& stream) {
    std::istringstream lines(log());
    std::string line;
    std::string bytes;
    std::string marker = "Ordered STREAM data stream_id=0x" + stream;
    bool in_dump = false;
    while (std::getline(lines, line)) {
        if (line.find("Ordered STREAM data stream_id=") != std::string::npos) {
            size_t at = line.find(marker);
            // The marker must end the line. For stream "4", a header ending in "0x40" therefore
            // turns the dump off instead of matching.
            in_dump = at != std::string::npos && at + marker.size() == line.size();
            continue;
        }
        if (!in_dump)
            continue;
        // A dump line: an 8-digit offset, then up to 16 hex bytes in two
        // groups, then "|text|".
        if (line.size() < 10 || line.find_first_not_of("0123456789abcdef") != 8) {
            in_dump = false;
            continue;
        }
        std::string hex = line.substr(
            8, line.find('|') == std::string::npos ? std::string::npos : line.find('|') - 8);
        std::istringstream words(hex);
        std::string word;
        while (words >> word)
            bytes.push_back(static_cast<char>(std::stoi(word, nullptr, 16)));
    }
    return bytes;
}

}  // namespace peers
