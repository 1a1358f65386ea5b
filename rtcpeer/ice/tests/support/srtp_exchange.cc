/*
 * Builds repeatable RTP and RTCP packets and checks an SrtpChannel against an outside SRTP program
 * in both directions, through files. ExchangeWithReference first protects every packet with the
 * channel and writes plain and protected hex to an input file, with both keys in a key file; then
 * it runs the program and unprotects the program's own protected output with the channel,
 * comparing each result with the plain packet. Every channel call goes through Apply, which gives
 * the packet room to grow and trims it to the length the channel reports.
 */
#include "srtp_exchange.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "peer_output.h"

namespace rtcpeer_test {

namespace {

// Bytes added past the packet before each channel call; a protect call must not grow a packet by
// more than this.
constexpr int kRoom = 64;  // tag and SRTCP index

using Operation = int (rtcpeer::SrtpChannel::*)(uint8_t*, int32_t*);

// The channel works in place, with the length passed in and out; the vector is then cut to the new
// length, and a negative length leaves it empty. Example: a 100-byte packet gets a 164-byte
// buffer, and a result length of 110 leaves 110 bytes.
int Apply(rtcpeer::SrtpChannel* channel, Operation op, std::vector<uint8_t>* packet) {
    int32_t length = static_cast<int32_t>(packet->size());
    packet->resize(packet->size() + kRoom);
    int result = (channel->*op)(packet->data(), &length);
    packet->resize(static_cast<size_t>(length < 0 ? 0 : length));
    return result;
}

void PushU32(std::vector<uint8_t>* p, uint32_t v) {
    // Big-endian: most significant byte first.
    for (int s = 24; s >= 0; s -= 8) {
        p->push_back(static_cast<uint8_t>(v >> s));
    }
}

}  // namespace

std::vector<uint8_t> MakeRtp(uint16_t seq, uint32_t ssrc, size_t payload, int csrc,
                             bool extension) {
    // First byte: version 2, the extension bit when asked, and csrc in the low four bits, so csrc
    // must lie within 0..15; payload type 111.
    std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | csrc), 111,
                              static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    // The timestamp moves 960 per sequence number from a fixed base: seq 1001 gives 0x01020304 +
    // 960960.
    PushU32(&p, 0x01020304u + seq * 960u);
    PushU32(&p, ssrc);
    for (int i = 0; i < csrc; ++i) {
        PushU32(&p, 0xC0000000u + static_cast<uint32_t>(i));
    }
    if (extension) {
        p.insert(p.end(), {0xBE, 0xDE, 0x00, 0x01, 0x10, 0x7F, 0x00, 0x00});
    }
    // The payload bytes depend on seq, so two packets of equal size still differ.
    for (size_t i = 0; i < payload; ++i) {
        p.push_back(static_cast<uint8_t>(i * 7 + seq));
    }
    return p;
}

