/*
 * Report hook: lets plug-ins running inside the core tell the front end
 * about events (the face-effects filter reports its results and delays this
 * way).  No lock: the hook may run on any thread, concurrently with itself.
 */

#include "obs-internal.h"

void obs_set_report_func(obs_report_func_t fn)
{
	if (!obs)
		return;

	__atomic_store_n(&obs->report_func, fn, __ATOMIC_RELEASE);
}

void obs_user_report(const char *event, const char *data, int kind, int value,
		     int value2, int value3)
{
	obs_report_func_t fn;

	if (!obs)
		return;

	fn = __atomic_load_n(&obs->report_func, __ATOMIC_ACQUIRE);
	if (fn)
		fn(event, data, kind, value, value2, value3);
}
