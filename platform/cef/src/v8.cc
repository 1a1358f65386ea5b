// Script values over the duktape engine.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "layer_internal.h"

namespace cef_layer {
namespace {

// Contexts entered on this thread, innermost last.
thread_local std::vector<V8ContextImpl*> entered;

// Name of the heap-stash property holding the table of wrapped engine objects. Each object a
// V8ValueImpl refers to is stored there under that value's own number, so the engine cannot
// collect it while the wrapper lives.
const char kRefs[] = "refs";
#define HIDDEN(name) DUK_HIDDEN_SYMBOL(name)

// Returns the innermost context entered on this thread, or null when none is entered. Script calls
// into C++, MakeHolder and GetCurrentContext all depend on it.
V8ContextImpl* Current() {
    return entered.empty() ? nullptr : entered.back();
}

}  // namespace

// Primitives keep a copy in b_, d_ or s_ and are tied to no engine. Objects and functions keep
// only heap_ and ref_, their slot in the stash table. Every object operation pushes that slot,
// works on it, and pops it.
class V8ValueImpl : public CefV8Value {
public:
    enum Kind { kUndefined, kNull, kBool, kInt, kDouble, kString, kObject };

    explicit V8ValueImpl(Kind kind) : kind_(kind) {}

    // Builds a value without touching any engine, so it needs no entered context. Later reads use
    // only the field that matches kind.
    static CefRefPtr<V8ValueImpl> Primitive(Kind kind, bool b = false, double d = 0,
                                            std::string s = std::string()) {
        CefRefPtr<V8ValueImpl> v(new V8ValueImpl(kind));
        v->b_ = b;
        v->d_ = d;
        v->s_ = std::move(s);
        return v;
    }

    // Wraps the engine value at idx; objects and functions are kept in the
    // heap stash under a number of their own.
    static CefRefPtr<V8ValueImpl> FromStack(const std::shared_ptr<Heap>& heap, duk_idx_t idx) {
        duk_context* ctx = heap->ctx;
        // Made absolute because the stash pushes below shift relative indices. Without it,
        // duk_dup(ctx, -1) would copy the refs table instead of the value.
        idx = duk_normalize_index(ctx, idx);
        switch (duk_get_type(ctx, idx)) {
            case DUK_TYPE_NULL:
                return new V8ValueImpl(kNull);
            case DUK_TYPE_BOOLEAN: {
                CefRefPtr<V8ValueImpl> v(new V8ValueImpl(kBool));
                v->b_ = duk_get_boolean(ctx, idx);
                return v;
            }
            case DUK_TYPE_NUMBER: {
                double d = duk_get_number(ctx, idx);
                // For example, 3.0 becomes kInt, while 3.5, 2147483648, NaN and Infinity become
                // kDouble. Either way the number is kept in d_.
                bool is_int = std::floor(d) == d && d >= INT32_MIN && d <= INT32_MAX;
                CefRefPtr<V8ValueImpl> v(new V8ValueImpl(is_int ? kInt : kDouble));
                v->d_ = d;
                return v;
            }
            case DUK_TYPE_STRING: {
                CefRefPtr<V8ValueImpl> v(new V8ValueImpl(kString));
                duk_size_t len = 0;
                const char* s = duk_get_lstring(ctx, idx, &len);
                // Copies with the explicit length, so strings containing NUL bytes stay whole.
                v->s_.assign(s, len);
                return v;
            }
            // Functions are engine objects too, so they share kObject. IsFunction asks the engine.
            case DUK_TYPE_OBJECT: {
                CefRefPtr<V8ValueImpl> v(new V8ValueImpl(kObject));
                v->heap_ = heap;
                // Each wrap takes a fresh number, even for the same engine object. Two wrappers of
                // one object own separate slots, and each destructor deletes only its own.
                v->ref_ = heap->next_ref++;
                duk_push_heap_stash(ctx);
                duk_get_prop_string(ctx, -1, kRefs);
                duk_dup(ctx, idx);
                duk_put_prop_index(ctx, -2, v->ref_);
                duk_pop_2(ctx);
                return v;
            }
            // Undefined and every remaining engine type, such as buffers and pointers, become
            // kUndefined.
            default:
                return new V8ValueImpl(kUndefined);
        }
    }

