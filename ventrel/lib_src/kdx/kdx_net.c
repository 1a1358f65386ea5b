/*
 * Pack and unpack: a host record laid out as a meta prescribes to and from
 * its network form. All numbers on the wire are big-endian.
 *
 * The walk is iterative over a fixed stack of KDX_MAX_LEVELS records kept on
 * the caller's stack: one frame per struct or union element being walked.
 * Every length read from the wire or the host record is checked against the
 * room that remains before it is used; the metalib itself was checked when
 * it was loaded.
 */
#include "kdx_internal.h"

#include <string.h>

/* The place name that fail() appends to each failure text, together with the line number the FAIL
   macro supplies. */
#define KDX_UNIT "lib_src\\kdx\\kdx_net"

/* Where the size of a record goes on the wire. */
enum size_place {
	/* No size field: the record's end on the wire is known only by walking its entries. */
	SIZE_NONE,
	SIZE_PREFIX,    /* in front of the record */
	/* Taken from a nested meta's own size field placed inside; its offset counts from the record's
	   first byte on the wire, so the field is part of the bytes it measures. */
	SIZE_INSIDE,    /* a field of the record itself */
	/* Taken from an entry's size field placed inside; its offset counts from the enclosing
	   record's first wire byte, and that field must already have been packed when the record
	   opens. */
	SIZE_ENCLOSING, /* a field of the enclosing record, before it */
};

/* Place SIZE_NONE always comes with width 0 and offset 0. */
struct size_field {
	enum size_place place;
	int width;
	int32_t off;
};

/* One open record. Entries run from entry up to entry_end; for a union element entry_end is one
   entry past the chosen member, so only that member is walked. */
struct frame {
	const uint8_t *meta;
	/* Null for the outer record; names the failing entry in messages about closing the record. */
	const uint8_t *owner; /* the entry this record is an element of */
	const uint8_t *entry; /* next entry to walk */
	const uint8_t *entry_end;
	int32_t entry_no; /* entries finished */
	/* Host room of this record: entries are located from host_base, and none may reach past
	   host_end. */
	uint8_t *host_base, *host_end;
	uint8_t *net_base; /* first byte of the record on the wire */
	/* Starts as the parent's limit; unpack narrows it to the length the size field reads. */
	uint8_t *net_end;  /* end of the room the record may use */
	/* the composite entry whose elements are being walked */
	uint8_t *elem_data, *elem_end;
	/* When index >= 0, the current entry is a struct or union array whose elements index..count-1
	   remain to be opened; walk() chooses its step from this. */
	int64_t count, index; /* index < 0: no composite entry open */
	/* closing the record */
	struct size_field size;
	/* Null for a size field inside the record: its position is only known when the record closes. */
	uint8_t *size_at; /* prefix or enclosing field (pack) */
	/* Null when the record has no size field, so close_record leaves the wire position where the
	   walk ended. */
	uint8_t *resume;  /* where the wire goes on after it (unpack) */
};

/* State of one pack or unpack. pos is the single wire cursor that all frames share. host_reached
   is the furthest host byte handled inside the caller's buffer, which run() reports on failure.
   cutoff is the version that decides which entries take part. */
struct walk {
	/* keep (unpack only): entries newer than the cut-off keep their host bytes instead of getting
	   defaults. */
	int unpack, keep;
	int32_t cutoff;
	const uint8_t *data; /* data area of the metalib */
	/* The top-level meta, named when the nesting is too deep. */
	const uint8_t *outer;
	uint8_t *net_start, *net_end, *pos;
	uint8_t *host_start, *host_end, *host_reached;
	int depth;
	struct frame stack[KDX_MAX_LEVELS];
};

/* A null record yields an empty name, so fail() can report failures that have no entry or meta.
   Name offsets were checked when the metalib was loaded. */
static const char *name_at(const struct walk *w, const uint8_t *rec,
			   size_t field)
{
	return rec ? (const char *)w->data + kdx_rd32(rec, field) : "";
}

static const char *ename(const struct walk *w, const uint8_t *e)
{
	return name_at(w, e, KDX_ENTRY_NAME_OFF);
}

static const char *mname(const struct walk *w, const uint8_t *m)
{
	return name_at(w, m, KDX_META_NAME_OFF);
}

/* Appends the message and the place of the failure to the error text. */
static int fail(const struct walk *w, const uint8_t *e, const uint8_t *m,
		int code, int line, const char *fmt, ...)
	__attribute__((format(printf, 6, 7)));

/* Returns the code it is given, so a caller can write return FAIL(...). The text was cleared when
   pack or unpack began, so each failure adds to it. */
static int fail(const struct walk *w, const uint8_t *e, const uint8_t *m,
		int code, int line, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	kdx_error_vappend(fmt, ap);
	va_end(ap);
	if (e)
		kdx_error_append("; entry<%s> of meta<%s> %s:%d", ename(w, e),
				 mname(w, m), KDX_UNIT, line);
	else
		kdx_error_append("; %s:%d", KDX_UNIT, line);
	return code;
}

/* Passes the caller's line so the message points at the failing check. */
#define FAIL(w, e, m, code, ...) fail(w, e, m, code, __LINE__, __VA_ARGS__)

/* Whether need bytes lie between p and end. */
static int room(const uint8_t *p, const uint8_t *end, uint64_t need)
{
	/* Checking p <= end first keeps end - p non-negative before the cast, and comparing in 64 bits
	   avoids forming p + need. Example: p three bytes before end with need 4 gives false. */
	return p <= end && need <= (uint64_t)(end - p);
}

static uint64_t get_be(const uint8_t *p, int width)
{
	/* Width 0 yields 0. Each byte shifts in at the low end, so bytes 01 2C give 300. */
	uint64_t v = 0;
	for (int i = 0; i < width; i++)
		v = v << 8 | p[i];
	return v;
}

/* Fills from the last byte backwards, keeping only the low width*8 bits of v. The callers that
   write lengths compare them with width_limit first. */
static void put_be(uint8_t *p, int width, uint64_t v)
{
	for (int i = width - 1; i >= 0; i--, v >>= 8)
		p[i] = (uint8_t)v;
}

