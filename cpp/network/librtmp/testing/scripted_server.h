// What a server says, as bytes for a ScriptedStreamClient: messages in
// chunks, AMF values, the handshake and the replies to connecting. For the
// RTMP library's table tests and the receive thread's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "network/librtmp/amf.h"

inline std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back((char)v);
    return out;
}

inline std::string Be(uint32_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back((char)(value >> (8 * i)));
    return out;
}

// One message as a server writes it: a format-0 header, then format-3
// continuation chunks of `chunkSize`.
inline std::string Message(int channel, int type, uint32_t stamp, const std::string& body,
                           int chunkSize = 128, uint32_t streamId = 0) {
    std::string out;
    out.push_back((char)channel);
    out += Be(stamp >= 0xFFFFFF ? 0xFFFFFF : stamp, 3);
    out += Be((uint32_t)body.size(), 3);
    out.push_back((char)type);
    for (int i = 0; i < 4; ++i)
        out.push_back((char)(streamId >> (8 * i)));
    if (stamp >= 0xFFFFFF)
        out += Be(stamp, 4);
    for (size_t at = 0; at < body.size(); at += chunkSize) {
        if (at)
            out.push_back((char)(0xC0 | channel));
        out += body.substr(at, chunkSize);
    }
    return out;
}

inline std::string AmfString(const std::string& text) {
    char buf[512];
    char* end = AMF_EncodeString(buf, buf + sizeof(buf), RTMPStr{text.data(), (int)text.size()});
    return std::string(buf, end);
}

inline std::string AmfNumber(double value) {
    char buf[16];
    char* end = AMF_EncodeNumber(buf, buf + sizeof(buf), value);
    return std::string(buf, end);
}

inline std::string AmfObject(const std::vector<std::pair<std::string, std::string>>& named) {
    std::string out = Bytes({0x03});
    for (const auto& [name, value] : named)
        out += Be((uint32_t)name.size(), 2) + name + AmfString(value);
    return out + Bytes({0, 0, 9});
}

inline std::string ServerHandshake(uint8_t version = 3) {
    return std::string(1, (char)version) + std::string(1536, 's') + std::string(1536, 'e');
}

inline std::string Result(double txn, const std::string& extra) {
    return Message(3, 20, 0, AmfString("_result") + AmfNumber(txn) + Bytes({0x05}) + extra);
}

inline std::string Status(const std::string& code) {
    return Message(5, 20, 0,
                   AmfString("onStatus") + AmfNumber(0) + Bytes({0x05}) +
                       AmfObject({{"level", "status"}, {"code", code}}));
}

// Everything a server says from the handshake until a play has started
// (stream 1), for a client that then reads media.
inline std::string PlayStarted() {
    return ServerHandshake() + Result(1, "") + Result(2, AmfNumber(1)) +
           Status("NetStream.Play.Start");
}
