// AMF0 and AMF3 values against byte vectors: decoding, encoding, limits
// and lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

// Views the vector's bytes as the char pointer the C decoders take; the pointer is only good while
// the vector lives and is not resized.
const char* chars(const Bytes& b) {
    return reinterpret_cast<const char*>(b.data());
}
// The decoders take an int length, so sizes are narrowed; the largest vector here is a 65,536-byte
// string plus its five header bytes.
int isize(const Bytes& b) {
    return static_cast<int>(b.size());
}

// Copies a decoded text by its length, not up to a zero byte; a zero length gives an empty string
// without touching value, so a zero-initialised AMFText with a null value can be passed.
std::string text(const AMFText& t) {
    return t.length ? std::string(t.value, t.length) : "";
}
// Points an AMFText at the string's own bytes without copying, so the string must outlive every
// use of the text; const is cast away only because AMFText holds a plain char pointer.
AMFText view(const std::string& s) {
    return AMFText{const_cast<char*>(s.data()), static_cast<int32_t>(s.size())};
}
// literals live for the whole run
AMFText view(const char* s) {
    // Counted with strlen, so the text ends at the literal's first zero byte.
    return AMFText{const_cast<char*>(s), static_cast<int32_t>(std::strlen(s))};
}

// Owns a decoded list.
struct Decoded {
    // Starts zeroed, and the destructor clears it whether or not the decode succeeded, so each
    // case that decodes into a Decoded releases its properties at the end of its scope.
    AMFPropList list{};
    // The decoder's result: bytes consumed, or -1 when the input was refused.
    int used = 0;
    ~Decoded() { AMF_Clear(&list); }
};

// Encodes one property into room bytes and trims the vector to what AMFProp_Encode wrote; a null
// end (too little room, or a type the encoder refuses) gives an empty vector, which the tests read
// as failure.
Bytes encode_prop(const AMFProp& prop, size_t room = 4096) {
    Bytes out(room);
    char* begin = reinterpret_cast<char*>(out.data());
    char* end = AMFProp_Encode(&prop, begin, begin + room);
    if (!end)
        return {};
    // end - begin is the number of bytes written, e.g. 9 for an unnamed number: the marker and
    // eight value bytes.
    out.resize(static_cast<size_t>(end - begin));
    return out;
}

// The name points at the literal without copying; an empty name encodes as a bare value with no
// name bytes, as the EncodedProperties table shows.
AMFProp number_prop(const char* name, double v) {
    AMFProp p{};
    p.name = AMFText{const_cast<char*>(name), static_cast<int32_t>(std::strlen(name))};
    p.type = AMF_NUMBER;
    p.value.number = v;
    return p;
}

// Byte vectors that decode to a list of `count` values using `used` bytes,
// or are refused (-1).
struct ListRow {
    const char* what;
    const char* bytes;
    int used;
    int count;
};

// Runs every row through the given decoder; the count is compared only when the row expects
// success, since a refused decode leaves nothing defined to check.
void expect_lists(const std::vector<ListRow>& rows, int (*decode)(AMFPropList*, const Bytes&)) {
    for (const auto& row : rows) {
        Bytes b = hex(row.bytes);
        // A fresh Decoded per row, so each row's list is cleared before the next one decodes.
        Decoded d;
        d.used = decode(&d.list, b);
        EXPECT_EQ(d.used, row.used) << row.what;
        if (row.used >= 0) {
            EXPECT_EQ(d.list.count, row.count) << row.what;
        }
    }
}

// ---- AMF3 U29 --------------------------------------------------------------

