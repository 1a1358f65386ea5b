/*
 * The one clock for time-outs and deadlines in pavok-core's C libraries:
 * milliseconds of the monotonic clock, which neither a change of the
 * system's time nor its adjustment moves. Header-only, so that every
 * library (each built with hidden visibility) has it without exporting
 * it or linking another library.
 */
#pragma once

#include <stdint.h>
#include <time.h>

static inline int64_t pavok_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
