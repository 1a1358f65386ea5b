/*
 * Turns a page's call of one of the window functions in kFunctions into a process message named
 * after the function. The message carries the first argument as a string and goes to the browser
 * process.
 */
#include "client_app_extension_handler.h"

const char* const ClientAppExtensionHandler::kFunctions[4] = {"pxLogin", "wvLogin", "mobileLogin",
                                                              "gameAuthorize"};

bool ClientAppExtensionHandler::Execute(const CefString& name, CefRefPtr<CefV8Value> /*object*/,
                                        const CefV8ValueList& arguments,
                                        CefRefPtr<CefV8Value>& /*retval*/, CefString& exception) {
    // A call with no argument raises a script exception instead of sending an empty message.
    if (arguments.empty()) {
        exception = "Invalid method arguments";
        return true;
    }

    // Only the first argument travels; the browser process acts on it.
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
    CefRefPtr<CefListValue> args = message->GetArgumentList();
    args->SetSize(1);
    args->SetString(0, arguments[0]->GetStringValue());
    CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
    // Without a current context or browser the message is dropped, yet the call still counts as
    // handled.
    if (context && context->GetBrowser())
        context->GetBrowser()->SendProcessMessage(PID_BROWSER, message);
    return true;
}
