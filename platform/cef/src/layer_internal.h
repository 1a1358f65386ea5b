// Internals shared by the layer's source files.
#pragma once

#include <duktape.h>

#include <memory>

#include "cef/app.h"

namespace cef_layer {

void SetGlobalCommandLine(CefRefPtr<CefCommandLine> line);

// The script engine's heap of one page context. Values keep a shared
// reference to it; once the context is disposed, ctx is null and every value
// of the context reports itself invalid.
struct Heap {
    duk_context* ctx = nullptr;
    uint32_t next_ref = 1;
};

class V8ContextImpl : public CefV8Context {
public:
    V8ContextImpl(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame);
    ~V8ContextImpl() override;

    CefRefPtr<CefBrowser> GetBrowser() override { return browser_; }
    CefRefPtr<CefFrame> GetFrame() override { return frame_; }
    CefRefPtr<CefV8Value> GetGlobal() override;
    bool Enter() override;
    bool Exit() override;

    // Runs a page script; false with the error text for an uncaught exception.
    bool Eval(const std::string& script, std::string* error);
    // Destroys the engine heap (and with it every script value).
    void Dispose();

    const std::shared_ptr<Heap>& heap() const { return heap_; }

private:
    std::shared_ptr<Heap> heap_;
    CefRefPtr<CefBrowser> browser_;
    CefRefPtr<CefFrame> frame_;
    IMPLEMENT_REFCOUNTING(V8ContextImpl);
};

}  // namespace cef_layer
