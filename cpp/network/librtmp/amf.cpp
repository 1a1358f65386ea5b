// AMF0 and partial AMF3. Every length from the wire is checked against the
// bytes that remain before it is used, and nesting is bounded
// (kAmfMaxDepth), so a hostile body can neither read past its end nor
// exhaust the stack.
#include "network/librtmp/amf.h"

#include <cstdlib>
#include <cstring>

#include "basic/log/zvlog.h"

namespace {

// Encodes the AMF0 values the client writes and decodes AMF0 and a subset of AMF3 from the bytes
// it receives. Encoders take an output cursor and the buffer's end, write big-endian, and return
// the advanced cursor or null; a null fed into the next encoder stays null, so a chain of calls
// needs only one check at its end. Decoders build AMFObj/AMFProp trees whose names and strings
// point into the input buffer, so the buffer must outlive the tree. Property arrays are
// heap-allocated and freed by AMF_Reset. Nested reads carry a depth counter through DecodeProp,
// DecodeObject, Decode3Prop and Decode3Object, which call one another recursively.
const char kSource[] = "..\\..\\..\\cpp\\network\\librtmp\\amf";
#define AMFLOG(level, ...) zvf_log((level), kSource, __LINE__, __func__, __VA_ARGS__)

// Properties are added in steps of this many.
constexpr int kPropStep = 16;
// U29 values at or above this are negative as integers (minus 2^29).
constexpr uint32_t kU29SignBit = 1u << 28;
// Worked example: a raw U29 of 0x1FFFFFFF is at least kU29SignBit, so it reads as 0x1FFFFFFF -
// 2^29 = -1.
constexpr uint32_t kU29Range = 1u << 29;

// Nesting past kAmfMaxDepth fails the whole value: the resynchronisation
// after a bad property (skip to the next object end) does not apply, or a
// deep body would be rescanned byte by byte at every level.
constexpr int kTooDeep = -2;

// A shared sentinel that AMF_GetProp returns on a miss instead of null. Its type is AMF_INVALID,
// so the AMFProp_Get* readers give 0, an empty string or an empty object for it.
const AMFProp kInvalidProp = {{nullptr, 0}, AMF_INVALID, 0, {nullptr, 0}, {0, nullptr}, 0};

// Forward declarations: the AMF0 and AMF3 readers call one another for nested values, so each must
// be declared before the first of them is defined.
int DecodeProp(AMFProp* prop, const char* buffer, int size, bool withName, int depth);
int DecodeObject(AMFObj* obj, const char* buffer, int size, bool withNames, int depth);
int Decode3Prop(AMFProp* prop, const char* buffer, int size, bool withName, int depth);
int Decode3Object(AMFObj* obj, const char* buffer, int size, int depth);

}  // namespace

bool RTMPStr_Equal(const RTMPStr& a, const RTMPStr& b) {
    // Two empty strings compare equal whatever their pointers are, and memcmp is skipped when the
    // length is 0, so a null val is allowed then.
    return a.len == b.len && (a.len == 0 || memcmp(a.val, b.val, a.len) == 0);
}

namespace {

// `bytes` bytes of `value`, most significant first.
char* EncodeBigEndian(char* output, char* end, uint32_t value, int bytes) {
    // A null output from an earlier failed step also gives null here, which lets the AMF_Encode*
    // helpers nest without checking in between.
    if (!output || output + bytes > end)
        return nullptr;
    for (int i = 0; i < bytes; ++i)
        output[i] = (char)(value >> (8 * (bytes - 1 - i)));
    return output + bytes;
}

}  // namespace

char* AMF_EncodeInt16(char* output, char* end, unsigned short value) {
    return EncodeBigEndian(output, end, value, 2);
}

char* AMF_EncodeInt24(char* output, char* end, unsigned int value) {
    return EncodeBigEndian(output, end, value, 3);
}

char* AMF_EncodeInt32(char* output, char* end, unsigned int value) {
    return EncodeBigEndian(output, end, value, 4);
}

