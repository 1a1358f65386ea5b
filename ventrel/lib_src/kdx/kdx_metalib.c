/*
 * Loading a metalib, checking it, and looking metas up by name.
 *
 * The file is used in place after loading, so everything the packer follows
 * later (name index, names, metas, their entries, nested metas, default
 * values) is checked here once; a file whose offsets or counts leave the
 * data area is refused like one with a wrong size field.
 */
#include "kdx_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static _Thread_local char error_text[KDX_ERROR_TEXT_SIZE];
static _Thread_local int last_error;

void kdx_error_clear(void)
{
	error_text[0] = '\0';
}

void kdx_error_vappend(const char *fmt, va_list ap)
{
	size_t used = strnlen(error_text, sizeof(error_text) - 1);
	vsnprintf(error_text + used, sizeof(error_text) - used, fmt, ap);
}

void kdx_error_append(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	kdx_error_vappend(fmt, ap);
	va_end(ap);
}

const char *kdx_get_error_text(void)
{
	error_text[sizeof(error_text) - 1] = '\0';
	return error_text;
}

int kdx_get_last_error(void)
{
	return last_error;
}

/* The data area of a loaded file and the metas already checked. */
struct check {
	const uint8_t *data;
	int64_t size;
	uint8_t *seen; /* one bit per data offset a meta was queued at */
	int32_t *queue;
	size_t queued;
};

static int check_span(const struct check *c, int64_t off, int64_t len)
{
	return off >= 0 && len >= 0 && off <= c->size && len <= c->size - off;
}

static int check_name(const struct check *c, int32_t off)
{
	return check_span(c, off, 1) &&
	       memchr(c->data + off, 0, (size_t)(c->size - off)) != NULL;
}

static int queue_meta(struct check *c, int32_t off)
{
	if (!check_span(c, off, KDX_META_HEAD_SIZE))
		return 0;
	if (c->seen[off / 8] & (1u << (off % 8)))
		return 1;
	c->seen[off / 8] |= (uint8_t)(1u << (off % 8));
	c->queue[c->queued++] = off;
	return 1;
}

static int check_entry(struct check *c, const uint8_t *e, int32_t index)
{
	int32_t kind = kdx_rd32(e, KDX_ENTRY_KIND);
	int32_t host_unit = kdx_rd32(e, KDX_ENTRY_HOST_UNIT);
	int32_t net_unit = kdx_rd32(e, KDX_ENTRY_NET_UNIT);
	int32_t def_off = kdx_rd32(e, KDX_ENTRY_DEFAULT_OFF);

	if (kdx_rd32(e, KDX_ENTRY_OFF_IN_META) !=
	    KDX_META_HEAD_SIZE + index * KDX_ENTRY_SIZE)
		return 0;
	if (!check_name(c, kdx_rd32(e, KDX_ENTRY_NAME_OFF)))
		return 0;
	if (!kdx_width_valid(kdx_rd32(e, KDX_ENTRY_SIZE_WIDTH)) ||
	    !kdx_width_valid(kdx_rd32(e, KDX_ENTRY_REFER_WIDTH)) ||
	    !kdx_width_valid(kdx_rd32(e, KDX_ENTRY_SELECT_WIDTH)))
		return 0;
	static const size_t non_negative[] = {
		KDX_ENTRY_INDIRECT_SIZE, KDX_ENTRY_HOST_UNIT,
		KDX_ENTRY_NET_UNIT,      KDX_ENTRY_CUSTOM_SIZE,
		KDX_ENTRY_COUNT,         KDX_ENTRY_HOST_OFF,
		KDX_ENTRY_SIZE_NET_OFF,  KDX_ENTRY_REFER_OFF,
		KDX_ENTRY_SELECT_OFF,
	};
	for (size_t i = 0; i < sizeof(non_negative) / sizeof(non_negative[0]);
	     i++)
		if (kdx_rd32(e, non_negative[i]) < 0)
			return 0;
	if (def_off != KDX_NO_DEFAULT &&
	    !check_span(c, def_off, kdx_rd32(e, KDX_ENTRY_DEFAULT_LEN)))
		return 0;

	switch (kind) {
	case KDX_TYPE_UNION:
	case KDX_TYPE_STRUCT:
		/* every element must advance through the host record */
		return host_unit > 0 &&
		       queue_meta(c, kdx_rd32(e, KDX_ENTRY_META_OFF));
	case KDX_TYPE_STRING:
	case KDX_TYPE_WSTRING:
		return 1;
	default:
		return net_unit > 0 && net_unit <= host_unit;
	}
}

