/*
 * Processor usage of the whole system, from the kernel's counters in
 * /proc/stat.  Samples keep idle, kernel (idle included, as the usage
 * formula expects) and user time in 100 ns units.
 */

#include "util/bmem.h"
#include "util/platform.h"

#include <inttypes.h>
#include <stdio.h>
#include <unistd.h>

struct os_sys_cpu_usage_info {
	uint64_t idle;
	uint64_t kernel;
	uint64_t user;
	long core_count;
};

static inline uint64_t ticks_to_100ns(uint64_t ticks, uint64_t hz)
{
	return ticks / hz * 10000000ULL + ticks % hz * 10000000ULL / hz;
}

static bool read_system_times(struct os_sys_cpu_usage_info *sample)
{
	uint64_t user, nice, system, idle, iowait, irq, softirq;
	long hz = sysconf(_SC_CLK_TCK);
	char line[512];
	bool ok = false;
	FILE *f;

	if (hz <= 0)
		return false;

	f = fopen("/proc/stat", "re");
	if (!f)
		return false;

	if (fgets(line, sizeof(line), f) &&
	    sscanf(line,
		   "cpu %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
		   " %" SCNu64 " %" SCNu64 " %" SCNu64,
		   &user, &nice, &system, &idle, &iowait, &irq,
		   &softirq) == 7) {
		uint64_t idle_all = idle + iowait;

		sample->idle = ticks_to_100ns(idle_all, (uint64_t)hz);
		sample->kernel = ticks_to_100ns(
			system + irq + softirq + idle_all, (uint64_t)hz);
		sample->user = ticks_to_100ns(user + nice, (uint64_t)hz);
		ok = true;
	}

	fclose(f);
	return ok;
}

os_sys_cpu_usage_info_t *os_sys_cpu_usage_info_start(void)
{
	struct os_sys_cpu_usage_info sample = {0};

	if (!read_system_times(&sample))
		return NULL;

	struct os_sys_cpu_usage_info *info = bmalloc(sizeof(*info));
	*info = sample;
	info->core_count = sysconf(_SC_NPROCESSORS_ONLN);
	return info;
}

/* The kernel's idle counters may step back a little (iowait is an
 * estimate): a counter that went down counts as no time. */
static inline uint64_t counter_delta(uint64_t now, uint64_t then)
{
	return now > then ? now - then : 0;
}

double os_sys_cpu_usage_info_query(os_sys_cpu_usage_info_t *info)
{
	struct os_sys_cpu_usage_info sample = {0};

	if (!info || !read_system_times(&sample))
		return 0.0;

	uint64_t idle = counter_delta(sample.idle, info->idle);
	uint64_t kernel = counter_delta(sample.kernel, info->kernel);
	uint64_t user = counter_delta(sample.user, info->user);

	info->idle = sample.idle;
	info->kernel = sample.kernel;
	info->user = sample.user;

	uint64_t total = kernel + user;
	if (!total)
		return 0.0;
	if (idle > total)
		idle = total;

	return (double)(total - idle) / (double)total * 100.0;
}

void os_sys_cpu_usage_info_destroy(os_sys_cpu_usage_info_t *info)
{
	bfree(info);
}
