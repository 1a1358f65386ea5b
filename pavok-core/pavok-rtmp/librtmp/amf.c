/*
 * Reads and writes AMF0 values, decodes AMF3 objects into the same property lists, and offers
 * lookups, accessors and debug dumps over those lists. Decoding fills an AMFPropList of AMFProp
 * entries whose names and strings point into the input buffer rather than copies, so that buffer
 * must outlive the list. Nested objects and arrays hold their own lists, which AMF_Clear and
 * AMFProp_Clear free recursively. Writers take an output cursor and an end pointer and return the
 * advanced cursor or NULL; each one passes a NULL cursor straight through, so calls can be chained
 * and checked once.
 */
#include "amf.h"
#include "log.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

/* Lists and trait member arrays grow in steps of this many entries, so their capacity is their
   count rounded up to a multiple of it. */
#define LIST_GROWTH 16

/* Returned by lookups that find nothing; never modified. */
static AMFProp invalid_prop = {.type = AMF_INVALID};

/* The text handed back when there is none: a null value with zero length. */
static const AMFText empty_text = {NULL, 0};

/* Texts are equal when their lengths match and their bytes match; two zero-length texts are equal
   whatever their value pointers hold. */
int AMFText_Equal(const AMFText *a, const AMFText *b)
{
	if (a->length != b->length)
		return 0;
	return a->length == 0 || memcmp(a->value, b->value, a->length) == 0;
}

/* A view into data, not a copy; a zero length gets a null value so that empty texts compare and
   print alike. */
static AMFText text_view(const char *data, uint32_t length)
{
	AMFText t = {length ? (char *)data : NULL, (int32_t)length};
	return t;
}

/* ---- primitive readers ------------------------------------------------ */

unsigned short AMF_ReadU16(const char *data)
{
	const uint8_t *c = (const uint8_t *)data;
	return (unsigned short)((c[0] << 8) | c[1]);
}

unsigned int AMF_ReadU24(const char *data)
{
	const uint8_t *c = (const uint8_t *)data;
	return ((unsigned)c[0] << 16) | ((unsigned)c[1] << 8) | c[2];
}

unsigned int AMF_ReadU32(const char *data)
{
	const uint8_t *c = (const uint8_t *)data;
	return ((unsigned)c[0] << 24) | ((unsigned)c[1] << 16) |
	       ((unsigned)c[2] << 8) | c[3];
}

/* Assembles the eight big-endian bytes into an integer, then copies its bits into a double, so the
   value does not depend on host byte order. */
double AMF_ReadNumber(const char *data)
{
	const uint8_t *c = (const uint8_t *)data;
	uint64_t bits = 0;
	for (int i = 0; i < 8; i++)
		bits = (bits << 8) | c[i];
	double d;
	memcpy(&d, &bits, sizeof(d));
	return d;
}

int AMF_ReadBoolean(const char *data)
{
	return *data != 0;
}

void AMF_ReadString(const char *data, AMFText *text)
{
	*text = text_view(data + 2, AMF_ReadU16(data));
}

/* A length whose top bit is set reads as negative and, like zero, yields the empty text; for
   example 0x80000000 gives an empty text rather than a two-gigabyte view. */
void AMF_ReadLongString(const char *data, AMFText *text)
{
	uint32_t len = AMF_ReadU32(data);
	if ((int32_t)len <= 0)
		*text = empty_text;
	else
		*text = text_view(data + 4, len);
}

/* ---- primitive writers ------------------------------------------------ */

/* n big-endian bytes of value, when they fit. */
static char *write_be(char *out, char *end, uint64_t value, int n)
{
	/* A null cursor from an earlier writer fails here too, which is what lets the writers be
	   chained. */
	if (!out || end - out < n)
		return NULL;
	for (int i = n - 1; i >= 0; i--)
		*out++ = (char)(value >> (8 * i));
	return out;
}

char *AMF_WriteU16(char *out, char *end, unsigned short value)
{
	return write_be(out, end, value, 2);
}

char *AMF_WriteU24(char *out, char *end, unsigned int value)
{
	return write_be(out, end, value, 3);
}

char *AMF_WriteU32(char *out, char *end, unsigned int value)
{
	return write_be(out, end, value, 4);
}

/* Nine bytes: the AMF_NUMBER marker and the double's bits in big-endian order. */
char *AMF_WriteNumber(char *out, char *end, double value)
{
	if (!out || end - out < 9)
		return NULL;
	uint64_t bits;
	memcpy(&bits, &value, sizeof(bits));
	*out++ = AMF_NUMBER;
	return write_be(out, end, bits, 8);
}

char *AMF_WriteBoolean(char *out, char *end, int value)
{
	if (!out || end - out < 2)
		return NULL;
	*out++ = AMF_BOOLEAN;
	*out++ = value ? 1 : 0;
	return out;
}

