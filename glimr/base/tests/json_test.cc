/*
 * Tests the jsonutil helpers over rapidjson. The readers and Try readers are checked against one
 * table of member kinds. The writers are checked for replacing or appending members, and written
 * names, texts and values for being copies. jsonutil::Parse is checked for its nesting bound and
 * its error logging. Each case builds its input with the local parse helper, applies the helper
 * under test, and compares either field by field or by serializing through dump, so expectations
 * can be written as compact JSON text. Log checks count the error lines captured by
 * glimr_test::LogCapture that contain a given substring.
 */
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <limits>
#include <string>

#include "GlimrTestSupport.h"
#include "JsonUtil.h"

namespace {

using rapidjson::Document;
using rapidjson::Value;

// Parses with plain rapidjson rather than jsonutil::Parse, so the fixtures do not depend on the
// code under test; a parse error is a non-fatal failure that shows the text, and the document is
// returned either way.
Document parse(const char* text) {
    Document doc;
    doc.Parse(text);
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

// Serializes compactly with no spaces, which is why the expected strings below contain none;
// members come out in the document's own order, so any reordering shows in comparisons.
std::string dump(const Value& v) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    v.Accept(writer);
    return buffer.GetString();
}

// Holds one member of each kind the readers must tell apart: bools; small ints; 'u', past int32;
// 'big', past int64; a negative int64; 'r', a whole number that rapidjson reads as a double
// because of its '.0'; fractions; 'huge', a double beyond float range; a string, an array, an
// object and null.
const char* kMembers = R"({
  "t": true, "f": false, "i": 1, "n": -1, "u": 3000000000,
  "big": 18446744073709551615, "i64": -5000000000, "r": 3.0, "d": 1.5, "nd": -2.75,
  "huge": 1e39, "s": "x", "a": [1], "o": {"k": 1}, "z": null
})";

// GetFloat's expected result for 'huge': 1e39 is above float's largest finite value, and the table
// expects infinity.
constexpr float kInf = std::numeric_limits<float>::infinity();
// GetInt's expected result for 'huge', where the double is held at the top of the range instead of
// wrapping.
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
// GetInt64's expected result for 'huge', held at the top of the 64-bit range.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Describes how TryGetFloat treats a member. kDefault means it returns false and writes the
// default; only a missing name does this. kUnchanged means it returns true but stores nothing, as
// for bools, strings, arrays, objects and null. kTaken means it returns true and stores
// get_float_or_int.
enum class FloatTry { kDefault, kUnchanged, kTaken };

// Defaults passed: bool true, numbers 9, string "dflt"; TryGetFloat's output
// starts at 7 so that "unchanged" shows.
struct Row {
    // The row expects 's\0junk' to read the string 'x', so the lookup treats the name as ending at
    // its embedded zero.
    std::string name;
    // These flags are the expected Has* results; has_number also gives TryGetInt's and
    // TryGetInt64's expected return.
    bool has_bool, has_number, has_array, has_object;
    bool get_bool;
    double get_double;
    float get_float;
    // For integer members this is the 32-bit int reading as a float, so 'u' gives -1294967296 like
    // get_int; 'd' keeps its fraction as 1.5f, and 'huge' gives kI32Max as a float, 2147483648.
    float get_float_or_int;
    // Worked values: 'u' 3000000000 - 2^32 = -1294967296; 'i64' -5000000000 + 2*2^32 = 3589934592,
    // which wraps to -705032704; 'nd' -2.75 truncates to -2.
    int32_t get_int;
    // 'big' (2^64-1) reads as -1 here, while 'u' fits and stays 3000000000.
    int64_t get_int64;
    // "dflt" doubles as the marker for a member that is not a string; the test derives
    // TryGetString's expected return from it.
    const char* get_string;
    bool try_double;        // taken by TryGetDouble
    // Same as try_double except for 'huge', whose double does not fit a float, so the strict
    // reader declines it.
    bool try_float_strict;  // taken by TryGetFloatStrict
    FloatTry try_float;
};

