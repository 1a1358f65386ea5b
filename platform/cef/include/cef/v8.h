// Script contexts and values of a page. Values are backed by a JavaScript
// engine; they are used on the thread that runs the page.
#pragma once

#include <vector>

#include "cef/base.h"
#include "cef/process_message.h"

class CefV8Value;
class CefV8Handler;
class CefV8Accessor;
class CefV8Interceptor;

class CefV8Exception : public CefBaseRefCounted {
public:
    virtual CefString GetMessage() = 0;
};
class CefV8StackTrace : public CefBaseRefCounted {};

typedef std::vector<CefRefPtr<CefV8Value>> CefV8ValueList;

class CefV8Context : public CefBaseRefCounted {
public:
    // The context whose script is running (or being set up) on this thread.
    static CefRefPtr<CefV8Context> GetCurrentContext();

    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    virtual CefRefPtr<CefFrame> GetFrame() = 0;
    virtual CefRefPtr<CefV8Value> GetGlobal() = 0;
    virtual bool Enter() = 0;
    virtual bool Exit() = 0;
};

// Called when a script calls a function made with a handler. Return true when
// handled; a non-empty exception is thrown into the script as an Error.
class CefV8Handler : public CefBaseRefCounted {
public:
    virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
                         const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                         CefString& exception) = 0;
};

// Called when a script reads or writes a property registered with an
// accessor (SetValue with an access-control argument).
class CefV8Accessor : public CefBaseRefCounted {
public:
    virtual bool Get(const CefString& name, const CefRefPtr<CefV8Value> object,
                     CefRefPtr<CefV8Value>& retval, CefString& exception) = 0;
    virtual bool Set(const CefString& name, const CefRefPtr<CefV8Value> object,
                     const CefRefPtr<CefV8Value> value, CefString& exception) = 0;
};

class CefV8Interceptor : public CefBaseRefCounted {};

enum cef_v8_accesscontrol_t {
    V8_ACCESS_CONTROL_DEFAULT = 0,
    V8_ACCESS_CONTROL_ALL_CAN_READ = 1,
    V8_ACCESS_CONTROL_ALL_CAN_WRITE = 1 << 1,
    V8_ACCESS_CONTROL_PROHIBITS_OVERWRITING = 1 << 2,
};
enum cef_v8_propertyattribute_t {
    V8_PROPERTY_ATTRIBUTE_NONE = 0,
    V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
    V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
    V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
};

class CefV8Value : public CefBaseRefCounted {
public:
    typedef cef_v8_accesscontrol_t AccessControl;
    typedef cef_v8_propertyattribute_t PropertyAttribute;

    // Values are made in the current context.
    static CefRefPtr<CefV8Value> CreateUndefined();
    static CefRefPtr<CefV8Value> CreateNull();
    static CefRefPtr<CefV8Value> CreateBool(bool value);
    static CefRefPtr<CefV8Value> CreateInt(int32_t value);
    static CefRefPtr<CefV8Value> CreateDouble(double value);
    static CefRefPtr<CefV8Value> CreateString(const CefString& value);
    static CefRefPtr<CefV8Value> CreateObject(CefRefPtr<CefV8Accessor> accessor,
                                              CefRefPtr<CefV8Interceptor> interceptor);
    static CefRefPtr<CefV8Value> CreateFunction(const CefString& name,
                                                CefRefPtr<CefV8Handler> handler);

    virtual bool IsValid() = 0;
    virtual bool IsUndefined() = 0;
    virtual bool IsNull() = 0;
    virtual bool IsBool() = 0;
    virtual bool IsInt() = 0;
    virtual bool IsDouble() = 0;
    virtual bool IsString() = 0;
    virtual bool IsObject() = 0;
    virtual bool IsFunction() = 0;

    // The typed accessors give an empty text, false or 0 for a value of
    // another type.
    virtual bool GetBoolValue() = 0;
    virtual int32_t GetIntValue() = 0;
    virtual double GetDoubleValue() = 0;
    virtual CefString GetStringValue() = 0;

    virtual bool HasValue(const CefString& key) = 0;
    virtual CefRefPtr<CefV8Value> GetValue(const CefString& key) = 0;
    virtual bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value,
                          PropertyAttribute attribute) = 0;
    // Registers key as a property served by the object's accessor.
    virtual bool SetValue(const CefString& key, AccessControl settings,
                          PropertyAttribute attribute) = 0;
    virtual bool GetKeys(std::vector<CefString>& keys) = 0;
    virtual CefString GetFunctionName() = 0;
};
