// Small helpers every part of the library uses: the library clock, time text,
// base64, random identifiers, CRC-32, case-insensitive comparison, wrap-aware
// distances and socket-address helpers.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtcpeer {

// Wall-clock milliseconds since 1970-01-01 UTC. Not monotonic: it follows
// changes of the system clock, and every timer of the library uses it.
int64_t GetTimeMs();

// Local date and time of ms / 1000 as "%Y-%m-%d %H:%M:%S".
std::string FormatTimeString(int64_t ms);

// Standard base64 with "=" padding, a line feed after every 64 characters and
// one at the end; an empty input gives an empty text.
std::string Base64Encode(const uint8_t* data, size_t length);
// Decodes base64 text, line breaks allowed. Nothing for text that is not
// base64.
std::optional<std::vector<uint8_t>> Base64Decode(const char* text, size_t length);

// length characters, each alphabet[random byte % alphabet_size], the bytes
// drawn from the TLS library's generator. Empty when the alphabet is empty or
// the generator fails.
std::string RandomString(size_t length, const char* alphabet, size_t alphabet_size);
std::string RandomHexString(size_t length);
// 30 characters of the 64-character base64 alphabet.
std::string RandomBase64String();

// CRC-32 as zlib and Ethernet compute it.
uint32_t Crc32(const uint8_t* data, size_t length);

// Same length and the same bytes after tolower of each.
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

// a - b when a is greater; (a - b - 1) modulo the type's range when a is
// smaller; 0 when equal.
uint16_t GetSeqDistance(uint16_t a, uint16_t b);
uint32_t GetU32Distance(uint32_t a, uint32_t b);
uint64_t GetU64Distance(uint64_t a, uint64_t b);

// The port in host byte order of an IPv4 or IPv6 address, 0 otherwise.
uint16_t GetSockAddrPort(const sockaddr* addr);
// The address as text; 0, or -1 when a pointer is null, the buffer is smaller
// than 40 bytes or cannot hold the text, or the family is neither AF_INET nor
// AF_INET6.
int SockAddrToString(const sockaddr* addr, char* buffer, size_t size);
// Fills *out from an address text and a port kept as given (network byte
// order). 0, or -1 for an unknown family or a text that is not an address of
// that family.
int FillSockAddr(const char* ip, uint16_t port_network_order, int family, sockaddr_storage* out);

}  // namespace rtcpeer