char *AMF_WriteString(char *out, char *end, const AMFText *text)
{
	if (!out || text->length < 0)
		return NULL;
	ptrdiff_t room = end - out;
	/* Texts under 65536 bytes take the short form (marker and two length bytes, 3 in all); longer
	   ones the long form with a four-byte length, 5 in all. A 70000-byte text is written as a long
	   string. */
	if (text->length < 65536) {
		if (room < (ptrdiff_t)text->length + 3)
			return NULL;
		*out++ = AMF_STRING;
		out = AMF_WriteU16(out, end, (unsigned short)text->length);
	} else {
		if (room < (ptrdiff_t)text->length + 5)
			return NULL;
		*out++ = AMF_LONG_STRING;
		out = AMF_WriteU32(out, end, (unsigned)text->length);
	}
	if (text->length)
		memcpy(out, text->value, text->length);
	return out + text->length;
}

/* Object member names carry only a two-byte length and no marker, so a name over 0xffff bytes
   cannot be written and fails. */
static char *write_name(char *out, char *end, const AMFText *name)
{
	if (!out || name->length < 0 || name->length > 0xffff ||
	    end - out < (ptrdiff_t)name->length + 2)
		return NULL;
	out = AMF_WriteU16(out, end, (unsigned short)name->length);
	if (name->length)
		memcpy(out, name->value, name->length);
	return out + name->length;
}

char *AMF_WriteNamedString(char *out, char *end, const AMFText *name,
			   const AMFText *value)
{
	return AMF_WriteString(write_name(out, end, name), end, value);
}

char *AMF_WriteNamedNumber(char *out, char *end, const AMFText *name,
			   double value)
{
	return AMF_WriteNumber(write_name(out, end, name), end, value);
}

char *AMF_WriteNamedBoolean(char *out, char *end, const AMFText *name,
			    int value)
{
	return AMF_WriteBoolean(write_name(out, end, name), end, value);
}

/* ---- lists and properties --------------------------------------------- */

int AMF_AppendProp(AMFPropList *list, const AMFProp *prop)
{
	/* Growth happens whenever count is a multiple of LIST_GROWTH, which relies on the list
	   starting at count 0 with props NULL so realloc acts as malloc; at count 16 the array is
	   grown to 32 entries. */
	if (list->count % LIST_GROWTH == 0) {
		size_t n = (size_t)list->count + LIST_GROWTH;
		AMFProp *grown = realloc(list->props, n * sizeof(AMFProp));
		if (!grown) {
			RTMP_LOG(RTMP_LOGERROR, "%s, out of memory", __func__);
			return 0;
		}
		list->props = grown;
	}
	list->props[list->count++] = *prop;
	return 1;
}

int AMF_PropCount(const AMFPropList *list)
{
	return list->count;
}

/* A non-negative index picks by position and ignores name; only a negative index searches by name.
   Misses return the shared invalid_prop, never NULL. */
AMFProp *AMF_FindProp(const AMFPropList *list, const AMFText *name, int index)
{
	if (index >= 0) {
		if (index < list->count)
			return &list->props[index];
		return &invalid_prop;
	}
	for (int i = 0; i < list->count; i++) {
		if (AMFText_Equal(&list->props[i].name, name))
			return &list->props[i];
	}
	return &invalid_prop;
}

static int is_list_type(int type)
{
	return type == AMF_OBJECT || type == AMF_ECMA_ARRAY ||
	       type == AMF_STRICT_ARRAY;
}

/* Frees nested lists first, then the array, and leaves the list empty so it can be decoded into or
   appended to again. */
void AMF_Clear(AMFPropList *list)
{
	for (int i = 0; i < list->count; i++)
		AMFProp_Clear(&list->props[i]);
	free(list->props);
	list->props = NULL;
	list->count = 0;
}

void AMFProp_Clear(AMFProp *prop)
{
	/* invalid_prop is shared by every failed lookup and must stay invalid, so clearing it does
	   nothing. */
	if (prop == &invalid_prop)
		return;
	if (is_list_type(prop->type))
		AMF_Clear(&prop->value.list);
	memset(&prop->value, 0, sizeof(prop->value));
	prop->type = AMF_INVALID;
}

int AMFProp_Type(const AMFProp *prop)
{
	return prop->type;
}

int AMFProp_Valid(const AMFProp *prop)
{
	return prop->type != AMF_INVALID;
}

void AMFProp_Name(const AMFProp *prop, AMFText *name)
{
	*name = prop->name;
}

void AMFProp_Rename(AMFProp *prop, const AMFText *name)
{
	if (prop != &invalid_prop)
		prop->name = *name;
}

/* Booleans are stored as 0 or 1 in the number field, so they read as numbers too. */
double AMFProp_Number(const AMFProp *prop)
{
	/* Only these types hold a double; the others hold a text or a list. */
	if (prop->type == AMF_NUMBER || prop->type == AMF_BOOLEAN ||
	    prop->type == AMF_DATE)
		return prop->value.number;
	return 0.0;
}

/* Example: 2147483647.9 is below INT32_MAX + 1 and truncates to 2147483647, while 2147483648.0 and
   NaN give outside. */
int32_t AMF_NumberToInt32(double number, int32_t outside)
{
	/* false for NaN as well; the bounds are exact doubles */
	if (!(number > (double)INT32_MIN - 1.0 &&
	      number < (double)INT32_MAX + 1.0))
		return outside;
	return (int32_t)number;
}