// One row per member of kMembers plus the missing name "nope"; the columns follow Row's field
// order.
const Row kRows[] = {
    {"nope", 0, 0, 0, 0, true, 9, 9, 9, 9, 9, "dflt", 0, 0, FloatTry::kDefault},
    {"t", 1, 0, 0, 0, true, 9, 9, 9, 9, 9, "dflt", 0, 0, FloatTry::kUnchanged},
    {"f", 1, 0, 0, 0, false, 9, 9, 9, 9, 9, "dflt", 0, 0, FloatTry::kUnchanged},
    {"i", 0, 1, 0, 0, true, 1, 1, 1, 1, 1, "dflt", 0, 0, FloatTry::kTaken},
    {"n", 0, 1, 0, 0, true, -1, -1, -1, -1, -1, "dflt", 0, 0, FloatTry::kTaken},
    // Integer readings keep the low bits; above the signed range it wraps.
    {"u", 0, 1, 0, 0, true, 3e9, 3e9f, -1294967296.0f, -1294967296, 3000000000LL, "dflt", 0, 0,
     FloatTry::kTaken},
    {"big", 0, 1, 0, 0, true, 18446744073709551615.0, 1.8446744e19f, -1, -1, -1, "dflt", 0, 0,
     FloatTry::kTaken},
    {"i64", 0, 1, 0, 0, true, -5e9, -5e9f, -705032704.0f, -705032704, -5000000000LL, "dflt", 0, 0,
     FloatTry::kTaken},
    // Fractions: truncated toward zero, held at the ends of the range.
    {"r", 0, 1, 0, 0, true, 3, 3, 3, 3, 3, "dflt", 1, 1, FloatTry::kTaken},
    {"d", 0, 1, 0, 0, true, 1.5, 1.5f, 1.5f, 1, 1, "dflt", 1, 1, FloatTry::kTaken},
    {"nd", 0, 1, 0, 0, true, -2.75, -2.75f, -2.75f, -2, -2, "dflt", 1, 1, FloatTry::kTaken},
    {"huge", 0, 1, 0, 0, true, 1e39, kInf, 2147483648.0f, kI32Max, kI64Max, "dflt", 1, 0,
     FloatTry::kTaken},
    {"s", 0, 0, 0, 0, true, 9, 9, 9, 9, 9, "x", 0, 0, FloatTry::kUnchanged},
    {std::string("s\0junk", 6), 0, 0, 0, 0, true, 9, 9, 9, 9, 9, "x", 0, 0, FloatTry::kUnchanged},
    {"a", 0, 0, 1, 0, true, 9, 9, 9, 9, 9, "dflt", 0, 0, FloatTry::kUnchanged},
    {"o", 0, 0, 0, 1, true, 9, 9, 9, 9, 9, "dflt", 0, 0, FloatTry::kUnchanged},
    {"z", 0, 0, 0, 0, true, 9, 9, 9, 9, 9, "dflt", 0, 0, FloatTry::kUnchanged},
};

