/*
 * Implements the jsonutil helpers: a depth-bounded parse that logs why it failed, plus testers,
 * readers and writers for members of rapidjson objects. Every accessor starts from findMember,
 * which treats a non-object as having no members, so each reader only has to check the member's
 * kind before falling back to its default. The numeric readers share int64Reading, int32Reading
 * and floatOrIntReading, which read integers by their bits and clamp fractional doubles through
 * truncateHeld. Writers either overwrite a found member in place or fall through to the Add
 * functions, which copy the name and any text into the caller's allocator.
 */
#include "JsonUtil.h"

#include <jsonbound/jsonbound.h>
#include <rapidjson/error/en.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "quillon/Logger.h"

namespace jsonutil {

namespace {

// Returns the member's value, or null when object is not an object or lacks the name. FindMember
// gets the C string, so the name matches only up to its first zero byte, and when names repeat the
// first matching member is found.
const Value* findMember(const Value& object, const std::string& name) {
    if (!object.IsObject())
        return nullptr;
    auto it = object.FindMember(name.c_str());
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Mutable twin of the lookup above, used by the Set functions to overwrite a member's value in
// place.
Value* findMember(Value& object, const std::string& name) {
    if (!object.IsObject())
        return nullptr;
    auto it = object.FindMember(name.c_str());
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// Truncates toward zero, holds out-of-range values at the ends of T's range and maps NaN to 0. For
// int32_t, 3e9 gives 2147483647, -2.7 gives -2 and -1e20 gives -2147483648.
template <typename T>
T truncateHeld(double d) {
    if (std::isnan(d))
        return 0;
    // Bounds as doubles: max() itself is not representable for 64 bits.
    constexpr double kUpper = -static_cast<double>(std::numeric_limits<T>::min());
    // -min() equals max()+1, a power of two that a double holds exactly, so any d at or above it
    // would overflow the cast; for int64_t this is 2^63.
    if (d >= kUpper)
        return std::numeric_limits<T>::max();
    if (d <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // Here d lies strictly between the bounds, so the cast is defined and only drops the fraction.
    return static_cast<T>(d);
}

// Signed integers are returned as they are, unsigned ones by their bit pattern
// (18446744073709551615 becomes -1), and doubles through truncateHeld.
int64_t int64Reading(const Value& v) {
    if (v.IsInt64())
        return v.GetInt64();
    if (v.IsUint64())
        return static_cast<int64_t>(v.GetUint64());
    return truncateHeld<int64_t>(v.GetDouble());
}

// Integers go through unsigned casts so the narrowing is a plain modulo 2^32: 4294967301 gives 5
// and 3000000000 gives -1294967296. Doubles are truncated and held instead of wrapped.
int32_t int32Reading(const Value& v) {
    if (v.IsInt64() || v.IsUint64())
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(int64Reading(v))));
    return truncateHeld<int32_t>(v.GetDouble());
}

// Only a double within float range keeps its fraction. Everything else, integers included, takes
// the int32 path, so 5000000000 reads as 705032704 and a double of 1e40 as 2147483648.0f.
float floatOrIntReading(const Value& v) {
    if (v.IsFloat())
        return static_cast<float>(v.GetDouble());
    return static_cast<float>(int32Reading(v));
}

// The name is copied into allocator, so the caller's std::string may be destroyed after the call;
// the copy stops at the first zero byte.
Value copiedName(const std::string& name, Allocator& allocator) {
    return Value(name.c_str(), allocator);
}

}  // namespace

// True only when jsonbound reports no error. Otherwise one line is logged: the depth limit when
// too_deep is set, rapidjson's English message for the error code in any other case.
bool Parse(const char* text, size_t length, rapidjson::Document& document) {
    const jsonbound::Outcome outcome = jsonbound::Parse(text, length, document, kMaxNestingDepth);
    if (!outcome.result.IsError())
        return true;
    if (outcome.too_deep)
        QLN_LOGE("json refused: nested deeper than %u levels at offset %zu", kMaxNestingDepth,
                 outcome.result.Offset());
    else
        QLN_LOGE("json parse error at offset %zu: %s", outcome.result.Offset(),
                 rapidjson::GetParseError_En(outcome.result.Code()));
    return false;
}

// Each Has function is true only for a present member of exactly that kind; a non-object or a
// missing name gives false.
bool HasBool(const Value& object, const std::string& name) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsBool();
}

bool HasNumber(const Value& object, const std::string& name) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsNumber();
}

bool HasArray(const Value& object, const std::string& name) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsArray();
}

bool HasObject(const Value& object, const std::string& name) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsObject();
}

// Only a boolean is taken; a number such as 1 or a string "true" yields def.
bool GetBool(const Value& object, const std::string& name, bool def) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsBool() ? v->GetBool() : def;
}

// Integer members are widened by GetDouble, so 3 reads as 3.0, and integers beyond 2^53 lose their
// low bits.
double GetDouble(const Value& object, const std::string& name, double def) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsNumber() ? v->GetDouble() : def;
}

float GetFloat(const Value& object, const std::string& name, float def) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsNumber() ? static_cast<float>(v->GetDouble()) : def;
}

// Unlike GetFloat, a number outside float range does not become infinite; it is read as an integer
// (see floatOrIntReading).
float GetFloatOrInt(const Value& object, const std::string& name, float def) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsNumber() ? floatOrIntReading(*v) : def;
}

// Any number is accepted; a fractional value such as 7.9 reads as 7.
int32_t GetInt(const Value& object, const std::string& name, int32_t def) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsNumber() ? int32Reading(*v) : def;
}

