/* The millisecond tick, GUIDs and the folder of a module. */
#define _GNU_SOURCE
#include "winobj.h"
#include "winobj_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/random.h>

uint32_t winobj_tick_ms(void)
{
	/* The 64-bit millisecond count is cut to its low 32 bits, so the tick wraps to 0 about every
	   49.7 days (2^32 ms). */
	return (uint32_t)winobj_now_ms();
}

int winobj_guid_create(winobj_guid *out)
{
	if (!out)
		return EINVAL;
	uint8_t b[16];
	size_t got = 0;
	/* getrandom may fill fewer bytes than asked or be interrupted, so it is called until all 16
	   bytes are filled. */
	while (got < sizeof(b)) {
		ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errno;
		}
		got += (size_t)n;
	}
	memcpy(&out->data1, b, 4);
	memcpy(&out->data2, b + 4, 2);
	memcpy(&out->data3, b + 6, 2);
	memcpy(out->data4, b + 8, 8);
	/* version 4 (random), variant 1, as random GUIDs are made */
	out->data3 = (uint16_t)((out->data3 & 0x0FFF) | 0x4000);
	/* The top two bits become binary 10; for example 0xFF becomes 0xBF. */
	out->data4[0] = (uint8_t)((out->data4[0] & 0x3F) | 0x80);
	return 0;
}

int winobj_module_folder(const void *address, char *buf, size_t size)
{
	Dl_info info;
	if (!buf || size == 0)
		return EINVAL;
	if (!dladdr(address, &info) || !info.dli_fname)
		return ENOENT;
	const char *slash = strrchr(info.dli_fname, '/');
	/* For "/usr/lib/libx.so" the last slash is at index 8, so len is 9 and "/usr/lib/" is kept; a
	   name with no slash gives len 0 and an empty string. */
	size_t len = slash ? (size_t)(slash - info.dli_fname) + 1 : 0;
	/* One byte more than len is needed for the terminating 0. */
	if (len + 1 > size)
		return ERANGE;
	memcpy(buf, info.dli_fname, len);
	buf[len] = 0;
	return 0;
}
