// Typed lists of values carried by process messages.
#pragma once

#include <vector>

#include "cef/base.h"

// EncodeMessage writes BOOL, INT, DOUBLE and STRING as wire types 2 to 5, and NULL, INVALID or any
// other tag as type 1 with no value.
enum cef_value_type_t {
    VTYPE_INVALID = 0,
    VTYPE_NULL,
    VTYPE_BOOL,
    VTYPE_INT,
    VTYPE_DOUBLE,
    VTYPE_STRING,
};
typedef cef_value_type_t CefValueType;

// Elements are addressed by index; the message encoder walks them from 0 to GetSize() minus 1,
// reading each by its GetType tag.
class CefListValue : public CefBaseRefCounted {
public:
    static CefRefPtr<CefListValue> Create();

    virtual bool SetSize(size_t size) = 0;
    virtual size_t GetSize() = 0;
    virtual bool Clear() = 0;
    virtual CefValueType GetType(size_t index) = 0;
    virtual bool GetBool(size_t index) = 0;
    virtual int GetInt(size_t index) = 0;
    virtual double GetDouble(size_t index) = 0;
    virtual CefString GetString(size_t index) = 0;
    virtual bool SetNull(size_t index) = 0;
    virtual bool SetBool(size_t index, bool value) = 0;
    virtual bool SetInt(size_t index, int value) = 0;
    virtual bool SetDouble(size_t index, double value) = 0;
    virtual bool SetString(size_t index, const CefString& value) = 0;
};
