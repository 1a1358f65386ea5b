// The outside peers of the transport tests (openssl, python3, tshark,
// GStreamer) run as harness/peers' child processes: input from the test,
// output and errors collected; and the values they print, read back.
#pragma once

#include <peers/files.h>
#include <peers/process.h>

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

}  // namespace rtcpeer_test
