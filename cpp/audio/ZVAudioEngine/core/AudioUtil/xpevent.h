// A small event over a mutex and a condition part (waiter count, critical
// section, counting semaphore, auto-reset event). Nothing in the SDK waits
// on one, so signalling only marks it signalled.
//
// Error rule: 0 on success; a null event logs "illegal argument!", sets
// errno to EINVAL (22) and returns it.
#pragma once

struct xpevent;

xpevent* xpevent_create();
int xpevent_signal(xpevent* event);
// The name is the one every caller knows.
int xpevent_destory(xpevent* event);

namespace ZVCloud {

// Owns one xpevent.
class XPEvent {
public:
    XPEvent() : event_(xpevent_create()) {}
    ~XPEvent() {
        if (event_ != nullptr)
            xpevent_destory(event_);
    }
    XPEvent(const XPEvent&) = delete;
    XPEvent& operator=(const XPEvent&) = delete;

    bool valid() const { return event_ != nullptr; }
    int Signal() { return xpevent_signal(event_); }

private:
    xpevent* event_;
};

}  // namespace ZVCloud