int AMFProp_Boolean(const AMFProp *prop)
{
	return AMFProp_Number(prop) != 0.0;
}

/* XML documents keep their own type when decoded, so this gives them the empty text. */
void AMFProp_String(const AMFProp *prop, AMFText *text)
{
	*text = prop->type == AMF_STRING ? prop->value.text : empty_text;
}

/* The list is handed back by value and shares its props array with prop; clearing both would free
   it twice. */
void AMFProp_Object(const AMFProp *prop, AMFPropList *list)
{
	if (prop->type == AMF_OBJECT) {
		*list = prop->value.list;
	} else {
		list->count = 0;
		list->props = NULL;
	}
}

/* The name must be strictly longer than the prefix: prefix "foo" matches "foo1" but not "foo". An
   empty prefix matches any non-empty name. */
static int starts_longer(const AMFText *name, const AMFText *prefix)
{
	return name->length > prefix->length &&
	       (prefix->length == 0 ||
		memcmp(name->value, prefix->value, prefix->length) == 0);
}

/* Depth first: the first property whose name matches, looking into objects
 * and, when asked, ECMA arrays. */
static int find_match(const AMFPropList *list, const AMFText *key,
		      int (*matches)(const AMFText *, const AMFText *),
		      int into_ecma_arrays, AMFProp *out)
{
	/* Each property is tested before its children are searched, so a match at an outer level wins
	   over one nested inside an earlier sibling. */
	for (int i = 0; i < list->count; i++) {
		const AMFProp *p = &list->props[i];
		if (matches(&p->name, key)) {
			*out = *p;
			return 1;
		}
		if ((p->type == AMF_OBJECT ||
		     (into_ecma_arrays && p->type == AMF_ECMA_ARRAY)) &&
		    find_match(&p->value.list, key, matches, into_ecma_arrays,
			       out))
			return 1;
	}
	return 0;
}

int AMF_FindFirstMatch(const AMFPropList *list, const AMFText *name,
		       AMFProp *out)
{
	return find_match(list, name, AMFText_Equal, 1, out);
}

/* Prefix matches search plain objects but do not descend into ECMA arrays. */
int AMF_FindPrefixMatch(const AMFPropList *list, const AMFText *prefix,
			AMFProp *out)
{
	return find_match(list, prefix, starts_longer, 0, out);
}

/* Same growth rule as AMF_AppendProp: members must start NULL with member_count 0. Names are
   stored as views, not copies. */
int AMF3Traits_AddMember(AMF3Traits *traits, const AMFText *name)
{
	if (traits->member_count % LIST_GROWTH == 0) {
		size_t n = (size_t)traits->member_count + LIST_GROWTH;
		AMFText *grown = realloc(traits->members, n * sizeof(AMFText));
		if (!grown)
			return 0;
		traits->members = grown;
	}
	traits->members[traits->member_count++] = *name;
	return 1;
}

AMFText AMF3Traits_Member(const AMF3Traits *traits, int index)
{
	if (index < 0 || index >= traits->member_count)
		return empty_text;
	return traits->members[index];
}

/* Frees only the member array; the names point into the decoded buffer. */
void AMF3Traits_Clear(AMF3Traits *traits)
{
	free(traits->members);
	memset(traits, 0, sizeof(*traits));
}

/* ---- AMF0 decoding ---------------------------------------------------- */

static int decode_list(AMFPropList *list, const char *data, int size, int names,
		       int depth);
static int decode_strict_array(AMFPropList *list, const char *data, int size,
			       unsigned int count, int names, int depth);
static int decode_prop(AMFProp *prop, const char *data, int size, int name,
		       int depth);
static int amf3_decode(AMFPropList *list, const char *data, int size,
		       int amf_stream, int depth);
static int amf3_decode_prop(AMFProp *prop, const char *data, int size, int name,
			    int depth);

static void reset_prop(AMFProp *prop)
{
	memset(prop, 0, sizeof(*prop));
	prop->type = AMF_INVALID;
}

/* Each object or array level adds one to depth, so decoding recurses at most AMF_MAX_NESTING
   levels before refusing the input. */
static int nesting_allowed(int depth)
{
	if (depth < AMF_MAX_NESTING)
		return 1;
	RTMP_LOG(RTMP_LOGDEBUG, "AMF values nested deeper than %d, refused",
		 AMF_MAX_NESTING);
	return 0;
}

/* Appends or, when the list cannot grow, releases what prop holds. */
static int append_or_drop(AMFPropList *list, AMFProp *prop)
{
	/* A failed append would otherwise lose the only pointer to a nested list the property owns. */
	if (AMF_AppendProp(list, prop))
		return 1;
	AMFProp_Clear(prop);
	return 0;
}

/* Decodes the next value of a list and appends it; its size, or -1. */
static int decode_into(AMFPropList *list, const char *data, int size, int names,
		       int depth)
{
	AMFProp prop;
	int n = decode_prop(&prop, data, size, names, depth);
	/* A value longer than the bytes it was given is treated as a failure, so the callers' size
	   counters never go negative. */
	if (n < 0 || n > size || !append_or_drop(list, &prop))
		return -1;
	return n;
}

