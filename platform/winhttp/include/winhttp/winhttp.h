// Our HTTPS layer in place of WinHTTP, for the SDK's address fetchers: one
// request per call on the caller's thread, over libcurl. HTTP/1.1 to the
// given host and port, the verb, the path (no query), the given headers in
// the given order and no others but Host and the agent text, the body, a
// bounded wait for each phase, and the status code and whole answer back.
// Server certificates are always verified (chain and host name) against
// the system store plus an optional CA file; there is no switch that turns
// verification off. Each phase has its time-out and the whole request a
// deadline. Another thread cancels by setting the flag it passed:
// the transfer's progress callback reads it, so no handle is ever closed
// under a running call.
//
// Results: Perform returns a named result; kOk only when an answer with a
// status line came back (any status: the caller judges it).
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace winhttp {

enum class Result {
    kOk = 0,
    kBadRequest,  // empty host, a port out of range, a line break in a verb, header or address
    kCancelled,
    kNetwork,   // resolution, connection, TLS (verification included), time-out
    kTooLarge,  // an answer over kMaxAnswerBytes
};

// Answers longer than this fail: the address services answer a few hundred bytes.
constexpr size_t kMaxAnswerBytes = 1 << 20;

struct Request {
    std::string verb = "GET";
    std::string host;
    int port = 443;
    std::string path = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string userAgent = "User-Agent";
    // For name resolution with connect, for sending and for receiving each.
    int timeoutMs = 5000;
    // The whole request, from its start to the answer's last byte: a server
    // that keeps every phase alive with a byte now and then (an answer
    // trickled slowly) is cut off here. 0: no limit beyond the phases'.
    int deadlineMs = 20000;
    // Trusted besides the system store; empty for the store alone.
    std::string caFile;
    // The host's addresses (IPv4 or IPv6 texts) when the caller looked its
    // name up itself: libcurl dials them in turn and asks no resolver (the
    // host name still goes into SNI, Host and the certificate check).
    // Empty: libcurl resolves the host, and a cancel then waits for its
    // resolver to return.
    std::vector<std::string> addresses;
};

struct Response {
    long status = 0;
    std::string body;
    std::string error;  // why, when not kOk
};

Result Perform(const Request& request, const std::atomic<bool>* cancel, Response* response);

// Splits "scheme://host[:port]/path?extra" as WinHttpCrackUrl does: false
// without "://" or host. The path starts with '/' ("/" when absent); extra
// holds the '?' and what follows.
struct UrlParts {
    std::string scheme, host, path, extra;
    int port = 0;  // 0 when the URL names none
};
bool CrackUrl(const std::string& url, UrlParts* parts);

}  // namespace winhttp
