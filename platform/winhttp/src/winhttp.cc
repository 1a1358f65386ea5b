// One HTTPS request over libcurl with WinHTTP's defaults where the fetchers
// rely on them: certificate and host checks on, no proxy from the
// environment, no headers of libcurl's own beyond Host and the agent.
#include "winhttp/winhttp.h"

#include <curl/curl.h>

#include <mutex>

namespace winhttp {
namespace {

// Where Debian keeps the system store as hashed files; libcurl reads it
// besides a CA file, so a private CA adds to the store instead of replacing it.
constexpr char kSystemCaPath[] = "/etc/ssl/certs";
// The bundle handed to libcurl as CAINFO when the request names no CA file; with a CA file the
// system store is reached only through kSystemCaPath.
constexpr char kSystemCaFile[] = "/etc/ssl/certs/ca-certificates.crt";

// Shared with OnData and OnProgress through libcurl's user pointers; tooLarge tells a size abort
// apart from other write failures.
struct Transfer {
    const std::atomic<bool>* cancel;
    std::string* body;
    bool tooLarge = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Checked before appending, so the body never grows past kMaxAnswerBytes; returning fewer
    // bytes than given makes libcurl fail the transfer.
    if (t->body->size() + n > kMaxAnswerBytes) {
        t->tooLarge = true;
        return 0;  // ends the transfer
    }
    t->body->append(data, n);
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; libcurl calls this
    // periodically even while no data flows, since CURLOPT_NOPROGRESS is set to 0.
    return t->cancel && t->cancel->load() ? 1 : 0;
}

bool HasLineBreak(const std::string& text) {
    // A CR or LF in a value could start a new header or request line, so every caller refuses such
    // text.
    return text.find_first_of("\r\n") != std::string::npos;
}

// A libcurl string list (header lines, resolve entries), freed when it goes.
class CurlList {
public:
    ~CurlList() { curl_slist_free_all(list_); }
    bool Add(const std::string& line) {
        curl_slist* next = curl_slist_append(list_, line.c_str());
        // On failure curl_slist_append returns NULL and leaves the old list; keeping list_ as it
        // was lets the destructor still free it.
        if (!next)
            return false;
        list_ = next;
        return true;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

}  // namespace

Result Perform(const Request& request, const std::atomic<bool>* cancel, Response* response) {
    static std::once_flag once;
    // libcurl's global setup, run once per process before any handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Cleared first, so a failed call leaves no answer from an earlier one.
    response->status = 0;
    response->body.clear();
    response->error.clear();
    if (request.host.empty() || request.port <= 0 || request.port > 65535 ||
        HasLineBreak(request.verb) || HasLineBreak(request.host) || HasLineBreak(request.path)) {
        response->error = "bad request";
        return Result::kBadRequest;
    }
    CurlList resolved;
    // An IPv6 text as the host is dialled as it is (and could not be named
    // in an entry of host:port:addresses).
    if (!request.addresses.empty() && request.host.find(':') == std::string::npos) {
        // One entry names every address: host h, port 443, addresses A and B:C give
        // "h:443:A,[B:C]".
        std::string entry = request.host + ":" + std::to_string(request.port) + ":";
        for (size_t i = 0; i < request.addresses.size(); ++i) {
            const std::string& address = request.addresses[i];
            // A comma would split one address into two.
            if (HasLineBreak(address) || address.find(',') != std::string::npos) {
                response->error = "bad address";
                return Result::kBadRequest;
            }
            const bool ipv6 = address.find(':') != std::string::npos;
            entry += (i ? "," : "") + (ipv6 ? "[" + address + "]" : address);
        }
        resolved.Add(entry);
    }
    CurlList headers;
    for (const auto& [name, value] : request.headers) {
        if (HasLineBreak(name) || HasLineBreak(value)) {
            response->error = "line break in a header";
            return Result::kBadRequest;
        }
        headers.Add(name + ": " + value);
    }
    // libcurl's own Accept and Expect are not sent (WinHTTP sends neither).
    headers.Add("Accept:");
    headers.Add("Expect:");
    // Checked before a handle exists, so a flag already set never opens a connection.
    if (cancel && cancel->load()) {
        response->error = "cancelled";
        return Result::kCancelled;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        response->error = "curl_easy_init failed";
        return Result::kNetwork;
    }
    bool ipv6 = request.host.find(':') != std::string::npos;
    // An IPv6 literal host needs brackets in the URL.
    std::string url = "https://" + (ipv6 ? "[" + request.host + "]" : request.host) + ":" +
                      std::to_string(request.port) + request.path;
    Transfer transfer{cancel, &response->body};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.verb.c_str());
    if (!request.body.empty()) {
        // libcurl reads the body from request.body's storage during the transfer.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)request.body.size());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (resolved.get())
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolved.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.userAgent.c_str());
    // An empty proxy keeps libcurl from taking one from the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for its time-outs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as its status for the caller to judge.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAPATH, kSystemCaPath);
    curl_easy_setopt(curl, CURLOPT_CAINFO,
                     request.caFile.empty() ? kSystemCaFile : request.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, (long)request.timeoutMs);
    // No byte for the whole wait ends a send or a receive, as a WinHTTP
    // send or receive time-out does.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Whole seconds, rounded up: 5000 ms gives 5, 1500 ms gives 2.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (long)((request.timeoutMs + 999) / 1000));
    if (request.deadlineMs > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, (long)request.deadlineMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    CURLcode code = curl_easy_perform(curl);
    // Read even after a failure; it stays 0 when no status line arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
    curl_easy_cleanup(curl);
    if (code == CURLE_OK)
        return Result::kOk;
    response->error = curl_easy_strerror(code);
    // Checked before the cancel code, since a size abort ends with a write error rather than
    // CURLE_ABORTED_BY_CALLBACK.
    if (transfer.tooLarge)
        return Result::kTooLarge;
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return Result::kCancelled;
    return Result::kNetwork;
}

bool CrackUrl(const std::string& url, UrlParts* parts) {
    size_t scheme = url.find("://");
    // A URL starting with "://" has no scheme and is refused; parts are cleared only after this.
    if (scheme == std::string::npos || scheme == 0)
        return false;
    *parts = UrlParts();
    parts->scheme = url.substr(0, scheme);
    size_t hostStart = scheme + 3;
    // The authority ends at the first '/' or '?'.
    size_t pathStart = url.find_first_of("/?", hostStart);
    std::string authority = url.substr(
        hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
    size_t colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        std::string port = authority.substr(colon + 1);
        authority.resize(colon);
        // A port of one to five digits, which std::stoi converts without overflow: "h:8443" gives
        // host "h" and port 8443; an empty or non-numeric port fails.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        parts->port = std::stoi(port);
    }
    if (authority.empty())
        return false;
    parts->host = authority;
    if (pathStart == std::string::npos) {
        parts->path = "/";
        return true;
    }
    size_t query = url.find('?', pathStart);
    parts->path =
        url.substr(pathStart, query == std::string::npos ? std::string::npos : query - pathStart);
    if (parts->path.empty())
        parts->path = "/";
    if (query != std::string::npos)
        parts->extra = url.substr(query);
    return true;
}

}  // namespace winhttp