    ~V8ValueImpl() override {
        // Deleting the slot lets the engine collect the object. Once Dispose has nulled ctx the
        // heap no longer exists, so the slot is left alone. The shared Heap keeps ctx readable
        // until then.
        if (ref_ && heap_ && heap_->ctx) {
            duk_context* ctx = heap_->ctx;
            duk_push_heap_stash(ctx);
            duk_get_prop_string(ctx, -1, kRefs);
            duk_del_prop_index(ctx, -1, ref_);
            duk_pop_2(ctx);
        }
    }

    // Pushes the value; false (and nothing pushed) when its context is gone.
    bool Push(duk_context* ctx) {
        switch (kind_) {
            case kUndefined:
                duk_push_undefined(ctx);
                return true;
            case kNull:
                duk_push_null(ctx);
                return true;
            case kBool:
                duk_push_boolean(ctx, b_);
                return true;
            case kInt:
            case kDouble:
                duk_push_number(ctx, d_);
                return true;
            case kString:
                duk_push_lstring(ctx, s_.data(), s_.size());
                return true;
            case kObject:
                // An object can only be pushed into the heap it was wrapped in. A value from
                // another context, or one whose context was disposed, pushes nothing.
                if (!heap_ || heap_->ctx != ctx)
                    return false;
                duk_push_heap_stash(ctx);
                duk_get_prop_string(ctx, -1, kRefs);
                duk_get_prop_index(ctx, -1, ref_);
                // Stack here holds stash, refs, value; the two removes leave only the value, so
                // the stack grows by exactly one.
                duk_remove(ctx, -2);
                duk_remove(ctx, -2);
                return true;
        }
        return false;
    }

    // Primitives are always valid; objects stop being valid once their context is disposed.
    bool IsValid() override { return kind_ != kObject || (heap_ && heap_->ctx); }
    bool IsUndefined() override { return kind_ == kUndefined; }
    bool IsNull() override { return kind_ == kNull; }
    bool IsBool() override { return kind_ == kBool; }
    bool IsInt() override { return kind_ == kInt; }
    // Ints count as doubles too, so GetDoubleValue returns an int's number.
    bool IsDouble() override { return kind_ == kDouble || kind_ == kInt; }
    bool IsString() override { return kind_ == kString; }
    bool IsObject() override { return kind_ == kObject; }
    // False for primitives and for disposed objects, since WithObject then never runs the lambda.
    bool IsFunction() override {
        bool r = false;
        WithObject([&](duk_context* ctx) { r = duk_is_function(ctx, -1); });
        return r;
    }

    // Getters do not convert between kinds: for example, GetIntValue on a kDouble 3.5 returns 0,
    // and GetBoolValue on a string returns false.
    bool GetBoolValue() override { return kind_ == kBool && b_; }
    int32_t GetIntValue() override { return kind_ == kInt ? (int32_t)d_ : 0; }
    double GetDoubleValue() override { return IsDouble() ? d_ : 0; }
    CefString GetStringValue() override { return kind_ == kString ? CefString(s_) : CefString(); }