char* AMF_EncodeString(char* output, char* end, const RTMPStr& text) {
    if (!output || text.len < 0)
        return nullptr;
    // Texts over 65535 bytes need the long-string marker with a 4-byte length; shorter ones use a
    // 2-byte length.
    bool longForm = text.len > 0xFFFF;
    // Room for the marker, the length and the text. Example: a 3-byte text in short form needs 1 +
    // 2 + 3 = 6 bytes.
    if ((long)(end - output) < (long)text.len + (longForm ? 5 : 3))
        return nullptr;
    if (longForm) {
        *output++ = AMF0_LONG_STRING;
        output = AMF_EncodeInt32(output, end, (unsigned)text.len);
    } else {
        *output++ = AMF0_STRING;
        output = AMF_EncodeInt16(output, end, (unsigned short)text.len);
    }
    if (text.len)
        memcpy(output, text.val, text.len);
    return output + text.len;
}

char* AMF_EncodeNumber(char* output, char* end, double value) {
    if (!output || output + 9 > end)
        return nullptr;
    *output++ = AMF0_NUMBER;
    // The double's IEEE bits are copied into an integer and then written most significant byte
    // first, so the wire order does not depend on the host's byte order.
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    for (int i = 7; i >= 0; --i)
        *output++ = (char)(bits >> (i * 8));
    return output;
}

char* AMF_EncodeBoolean(char* output, char* end, bool value) {
    if (!output || output + 2 > end)
        return nullptr;
    *output++ = AMF0_BOOLEAN;
    *output++ = value ? 0x01 : 0x00;
    return output;
}

namespace {
char* EncodeName(char* output, char* end, const RTMPStr& name) {
    // A property name is a 2-byte length followed by the bytes, with no type marker. The length is
    // cast to 16 bits.
    if (!output || (long)(end - output) < (long)name.len + 2)
        return nullptr;
    output = AMF_EncodeInt16(output, end, (unsigned short)name.len);
    if (name.len)
        memcpy(output, name.val, name.len);
    return output + name.len;
}
}  // namespace

char* AMF_EncodeNamedString(char* output, char* end, const RTMPStr& name, const RTMPStr& value) {
    // The name and the value share one end; if the name does not fit, the null it returns makes
    // the string encoder return null as well.
    return AMF_EncodeString(EncodeName(output, end, name), end, value);
}

char* AMF_EncodeNamedNumber(char* output, char* end, const RTMPStr& name, double value) {
    return AMF_EncodeNumber(EncodeName(output, end, name), end, value);
}

char* AMF_EncodeFpadFalse(char* output, char* end) {
    return AMF_EncodeBoolean(EncodeName(output, end, RTMPSTR("fpad")), end, false);
}

char* AMFProp_Encode(const AMFProp* prop, char* output, char* end) {
    if (!output || prop->type == AMF_INVALID)
        return nullptr;
    // Room for at least a 2-byte name length and a marker, plus the name. A null property is
    // exempt because it is written without its name.
    if (prop->type != AMF_NULL && (long)(end - output) < (long)prop->name.len + 3)
        return nullptr;
    // An empty name writes no length bytes at all, so unnamed properties, such as command
    // arguments, come out as a bare value.
    if (prop->type != AMF_NULL && prop->name.len > 0)
        output = EncodeName(output, end, prop->name);
    switch (prop->type) {
        case AMF_NUMBER:
            return AMF_EncodeNumber(output, end, prop->number);
        case AMF_BOOLEAN:
            return AMF_EncodeBoolean(output, end, prop->number != 0);
        case AMF_STRING:
            return AMF_EncodeString(output, end, prop->str);
        case AMF_OBJECT:
            return AMF_Encode(&prop->obj, output, end);
        case AMF_NULL:
            if (output + 1 > end)
                return nullptr;
            *output++ = AMF0_NULL;
            return output;
        default:
            AMFLOG(ZVLOG_ERROR, "%s, invalid type. %d", __func__, prop->type);
            return nullptr;
    }
}

