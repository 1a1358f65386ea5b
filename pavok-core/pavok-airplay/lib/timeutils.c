/*
 * Reads the realtime clock and converts between microseconds and the 32.32 fixed-point NTP and
 * mirror timestamps.
 */
#include "timeutils.h"

#include <time.h>

#include "byteutils.h"

static void write_be32(uint8_t *buf, int offset, uint32_t value)
{
	uint8_t *p = buf + offset;
	p[0] = (uint8_t)(value >> 24);
	p[1] = (uint8_t)(value >> 16);
	p[2] = (uint8_t)(value >> 8);
	p[3] = (uint8_t)value;
}

int clock_get_time(int ignored, clock_value *out)
{
	struct timespec ts;

	(void)ignored;
	clock_gettime(CLOCK_REALTIME, &ts);
	out->seconds = ts.tv_sec;
	out->nanoseconds = (int32_t)ts.tv_nsec;
	return 0;
}

uint64_t clock_now_us(void)
{
	clock_value now;

	clock_get_time(0, &now);
	return (uint64_t)now.seconds * 1000000u +
	       (uint64_t)now.nanoseconds / 1000u;
}

void ntp_timestamp_write(uint8_t *buf, int offset, uint64_t us)
{
	/* The epoch offset moves 1970-based microseconds to 1900-based NTP seconds. The fraction
	   scales the leftover microseconds to units of 2^-32 s; for example, 500000 us gives
	   0x80000000. */
	uint32_t seconds = (uint32_t)(us / 1000000u + NTP_EPOCH_OFFSET);
	uint32_t fraction = (uint32_t)(((us % 1000000u) << 32) / 1000000u);

	write_be32(buf, offset, seconds);
	write_be32(buf, offset + 4, fraction);
}

uint64_t ntp_timestamp_to_us(const uint8_t *buf, int offset)
{
	uint64_t seconds = read_be32(buf, offset);
	uint64_t fraction = read_be32(buf, offset + 4);

	/* fraction * 1000000 stays below 2^52, so the product cannot overflow before the shift. */
	return seconds * 1000000u + ((fraction * 1000000u) >> 32);
}

uint64_t mirror_timestamp_to_us(uint64_t value)
{
	uint64_t seconds = value >> 32;
	uint64_t fraction = value & 0xffffffffu;

	return seconds * 1000000u + ((fraction * 1000000u) >> 32);
}
