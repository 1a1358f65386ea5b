/*
 * Turns an event number into the parameter map the notify listener receives: the table's message,
 * or an "UNKNOWN event" text for numbers not in it, plus the start parameter where the table has
 * one and the system tick as the time.
 */
#include "videoencoder/ZVIVideoEncoder.h"

#include <map>

#include "basic/zvf_util.h"

namespace {

// Event texts, GBK-encoded, and the "EVT_PARAM1" of the start events.
struct EventText {
    int event;
    const char* message;
    const char* param1;
};
const EventText kEventTexts[] = {
    {ZV_VENC_EVT_HW_STARTED, "\xc6\xf4\xb6\xaf\xd3\xb2\xb1\xe0", "1"},  // hardware started
    {ZV_VENC_EVT_SW_STARTED, "\xc6\xf4\xb6\xaf\xc8\xed\xb1\xe0", "2"},  // software started
    {ZV_VENC_EVT_HW_START_FAILED, "\xd3\xb2\xb1\xe0\xc6\xf4\xb6\xaf\xca\xa7\xb0\xdc", nullptr},
    {ZV_VENC_EVT_SW_START_FAILED, "\xc8\xed\xb1\xe0\xc6\xf4\xb6\xaf\xca\xa7\xb0\xdc", nullptr},
    {ZV_VENC_EVT_ENCODE_FAILED, "\xb1\xe0\xc2\xeb\xca\xa7\xb0\xdc", nullptr},  // encoding failed
};

}  // namespace

void ZVIVideoEncoder::notifyEvent(int event) {
    // Read once, so the null check and the call use the same pointer.
    ZVINotifyCallback* listener = notify_listener_;
    if (!listener)
        return;
    std::map<std::string, std::string> params;
    // Set first so an event missing from the table still carries a message; a table match
    // overwrites it.
    params["EVT_MSG"] = "UNKNOWN event " + std::to_string(event);
    for (const EventText& text : kEventTexts) {
        if (text.event != event)
            continue;
        params["EVT_MSG"] = text.message;
        if (text.param1)
            params["EVT_PARAM1"] = text.param1;
    }
    params["EVT_TIME"] = std::to_string(zvf_getsystemtick());
    listener->onNotifyEvent(event, params);
}
