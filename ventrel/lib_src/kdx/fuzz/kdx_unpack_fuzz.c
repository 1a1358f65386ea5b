/*
 * Random wire bytes against the test metas, at every version: the first
 * three bytes choose the meta, the version and the host buffer (full or
 * half, keep or not); the rest is the wire. A record that unpacks is
 * packed again.
 */
#include "kdx.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static const char *const metas[] = {
	"VQDPkg", "Widths", "Sel15", "Sel16",  "PeerOld", "PeerNew", "Wrap",
	"Deep01", "Deep02", "Event", "Reply",  "Request", "Hello",   "Stats",
	"Point",  "Detail", "Bulk",  "Notice", "Item",    "Inner",
};
static const int versions[] = {0, 99, 100, 105, 110, 119, 120, 125, 126, 127};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static KDXMetaLib *lib;
	if (!lib && kdx_load_metalib(&lib, KDX_TEST_METALIB) != 0)
		abort();
	if (size < 3)
		return 0;

	const KDXMeta *meta =
		kdx_get_meta_by_name(lib, metas[data[0] % COUNT(metas)]);
	int version = versions[data[1] % COUNT(versions)];
	int keep = data[2] & 1;
	uint32_t host_size = (uint32_t)kdx_get_meta_host_size(meta);
	if (data[2] & 2)
		host_size /= 2;

	size_t wire_size = size - 3;
	uint8_t *wire = malloc(wire_size ? wire_size : 1);
	memcpy(wire, data + 3, wire_size);
	uint8_t *host = malloc(host_size);
	memset(host, data[2], host_size);

	KDXData h = {(char *)host, host_size};
	KDXData n = {(char *)wire, (uint32_t)wire_size};
	int rc = kdx_net_unpack(meta, &h, &n, version, keep);
	if (n.iBuff > wire_size || h.iBuff > host_size)
		abort();
	if (rc == 0) {
		uint32_t out_size = 65536;
		uint8_t *out = malloc(out_size);
		KDXData o = {(char *)out, out_size};
		h = (KDXData){(char *)host, host_size};
		kdx_net_pack(meta, &o, &h, version);
		if (o.iBuff > out_size)
			abort();
		free(out);
	}
	free(host);
	free(wire);
	return 0;
}
