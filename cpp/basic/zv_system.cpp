/*
 * Thin Linux wrappers that turn clock_gettime, /proc, getenv, gettid and tzset into the runtime's
 * units: wall-clock 100-ns units, monotonic nanoseconds and milliseconds, 32-bit thread ids and an
 * east-of-UTC offset. The only shared state is the cached process id and the mutex around tzset.
 */
#include "basic/zv_system.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

uint64_t zvf_system_filetime() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Times before 1970 give 0 because the unsigned result cannot hold them.
    if (now.tv_sec < 0)
        return 0;
    // Example: 1 s and 500 ns give 10000000 + 5 = 10000005 units; the nanoseconds below 100 are
    // dropped.
    return static_cast<uint64_t>(now.tv_sec) * 10000000u +
           static_cast<uint64_t>(now.tv_nsec) / 100u;
}

uint64_t zvf_perf_counter_ns() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t zvf_tick_ms() {
    return zvf_perf_counter_ns() / 1000000u;
}

std::string zvf_process_module_path() {
    char path[PATH_MAX];
    // readlink does not terminate what it writes, so its returned length builds the string; a
    // failure or an empty result gives an empty path.
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return std::string();
    return std::string(path, static_cast<size_t>(n));
}

void zvf_debug_output(const char* text) {
    if (!text)
        return;
    const char* value = getenv("PAVOK_DEBUG_OUTPUT");
    if (!value || !*value || strcmp(value, "0") == 0)
        return;
    fputs(text, stderr);
}

uint32_t zvf_current_thread_id() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

int64_t zvf_process_id() {
    static const int64_t pid = getpid();
    return pid;
}

std::set<uint32_t> zvf_live_thread_ids() {
    std::set<uint32_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return ids;
    while (struct dirent* entry = readdir(dir)) {
        char* end = nullptr;
        unsigned long id = strtoul(entry->d_name, &end, 10);
        // Only names that are wholly decimal and fit 32 bits are kept, which drops the '.' and
        // '..' entries.
        if (end != entry->d_name && *end == 0 && id <= UINT32_MAX)
            ids.insert(static_cast<uint32_t>(id));
    }
    closedir(dir);
    return ids;
}

long zvf_standard_utc_offset_seconds() {
    // tzset reads TZ; `timezone` is the standard-time offset west of UTC.
    static std::mutex lock;
    // The lock serializes this function's calls to tzset and its read of the global it updates.
    std::lock_guard<std::mutex> guard(lock);
    tzset();
    return -timezone;
}