// Runs every reader and Try reader on every row, so a change in how one member kind is read fails
// under that row's name.
TEST(JsonUtil, EveryReaderOnEveryMemberKind) {
    using namespace jsonutil;
    Document doc = parse(kMembers);
    // Binds the Document as a plain Value, the type the readers take.
    const Value& o = doc;
    for (const Row& r : kRows) {
        // The trace prints only up to an embedded zero, so the 's\0junk' row is labelled 's'.
        SCOPED_TRACE(r.name.c_str());
        EXPECT_EQ(HasBool(o, r.name), r.has_bool);
        EXPECT_EQ(HasNumber(o, r.name), r.has_number);
        EXPECT_EQ(HasArray(o, r.name), r.has_array);
        EXPECT_EQ(HasObject(o, r.name), r.has_object);
        EXPECT_EQ(GetBool(o, r.name, true), r.get_bool);
        EXPECT_EQ(GetDouble(o, r.name, 9), r.get_double);
        EXPECT_EQ(GetFloat(o, r.name, 9), r.get_float);
        EXPECT_EQ(GetFloatOrInt(o, r.name, 9), r.get_float_or_int);
        EXPECT_EQ(GetInt(o, r.name, 9), r.get_int);
        EXPECT_EQ(GetInt64(o, r.name, 9), r.get_int64);
        EXPECT_EQ(GetString(o, r.name, "dflt"), r.get_string);

        // b starts false and every row expects get_bool afterwards, so TryGetBool writes the
        // default true whenever the member is not a bool.
        bool b = false;
        EXPECT_EQ(TryGetBool(o, r.name, &b, true), r.has_bool);
        EXPECT_EQ(b, r.get_bool);
        double d = 0;
        EXPECT_EQ(TryGetDouble(o, r.name, &d, 9), r.try_double);
        // TryGetDouble writes the default 9 whenever it declines, integer members included.
        EXPECT_EQ(d, r.try_double ? r.get_double : 9);
        float fs = 0;
        EXPECT_EQ(TryGetFloatStrict(o, r.name, &fs, 9), r.try_float_strict);
        EXPECT_EQ(fs, r.try_float_strict ? r.get_float : 9);
        // Starts at 7 rather than the default, so a true return that stores nothing can be told
        // apart from one that stores 9.
        float f = 7;
        EXPECT_EQ(TryGetFloat(o, r.name, &f, 9), r.try_float != FloatTry::kDefault);
        EXPECT_EQ(f, r.try_float == FloatTry::kDefault     ? 9.0f
                     : r.try_float == FloatTry::kUnchanged ? 7.0f
                                                           : r.get_float_or_int);
        int32_t i = 0;
        // TryGetInt returns true for any number, doubles included, and its output always matches
        // GetInt's reading, defaults included.
        EXPECT_EQ(TryGetInt(o, r.name, &i, 9), r.has_number);
        EXPECT_EQ(i, r.get_int);
        int64_t l = 0;
        EXPECT_EQ(TryGetInt64(o, r.name, &l, 9), r.has_number);
        EXPECT_EQ(l, r.get_int64);
        // Starts as "old" so that a failure is seen to write the default "dflt".
        std::string s = "old";
        bool is_string = std::string(r.get_string) != "dflt";
        EXPECT_EQ(TryGetString(o, r.name, &s, "dflt"), is_string);
        EXPECT_EQ(s, r.get_string);
    }
}

// Output and default are the same string here; since 's' is a number, TryGetString must return
// false and leave the text intact.
TEST(JsonUtil, TryGetStringMayTakeItsDefaultAsOutput) {
    Document doc = parse(R"({"s": 1})");
    std::string value = "keep me";
    EXPECT_FALSE(jsonutil::TryGetString(doc, "s", &value, value));
    EXPECT_EQ(value, "keep me");
}

// On a root that is not an object, readers report absence and return defaults, and every writer
// leaves the document as it was; comparing against a fresh parse of the same text shows that
// nothing was added.
TEST(JsonUtil, ValuesThatAreNoObjectsHaveNoMembers) {
    for (const char* text : {"[1, 2]", "3", "\"a\"", "null"}) {
        SCOPED_TRACE(text);
        Document doc = parse(text);
        EXPECT_FALSE(jsonutil::HasNumber(doc, "a"));
        EXPECT_EQ(jsonutil::GetInt(doc, "a", 4), 4);
        std::string s;
        EXPECT_FALSE(jsonutil::TryGetString(doc, "a", &s, "d"));
        jsonutil::SetInt(doc, "a", 1, doc.GetAllocator());
        jsonutil::AddValue(doc, "a", Value(2), doc.GetAllocator());
        jsonutil::SetValue(doc, "a", Value(2), doc.GetAllocator());
        Document again = parse(text);
        EXPECT_EQ(dump(doc), dump(again));
    }
}