TEST(Amf3, U29Forms) {
    const struct {
        const char* bytes;
        int used;
        uint32_t value;   // unsigned reading: lengths, references, headers
        int32_t integer;  // integer values: 29-bit two's complement
    } table[] = {
        {"7f", 1, 127, 127},
        {"81 00", 2, 128, 128},
        {"ff 7f", 2, 0x3fff, 0x3fff},
        {"81 80 00", 3, 0x4000, 0x4000},
        {"80 80 80 ff", 4, 255, 255},  // the fourth byte gives all 8 bits
        {"bf ff ff ff", 4, 0x0fffffff, 0x0fffffff},
        {"c0 80 80 00", 4, 0x10000000, -0x10000000},
        {"ff ff ff ff", 4, 0x1fffffff, -1},
    };
    // Each row is checked three ways: as a raw U29, cut one byte short, and wrapped as an AMF3
    // integer value.
    for (const auto& row : table) {
        Bytes b = hex(row.bytes);
        uint32_t v = 0;
        EXPECT_EQ(AMF3ReadU29(chars(b), isize(b), &v), row.used) << row.bytes;
        EXPECT_EQ(v, row.value) << row.bytes;
        // The integer reading sign-extends from bit 28: 0x10000000 becomes 0x10000000 - 0x20000000
        // = -0x10000000 and 0x1fffffff becomes -1, while 0x0fffffff stays positive.
        EXPECT_EQ(AMF3_IntegerValue(v), row.integer) << row.bytes;

        // cut short by one byte: no value
        EXPECT_EQ(AMF3ReadU29(chars(b), isize(b) - 1, &v), -1) << row.bytes;

        // as an AMF3 integer value (marker 0x04)
        Bytes prop_bytes = concat({hex("04"), b});
        AMFProp p;
        // The marker byte adds one to the bytes used, so a four-byte U29 reports 5.
        ASSERT_EQ(AMF3Prop_Decode(&p, chars(prop_bytes), isize(prop_bytes), 0), row.used + 1);
        EXPECT_EQ(p.type, AMF_NUMBER);
        // Integers come out as AMF_NUMBER holding the signed reading, not the unsigned U29.
        EXPECT_EQ(p.value.number, row.integer) << row.bytes;
    }
}

// AMF3ReadString returns the bytes used or -1; a length whose text would run past the input is
// refused however large the header says it is.
TEST(Amf3, StringsAreBoundedAndReferencesEmpty) {
    const struct {
        const char* bytes;
        int used;  // -1: refused
        const char* text;
    } table[] = {
        {"0b 68 65 6c 6c 6f", 6, "hello"},
        {"01", 1, ""},
        {"04 68 69", 1, ""},              // reference: header only, empty text
        {"0b 68 65 6c 6c", -1, nullptr},  // one byte short
        {"ff ff ff ff 41", -1, nullptr},  // huge length, not a negative one
        {"c0 80 80 01 41", -1, nullptr},  // length 0x08000000
        {"", -1, nullptr},
    };
    for (const auto& row : table) {
        Bytes b = hex(row.bytes);
        AMFText t{};
        EXPECT_EQ(AMF3ReadString(chars(b), isize(b), &t), row.used) << row.bytes;
        // Refused rows carry no text, so t is not inspected after a failure.
        if (row.text) {
            EXPECT_EQ(text(t), row.text) << row.bytes;
        }
    }
}

// Every AMF3 scalar decodes into one of the AMF0 types, so callers deal with a single set of
// types.
TEST(Amf3, ValuesBecomeAmf0Types) {
    const struct {
        const char* bytes;
        int type;
        double number;
        const char* text;
    } table[] = {
        {"00", AMF_NULL, 0, nullptr},
        {"01", AMF_NULL, 0, nullptr},
        {"02", AMF_BOOLEAN, 0, nullptr},
        {"03", AMF_BOOLEAN, 1, nullptr},
        {"05 40 09 21 fb 54 44 2d 18", AMF_NUMBER, 3.141592653589793, nullptr},
        {"06 07 61 62 63", AMF_STRING, 0, "abc"},
        {"07 03 78", AMF_STRING, 0, "x"},
        {"0b 03 79", AMF_STRING, 0, "y"},
        {"08 01 42 70 00 00 00 00 00 00", AMF_NUMBER, 65536.0 * 65536.0 * 256.0, nullptr},
        {"08 02", AMF_NULL, 0, nullptr},  // date reference: defined as null
    };
    for (const auto& row : table) {
        Bytes b = hex(row.bytes);
        AMFProp p;
        // Each row must consume exactly its bytes, which checks the decoder's length accounting as
        // well as the value.
        ASSERT_EQ(AMF3Prop_Decode(&p, chars(b), isize(b), 0), isize(b)) << row.bytes;
        EXPECT_EQ(p.type, row.type) << row.bytes;
        // Booleans are compared through AMFProp_Number as well, false reading as 0 and true as 1.
        if (row.type == AMF_NUMBER || row.type == AMF_BOOLEAN) {
            EXPECT_EQ(AMFProp_Number(&p), row.number) << row.bytes;
        }
        if (row.text) {
            EXPECT_EQ(text(p.value.text), row.text) << row.bytes;
        }
    }
    // arrays, byte arrays and unknown markers are refused
    for (const char* refused : {"09 01", "0c 01", "0d", "05 00 00"}) {
        Bytes b = hex(refused);
        AMFProp p;
        EXPECT_EQ(AMF3Prop_Decode(&p, chars(b), isize(b), 0), -1) << refused;
    }
}

