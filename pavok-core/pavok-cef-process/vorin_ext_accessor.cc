/*
 * Backs the page object "vorinExt". The constructor makes one script function per entry of
 * kFunctions and keeps them by name, and Get hands those out as the object's properties. Set
 * refuses every write. Execute is the handler all the functions share: it sends the browser
 * process a message named after the called function, and the entry's Args kind decides whether
 * arguments travel as nothing, strings or bools.
 */
#include "vorin_ext_accessor.h"

const VorinExtAccessor::Function VorinExtAccessor::kFunctions[12] = {
    {"closeWindow", Args::kNone},       {"logMsg", Args::kStrings},
    {"onTokenExpired", Args::kNone},    {"openSystemBrowser", Args::kStrings},
    {"openAppBrowser", Args::kStrings}, {"enterPrivacyMode", Args::kStrings},
    {"exitPrivacyMode", Args::kNone},   {"registerCloseJs", Args::kStrings},
    {"danmuCommand", Args::kStrings},   {"registerBackJs", Args::kStrings},
    {"setBackEnable", Args::kBools},    {"setBackBtnVisiable", Args::kBools},
};

VorinExtAccessor::VorinExtAccessor() {
    for (const Function& f : kFunctions)
        MakeFunction(f.name);
}

// The object's functions hold this accessor as their handler, and the
// accessor holds the functions: the cycle ends when the page's context is
// released, which frees every script value of the context.
void VorinExtAccessor::MakeFunction(const CefString& name) {
    // Each function holds this object as its handler, so calls of any of them reach Execute with
    // the function's name.
    functions_[name] = CefV8Value::CreateFunction(name, this);
}

bool VorinExtAccessor::Get(const CefString& name, const CefRefPtr<CefV8Value> /*object*/,
                           CefRefPtr<CefV8Value>& retval, CefString& /*exception*/) {
    auto it = functions_.find(name);
    // Only the names the constructor made resolve; any other name returns false and sets no value.
    if (it == functions_.end())
        return false;
    retval = it->second;
    return true;
}

bool VorinExtAccessor::Set(const CefString& /*name*/, const CefRefPtr<CefV8Value> /*object*/,
                           const CefRefPtr<CefV8Value> /*value*/, CefString& /*exception*/) {
    // Every write returns false, so nothing done here changes the stored functions.
    return false;
}

bool VorinExtAccessor::Execute(const CefString& name, CefRefPtr<CefV8Value> /*object*/,
                               const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& /*retval*/,
                               CefString& /*exception*/) {
    // The called name is matched by a linear scan of the table.
    for (const Function& f : kFunctions) {
        if (name != f.name)
            continue;

        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        // A kNone function sends an empty message even when the page passed arguments. For the
        // other kinds, every argument is converted by the entry's single kind, not by its own
        // script type.
        if (f.args != Args::kNone && !arguments.empty()) {
            CefRefPtr<CefListValue> args = message->GetArgumentList();
            args->SetSize(arguments.size());
            for (size_t i = 0; i < arguments.size(); i++) {
                if (f.args == Args::kBools)
                    args->SetBool(i, arguments[i]->GetBoolValue());
                else
                    args->SetString(i, arguments[i]->GetStringValue());
            }
        }
        CefRefPtr<CefV8Context> context = CefV8Context::GetCurrentContext();
        // Without a current context or browser nothing is sent, but the call is still reported as
        // handled.
        if (context && context->GetBrowser())
            context->GetBrowser()->SendProcessMessage(PID_BROWSER, message);
        return true;
    }
    // A name not in the table reports the call as unhandled.
    return false;
}
