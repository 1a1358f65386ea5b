// Process entry and the application's handlers.
#pragma once

#include "cef/base.h"
#include "cef/command_line.h"
#include "cef/process_message.h"
#include "cef/v8.h"

// CefSchemeRegistrar is only declared here, and the four handler types add nothing to reference
// counting, so code here only passes them around as pointers.
class CefSchemeRegistrar;
class CefResourceBundleHandler : public CefBaseRefCounted {};
class CefPrintHandler : public CefBaseRefCounted {};
class CefLoadHandler : public CefBaseRefCounted {};
class CefDOMNode : public CefBaseRefCounted {};

// Every method has an empty default, so an application overrides only the callbacks it needs;
// GetPrintHandler returns null unless overridden.
class CefBrowserProcessHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnContextInitialized() {}
    virtual void OnBeforeChildProcessLaunch(CefRefPtr<CefCommandLine> /*command_line*/) {}
    virtual void OnRenderProcessThreadCreated(CefRefPtr<CefListValue> /*extra_info*/) {}
    virtual CefRefPtr<CefPrintHandler> GetPrintHandler() { return nullptr; }
    virtual void OnScheduleMessagePumpWork(int64 /*delay_ms*/) {}
};

// In a renderer, RunRenderer calls OnRenderThreadCreated (with a new empty list) and
// OnWebKitInitialized once after the hello frame, OnBrowserCreated the first time a browser id
// appears, OnContextCreated and OnContextReleased around each page's script, and
// OnBrowserDestroyed for each browser when the channel ends.
class CefRenderProcessHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnRenderThreadCreated(CefRefPtr<CefListValue> /*extra_info*/) {}
    virtual void OnWebKitInitialized() {}
    virtual void OnBrowserCreated(CefRefPtr<CefBrowser> /*browser*/) {}
    virtual void OnBrowserDestroyed(CefRefPtr<CefBrowser> /*browser*/) {}
    virtual CefRefPtr<CefLoadHandler> GetLoadHandler() { return nullptr; }
    virtual void OnContextCreated(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                  CefRefPtr<CefV8Context> /*context*/) {}
    virtual void OnContextReleased(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                   CefRefPtr<CefV8Context> /*context*/) {}
    virtual void OnUncaughtException(CefRefPtr<CefBrowser> /*browser*/,
                                     CefRefPtr<CefFrame> /*frame*/,
                                     CefRefPtr<CefV8Context> /*context*/,
                                     CefRefPtr<CefV8Exception> /*exception*/,
                                     CefRefPtr<CefV8StackTrace> /*stack_trace*/) {}
    virtual void OnFocusedNodeChanged(CefRefPtr<CefBrowser> /*browser*/,
                                      CefRefPtr<CefFrame> /*frame*/,
                                      CefRefPtr<CefDOMNode> /*node*/) {}
    // Returning false, the default, reports the message as not handled.
    virtual bool OnProcessMessageReceived(CefRefPtr<CefBrowser> /*browser*/,
                                          CefProcessId /*source_process*/,
                                          CefRefPtr<CefProcessMessage> /*message*/) {
        return false;
    }
};

// Each getter returns null by default; RunRenderer checks both the app and its render process
// handler for null before calling anything.
class CefApp : public virtual CefBaseRefCounted {
public:
    // CefExecuteProcess calls this after setting the global command line and before the renderer
    // reads its switches, so a renderer-channel switch appended here wins over an earlier one and
    // changes where the renderer connects and what its hello frame reports.
    virtual void OnBeforeCommandLineProcessing(const CefString& /*process_type*/,
                                               CefRefPtr<CefCommandLine> /*command_line*/) {}
    virtual void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> /*registrar*/) {}
    virtual CefRefPtr<CefResourceBundleHandler> GetResourceBundleHandler() { return nullptr; }
    virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
    virtual CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() { return nullptr; }
};

// Default construction gives argc 0 and a null argv, which parses to a line with no type, so
// CefExecuteProcess returns -1.
struct CefMainArgs {
    CefMainArgs() = default;
    CefMainArgs(int argc_in, char** argv_in) : argc(argc_in), argv(argv_in) {}
    int argc = 0;
    char** argv = nullptr;
};

// Runs the sub-process that the command line's "--type=" names and returns
// its exit code; without a type it returns -1 at once (no sub-process ran).
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application,
                      void* windows_sandbox_info);