/* Largest value a size field or length prefix of the width holds; wider
 * fields are held to the limit of 4-byte ones. */
static uint64_t width_limit(int width)
{
	/* Width 0 also gets the 4-byte limit, as does 8. */
	return width == 1 ? 0xffu : width == 2 ? 0xffffu : 0xffffffffu;
}

/* Refer values and union selectors: 1 and 2 bytes unsigned, 4 bytes
 * signed, 8 bytes their low 32 bits. */
static int64_t get_host_int(const uint8_t *p, int width)
{
	/* Reads in host byte order, since these fields belong to the caller's record, not the wire.
	   For 8 bytes only the low 32 bits count, read as signed. */
	uint8_t u8;
	uint16_t u16;
	int32_t i32;
	uint64_t u64;
	switch (width) {
	case 1:
		memcpy(&u8, p, 1);
		return u8;
	case 2:
		memcpy(&u16, p, 2);
		return u16;
	case 4:
		memcpy(&i32, p, 4);
		return i32;
	default:
		memcpy(&u64, p, 8);
		return (int32_t)(uint32_t)u64;
	}
}

/* Writes in host byte order; for 8 bytes the value is sign-extended. */
static void put_host_int(uint8_t *p, int width, int32_t v)
{
	uint8_t u8 = (uint8_t)v;
	uint16_t u16 = (uint16_t)v;
	int64_t i64 = v;
	switch (width) {
	case 1:
		memcpy(p, &u8, 1);
		break;
	case 2:
		memcpy(p, &u16, 2);
		break;
	case 4:
		memcpy(p, &v, 4);
		break;
	default:
		memcpy(p, &i64, 8);
		break;
	}
}

/* Moves only forward and only inside the caller's host buffer. Data reached through a pointer-flag
   address lies outside and is not counted. */
static void reach(struct walk *w, const uint8_t *end)
{
	if (end > w->host_reached && end <= w->host_end && end >= w->host_start)
		w->host_reached = (uint8_t *)end;
}

/* The offset was queued and checked at load time, so it points at a full meta head. */
static const uint8_t *nested_meta(const struct walk *w, const uint8_t *e)
{
	return w->data + kdx_rd32(e, KDX_ENTRY_META_OFF);
}

static int is_composite(int32_t kind)
{
	return kind == KDX_TYPE_UNION || kind == KDX_TYPE_STRUCT;
}

static int is_string(int32_t kind)
{
	return kind == KDX_TYPE_STRING || kind == KDX_TYPE_WSTRING;
}

/* The nested meta's own size field wins over the entry's. */
static struct size_field size_field_of(const uint8_t *e, const uint8_t *nm)
{
	struct size_field s = {SIZE_NONE, 0, 0};
	if (nm && kdx_rd32(nm, KDX_META_SIZE_WIDTH)) {
		s.width = kdx_rd32(nm, KDX_META_SIZE_WIDTH);
		s.off = kdx_rd32(nm, KDX_META_SIZE_NET_OFF);
		s.place = kdx_rd32(nm, KDX_META_SIZE_PLACE) == KDX_SIZE_INSIDE
				  ? SIZE_INSIDE
				  : SIZE_PREFIX;
	} else if (e && kdx_rd32(e, KDX_ENTRY_SIZE_WIDTH)) {
		s.width = kdx_rd32(e, KDX_ENTRY_SIZE_WIDTH);
		s.off = kdx_rd32(e, KDX_ENTRY_SIZE_NET_OFF);
		s.place = kdx_rd32(e, KDX_ENTRY_SIZE_PLACE) == KDX_SIZE_INSIDE
				  ? SIZE_ENCLOSING
				  : SIZE_PREFIX;
	}
	return s;
}

/* A field of the enclosing record must already be on the wire. */
static uint8_t *enclosing_field(const struct walk *w, const struct frame *f,
				const struct size_field *s)
{
	/* The outer record has no enclosing frame. The field must end within the bytes already written
	   for the parent: net_base 100, pos 110, offset 6 and width 4 end at 10, which is accepted. */
	if (!f || (uint64_t)s->off + (uint64_t)s->width >
			  (uint64_t)(w->pos - f->net_base))
		return NULL;
	return f->net_base + s->off;
}

/* Pack: a composite entry that packs nothing gets 0 in a size field of the
 * enclosing record that lies before it. */
static void zero_enclosing_size(struct walk *w, const struct frame *f,
				const uint8_t *e)
{
	/* Prefix and inside fields need nothing here, because no bytes are emitted for the record at
	   all. */
	struct size_field s = size_field_of(e, nested_meta(w, e));
	uint8_t *at = s.place == SIZE_ENCLOSING ? enclosing_field(w, f, &s)
						: NULL;
	if (at)
		put_be(at, s.width, 0);
}

/* The host data of an entry and the end of the room it may use; with the
 * pointer flag the host field holds the data's address. */
static int entry_data(struct walk *w, const struct frame *f, const uint8_t *e,
		      const uint8_t *base, const uint8_t *end, int64_t count,
		      uint8_t **data, uint8_t **data_end)
{
	/* Only the field's start is checked against the room; the handlers of each kind check its full
	   extent. */
	int32_t off = kdx_rd32(e, KDX_ENTRY_HOST_OFF);
	if (!room(base, end, (uint64_t)off))
		return FAIL(
			w, e, f->meta, KDX_ERR_HOST_SHORT,
			"; host-buffer NOT enough: host_start<%p> host_end<%p> unit_size<%u> count<%d>",
			(void *)base, (void *)end, 0u, (int)count);
	uint8_t *field = (uint8_t *)base + off;
	/* Without the pointer flag the entry may use all the room up to the record's end. */
	if (!(kdx_rd16(e, KDX_ENTRY_FLAGS) & KDX_FLAG_POINTER)) {
		*data = field;
		*data_end = (uint8_t *)end;
		return 0;
	}

	/* The address is read in native pointer width. A field too close to end leaves target null and
	   fails the same way as a null address. */
	uint8_t *target = NULL;
	if (room(field, end, sizeof(target)))
		memcpy(&target, field, sizeof(target));
	if (!target)
		return FAIL(
			w, e, f->meta, KDX_ERR_HOST_SHORT,
			"; host-buffer NOT enough: host_start<%p> host_end<%p> unit_size<%u> count<%d>",
			(void *)base, (void *)end, (unsigned)sizeof(target),
			(int)count);
	/* A composite's extent behind the pointer is count host units; any other kind uses the entry's
	   indirect size. */
	int32_t kind = kdx_rd32(e, KDX_ENTRY_KIND);
	uint64_t size =
		is_composite(kind)
			? (uint64_t)count *
				  (uint64_t)kdx_rd32(e, KDX_ENTRY_HOST_UNIT)
			: (uint64_t)kdx_rd32(e, KDX_ENTRY_INDIRECT_SIZE);
	*data = target;
	*data_end = target + size;
	return 0;
}

