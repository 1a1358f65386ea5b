// ZVCHttpClient: one HTTPS request chain at a time on its own thread
// "cgi_fetcher", through our WinHTTP layer (platform/winhttp). Up to five
// attempts one right after the other; the first success ends the chain,
// and so does a cancel after a failed attempt. The completion gets the
// answer body (empty after five failures, or when the chain's deadline
// passed) and the quit flag. Cancelling is
// final: the flag is read by the transfer in progress, which then ends
// within a second, and a later fetch does nothing. The service's name is
// looked up through ZVCNameLookup before each attempt (at most kTimeoutMs,
// like a connect) and libcurl is handed the addresses: a cancel abandons a
// lookup that a silent name server holds at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZVCNameLookup;
class ZVCThread;

class ZVCHttpClient {
public:
    using Completion = std::function<void(const std::string& body, bool quit)>;
    static constexpr int kAttempts = 5;
    static constexpr int kTimeoutMs = 5000;
    // The whole chain, all attempts together, unless the setting
    // AddressFetchDeadlineMs gives another: as long as five attempts that
    // each met one time-out. A service that trickles its answer (every
    // phase alive, the answer never whole) is cut off here, and the owner
    // goes on with the empty answer instead of waiting for the service.
    static constexpr int kFetchDeadlineMs = kAttempts * kTimeoutMs;

    ZVCHttpClient();
    virtual ~ZVCHttpClient();
    ZVCHttpClient(const ZVCHttpClient&) = delete;
    ZVCHttpClient& operator=(const ZVCHttpClient&) = delete;

    void addHeader(const std::string& key, const std::string& value);
    void setBody(const std::string& body) { body_ = body; }
    // Starts the chain and returns at once (nothing when cancelled).
    void fetch(const std::string& url, const std::string& verb, Completion completion);
    // Sets the quit flag; the transfer in progress ends soon after, a
    // lookup of the service's name at once.
    void cancel();
    // Waits for the chain's thread.
    void join();
    bool quit() const { return quit_; }

private:
    void requestLoop(const std::string& url, const std::string& verb);
    bool doFetchInternal(const std::string& url, const std::string& verb, int deadlineMs);
    // The host's addresses as IP texts; false after a logged reason (no
    // answer within `timeoutMs`, none at all, or cancelled).
    bool lookUp(const std::string& host, int port, int timeoutMs,
                std::vector<std::string>* addresses);

    std::map<std::string, std::string> headers_;
    std::string body_;
    Completion callback_;
    std::unique_ptr<ZVCThread> thread_;
    std::atomic<bool> quit_{false};
    // The lookup under way on the chain's thread, which cancel() abandons.
    std::mutex lookupLock_;
    ZVCNameLookup* lookup_ = nullptr;
};