    bool HasValue(const CefString& key) override {
        bool r = false;
        // Uses the engine's property test, which also finds properties on the prototype chain.
        WithObject([&](duk_context* ctx) { r = duk_has_prop_string(ctx, -1, key.c_str()); });
        return r;
    }
    // Returns null for primitives and disposed objects. The read may run a getter, including
    // AccessorGet.
    CefRefPtr<CefV8Value> GetValue(const CefString& key) override {
        CefRefPtr<CefV8Value> r;
        WithObject([&](duk_context* ctx) {
            duk_get_prop_string(ctx, -1, key.c_str());
            r = FromStack(heap_, -1);
            duk_pop(ctx);
        });
        return r;
    }
    bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value,
                  PropertyAttribute attribute) override {
        auto* impl = static_cast<V8ValueImpl*>(value.get());
        bool r = false;
        WithObject([&](duk_context* ctx) {
            duk_push_string(ctx, key.c_str());
            // The stack here is object, key. A null value, or one that cannot be pushed into this
            // heap, pops the key again and reports false.
            if (!impl || !impl->Push(ctx)) {
                duk_pop(ctx);
                return;
            }
            // The stack is object, key, value, so the object sits at -3. duk_def_prop consumes the
            // key and value.
            duk_def_prop(ctx, -3, DUK_DEFPROP_HAVE_VALUE | Flags(attribute, true));
            r = true;
        });
        return r;
    }
    // Works only on objects made by CreateObject with an accessor; any other object returns false.
    // The access-control argument is ignored.
    bool SetValue(const CefString& key, AccessControl, PropertyAttribute attribute) override {
        bool r = false;
        WithObject([&](duk_context* ctx) {
            duk_get_prop_string(ctx, -1, HIDDEN("accessor"));
            bool has_accessor = duk_get_pointer(ctx, -1) != nullptr;
            duk_pop(ctx);
            if (!has_accessor)
                return;
            duk_push_string(ctx, key.c_str());
            PushAccessorFunction(ctx, key, AccessorGet, 0);
            PushAccessorFunction(ctx, key, AccessorSet, 1);
            // The stack is object, key, getter, setter, hence -4. The getter takes no arguments
            // and the setter takes one.
            duk_def_prop(
                ctx, -4,
                DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | Flags(attribute, false));
            r = true;
        });
        return r;
    }
    // keys is cleared first, so on failure it stays empty. With OWN_PROPERTIES_ONLY, and duk_next
    // asked for keys only, this lists the object's own enumerable keys.
    bool GetKeys(std::vector<CefString>& keys) override {
        keys.clear();
        bool r = false;
        WithObject([&](duk_context* ctx) {
            duk_enum(ctx, -1, DUK_ENUM_OWN_PROPERTIES_ONLY);
            while (duk_next(ctx, -1, 0)) {
                keys.emplace_back(duk_to_string(ctx, -1));
                duk_pop(ctx);
            }
            duk_pop(ctx);
            r = true;
        });
        return r;
    }
    // Reads the hidden name that MakeHolder stores on functions. Plain objects and script-defined
    // functions give an empty name.
    CefString GetFunctionName() override {
        CefString name;
        WithObject([&](duk_context* ctx) {
            duk_get_prop_string(ctx, -1, HIDDEN("name"));
            if (duk_is_string(ctx, -1))
                name = duk_get_string(ctx, -1);
            duk_pop(ctx);
        });
        return name;
    }

    static duk_ret_t AccessorGet(duk_context* ctx);
    static duk_ret_t AccessorSet(duk_context* ctx);

private:
    // Runs f with the object at -1, then pops it, so f must leave the stack as it found it. For
    // primitives and disposed objects f is never called.
    template <class F>
    void WithObject(F f) {
        if (kind_ != kObject || !heap_ || !heap_->ctx)
            return;
        duk_context* ctx = heap_->ctx;
        if (!Push(ctx))
            return;
        f(ctx);
        duk_pop(ctx);
    }

    // Each HAVE_ flag makes its attribute explicit, so an attribute not requested is set false
    // rather than left unchanged. For example, READONLY on a data property gives enumerable,
    // configurable and not writable. Accessor properties skip the writable flags, because such
    // properties have no writable attribute.
    static duk_uint_t Flags(PropertyAttribute a, bool data) {
        duk_uint_t f = DUK_DEFPROP_HAVE_ENUMERABLE | DUK_DEFPROP_HAVE_CONFIGURABLE;
        if (!(a & V8_PROPERTY_ATTRIBUTE_DONTENUM))
            f |= DUK_DEFPROP_ENUMERABLE;
        if (!(a & V8_PROPERTY_ATTRIBUTE_DONTDELETE))
            f |= DUK_DEFPROP_CONFIGURABLE;
        if (data) {
            f |= DUK_DEFPROP_HAVE_WRITABLE;
            if (!(a & V8_PROPERTY_ATTRIBUTE_READONLY))
                f |= DUK_DEFPROP_WRITABLE;
        }
        return f;
    }

    // Stores the key on the function as a hidden property, so one C function can serve every
    // property name. The function stays on the stack for duk_def_prop.
    static void PushAccessorFunction(duk_context* ctx, const CefString& key, duk_c_function fn,
                                     duk_idx_t nargs) {
        duk_push_c_function(ctx, fn, nargs);
        duk_push_string(ctx, key.c_str());
        duk_put_prop_string(ctx, -2, HIDDEN("key"));
    }