/* Unpack: an entry newer than the cut-off gets its default value in the
 * start of every element, or zeros. */
static int fill_default(struct walk *w, const struct frame *f, const uint8_t *e,
			const uint8_t *base, const uint8_t *end)
{
	/* The default is applied to the array count, not to a refer value, since that field may not
	   have been unpacked. */
	int32_t kind = kdx_rd32(e, KDX_ENTRY_KIND);
	int64_t count = kdx_rd32(e, KDX_ENTRY_COUNT);
	uint8_t *data = NULL, *data_end = NULL;
	int rc = entry_data(w, f, e, base, end, count, &data, &data_end);
	if (rc)
		return rc;

	int32_t custom = kdx_rd32(e, KDX_ENTRY_CUSTOM_SIZE);
	/* A string without a custom size takes all the remaining room as one element; other kinds use
	   their host unit. */
	uint64_t unit =
		is_string(kind) && !custom
			? (uint64_t)(data_end - data)
			: (uint64_t)(is_string(kind)
					     ? custom
					     : kdx_rd32(e,
							KDX_ENTRY_HOST_UNIT));
	int32_t def_off = kdx_rd32(e, KDX_ENTRY_DEFAULT_OFF);
	uint64_t def_len =
		def_off == KDX_NO_DEFAULT
			? 0
			: (uint64_t)kdx_rd32(e, KDX_ENTRY_DEFAULT_LEN);
	/* Both the whole array and one copy of the default must fit. An entry without a default gets
	   zeros. */
	if (!room(data, data_end, (uint64_t)count * unit) || def_len > unit)
		return FAIL(
			w, e, f->meta, KDX_ERR_HOST_SHORT,
			"; failed to set default value, entry<%s>, count<%d>, meta<%s>, pszHostStart<%p>, pszHostEnd<%p>",
			ename(w, e), (int)count, mname(w, f->meta),
			(void *)data, (void *)data_end);

	if (!def_len) {
		memset(data, 0, (size_t)(count * unit));
	} else {
		/* Each element gets the default at its start, and the rest of it is left unchanged.
		   Example: count 3, unit 4, a 2-byte default fills bytes 0-1, 4-5 and 8-9. */
		for (int64_t i = 0; i < count; i++)
			memcpy(data + i * unit, w->data + def_off,
			       (size_t)def_len);
	}
	reach(w, data + count * unit);
	return 0;
}

/* Reverses the bytes of one unit. Any unit other than 2 or 4 is handled as 8. */
static void swap_unit(uint8_t *to, const uint8_t *from, int32_t unit)
{
	uint16_t u16;
	uint32_t u32;
	uint64_t u64;
	switch (unit) {
	case 2:
		memcpy(&u16, from, 2);
		u16 = __builtin_bswap16(u16);
		memcpy(to, &u16, 2);
		break;
	case 4:
		memcpy(&u32, from, 4);
		u32 = __builtin_bswap32(u32);
		memcpy(to, &u32, 4);
		break;
	default:
		memcpy(&u64, from, 8);
		u64 = __builtin_bswap64(u64);
		memcpy(to, &u64, 8);
		break;
	}
}

/* Elements of 2, 4 and 8 bytes travel big-endian, others as they are. */
static void copy_units(uint8_t *to, const uint8_t *from, int64_t count,
		       int32_t net_unit, int32_t host_unit, int to_net)
{
	/* Widths 2, 4 and 8 are reversed because the wire is big-endian. Other widths, when equal on
	   both sides, are copied in one block. */
	int swap = net_unit == 2 || net_unit == 4 || net_unit == 8;
	if (!swap && net_unit == host_unit) {
		memcpy(to, from, (size_t)(count * net_unit));
		return;
	}
	/* Host units step by host_unit and wire units by net_unit. Example: net unit 2, host unit 4:
	   packing swaps the first 2 bytes of each 4-byte host slot, and unpacking leaves the last 2
	   bytes of each slot untouched. */
	size_t to_step = (size_t)(to_net ? net_unit : host_unit);
	size_t from_step = (size_t)(to_net ? host_unit : net_unit);
	for (int64_t i = 0; i < count; i++, to += to_step, from += from_step) {
		if (swap)
			swap_unit(to, from, net_unit);
		else
			memcpy(to, from, (size_t)net_unit);
	}
}

static int walk_scalar(struct walk *w, const struct frame *f, const uint8_t *e,
		       uint8_t *data, uint8_t *end, int64_t count)
{
	int32_t host_unit = kdx_rd32(e, KDX_ENTRY_HOST_UNIT);
	int32_t net_unit = kdx_rd32(e, KDX_ENTRY_NET_UNIT);
	/* Both sides are checked before anything is copied, so a failing entry leaves no partial data
	   behind. */
	if (!room(data, end, (uint64_t)count * (uint64_t)host_unit))
		return FAIL(
			w, e, f->meta, KDX_ERR_HOST_SHORT,
			"; host-buffer NOT enough: host_start<%p> host_end<%p> unit_size<%u> count<%d>",
			(void *)data, (void *)end, (unsigned)host_unit,
			(int)count);
	if (!room(w->pos, f->net_end, (uint64_t)count * (uint64_t)net_unit))
		return FAIL(
			w, e, f->meta, KDX_ERR_NET_SHORT,
			"; net-buffer NOT enough: net_start<%p> net_end<%p> unit_size<%u> count<%d>",
			(void *)w->pos, (void *)f->net_end, (unsigned)net_unit,
			(int)count);
	if (w->unpack)
		copy_units(data, w->pos, count, net_unit, host_unit, 0);
	else
		copy_units(w->pos, data, count, net_unit, host_unit, 1);
	/* The wire moves by net units and the host extent by host units. */
	w->pos += count * net_unit;
	reach(w, data + count * host_unit);
	return 0;
}

