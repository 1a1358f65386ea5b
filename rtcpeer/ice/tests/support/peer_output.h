// The outside peers of the transport tests (openssl, python3, tshark,
// GStreamer) run as harness/peers' child processes: input from the test,
// output and errors collected; and the values they print, read back.
#pragma once

#include <peers/files.h>
#include <peers/process.h>

#include <chrono>
#include <string>

namespace rtcpeer_test {

inline peers::ProcessOptions PeerIo() {
    peers::ProcessOptions options = peers::Collect();
    options.input_pipe = true;
    return options;
}

// The text after `key` up to the end of its line, from the first line that
// holds it; empty when none does.
inline std::string ValueAfter(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) {
        return {};
    }
    at += key.size();
    const size_t end = text.find_first_of("\r\n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The offer/answer exchange with a peer script started with
// "--offer-on-input": the offer written to `offer_path`, the script told on
// its input, its answer read from `answer_path` once it says ANSWERED.
// Empty when a step failed or the script did not answer in time.
inline std::string AnswerFromScript(peers::Process& script, const std::string& offer_path,
                                    const std::string& answer_path, const std::string& offer,
                                    std::chrono::milliseconds timeout) {
    if (!peers::WriteText(offer_path, offer) || !script.Write("offer\n") ||
        !script.WaitFor("ANSWERED\n", timeout)) {
        return {};
    }
    return peers::ReadText(answer_path);
}

}  // namespace rtcpeer_test
