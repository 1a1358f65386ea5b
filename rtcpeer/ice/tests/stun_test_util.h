// Builds STUN messages the way a media server's agent would, for the ICE
// tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtcpeer_test {

struct StunRequestSpec {
    std::string username;  // empty: no USERNAME
    bool use_candidate = false;
    bool integrity = true;
    bool fingerprint = true;
    uint8_t transaction_byte = 0x42;  // all 12 bytes of the id
};

// A binding request keyed with key.
std::vector<uint8_t> MakeBindingRequest(const StunRequestSpec& spec, const std::string& key);
// A binding success response keyed with key, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
std::vector<uint8_t> MakeBindingResponse(const std::string& key, bool fingerprint = true);

// RFC 5769, 2.1 and 2.2: the sample request and IPv4 response, both keyed
// with kRfc5769Password.
extern const char kRfc5769Password[];
std::vector<uint8_t> Rfc5769Request();
std::vector<uint8_t> Rfc5769Response();

}  // namespace rtcpeer_test
