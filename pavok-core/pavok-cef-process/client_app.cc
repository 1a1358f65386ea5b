/*
 * Sets up the embedded browser's sub-processes. The command-line hook appends a fixed list of
 * switches to every process's line. Each new script context gets global functions that forward to
 * ClientAppExtensionHandler, plus a "vorinExt" object whose properties a VorinExtAccessor serves.
 */
#include "client_app.h"

#include "client_app_extension_handler.h"
#include "vorin_ext_accessor.h"

namespace {

// The browser runs without GPU and without caches of any kind.
const char* const kSwitches[] = {
    "disable-extensions",
    "disable-gpu",
    "disable-gpu-compositing",
    "disable-application-cache",
    "disable-cache",
    "disable-gpu-program-cache",
    "disable-gpu-shader-disk-cache",
};

}  // namespace

void ClientApp::OnBeforeCommandLineProcessing(const CefString& /*process_type*/,
                                              CefRefPtr<CefCommandLine> command_line) {
    for (const char* name : kSwitches)
        command_line->AppendSwitch(name);
}

void ClientApp::OnContextCreated(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                 CefRefPtr<CefV8Context> context) {
    CefRefPtr<CefV8Value> global = context->GetGlobal();
    // Without a global object there is nothing to bind to, so the context is left as it is.
    if (!global)
        return;

    // One handler is shared by all the window functions and tells them apart by the name it is
    // called with.
    CefRefPtr<CefV8Handler> handler = new ClientAppExtensionHandler();
    for (const char* name : ClientAppExtensionHandler::kFunctions)
        global->SetValue(name, CefV8Value::CreateFunction(name, handler),
                         V8_PROPERTY_ATTRIBUTE_NONE);

    CefRefPtr<VorinExtAccessor> accessor = new VorinExtAccessor();
    CefRefPtr<CefV8Value> ext = CefV8Value::CreateObject(accessor, nullptr);
    // Each property is declared with default access, so a read goes to the accessor's Get, which
    // hands back the stored function.
    for (const auto& entry : accessor->functions())  // ascending name order
        ext->SetValue(entry.first, V8_ACCESS_CONTROL_DEFAULT, V8_PROPERTY_ATTRIBUTE_NONE);
    global->SetValue("vorinExt", ext, V8_PROPERTY_ATTRIBUTE_NONE);
}
