/*
 * Shared text helpers for SDP handling: a keyword table and a candidate-type name table indexed by
 * enum values, a delimiter splitter, a random alphanumeric generator, and three readers of decimal
 * numbers. SdpReadU32 and SdpReadI32 both go through ReadMagnitude, which skips blanks, takes a
 * sign and accumulates digits while capping the value one above a caller-given limit. Each reader
 * then maps that capped magnitude into its own type. SdpParseStrictU32 is separate and accepts
 * only a bare run of digits.
 */
#include "sdp/sdp_util.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace rtcpeer {

// Indexed by SdpKeyword, so the order of these strings must follow the enum exactly.
const char* const kSdpKeywords[kSdpKeywordCount] = {
    "rtcpeer",  "a=candidate:", "a=crypto:",  "a=group:",   "m=video",     "m=audio",
    "a=mid",    "a=sendrecv",   "a=recvonly", "a=sendonly", "a=ice-ufrag", "a=ice-pwd",
    "a=rid",    "SAVPF",        "AVPF",       "a=rtpmap:",  "a=rtcp-mux",  "a=fingerprint",
    "a=setup:", "a=extmap:",    "a=rtcp-fb:", "a=fmtp:",    "a=ssrc:",     "b=AS:",
    "o=",       "IP4",          "IP6",
};

// Indexed by candidate type; the writer clamps the type before using it as an index.
const char* const kCandidateTypeNames[4] = {"host", "srflx", "prflx", "relay"};

std::vector<std::string> Split(const std::string& text, const std::string& delimiters,
                               uint32_t max_splits) {
    std::vector<std::string> fields;
    size_t pos = 0;
    uint32_t cuts = 0;
    // Each pass cuts one field. Example: Split("a  b", " ", 0) gives "a", "", "b", while Split("a
    // b c", " ", 1) gives "a", "b c".
    while (max_splits == 0 || cuts < max_splits) {
        // Empty text or an empty delimiter set gives no cuts; empty text then also gives no fields
        // at all.
        if (pos >= text.size() || delimiters.empty()) {
            break;
        }
        size_t found = text.find_first_of(delimiters, pos);
        if (found == std::string::npos) {
            break;
        }
        fields.push_back(text.substr(pos, found - pos));
        pos = found + 1;
        ++cuts;
    }
    // When the text ends on a delimiter, pos equals the size, so no empty last field is added;
    // "a," gives only "a".
    if (pos < text.size()) {
        fields.push_back(text.substr(pos));
    }
    return fields;
}

std::string RandomAlnumString(int32_t length) {
    static const char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int32_t i = 0; i < length; ++i) {
        // 62 is the number of characters in kAlnum, not counting its terminating NUL.
        out.push_back(kAlnum[std::rand() % 62]);
    }
    return out;
}

namespace {

// Leading blanks, an optional sign, then digits; the magnitude saturates at
// limit. Returns false when no digit follows.
bool ReadMagnitude(const std::string& field, uint64_t limit, bool* negative, uint64_t* magnitude) {
    size_t i = 0;
    while (i < field.size() && std::isspace(static_cast<unsigned char>(field[i]))) {
        ++i;
    }
    *negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        *negative = field[i] == '-';
        ++i;
    }
    if (i >= field.size() || !std::isdigit(static_cast<unsigned char>(field[i]))) {
        return false;
    }
    uint64_t value = 0;
    for (; i < field.size() && std::isdigit(static_cast<unsigned char>(field[i])); ++i) {
        value = value * 10 + static_cast<uint64_t>(field[i] - '0');
        // Capping at limit + 1 keeps the value from wrapping on long digit runs, and still lets
        // callers tell "at the limit" from "beyond it".
        if (value > limit) {
            value = limit + 1;  // saturated; keeps reading the digits
        }
    }
    *magnitude = value;
    return true;
}

}  // namespace

uint32_t SdpReadU32(const std::string& field) {
    bool negative = false;
    uint64_t magnitude = 0;
    if (!ReadMagnitude(field, UINT32_MAX, &negative, &magnitude)) {
        return 0;
    }
    // A magnitude past the limit gives UINT32_MAX for either sign, so "-5000000000" yields
    // UINT32_MAX.
    if (magnitude > UINT32_MAX) {
        return UINT32_MAX;
    }
    uint32_t value = static_cast<uint32_t>(magnitude);
    // A negative value in range wraps modulo 2^32, as strtoul does: "-1" gives 4294967295.
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

int32_t SdpReadI32(const std::string& field) {
    bool negative = false;
    uint64_t magnitude = 0;
    // The limit is INT32_MAX + 1 so that "-2147483648" can be represented exactly.
    if (!ReadMagnitude(field, static_cast<uint64_t>(INT32_MAX) + 1, &negative, &magnitude)) {
        return 0;
    }
    if (negative) {
        // A magnitude of INT32_MAX + 1 or more gives INT32_MIN; smaller magnitudes are negated
        // without overflow.
        return magnitude > static_cast<uint64_t>(INT32_MAX) ? INT32_MIN
                                                            : -static_cast<int32_t>(magnitude);
    }
    return magnitude > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX
                                                        : static_cast<int32_t>(magnitude);
}

bool SdpParseStrictU32(const std::string& text, uint32_t* value) {
    // Ten characters is the most that UINT32_MAX needs, so "00000000001" (eleven characters) is
    // rejected even though its value fits.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can reach 9999999999, which uint64_t holds, so this check alone separates
    // "4294967295" (accepted) from "4294967296" (rejected); on failure *value is not written.
    if (v > UINT32_MAX) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace rtcpeer