static int decode_list(AMFPropList *list, const char *data, int size, int names,
		       int depth)
{
	int consumed = 0;

	/* The list is reset, not freed, so callers pass an empty list. On -1 the values appended
	   before the failure stay in it and must be cleared by the caller. */
	list->count = 0;
	list->props = NULL;

	while (size > 0) {
		/* Two zero bytes (an empty name) followed by AMF_OBJECT_END close the list; running out of
		   bytes without them also ends it, returning what was read. */
		if (size >= 3 && data[0] == 0 && data[1] == 0 &&
		    data[2] == AMF_OBJECT_END)
			return consumed + 3;

		int n = decode_into(list, data, size, names, depth);
		if (n < 0)
			return -1;
		size -= n;
		data += n;
		consumed += n;
	}
	return consumed;
}

int AMF_Decode(AMFPropList *list, const char *data, int size, int names)
{
	return decode_list(list, data, size, names, 0);
}

static int decode_strict_array(AMFPropList *list, const char *data, int size,
			       unsigned int count, int names, int depth)
{
	int consumed = 0;

	list->count = 0;
	list->props = NULL;

	/* Exactly count values are read; running out of bytes before then fails the array. */
	for (unsigned int i = 0; i < count; i++) {
		int n = size > 0 ? decode_into(list, data, size, names, depth)
				 : -1;
		if (n < 0)
			return -1;
		size -= n;
		data += n;
		consumed += n;
	}
	return consumed;
}

int AMF_DecodeStrictArray(AMFPropList *list, const char *data, int size,
			  unsigned int count, int names)
{
	return decode_strict_array(list, data, size, count, names, 0);
}

/* Value of one AMF0 property after its marker; bytes used or -1. */
static int decode_value(AMFProp *prop, const char *data, int size, int depth)
{
	uint32_t len;
	int n;

	switch (prop->type) {
	case AMF_NUMBER:
		if (size < 8)
			return -1;
		prop->value.number = AMF_ReadNumber(data);
		return 8;
	case AMF_BOOLEAN:
		if (size < 1)
			return -1;
		prop->value.number = AMF_ReadBoolean(data);
		return 1;
	case AMF_STRING:
		if (size < 2)
			return -1;
		len = AMF_ReadU16(data);
		/* The length is checked against what follows the two length bytes before the view is made,
		   so the view never reaches past size. */
		if (len > (uint32_t)size - 2)
			return -1;
		prop->value.text = text_view(data + 2, len);
		return 2 + (int)len;
	case AMF_LONG_STRING:
	case AMF_XML_DOC:
		if (size < 4)
			return -1;
		len = AMF_ReadU32(data);
		if (len > (uint32_t)size - 4)
			return -1;
		prop->value.text = text_view(data + 4, len);
		/* Long strings are stored as plain strings so accessors need not tell the two apart. */
		if (prop->type == AMF_LONG_STRING)
			prop->type = AMF_STRING;
		return 4 + (int)len;
	case AMF_NULL:
	case AMF_UNDEFINED:
	case AMF_UNSUPPORTED:
		/* Null, undefined and unsupported values carry no payload and are all stored as AMF_NULL. */
		prop->type = AMF_NULL;
		return 0;
	case AMF_DATE:
		RTMP_LOG(RTMP_LOGDEBUG, "AMF_DATE");
		if (size < 10)
			return -1;
		prop->value.number = AMF_ReadNumber(data);
		/* A date is the eight-byte millisecond number followed by a two-byte signed offset. */
		prop->utc_offset = (int16_t)AMF_ReadU16(data + 8);
		return 10;
	case AMF_OBJECT:
		if (!nesting_allowed(depth))
			return -1;
		return decode_list(&prop->value.list, data, size, 1, depth + 1);
	case AMF_ECMA_ARRAY:
		/* The count is advisory: the end marker closes the array. */
		if (size < 4 || !nesting_allowed(depth))
			return -1;
		/* The four-byte element count is skipped; the members are read as named properties up to
		   the end marker. */
		n = decode_list(&prop->value.list, data + 4, size - 4, 1,
				depth + 1);
		return n < 0 ? -1 : n + 4;
	case AMF_STRICT_ARRAY:
		if (size < 4 || !nesting_allowed(depth))
			return -1;
		/* Strict array elements are unnamed, so names is 0 here whatever the caller asked for. */
		n = decode_strict_array(&prop->value.list, data + 4, size - 4,
					AMF_ReadU32(data), 0, depth + 1);
		return n < 0 ? -1 : n + 4;
	case AMF_AVMPLUS:
		if (!nesting_allowed(depth))
			return -1;
		n = amf3_decode(&prop->value.list, data, size, 1, depth + 1);
		prop->type = AMF_OBJECT;
		return n;
	case AMF_MOVIECLIP:
		RTMP_LOG(RTMP_LOGERROR, "AMF_MOVIECLIP reserved!");
		return -1;
	case AMF_REFERENCE:
		RTMP_LOG(RTMP_LOGERROR, "AMF_REFERENCE not supported!");
		return -1;
	case AMF_RECORDSET:
		RTMP_LOG(RTMP_LOGERROR, "AMF_RECORDSET reserved!");
		return -1;
	case AMF_TYPED_OBJECT:
		RTMP_LOG(RTMP_LOGERROR, "AMF_TYPED_OBJECT not supported!");
		return -1;
	case AMF_OBJECT_END:
		return -1;
	default:
		RTMP_LOG(RTMP_LOGDEBUG, "%s - unknown datatype 0x%02x, @%p",
			 __func__, (unsigned)prop->type,
			 (const void *)(data - 1));
		return -1;
	}
}

