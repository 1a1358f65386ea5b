// Accessor and handler of the page object "vorinExt": each of its properties
// is a function that forwards the call to the browser process.
#pragma once

#include <cef/v8.h>

#include <map>

class VorinExtAccessor : public CefV8Accessor, public CefV8Handler {
public:
    // How a function's arguments travel.
    enum class Args { kNone, kStrings, kBools };
    struct Function {
        const char* name;
        Args args;
    };
    static const Function kFunctions[12];

    // Makes one script function per name of kFunctions; needs an entered
    // script context.
    VorinExtAccessor();

    const std::map<CefString, CefRefPtr<CefV8Value>>& functions() const { return functions_; }

    // CefV8Accessor
    bool Get(const CefString& name, const CefRefPtr<CefV8Value> object,
             CefRefPtr<CefV8Value>& retval, CefString& exception) override;
    bool Set(const CefString& name, const CefRefPtr<CefV8Value> object,
             const CefRefPtr<CefV8Value> value, CefString& exception) override;
    // CefV8Handler
    bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
                 const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                 CefString& exception) override;

private:
    void MakeFunction(const CefString& name);

    std::map<CefString, CefRefPtr<CefV8Value>> functions_;
    IMPLEMENT_REFCOUNTING(VorinExtAccessor);
};
