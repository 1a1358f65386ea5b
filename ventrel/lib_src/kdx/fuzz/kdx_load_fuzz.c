/*
 * Mutated metalibs: the size field and the checksum are fixed up so that
 * the checks of the offsets and counts inside are reached. A file that
 * loads has every meta of its index looked up, packed and unpacked.
 */
#include "kdx.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DATA_START 276

static uint32_t word(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
	       (uint32_t)p[3] << 24;
}

static void put_word(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++, v >>= 8)
		p[i] = (uint8_t)v;
}

/*
 * A pointer entry makes the library follow an address held in the host
 * record, which a mutated file may overlap with packed fields: metas that
 * reach one are left out (the file was checked by the loader, so its
 * offsets can be followed here).
 */
static int reaches_pointer(const uint8_t *data, int32_t meta, int depth,
			   int *budget)
{
	const uint8_t *m = data + meta;
	int32_t count = (int32_t)word(m + 44);
	/* nesting can repeat a meta: give up (and leave it out) early */
	if (depth > 40 || --*budget < 0)
		return 1;
	for (int32_t i = 0; i < count; i++) {
		const uint8_t *e = m + 184 + 180 * i;
		int32_t kind = (int32_t)word(e + 8);
		if ((e[68] | e[69] << 8) & KDX_FLAG_POINTER)
			return 1;
		if ((kind == KDX_TYPE_UNION || kind == KDX_TYPE_STRUCT) &&
		    reaches_pointer(data, (int32_t)word(e + 120), depth + 1,
				    budget))
			return 1;
	}
	return 0;
}

static void exercise(const KDXMetaLib *lib, const uint8_t *file,
		     const uint8_t *wire, size_t wire_size)
{
	const uint8_t *data = file + DATA_START;
	int32_t count = (int32_t)word(file + 44);
	const uint8_t *index = data + (int32_t)word(file + 84);
	enum { HOST = 4096, NET = 8192 };
	uint8_t *host = calloc(1, HOST), *net = malloc(NET);
	for (int32_t i = 0; i < count && i < 64; i++) {
		const char *name =
			(const char *)data + (int32_t)word(index + 8 * i);
		const KDXMeta *meta = kdx_get_meta_by_name(lib, name);
		int budget = 4096;
		if (!meta ||
		    reaches_pointer(data,
				    (int32_t)((const uint8_t *)meta - data), 0,
				    &budget))
			continue;
		KDXData n = {(char *)net, NET}, h = {(char *)host, HOST};
		kdx_net_pack(meta, &n, &h, 0);
		if (!wire_size)
			continue;
		uint8_t *w = malloc(wire_size);
		memcpy(w, wire, wire_size);
		n = (KDXData){(char *)w, (uint32_t)wire_size};
		h = (KDXData){(char *)host, HOST};
		kdx_net_unpack(meta, &h, &n, 0, 0);
		free(w);
	}
	free(host);
	free(net);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > (1u << 20))
		return 0;
	uint8_t *buf = malloc(size ? size : 1);
	memcpy(buf, data, size);
	if (size >= 16) {
		put_word(buf + 8, (uint32_t)size);
		put_word(buf + 12, 0);
		uint32_t x = 0;
		for (size_t i = 0; i + 4 <= size; i += 4)
			x ^= word(buf + i);
		put_word(buf + 12, x);
	}

	FILE *fp = fmemopen(buf, size ? size : 1, "rb");
	KDXMetaLib *lib = NULL;
	if (fp && size && kdx_load_metalib_file(&lib, fp) == 0) {
		/* the first bytes past the header serve as a wire */
		size_t wire = size > DATA_START ? size - DATA_START : 0;
		exercise(lib, buf, buf + DATA_START, wire > 512 ? 512 : wire);
		kdx_free_metalib(&lib);
	}
	if (fp)
		fclose(fp);
	free(buf);
	return 0;
}
