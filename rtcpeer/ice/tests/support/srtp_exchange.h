// RTP and RTCP test packets, and their exchange with an outside SRTP
// implementation (a program reading and writing "rtp|rtcp PLAIN PROTECTED"
// hex lines; see rtcpeer/srtp/tests/peers).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "srtp/srtp_channel.h"

namespace rtcpeer_test {

std::vector<uint8_t> MakeRtp(uint16_t seq, uint32_t ssrc, size_t payload, int csrc = 0,
                             bool extension = false);
// A receiver report with one block.
std::vector<uint8_t> MakeRtcp(uint32_t ssrc, uint8_t fill);
// A mix of both: sizes up to 1,200 bytes, CSRCs, header extensions, three SSRCs.
std::vector<std::pair<std::string, std::vector<uint8_t>>> MakeMediaPackets(int count);

// The channel protects every packet (sending key = sent_key) and the
// program must unprotect them with sent_key; the program protects the plain
// packets with received_key and the channel (receiving key = received_key)
// must unprotect them. Empty on success, else what went wrong.
std::string ExchangeWithReference(
    const std::vector<std::string>& program, rtcpeer::SrtpChannel* channel,
    const std::string& sent_key, const std::string& received_key,
    const std::vector<std::pair<std::string, std::vector<uint8_t>>>& packets);

std::string ToHex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> FromHex(const std::string& hex);

}  // namespace rtcpeer_test