static int decode_prop(AMFProp *prop, const char *data, int size, int name,
		       int depth)
{
	int consumed = 0;

	/* Reset first so that every early return leaves an invalid property with nothing to free. */
	reset_prop(prop);
	if (size <= 0 || !data) {
		RTMP_LOG(RTMP_LOGDEBUG, "%s: Empty buffer/no buffer pointer!",
			 __func__);
		return -1;
	}

	if (name) {
		/* Fewer than 4 bytes cannot hold a name length, a name and a marker with any payload, so
		   they are refused before the name is read. */
		if (size < 4) {
			RTMP_LOG(
				RTMP_LOGDEBUG,
				"%s: Not enough data for decoding with name, less than 4 bytes!",
				__func__);
			return -1;
		}
		int name_len = AMF_ReadU16(data);
		if (name_len > size - 2) {
			RTMP_LOG(
				RTMP_LOGDEBUG,
				"%s: Name size out of range: namesize (%d) > len (%d) - 2",
				__func__, name_len, size);
			return -1;
		}
		prop->name = text_view(data + 2, (uint32_t)name_len);
		consumed = 2 + name_len;
	}

	/* No byte is left for the type marker after the name. */
	if (consumed >= size)
		return -1;
	prop->type = (uint8_t)data[consumed];
	consumed++;

	int n = decode_value(prop, data + consumed, size - consumed, depth);
	if (n < 0) {
		/* Frees any nested list already built before the failure, so the caller never holds a
		   half-filled property. */
		AMFProp_Clear(prop);
		return -1;
	}
	return consumed + n;
}

int AMFProp_Decode(AMFProp *prop, const char *data, int size, int name)
{
	return decode_prop(prop, data, size, name, 0);
}

/* ---- AMF3 decoding ---------------------------------------------------- */

int AMF3ReadU29(const char *data, int size, uint32_t *out)
{
	/* Up to three bytes give seven bits each while their top bit is set; a fourth byte gives all
	   eight. Example: 0x81 0x00 reads 1 then 0, giving 128 in two bytes. */
	const uint8_t *c = (const uint8_t *)data;
	uint32_t value = 0;

	for (int i = 0; i < 3; i++) {
		if (i >= size)
			return -1;
		value = (value << 7) | (c[i] & 0x7f);
		if (!(c[i] & 0x80)) {
			*out = value;
			return i + 1;
		}
	}
	if (size < 4)
		return -1;
	*out = (value << 8) | c[3];
	return 4;
}

int32_t AMF3_IntegerValue(uint32_t u29)
{
	/* Values are 29 bits wide; those with bit 28 set are negative, so 0x1fffffff becomes -1 and
	   0x10000000 becomes -268435456. */
	if (u29 > 0x0fffffff)
		return (int32_t)u29 - 0x20000000;
	return (int32_t)u29;
}

int AMF3ReadString(const char *data, int size, AMFText *text)
{
	uint32_t header;
	int n = AMF3ReadU29(data, size, &header);
	if (n < 0)
		return -1;

	/* A clear low bit marks a reference to an earlier string; only its header is consumed and the
	   empty text is returned. */
	if ((header & 1) == 0) {
		RTMP_LOG(
			RTMP_LOGDEBUG,
			"%s, string reference, index: %u, not supported, ignoring!",
			__func__, header >> 1);
		*text = empty_text;
		return n;
	}

	/* The rest of the header is the byte length: a header of 7 means an inline string of 3 bytes. */
	uint32_t len = header >> 1;
	if (len > (uint32_t)(size - n))
		return -1;
	*text = text_view(data + n, len);
	return n + (int)len;
}