/* Bytes of a string up to and including its terminator within extent, or
 * 0 when it has none there. */
static uint64_t string_length(const uint8_t *p, uint64_t extent, int wide)
{
	/* Example: "ab" followed by its terminator gives 3. Wide strings end at a zero pair at an even
	   offset. */
	if (!wide) {
		const uint8_t *nul = memchr(p, 0, (size_t)extent);
		return nul ? (uint64_t)(nul - p) + 1 : 0;
	}
	/* Scans two-byte steps from the start, so a zero pair that straddles two characters is not a
	   terminator. */
	for (uint64_t i = 0; i + 2 <= extent; i += 2)
		if (!p[i] && !p[i + 1])
			return i + 2;
	return 0;
}

static int pack_string(struct walk *w, const struct frame *f, const uint8_t *e,
		       const uint8_t *p, uint64_t extent, int width, int wide)
{
	int32_t custom = kdx_rd32(e, KDX_ENTRY_CUSTOM_SIZE);
	/* The length sent includes the terminator, so the peer can check it. */
	uint64_t len = string_length(p, extent, wide);
	if (!len)
		return FAIL(
			w, e, f->meta, KDX_ERR_STRING,
			wide ? "; wstring length error: real_len<%d> available_len<%d> net_start<%p> net_end<%p> custom_size<%u>"
			     : "; string length error: real_len<%d> available_len<%d> net_start<%p> net_end<%p> custom_size<%u>",
			(int)extent, (int)extent, (void *)w->pos,
			(void *)f->net_end, (unsigned)custom);
	/* Checked before any byte is written: a 1-byte prefix holds at most 255. */
	if (len > width_limit(width))
		return FAIL(
			w, e, f->meta, KDX_ERR_OVERFLOW,
			"; sizeinfo numeric overflow: real_value<%d> value_limit<%u>",
			(int)len, (unsigned)width_limit(width));
	if (!room(w->pos, f->net_end, (uint64_t)width + len))
		return FAIL(
			w, e, f->meta, KDX_ERR_NET_SHORT,
			"; net-buffer NOT enough: real_len<%d> sizeinfo_size<%u> net_start<%p> net_end<%p>",
			(int)len, (unsigned)width, (void *)w->pos,
			(void *)f->net_end);
	/* Length prefix first, then the string with its terminator. */
	put_be(w->pos, width, len);
	memcpy(w->pos + width, p, (size_t)len);
	w->pos += width + len;
	return 0;
}

static int unpack_string(struct walk *w, const struct frame *f,
			 const uint8_t *e, uint8_t *p, uint64_t extent,
			 int width, int wide)
{
	int32_t custom = kdx_rd32(e, KDX_ENTRY_CUSTOM_SIZE);
	/* Even an empty string carries its terminator, so anything shorter is malformed. */
	uint64_t min = wide ? 2 : 1;
	/* Needs the prefix and at least one byte behind it before the length is read. */
	if (!room(w->pos, f->net_end, (uint64_t)width + 1))
		return FAIL(
			w, e, f->meta, KDX_ERR_NET_SHORT,
			"; net-buffer NOT enough: expect end<%p> > (start<%p> + sizeinfo<%u>)",
			(void *)f->net_end, (void *)w->pos, (unsigned)width);
	uint64_t len = get_be(w->pos, width);
	if (len < min)
		return FAIL(
			w, e, f->meta, KDX_ERR_NET_SHORT,
			wide ? "; net-buffer wstring length error: expect length<%d> >= min_wstring_len<2>, start<%p>, sizeinfo<%u>)"
			     : "; net-buffer string length error: expect length<%d> >= min_string_len<1>, start<%p>, sizeinfo<%u>)",
			(int)len, (void *)w->pos, (unsigned)width);
	if (!room(w->pos, f->net_end, (uint64_t)width + len))
		return FAIL(
			w, e, f->meta, KDX_ERR_NET_SHORT,
			"; net-buffer NOT enough: expect (end<%p> - start<%p>) >= (length<%d> + sizeinfo<%u>)",
			(void *)f->net_end, (void *)w->pos, (int)len,
			(unsigned)width);
	/* The terminator must fit inside the host element. Example: extent 8 refuses a length of 9. */
	if (len > extent)
		return FAIL(
			w, e, f->meta, KDX_ERR_STRING,
			wide ? "; has NO sapce for wstring's null: length<%d> buffer_size<%d>, start<%p> end<%p> custom_size<%u>)"
			     : "; has NO sapce for string's null: length<%d> buffer_size<%d>, start<%p> end<%p> custom_size<%u>)",
			(int)len, (int)extent, (void *)p, (void *)(p + extent),
			(unsigned)custom);
	const uint8_t *text = w->pos + width;
	/* The last byte must be the terminator, so the host copy always ends in one; earlier zero
	   bytes are allowed. */
	if (!wide && text[len - 1])
		return FAIL(
			w, e, f->meta, KDX_ERR_STRING,
			"; string from net-buffer format error: expect last_char_of_string<%d> is null_char<0>, net_start<%p> length<%d> sizeinfo<%u>",
			text[len - 1], (void *)w->pos, (int)len,
			(unsigned)width);
	if (wide && (text[len - 1] || text[len - 2])) {
		uint16_t last;
		memcpy(&last, text + len - 2, 2);
		return FAIL(
			w, e, f->meta, KDX_ERR_STRING,
			"; wstring from net-buffer format error: expect last_char_of_wstring<%hu> is null_wchar<0>, net_start<%p> length<%d> sizeinfo<%u>",
			last, (void *)w->pos, (int)len, (unsigned)width);
	}
	/* Only len bytes are written; the rest of the element keeps its contents. */
	memcpy(p, text, (size_t)len);
	w->pos += width + len;
	return 0;
}

/* Each element of a string entry is its custom size long, or without one
 * the rest of the host room; a string without a prefix width travels with
 * a 4-byte length. */
