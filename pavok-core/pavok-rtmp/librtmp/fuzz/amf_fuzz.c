/*
 * AMF decoder: whatever the input, decoding stays within it, and a decoded
 * value list that can be written back decodes again to the same values.
 * The first byte picks the entry point.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <librtmp/amf.h>

#include "quiet_log.h"

static int same_lists(const AMFPropList *a, const AMFPropList *b);

static int same_props(const AMFProp *a, const AMFProp *b)
{
	if (a->type != b->type || !AMFText_Equal(&a->name, &b->name))
		return 0;
	switch (a->type) {
	case AMF_NUMBER:
	case AMF_BOOLEAN:
		return memcmp(&a->value.number, &b->value.number,
			      sizeof(double)) == 0;
	case AMF_STRING:
		return AMFText_Equal(&a->value.text, &b->value.text);
	case AMF_OBJECT:
	case AMF_ECMA_ARRAY:
	case AMF_STRICT_ARRAY:
		return same_lists(&a->value.list, &b->value.list);
	default:
		return 1;
	}
}

static int same_lists(const AMFPropList *a, const AMFPropList *b)
{
	if (a->count != b->count)
		return 0;
	for (int i = 0; i < a->count; i++) {
		if (!same_props(&a->props[i], &b->props[i]))
			return 0;
	}
	return 1;
}

/* Whether writing the list back keeps every value: members of objects and
 * ECMA arrays need names (an empty one is not written), other values must
 * have none, and only encodable types may appear. */
static int faithful(const AMFPropList *list, int named)
{
	for (int i = 0; i < list->count; i++) {
		const AMFProp *p = &list->props[i];
		if ((p->name.length > 0) != named)
			return 0;
		switch (p->type) {
		case AMF_NUMBER:
		case AMF_BOOLEAN:
		case AMF_STRING:
		case AMF_NULL:
			break;
		case AMF_OBJECT:
		case AMF_ECMA_ARRAY:
			if (!faithful(&p->value.list, 1))
				return 0;
			break;
		case AMF_STRICT_ARRAY:
			if (!faithful(&p->value.list, 0))
				return 0;
			break;
		default:
			return 0;
		}
	}
	return 1;
}

/* Bytes the encoder writes for the values of a list. */
static size_t encoded_size(const AMFPropList *list)
{
	size_t n = 0;
	for (int i = 0; i < list->count; i++) {
		const AMFProp *p = &list->props[i];
		if (p->name.length > 0)
			n += 2 + (size_t)p->name.length;
		switch (p->type) {
		case AMF_NUMBER:
			n += 9;
			break;
		case AMF_BOOLEAN:
			n += 2;
			break;
		case AMF_STRING:
			n += (p->value.text.length < 65536 ? 3 : 5) +
			     (size_t)p->value.text.length;
			break;
		case AMF_NULL:
			n += 1;
			break;
		case AMF_OBJECT:
			n += 1 + encoded_size(&p->value.list) + 3;
			break;
		case AMF_ECMA_ARRAY:
			n += 5 + encoded_size(&p->value.list) + 3;
			break;
		case AMF_STRICT_ARRAY:
			n += 5 + encoded_size(&p->value.list);
			break;
		}
	}
	return n;
}

static void round_trip(const AMFPropList *list)
{
	if (!faithful(list, 0))
		return;
	/* the encoders want a little room beyond what they write */
	size_t want = encoded_size(list);
	size_t cap = want + 16;
	char *buf = malloc(cap);
	char *out = buf, *end = buf + cap;
	for (int i = 0; i < list->count && out; i++)
		out = AMFProp_Encode(&list->props[i], out, end);
	if (!out || (size_t)(out - buf) != want)
		abort();

	AMFPropList again;
	int n = AMF_Decode(&again, buf, (int)(out - buf), 0);
	if (n != out - buf || !same_lists(list, &again))
		abort();
	AMF_Clear(&again);
	free(buf);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz_quiet_log_init();
	if (size < 1 || size > (1 << 20))
		return 0;

	const uint8_t mode = data[0];
	const char *body = (const char *)data + 1;
	const int n = (int)size - 1;
	AMFPropList list = {0};
	AMFProp prop;
	int used;

	switch (mode & 3) {
	case 0:
		used = AMF_Decode(&list, body, n, 0);
		break;
	case 1:
		used = AMF_Decode(&list, body, n, 1);
		break;
	case 2:
		used = AMF3_Decode(&list, body, n, mode & 0x80);
		break;
	default:
		used = AMF3Prop_Decode(&prop, body, n, mode & 0x80);
		if (used >= 0)
			AMF_AppendProp(&list, &prop);
		break;
	}
	if (used > n)
		abort();

	AMF_Dump(&list);
	static const AMFText duration = AMF_TEXT("duration");
	static const AMFText video = AMF_TEXT("video");
	AMFProp found;
	AMF_FindFirstMatch(&list, &duration, &found);
	AMF_FindPrefixMatch(&list, &video, &found);
	AMF_FindProp(&list, &duration, -1);

	if (used >= 0 && (mode & 3) == 0)
		round_trip(&list);
	AMF_Clear(&list);
	return 0;
}