static int amf3_decode_prop(AMFProp *prop, const char *data, int size, int name,
			    int depth)
{
	int consumed = 0;
	uint32_t u29;
	int n;

	reset_prop(prop);
	if (size <= 0 || !data) {
		RTMP_LOG(RTMP_LOGDEBUG, "empty buffer/no buffer pointer!");
		return -1;
	}

	if (name) {
		n = AMF3ReadString(data, size, &prop->name);
		if (n < 0)
			return -1;
		consumed = n;
		/* Only an empty name ends a dynamic member list, so it returns a null without reading a
		   marker; amf3_decode checks the name length to stop. */
		if (prop->name.length == 0) {
			/* an empty name ends a list of dynamic members */
			prop->type = AMF_NULL;
			return consumed;
		}
	}

	if (consumed >= size)
		return -1;
	uint8_t marker = (uint8_t)data[consumed];
	consumed++;
	/* From here data and size describe only the payload after the marker, while consumed already
	   counts name and marker. */
	data += consumed;
	size -= consumed;

	switch (marker) {
	case AMF3_UNDEFINED:
	case AMF3_NULL:
		prop->type = AMF_NULL;
		return consumed;
	case AMF3_FALSE:
	case AMF3_TRUE:
		prop->type = AMF_BOOLEAN;
		prop->value.number = marker == AMF3_TRUE;
		return consumed;
	case AMF3_INTEGER:
		n = AMF3ReadU29(data, size, &u29);
		if (n < 0)
			return -1;
		prop->type = AMF_NUMBER;
		prop->value.number = AMF3_IntegerValue(u29);
		return consumed + n;
	case AMF3_DOUBLE:
		if (size < 8)
			return -1;
		prop->type = AMF_NUMBER;
		prop->value.number = AMF_ReadNumber(data);
		return consumed + 8;
	case AMF3_STRING:
	case AMF3_XML_DOC:
	case AMF3_XML:
		n = AMF3ReadString(data, size, &prop->value.text);
		if (n < 0)
			return -1;
		prop->type = AMF_STRING;
		return consumed + n;
	case AMF3_DATE:
		n = AMF3ReadU29(data, size, &u29);
		if (n < 0)
			return -1;
		/* A date reference has no payload beyond its header; it is kept as a null so the object
		   decoding can go on. */
		if ((u29 & 1) == 0) {
			RTMP_LOG(RTMP_LOGDEBUG,
				 "AMF3_DATE reference: %u, not supported!",
				 u29 >> 1);
			prop->type = AMF_NULL;
			return consumed + n;
		}
		if (size - n < 8)
			return -1;
		/* Dates are kept as plain numbers holding the eight-byte millisecond value. */
		prop->type = AMF_NUMBER;
		prop->value.number = AMF_ReadNumber(data + n);
		return consumed + n + 8;
	case AMF3_OBJECT:
		if (!nesting_allowed(depth))
			return -1;
		prop->type = AMF_OBJECT;
		n = amf3_decode(&prop->value.list, data, size, 0, depth + 1);
		if (n < 0) {
			AMFProp_Clear(prop);
			return -1;
		}
		return consumed + n;
	default:
		RTMP_LOG(RTMP_LOGDEBUG,
			 "%s - AMF3 unknown/unsupported datatype 0x%02x, @%p",
			 __func__, marker, (const void *)(data - 1));
		return -1;
	}
}

int AMF3Prop_Decode(AMFProp *prop, const char *data, int size, int name)
{
	return amf3_decode_prop(prop, data, size, name, 0);
}

/* Decodes one AMF3 value and appends it under the given name. A value that
 * cannot be decoded leaves no way to find where the next one starts, so it
 * fails the whole object. */
static int amf3_decode_member(AMFPropList *list, const AMFText *name,
			      const char *data, int size, int depth)
{
	AMFProp prop;
	int n = amf3_decode_prop(&prop, data, size, 0, depth);
	if (n < 0) {
		RTMP_LOG(RTMP_LOGDEBUG, "%s, failed to decode AMF3 property!",
			 __func__);
		return -1;
	}
	/* The name is set after decoding because amf3_decode_prop resets the whole property. */
	prop.name = *name;
	return append_or_drop(list, &prop) ? n : -1;
}