char* AMF_Encode(const AMFObj* obj, char* output, char* end) {
    // Requires room for at least the object marker and the 3-byte end marker before anything is
    // written.
    if (!output || end - output < 5)
        return nullptr;
    *output++ = AMF0_OBJECT;
    // The first property that fails to encode ends the loop. The properties before it stay in the
    // output, and the object is still closed below if three bytes remain.
    for (int i = 0; i < obj->num; ++i) {
        char* next = AMFProp_Encode(&obj->props[i], output, end);
        if (!next) {
            AMFLOG(ZVLOG_ERROR, "AMF_Encode - failed to encode property in index %d", i);
            break;
        }
        output = next;
    }
    if (output + 3 > end)
        return nullptr;
    // The object end is written as the 24-bit value 0x000009, which is two zero bytes (an empty
    // name) followed by the end marker.
    return AMF_EncodeInt24(output, end, AMF0_OBJECT_END);
}

unsigned short AMF_DecodeInt16(const char* data) {
    const auto* c = (const unsigned char*)data;
    return (unsigned short)((c[0] << 8) | c[1]);
}

unsigned int AMF_DecodeInt24(const char* data) {
    const auto* c = (const unsigned char*)data;
    return ((unsigned)c[0] << 16) | ((unsigned)c[1] << 8) | c[2];
}

unsigned int AMF_DecodeInt32(const char* data) {
    const auto* c = (const unsigned char*)data;
    return ((unsigned)c[0] << 24) | ((unsigned)c[1] << 16) | ((unsigned)c[2] << 8) | c[3];
}

// Eight bytes are read most significant first into an integer, then copied bit for bit into a
// double, which mirrors AMF_EncodeNumber. The caller must have checked that eight bytes remain.
double AMF_DecodeNumber(const char* data) {
    const auto* c = (const unsigned char*)data;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | c[i];
    double value;
    memcpy(&value, &bits, sizeof(value));
    return value;
}

void AMF_AddProp(AMFObj* obj, const AMFProp* prop) {
    // Grows the array only when num is a multiple of kPropStep. Example: at num 0 it allocates
    // room for 16, at num 16 room for 32, and at num 5 it does not grow. An allocation failure
    // aborts the process instead of returning.
    if (!(obj->num & (kPropStep - 1))) {
        auto* grown = (AMFProp*)realloc(obj->props, (obj->num + kPropStep) * sizeof(AMFProp));
        if (!grown)
            abort();
        obj->props = grown;
    }
    // The property is copied by value, so its name, its string and its nested props pointers now
    // belong to obj and are freed by AMF_Reset(obj).
    obj->props[obj->num++] = *prop;
}

const AMFProp* AMF_GetProp(const AMFObj* obj, const RTMPStr* name, int index) {
    // A non-negative index selects by position and ignores name. A negative index selects the
    // first property whose name equals *name.
    if (index >= 0) {
        if (index < obj->num)
            return &obj->props[index];
        return &kInvalidProp;
    }
    for (int i = 0; i < obj->num; ++i)
        if (name && RTMPStr_Equal(obj->props[i].name, *name))
            return &obj->props[i];
    return &kInvalidProp;
}

namespace {
// Pre-order, depth-first search: a property's own name is tested before its children are searched,
// and siblings come after the whole subtree. The depth bound stops the recursion at kAmfMaxDepth
// levels. The match is copied into *found by value, so it shares its pointers with the tree.
template <typename Match>
bool FindDeep(const AMFObj* obj, Match match, AMFProp* found, int depth) {
    if (depth > kAmfMaxDepth)
        return false;
    for (int i = 0; i < obj->num; ++i) {
        const AMFProp& prop = obj->props[i];
        if (match(prop.name)) {
            *found = prop;
            return true;
        }
        if (prop.type == AMF_OBJECT && FindDeep(&prop.obj, match, found, depth + 1))
            return true;
    }
    return false;
}
}  // namespace

bool AMF_FindFirstMatchingProperty(const AMFObj* obj, const RTMPStr& name, AMFProp* found) {
    return FindDeep(
        obj, [&](const RTMPStr& n) { return RTMPStr_Equal(n, name); }, found, 0);
}

bool AMF_FindPrefixProperty(const AMFObj* obj, const RTMPStr& prefix, AMFProp* found) {
    return FindDeep(
        obj,
        [&](const RTMPStr& n) {
            // The name must be strictly longer than the prefix, so a name equal to the prefix does
            // not match.
            return n.len > prefix.len && memcmp(n.val, prefix.val, prefix.len) == 0;
        },
        found, 0);
}

