// The SDK's AMF codec: AMF0 values of the commands the client writes, AMF0
// commands and metadata it reads, and the part of AMF3 that servers wrap
// into them. Decoders never read past the size they are given and return -1
// (or false) for anything malformed; encoders are given the end of their
// buffer and return null when a value does not fit. Nothing here leaves
// `brindo`: the capture plug-in carries a different library with the same
// names.
#pragma once

#include <cstdint>

// A counted text, usually pointing into a message body or the URL text.
struct RTMPStr {
    const char* val;
    int len;
};

#define RTMPSTR(text)                 \
    RTMPStr {                         \
        (text), (int)sizeof(text) - 1 \
    }

bool RTMPStr_Equal(const RTMPStr& a, const RTMPStr& b);

enum AMFDataType {
    AMF_NUMBER = 0,
    AMF_BOOLEAN = 1,
    AMF_STRING = 2,
    AMF_OBJECT = 3,
    AMF_NULL = 5,
    AMF_DATE = 11,
    AMF_INVALID = 0xff,
};

enum AMFMarker {
    AMF0_NUMBER = 0x00,
    AMF0_BOOLEAN = 0x01,
    AMF0_STRING = 0x02,
    AMF0_OBJECT = 0x03,
    AMF0_MOVIECLIP = 0x04,  // reserved: never valid
    AMF0_NULL = 0x05,
    AMF0_UNDEFINED = 0x06,
    AMF0_REFERENCE = 0x07,
    AMF0_ECMA_ARRAY = 0x08,
    AMF0_OBJECT_END = 0x09,
    AMF0_STRICT_ARRAY = 0x0A,
    AMF0_DATE = 0x0B,
    AMF0_LONG_STRING = 0x0C,
    AMF0_UNSUPPORTED = 0x0D,
    AMF0_RECORDSET = 0x0E,  // reserved: never valid
    AMF0_XML_DOC = 0x0F,
    AMF0_TYPED_OBJECT = 0x10,
    AMF0_AVMPLUS = 0x11,
};

// Objects and arrays, AMF0 and AMF3 together, nest at most this deep: a
// 1 MiB command of nested markers would otherwise exhaust the stack.
constexpr int kAmfMaxDepth = 64;

struct AMFProp;

struct AMFObj {
    int num;
    AMFProp* props;
};

struct AMFProp {
    RTMPStr name;
    int type;
    double number;  // numbers, booleans (0 or 1) and dates
    RTMPStr str;
    AMFObj obj;
    int16_t utcOffset;
};

// Encoding primitives.
char* AMF_EncodeInt16(char* output, char* end, unsigned short value);
char* AMF_EncodeInt24(char* output, char* end, unsigned int value);
char* AMF_EncodeInt32(char* output, char* end, unsigned int value);
char* AMF_EncodeString(char* output, char* end, const RTMPStr& text);
char* AMF_EncodeNumber(char* output, char* end, double value);
char* AMF_EncodeBoolean(char* output, char* end, bool value);
char* AMF_EncodeNamedString(char* output, char* end, const RTMPStr& name, const RTMPStr& value);
char* AMF_EncodeNamedNumber(char* output, char* end, const RTMPStr& name, double value);
char* AMF_EncodeFpadFalse(char* output, char* end);
char* AMFProp_Encode(const AMFProp* prop, char* output, char* end);
char* AMF_Encode(const AMFObj* obj, char* output, char* end);

// Decoding primitives; callers check the size first.
unsigned short AMF_DecodeInt16(const char* data);
unsigned int AMF_DecodeInt24(const char* data);
unsigned int AMF_DecodeInt32(const char* data);
double AMF_DecodeNumber(const char* data);

int AMF_Decode(AMFObj* obj, const char* buffer, int size, bool withNames);
int AMFProp_Decode(AMFProp* prop, const char* buffer, int size, bool withName);
int AMF3Prop_Decode(AMFProp* prop, const char* buffer, int size, bool withName);
int AMF3_Decode(AMFObj* obj, const char* buffer, int size);
// An AMF3 string at `buffer`: bytes used, or -1 when it runs past `size`.
int AMF3ReadString(const char* buffer, int size, RTMPStr* text);
// An AMF3 U29 at `buffer`, unsigned (0 to 2^29 - 1): bytes used, or 0 when
// it runs past `size`.
int AMF3ReadU29(const char* buffer, int size, uint32_t* value);

void AMF_AddProp(AMFObj* obj, const AMFProp* prop);
const AMFProp* AMF_GetProp(const AMFObj* obj, const RTMPStr* name, int index);
bool AMF_FindFirstMatchingProperty(const AMFObj* obj, const RTMPStr& name, AMFProp* found);
bool AMF_FindPrefixProperty(const AMFObj* obj, const RTMPStr& prefix, AMFProp* found);
void AMF_Reset(AMFObj* obj);
void AMFProp_Reset(AMFProp* prop);

double AMFProp_GetNumber(const AMFProp* prop);
RTMPStr AMFProp_GetString(const AMFProp* prop);
// An empty object when the property is no object.
AMFObj AMFProp_GetObject(const AMFProp* prop);