static int amf3_decode(AMFPropList *list, const char *data, int size,
		       int amf_stream, int depth)
{
	const int whole = size;
	int consumed = 0;
	uint32_t header;
	int n;

	list->count = 0;
	list->props = NULL;

	/* Inside an AMF0 stream the object comes after its own AMF3 marker byte; that byte is skipped
	   even when it is another marker, which is only logged. */
	if (amf_stream) {
		if (size < 1)
			return -1;
		if ((uint8_t)data[0] != AMF3_OBJECT)
			RTMP_LOG(
				RTMP_LOGERROR,
				"AMF3 Object encapsulated in AMF stream does not start with AMF3_OBJECT!");
		data++;
		size--;
		consumed++;
	}

	n = AMF3ReadU29(data, size, &header);
	if (n < 0)
		return -1;
	data += n;
	size -= n;
	consumed += n;

	/* The header's low bit clear means an object reference; only the header is consumed and the
	   list stays empty. */
	if ((header & 1) == 0) {
		RTMP_LOG(RTMP_LOGDEBUG, "Object reference, index: %u",
			 header >> 1);
		return consumed;
	}

	if ((header & 2) == 0) {
		/* No members are known for a referenced class. */
		RTMP_LOG(RTMP_LOGDEBUG, "Class reference: %u", header >> 2);
		RTMP_LOG(RTMP_LOGDEBUG, "class object!");
		return consumed;
	}

	/* Header bits above the two flags read so far: bit 2 externalizable, bit 3 dynamic, the rest
	   the sealed member count. Example: 0x0b is inline, inline traits, dynamic, with no sealed
	   members. */
	AMF3Traits traits = {0};
	traits.externalizable = (header >> 2) & 1;
	traits.dynamic = (header >> 3) & 1;
	uint32_t members = header >> 4;

	n = AMF3ReadString(data, size, &traits.name);
	if (n < 0)
		return -1;
	data += n;
	size -= n;
	consumed += n;
	RTMP_LOG(
		RTMP_LOGDEBUG,
		"Class name: %.*s, externalizable: %d, dynamic: %d, classMembers: %u",
		traits.name.length, traits.name.value ? traits.name.value : "",
		traits.externalizable, traits.dynamic, members);

	for (uint32_t i = 0; i < members; i++) {
		AMFText member;
		n = size > 0 ? AMF3ReadString(data, size, &member) : -1;
		if (n < 0)
			goto invalid;
		RTMP_LOG(RTMP_LOGDEBUG, "Member: %.*s", member.length,
			 member.value ? member.value : "");
		if (!AMF3Traits_AddMember(&traits, &member))
			goto fail;
		data += n;
		size -= n;
		consumed += n;
	}

	/* An externalizable object is read as one value stored under the name DEFAULT_ATTRIBUTE. */
	if (traits.externalizable) {
		RTMP_LOG(RTMP_LOGDEBUG, "Externalizable, TODO check");
		static const AMFText attr = AMF_TEXT("DEFAULT_ATTRIBUTE");
		if (size <= 0)
			goto invalid;
		n = amf3_decode_member(list, &attr, data, size, depth);
		if (n < 0)
			goto fail;
		data += n;
		size -= n;
		consumed += n;
	} else {
		/* Sealed member values follow in the order their names were listed in the traits. */
		for (int i = 0; i < traits.member_count; i++) {
			if (size <= 0)
				goto invalid;
			AMFText member = AMF3Traits_Member(&traits, i);
			n = amf3_decode_member(list, &member, data, size,
					       depth);
			if (n < 0)
				goto fail;
			data += n;
			size -= n;
			consumed += n;
		}
		/* Dynamic members are name and value pairs until the empty name that amf3_decode_prop
		   returns as a null. */
		while (traits.dynamic) {
			AMFProp prop;
			if (size <= 0)
				goto invalid;
			n = amf3_decode_prop(&prop, data, size, 1, depth);
			if (n < 0) {
				RTMP_LOG(RTMP_LOGDEBUG,
					 "%s, failed to decode AMF3 property!",
					 __func__);
				goto fail;
			}
			data += n;
			size -= n;
			consumed += n;
			if (prop.name.length == 0)
				break;
			if (!append_or_drop(list, &prop))
				goto fail;
		}
	}

	AMF3Traits_Clear(&traits);
	RTMP_LOG(RTMP_LOGDEBUG, "class object!");
	return consumed;

invalid:
	RTMP_LOG(RTMP_LOGDEBUG, "%s, invalid class encoding!", __func__);
	AMF3Traits_Clear(&traits);
	return whole;

/* Frees the traits and whatever members were appended, leaving the list empty for the caller. */
fail:
	AMF3Traits_Clear(&traits);
	AMF_Clear(list);
	return -1;
}

int AMF3_Decode(AMFPropList *list, const char *data, int size, int amf_stream)
{
	return amf3_decode(list, data, size, amf_stream, 0);
}

/* ---- encoding --------------------------------------------------------- */

char *AMFProp_Encode(const AMFProp *prop, char *out, char *end)
{
	if (!out || prop->type == AMF_INVALID)
		return NULL;

	/* Only members carry a name; values with an empty name, such as command arguments, are written
	   bare. */
	int named = prop->name.length > 0;
	ptrdiff_t room = end - out;
	if (prop->type != AMF_NULL) {
		if (room <= (ptrdiff_t)prop->name.length + 3)
			return NULL;
	} else if (room <= (named ? prop->name.length + 2 : 0) + 1) {
		return NULL;
	}

	/* A null inside an object is named like any other member. */
	if (named) {
		out = write_name(out, end, &prop->name);
		if (!out)
			return NULL;
	}

	switch (prop->type) {
	case AMF_NUMBER:
		return AMF_WriteNumber(out, end, prop->value.number);
	case AMF_BOOLEAN:
		return AMF_WriteBoolean(out, end, prop->value.number != 0.0);
	case AMF_STRING:
		return AMF_WriteString(out, end, &prop->value.text);
	case AMF_NULL:
		if (end - out < 1)
			return NULL;
		*out++ = AMF_NULL;
		return out;
	case AMF_OBJECT:
		return AMF_Encode(&prop->value.list, out, end);
	case AMF_ECMA_ARRAY:
		return AMF_EncodeEcmaArray(&prop->value.list, out, end);
	case AMF_STRICT_ARRAY:
		return AMF_EncodeArray(&prop->value.list, out, end);
	default:
		RTMP_LOG(RTMP_LOGERROR, "%s, invalid type. %d", __func__,
			 prop->type);
		return NULL;
	}
}

/* Every member of the list, then the two zero bytes and AMF_OBJECT_END that decode_list looks for
   as the end of an object or ECMA array. */
