// python3-aiortc as the sending peer of the end-to-end tests, run by
// /usr/bin/python3 (aiortc_peer.py) inside the test's network namespace,
// which must have a veth pair with private addresses: aiortc gathers no
// loopback address. It answers the offer and sends its own H.264 (a moving
// square) and Opus (a 440 Hz tone); it checks the DTLS fingerprint the offer
// gives, which webrtcbin does not.
#pragma once

#include <peers/netns.h>
#include <peers/process.h>

#include <chrono>
#include <mutex>
#include <string>

namespace rtcpeer_e2e {

class AiortcPeer {
public:
    // The picture aiortc is given to encode: a square of kSquare pixels, Y
    // 235, on Y 90, moving every frame.
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    static constexpr int kSquare = kHeight / 4;

    // dir: a folder for the offer and the answer.
    AiortcPeer(const peers::NetworkNamespace& ns, std::string dir);
    ~AiortcPeer();
    AiortcPeer(const AiortcPeer&) = delete;
    AiortcPeer& operator=(const AiortcPeer&) = delete;

    // Starts the peer and waits until it is ready for an offer: python and
    // aiortc take seconds to load on a busy machine, and that belongs
    // before the library's session exists, whose ICE time-out runs from
    // its creation.
    bool Launch(int timeout_ms);
    // Hands the peer an offer (as the peer gets it), launching it first if
    // that was not done, and waits for its answer; the answer as the peer
    // wrote it, empty when none came.
    std::string Answer(const std::string& offer, int timeout_ms);
    // Waits until the peer printed the text (its "CONNECTION failed", say).
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout);
    // Closes its input (it closes its connection and exits) and reaps it.
    void Stop();
    // Its standard output and error so far.
    std::string output();

private:
    std::string offer_path() const { return dir_ + "/aiortc-offer.sdp"; }
    bool LaunchLocked(int timeout_ms);
    std::string answer_path() const { return dir_ + "/aiortc-answer.sdp"; }

    const peers::NetworkNamespace& ns_;
    std::string dir_;
    std::mutex mutex_;
    peers::Process process_;
    bool launched_ = false;
};

}  // namespace rtcpeer_e2e