// AMF_Decode reads the one value after the AVM+ marker as AMF3, then goes on reading AMF0, so the
// list holds both the object and the following number.
TEST(Amf3, ObjectsInsideAmf0) {
    LogCapture log;
    // Logging everything lets the decoder's class-name line reach the capture so its exact text
    // can be checked.
    RTMP_SetLogLevel(RTMP_LOGALL);
    // AVM+ marker, AMF3 object, sealed class "Foo" with member "a" = 5,
    // followed by an AMF0 number that must still be read
    Bytes sealed = hex("11 0a 13 07 46 6f 6f 03 61 04 05  00 3f f0 00 00 00 00 00 00");
    Decoded d;
    d.used = AMF_Decode(&d.list, chars(sealed), isize(sealed), 0);
    ASSERT_EQ(d.used, isize(sealed));
    ASSERT_EQ(d.list.count, 2);
    EXPECT_EQ(d.list.props[0].type, AMF_OBJECT);
    AMFPropList obj;
    // obj is filled from the property's own list and is not cleared separately; only d is cleared
    // at the end of the scope.
    AMFProp_Object(&d.list.props[0], &obj);
    ASSERT_EQ(obj.count, 1);
    EXPECT_EQ(text(obj.props[0].name), "a");
    EXPECT_EQ(AMFProp_Number(&obj.props[0]), 5);
    EXPECT_EQ(AMFProp_Number(&d.list.props[1]), 1.0);
    // the class name is printed with its length, not up to a zero byte
    EXPECT_TRUE(log.contains("Class name: Foo, externalizable: 0, dynamic: 0, classMembers: 1"));

    // dynamic, anonymous: members until an empty name
    Bytes dynamic = hex("0a 0b 01 03 62 06 05 78 79 03 63 03 01");
    Decoded dd;
    // The dynamic members come out as a flat list named by their keys, in the order they appear.
    ASSERT_EQ(AMF3_Decode(&dd.list, chars(dynamic), isize(dynamic), 1), isize(dynamic));
    ASSERT_EQ(dd.list.count, 2);
    EXPECT_EQ(text(dd.list.props[0].name), "b");
    EXPECT_EQ(text(dd.list.props[0].value.text), "xy");
    EXPECT_EQ(text(dd.list.props[1].name), "c");
    EXPECT_EQ(dd.list.props[1].type, AMF_BOOLEAN);

    // externalizable: one value under a fixed name
    Bytes ext = hex("0a 07 03 45 04 2a");
    Decoded de;
    ASSERT_EQ(AMF3_Decode(&de.list, chars(ext), isize(ext), 1), isize(ext));
    ASSERT_EQ(de.list.count, 1);
    EXPECT_EQ(text(de.list.props[0].name), "DEFAULT_ATTRIBUTE");
    EXPECT_EQ(AMFProp_Number(&de.list.props[0]), 42);
}

// Two outcomes: a reference or members that run out still consume their bytes and give an empty
// list, while a cut header, name or unsupported value refuses the whole input with -1.
TEST(Amf3, MalformedObjects) {
    // The decoder is wrapped so expect_lists can pass each row's bytes with their length.
    expect_lists(
        {
            {"object reference", "0a 02", 2, 0},
            {"traits reference", "0a 01", 2, 0},
            // declared members run out: everything counts as consumed
            {"members cut short", "0a 23 01 03 61", 5, 0},
            {"values cut short", "0a 13 01 03 61", 5, 0},
            // a member whose value cannot be read fails the object: nothing
            // tells where the next value would start
            {"unsupported member value", "0a 13 01 03 61 09 01", -1, 0},
            {"class name cut short", "0a 13 07 46", -1, 0},
            {"header cut short", "0a ff", -1, 0},
            {"dynamic member cut short", "0a 0b 01 03 62 06", -1, 0},
        },
        [](AMFPropList* list, const Bytes& b) { return AMF3_Decode(list, chars(b), isize(b), 1); });
}

// ---- AMF0 decoding -------------------------------------------------------

