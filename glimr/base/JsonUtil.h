#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Parsing of documents read from outside (resource files, templates), and
// typed access to members of a JSON object. Readers fall back to the given
// default when the member is missing or of another kind; a value that is not
// an object counts as having no members. Names are taken up to their first
// zero byte.
namespace jsonutil {

using Value = rapidjson::Value;
using Allocator = rapidjson::Value::AllocatorType;

// Effect descriptions and templates nest a handful of levels; a document
// nesting deeper than this is refused, so neither the parse nor any walk of
// the document can exhaust the machine stack.
constexpr unsigned kMaxNestingDepth = 128;

// Parses the `length` bytes at `text` into `document` with a parser that
// keeps its own stack. False, with a log line saying why and at which
// offset, when the text is not JSON or nests beyond kMaxNestingDepth; the
// document is then null.
bool Parse(const char* text, size_t length, rapidjson::Document& document);

bool HasBool(const Value& object, const std::string& name);
bool HasNumber(const Value& object, const std::string& name);
bool HasArray(const Value& object, const std::string& name);
bool HasObject(const Value& object, const std::string& name);

bool GetBool(const Value& object, const std::string& name, bool def);
// Any number, as a double.
double GetDouble(const Value& object, const std::string& name, double def);
// Any number, as a double converted to float (infinite beyond float range).
float GetFloat(const Value& object, const std::string& name, float def);
// A double within float range as float; any other number by its integer
// reading.
float GetFloatOrInt(const Value& object, const std::string& name, float def);
// Integer readings: an integer gives its low 32 (or all 64) bits, so an
// unsigned value above the signed range wraps; a fractional number is
// truncated toward zero and held at the ends of the range.
int32_t GetInt(const Value& object, const std::string& name, int32_t def);
int64_t GetInt64(const Value& object, const std::string& name, int64_t def);
// The text up to its first zero byte.
std::string GetString(const Value& object, const std::string& name, const std::string& def);

// Each stores the member's value and returns true when it is taken;
// otherwise stores the default and returns false (TryGetFloat: see there).
bool TryGetBool(const Value& object, const std::string& name, bool* out, bool def);
// Only numbers stored as doubles (an integer literal is refused).
bool TryGetDouble(const Value& object, const std::string& name, double* out, double def);
// Only doubles within float range.
bool TryGetFloatStrict(const Value& object, const std::string& name, float* out, float def);
// True whenever the member exists: a number is stored as GetFloatOrInt reads
// it, any other kind leaves *out unchanged. A missing member stores the
// default and returns false.
bool TryGetFloat(const Value& object, const std::string& name, float* out, float def);
bool TryGetInt(const Value& object, const std::string& name, int32_t* out, int32_t def);
bool TryGetInt64(const Value& object, const std::string& name, int64_t* out, int64_t def);
// The default is not copied onto itself (out may point at def).
bool TryGetString(const Value& object, const std::string& name, std::string* out,
                  const std::string& def);

// Writers: replace the member's value, or append the member when it is
// missing. Names and texts are copied into `allocator`.
void SetBool(Value& object, const std::string& name, bool value, Allocator& allocator);
void SetInt(Value& object, const std::string& name, int32_t value, Allocator& allocator);
void SetString(Value& object, const std::string& name, const std::string& value,
               Allocator& allocator);
// An existing member is removed first (the last member moves into its
// place), then a deep copy of `value` is appended.
void SetValue(Value& object, const std::string& name, const Value& value, Allocator& allocator);

// Append without looking for an existing member.
void AddBool(Value& object, const std::string& name, bool value, Allocator& allocator);
void AddInt(Value& object, const std::string& name, int32_t value, Allocator& allocator);
void AddString(Value& object, const std::string& name, const std::string& value,
               Allocator& allocator);
void AddValue(Value& object, const std::string& name, const Value& value, Allocator& allocator);

}  // namespace jsonutil