std::vector<uint8_t> MakeRtcp(uint32_t ssrc, uint8_t fill) {
    // Length field 7 means (7+1)*4 = 32 bytes: the 4-byte header, the SSRC and the 24 bytes the
    // loop fills.
    std::vector<uint8_t> p = {0x81, 201, 0x00, 0x07};
    PushU32(&p, ssrc);
    for (int i = 0; i < 24; ++i) {
        p.push_back(static_cast<uint8_t>(fill + i));
    }
    return p;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> MakeMediaPackets(int count) {
    // Fixed seed 5, so equal counts always give equal packets. Each RTP packet has seq 1000+i, one
    // of three SSRCs, 0 to 3 CSRCs, and an extension on every fifth; an RTCP packet follows every
    // fourth RTP packet, starting with the first. Example: count 8 gives 10 packets, with RTCP
    // after i 0 and 4.
    std::mt19937 random(5);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> packets;
    for (int i = 0; i < count; ++i) {
        size_t payload = random() % 1200;
        packets.emplace_back(
            "rtp", MakeRtp(static_cast<uint16_t>(1000 + i),
                           0xCAFE0000u + static_cast<uint32_t>(i % 3), payload, i % 4, i % 5 == 0));
        if (i % 4 == 0) {
            packets.emplace_back("rtcp", MakeRtcp(0xCAFE0000u, static_cast<uint8_t>(i)));
        }
    }
    return packets;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

// Reads digit pairs with no separators; a trailing odd digit is dropped, and a pair starting with
// a non-hex character makes std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        v.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return v;
}

std::string ExchangeWithReference(
    const std::vector<std::string>& program, rtcpeer::SrtpChannel* channel,
    const std::string& sent_key, const std::string& received_key,
    const std::vector<std::pair<std::string, std::vector<uint8_t>>>& packets) {
    std::ostringstream in;
    for (const auto& [kind, plain] : packets) {
        // The plain packet is kept for the input line and only its copy is protected; the first
        // protect failure returns before any file is written.
        auto packet = plain;
        Operation op =
            kind == "rtp" ? &rtcpeer::SrtpChannel::ProtectRtp : &rtcpeer::SrtpChannel::ProtectRtcp;
        if (int result = Apply(channel, op, &packet); result != 0) {
            return "protect " + kind + " gave " + std::to_string(result);
        }
        in << kind << " " << ToHex(plain) << " " << ToHex(packet) << "\n";
    }
    // Each key ends in exactly one newline, so the two keys take a line each; an empty key adds no
    // line.
    auto line = [](const std::string& key) {
        return key.empty() || key.back() == '\n' ? key : key + "\n";
    };
    const std::string key_file = peers::ScratchDir().File("srtp-keys");
    const std::string in_file = peers::ScratchDir().File("srtp-in");
    if (!peers::WriteText(key_file, line(sent_key) + line(received_key)) ||
        !peers::WriteText(in_file, in.str())) {
        return "cannot write the reference's input";
    }
    std::string out_file = in_file + ".out";
    std::vector<std::string> argv = program;
    argv.insert(argv.end(), {key_file, in_file, out_file});
    peers::Process reference;
    std::string failure;
    // The program must exit with status 0 within 90 s and print "ok" followed by the packet count;
    // otherwise its collected output becomes the failure.
    if (!reference.Start(argv, PeerIo())) {
        failure = "cannot start " + program[0];
    } else if (reference.Wait(std::chrono::milliseconds(90000)) != 0 ||
               reference.output().find("ok " + std::to_string(packets.size())) ==
                   std::string::npos) {
        failure = "reference: " + reference.output();
    }
    size_t count = 0;
    std::ifstream out(out_file);
    std::string kind, plain_hex, protected_hex;
    // Each line gives the kind, the plain hex and the program's protected hex; the channel
    // unprotects them in file order, and reading stops at the first failure.
    while (failure.empty() && out >> kind >> plain_hex >> protected_hex) {
        auto packet = FromHex(protected_hex);
        Operation op = kind == "rtp" ? &rtcpeer::SrtpChannel::UnprotectRtp
                                     : &rtcpeer::SrtpChannel::UnprotectRtcp;
        if (int result = Apply(channel, op, &packet); result != 0) {
            failure = "unprotect " + kind + " #" + std::to_string(count) + " gave " +
                      std::to_string(result);
        } else if (ToHex(packet) != plain_hex) {
            failure = "unprotected " + kind + " #" + std::to_string(count) + " differs";
        }
        ++count;
    }
    // An output file with fewer lines than packets fails even when every line read matched.
    if (failure.empty() && count != packets.size()) {
        failure = "reference protected " + std::to_string(count) + " packets";
    }
    // The three files are removed whether or not the exchange passed.
    for (const auto& f : {key_file, in_file, out_file}) {
        std::remove(f.c_str());
    }
    return failure;
}

}  // namespace rtcpeer_test