static int walk_string(struct walk *w, const struct frame *f, const uint8_t *e,
		       uint8_t *data, uint8_t *end, int64_t count)
{
	int wide = kdx_rd32(e, KDX_ENTRY_KIND) == KDX_TYPE_WSTRING;
	int width = kdx_rd32(e, KDX_ENTRY_SIZE_WIDTH);
	int32_t custom = kdx_rd32(e, KDX_ENTRY_CUSTOM_SIZE);
	/* A prefix width of 0 means the 4-byte length. */
	if (!width)
		width = 4;
	/* With a custom size, room for all elements is checked at the start; without one, each
	   element's extent is the rest of the room. */
	if (custom && !room(data, end, (uint64_t)count * (uint64_t)custom))
		return FAIL(
			w, e, f->meta, KDX_ERR_HOST_SHORT,
			"; host-buffer NOT enough: host_start<%p> host_end<%p> unit_size<%u> count<%d>",
			(void *)data, (void *)end, (unsigned)custom,
			(int)count);
	for (int64_t i = 0; i < count; i++) {
		uint64_t extent = custom ? (uint64_t)custom
					 : (uint64_t)(end - data);
		int rc = w->unpack ? unpack_string(w, f, e, data, extent, width,
						   wide)
				   : pack_string(w, f, e, data, extent, width,
						 wide);
		if (rc)
			return rc;
		/* The host steps by the full extent, whatever length the string had. */
		data += extent;
		reach(w, data);
	}
	return 0;
}

/* Rule order: the position the selector gives when that member starts its
 * range there, then a search of the members' ranges (binary above 15
 * members, else the first that holds the selector). */
static const uint8_t *select_member(const uint8_t *um, int64_t sel)
{
	/* A union without members selects nothing, so the caller treats it as no member. */
	int32_t n = kdx_rd32(um, KDX_META_ENTRY_COUNT);
	if (n <= 0)
		return NULL;
	const KDXMeta *meta = (const KDXMeta *)um;
	/* Example: if the first member starts at selector 10 and sel is 13, member 3 is tried first,
	   and it is taken if its range starts at 13. */
	int64_t at =
		sel - kdx_rd32(kdx_meta_entry(meta, 0), KDX_ENTRY_MIN_SELECT);
	/* the selector may come from the wire: only a position inside the
	 * union is looked at */
	if (at >= 0 && at < n) {
		const uint8_t *m = kdx_meta_entry(meta, (int32_t)at);
		int32_t lo = kdx_rd32(m, KDX_ENTRY_MIN_SELECT);
		if (lo == sel && kdx_rd32(m, KDX_ENTRY_MAX_SELECT) >= lo)
			return m;
	}
	/* The binary search counts on the members' ranges rising from first to last. */
	if (n > 15) {
		int32_t low = 0, high = n - 1;
		while (low <= high) {
			int32_t mid = (low + high) / 2;
			const uint8_t *m = kdx_meta_entry(meta, mid);
			if (sel < kdx_rd32(m, KDX_ENTRY_MIN_SELECT))
				high = mid - 1;
			else if (sel > kdx_rd32(m, KDX_ENTRY_MAX_SELECT))
				low = mid + 1;
			else
				return m;
		}
		return NULL;
	}
	/* With 15 members or fewer, the first member whose range holds the selector wins. */
	for (int32_t i = 0; i < n; i++) {
		const uint8_t *m = kdx_meta_entry(meta, i);
		if (sel >= kdx_rd32(m, KDX_ENTRY_MIN_SELECT) &&
		    sel <= kdx_rd32(m, KDX_ENTRY_MAX_SELECT))
			return m;
	}
	return NULL;
}

/* Pack reserves the record's size field; unpack reads it and bounds the
 * record with it. */
static int open_size(struct walk *w, const struct frame *parent,
		     struct frame *fr)
{
	/* Unpack reads the size field and narrows the record; pack only notes where the size will be
	   written once the record closes. */
	const struct size_field *s = &fr->size;
	const uint8_t *e = parent ? parent->entry : NULL;
	const uint8_t *m = parent ? parent->meta : fr->meta;
	int done = parent ? parent->entry_no : 0;
	uint8_t *at = NULL;
	uint64_t size = 0;

	if (s->place == SIZE_NONE)
		return 0;
	/* The prefix is skipped before net_base is set, so the size counts only the record's bytes. */
	if (s->place == SIZE_PREFIX) {
		if (!room(w->pos, fr->net_end, (uint64_t)s->width))
			goto short_net;
		at = w->pos;
		w->pos += s->width;
	} else if (s->place == SIZE_ENCLOSING) {
		at = enclosing_field(w, parent, s);
		if (!at)
			return FAIL(
				w, e, m, KDX_ERR_NET_SHORT,
				"; size field outside the packed part of its record: offset<%d> sizeinfo<%d>",
				(int)s->off, s->width);
	} else if (w->unpack) {
		if (!room(w->pos, fr->net_end,
			  (uint64_t)s->off + (uint64_t)s->width))
			goto short_net;
		at = w->pos + s->off;
	}
	fr->net_base = w->pos;
	if (!w->unpack) {
		fr->size_at = at;
		return 0;
	}
	size = get_be(at, s->width);
	/* A size that promises more than the room left is refused before it becomes the record's
	   limit. */
	if (!room(w->pos, fr->net_end, size))
		return FAIL(
			w, e, m, KDX_ERR_NET_SHORT,
			"; net-buffer NOT enough: pszNetStart<%p> pszNetEnd<%p> sizeinfo<%d> entry<%s> meta<%s> unpacked_entry_count<%d>",
			(void *)w->pos, (void *)fr->net_end, (int)size,
			ename(w, e), mname(w, m), done);
	fr->net_end = w->pos + size;
	/* After the record is walked, the wire moves on to its declared end, skipping bytes this side
	   does not know. */
	fr->resume = fr->net_end;
	return 0;

short_net:
	return FAIL(
		w, e, m, KDX_ERR_NET_SHORT,
		"; net-buffer NOT enough: pszNetStart<%p> pszNetEnd<%p> entry<%s> meta<%s> unpacked_entry_count<%d>",
		(void *)w->pos, (void *)fr->net_end, ename(w, e), mname(w, m),
		done);
}