static int check_meta(struct check *c, int32_t off)
{
	const uint8_t *m = c->data + off;
	int32_t count = kdx_rd32(m, KDX_META_ENTRY_COUNT);

	if (kdx_rd32(m, KDX_META_SELF_OFF) != off || count < 0 ||
	    !check_span(c, off,
			KDX_META_HEAD_SIZE + (int64_t)count * KDX_ENTRY_SIZE))
		return 0;
	if (!check_name(c, kdx_rd32(m, KDX_META_NAME_OFF)))
		return 0;
	if (!kdx_width_valid(kdx_rd32(m, KDX_META_SIZE_WIDTH)) ||
	    !kdx_width_valid(kdx_rd32(m, KDX_META_VI_WIDTH)))
		return 0;
	if (kdx_rd32(m, KDX_META_HOST_SIZE) < 0 ||
	    kdx_rd32(m, KDX_META_CUSTOM_HOST_SIZE) < 0 ||
	    kdx_rd32(m, KDX_META_SIZE_NET_OFF) < 0 ||
	    kdx_rd32(m, KDX_META_VI_NET_OFF) < 0 ||
	    kdx_rd32(m, KDX_META_VI_HOST_OFF) < 0)
		return 0;
	for (int32_t i = 0; i < count; i++)
		if (!check_entry(c, kdx_meta_entry((const KDXMeta *)m, i), i))
			return 0;
	return 1;
}

static int check_layout(const uint8_t *buf, int64_t size)
{
	if (size < KDX_DATA_START)
		return KDX_ERR_FILE_SIZE;

	struct check c = {.data = buf + KDX_DATA_START,
			  .size = size - KDX_DATA_START};
	int32_t count = kdx_rd32(buf, KDX_HDR_INDEX_COUNT);
	int32_t index = kdx_rd32(buf, KDX_HDR_INDEX_OFF);
	if (count < 0 ||
	    !check_span(&c, index, (int64_t)count * KDX_INDEX_ENTRY_SIZE))
		return KDX_ERR_FILE_SIZE;

	c.seen = calloc((size_t)c.size / 8 + 1, 1);
	/* metas may start at any offset that leaves room for a head */
	c.queue = malloc(((size_t)c.size + 1) * sizeof(*c.queue));
	if (!c.seen || !c.queue) {
		free(c.seen);
		free(c.queue);
		return KDX_ERR_NO_MEMORY;
	}

	int ok = 1;
	for (int32_t i = 0; ok && i < count; i++) {
		const uint8_t *ix = c.data + index + i * KDX_INDEX_ENTRY_SIZE;
		ok = check_name(&c, kdx_rd32(ix, 0)) &&
		     queue_meta(&c, kdx_rd32(ix, 4));
	}
	for (size_t done = 0; ok && done < c.queued; done++)
		ok = check_meta(&c, c.queue[done]);

	free(c.seen);
	free(c.queue);
	return ok ? 0 : KDX_ERR_FILE_SIZE;
}

/* Magic, build version and word size; shared with the lookup. */
static int check_header(const uint8_t *buf)
{
	if (kdx_rd16(buf, KDX_HDR_MAGIC) != KDX_MAGIC ||
	    kdx_rd16(buf, KDX_HDR_BUILD) != KDX_BUILD)
		return KDX_ERR_MAGIC;
	if (kdx_rd32(buf, KDX_HDR_WORD_BITS) != KDX_WORD_BITS)
		return KDX_ERR_WORD_SIZE;
	return 0;
}

static int check_file(const uint8_t *buf, long size)
{
	if (kdx_rd32(buf, KDX_HDR_SIZE) != size)
		return KDX_ERR_FILE_SIZE;
	int rc = check_header(buf);
	if (rc)
		return rc;

	uint32_t sum = 0;
	for (long i = 0; i + 4 <= size; i += 4)
		sum ^= (uint32_t)kdx_rd32(buf, (size_t)i);
	if (sum)
		return KDX_ERR_CHECKSUM;
	return check_layout(buf, size);
}

