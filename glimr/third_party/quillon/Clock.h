#pragma once

#include <cstdint>

namespace qln {

// Time base of message due times: signed nanoseconds of the monotonic clock.
int64_t nowNanos();

// Replaces the clock behind nowNanos (a function safe to call from any
// thread); nullptr restores the monotonic clock. Lets the timing of message
// queues be driven step by step.
using NanoClock = int64_t (*)();
void setNanoClock(NanoClock clock);

// a + b, held at the ends of the int64 range instead of overflowing.
int64_t saturatingAdd(int64_t a, int64_t b);

}  // namespace qln