TEST(Amf0, ScalarValues) {
    // Unlike the AMF3 table, AMFProp_Number is checked on every row, so strings and nulls must
    // read as 0.
    const struct {
        const char* bytes;
        int type;
        double number;
        const char* text;
    } table[] = {
        {"00 40 59 00 00 00 00 00 00", AMF_NUMBER, 100.0, nullptr},
        {"01 00", AMF_BOOLEAN, 0, nullptr},
        {"01 07", AMF_BOOLEAN, 1, nullptr},
        {"02 00 03 61 62 63", AMF_STRING, 0, "abc"},
        {"02 00 00", AMF_STRING, 0, ""},
        {"05", AMF_NULL, 0, nullptr},
        {"06", AMF_NULL, 0, nullptr},  // undefined
        {"0d", AMF_NULL, 0, nullptr},  // unsupported
        {"0c 00 00 00 02 68 69", AMF_STRING, 0, "hi"},
        {"0f 00 00 00 03 3c 61 3e", AMF_XML_DOC, 0, "<a>"},
    };
    for (const auto& row : table) {
        Bytes b = hex(row.bytes);
        AMFProp p;
        ASSERT_EQ(AMFProp_Decode(&p, chars(b), isize(b), 0), isize(b)) << row.bytes;
        EXPECT_EQ(p.type, row.type) << row.bytes;
        EXPECT_EQ(AMFProp_Number(&p), row.number) << row.bytes;
        if (row.text) {
            EXPECT_EQ(text(p.value.text), row.text) << row.bytes;
        }
    }

    // A date is a marker, eight number bytes and a two-byte signed time-zone offset, which comes
    // out in utc_offset.
    Bytes date = hex("0b 42 74 00 00 00 00 00 00 ff c4");
    AMFProp p;
    // 1 marker + 8 number bytes + 2 offset bytes = 11.
    ASSERT_EQ(AMFProp_Decode(&p, chars(date), isize(date), 0), 11);
    EXPECT_EQ(p.type, AMF_DATE);
    EXPECT_EQ(p.utc_offset, -60);
}

// Truncates toward zero inside int32's range and gives the fallback, -99 here, for anything
// outside it, infinities and NaN; 2147483647.5 truncates to INT32_MAX, while 2147483648.0 already
// falls out.
TEST(Amf0, NumbersFromThePeerBecomeIntsOnlyInRange) {
    // A transaction or stream id is a double the peer chooses; out of
    // int's range the conversion would be undefined.
    const double nan = std::nan("");
    const struct {
        double number;
        int32_t want;
    } cases[] = {
        {1.0, 1},
        {7.9, 7},
        {-7.9, -7},
        {2147483647.0, 2147483647},
        {2147483647.5, 2147483647},
        {-2147483648.0, INT32_MIN},
        {-2147483648.5, INT32_MIN},
        {2147483648.0, -99},
        {-2147483649.0, -99},
        {1e300, -99},
        {-1e300, -99},
        {HUGE_VAL, -99},
        {-HUGE_VAL, -99},
        {nan, -99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AMF_NumberToInt32(c.number, -99), c.want) << c.number;
}

// Each length is written, its header checked, read back, then written with one byte too little
// room and read with one byte missing.
TEST(Amf0, StringsAtTheLengthBoundary) {
    // 65,535 bytes: a string; 65,536: a long string, read back as a string
    for (size_t len : {size_t{65535}, size_t{65536}}) {
        // First and last bytes differ from the filler, so a copy shifted by one byte would not
        // compare equal.
        std::string s(len, 'q');
        s[0] = 'a';
        s[len - 1] = 'z';
        AMFText t = view(s);
        // The 16 spare bytes cover even the five-byte long-string header.
        Bytes out(len + 16);
        char* begin = reinterpret_cast<char*>(out.data());
        char* end = AMF_WriteString(begin, begin + out.size(), &t);
        ASSERT_NE(end, nullptr);
        out.resize(static_cast<size_t>(end - begin));
        // At 65,535 the length fits in two bytes, so 3 header bytes; at 65,536 the long-string
        // marker takes a four-byte length, so 5.
        if (len < 65536) {
            EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 3)), "02 ff ff");
            EXPECT_EQ(out.size(), len + 3);
        } else {
            EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 5)), "0c 00 01 00 00");
            EXPECT_EQ(out.size(), len + 5);
        }
        AMFProp p;
        ASSERT_EQ(AMFProp_Decode(&p, chars(out), isize(out), 0), isize(out));
        EXPECT_EQ(p.type, AMF_STRING);
        EXPECT_EQ(text(p.value.text), s);

        // one byte too little room, or one byte missing: refused
        EXPECT_EQ(AMF_WriteString(begin, begin + out.size() - 1, &t), nullptr);
        EXPECT_EQ(AMFProp_Decode(&p, chars(out), isize(out) - 1, 0), -1);
    }
}

