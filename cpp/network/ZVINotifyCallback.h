// What hears a publishing or playing transport: the push and play sessions
// implement it. Slot order: destructor, onNotifyEvent, onUploadReady.
#pragma once

#include <map>
#include <string>

// Parameter names the transport puts into an event's map.
constexpr char ZV_EVT_MSG[] = "EVT_MSG";
constexpr char ZV_EVT_TIME[] = "EVT_TIME";

class ZVINotifyCallback {
public:
    virtual ~ZVINotifyCallback() = default;
    // One event with its parameters ("EVT_MSG" text, "EVT_TIME" tick).
    virtual void onNotifyEvent(int eventId, const std::map<std::string, std::string>& params) = 0;
    // True each time a send thread was started; the capture side encodes
    // pictures only after it.
    virtual void onUploadReady(bool ready) = 0;
};