void AMFProp_Reset(AMFProp* prop) {
    // Only object values own memory (their props array). Strings and names point into the decoded
    // buffer and are only cleared here.
    if (prop->type == AMF_OBJECT)
        AMF_Reset(&prop->obj);
    prop->type = AMF_INVALID;
    prop->str = {nullptr, 0};
}

void AMF_Reset(AMFObj* obj) {
    for (int i = 0; i < obj->num; ++i)
        AMFProp_Reset(&obj->props[i]);
    free(obj->props);
    obj->props = nullptr;
    obj->num = 0;
}

double AMFProp_GetNumber(const AMFProp* prop) {
    // Dates keep their time value in number, so they read as numbers here. Every other type gives
    // 0.
    return prop->type == AMF_NUMBER || prop->type == AMF_BOOLEAN || prop->type == AMF_DATE
               ? prop->number
               : 0;
}

RTMPStr AMFProp_GetString(const AMFProp* prop) {
    return prop->type == AMF_STRING ? prop->str : RTMPStr{nullptr, 0};
}

AMFObj AMFProp_GetObject(const AMFProp* prop) {
    return prop->type == AMF_OBJECT ? prop->obj : AMFObj{0, nullptr};
}

int AMF_Decode(AMFObj* obj, const char* buffer, int size, bool withNames) {
    // Every negative result from the inner readers, kTooDeep included, becomes -1 for callers
    // outside this file.
    int used = DecodeObject(obj, buffer, size, withNames, 0);
    return used < 0 ? -1 : used;
}

int AMFProp_Decode(AMFProp* prop, const char* buffer, int size, bool withName) {
    int used = DecodeProp(prop, buffer, size, withName, 0);
    return used < 0 ? -1 : used;
}

int AMF3Prop_Decode(AMFProp* prop, const char* buffer, int size, bool withName) {
    int used = Decode3Prop(prop, buffer, size, withName, 0);
    return used < 0 ? -1 : used;
}

int AMF3_Decode(AMFObj* obj, const char* buffer, int size) {
    int used = Decode3Object(obj, buffer, size, 0);
    return used < 0 ? -1 : used;
}

// Up to four bytes. The first three give 7 bits each while their top bit is set, and the fourth
// gives all 8 bits. Example: 0x81 0x00 gives v = 1, then (1 << 7) | 0 = 128, and 2 bytes are used.
// A result of 0 means the input ended first.
int AMF3ReadU29(const char* buffer, int size, uint32_t* value) {
    const auto* c = (const unsigned char*)buffer;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (i >= size)
            return 0;
        if (i == 3) {
            *value = (v << 8) | c[3];
            return 4;
        }
        v = (v << 7) | (c[i] & 0x7F);
        if (!(c[i] & 0x80)) {
            *value = v;
            return i + 1;
        }
    }
    return 0;
}

int AMF3ReadString(const char* buffer, int size, RTMPStr* text) {
    uint32_t header;
    int used = AMF3ReadU29(buffer, size, &header);
    *text = {nullptr, 0};
    if (!used)
        return -1;
    // A clear low bit marks a reference into a string table that this reader does not keep. The
    // header bytes are still consumed, so decoding can go on past it.
    if (!(header & 1)) {
        AMFLOG(ZVLOG_DEBUG, "%s, string reference, index: %u, not supported, ignoring!", __func__,
               header >> 1);
        return used;
    }
    // The length is the header shifted right by one. Example: header 0x07 is an inline string of 3
    // bytes, and the result is the header's byte count + 3.
    uint32_t length = header >> 1;
    if (length > (uint32_t)(size - used))
        return -1;
    if (length)
        *text = {buffer + used, (int)length};
    return used + (int)length;
}

