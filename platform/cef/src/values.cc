/*
 * An in-memory list of typed slots. Each slot is an Entry whose type tag decides which field is
 * meaningful. Getters return false, 0 or an empty string when the index is past the end or the tag
 * does not match, and setters grow the list when needed.
 */
#include "cef/values.h"

#include <string>

namespace {

// A default Entry is VTYPE_NULL. Only the field matching type is read.
struct Entry {
    CefValueType type = VTYPE_NULL;
    bool b = false;
    int i = 0;
    double d = 0;
    std::string s;
};

class ListValue : public CefListValue {
public:
    // Growing appends null entries and shrinking drops the tail; it always succeeds.
    bool SetSize(size_t size) override {
        items_.resize(size);
        return true;
    }
    size_t GetSize() override { return items_.size(); }
    bool Clear() override {
        items_.clear();
        return true;
    }
    // VTYPE_INVALID past the end; slots added by growth report VTYPE_NULL.
    CefValueType GetType(size_t index) override {
        return index < items_.size() ? items_[index].type : VTYPE_INVALID;
    }
    // Like every getter here, it does not convert: GetInt on a double slot returns 0.
    bool GetBool(size_t index) override { return Is(index, VTYPE_BOOL) && items_[index].b; }
    int GetInt(size_t index) override { return Is(index, VTYPE_INT) ? items_[index].i : 0; }
    double GetDouble(size_t index) override {
        return Is(index, VTYPE_DOUBLE) ? items_[index].d : 0;
    }
    CefString GetString(size_t index) override {
        return Is(index, VTYPE_STRING) ? CefString(items_[index].s) : CefString();
    }
    bool SetNull(size_t index) override { return Put(index, Entry{}); }
    bool SetBool(size_t index, bool value) override {
        Entry e;
        e.type = VTYPE_BOOL;
        e.b = value;
        return Put(index, std::move(e));
    }
    bool SetInt(size_t index, int value) override {
        Entry e;
        e.type = VTYPE_INT;
        e.i = value;
        return Put(index, std::move(e));
    }
    bool SetDouble(size_t index, double value) override {
        Entry e;
        e.type = VTYPE_DOUBLE;
        e.d = value;
        return Put(index, std::move(e));
    }
    bool SetString(size_t index, const CefString& value) override {
        Entry e;
        e.type = VTYPE_STRING;
        e.s = value.ToString();
        return Put(index, std::move(e));
    }

private:
    bool Is(size_t index, CefValueType type) const {
        return index < items_.size() && items_[index].type == type;
    }
    // Setting past the end grows the list, as the browser's lists do.
    bool Put(size_t index, Entry e) {
        // For example, SetInt(5, 7) on an empty list gives size 6, with slots 0 to 4 null.
        if (index >= items_.size())
            items_.resize(index + 1);
        items_[index] = std::move(e);
        return true;
    }

    std::vector<Entry> items_;
    IMPLEMENT_REFCOUNTING(ListValue);
};

}  // namespace

CefRefPtr<CefListValue> CefListValue::Create() {
    return new ListValue();
}
