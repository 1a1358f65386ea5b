// Name resolution that a stop can walk away from. getaddrinfo cannot be
// interrupted: a name server that never answers holds it for the resolver's
// whole time-out and attempts (10 s with "options timeout:5 attempts:2").
// So a lookup runs on a helper thread of a small process-wide pool, and
// the thread that asked waits for the answer, for abandon() from any other
// thread (a stop), or for its own time limit, whichever comes first.
//
// An abandoned lookup runs on to its end on its helper, which then drops
// the answer: nothing of the asker is touched after abandon() returned.
// Asks for the same name, service and hints while one of them is under way
// share it instead of starting another; an ask that joins a lookup whose
// askers all left gets its answer too. It joins a running one at once,
// even while kMaxLiveLookups live lookups run: that lookup then runs for
// someone beyond the bound below. It asks the name server nothing more,
// and a place in line would only keep the ask waiting for an answer that
// is already on its way.
//
// Two bounds. At most kMaxLiveLookups lookups that someone still waits for
// run at once, but for those rejoined so; more wait in line (behind the
// rejoined ones too, until the live ones are fewer than the bound), and a
// waiting ask that is abandoned leaves the line (a lookup nobody waits for
// any more is never started). A running lookup whose askers all left no
// longer counts against that bound, so an ask never waits in line behind
// lookups nobody waits for while a helper can still be had. And at most
// kMaxHelpers helper threads exist, whatever the name server does: a
// helper is counted, under the pool's lock, before its thread starts and
// until it has nothing left to do but return, and none is started while
// kMaxHelpers are counted (an idle one takes the next job first). So the
// lookups abandoned while running take at most kMaxHelpers threads; an ask
// waits behind them only when more than kMaxHelpers - kMaxLiveLookups were
// abandoned within one resolver time-out, and then only until the first
// of them ends. A helper ends after kHelperIdleMs without work. An IP
// text is answered on the asking thread at once, without a helper.
//
// A helper resolves in the network and mount namespaces of the thread that
// started it, which a process that keeps to one namespace never notices.
// glibc bounds a query over UDP by the options' time-out but not a read
// over TCP ("use-vc", or an answer too long for UDP): a server that takes
// the connection and never answers holds its helper until it closes. A
// stop still returns at once; such helpers count against kMaxHelpers, and
// asks wait in line while all of them are held so: an asker that must not
// wait for that gives its wait a time limit.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct ZVSNameAnswer {
    // getaddrinfo's result: 0 or an EAI_ code.
    int code = EAI_AGAIN;
    // errno on the helper when `code` is EAI_SYSTEM, else 0.
    int systemError = 0;
    // The IPv4 and IPv6 addresses in the resolver's order, at most
    // kMaxAddresses of them (a name with addresses of other families only
    // has none here, with code 0).
    struct Address {
        sockaddr_storage storage;
        socklen_t length;
    };
    std::vector<Address> addresses;

    static constexpr size_t kMaxAddresses = 32;
};

class ZVCNameLookup {
public:
    // Lookups that someone waits for running at once, process-wide; more
    // wait in line. A running lookup that its askers left and a new ask
    // rejoined runs beyond it.
    static constexpr int kMaxLiveLookups = 8;
    // Helper threads at most, process-wide: the live lookups and the
    // abandoned ones that still run.
    static constexpr int kMaxHelpers = 32;
    static constexpr int kHelperIdleMs = 5000;
    // The helpers' thread name.
    static constexpr const char* kThreadName = "name_resolver";

    // Starts the lookup of `host` and `service` with `hints`' family,
    // socket type, protocol and flags.
    ZVCNameLookup(const std::string& host, const std::string& service, const addrinfo& hints);
    // Abandons the lookup unless it was answered.
    ~ZVCNameLookup();
    ZVCNameLookup(const ZVCNameLookup&) = delete;
    ZVCNameLookup& operator=(const ZVCNameLookup&) = delete;

    // True once answered; false when abandoned, or when `timeoutMs` (none
    // when 0 or less) passed first, which abandons it.
    bool wait(int timeoutMs = 0);
    // From any thread: a wait under way returns false at once, a later one
    // too, and the answer is dropped when it comes.
    void abandon();
    // Valid after wait() returned true.
    const ZVSNameAnswer& answer() const;

    // Lookups of the pool running or waiting in line (what abandoned ones
    // still hold), and its helper threads; for tests.
    static int PendingForTesting();
    static int HelpersForTesting();

    struct Ask;

private:
    std::shared_ptr<Ask> ask_;
};
