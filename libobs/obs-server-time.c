/*
 * Server time: a reference pair (the core's monotonic clock and the server's
 * clock, both in ms, taken at the same moment) that the front end sets
 * rarely and the video thread reads for every output frame.  The pair is
 * published under a sequence count so that a reader never combines the
 * local time of one reference with the server time of another.
 */

#include "obs-internal.h"

static inline uint64_t local_time_ms(void)
{
	return os_gettime_ns() / 1000000;
}

void obs_set_server_time_ms(uint64_t server_ms)
{
	uint64_t seq;

	if (!obs)
		return;

	/* an odd count marks a write in progress; taking it by compare and
	 * swap also keeps two writers apart */
	seq = __atomic_load_n(&obs->server_time_seq, __ATOMIC_RELAXED);
	for (;;) {
		if (seq & 1) {
			seq = __atomic_load_n(&obs->server_time_seq,
					      __ATOMIC_RELAXED);
			continue;
		}
		if (__atomic_compare_exchange_n(
			    &obs->server_time_seq, &seq, seq + 1, false,
			    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
			break;
	}
	__atomic_thread_fence(__ATOMIC_RELEASE);

	__atomic_store_n(&obs->local_ms, local_time_ms(), __ATOMIC_RELAXED);
	__atomic_store_n(&obs->server_ms, server_ms, __ATOMIC_RELAXED);

	__atomic_store_n(&obs->server_time_seq, seq + 2, __ATOMIC_RELEASE);
}

uint64_t obs_get_server_time_ms(void)
{
	uint64_t seq, local_ms, server_ms;

	if (!obs)
		return 0;

	for (;;) {
		seq = __atomic_load_n(&obs->server_time_seq, __ATOMIC_ACQUIRE);
		local_ms = __atomic_load_n(&obs->local_ms, __ATOMIC_RELAXED);
		server_ms = __atomic_load_n(&obs->server_ms, __ATOMIC_RELAXED);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		if (!(seq & 1) && __atomic_load_n(&obs->server_time_seq,
						  __ATOMIC_RELAXED) == seq)
			break;
	}

	/* unsigned arithmetic: wraps like the server's clock would */
	return server_ms + (local_time_ms() - local_ms);
}

void obs_set_time_synchronizer(obs_time_synchronizer_t fn)
{
	if (!obs)
		return;

	__atomic_store_n(&obs->time_synchronizer, fn, __ATOMIC_RELEASE);

	blog_at(LOG_INFO, OBS_LOG_TAG_INFO, "obs_set_time_synchronizer %lld",
		(long long)obs_get_svr_time());
}

int64_t obs_get_svr_time(void)
{
	obs_time_synchronizer_t fn;

	if (!obs)
		return 0;

	fn = __atomic_load_n(&obs->time_synchronizer, __ATOMIC_ACQUIRE);
	return fn ? fn() : 0;
}