/* Opens a struct or union element (or the outer record, without parent). */
static int push_record(struct walk *w, struct frame *parent, const uint8_t *nm,
		       const uint8_t *first, const uint8_t *last,
		       uint8_t *host_base, uint8_t *host_end)
{
	const uint8_t *e = parent ? parent->entry : NULL;
	/* The stack holds KDX_MAX_LEVELS frames. The outer record opens at depth 0, so this check is
	   only reached with a parent. */
	if (w->depth == KDX_MAX_LEVELS)
		return FAIL(
			w, e, parent->meta, KDX_ERR_TOO_COMPLEX,
			"; meta<%s> is too complex, contains more than %d layers of children",
			mname(w, w->outer), KDX_MAX_LEVELS);

	int vi_width = kdx_rd32(nm, KDX_META_VI_WIDTH);
	/* For the outer record, check_version has already made this check. */
	if (vi_width && parent && kdx_rd32(nm, KDX_META_VI_MIN_VER) > w->cutoff)
		return FAIL(
			w, e, parent->meta, KDX_ERR_VERSION,
			"; invalid cut-off version: expect a_iVersion<%d> NOT less than min_ver<%d> of meta<%s>'s versionindicator",
			(int)w->cutoff, (int)kdx_rd32(nm, KDX_META_VI_MIN_VER),
			mname(w, nm));
	/* Pack writes the cut-off into the caller's host record, so the indicator goes out with the
	   other fields. */
	if (vi_width && !w->unpack) {
		/* the cut-off travels as an ordinary field of the record */
		int32_t off = kdx_rd32(nm, KDX_META_VI_HOST_OFF);
		if (!room(host_base, host_end, (uint64_t)off + vi_width))
			return FAIL(
				w, e, parent ? parent->meta : NULL,
				KDX_ERR_HOST_SHORT,
				"; host-buffer NOT enough: meta<%s>, a_pszHostBase<%p>, a_pszHostEnd<%p>, version-indicator offset<%u> and size<%u>",
				mname(w, nm), (void *)host_base,
				(void *)host_end, (unsigned)off,
				(unsigned)vi_width);
		put_host_int(host_base + off, vi_width, w->cutoff);
	}

	/* The frame is filled before open_size, but depth only counts it once the size field opens
	   without error. */
	struct frame *fr = &w->stack[w->depth];
	*fr = (struct frame){
		.meta = nm,
		.owner = e,
		.entry = first,
		.entry_end = last,
		.host_base = host_base,
		.host_end = host_end,
		.net_base = w->pos,
		.net_end = parent ? parent->net_end : w->net_end,
		.index = -1,
		.size = size_field_of(e, nm),
	};
	int rc = open_size(w, parent, fr);
	if (rc)
		return rc;
	w->depth++;
	return 0;
}

static int close_record(struct walk *w)
{
	/* The frame is popped first, so on a failure it is already gone and walk() stops with the
	   error. */
	struct frame *fr = &w->stack[--w->depth];
	const struct size_field *s = &fr->size;
	struct frame *parent = w->depth ? &w->stack[w->depth - 1] : NULL;

	if (w->unpack) {
		if (fr->resume)
			w->pos = fr->resume; /* a newer peer's trailing data */
	} else if (s->place != SIZE_NONE) {
		/* Bytes written since net_base. Example: a 2-byte prefix over a 300-byte record gets 01
		   2C; a record of 70000 bytes exceeds the 0xffff limit. */
		uint64_t size = (uint64_t)(w->pos - fr->net_base);
		const uint8_t *m = parent ? parent->meta : fr->meta;
		int done = parent ? parent->entry_no : fr->entry_no;
		if (size > width_limit(s->width))
			return FAIL(
				w, fr->owner, m, KDX_ERR_OVERFLOW,
				"; sizeinfo numeric overflow: real_value<%d> value_limit<%u> entry<%s> meta<%s> unpacked_entry_count<%d>",
				(int)size, (unsigned)width_limit(s->width),
				ename(w, fr->owner), mname(w, m), done);
		uint8_t *at = fr->size_at;
		if (s->place == SIZE_INSIDE) {
			/* An inside field must lie in the part that was packed; its bytes now hold a value the
			   host gave, and they are overwritten with the size. */
			if ((uint64_t)s->off + (uint64_t)s->width > size)
				return FAIL(
					w, fr->owner, m, KDX_ERR_NET_SHORT,
					"; size field outside the packed part of its record: offset<%d> sizeinfo<%d>",
					(int)s->off, s->width);
			at = fr->net_base + s->off;
		}
		put_be(at, s->width, size);
	}
	return 0;
}

static void next_entry(struct frame *f)
{
	/* Resets index so the next step of walk() handles a plain entry again. */
	f->entry += KDX_ENTRY_SIZE;
	f->entry_no++;
	f->index = -1;
}

/* A refer count or union selector: a field of the record being walked. */
static int read_host_field(struct walk *w, const struct frame *f,
			   const uint8_t *e, size_t width_field,
			   size_t off_field, int64_t *value)
{
	/* A width of 0 is refused in the same way as a field outside the record. */
	int width = kdx_rd32(e, width_field);
	int32_t off = kdx_rd32(e, off_field);
	if (!width ||
	    !room(f->host_base, f->host_end, (uint64_t)off + (uint64_t)width))
		return FAIL(
			w, e, f->meta, KDX_ERR_HOST_SHORT,
			"; host-buffer NOT enough: host_start<%p> host_end<%p> unit_size<%u> count<%d>",
			(void *)f->host_base, (void *)f->host_end,
			(unsigned)width, 1);
	*value = get_host_int(f->host_base + off, width);
	return 0;
}

