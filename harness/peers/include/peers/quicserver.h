// ngtcp2's example HTTP/3 server over GnuTLS (gtlsserver, Debian's
// ngtcp2-server) as the real QUIC peer of tests, on 127.0.0.1 and a free
// UDP port, with a certificate from the test CA of python/peers/tls.py.
// Its log (not quiet) shows every frame it received, stream data dumped in
// hex. Killed and reaped when this goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "peers/process.h"

namespace peers {

class QuicServer {
public:
    enum class Certificate {
        kForName,     // issued by the test CA for `server_name`
        kSelfSigned,  // names `server_name`, but signed by itself
        kOtherName,   // issued by the test CA for another name
    };
    // `folder` receives ca.pem and the server's key and certificate.
    QuicServer(const std::string& folder, const std::string& server_name,
               Certificate certificate = Certificate::kForName,
               const std::vector<std::string>& extra_args = {});
    // Listening on its port.
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string ca_file() const { return folder_ + "/ca.pem"; }
    // Everything it logged so far.
    std::string log() { return process_.output(); }
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
        return process_.WaitFor(text, timeout);
    }
    // The bytes of its hex dumps of stream data after each "Ordered STREAM
    // data stream_id=0x<stream>" line, in order.
    std::string StreamBytes(const std::string& stream = "0");

private:
    std::string folder_;
    Process process_;
    uint16_t port_ = 0;
};

// The repository's QUIC relay (quic_relay/): one QUIC stream copied to and
// from a TCP server on 127.0.0.1:`tcp_port`, with a certificate of the
// test CA for `server_name`. When the TCP side ends, it closes the QUIC
// connection with application error 0. It reads its own ngtcp2 event log
// for the PING frames each connection received.
class QuicRelay {
public:
    // How the relay answers the end of the TCP side.
    enum class End {
        kCloseConnection,  // CONNECTION_CLOSE, application error 0
        kResetStream,      // only the stream ends, both ways; the connection stays
    };
    QuicRelay(const std::string& folder, const std::string& server_name, uint16_t tcp_port,
              const std::string& alpn = "pavok-rtmp", End end = End::kCloseConnection);
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string ca_file() const { return folder_ + "/ca.pem"; }
    // QUIC connections it accepted so far.
    int accepted();
    // For each connection that ended, in order: the packets it received
    // that carried a PING frame.
    std::vector<int> PingsReceived();
    std::string log() { return process_.output(); }
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
        return process_.WaitFor(text, timeout);
    }

private:
    std::string folder_;
    Process process_;
    uint16_t port_ = 0;
};

// Writes the SDK's settings store (the file PAVOK_REGISTRY_FILE names, set
// here for the process) with the QUIC settings a deployment gives: the
// fixed server name, the CA file the server's certificate chains to, and
// the ALPN when not empty (else the client's default), and `other_values`
// (lines of the store's own form) for the rest of the SDK.
void UseQuicSettings(const std::string& store_file, const std::string& server_name,
                     const std::string& ca_file, const std::string& alpn = "",
                     const std::string& other_values = "");

// True when a UDP socket is bound to this port on this machine.
bool UdpPortBound(uint16_t port);

}  // namespace peers