int64_t GetInt64(const Value& object, const std::string& name, int64_t def) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsNumber() ? int64Reading(*v) : def;
}

// The copy goes through the C string, so characters after an embedded zero byte are dropped.
std::string GetString(const Value& object, const std::string& name, const std::string& def) {
    const Value* v = findMember(object, name);
    return v != nullptr && v->IsString() ? std::string(v->GetString()) : def;
}

// out is written on both paths, with def when the member is missing or not a boolean, so out must
// not be null.
bool TryGetBool(const Value& object, const std::string& name, bool* out, bool def) {
    const Value* v = findMember(object, name);
    bool taken = v != nullptr && v->IsBool();
    *out = taken ? v->GetBool() : def;
    return taken;
}

bool TryGetDouble(const Value& object, const std::string& name, double* out, double def) {
    const Value* v = findMember(object, name);
    bool taken = v != nullptr && v->IsDouble();
    *out = taken ? v->GetDouble() : def;
    return taken;
}

// A double beyond float range, such as 1e40, is refused and stores def, and so is any integer
// literal.
bool TryGetFloatStrict(const Value& object, const std::string& name, float* out, float def) {
    const Value* v = findMember(object, name);
    bool taken = v != nullptr && v->IsFloat();
    *out = taken ? static_cast<float>(v->GetDouble()) : def;
    return taken;
}

// The missing-member path is the only one that stores def, so a caller whose member may be a
// string or another non-number must initialise out itself.
bool TryGetFloat(const Value& object, const std::string& name, float* out, float def) {
    const Value* v = findMember(object, name);
    if (v == nullptr) {
        *out = def;
        return false;
    }
    if (v->IsNumber())
        *out = floatOrIntReading(*v);
    return true;
}

// Gives the same reading as GetInt, and out is written on every path.
bool TryGetInt(const Value& object, const std::string& name, int32_t* out, int32_t def) {
    const Value* v = findMember(object, name);
    bool taken = v != nullptr && v->IsNumber();
    *out = taken ? int32Reading(*v) : def;
    return taken;
}

// Gives the same reading as GetInt64, and out is written on every path.
bool TryGetInt64(const Value& object, const std::string& name, int64_t* out, int64_t def) {
    const Value* v = findMember(object, name);
    bool taken = v != nullptr && v->IsNumber();
    *out = taken ? int64Reading(*v) : def;
    return taken;
}

bool TryGetString(const Value& object, const std::string& name, std::string* out,
                  const std::string& def) {
    const Value* v = findMember(object, name);
    // Assigning the C string copies the text only up to its first zero byte.
    if (v != nullptr && v->IsString()) {
        *out = v->GetString();
        return true;
    }
    if (out != &def)
        *out = def;
    return false;
}

// An existing member's value changes kind if needed (a string member becomes a boolean). Otherwise
// AddBool appends the member, and on a non-object both paths do nothing.
void SetBool(Value& object, const std::string& name, bool value, Allocator& allocator) {
    if (Value* v = findMember(object, name)) {
        v->SetBool(value);
        return;
    }
    AddBool(object, name, value, allocator);
}

void SetInt(Value& object, const std::string& name, int32_t value, Allocator& allocator) {
    if (Value* v = findMember(object, name)) {
        v->SetInt(value);
        return;
    }
    AddInt(object, name, value, allocator);
}

void SetString(Value& object, const std::string& name, const std::string& value,
               Allocator& allocator) {
    if (Value* v = findMember(object, name)) {
        // The length is passed explicitly, so the new value keeps any zero bytes inside `value`;
        // the text is copied into allocator, not referenced.
        v->SetString(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
        return;
    }
    AddString(object, name, value, allocator);
}

// Unlike the other Set functions, an existing member does not keep its place: it is removed and
// the new member goes to the end. Member order changes, and with duplicate names only the first
// one is replaced.
void SetValue(Value& object, const std::string& name, const Value& value, Allocator& allocator) {
    if (!object.IsObject())
        return;
    // Copy first: `value` may live inside the member that is removed.
    Value copy(value, allocator);
    auto it = object.FindMember(name.c_str());
    if (it != object.MemberEnd())
        object.RemoveMember(it);
    // AddMember moves from copy, leaving it null; the copied name keeps the member valid after
    // `name` is gone.
    object.AddMember(copiedName(name, allocator), copy, allocator);
}

// The Add functions never look for an existing name, so two calls give two members of the same
// name, and the readers here then see only the first.
void AddBool(Value& object, const std::string& name, bool value, Allocator& allocator) {
    if (!object.IsObject())
        return;
    object.AddMember(copiedName(name, allocator), Value(value), allocator);
}

void AddInt(Value& object, const std::string& name, int32_t value, Allocator& allocator) {
    if (!object.IsObject())
        return;
    object.AddMember(copiedName(name, allocator), Value(value), allocator);
}

void AddString(Value& object, const std::string& name, const std::string& value,
               Allocator& allocator) {
    if (!object.IsObject())
        return;
    // The text is copied with its explicit length into allocator, so embedded zero bytes are kept.
    Value text(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    object.AddMember(copiedName(name, allocator), text, allocator);
}

void AddValue(Value& object, const std::string& name, const Value& value, Allocator& allocator) {
    if (!object.IsObject())
        return;
    // A deep copy into allocator, so `value` may belong to another document whose allocator goes
    // away later.
    Value copy(value, allocator);
    object.AddMember(copiedName(name, allocator), copy, allocator);
}

}  // namespace jsonutil