    Kind kind_;
    bool b_ = false;
    double d_ = 0;
    std::string s_;
    // Shared with the owning context. A null ctx in it means the context is disposed.
    std::shared_ptr<Heap> heap_;
    // Slot in the stash table; 0 for primitives.
    uint32_t ref_ = 0;
    IMPLEMENT_REFCOUNTING(V8ValueImpl);
};

namespace {

// Releases the handler or accessor an engine object holds when the engine
// collects the object (or destroys the heap).
duk_ret_t ReleaseHeld(duk_context* ctx) {
    // One finalizer serves both objects and functions, so both hidden keys are checked. The
    // pointer is cleared before Release, so a later run finds nothing to release twice. This
    // balances the AddRef in MakeHolder.
    for (const char* key : {HIDDEN("handler"), HIDDEN("accessor")}) {
        duk_get_prop_string(ctx, 0, key);
        auto* held = static_cast<CefBaseRefCounted*>(duk_get_pointer(ctx, -1));
        duk_pop(ctx);
        if (held) {
            duk_push_pointer(ctx, nullptr);
            duk_put_prop_string(ctx, 0, key);
            held->Release();
        }
    }
    return 0;
}

// A call from the script into C++ must not leave C++ objects on the stack
// when the engine throws (it unwinds with longjmp): errors are copied into a
// plain buffer and thrown after the C++ scope has ended.
struct CallResult {
    bool has_value = false;
    bool has_error = false;
    // Fixed-size storage, so longer messages are cut to 1023 bytes.
    char error[1024] = {0};
    void SetError(const CefString& text) {
        has_error = true;
        snprintf(error, sizeof(error), "%s", text.c_str());
    }
};

// duk_generic_error does not return. Otherwise 1 returns the value on top of the stack, and 0
// makes the call return undefined.
duk_ret_t Finish(duk_context* ctx, const CallResult& r) {
    if (r.has_error)
        return duk_generic_error(ctx, "%s", r.error);
    return r.has_value ? 1 : 0;
}

// Engine entry for functions made by CreateFunction; the call's arguments sit at indices 0 to n-1.
// Without an entered context or a handler, the call returns undefined.
duk_ret_t FunctionTrampoline(duk_context* ctx) {
    CallResult result;
    {
        V8ContextImpl* context = Current();
        duk_push_current_function(ctx);
        duk_get_prop_string(ctx, -1, HIDDEN("handler"));
        auto* handler = static_cast<CefV8Handler*>(duk_get_pointer(ctx, -1));
        duk_get_prop_string(ctx, -2, HIDDEN("name"));
        // duk_get_string gives null for non-strings, which must not reach std::string.
        std::string name = duk_get_string(ctx, -1) ? duk_get_string(ctx, -1) : "";
        duk_pop_3(ctx);
        if (handler && context) {
            const auto& heap = context->heap();
            // After the three pops only the arguments remain, so the stack top equals the argument
            // count.
            duk_idx_t n = duk_get_top(ctx);
            CefV8ValueList args;
            for (duk_idx_t i = 0; i < n; i++)
                args.push_back(V8ValueImpl::FromStack(heap, i));
            duk_push_this(ctx);
            CefRefPtr<CefV8Value> self = V8ValueImpl::FromStack(heap, -1);
            duk_pop(ctx);
            CefRefPtr<CefV8Value> retval;
            CefString exception;
            // Holds the handler for the whole call, so it stays alive even if Execute drops the
            // last script reference to it.
            CefRefPtr<CefV8Handler> keep(handler);
            bool handled = handler->Execute(name, self, args, retval, exception);
            // A non-empty exception wins over any return value. A return value that cannot be
            // pushed into this heap makes the call return undefined.
            if (!exception.empty()) {
                result.SetError(exception);
            } else if (handled && retval) {
                result.has_value = static_cast<V8ValueImpl*>(retval.get())->Push(ctx);
            }
        }
    }
    return Finish(ctx, result);
}

}  // namespace