// The cases run in order on one document, and each expected string is the state after all earlier
// writes, so inserting or reordering a case means rewriting every later expectation.
TEST(JsonUtil, WritersReplaceOrAppend) {
    Document doc = parse(R"({"a": 1, "b": 2, "c": 3, "d": 4})");
    auto& alloc = doc.GetAllocator();
    struct Case {
        const char* what;
        std::function<void()> write;
        const char* expected;
    } cases[] = {
        {"set bool on existing", [&] { jsonutil::SetBool(doc, "a", true, alloc); },
         R"({"a":true,"b":2,"c":3,"d":4})"},
        {"set int on missing", [&] { jsonutil::SetInt(doc, "e", -7, alloc); },
         R"({"a":true,"b":2,"c":3,"d":4,"e":-7})"},
        {"set string on existing", [&] { jsonutil::SetString(doc, "e", "seven", alloc); },
         R"({"a":true,"b":2,"c":3,"d":4,"e":"seven"})"},
        // Replacing a member in the middle moves the last one into its place.
        {"set value on existing",
         [&] {
             Value v(rapidjson::kArrayType);
             v.PushBack(1, alloc);
             jsonutil::SetValue(doc, "b", v, alloc);
         },
         R"({"a":true,"e":"seven","c":3,"d":4,"b":[1]})"},
        {"set value on missing", [&] { jsonutil::SetValue(doc, "f", Value(false), alloc); },
         R"({"a":true,"e":"seven","c":3,"d":4,"b":[1],"f":false})"},
        {"add does not look", [&] { jsonutil::AddInt(doc, "a", 5, alloc); },
         R"({"a":true,"e":"seven","c":3,"d":4,"b":[1],"f":false,"a":5})"},
        {"set int on existing keeps kinds", [&] { jsonutil::SetInt(doc, "c", 30, alloc); },
         R"({"a":true,"e":"seven","c":30,"d":4,"b":[1],"f":false,"a":5})"},
        {"set bool on missing", [&] { jsonutil::SetBool(doc, "g", false, alloc); },
         R"({"a":true,"e":"seven","c":30,"d":4,"b":[1],"f":false,"a":5,"g":false})"},
    };
    // The checks are non-fatal, so a failed case leaves the later cases checked against a state
    // they did not expect.
    for (const Case& c : cases) {
        c.write();
        EXPECT_EQ(dump(doc), c.expected) << c.what;
    }
    // SetInt with 30 leaves a value that is also a uint, and with -30 one that is only an int, as
    // rapidjson's int setter marks non-negative ints with the unsigned flags too.
    EXPECT_TRUE(doc["c"].IsUint());
    EXPECT_TRUE(doc["e"].IsString());
    jsonutil::SetInt(doc, "c", -30, alloc);
    EXPECT_TRUE(doc["c"].IsInt());
    EXPECT_FALSE(doc["c"].IsUint());
}

// Each source is overwritten after it is written into doc, and the dump must still show the
// originals; both a short and a 100-byte text are used because rapidjson can keep short strings
// inside the value itself.
TEST(JsonUtil, WrittenNamesTextsAndValuesAreCopies) {
    Document doc(rapidjson::kObjectType);
    auto& alloc = doc.GetAllocator();
    std::string name = "name";
    std::string short_text = "short";
    std::string long_text(100, 'L');
    Document source = parse(R"({"inner": {"list": [1, 2, 3]}})");
    jsonutil::AddString(doc, name, short_text, alloc);
    jsonutil::AddString(doc, "long", long_text, alloc);
    jsonutil::AddValue(doc, "copy", source["inner"], alloc);
    jsonutil::AddBool(doc, "flag", true, alloc);
    name.assign("xxxx");
    short_text.assign("#####");
    long_text.assign(100, '#');
    // Changes the source tree after AddValue, so a value shared with the source would show 99.
    source["inner"]["list"][0] = 99;
    std::string expected = R"({"name":"short","long":")" + std::string(100, 'L') +
                           R"(","copy":{"list":[1,2,3]},"flag":true})";
    EXPECT_EQ(dump(doc), expected);

    // A value taken from the member it replaces survives the replacement.
    jsonutil::SetValue(doc, "copy", doc["copy"]["list"], alloc);
    EXPECT_EQ(jsonutil::GetString(doc, "name", ""), "short");
    // After the replacement, 'copy' holds only the former inner list.
    EXPECT_EQ(dump(doc["copy"]), "[1,2,3]");
}