static int open_element(struct walk *w, struct frame *f)
{
	const uint8_t *e = f->entry;
	int32_t unit = kdx_rd32(e, KDX_ENTRY_HOST_UNIT);
	/* The element index+1 must end within the entry's room. Example: unit 12 at index 2 needs 36
	   bytes. */
	if (!room(f->elem_data, f->elem_end,
		  (uint64_t)(f->index + 1) * (uint64_t)unit))
		return FAIL(
			w, e, f->meta, KDX_ERR_HOST_SHORT,
			"; host-buffer NOT enough: host_start<%p> host_end<%p> unit_size<%u> count<%d>",
			(void *)f->elem_data, (void *)f->elem_end,
			(unsigned)unit, (int)f->count);
	uint8_t *elem = f->elem_data + f->index * unit;
	f->index++;
	/* Element starts count as reached even when nothing inside them is written. */
	reach(w, elem);

	const uint8_t *nm = nested_meta(w, e);
	const uint8_t *first = kdx_meta_entry((const KDXMeta *)nm, 0);
	const uint8_t *last = kdx_meta_entry(
		(const KDXMeta *)nm, kdx_rd32(nm, KDX_META_ENTRY_COUNT));
	if (kdx_rd32(e, KDX_ENTRY_KIND) == KDX_TYPE_UNION) {
		int64_t sel;
		/* The selector is a field of the record that holds the union entry, not of the element. */
		int rc = read_host_field(w, f, e, KDX_ENTRY_SELECT_WIDTH,
					 KDX_ENTRY_SELECT_OFF, &sel);
		if (rc)
			return rc;
		const uint8_t *member = select_member(nm, sel);
		/* With no member, or one newer than the cut-off, no record is opened: pack zeroes an
		   enclosing size field, and unpack gives the member its default unless keep is set. */
		if (!member ||
		    kdx_rd32(member, KDX_ENTRY_VERSION) > w->cutoff) {
			if (!w->unpack)
				zero_enclosing_size(w, f, e);
			else if (member && !w->keep)
				return fill_default(w, f, member, elem,
						    elem + unit);
			return 0;
		}
		first = member;
		last = member + KDX_ENTRY_SIZE;
	}
	return push_record(w, f, nm, first, last, elem, elem + unit);
}

static int walk_entry(struct walk *w, struct frame *f)
{
	const uint8_t *e = f->entry;
	int32_t kind = kdx_rd32(e, KDX_ENTRY_KIND);

	/* The version test comes first, so an entry newer than the cut-off is skipped even if it has
	   the not-packed flag. */
	if (kdx_rd32(e, KDX_ENTRY_VERSION) > w->cutoff) {
		int rc = 0;
		if (w->unpack && !w->keep)
			rc = fill_default(w, f, e, f->host_base, f->host_end);
		next_entry(f);
		return rc;
	}
	if (kdx_rd16(e, KDX_ENTRY_FLAGS) & KDX_FLAG_NOT_PACKED) {
		next_entry(f);
		return 0;
	}

	int32_t array = kdx_rd32(e, KDX_ENTRY_COUNT);
	int64_t count = array;
	if (kdx_rd32(e, KDX_ENTRY_REFER_WIDTH)) {
		int rc = read_host_field(w, f, e, KDX_ENTRY_REFER_WIDTH,
					 KDX_ENTRY_REFER_OFF, &count);
		if (rc)
			return rc;
	}
	/* An array count of 0 sets no upper bound for the refer value. Example: array 8 with refer 9
	   fails, while array 0 with refer 9 walks 9 elements. */
	if (count < 0 || (array > 0 && count > array))
		return FAIL(
			w, e, f->meta, KDX_ERR_REFER,
			"; invalid refer value: expect refer_value<%d> in [0, array_count<%d>] about entry<%s> of meta<%s>",
			(int)count, (int)array, ename(w, e), mname(w, f->meta));
	/* Nothing goes on the wire, but an enclosing size field that was already packed must still
	   read 0. */
	if (count == 0) {
		if (!w->unpack && is_composite(kind))
			zero_enclosing_size(w, f, e);
		next_entry(f);
		return 0;
	}

	uint8_t *data = NULL, *end = NULL;
	int rc = entry_data(w, f, e, f->host_base, f->host_end, count, &data,
			    &end);
	if (rc)
		return rc;
	/* Elements are not walked here: walk() opens them one per step, so nesting never recurses on
	   the C stack. */
	if (is_composite(kind)) {
		f->elem_data = data;
		f->elem_end = end;
		f->count = count;
		f->index = 0;
		return 0;
	}
	rc = is_string(kind) ? walk_string(w, f, e, data, end, count)
			     : walk_scalar(w, f, e, data, end, count);
	/* On failure the entry is not advanced; the walk stops with the error anyway. */
	if (!rc)
		next_entry(f);
	return rc;
}

static int walk(struct walk *w)
{
	/* Ends when the outer record's frame has been closed, or at the first failure. */
	while (w->depth > 0) {
		struct frame *f = &w->stack[w->depth - 1];
		int rc;
		if (f->index < 0)
			rc = f->entry == f->entry_end ? close_record(w)
						      : walk_entry(w, f);
		else if (f->index < f->count)
			rc = open_element(w, f);
		else
			rc = (next_entry(f), 0);
		if (rc)
			return rc;
	}
	return 0;
}

/* Version 0, or one above the current version, means the current one. */
static int check_version(struct walk *w, const uint8_t *meta, int version)
{
	int32_t base = kdx_rd32(meta, KDX_META_BASE_VER);
	int32_t cur = kdx_rd32(meta, KDX_META_CUR_VER);
	/* Example: base 100, current 120: version 0 or 125 becomes 120, while 99 is refused. The
	   cut-off is stored before it is checked. */
	if (version == 0 || version > cur)
		version = cur;
	w->cutoff = version;
	if (version < base)
		return w->unpack
			       ? FAIL(w, NULL, NULL, KDX_ERR_VERSION,
				      "; invalid parameter: expect a_iVersion<%d> in [base_ver<%d>, cur_ver<%d>] of meta<%s>",
				      version, (int)base, (int)cur,
				      mname(w, meta))
			       : FAIL(w, NULL, NULL, KDX_ERR_VERSION,
				      "; invalid parameter: expect a_iVersion<%d> NOT less than base_version<%d> of meta<%s>",
				      version, (int)base, mname(w, meta));
	if (kdx_rd32(meta, KDX_META_VI_WIDTH) &&
	    version < kdx_rd32(meta, KDX_META_VI_MIN_VER))
		return FAIL(
			w, NULL, NULL, KDX_ERR_VERSION,
			"; invalid parameter: expect a_iVersion<%d> NOT less than min_ver<%d> of meta<%s>'s versionindicator",
			version, (int)kdx_rd32(meta, KDX_META_VI_MIN_VER),
			mname(w, meta));
	return 0;
}