// The key comes from the getter function and the accessor from `this`. A getter called on an
// object without an accessor therefore returns undefined.
duk_ret_t V8ValueImpl::AccessorGet(duk_context* ctx) {
    CallResult result;
    {
        V8ContextImpl* context = Current();
        duk_push_current_function(ctx);
        duk_get_prop_string(ctx, -1, HIDDEN("key"));
        std::string key = duk_get_string(ctx, -1) ? duk_get_string(ctx, -1) : "";
        duk_pop_2(ctx);
        duk_push_this(ctx);
        duk_get_prop_string(ctx, -1, HIDDEN("accessor"));
        auto* accessor = static_cast<CefV8Accessor*>(duk_get_pointer(ctx, -1));
        duk_pop(ctx);
        if (accessor && context) {
            CefRefPtr<CefV8Value> self = FromStack(context->heap(), -1);
            CefRefPtr<CefV8Value> retval;
            CefString exception;
            CefRefPtr<CefV8Accessor> keep(accessor);
            bool handled = accessor->Get(key, self, retval, exception);
            if (!exception.empty())
                result.SetError(exception);
            else if (handled && retval)
                result.has_value = static_cast<V8ValueImpl*>(retval.get())->Push(ctx);
        }
        // `this` lies under the return value when one was pushed, otherwise on top.
        duk_remove(ctx, result.has_value ? -2 : -1);  // drop `this`
    }
    return Finish(ctx, result);
}

// Argument 0 is the assigned value. Set's return value is ignored, and the setter always returns
// nothing unless it throws.
duk_ret_t V8ValueImpl::AccessorSet(duk_context* ctx) {
    CallResult result;
    {
        V8ContextImpl* context = Current();
        duk_push_current_function(ctx);
        duk_get_prop_string(ctx, -1, HIDDEN("key"));
        std::string key = duk_get_string(ctx, -1) ? duk_get_string(ctx, -1) : "";
        duk_pop_2(ctx);
        duk_push_this(ctx);
        duk_get_prop_string(ctx, -1, HIDDEN("accessor"));
        auto* accessor = static_cast<CefV8Accessor*>(duk_get_pointer(ctx, -1));
        duk_pop(ctx);
        if (accessor && context) {
            CefRefPtr<CefV8Value> self = FromStack(context->heap(), -1);
            CefRefPtr<CefV8Value> value = FromStack(context->heap(), 0);
            CefString exception;
            CefRefPtr<CefV8Accessor> keep(accessor);
            accessor->Set(key, self, value, exception);
            if (!exception.empty())
                result.SetError(exception);
        }
        duk_pop(ctx);
    }
    return Finish(ctx, result);
}

// If heap creation fails, ctx stays null and every later operation treats the context as disposed.
V8ContextImpl::V8ContextImpl(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame)
    : heap_(std::make_shared<Heap>()), browser_(browser), frame_(frame) {
    duk_context* ctx = duk_create_heap_default();
    heap_->ctx = ctx;
    if (!ctx)
        return;
    // Creates the refs table that FromStack, Push and the value destructor all look up.
    duk_push_heap_stash(ctx);
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, kRefs);
    duk_pop(ctx);
    // Pages address the global object as `window`.
    duk_push_global_object(ctx);
    duk_push_global_object(ctx);
    duk_put_prop_string(ctx, -2, "window");
    duk_pop(ctx);
}

V8ContextImpl::~V8ContextImpl() {
    Dispose();
}

void V8ContextImpl::Dispose() {
    // A second call finds ctx null and returns, so Dispose may run before the destructor does.
    duk_context* ctx = heap_->ctx;
    if (!ctx)
        return;
    // Values see the context as gone before the heap's finalizers release
    // the handlers, which may hold values of this context.
    heap_->ctx = nullptr;
    duk_destroy_heap(ctx);
}

CefRefPtr<CefV8Value> V8ContextImpl::GetGlobal() {
    // Null after Dispose.
    if (!heap_->ctx)
        return nullptr;
    duk_push_global_object(heap_->ctx);
    CefRefPtr<CefV8Value> global = V8ValueImpl::FromStack(heap_, -1);
    duk_pop(heap_->ctx);
    return global;
}

bool V8ContextImpl::Enter() {
    // Always succeeds. The same context may be entered again while already entered, each entry
    // needing its own Exit.
    entered.push_back(this);
    return true;
}

