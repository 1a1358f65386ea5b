// What the runtime takes from the operating system, in the units its
// callers expect: the system file time (wall clock in 100-ns units since
// 1970), the performance counter (monotonic), the host program's path, the
// debugger output, thread ids and the standard-time offset of the local zone.
#pragma once

#include <cstdint>
#include <set>
#include <string>

// Wall-clock time since 1970-01-01 UTC in 100-nanosecond units.
uint64_t zvf_system_filetime();
// Monotonic nanoseconds (the performance counter of the message loops).
uint64_t zvf_perf_counter_ns();
// Monotonic milliseconds (the tick count).
uint64_t zvf_tick_ms();

// The host program's path (/proc/self/exe); empty when it cannot be read.
std::string zvf_process_module_path();

// The debugger output: one UTF-8 text to standard error while the
// environment variable PAVOK_DEBUG_OUTPUT is set and not "0", else nothing.
void zvf_debug_output(const char* text);

// The calling thread's system id (32 bits, as the log records carry it).
uint32_t zvf_current_thread_id();
// The process id, read on first use and kept.
int64_t zvf_process_id();
// The ids of the threads that exist in this process now (/proc/self/task).
std::set<uint32_t> zvf_live_thread_ids();

// The local zone's standard-time offset east of UTC in seconds (+28800 for
// eight hours east); daylight saving is not added.
long zvf_standard_utc_offset_seconds();