/* Unpack: a non-zero version indicator on the wire is the cut-off. */
static int read_indicator(struct walk *w, const uint8_t *meta, int version)
{
	int width = kdx_rd32(meta, KDX_META_VI_WIDTH);
	/* Without an indicator the caller's version stays the cut-off. */
	if (!width)
		return 0;
	/* behind the record's own size prefix, if it has one */
	uint64_t off = (uint64_t)kdx_rd32(meta, KDX_META_VI_NET_OFF);
	/* Example: a 2-byte size prefix and indicator offset 0 make the indicator bytes 2 onwards. */
	if (kdx_rd32(meta, KDX_META_SIZE_WIDTH) &&
	    kdx_rd32(meta, KDX_META_SIZE_PLACE) != KDX_SIZE_INSIDE)
		off += (uint64_t)kdx_rd32(meta, KDX_META_SIZE_WIDTH);
	/* A wire too short for the indicator keeps the version; the walk will then report the short
	   wire itself. */
	if (!room(w->net_start, w->net_end, off + (uint64_t)width))
		return 0;
	uint64_t raw = get_be(w->net_start + off, width);
	/* Only 4-byte indicators are read as signed, so a negative value is refused below. */
	int64_t value = width == 4 ? (int64_t)(int32_t)(uint32_t)raw
				   : (int64_t)raw;
	/* An indicator of 0 keeps the caller's version. */
	if (!value)
		return 0;
	int32_t base = kdx_rd32(meta, KDX_META_BASE_VER);
	int32_t cur = kdx_rd32(meta, KDX_META_CUR_VER);
	int32_t min = kdx_rd32(meta, KDX_META_VI_MIN_VER);
	if (value < base || value > cur || value < min)
		return FAIL(
			w, NULL, NULL, KDX_ERR_INDICATOR,
			"; invalid versionindicator value: expect indicator<%d> in [base_ver<%d>, cur_ver<%d>] and indicator<%d> NOT less than min_ver<%d> of meta<%s>'s versionindicator, a_iVersion<%d>",
			(int)value, (int)base, (int)cur, (int)value, (int)min,
			mname(w, meta), version);
	w->cutoff = (int32_t)value;
	return 0;
}

static int run(struct walk *w, const KDXMeta *meta, KDXData *net, KDXData *host,
	       int version)
{
	const uint8_t *m = (const uint8_t *)meta;
	w->data = kdx_meta_data(meta);
	w->outer = m;
	w->net_start = w->pos = (uint8_t *)net->pszBuff;
	w->net_end = w->net_start + net->iBuff;
	w->host_start = w->host_reached = (uint8_t *)host->pszBuff;
	w->host_end = w->host_start + host->iBuff;

	int rc = check_version(w, m, version);
	if (!rc && w->unpack)
		rc = read_indicator(w, m, version);
	/* A failure before the walk reports nothing used on either side. */
	if (rc) {
		net->iBuff = 0;
		host->iBuff = 0;
		return rc;
	}

	rc = push_record(w, NULL, m, kdx_meta_entry(meta, 0),
			 kdx_meta_entry(meta,
					kdx_rd32(m, KDX_META_ENTRY_COUNT)),
			 w->host_start, w->host_end);
	if (!rc)
		rc = walk(w);

	/* Even on failure the wire count tells how far the walk got. */
	net->iBuff = (uint32_t)(w->pos - w->net_start);
	if (rc) {
		/* On failure the host count is the furthest byte reached; on success it is the meta's host
		   size, never more than the caller gave. */
		host->iBuff = (uint32_t)(w->host_reached - w->host_start);
	} else {
		uint32_t size = (uint32_t)kdx_get_meta_host_size(meta);
		if (size < host->iBuff)
			host->iBuff = size;
	}
	return rc;
}

static int check_args(const KDXMeta *meta, const KDXData *net,
		      const KDXData *host)
{
	/* The outer record must be a struct: a union needs a selector from an enclosing record. */
	if (!meta || kdx_rd32(meta, KDX_META_KIND) == KDX_TYPE_UNION || !net ||
	    !host) {
		kdx_error_append(
			"; invalid parameters: a_pstMeta<%p>==NULL or a_pstMeta->iType==KDX_TYPE_UNION or a_pstNext<%p>==NULL or a_pstHost<%p>==NULL; %s:%d",
			(const void *)meta, (const void *)net,
			(const void *)host, KDX_UNIT, __LINE__);
		return KDX_ERR_ARGS;
	}
	/* Empty buffers are refused, so run() always has at least one byte on each side. */
	if (!net->pszBuff || !net->iBuff || !host->pszBuff || !host->iBuff) {
		kdx_error_append(
			"; invalid parameters: a_pstNet->pszBuff<%p> a_pstNet->iBuff<%u> a_pstHost->pszBuff<%p> a_pstHost->iBuff<%u>; %s:%d",
			(void *)net->pszBuff, net->iBuff, (void *)host->pszBuff,
			host->iBuff, KDX_UNIT, __LINE__);
		return KDX_ERR_ARGS;
	}
	return 0;
}

int kdx_net_pack(const KDXMeta *meta, KDXData *net, KDXData *host, int version)
{
	/* Clearing first makes kdx_get_error_text show only this call's failure. */
	kdx_error_clear();
	int rc = check_args(meta, net, host);
	if (rc)
		return rc;
	/* Pack takes the wire buffer before the host buffer; unpack takes them in the opposite order. */
	struct walk w = {.unpack = 0};
	return run(&w, meta, net, host, version);
}

int kdx_net_unpack(const KDXMeta *meta, KDXData *host, KDXData *net,
		   int version, int keep)
{
	kdx_error_clear();
	int rc = check_args(meta, net, host);
	if (rc)
		return rc;
	/* keep decides whether entries above the cut-off get defaults or keep their host bytes. */
	struct walk w = {.unpack = 1, .keep = keep};
	return run(&w, meta, net, host, version);
}
