#include "eld_frames.h"

#include <string.h>

typedef struct bit_writer {
	uint8_t *buf;
	size_t capacity;
	size_t bits;
} bit_writer;

static void put(bit_writer *w, unsigned value, int count)
{
	for (int i = count - 1; i >= 0; i--) {
		size_t byte = w->bits / 8;
		if (byte >= w->capacity)
			return;
		if ((value >> i) & 1)
			w->buf[byte] |= (uint8_t)(0x80 >> (w->bits % 8));
		w->bits++;
	}
}

#define BANDS 20
#define NOISE_BAND_TYPE 13
#define GLOBAL_GAIN 100

/* One channel: gain, one section of noise bands, their levels, no TNS. */
static void put_channel(bit_writer *w, unsigned level)
{
	put(w, GLOBAL_GAIN, 8);
	put(w, NOISE_BAND_TYPE, 4);
	put(w, BANDS, 5);
	/* the first noise level is sent as is (9 bits), the others as a
	 * difference; the code for "no difference" is a single 0 bit */
	put(w, level, 9);
	for (int i = 1; i < BANDS; i++)
		put(w, 0, 1);
	put(w, 0, 1);
}

size_t eld_frame_write(uint8_t *out, size_t capacity, unsigned index)
{
	bit_writer w = {out, capacity, 0};

	memset(out, 0, capacity);
	/* one channel pair: shared stream info (bands), no mid/side */
	put(&w, BANDS, 6);
	put(&w, 0, 2);
	put_channel(&w, 292 + index % 20);
	put_channel(&w, 306 - index % 13);
	size_t coded = (w.bits + 7) / 8;
	size_t length = 17 + (index * 7) % 64;
	if (length > capacity)
		length = capacity;
	for (size_t i = coded; i < length; i++)
		out[i] = (uint8_t)(index * 31 + i * 17);
	return length;
}
