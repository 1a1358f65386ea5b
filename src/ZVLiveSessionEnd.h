// How a play or push session ends: when the last of its handles goes, not
// when its memory does, so that no call into the host comes after that.
#pragma once

#include "basic/log/zvlog.h"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

// The session of a first handle. Copies of that handle share what this
// returns; when the last goes, session->close() runs before this reference
// to the session drops, whichever of its threads still holds it a moment.
template <typename Session>
std::shared_ptr<Session> zvNewSessionForHandles() {
    struct Handles {
        std::shared_ptr<Session> session = std::make_shared<Session>();
        ~Handles() { session->close(); }
    };
    auto handles = std::make_shared<Handles>();
    return std::shared_ptr<Session>(handles, handles->session.get());
}

// Shuts the host's door (waiting for the calls of other threads, as the
// door's rules say) and runs `release`, which stops the session's
// components and joins their threads. When this thread is inside a host
// call, of this session or another, one of those threads may be this one,
// or be waiting on it (a callback of that session letting go of this
// thread's session at the same moment): the release then goes on on a
// thread of its own, `threadName`, which waits for this session's calls to
// return; `release` holds the session alive meanwhile.
template <typename HostGate, typename Release>
void zvEndSession(HostGate& host, const char* threadName, Release release) {
    host.shut();
    if (!HostGate::insideAnyCall()) {
        release();
        return;
    }
    try {
        std::thread ending(std::move(release));
        pthread_setname_np(ending.native_handle(), threadName);
        ending.detach();
    } catch (const std::system_error& error) {
        // The release then falls to the session's destructor, wherever its
        // last reference goes.
        ZVLOG(ZVLOG_ERROR, "no thread to end the session: %s", error.what());
    }
}
