// The request chain of the address fetchers.
#include "network/ZVCHttpClient.h"

#include <netdb.h>

#include <algorithm>
#include <chrono>

#include "basic/ZVCSettings.h"
#include "basic/ZVCThread.h"
#include "basic/log/zvlog.h"
#include "basic/networks/ZVCNameLookup.h"
#include "basic/zvf_util.h"
#include "winhttp/winhttp.h"

namespace {

const char kSource[] = "..\\..\\..\\cpp\\network\\ZVCHttpClient";
#define HLOG(level, ...) zvf_log((level), kSource, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)

// The header lines the log may quote: the publish URL of "forward_stream"
// and any secret-named header read masked.
std::string LoggedHeader(const std::string& key, const std::string& value) {
    // A header whose name counts as secret is logged as "***" in full; any other value is logged
    // with the secrets inside URLs masked, so a publish URL stays readable without its keys.
    std::string shown = zvf_is_secret_name(key) ? "***" : zvf_mask_url_secrets(value);
    return key + ": " + shown;
}

// The chain's deadline: the setting when it holds a usable value.
int FetchDeadlineMs() {
    constexpr uint32_t kShortestMs = 100;
    constexpr uint32_t kLongestMs = 10 * 60 * 1000;
    uint32_t ms = zv_setting_dword("AddressFetchDeadlineMs", ZVCHttpClient::kFetchDeadlineMs);
    // The setting is kept only from 100 ms to ten minutes inclusive: 100 or 600000 are used as
    // given, while 50 or 700000 fall back to kFetchDeadlineMs (25000 ms). Because ms is unsigned,
    // nothing above the upper bound reaches the cast to int.
    return ms < kShortestMs || ms > kLongestMs ? ZVCHttpClient::kFetchDeadlineMs
                                               : static_cast<int>(ms);
}

}  // namespace

ZVCHttpClient::ZVCHttpClient() = default;

ZVCHttpClient::~ZVCHttpClient() {
    // Cancelling before joining makes a running chain end early, so the destructor does not wait
    // out every attempt. The members are cleared only after the join because the chain's thread
    // reads headers_, body_ and callback_.
    cancel();
    join();
    headers_.clear();
    callback_ = nullptr;
    body_.clear();
}

void ZVCHttpClient::addHeader(const std::string& key, const std::string& value) {
    headers_[key] = value;
}

void ZVCHttpClient::cancel() {
    // This lock pairs with the two in lookUp. Either lookUp sees quit_ before it registers its
    // lookup and gives up, or cancel finds the registered lookup and abandons it, so no lookup can
    // start unseen by a cancel.
    std::lock_guard<std::mutex> guard(lookupLock_);
    quit_ = true;
    if (lookup_)
        lookup_->abandon();
}

void ZVCHttpClient::join() {
    if (thread_)
        thread_->join();
}

void ZVCHttpClient::fetch(const std::string& url, const std::string& verb, Completion completion) {
    // After a cancel no chain starts again, and this completion is never called.
    if (quit_)
        return;
    // One chain at a time: a previous one is waited for before its thread goes.
    join();
    // The completion is replaced only after the join, so the previous chain can no longer be
    // calling it.
    callback_ = std::move(completion);
    thread_ =
        std::make_unique<ZVCThread>([this, url, verb] { requestLoop(url, verb); }, "cgi_fetcher");
    thread_->start();
}

void ZVCHttpClient::requestLoop(const std::string& url, const std::string& verb) {
    const int deadlineMs = FetchDeadlineMs();
    // A single deadline covers all attempts, and each attempt is given only what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // With the default 25000 ms, and attempts that each use up their 5000 ms time-out, the
        // fifth attempt still starts with about 5000 ms left. An attempt that overruns brings left
        // to zero, and the chain ends early.
        if (left <= 0) {
            HLOG(ZVLOG_ERROR, "fetch deadline of %d ms passed after %d attempts", deadlineMs,
                 attempt);
            break;
        }
        // On success doFetchInternal has already called the completion, so returning here keeps it
        // to one call.
        if (doFetchInternal(url, verb, static_cast<int>(left)))
            return;
        // A cancel ends the chain without a call unless this was the last attempt.
        if (quit_ && attempt + 1 < kAttempts)
            return;
    }
    // This is reached after the last failed attempt or a passed deadline, and the owner gets an
    // empty body.
    if (callback_)
        callback_(std::string(), quit_);
}

