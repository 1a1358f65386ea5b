/*
 * Rewrites SDP line by line, converting between the library's conventions and a standard peer's.
 * Lines splits the text, drops CRs and blank lines, and Join ends every line with CRLF, so each
 * rewritten text comes out in that form. AnnouncedSsrcs and FirstHostCandidate read values out of
 * the peer's SDP, which AnswerForLibrary then writes into the answer it builds. OfferForPeer goes
 * the other way, and WithChangedFingerprint only spoils digests.
 */
#include "host_sdp.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace rtcpeer_e2e {

namespace {

// Both "\n" and "\r\n" endings give the same lines; blank lines are dropped.
std::vector<std::string> Lines(const std::string& sdp) {
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l + "\r\n";
    }
    return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// "a=candidate:F C udp P IP PORT typ host ..." -> IP, PORT.
bool ParseHostCandidate(const std::string& line, HostCandidate* out) {
    if (!StartsWith(line, "a=candidate:")) {
        return false;
    }
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string word;
    while (in >> word) {
        w.push_back(word);
    }
    // Word 4 is the IP, word 5 the port, and words 6 and 7 must be "typ host". The component and
    // transport are not checked.
    if (w.size() < 8 || w[6] != "typ" || w[7] != "host") {
        return false;
    }
    // A port that is not a number parses as 0 and is rejected, like one above 65535.
    unsigned long port = std::strtoul(w[5].c_str(), nullptr, 10);
    if (port == 0 || port > 65535) {
        return false;
    }
    // An address containing ':' is IPv6 and is rejected.
    if (w[4].find(':') != std::string::npos) {
        return false;
    }
    out->ip = w[4];
    out->port = static_cast<uint16_t>(port);
    return true;
}

// Encoding names of a standard peer against the media server's spelling.
const std::map<std::string, std::string> kServerEncodingNames = {{"OPUS", "opus"}};

// "a=rtpmap:111 OPUS/48000/2" becomes "a=rtpmap:111 opus/48000/2". Names match case-sensitively,
// so "opus" or an unknown name passes unchanged, as does a line with no space or no slash after
// it.
std::string ServerRtpmap(const std::string& line) {
    // a=rtpmap:PT NAME/RATE[/CH]
    size_t space = line.find(' ');
    size_t slash = line.find('/', space);
    if (space == std::string::npos || slash == std::string::npos) {
        return line;
    }
    auto it = kServerEncodingNames.find(line.substr(space + 1, slash - space - 1));
    if (it == kServerEncodingNames.end()) {
        return line;
    }
    return line.substr(0, space + 1) + it->second + line.substr(slash);
}

}  // namespace

// Every setup line, in every section, becomes actpass, and every candidate line is dropped.
std::string OfferForPeer(const std::string& offer) {
    std::vector<std::string> kept;
    for (const auto& line : Lines(offer)) {
        if (StartsWith(line, "a=setup:")) {
            kept.push_back("a=setup:actpass");
        } else if (!StartsWith(line, "a=candidate:")) {
            kept.push_back(line);
        }
    }
    return Join(kept);
}

std::map<std::string, uint32_t> AnnouncedSsrcs(const std::string& sdp) {
    std::map<std::string, uint32_t> ssrcs;
    std::string kind;
    for (const auto& line : Lines(sdp)) {
        if (StartsWith(line, "m=")) {
            // The kind is the text between "m=" and the first space: "m=video 9 UDP/TLS/RTP/SAVPF
            // 96" gives "video".
            kind = line.substr(2, line.find(' ') - 2);
        } else if (StartsWith(line, "a=ssrc:") && !kind.empty() && ssrcs.count(kind) == 0) {
            // Only the first ssrc line per kind is kept, even across several sections of that
            // kind. Lines before any m= line are ignored. "a=ssrc:1234 cname:x" gives 1234.
            ssrcs[kind] = static_cast<uint32_t>(std::strtoul(line.c_str() + 7, nullptr, 10));
        }
    }
    return ssrcs;
}

std::string WithChangedFingerprint(const std::string& sdp) {
    std::vector<std::string> lines = Lines(sdp);
    for (auto& line : lines) {
        if (!StartsWith(line, "a=fingerprint:")) {
            continue;
        }
        const size_t at = line.find(' ');
        if (at != std::string::npos && at + 1 < line.size()) {
            char& digit = line[at + 1];
            // The first character after the space always changes ('0' becomes '1', anything else
            // '0'): "sha-256 AB:…" becomes "sha-256 0B:…".
            digit = digit == '0' ? '1' : '0';
        }
    }
    return Join(lines);
}

HostCandidate FirstHostCandidate(const std::string& sdp) {
    HostCandidate c;
    for (const auto& line : Lines(sdp)) {
        // ParseHostCandidate writes c only when it succeeds; the first IPv4 host candidate in text
        // order wins.
        if (ParseHostCandidate(line, &c)) {
            return c;
        }
    }
    return {};
}

std::string AnswerForLibrary(const std::string& answer,
                             const std::map<std::string, uint32_t>& ssrcs,
                             const HostCandidate& reach) {
    std::vector<std::string> lines = Lines(answer);
    std::vector<std::string> out;
    bool candidate_done = false;

    // Sections: [start, end) line ranges; the session part comes first.
    size_t i = 0;
    // Session-level lines are copied as they are; candidates and rtpmaps there are not rewritten.
    while (i < lines.size() && !StartsWith(lines[i], "m=")) {
        out.push_back(lines[i++]);
    }
    while (i < lines.size()) {
        size_t end = i + 1;
        while (end < lines.size() && !StartsWith(lines[end], "m=")) {
            ++end;
        }
        const std::string kind = lines[i].substr(2, lines[i].find(' ') - 2);
        std::string mid;
        size_t last_ssrc = std::string::npos;
        std::vector<std::string> section;
        for (size_t k = i; k < end; ++k) {
            const std::string& line = lines[k];
            HostCandidate c;
            if (!candidate_done && ParseHostCandidate(line, &c)) {
                if (reach.port != 0) {
                    c = reach;
                }
                const std::string at = c.ip + " " + std::to_string(c.port);
                section.push_back("a=candidate:1 1 udp 1 " + at + " typ srflx raddr " + c.ip +
                                  " rport " + std::to_string(c.port));
                candidate_done = true;
                continue;
            }
            if (StartsWith(line, "a=mid:")) {
                mid = line.substr(6);
            }
            if (StartsWith(line, "a=ssrc:")) {
                // This index is within the rewritten section, after any candidate line was
                // replaced.
                last_ssrc = section.size();
            }
            section.push_back(StartsWith(line, "a=rtpmap:") ? ServerRtpmap(line) : line);
        }
        auto ssrc = ssrcs.find(kind);
        if (ssrc != ssrcs.end()) {
            // Only sections whose kind has an SSRC get a label, and those need a mid, or the whole
            // result is empty.
            if (mid.empty()) {
                return {};
            }
            const std::string label = "a=ssrc:" + std::to_string(ssrc->second) + " label:" + mid;
            // With ssrc lines at section indices 4 and 5, the label goes at 6; with none, it goes
            // at the end of the section.
            size_t at = last_ssrc == std::string::npos ? section.size() : last_ssrc + 1;
            section.insert(section.begin() + static_cast<long>(at), label);
        }
        out.insert(out.end(), section.begin(), section.end());
        i = end;
    }
    // Empty when no section held a host candidate.
    return candidate_done ? Join(out) : std::string();
}

}  // namespace rtcpeer_e2e
