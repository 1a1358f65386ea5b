// A crowd of TCP clients that hold a server without finishing anything,
// the C++ twin of python's peers.ClientCrowd: idle ones that connect and
// send nothing, and trickling ones that send an opening whole and then a
// message one byte at a time (or the whole message again and again), a
// pause between sends. Each client connects from a source address of a
// list, in turn (127.0.0.1 alone by default: loopback clients of one
// machine). Connects never block: a server that does not accept leaves
// them in its backlog, as it would real clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

struct CrowdOptions {
    int idle = 0;
    int trickling = 0;
    // Sent whole as soon as the connection is up (may be empty).
    std::string opening;
    // A byte of it at each step, then its last byte over and over, so that
    // it never ends what it began; with `whole_messages`, all of it at
    // each step (a client that talks and never gets anywhere).
    std::string message = "x";
    bool whole_messages = false;
    std::chrono::milliseconds interval{1000};
    std::vector<std::string> addresses = {"127.0.0.1"};
    // A pause between two connects. A burst larger than the server's
    // listen backlog overflows it: the kernel then drops the last step of
    // the TCP handshakes it has no room for, the clients believe they are
    // connected, and the server meets them only on its retransmissions, or
    // never (after about a minute).
    std::chrono::milliseconds connect_spacing{0};
    std::string host = "127.0.0.1";
};

// RTMP clients for a crowd (to 127.0.0.1 by default):
// One that speaks and never publishes: a whole handshake (C2 is not S1's
// echo: a server that checks it refuses this one), "connect" (app "live"),
// then a window size every 500 ms, so that neither a deadline nor an idle
// time-out ends it.
CrowdOptions RtmpClientThatNeverPublishes();
// `count` from one address, as one local process might open them: half send
// nothing, half trickle C0 and C1 a byte a second; connects 2 ms apart.
CrowdOptions RtmpDawdlers(int count);

class ClientCrowd {
public:
    ClientCrowd(uint16_t port, const CrowdOptions& options);
    // Stops the trickle and closes every connection.
    ~ClientCrowd();
    ClientCrowd(const ClientCrowd&) = delete;
    ClientCrowd& operator=(const ClientCrowd&) = delete;

    // Clients made (a connect that failed at once makes none).
    size_t size() const { return clients_.size(); }
    // Connections whose TCP handshake completed.
    int Connected();
    // Waits until every client connected; the count connected.
    int WaitConnected(std::chrono::milliseconds timeout);
    // Whether the server closed or reset client `i` (what it sent before
    // is read and dropped).
    bool ClosedByServer(size_t i);
    // How many the server closed or reset, and how many it still holds.
    int ClosedByServer();
    int Open() { return static_cast<int>(size()) - ClosedByServer(); }
    // Bytes the server sent to client `i` so far (read and dropped): how
    // far it answered a client that talks.
    size_t Received(size_t i);
    // Closes every connection now.
    void Close();

private:
    struct Client {
        int fd = -1;
        bool trickling = false;
        bool opened = false;                          // the opening was sent
        size_t sent = 0;                              // bytes of the message sent
        bool lost = false;                            // closed by the server
        size_t received = 0;                          // bytes the server sent
        std::chrono::steady_clock::time_point due{};  // of its next send
    };
    void Trickle();
    void Step(Client& c, std::chrono::steady_clock::time_point now);
    bool Probe(Client& c);  // under mutex_

    CrowdOptions options_;
    std::vector<Client> clients_;  // under mutex_ after construction
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace peers