static char *encode_members_and_end(const AMFPropList *list, char *out,
				    char *end)
{
	for (int i = 0; i < list->count; i++) {
		char *next = AMFProp_Encode(&list->props[i], out, end);
		if (!next) {
			RTMP_LOG(
				RTMP_LOGERROR,
				"AMF_Encode - failed to encode property in index %d",
				i);
			break;
		}
		out = next;
	}
	if (end - out <= 3)
		return NULL;
	*out++ = 0;
	*out++ = 0;
	*out++ = AMF_OBJECT_END;
	return out;
}

char *AMF_Encode(const AMFPropList *list, char *out, char *end)
{
	if (!out || end - out <= 4)
		return NULL;
	*out++ = AMF_OBJECT;
	return encode_members_and_end(list, out, end);
}

char *AMF_EncodeEcmaArray(const AMFPropList *list, char *out, char *end)
{
	/* The element count written is the list's count; decode_list ignores it and reads up to the
	   end marker. */
	if (!out || end - out <= 4)
		return NULL;
	*out++ = AMF_ECMA_ARRAY;
	out = AMF_WriteU32(out, end, (unsigned)list->count);
	if (!out)
		return NULL;
	return encode_members_and_end(list, out, end);
}

char *AMF_EncodeArray(const AMFPropList *list, char *out, char *end)
{
	if (!out || end - out <= 4)
		return NULL;
	*out++ = AMF_STRICT_ARRAY;
	/* The count's position is kept so it can be written again once the number of encoded elements
	   is known. */
	char *count_at = out;
	out = AMF_WriteU32(out, end, (unsigned)list->count);
	if (!out)
		return NULL;

	int written = 0;
	for (; written < list->count; written++) {
		char *next = AMFProp_Encode(&list->props[written], out, end);
		if (!next) {
			RTMP_LOG(
				RTMP_LOGERROR,
				"AMF_Encode - failed to encode property in index %d",
				written);
			/* The count must say what follows, or the reader
			 * would take the next value for an element. */
			AMF_WriteU32(count_at, end, (unsigned)written);
			break;
		}
		out = next;
	}
	return out;
}

/* ---- dumps ------------------------------------------------------------ */

void AMF_Dump(const AMFPropList *list)
{
	/* The level check comes first so that nothing is formatted when the dump would not be logged. */
	if (!RTMP_LOG_ENABLED(RTMP_LOGDEBUG2))
		return;
	RTMP_LOG(RTMP_LOGDEBUG2, "(object begin)");
	for (int i = 0; i < list->count; i++)
		AMFProp_Dump(&list->props[i]);
	RTMP_LOG(RTMP_LOGDEBUG2, "(object end)");
}

void AMFProp_Dump(const AMFProp *prop)
{
	if (!RTMP_LOG_ENABLED(RTMP_LOGDEBUG2))
		return;

	if (prop->type == AMF_INVALID) {
		RTMP_LOG(RTMP_LOGDEBUG2, "Property: INVALID");
		return;
	}
	if (prop->type == AMF_NULL) {
		RTMP_LOG(RTMP_LOGDEBUG2, "Property: NULL");
		return;
	}

	AMFText name = prop->name;
	if (name.length <= 0) {
		static const AMFText no_name = AMF_TEXT("no-name.");
		name = no_name;
	}
	/* Names are cut to 18 bytes so the labels line up in the log. */
	if (name.length > 18)
		name.length = 18;

	char label[255];
	snprintf(label, sizeof(label), "Name: %18.*s, ", name.length,
		 name.value);

	/* Container types print a header line and then their members through AMF_Dump, one level
	   deeper each time. */
	switch (prop->type) {
	case AMF_OBJECT:
		RTMP_LOG(RTMP_LOGDEBUG2, "Property: <%sOBJECT>", label);
		AMF_Dump(&prop->value.list);
		return;
	case AMF_ECMA_ARRAY:
		RTMP_LOG(RTMP_LOGDEBUG2, "Property: <%sECMA_ARRAY>", label);
		AMF_Dump(&prop->value.list);
		return;
	case AMF_STRICT_ARRAY:
		RTMP_LOG(RTMP_LOGDEBUG2, "Property: <%sSTRICT_ARRAY>", label);
		AMF_Dump(&prop->value.list);
		return;
	default:
		break;
	}

	char value[255];
	switch (prop->type) {
	case AMF_NUMBER:
		snprintf(value, sizeof(value), "NUMBER:\t%.2f",
			 prop->value.number);
		break;
	case AMF_BOOLEAN:
		snprintf(value, sizeof(value), "BOOLEAN:\t%s",
			 prop->value.number != 0.0 ? "TRUE" : "FALSE");
		break;
	case AMF_STRING:
		snprintf(value, sizeof(value), "STRING:\t%.*s",
			 prop->value.text.length,
			 prop->value.text.value ? prop->value.text.value : "");
		break;
	case AMF_DATE:
		snprintf(value, sizeof(value),
			 "DATE:\ttimestamp: %.2f, UTC offset: %d",
			 prop->value.number, prop->utc_offset);
		break;
	default:
		snprintf(value, sizeof(value), "INVALID TYPE 0x%02x",
			 (unsigned)prop->type);
		break;
	}
	RTMP_LOG(RTMP_LOGDEBUG2, "Property: <%s%s>", label, value);
}