bool V8ContextImpl::Exit() {
    // Only the innermost context may exit; an out-of-order Exit returns false and changes nothing.
    if (entered.empty() || entered.back() != this)
        return false;
    entered.pop_back();
    return true;
}

// error is written without a null check on every failure path, so callers must pass one.
bool V8ContextImpl::Eval(const std::string& script, std::string* error) {
    duk_context* ctx = heap_->ctx;
    if (!ctx) {
        *error = "context released";
        return false;
    }
    // Entered for the run, so handlers and accessors the script calls see this context as current.
    Enter();
    bool ok = duk_peval_lstring(ctx, script.data(), script.size()) == 0;
    if (!ok)
        *error = duk_safe_to_string(ctx, -1);
    // duk_peval leaves either the result or the error on the stack; it is popped in both cases.
    duk_pop(ctx);
    Exit();
    return ok;
}

}  // namespace cef_layer

using cef_layer::V8ValueImpl;

CefRefPtr<CefV8Context> CefV8Context::GetCurrentContext() {
    // Null when no context is entered on this thread.
    return cef_layer::Current();
}

CefRefPtr<CefV8Value> CefV8Value::CreateUndefined() {
    return V8ValueImpl::Primitive(V8ValueImpl::kUndefined);
}
CefRefPtr<CefV8Value> CefV8Value::CreateNull() {
    return V8ValueImpl::Primitive(V8ValueImpl::kNull);
}
CefRefPtr<CefV8Value> CefV8Value::CreateBool(bool value) {
    return V8ValueImpl::Primitive(V8ValueImpl::kBool, value);
}
CefRefPtr<CefV8Value> CefV8Value::CreateInt(int32_t value) {
    // Every int32 is exact as a double, so ints share d_ with doubles.
    return V8ValueImpl::Primitive(V8ValueImpl::kInt, false, value);
}
CefRefPtr<CefV8Value> CefV8Value::CreateDouble(double value) {
    return V8ValueImpl::Primitive(V8ValueImpl::kDouble, false, value);
}
CefRefPtr<CefV8Value> CefV8Value::CreateString(const CefString& value) {
    return V8ValueImpl::Primitive(V8ValueImpl::kString, false, 0, value.ToString());
}

namespace {

// Objects and functions live in the current context's engine heap; the
// handler or accessor they call is held until the engine collects them.
CefRefPtr<CefV8Value> MakeHolder(CefBaseRefCounted* held, const char* key, bool function,
                                 const CefString& name) {
    cef_layer::V8ContextImpl* context = cef_layer::Current();
    // Returns null when no context is entered or the entered one is disposed.
    if (!context || !context->heap()->ctx)
        return nullptr;
    duk_context* ctx = context->heap()->ctx;
    // Functions accept any number of arguments and all go to FunctionTrampoline.
    if (function)
        duk_push_c_function(ctx, cef_layer::FunctionTrampoline, DUK_VARARGS);
    else
        duk_push_object(ctx);
    if (function) {
        duk_push_string(ctx, name.c_str());
        duk_put_prop_string(ctx, -2, HIDDEN("name"));
    }
    // A null handler or accessor gets no finalizer. Such a function returns undefined, and such an
    // object refuses accessor properties.
    if (held) {
        held->AddRef();
        duk_push_pointer(ctx, held);
        duk_put_prop_string(ctx, -2, key);
        duk_push_c_function(ctx, cef_layer::ReleaseHeld, 1);
        duk_set_finalizer(ctx, -2);
    }
    // Stashes the new object before the pop, so it survives for as long as the returned wrapper
    // does.
    CefRefPtr<CefV8Value> v = V8ValueImpl::FromStack(context->heap(), -1);
    duk_pop(ctx);
    return v;
}

}  // namespace

// The interceptor is ignored.
CefRefPtr<CefV8Value> CefV8Value::CreateObject(CefRefPtr<CefV8Accessor> accessor,
                                               CefRefPtr<CefV8Interceptor>) {
    return MakeHolder(accessor.get(), HIDDEN("accessor"), false, CefString());
}

CefRefPtr<CefV8Value> CefV8Value::CreateFunction(const CefString& name,
                                                 CefRefPtr<CefV8Handler> handler) {
    return MakeHolder(handler.get(), HIDDEN("handler"), true, name);
}
