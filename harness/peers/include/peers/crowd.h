// A crowd of TCP clients that hold a server without finishing anything,
// the C++ twin of python's peers.ClientCrowd: idle ones that connect and
// send nothing, and trickling ones that send an opening whole and then a
// message one byte at a time (or the whole message again and again), a
// pause between sends. Each client connects from a source address of a
// list, in turn (127.0.0.1 alone by default: loopback clients of one
// machine). Connects never block: a server that does not accept leaves
// them in its backlog, as it would real clients. A crowd may also keep
// coming back: its clients closed and opened again in turn, at a rate and
// for a time of the test's choosing.
#pragma once

#include <netinet/in.h>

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
    // Trickling clients send their opening and then nothing more (a client
    // idle past its handshake).
    bool silent_after_opening = false;
    // A crowd that comes back: `reopen_per_second` times a second in all,
    // the next client in turn is closed and connects again from its own
    // address, starting over; for `reopen_for` from the crowd's start, then
    // each client stays as it is (0: never).
    int reopen_per_second = 0;
    std::chrono::milliseconds reopen_for{0};
    // A client the server closed (or refused) connects again at once, from
    // its own address, and starts over: a crowd that wants its places
    // back.
    bool reopen_when_closed = false;
};

// "127.0.0.<first>" to "127.0.0.<last>": clients of many machines, as
// loopback sees them (every 127.x address is this machine's).
std::vector<std::string> LoopbackAddresses(int first, int last);

// RTMP clients for a crowd (to 127.0.0.1 by default):
// One that speaks and never publishes: a whole handshake (C2 is not S1's
// echo: a server that checks it refuses this one), "connect" (app "live"),
// then a window size every 500 ms, so that neither a deadline nor an idle
// time-out ends it.
CrowdOptions RtmpClientThatNeverPublishes();
// `count` that send a whole handshake and "connect" as above and then a
// window size every `every` (never: nothing more when zero).
CrowdOptions RtmpConnectedAndStopped(int count, std::chrono::milliseconds every);
// `count` from one address, as one local process might open them: half send
// nothing, half trickle C0 and C1 a byte a second; connects 2 ms apart.
CrowdOptions RtmpDawdlers(int count);
// `count` that trickle C0 and C1 a byte a second (the first a second after
// connecting), never finishing their handshake.
CrowdOptions RtmpSlowHandshakes(int count);
// `count` that send C0, C1 and C2 whole at once (C2 is not S1's echo) and
// then nothing: idle past their handshake.
CrowdOptions RtmpIdleAfterHandshake(int count);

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
    // The sockets the crowd holds open, one descriptor each, whether the
    // server took their connection up, closed it or never met it (a
    // connect the kernel lost from a full backlog keeps its socket: the
    // client believes it is connected). A client closed to come back whose
    // new connect failed at once holds none.
    int Sockets();
    // Bytes the server sent to client `i` so far (read and dropped): how
    // far it answered a client that talks.
    size_t Received(size_t i);
    // Clients closed and connected again so far (`reopen_per_second`,
    // `reopen_when_closed`).
    int Reopened();
    // Whether the crowd has stopped coming back (its `reopen_for` is over).
    bool DoneReopening() const { return done_reopening_; }
    // Closes every connection now.
    void Close();

private:
    struct Client {
        int fd = -1;
        size_t address = 0;  // of options_.addresses
        bool trickling = false;
        bool opened = false;                          // the opening was sent
        size_t sent = 0;                              // bytes of the message sent
        bool lost = false;                            // closed by the server
        size_t received = 0;                          // bytes the server sent
        std::chrono::steady_clock::time_point due{};  // of its next send
    };
    // A new connection for c, from its address; false when the connect
    // failed at once.
    bool Connect(Client& c);
    void Trickle();
    void Step(Client& c, std::chrono::steady_clock::time_point now);
    void Reopen(std::chrono::steady_clock::time_point now);  // under mutex_
    void ReopenClosed();                                     // under mutex_
    bool Probe(Client& c);                                   // under mutex_

    CrowdOptions options_;
    sockaddr_in to_{};
    std::vector<Client> clients_;  // under mutex_ after construction
    std::mutex mutex_;
    std::chrono::steady_clock::time_point started_;
    int reopened_ = 0;        // under mutex_
    size_t next_reopen_ = 0;  // under mutex_
    std::atomic<bool> done_reopening_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace peers