int kdx_load_metalib_file(KDXMetaLib **out, FILE *fp)
{
	if (!out || !fp)
		return KDX_ERR_ARGS;

	if (fseek(fp, 0, SEEK_END) != 0)
		return KDX_ERR_FILE_SIZE;
	long size = ftell(fp);
	/* the size field is 32 bits wide: a longer file cannot match it */
	if (size < 12 || size > INT32_MAX)
		return KDX_ERR_FILE_SIZE;
	rewind(fp);

	uint8_t *buf = calloc(1, (size_t)size);
	if (!buf)
		return KDX_ERR_NO_MEMORY;
	long got = (long)fread(buf, 1, (size_t)size, fp);
	int rc = got < 12 ? KDX_ERR_FILE_SIZE : check_file(buf, got);
	if (rc) {
		free(buf);
		return rc;
	}
	*out = (KDXMetaLib *)buf;
	return 0;
}

/*
 * Only a regular file is read, and the open does not wait: a FIFO put where
 * the file belongs would otherwise hold the caller until someone writes to
 * it, and a device could be read without end. The kind is judged on the
 * opened file, so nothing can be swapped in between the check and the read.
 */
static FILE *open_regular(const char *path)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		kdx_error_append("cannot open %s: %s", path, strerror(errno));
		return NULL;
	}
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		kdx_error_append("%s is not a regular file", path);
		close(fd);
		return NULL;
	}
	FILE *fp = fdopen(fd, "rb");
	if (!fp) {
		kdx_error_append("cannot read %s: %s", path, strerror(errno));
		close(fd);
	}
	return fp;
}

int kdx_load_metalib(KDXMetaLib **out, const char *path)
{
	if (!out || !path)
		return KDX_ERR_ARGS;
	kdx_error_clear();
	FILE *fp = open_regular(path);
	if (!fp)
		return KDX_ERR_OPEN;
	int rc = kdx_load_metalib_file(out, fp);
	fclose(fp);
	return rc;
}

void kdx_free_metalib(KDXMetaLib **lib)
{
	if (!lib)
		return;
	free(*lib);
	*lib = NULL;
}

const KDXMeta *kdx_get_meta_by_name(const KDXMetaLib *lib, const char *name)
{
	if (!lib || !name)
		return NULL;
	const uint8_t *buf = (const uint8_t *)lib;
	last_error = check_header(buf) ? KDX_ERR_MAGIC : 0;
	if (last_error)
		return NULL;

	const uint8_t *data = buf + KDX_DATA_START;
	const uint8_t *index = data + kdx_rd32(buf, KDX_HDR_INDEX_OFF);
	int32_t low = 0, high = kdx_rd32(buf, KDX_HDR_INDEX_COUNT) - 1;
	while (low <= high) {
		int32_t mid = low + (high - low) / 2;
		const uint8_t *ix = index + (size_t)mid * KDX_INDEX_ENTRY_SIZE;
		int cmp = strcmp(name, (const char *)data + kdx_rd32(ix, 0));
		if (cmp == 0)
			return (const KDXMeta *)(data + kdx_rd32(ix, 4));
		if (cmp < 0)
			high = mid - 1;
		else
			low = mid + 1;
	}
	return NULL;
}

const char *kdx_get_meta_name(const KDXMeta *meta)
{
	if (!meta)
		return "";
	return (const char *)kdx_meta_data(meta) +
	       kdx_rd32(meta, KDX_META_NAME_OFF);
}

const char *kdx_get_entry_name(const KDXEntry *entry)
{
	if (!entry)
		return "";
	const KDXMeta *meta =
		(const KDXMeta *)((const uint8_t *)entry -
				  kdx_rd32(entry, KDX_ENTRY_OFF_IN_META));
	return (const char *)kdx_meta_data(meta) +
	       kdx_rd32(entry, KDX_ENTRY_NAME_OFF);
}

int kdx_get_meta_host_size(const KDXMeta *meta)
{
	if (!meta)
		return 0;
	int32_t custom = kdx_rd32(meta, KDX_META_CUSTOM_HOST_SIZE);
	return custom ? custom : kdx_rd32(meta, KDX_META_HOST_SIZE);
}
