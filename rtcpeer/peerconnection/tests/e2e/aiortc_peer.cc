/*
 * Runs the aiortc script as a child process inside the namespace and passes SDP through files in
 * dir_. One mutex serializes every public call on process_, so Answer can launch the peer itself
 * when Launch was not called first, and the destructor always ends with Stop.
 */
#include "aiortc_peer.h"

#include "ice/tests/support/peer_output.h"

namespace rtcpeer_e2e {

AiortcPeer::AiortcPeer(const peers::NetworkNamespace& ns, std::string dir)
    : ns_(ns), dir_(std::move(dir)) {}

AiortcPeer::~AiortcPeer() {
    Stop();
}

bool AiortcPeer::Launch(int timeout_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    return LaunchLocked(timeout_ms);
}

bool AiortcPeer::LaunchLocked(int timeout_ms) {
    // Set before starting, so a launch that fails is not tried again by Answer.
    launched_ = true;
    const bool started = process_.Start(
        ns_.Wrap({"/usr/bin/python3", RTCPEER_E2E_AIORTC_SCRIPT, offer_path(), answer_path(),
                  std::to_string(timeout_ms / 1000), "--width", std::to_string(kWidth), "--height",
                  std::to_string(kHeight), "--offer-on-input"}),
        rtcpeer_test::PeerIo());
    // The script gets its time-out in whole seconds (2500 ms becomes "2"); the same budget in
    // milliseconds then bounds the wait for its READY line.
    return started && process_.WaitFor("READY\n", std::chrono::milliseconds(timeout_ms));
}

std::string AiortcPeer::Answer(const std::string& offer, int timeout_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!launched_ && !LaunchLocked(timeout_ms)) {
        return {};
    }
    return rtcpeer_test::AnswerFromScript(process_, offer_path(), answer_path(), offer,
                                          std::chrono::milliseconds(timeout_ms));
}

bool AiortcPeer::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_.WaitFor(text, timeout);
}

void AiortcPeer::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing input tells the script to close its connection and exit; it gets up to 5 s to do so
    // before Stop.
    process_.CloseInput();
    process_.Wait(std::chrono::seconds(5));
    process_.Stop();
}

std::string AiortcPeer::output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_.output();
}

}  // namespace rtcpeer_e2e