bool ZVCHttpClient::doFetchInternal(const std::string& url, const std::string& verb,
                                    int deadlineMs) {
    HLOG(ZVLOG_INFO, "%s: %s", verb.c_str(), zvf_mask_url_secrets(url).c_str());
    winhttp::UrlParts parts;
    if (!winhttp::CrackUrl(url, &parts)) {
        HLOG(ZVLOG_ERROR, "WinHttpCrackUrl error: %d", 87);
        return false;
    }
    // Checked before the lookup so that a cancel between attempts costs no name resolution.
    if (quit_)
        return false;
    winhttp::Request request;
    request.verb = verb;
    request.host = parts.host;
    // The port comes from the setting (default 443), not from the URL; the URL supplies only the
    // host and the path.
    request.port = (int)zv_setting_dword("AddressServicePort", 443);
    // The lookup waits at most kTimeoutMs and never longer than the chain has left; for example,
    // with 1200 ms left it gets 1200 ms.
    if (!lookUp(request.host, request.port, std::min(kTimeoutMs, deadlineMs), &request.addresses))
        return false;
    request.path = parts.path;
    request.body = body_;
    request.timeoutMs = kTimeoutMs;
    request.deadlineMs = deadlineMs;
    request.caFile = zv_setting_string("CAFile", "");
    for (const auto& [key, value] : headers_) {
        request.headers.emplace_back(key, value);
        HLOG(ZVLOG_INFO, "add header %s succ!", LoggedHeader(key, value).c_str());
    }
    winhttp::Response response;
    // The transfer is handed the quit flag itself, which is how a cancel reaches a request already
    // in progress.
    winhttp::Result result = winhttp::Perform(request, &quit_, &response);
    if (result != winhttp::Result::kOk) {
        HLOG(ZVLOG_ERROR, "WinHttpSendRequest error: %s, quit: %s", response.error.c_str(),
             quit_ ? "true" : "false");
        return false;
    }
    HLOG(ZVLOG_INFO, "http status code:%u", (unsigned)response.status);
    // Any status other than 200 counts as a failed attempt and leads to a retry.
    if (response.status != 200) {
        HLOG(ZVLOG_ERROR, "WinHttpReceiveResponse error status code: %u",
             (unsigned)response.status);
        return false;
    }
    if (callback_)
        callback_(response.body, quit_);
    return true;
}

bool ZVCHttpClient::lookUp(const std::string& host, int port, int timeoutMs,
                           std::vector<std::string>* addresses) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The lookup lives in this stack frame. lookup_ points at it only between the two locked
    // blocks, so cancel never touches it after this frame ends.
    ZVCNameLookup lookup(host, std::to_string(port), hints);
    {
        std::lock_guard<std::mutex> guard(lookupLock_);
        if (quit_)
            return false;
        lookup_ = &lookup;
    }
    // False when the time-out passes or when cancel abandoned the lookup; quit_ tells these two
    // apart in the log below.
    const bool answered = lookup.wait(timeoutMs);
    {
        std::lock_guard<std::mutex> guard(lookupLock_);
        lookup_ = nullptr;
    }
    if (!answered) {
        HLOG(ZVLOG_ERROR, "WinHttpSendRequest error: %s, quit: %s",
             quit_ ? "cancelled while resolving the host" : "resolving the host timed out",
             quit_ ? "true" : "false");
        return false;
    }
    const ZVSNameAnswer& answer = lookup.answer();
    for (const ZVSNameAnswer::Address& address : answer.addresses) {
        char text[NI_MAXHOST] = {};
        // Each address is turned into numeric text, and any that getnameinfo cannot render is
        // skipped.
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, text,
                        sizeof(text), nullptr, 0, NI_NUMERICHOST) == 0)
            addresses->push_back(text);
    }
    if (addresses->empty()) {
        // An answer that reports code 0 but yields no usable address is logged as EAI_NODATA, so
        // the log still names a reason.
        const int code = answer.code == 0 ? EAI_NODATA : answer.code;
        HLOG(ZVLOG_ERROR, "WinHttpSendRequest error: Couldn't resolve host name (%d: %s), quit: %s",
             code, gai_strerror(code), quit_ ? "true" : "false");
        return false;
    }
    return true;
}