// The container is decoded as one value and its member list handed to the Decoded, which then
// clears it; on -1 nothing is handed over.
TEST(Amf0, ObjectsAndArrays) {
    expect_lists(
        {
            {"object", "03 00 01 61 05 00 01 62 01 01 00 00 09", 13, 2},
            // ends right after its last member, without an end marker
            {"object without end marker", "03 00 01 61 00 3f f0 00 00 00 00 00 00", 13, 1},
            // the count is advisory: the end marker closes it
            {"ECMA array, wrong count", "08 00 00 00 05 00 01 61 05 00 00 09", 12, 1},
            {"strict array", "0a 00 00 00 02 05 01 01", 8, 2},
            {"empty strict array", "0a 00 00 00 00", 5, 0},
            // an element that fails fails the array
            {"strict array, failing element", "0a 00 00 00 02 05 07 00 01", -1, 0},
            {"strict array, count beyond the bytes", "0a ff ff ff ff 05", -1, 0},
            {"object, member name beyond the bytes", "03 00 09 61", -1, 0},
            {"object, member value cut short", "03 00 01 61 02 00 05 61", -1, 0},
        },
        // the container is one value; its members are the list
        [](AMFPropList* list, const Bytes& b) {
            AMFProp p;
            int used = AMFProp_Decode(&p, chars(b), isize(b), 0);
            if (used >= 0)
                *list = p.value.list;
            return used;
        });
}

// The capture is emptied before each row so a message from an earlier row cannot satisfy the
// check; some markers are refused with a message, others silently.
TEST(Amf0, RefusedMarkers) {
    LogCapture log;
    RTMP_SetLogLevel(RTMP_LOGALL);
    const struct {
        const char* bytes;
        const char* message;  // nullptr: refused without a word
    } table[] = {
        {"04", "AMF_MOVIECLIP reserved!"}, {"07 00 01", "AMF_REFERENCE not supported!"},
        {"0e", "AMF_RECORDSET reserved!"}, {"10 00 01 61", "AMF_TYPED_OBJECT not supported!"},
        {"12", "unknown datatype 0x12"},   {"09", nullptr},
    };
    for (const auto& row : table) {
        log.clear();
        Bytes b = hex(row.bytes);
        AMFProp p;
        EXPECT_EQ(AMFProp_Decode(&p, chars(b), isize(b), 0), -1) << row.bytes;
        if (row.message)
            EXPECT_TRUE(log.contains(row.message)) << row.bytes;
        else
            EXPECT_TRUE(log.entries().empty()) << row.bytes;
    }
}

