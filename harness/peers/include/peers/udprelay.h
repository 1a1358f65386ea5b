// UDP peers for QUIC tests.
//
// A UDP relay on 127.0.0.1 that holds every datagram back for a fixed time
// in both directions: a slow path in front of a UDP server (a QUIC server
// whose handshake then takes seconds). Datagrams keep their order; at most
// kMaxHeld wait at once, later ones are dropped, as a full router queue
// does. It can also lose a share of the datagrams on purpose: while
// `SetDropOneIn(n)` holds (n > 0), every n-th datagram of each direction is
// dropped, counted in that direction's own sequence. Every datagram it does
// not pass on (dropped on purpose, queue full, a send the system refused) is
// counted as dropped. One client at a time: replies go to whoever sent
// last. Stops and joins its thread when it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace peers {

class DelayingUdpRelay {
public:
    static constexpr size_t kMaxHeld = 4096;

    DelayingUdpRelay(uint16_t target_port, std::chrono::milliseconds delay);
    // `delay` may be 0: a relay that only loses.
    DelayingUdpRelay(uint16_t target_port, std::chrono::milliseconds delay, int drop_one_in);
    ~DelayingUdpRelay();
    DelayingUdpRelay(const DelayingUdpRelay&) = delete;
    DelayingUdpRelay& operator=(const DelayingUdpRelay&) = delete;

    bool ok() const { return port_ != 0; }
    // Where clients send.
    uint16_t port() const { return port_; }
    // Datagrams passed on so far, both directions.
    int relayed() const { return relayed_to_target_.load() + relayed_to_client_.load(); }
    int relayed_to_target() const { return relayed_to_target_.load(); }
    int relayed_to_client() const { return relayed_to_client_.load(); }
    // Datagrams not passed on, per direction.
    int dropped_to_target() const { return dropped_to_target_.load(); }
    int dropped_to_client() const { return dropped_to_client_.load(); }
    // 0 stops the losses; datagrams already held still go.
    void SetDropOneIn(int one_in) { drop_one_in_ = one_in; }

private:
    void Run();
    // Whether the next datagram of a direction is one to lose.
    bool DropNext(bool to_target);

    int front_ = -1;  // clients' side, bound to port_
    int back_ = -1;   // connected to the target
    uint16_t port_ = 0;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};
    std::atomic<int> drop_one_in_{0};
    std::atomic<int> relayed_to_target_{0};
    std::atomic<int> relayed_to_client_{0};
    std::atomic<int> dropped_to_target_{0};
    std::atomic<int> dropped_to_client_{0};
    // The relay thread's own: datagrams seen per direction while losing.
    int seen_to_target_ = 0;
    int seen_to_client_ = 0;
    std::thread thread_;
};

// A UDP socket on 127.0.0.1 that sends every datagram straight back: a
// peer that is never silent yet never answers a QUIC handshake.
class UdpEcho {
public:
    UdpEcho();
    ~UdpEcho();
    UdpEcho(const UdpEcho&) = delete;
    UdpEcho& operator=(const UdpEcho&) = delete;
    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    int echoed() const { return echoed_.load(); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> echoed_{0};
    std::thread thread_;
};

}  // namespace peers