// Wraps inner in depth levels of arrays; Nested(2, "1") is "[[1]]".
std::string Nested(size_t depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Counts error-level lines that contain part, one per line however often it appears in that line.
int Logged(const glimr_test::LogCapture& log, const std::string& part) {
    int n = 0;
    for (const std::string& text : log.texts(kLogLevelError))
        n += text.find(part) != std::string::npos;
    return n;
}

// Exactly kMaxNestingDepth levels of arrays or objects are accepted and one more is refused, as
// are huge unclosed inputs; each refusal must leave the document null and log the depth message,
// never the generic parse error.
TEST(JsonParse, DocumentsNestedBeyondTheBoundAreRefusedWithALogLine) {
    const size_t bound = jsonutil::kMaxNestingDepth;
    std::string objects;
    for (size_t i = 0; i < bound; ++i)
        objects += R"({"a":)";
    // Closes the bound objects opened above, giving {"a":{"a":...1}} with bound object levels.
    objects += "1" + std::string(bound, '}');
    // The "deep inside" case puts bound empty arrays in a list inside the root object, bound + 2
    // levels, so depth must be tracked past earlier siblings.
    const struct {
        const char* what;
        std::string text;
        bool parses;
    } cases[] = {
        {"arrays at the bound", Nested(bound, "1"), true},
        {"objects at the bound", objects, true},
        {"arrays one beyond", Nested(bound + 1, "1"), false},
        {"objects one beyond", "[" + objects + "]", false},
        {"deep inside a wide document", R"({"list": [1, 2, )" + Nested(bound, "") + "]}", false},
        {"150,000 open brackets", std::string(150000, '['), false},
        {"1 MiB of open brackets", std::string(1 << 20, '['), false},
    };
    glimr_test::LogCapture log;
    int refused = 0;
    for (const auto& c : cases) {
        Document doc;
        // Passes an explicit length, so the text need not end in a zero byte.
        EXPECT_EQ(jsonutil::Parse(c.text.data(), c.text.size(), doc), c.parses) << c.what;
        if (!c.parses) {
            EXPECT_TRUE(doc.IsNull()) << c.what;
            ++refused;
        }
    }
    // One depth message per refused case; the literal 128 ties this check to the current bound.
    EXPECT_EQ(Logged(log, "json refused: nested deeper than 128 levels"), refused);
    EXPECT_EQ(Logged(log, "json parse error"), 0);
}

// Parse must keep every value kind exactly as plain rapidjson reads it; malformed or cut-short
// text must fail, leave the document null and log one "json parse error at offset" line each.
TEST(JsonParse, EveryKindOfValueIsKeptAsTheLibraryReadsItAndBadTextIsLogged) {
    const std::string text =
        R"({"null": null, "t": true, "f": false, "int": -5, "uint": 4000000000,)"
        R"( "i64": -9000000000, "u64": 18000000000000000000, "double": 2.5e-3,)"
        R"( "text": "a\"b\u00e9\n", "list": [[], {}, [1, {"k": "v"}]], "": 0})";
    Document doc;
    ASSERT_TRUE(jsonutil::Parse(text.data(), text.size(), doc));
    EXPECT_EQ(dump(doc), dump(parse(text.c_str())));
    // 18000000000000000000 is above int64's maximum but within uint64, so it must stay a uint64
    // and not become a double.
    EXPECT_TRUE(doc["u64"].IsUint64());
    EXPECT_TRUE(doc["double"].IsDouble());

    glimr_test::LogCapture log;
    const std::string bad = R"({"a": [1, 2})";
    // The text's length bounds the parse: the closing bracket after it is
    // not read.
    const std::string cut = "[1, 2]";
    EXPECT_FALSE(jsonutil::Parse(bad.data(), bad.size(), doc));
    EXPECT_TRUE(doc.IsNull());
    // size() - 1 passes 5 bytes, "[1, 2", which is unclosed.
    EXPECT_FALSE(jsonutil::Parse(cut.data(), cut.size() - 1, doc));
    EXPECT_TRUE(jsonutil::Parse(cut.data(), cut.size(), doc));
    // Two failures: the unclosed object and the cut array.
    EXPECT_EQ(Logged(log, "json parse error at offset"), 2);
}

}  // namespace