TEST(Amf0, CommandBodyAndNames) {
    // a connect command: name, transaction, object with an end marker
    Bytes body =
        hex("02 00 07 63 6f 6e 6e 65 63 74"           // "connect"
            "00 3f f0 00 00 00 00 00 00"              // 1
            "03 00 03 61 70 70 02 00 04 6c 69 76 65"  // {app: "live"
            "00 08 64 75 72 61 74 69 6f 6e"           //  duration:
            "00 40 24 00 00 00 00 00 00"              //  10
            "00 00 09");                              // }
    Decoded d;
    d.used = AMF_Decode(&d.list, chars(body), isize(body), 0);
    ASSERT_EQ(d.used, isize(body));
    ASSERT_EQ(AMF_PropCount(&d.list), 3);
    AMFText method;
    // A null name with index 0 takes the first property, here the command name.
    AMFProp_String(AMF_FindProp(&d.list, nullptr, 0), &method);
    EXPECT_EQ(text(method), "connect");

    // index >= 0 ignores the name; a miss gives the shared invalid property
    AMFText other = view("other");
    // Index 0 returns the first property even though its name is not "other".
    EXPECT_EQ(AMF_FindProp(&d.list, &other, 0), &d.list.props[0]);
    // Index -1 searches by name; a miss returns a property that is not valid and reads as the
    // number 0.
    AMFProp* miss = AMF_FindProp(&d.list, &other, -1);
    EXPECT_FALSE(AMFProp_Valid(miss));
    EXPECT_EQ(AMFProp_Number(miss), 0);
    // Index 3 is past the three properties, so it misses as well.
    EXPECT_FALSE(AMFProp_Valid(AMF_FindProp(&d.list, nullptr, 3)));

    AMFProp found;
    AMFText duration = view("duration");
    // duration sits inside the object, the third top-level value, yet is found: the search goes
    // into nested objects and copies the match into found.
    ASSERT_TRUE(AMF_FindFirstMatch(&d.list, &duration, &found));
    EXPECT_EQ(AMFProp_Number(&found), 10);
    AMFText prefix = view("dur");
    // A prefix match needs a name strictly longer than the prefix: "dur" finds duration, the full
    // "duration" finds nothing.
    ASSERT_TRUE(AMF_FindPrefixMatch(&d.list, &prefix, &found));
    EXPECT_EQ(text(found.name), "duration");
    AMFText whole = view("duration");
    EXPECT_FALSE(AMF_FindPrefixMatch(&d.list, &whole, &found));  // must be longer

    // with names: a name that runs past the bytes
    Bytes bad_name = hex("00 09 61 62 05");
    AMFProp p;
    EXPECT_EQ(AMFProp_Decode(&p, chars(bad_name), isize(bad_name), 1), -1);
}

// Containers nested n deep, as the single top-level value.
Bytes nested_objects(int n) {
    // The outer marker, then n-1 members each opening another object, then n closing sequences,
    // one per level.
    Bytes b{0x03};
    for (int i = 1; i < n; i++)
        b.insert(b.end(), {0x00, 0x01, 0x61, 0x03});
    for (int i = 0; i < n; i++)
        b.insert(b.end(), {0x00, 0x00, 0x09});
    return b;
}

// Each level is a one-element strict array whose element is the next level; the innermost element
// is a single null byte.
Bytes nested_strict_arrays(int n) {
    Bytes b;
    for (int i = 0; i < n; i++)
        b.insert(b.end(), {0x0a, 0x00, 0x00, 0x00, 0x01});
    b.push_back(0x05);
    return b;
}

// An AVM+ marker, then AMF3 objects each holding one sealed member whose value is the next object;
// the innermost has no members.
Bytes nested_amf3(int n) {
    Bytes b{0x11, 0x0a};
    for (int i = 1; i < n; i++)
        b.insert(b.end(), {0x13, 0x01, 0x03, 0x61, 0x0a});
    b.insert(b.end(), {0x03, 0x01});  // innermost: no members
    return b;
}

// Each kind is decoded at depth 1, exactly AMF_MAX_NESTING, one past it and 100000: up to the
// limit every byte is consumed, beyond it the decode is refused at any depth.
TEST(Amf0, NestingIsLimited) {
    const struct {
        const char* what;
        Bytes (*make)(int);
    } kinds[] = {{"objects", nested_objects},
                 {"strict arrays", nested_strict_arrays},
                 {"AMF3 objects", nested_amf3}};
    for (const auto& kind : kinds) {
        for (int depth : {1, AMF_MAX_NESTING, AMF_MAX_NESTING + 1, 100000}) {
            Bytes b = kind.make(depth);
            Decoded d;
            d.used = AMF_Decode(&d.list, chars(b), isize(b), 0);
            if (depth <= AMF_MAX_NESTING)
                EXPECT_EQ(d.used, isize(b)) << kind.what << " " << depth;
            else
                EXPECT_EQ(d.used, -1) << kind.what << " " << depth;
        }
    }
}

// ---- AMF0 encoding -------------------------------------------------------

