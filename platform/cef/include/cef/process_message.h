// Browsers, frames and the messages a render process sends to the browser
// process.
#pragma once

#include "cef/base.h"
#include "cef/values.h"

enum cef_process_id_t {
    PID_BROWSER = 0,
    PID_RENDERER,
};
typedef cef_process_id_t CefProcessId;

class CefProcessMessage : public CefBaseRefCounted {
public:
    static CefRefPtr<CefProcessMessage> Create(const CefString& name);

    virtual bool IsValid() = 0;
    virtual CefString GetName() = 0;
    virtual CefRefPtr<CefListValue> GetArgumentList() = 0;
};

class CefFrame : public CefBaseRefCounted {
public:
    virtual int64 GetIdentifier() = 0;
    virtual bool IsMain() = 0;
};

class CefBrowser : public CefBaseRefCounted {
public:
    virtual int GetIdentifier() = 0;
    virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
    // Sends the message to the given process; only PID_BROWSER is served.
    virtual bool SendProcessMessage(CefProcessId target, CefRefPtr<CefProcessMessage> message) = 0;
};
