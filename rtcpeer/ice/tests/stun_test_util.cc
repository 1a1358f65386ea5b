/*
 * Builds STUN byte sequences for the ICE tests: the two fixed sample messages parsed from hex, and
 * binding requests and responses assembled with the library's StunMessageWriter so that their
 * attributes and key follow the test's choices. Each builder writes into a stack buffer of
 * kStunMessageBufferSize and copies out only writer.length() bytes, so the returned vector holds
 * exactly the message and nothing of the unused buffer.
 */
#include "stun_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "ice/stun_message.h"

namespace rtcpeer_test {

const char kRfc5769Password[] = "VOgYmcXo6WrTqBz/QlBxDz";

namespace {

// Keeps only the hex digits of the text, so spaces and line breaks between groups are skipped,
// then turns each digit pair into a byte; a trailing odd digit is dropped. Example: "0a 1B c"
// keeps "0a1Bc" and yields {0x0a, 0x1b}.
std::vector<uint8_t> FromHex(const char* hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (const char* p = hex; *p; ++p) {
        if (std::isxdigit(static_cast<unsigned char>(*p))) {
            digits.push_back(*p);
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

std::vector<uint8_t> Rfc5769Request() {
    return FromHex(
        "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
        "80220010 5354554e 20746573 7420636c 69656e74"  // SOFTWARE "STUN test client"
        "00240004 6e0001ff"                             // PRIORITY
        "80290008 932ff9b1 51263b36"                    // ICE-CONTROLLED
        "00060009 6576746a 3a683676 59202020"           // USERNAME "evtj:h6vY", space padding
        "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
        "80280004 e57a3bcf");
}

std::vector<uint8_t> Rfc5769Response() {
    return FromHex(
        "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae"
        "8022000b 74657374 20766563 746f7220"  // SOFTWARE "test vector"
        "00200008 0001a147 e112a643"           // XOR-MAPPED-ADDRESS 192.0.2.1:32853
        "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
        "80280004 c07d4c96");
}

std::vector<uint8_t> MakeBindingRequest(const StunRequestSpec& spec, const std::string& key) {
    uint8_t buffer[rtcpeer::kStunMessageBufferSize];
    uint8_t id[rtcpeer::kStunTransactionIdLength];
    // All twelve id bytes take spec.transaction_byte, so two requests built from default specs
    // carry the same id 0x42 repeated.
    std::fill(std::begin(id), std::end(id), spec.transaction_byte);
    rtcpeer::StunMessageWriter writer(buffer, sizeof(buffer));
    writer.Begin(rtcpeer::kStunBindingRequest, id);
    if (!spec.username.empty()) {
        auto colon = spec.username.find(':');
        // The username goes to the writer as the text before and the text after its first colon.
        writer.AddUsername(spec.username.substr(0, colon), spec.username.substr(colon + 1));
    }
    // The priority does not depend on the spec: it comes from the peer-reflexive type preference
    // and the constants 65535 and 1, the same in every request.
    writer.AddPriority(rtcpeer::CandidatePriority(rtcpeer::kTypePreferencePrflx, 65535, 1));
    if (spec.use_candidate) {
        writer.AddUseCandidate();
    }
    // MESSAGE-INTEGRITY is added after the other attributes and FINGERPRINT last, as each covers
    // the bytes written before it; either one can be left out independently of the other.
    if (spec.integrity) {
        writer.AddMessageIntegrity(key);
    }
    if (spec.fingerprint) {
        writer.AddFingerprint();
    }
    return std::vector<uint8_t>(buffer, buffer + writer.length());
}

std::vector<uint8_t> MakeBindingResponse(const std::string& key, bool fingerprint) {
    uint8_t buffer[rtcpeer::kStunMessageBufferSize];
    uint8_t id[rtcpeer::kStunTransactionIdLength] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    sockaddr_in mapped{};
    mapped.sin_family = AF_INET;
    mapped.sin_port = htons(32853);
    inet_pton(AF_INET, "192.0.2.1", &mapped.sin_addr);
    rtcpeer::StunMessageWriter writer(buffer, sizeof(buffer));
    writer.Begin(rtcpeer::kStunBindingResponse, id);
    writer.AddXorMappedAddress(reinterpret_cast<const sockaddr*>(&mapped));
    // Integrity is always added to the response; only the fingerprint is optional.
    writer.AddMessageIntegrity(key);
    if (fingerprint) {
        writer.AddFingerprint();
    }
    return std::vector<uint8_t>(buffer, buffer + writer.length());
}

}  // namespace rtcpeer_test
