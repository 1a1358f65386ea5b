// Handler of the window functions a page calls to ask the client for a login
// or an authorisation.
#pragma once

#include <cef/v8.h>

class ClientAppExtensionHandler : public CefV8Handler {
public:
    static const char* const kFunctions[4];

    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
                 const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                 CefString& exception) override;

private:
    IMPLEMENT_REFCOUNTING(ClientAppExtensionHandler);
};