namespace {

// A property about to be decoded: no name, no value (nothing it held is
// freed: it holds nothing yet).
void StartProp(AMFProp* prop) {
    // Every field is reset, so a property that fails part way through decoding has num 0 and null
    // props, and resetting it frees nothing.
    prop->name = {nullptr, 0};
    prop->type = AMF_INVALID;
    prop->str = {nullptr, 0};
    prop->obj = {0, nullptr};
    prop->number = 0;
    prop->utcOffset = 0;
}

// Each reader below takes the bytes after a marker and answers the count
// of them it used, or a negative result (-1 malformed, kTooDeep).

// A 16-bit length and that many bytes: the property's name.
int DecodePropName(AMFProp* prop, const char* buffer, int size) {
    if (size < 4) {
        AMFLOG(ZVLOG_ERROR, "%s: Not enough data for decoding with name, less than 4 bytes!",
               "DecodeProp");
        return -1;
    }
    // The name length is a 16-bit value, so it is at most 65535. It must also leave room for
    // itself inside size.
    int nameSize = AMF_DecodeInt16(buffer);
    if (nameSize > size - 2) {
        AMFLOG(ZVLOG_ERROR, "%s: Name size out of range: namesize (%d) > len (%d) - 2",
               "DecodeProp", nameSize, size);
        return -1;
    }
    // The name points into the input buffer and is not copied. An empty name is stored with a null
    // pointer.
    prop->name = {nameSize ? buffer + 2 : nullptr, nameSize};
    return 2 + nameSize;
}

// A string whose length takes `lengthBytes` (2 or 4) bytes; a long
// string's length with its top bit set counts as empty.
int DecodeStringValue(AMFProp* prop, const char* buffer, int size, int lengthBytes) {
    if (size < lengthBytes)
        return -1;
    uint32_t length = lengthBytes == 2 ? AMF_DecodeInt16(buffer) : AMF_DecodeInt32(buffer);
    if (length & 0x80000000u)
        length = 0;
    if (length > (uint32_t)(size - lengthBytes))
        return -1;
    prop->type = AMF_STRING;
    prop->str = {length ? buffer + lengthBytes : nullptr, (int)length};
    return lengthBytes + (int)length;
}

// An object, an ECMA array (an object after its 4-byte count) or an AMF3
// object: one level deeper.
int DecodeNestedObject(AMFProp* prop, unsigned char marker, const char* buffer, int size,
                       int depth) {
    if (depth >= kAmfMaxDepth)
        return kTooDeep;
    // An ECMA array carries a 4-byte count before its named entries. The count is skipped, and the
    // entries are read as an ordinary object up to its end marker.
    int skip = marker == AMF0_ECMA_ARRAY ? 4 : 0;
    if (size < skip)
        return -1;
    // After an AMF0 switch marker, the bytes start with the AMF3 object marker that Decode3Object
    // expects. AMF0 objects are read with names, one level deeper.
    int used = marker == AMF0_AVMPLUS
                   ? Decode3Object(&prop->obj, buffer, size, depth + 1)
                   : DecodeObject(&prop->obj, buffer + skip, size - skip, true, depth + 1);
    if (used < 0)
        return used;
    prop->type = AMF_OBJECT;
    return skip + used;
}

// A 4-byte count and that many unnamed values; a bad value drops the
// values read before it.
int DecodeStrictArray(AMFProp* prop, const char* buffer, int size, int depth) {
    if (depth >= kAmfMaxDepth)
        return kTooDeep;
    if (size < 4)
        return -1;
    const int start = size;
    uint32_t count = AMF_DecodeInt32(buffer);
    buffer += 4;
    size -= 4;
    // Every value takes at least its marker byte.
    if (count > (uint32_t)size)
        return -1;
    prop->type = AMF_OBJECT;
    for (uint32_t i = 0; i < count; ++i) {
        AMFProp item;
        // Array elements are read without names. A failure drops the elements read so far and
        // passes the error up, kTooDeep included.
        int used = DecodeProp(&item, buffer, size, false, depth + 1);
        if (used < 0) {
            AMF_Reset(&prop->obj);
            prop->type = AMF_INVALID;
            return used;
        }
        AMF_AddProp(&prop->obj, &item);
        buffer += used;
        size -= used;
    }
    // The count is taken from the original size, so it includes the 4 count bytes as well as every
    // element.
    return start - size;
}

// Markers this decoder refuses, with the name it logs them by (none: not
// logged).
const char* RefusedMarkerName(unsigned char marker) {
    switch (marker) {
        case AMF0_REFERENCE:
            return "AMF_REFERENCE";
        case AMF0_XML_DOC:
            return "AMF_XML_DOC";
        case AMF0_TYPED_OBJECT:
            return "AMF_TYPED_OBJECT";
        default:
            return nullptr;
    }
}

// The value after `marker` (at buffer[-1]).
int DecodeValue(AMFProp* prop, unsigned char marker, const char* buffer, int size, int depth) {
    switch (marker) {
        case AMF0_NUMBER:
            if (size < 8)
                return -1;
            prop->type = AMF_NUMBER;
            prop->number = AMF_DecodeNumber(buffer);
            return 8;
        case AMF0_BOOLEAN:
            if (size < 1)
                return -1;
            prop->type = AMF_BOOLEAN;
            prop->number = *buffer ? 1 : 0;
            return 1;
        case AMF0_STRING:
            return DecodeStringValue(prop, buffer, size, 2);
        case AMF0_LONG_STRING:
            return DecodeStringValue(prop, buffer, size, 4);
        case AMF0_OBJECT:
        case AMF0_ECMA_ARRAY:
        case AMF0_AVMPLUS:
            return DecodeNestedObject(prop, marker, buffer, size, depth);
        case AMF0_STRICT_ARRAY:
            return DecodeStrictArray(prop, buffer, size, depth);
        case AMF0_NULL:
        case AMF0_UNDEFINED:
        case AMF0_UNSUPPORTED:
            // These markers carry no payload, so the only byte consumed is the marker, which the
            // caller has already counted.
            prop->type = AMF_NULL;
            return 0;
        case AMF0_DATE:
            if (size < 10)
                return -1;
            prop->type = AMF_DATE;
            prop->number = AMF_DecodeNumber(buffer);
            // A date is an 8-byte time value followed by a signed 16-bit offset, 10 bytes in all.
            prop->utcOffset = (int16_t)AMF_DecodeInt16(buffer + 8);
            return 10;
        case AMF0_REFERENCE:
        case AMF0_XML_DOC:
        case AMF0_TYPED_OBJECT:
            AMFLOG(ZVLOG_ERROR, "%s not supported!", RefusedMarkerName(marker));
            return -1;
        // The remaining values from the marker list (MOVIECLIP, OBJECT_END and RECORDSET) are
        // refused without a log line.
        case 0x04:
        case 0x09:
        case 0x0E:
            return -1;
        default:
            AMFLOG(ZVLOG_ERROR, "%s - unknown datatype 0x%02x, @0x%08X", "DecodeProp", marker,
                   (unsigned)(uintptr_t)(buffer - 1));
            return -1;
    }
}

int DecodeProp(AMFProp* prop, const char* buffer, int size, bool withName, int depth) {
    StartProp(prop);
    if (!buffer || size <= 0) {
        AMFLOG(ZVLOG_ERROR, "%s: Empty buffer/no buffer pointer!", __func__);
        return -1;
    }
    int used = withName ? DecodePropName(prop, buffer, size) : 0;
    // A name that reaches exactly to the end leaves no byte for the value's marker.
    if (used < 0 || used == size)
        return -1;
    unsigned char marker = (unsigned char)buffer[used];
    ++used;
    int valueUsed = DecodeValue(prop, marker, buffer + used, size - used, depth);
    // The total includes the name bytes and the marker byte. Example: a name of length 3 followed
    // by a number gives 2 + 3 + 1 + 8 = 14.
    return valueUsed < 0 ? valueUsed : used + valueUsed;
}

int DecodeObject(AMFObj* obj, const char* buffer, int size, bool withNames, int depth) {
    int start = size;
    bool error = false;
    obj->num = 0;
    obj->props = nullptr;
    while (size > 0) {
        // The end marker is tested before each property, so an empty object (only 00 00 09)
        // decodes to zero properties using 3 bytes.
        if (size >= 3 && AMF_DecodeInt24(buffer) == AMF0_OBJECT_END) {
            size -= 3;
            error = false;
            break;
        }
        // After a malformed property, bytes are skipped one at a time until an end marker is
        // found. Finding one clears the error, and the properties kept so far survive.
        if (error) {
            AMFLOG(ZVLOG_ERROR, "DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!");
            size--;
            buffer++;
            continue;
        }
        AMFProp prop;
        int used = DecodeProp(&prop, buffer, size, withNames, depth);
        // Too-deep nesting returns at once, without resynchronising, and frees everything read at
        // this level.
        if (used == kTooDeep) {
            AMF_Reset(obj);
            return kTooDeep;
        }
        if (used == -1) {
            error = true;
            continue;
        }
        AMF_AddProp(obj, &prop);
        size -= used;
        buffer += used;
    }
    // Still in error here means the input ended before any end marker was found. The whole object
    // is then dropped.
    if (error) {
        AMF_Reset(obj);
        return -1;
    }
    // The count includes the end marker. An object that simply runs out of input without an error
    // also succeeds, using every byte.
    return start - size;
}

int Decode3Prop(AMFProp* prop, const char* buffer, int size, bool withName, int depth) {
    int start = size;
    StartProp(prop);
    if (!buffer || size <= 0) {
        AMFLOG(ZVLOG_ERROR, "empty buffer/no buffer pointer!");
        return -1;
    }
    if (withName) {
        // In AMF3, a name is an AMF3 string. A name given by reference reads as empty but still
        // consumes its bytes.
        int used = AMF3ReadString(buffer, size, &prop->name);
        if (used == -1)
            return -1;
        buffer += used;
        size -= used;
    }
    if (size < 1)
        return -1;
    unsigned char marker = (unsigned char)*buffer++;
    size--;
    switch (marker) {
        // The AMF3 markers handled here are: 0x00 and 0x01, undefined and null; 0x02 and 0x03,
        // false and true; 0x04, a 29-bit integer; 0x05, a double; 0x06, 0x07 and 0x0B, string-form
        // values; 0x08, a date; 0x0A, an object.
        case 0x00:
        case 0x01:
            prop->type = AMF_NULL;
            break;
        case 0x02:
        case 0x03:
            prop->type = AMF_BOOLEAN;
            prop->number = marker == 0x03;
            break;
        case 0x04: {
            uint32_t raw;
            // Example: the bytes 0xFF 0xFF 0xFF 0xFF read as raw 0x1FFFFFFF, which is stored as
            // the number -1.
            int used = AMF3ReadU29(buffer, size, &raw);
            if (!used)
                return -1;
            // Only an integer value keeps the signed reading over 29 bits.
            int32_t value = raw >= kU29SignBit ? (int32_t)raw - (int32_t)kU29Range : (int32_t)raw;
            prop->type = AMF_NUMBER;
            prop->number = value;
            size -= used;
            break;
        }
        case 0x05:
            if (size < 8)
                return -1;
            prop->type = AMF_NUMBER;
            prop->number = AMF_DecodeNumber(buffer);
            size -= 8;
            break;
        case 0x06:
        case 0x07:
        case 0x0B: {
            int used = AMF3ReadString(buffer, size, &prop->str);
            if (used == -1)
                return -1;
            prop->type = AMF_STRING;
            size -= used;
            break;
        }
        case 0x08: {
            uint32_t header;
            int used = AMF3ReadU29(buffer, size, &header);
            if (!used)
                return -1;
            size -= used;
            buffer += used;
            // A referenced date has no value of its own here. It becomes a null property, using
            // only its header bytes.
            if (!(header & 1)) {
                AMFLOG(ZVLOG_DEBUG, "AMF3_DATE reference: %u, not supported!", header >> 1);
                prop->type = AMF_NULL;
                break;
            }
            if (size < 8)
                return -1;
            prop->type = AMF_NUMBER;
            prop->number = AMF_DecodeNumber(buffer);
            size -= 8;
            break;
        }
        case 0x0A: {
            if (depth >= kAmfMaxDepth)
                return kTooDeep;
            // The marker byte is handed back to Decode3Object, which expects to find it. Its count
            // therefore includes that byte, which has already been taken off size, hence the used
            // - 1 below.
            int used = Decode3Object(&prop->obj, buffer - 1, size + 1, depth + 1);
            if (used < 0)
                return used;
            prop->type = AMF_OBJECT;
            size -= used - 1;
            break;
        }
        default:
            AMFLOG(ZVLOG_ERROR, "%s - AMF3 unknown/unsupported datatype 0x%02x, @0x%08X", __func__,
                   marker, (unsigned)(uintptr_t)(buffer - 1));
            return -1;
    }
    return start - size;
}

int Decode3Object(AMFObj* obj, const char* buffer, int size, int depth) {
    int start = size;
    obj->num = 0;
    obj->props = nullptr;
    // Without the leading 0x0A marker, a line is logged and decoding goes on, reading the header
    // from the first byte.
    if (size >= 1 && (unsigned char)*buffer == 0x0A) {
        buffer++;
        size--;
    } else {
        AMFLOG(ZVLOG_ERROR,
               "AMF3 Object encapsulated in AMF stream does not start with AMF3_OBJECT!");
    }
    uint32_t header;
    int used = AMF3ReadU29(buffer, size, &header);
    if (!used)
        return -1;
    buffer += used;
    size -= used;
    // Object and trait references are not kept: they give an empty object.
    if ((header & 3) != 3) {
        AMFLOG(ZVLOG_DEBUG, "%s, AMF3 reference %u, not supported", __func__, header >> 1);
        return start - size;
    }
    // In the header, the low two bits set mean an inline object with inline traits. Bit 2 marks an
    // externalizable object and bit 3 a dynamic one, and the remaining high bits count the sealed
    // member names.
    bool externalizable = header & 4;
    bool dynamic = header & 8;
    uint32_t memberCount = header >> 4;
    RTMPStr className;
    used = AMF3ReadString(buffer, size, &className);
    if (used == -1)
        return -1;
    buffer += used;
    size -= used;
    // Each member name takes at least one byte.
    if (memberCount > (uint32_t)size)
        return -1;
    // The names point into the input. Only the array holding them is allocated, and it is freed at
    // fail on every path.
    RTMPStr* names = memberCount ? (RTMPStr*)calloc(memberCount, sizeof(RTMPStr)) : nullptr;
    if (memberCount && !names)
        return -1;
    int result = -1;
    for (uint32_t i = 0; i < memberCount; ++i) {
        used = AMF3ReadString(buffer, size, &names[i]);
        if (used == -1)
            goto fail;
        buffer += used;
        size -= used;
    }
    if (externalizable) {
        AMFProp prop;
        used = Decode3Prop(&prop, buffer, size, false, depth);
        if (used < 0) {
            result = used;
            goto fail;
        }
        // An externalizable object's body is stored as one property under a fixed name, with no
        // member names read.
        prop.name = RTMPSTR("DEFAULT_ATTRIBUTE");
        AMF_AddProp(obj, &prop);
        buffer += used;
        size -= used;
    } else {
        for (uint32_t i = 0; i < memberCount; ++i) {
            AMFProp prop;
            used = Decode3Prop(&prop, buffer, size, false, depth);
            if (used < 0) {
                AMFLOG(ZVLOG_ERROR, "%s, failed to decode AMF3 property!", __func__);
                result = used;
                goto fail;
            }
            // Sealed members take their names by position from the trait list read above.
            prop.name = names[i];
            AMF_AddProp(obj, &prop);
            buffer += used;
            size -= used;
        }
        // Dynamic members are name/value pairs until the byte 0x01, which is the U29 header of an
        // empty inline string. Running out of input before it fails with -1.
        while (dynamic) {
            AMFProp prop;
            if (size < 1)
                goto fail;
            if ((unsigned char)*buffer == 0x01) {
                buffer++;
                size--;
                break;
            }
            used = Decode3Prop(&prop, buffer, size, true, depth);
            if (used < 0) {
                AMFLOG(ZVLOG_ERROR, "%s, failed to decode AMF3 property!", __func__);
                result = used;
                goto fail;
            }
            AMF_AddProp(obj, &prop);
            buffer += used;
            size -= used;
        }
    }
    result = start - size;
// Every exit after the names array is allocated comes through here. result is still -1 unless a
// reader set a deeper error or the success path set the byte count, and on failure the partly
// built object is freed.
fail:
    free(names);
    if (result < 0)
        AMF_Reset(obj);
    return result;
}

}  // namespace