TEST(Amf0, EncodedProperties) {
    // The string value views the local live, which outlives the table built from this property.
    AMFProp str{};
    str.name = view("app");
    str.type = AMF_STRING;
    std::string live = "live";
    str.value.text = view(live);

    AMFProp flag{};
    flag.type = AMF_BOOLEAN;
    // A boolean holding 2 encodes as true (value byte 01): any nonzero number is written as 1.
    flag.value.number = 2;

    AMFProp named_null{};
    named_null.name = view("n");
    named_null.type = AMF_NULL;

    AMFProp null{};
    null.type = AMF_NULL;

    const struct {
        const char* what;
        AMFProp prop;
        const char* bytes;
    } table[] = {
        {"number", number_prop("", 1.0), "00 3f f0 00 00 00 00 00 00"},
        {"named number", number_prop("x", 0.5), "00 01 78 00 3f e0 00 00 00 00 00 00"},
        {"named string", str, "00 03 61 70 70 02 00 04 6c 69 76 65"},
        {"boolean", flag, "01 01"},
        {"null", null, "05"},
        // a null member keeps its name, or the object could not be read
        {"named null", named_null, "00 01 6e 05"},
    };
    // Compared as hex strings so a mismatch prints readable bytes.
    for (const auto& row : table)
        EXPECT_EQ(to_hex(encode_prop(row.prop)), to_hex(hex(row.bytes))) << row.what;

    // An XML document has no encoder: encoding logs the type's number and fails, leaving an empty
    // vector.
    AMFProp xml{};
    xml.type = AMF_XML_DOC;
    LogCapture log;
    EXPECT_TRUE(encode_prop(xml).empty());
    EXPECT_TRUE(log.contains("invalid type. 15"));
    // AMF_INVALID fails as well; its log is not checked.
    AMFProp invalid{};
    invalid.type = AMF_INVALID;
    EXPECT_TRUE(encode_prop(invalid).empty());
}

// Both list encoders must write exactly the expected bytes, need room for the end marker and
// produce bytes that read back.
TEST(Amf0, EncodedListsAndRoom) {
    AMFPropList list{};
    AMFProp a = number_prop("a", 1.0);
    AMFProp b{};
    b.name = view("b");
    b.type = AMF_NULL;
    AMF_AppendProp(&list, &a);
    AMF_AppendProp(&list, &b);

    const char* object = "03 00 01 61 00 3f f0 00 00 00 00 00 00 00 01 62 05 00 00 09";
    // The same members as the object, behind the ECMA marker and a four-byte count of 2 instead of
    // the object marker.
    const char* ecma = "08 00 00 00 02 00 01 61 00 3f f0 00 00 00 00 00 00 00 01 62 05 00 00 09";
    const struct {
        const char* what;
        char* (*encode)(const AMFPropList*, char*, char*);
        const char* bytes;
    } table[] = {{"object", AMF_Encode, object}, {"ECMA array", AMF_EncodeEcmaArray, ecma}};
    for (const auto& row : table) {
        Bytes want = hex(row.bytes);
        // One spare byte, so the room check fails only in the exact-size write below, not here.
        Bytes out(want.size() + 1);
        char* begin = reinterpret_cast<char*>(out.data());
        char* end = row.encode(&list, begin, begin + out.size());
        ASSERT_NE(end, nullptr) << row.what;
        out.resize(static_cast<size_t>(end - begin));
        EXPECT_EQ(to_hex(out), to_hex(want)) << row.what;
        // written into exactly its size, the end marker no longer fits
        EXPECT_EQ(row.encode(&list, begin, begin + want.size()), nullptr) << row.what;

        // and it reads back
        AMFProp back;
        ASSERT_EQ(AMFProp_Decode(&back, chars(want), isize(want), 0), isize(want));
        ASSERT_EQ(back.value.list.count, 2);
        EXPECT_EQ(text(back.value.list.props[1].name), "b");
        // Decoding builds a member list for back, released at the end of each row.
        AMFProp_Clear(&back);
    }
    // many members grow the array in steps
    for (int i = 0; i < 40; i++)
        AMF_AppendProp(&list, &a);
    // The 2 members from above plus the 40 appended make 42.
    EXPECT_EQ(AMF_PropCount(&list), 42);
    AMF_Clear(&list);
}

// An element that cannot be encoded ends the strict array early instead of failing it: the count
// written is the number of elements before it, 1 here, so the output still reads back with a
// matching count.
TEST(Amf0, StrictArrayWithAFailingElement) {
    AMFPropList list{};
    AMFProp one = number_prop("", 1.0);
    AMFProp xml{};
    xml.type = AMF_XML_DOC;
    AMFProp two = number_prop("", 2.0);
    AMF_AppendProp(&list, &one);
    AMF_AppendProp(&list, &xml);
    AMF_AppendProp(&list, &two);

    Bytes out(64);
    char* begin = reinterpret_cast<char*>(out.data());
    char* end = AMF_EncodeArray(&list, begin, begin + out.size());
    ASSERT_NE(end, nullptr);
    out.resize(static_cast<size_t>(end - begin));
    // the elements before the failing one, with a count that says so
    EXPECT_EQ(to_hex(out), to_hex(hex("0a 00 00 00 01 00 3f f0 00 00 00 00 00 00")));
    AMFProp back;
    ASSERT_EQ(AMFProp_Decode(&back, chars(out), isize(out), 0), isize(out));
    EXPECT_EQ(back.value.list.count, 1);
    AMFProp_Clear(&back);
    AMF_Clear(&list);
}

