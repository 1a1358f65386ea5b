/*
 * AMF0 values (with AMF3 inside them through the AVM+ marker): a value model
 * of named properties and property lists, decoders that read a message body
 * into it without copying text, encoders that write into a caller's buffer
 * bounded by an explicit end pointer, lookups and debug dumps.
 *
 * Decoded texts point into the decoded buffer: a list must not outlive it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
	AMF_NUMBER = 0,
	AMF_BOOLEAN,
	AMF_STRING,
	AMF_OBJECT,
	AMF_MOVIECLIP, /* reserved, refused */
	AMF_NULL,
	AMF_UNDEFINED,
	AMF_REFERENCE,
	AMF_ECMA_ARRAY,
	AMF_OBJECT_END,
	AMF_STRICT_ARRAY,
	AMF_DATE,
	AMF_LONG_STRING,
	AMF_UNSUPPORTED,
	AMF_RECORDSET, /* reserved, refused */
	AMF_XML_DOC,
	AMF_TYPED_OBJECT,
	AMF_AVMPLUS, /* switch to AMF3 */
	AMF_INVALID = 0xff
} AMFDataType;

typedef enum {
	AMF3_UNDEFINED = 0,
	AMF3_NULL,
	AMF3_FALSE,
	AMF3_TRUE,
	AMF3_INTEGER,
	AMF3_DOUBLE,
	AMF3_STRING,
	AMF3_XML_DOC,
	AMF3_DATE,
	AMF3_ARRAY,
	AMF3_OBJECT,
	AMF3_XML,
	AMF3_BYTE_ARRAY
} AMF3DataType;

/* Objects and arrays nest at most this deep; deeper input is malformed. */
#define AMF_MAX_NESTING 64

/* A counted byte string that does not own its bytes. */
typedef struct AMFText {
	char *value; /* null for an empty text */
	int32_t length;
} AMFText;

#define AMF_TEXT(s)                                   \
	{                                             \
		(char *)(s), (int32_t)(sizeof(s) - 1) \
	}

struct AMFProp;

typedef struct AMFPropList {
	int32_t count;
	struct AMFProp *props; /* owned; grows by 16 entries */
} AMFPropList;

typedef struct AMFProp {
	AMFText name;
	int32_t type; /* AMFDataType; AMF_INVALID marks an invalid property */
	union {
		double number;
		AMFText text;
		AMFPropList list;
	} value;
	int16_t utc_offset; /* dates only */
} AMFProp;

typedef struct AMF3Traits {
	AMFText name;
	int externalizable;
	int dynamic;
	int32_t member_count;
	AMFText *members; /* owned; grows by 16 entries */
} AMF3Traits;

/* Primitive readers: no bounds of their own, callers check the length. */
unsigned short AMF_ReadU16(const char *data);
unsigned int AMF_ReadU24(const char *data);
unsigned int AMF_ReadU32(const char *data);
double AMF_ReadNumber(const char *data);
int AMF_ReadBoolean(const char *data);
void AMF_ReadString(const char *data, AMFText *text);
void AMF_ReadLongString(const char *data, AMFText *text);

/* Primitive writers: each checks its own room, null when it does not fit. */
char *AMF_WriteU16(char *out, char *end, unsigned short value);
char *AMF_WriteU24(char *out, char *end, unsigned int value);
char *AMF_WriteU32(char *out, char *end, unsigned int value);
char *AMF_WriteNumber(char *out, char *end, double value);
char *AMF_WriteBoolean(char *out, char *end, int value);
char *AMF_WriteString(char *out, char *end, const AMFText *text);
char *AMF_WriteNamedString(char *out, char *end, const AMFText *name,
			   const AMFText *value);
char *AMF_WriteNamedNumber(char *out, char *end, const AMFText *name,
			   double value);
char *AMF_WriteNamedBoolean(char *out, char *end, const AMFText *name,
			    int value);

/* Decoders: bytes consumed, or -1. */
int AMF_Decode(AMFPropList *list, const char *data, int size, int names);
int AMF_DecodeStrictArray(AMFPropList *list, const char *data, int size,
			  unsigned int count, int names);
int AMFProp_Decode(AMFProp *prop, const char *data, int size, int name);
int AMF3_Decode(AMFPropList *list, const char *data, int size, int amf_stream);
int AMF3Prop_Decode(AMFProp *prop, const char *data, int size, int name);
/* AMF3 string (U29 header, then bytes) within size bytes. */
int AMF3ReadString(const char *data, int size, AMFText *text);
/* AMF3 U29 within size bytes, as the unsigned value of up to 29 bits: 1 to
 * 4 bytes used, or -1 when the bytes end first. */
int AMF3ReadU29(const char *data, int size, uint32_t *out);
/* An AMF3 integer value: the U29 read as 29-bit two's complement. */
int32_t AMF3_IntegerValue(uint32_t u29);

/* Encoders: the position after what was written, or null. */
char *AMF_Encode(const AMFPropList *list, char *out, char *end);
char *AMF_EncodeEcmaArray(const AMFPropList *list, char *out, char *end);
char *AMF_EncodeArray(const AMFPropList *list, char *out, char *end);
char *AMFProp_Encode(const AMFProp *prop, char *out, char *end);

/* Lists and properties. */
/* 1, or 0 when the list could not grow (the property is not added). */
int AMF_AppendProp(AMFPropList *list, const AMFProp *prop);
int AMF_PropCount(const AMFPropList *list);
AMFProp *AMF_FindProp(const AMFPropList *list, const AMFText *name, int index);
void AMF_Clear(AMFPropList *list);
void AMFProp_Clear(AMFProp *prop);
int AMFProp_Type(const AMFProp *prop);
int AMFProp_Valid(const AMFProp *prop);
void AMFProp_Name(const AMFProp *prop, AMFText *name);
void AMFProp_Rename(AMFProp *prop, const AMFText *name);
double AMFProp_Number(const AMFProp *prop);
/* A number from the wire (a transaction or stream id) as an int32_t: its
 * integer part when that fits, else `outside` (NaN and infinities too). A
 * peer chooses these doubles freely, and converting one out of range is
 * undefined. */
int32_t AMF_NumberToInt32(double number, int32_t outside);
int AMFProp_Boolean(const AMFProp *prop);
void AMFProp_String(const AMFProp *prop, AMFText *text);
void AMFProp_Object(const AMFProp *prop, AMFPropList *list);
int AMF_FindFirstMatch(const AMFPropList *list, const AMFText *name,
		       AMFProp *out);
int AMF_FindPrefixMatch(const AMFPropList *list, const AMFText *prefix,
			AMFProp *out);

int AMF3Traits_AddMember(AMF3Traits *traits, const AMFText *name);
AMFText AMF3Traits_Member(const AMF3Traits *traits, int index);
void AMF3Traits_Clear(AMF3Traits *traits);

/* Debug dumps, at DEBUG2. */
void AMF_Dump(const AMFPropList *list);
void AMFProp_Dump(const AMFProp *prop);

/* Two texts with the same length and bytes. */
int AMFText_Equal(const AMFText *a, const AMFText *b);

#ifdef __cplusplus
}
#endif
