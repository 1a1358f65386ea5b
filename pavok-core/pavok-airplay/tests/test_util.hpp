// Small helpers shared by the receiver's tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Reads two characters at a time. An odd trailing character is dropped, and std::stoul throws on a
// pair it cannot parse, so "0a1" gives {0x0a}.
inline Bytes from_hex(const std::string &hex)
{
	Bytes out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(
			(uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
	return out;
}

// Writes lowercase digits, high nibble first, so byte 0xA5 becomes "a5" and n bytes give 2n
// characters.
inline std::string to_hex(const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

inline std::string to_hex(const Bytes &b)
{
	return to_hex(b.data(), b.size());
}

// Keeps only the low byte of each 64-bit draw.
inline Bytes random_bytes(std::mt19937_64 &rng, size_t n)
{
	Bytes b(n);
	for (auto &x : b)
		x = (uint8_t)rng();
	return b;
}
