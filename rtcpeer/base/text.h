// Text the protocols carry: base64 (SRTP keys), random identifiers from an
// alphabet (ICE credentials) and case-insensitive comparison of tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtcpeer {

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

// Same length and the same bytes after tolower of each.
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

}  // namespace rtcpeer