// Each writer returns the end of what it wrote when given exactly enough room, and null with one
// byte less.
TEST(Amf0, PrimitiveWritersCheckTheirRoom) {
    char buf[16];
    AMFText name = view("ab");
    const struct {
        const char* what;
        char* (*write)(char*, char*);
        size_t needs;
    } table[] = {
        {"u16", [](char* o, char* e) { return AMF_WriteU16(o, e, 1); }, 2},
        {"u24", [](char* o, char* e) { return AMF_WriteU24(o, e, 1); }, 3},
        {"u32", [](char* o, char* e) { return AMF_WriteU32(o, e, 1); }, 4},
        {"number", [](char* o, char* e) { return AMF_WriteNumber(o, e, 1); }, 9},
        {"boolean", [](char* o, char* e) { return AMF_WriteBoolean(o, e, 1); }, 2},
    };
    for (const auto& row : table) {
        EXPECT_EQ(row.write(buf, buf + row.needs), buf + row.needs) << row.what;
        EXPECT_EQ(row.write(buf, buf + row.needs - 1), nullptr) << row.what;
    }
    // A named boolean is a two-byte name length, the two name bytes, the marker and the value: 6
    // bytes; 5 fails, and so does 3, which ends inside the name.
    EXPECT_EQ(AMF_WriteNamedBoolean(buf, buf + 6, &name, 1), buf + 6);
    EXPECT_EQ(AMF_WriteNamedBoolean(buf, buf + 5, &name, 1), nullptr);
    EXPECT_EQ(AMF_WriteNamedBoolean(buf, buf + 3, &name, 1), nullptr);
}

TEST(Amf0, DumpsPrintTextsByLength) {
    LogCapture log;
    RTMP_SetLogLevel(RTMP_LOGALL);
    // a name followed by its marker, and a string followed by "XX": only the
    // counted bytes may be printed
    Bytes object = hex("03 00 04 6e 61 6d 65 00 3f f0 00 00 00 00 00 00 00 00 09");
    Bytes string = hex("02 00 05 76 61 6c 75 65 58 58");
    Decoded d;
    ASSERT_EQ(AMF_Decode(&d.list, chars(object), isize(object), 0), isize(object));
    AMFProp s;
    // The last two bytes are left out of the input, so the string's counted bytes are followed in
    // memory by others that must not be printed.
    ASSERT_EQ(AMFProp_Decode(&s, chars(string), isize(string) - 2, 0), isize(string) - 2);
    // Appended at the top level after the object, so the dump holds a nested object and a bare
    // string.
    AMF_AppendProp(&d.list, &s);
    AMF_Dump(&d.list);

    std::vector<std::string> lines;
    // Keeps the text after the first ']' of each entry; the comparison below drops one more
    // bracketed prefix.
    for (const auto& e : log.entries())
        lines.push_back(e.text.substr(e.text.find(']') + 1));
    // Names are right-aligned in a field: 10 spaces before the eight-character "no-name." and 14
    // before "name" make 18 characters each.
    const std::vector<std::string> want = {
        "(object begin)", "Property: <Name: " + std::string(10, ' ') + "no-name., OBJECT>",
        "(object begin)", "Property: <Name: " + std::string(14, ' ') + "name, NUMBER:\t1.00>",
        "(object end)",   "Property: <Name: " + std::string(10, ' ') + "no-name., STRING:\tvalue>",
        "(object end)",
    };
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(lines[i].substr(lines[i].find(']') + 1), want[i]);

    // at DEBUG the dumps are silent
    log.clear();
    RTMP_SetLogLevel(RTMP_LOGDEBUG);
    AMF_Dump(&d.list);
    EXPECT_TRUE(log.entries().empty());
    // Sets the level back to ALL for the tests that run after this one in the same process.
    RTMP_SetLogLevel(RTMP_LOGALL);
}

}  // namespace
