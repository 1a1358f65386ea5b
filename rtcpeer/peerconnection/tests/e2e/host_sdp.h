// The test host's side of the SDP exchange. The library reads an answer in
// the media server's conventions: the remote address only from the first
// srflx candidate's raddr and rport, remote tracks only from
// "a=ssrc:N label:L" lines, encoding names as the server writes them. A
// standard WebRTC peer writes none of these, so the host (and only it) maps
// between the two, as a front end talking to such a peer would have to.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace rtcpeer_e2e {

// The library's offer as a peer gets it: our candidate line (a placeholder
// srflx candidate, 127.0.0.1:8000) is left out. The peer learns our address
// from our first binding request (a peer-reflexive candidate). Our
// "a=setup:passive" becomes "a=setup:actpass", the only role a standard
// answerer accepts in an offer; it answers "active", so the library stays
// the DTLS server it offered to be.
std::string OfferForPeer(const std::string& offer);

struct HostCandidate {
    std::string ip;
    uint16_t port = 0;
};

// The address of the first IPv4 host candidate of an SDP text (the
// library's socket is IPv4); port 0 when none.
HostCandidate FirstHostCandidate(const std::string& sdp);

// The first "a=ssrc:" of each media section, by media kind ("audio",
// "video"): the SSRCs a peer that draws its own announces it sends with.
std::map<std::string, uint32_t> AnnouncedSsrcs(const std::string& sdp);

// The text with the first hexadecimal digit of every "a=fingerprint:" value
// changed: a certificate digest that matches no certificate.
std::string WithChangedFingerprint(const std::string& sdp);

// The peer's answer as the library reads it:
// - its first host candidate "IP PORT" becomes
//   "a=candidate:1 1 udp 1 IP PORT typ srflx raddr IP rport PORT", with
//   `reach` in place of IP PORT when its port is set (a relay between us);
// - each media section gets "a=ssrc:S label:M" after its own ssrc lines, for
//   the SSRC the peer sends with (ssrcs: media kind "audio" or "video" to
//   SSRC) and the section's mid;
// - encoding names are written as the media server writes them ("opus").
// Empty when the answer has no host candidate or a section lacks its mid.
std::string AnswerForLibrary(const std::string& answer,
                             const std::map<std::string, uint32_t>& ssrcs,
                             const HostCandidate& reach = {});

}  // namespace rtcpeer_e2e
