/*
 * Frame and buffer dumps for debugging.
 */

#include "obs-frame-dump.h"

#include "util/bmem.h"
#include "util/platform.h"

#include <stdio.h>
#include <string.h>

/* Fourteen bytes of file header followed by the forty-byte info header announced below by
   put_le32(p, 40). */
#define BMP_HEADERS_SIZE 54

/* Stores v low byte first and returns the byte after it, so the header fields below chain through
   p. */
static inline uint8_t *put_le16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
	return p + 2;
}

static inline uint8_t *put_le32(uint8_t *p, uint32_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
	p[2] = (uint8_t)(v >> 16);
	p[3] = (uint8_t)(v >> 24);
	return p + 4;
}

/* A zero size writes nothing but still leaves an empty file, since the file is already open. */
static void write_and_close(FILE *f, const void *data, size_t size)
{
	if (size)
		fwrite(data, 1, size, f);
	fclose(f);
}

void MySaveBmp(const char *path, const uint8_t *rgba, int width, int height)
{
	uint8_t header[BMP_HEADERS_SIZE];
	uint8_t *p = header;

	if (!path || !rgba || width <= 0 || height <= 0)
		return;

	/* BMP rows are padded to four bytes; the file size is 32-bit */
	uint64_t stride = ((uint64_t)width * 3 + 3) & ~(uint64_t)3;
	/* Example: width 1001 gives 3003 bytes of pixels, rounded up to a stride of 3004. */
	uint64_t image_size = stride * (uint64_t)height;
	/* Refusing here keeps the total written into the 32-bit size field below from wrapping. */
	if (image_size > UINT32_MAX - BMP_HEADERS_SIZE)
		return;

	FILE *f = os_fopen(path, "wb");
	if (!f)
		return;

	*p++ = 'B';
	*p++ = 'M';
	p = put_le32(p, (uint32_t)(BMP_HEADERS_SIZE + image_size));
	p = put_le16(p, 0);
	p = put_le16(p, 0);
	p = put_le32(p, BMP_HEADERS_SIZE);

	p = put_le32(p, 40);
	p = put_le32(p, (uint32_t)width);
	p = put_le32(p, (uint32_t)height); /* positive: bottom row first */
	p = put_le16(p, 1);
	p = put_le16(p, 24);
	p = put_le32(p, 0); /* no compression */
	p = put_le32(p, 0); /* image size: may be 0 when uncompressed */
	p = put_le32(p, 5000);
	p = put_le32(p, 5000);
	p = put_le32(p, 0);
	p = put_le32(p, 0);
	fwrite(header, 1, sizeof(header), f);

	/* Zeroed once, so the pad bytes past width x 3 stay zero for every row. */
	uint8_t *row = bzalloc((size_t)stride);
	/* Rows go out from the last source row upwards, matching the positive height; each pixel's
	   bytes 0, 1, 2 are written in reverse order, which is the BGR order BMP stores, and alpha is
	   dropped. */
	for (int y = height; y > 0; y--) {
		const uint8_t *src = rgba + (size_t)(y - 1) * width * 4;

		for (int x = 0; x < width; x++) {
			row[x * 3 + 0] = src[x * 4 + 2];
			row[x * 3 + 1] = src[x * 4 + 1];
			row[x * 3 + 2] = src[x * 4 + 0];
		}
		fwrite(row, 1, (size_t)stride, f);
	}
	bfree(row);
	fclose(f);
}

void MySaveNv12(const char *path, const struct video_data *frame, int width,
		int height)
{
	UNUSED_PARAMETER(width);

	if (!path || !frame || !frame->data[0] || !frame->data[1] ||
	    height <= 0)
		return;

	FILE *f = os_fopen(path, "wb");
	if (!f)
		return;

	/* The plane size follows linesize rather than width, so row padding is dumped too; the chroma
	   plane is half of it. */
	size_t luma = (size_t)height * frame->linesize[0];
	fwrite(frame->data[0], 1, luma, f);
	write_and_close(f, frame->data[1], luma / 2);
}

void MySaveRGBA(const char *path, uint8_t *const *planes, int width, int height)
{
	if (!path || !planes || !planes[0] || width <= 0 || height <= 0)
		return;

	FILE *f = os_fopen(path, "wb");
	if (!f)
		return;

	write_and_close(f, planes[0], (size_t)width * height * 4);
}

void SaveData(const char *path, const void *data, int size)
{
	/* A zero size with a NULL buffer is accepted and leaves an empty file. */
	if (!path || size < 0 || (size && !data))
		return;

	FILE *f = os_fopen(path, "wb");
	if (!f)
		return;

	write_and_close(f, data, (size_t)size);
}

void ReadData(const char *path, void *buf, int size)
{
	if (!path || !buf || size <= 0)
		return;

	FILE *f = os_fopen(path, "rb");
	if (!f)
		return;

	/* A short read leaves the rest of buf as it was, and the count is not reported. */
	size_t got = fread(buf, 1, (size_t)size, f);
	UNUSED_PARAMETER(got);
	fclose(f);
}

void rgba_to_rgb(const uint8_t *rgba, uint8_t *rgb, int count)
{
	if (!rgba || !rgb)
		return;

	for (int i = 0; i < count; i++) {
		rgb[i * 3 + 0] = rgba[i * 4 + 0];
		rgb[i * 3 + 1] = rgba[i * 4 + 1];
		rgb[i * 3 + 2] = rgba[i * 4 + 2];
	}
}
