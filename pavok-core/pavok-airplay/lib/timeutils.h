/*
 * Wall clock and NTP timestamp conversions.
 *
 * An NTP timestamp on the wire is 8 bytes: seconds since 1900-01-01 and the
 * fraction of a second in units of 2^-32 s, both 32-bit big-endian. The
 * mirror stream's header stores the same two numbers as one 64-bit
 * little-endian value (fraction in the low half). Conversions keep the
 * 1900 epoch.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds between 1900-01-01 and 1970-01-01. */
#define NTP_EPOCH_OFFSET 2208988800ULL

typedef struct clock_value {
	int64_t seconds; /* since 1970-01-01 00:00 UTC */
	int32_t nanoseconds;
} clock_value;

int clock_get_time(int ignored, clock_value *out); /* 0 */
uint64_t clock_now_us(void);

/* Writes us (microseconds since 1970) as an NTP timestamp at buf + offset. */
void ntp_timestamp_write(uint8_t *buf, int offset, uint64_t us);
/* Reads an NTP timestamp: microseconds since 1900. */
uint64_t ntp_timestamp_to_us(const uint8_t *buf, int offset);
/* A mirror header timestamp to microseconds since 1900. */
uint64_t mirror_timestamp_to_us(uint64_t value);

#ifdef __cplusplus
}
#endif
