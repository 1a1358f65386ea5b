// The application object of the embedded browser's sub-process: adjusts the
// command line of every browser process and, in renderer processes, gives
// every new page context the client's script bindings.
#pragma once

#include <cef/app.h>

class ClientApp : public CefApp, public CefBrowserProcessHandler, public CefRenderProcessHandler {
public:
    ClientApp() = default;

    // CefApp
    void OnBeforeCommandLineProcessing(const CefString& process_type,
                                       CefRefPtr<CefCommandLine> command_line) override;
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
    CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }

    // CefRenderProcessHandler
    void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                          CefRefPtr<CefV8Context> context) override;
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser> /*browser*/,
                                  CefProcessId /*source_process*/,
                                  CefRefPtr<CefProcessMessage> /*message*/) override {
        return false;
    }

private:
    IMPLEMENT_REFCOUNTING(ClientApp);
};
