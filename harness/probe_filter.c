/*
 * "harness_probe_filter": an asynchronous video filter that keeps a copy of
 * every frame that reaches it and passes the frame on untouched. The core
 * runs a source's asynchronous filters in the order they were added, so a
 * probe added after another filter sees what that filter returned, and one
 * added before it what it was given.
 *
 * The core calls the filter on its video thread; tests read the copies from
 * theirs, under the probe's lock.
 */
#include "core_harness.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <util/threading.h>

/* entries[0..kept) hold the frames numbered first to first+kept-1, oldest first, so frame number n
   sits in slot n - first. seen also counts frames already evicted. bytes is the sum of the plane
   sizes of the kept entries. All of it is read and changed only under lock. */
struct probe {
	pthread_mutex_t lock;
	pthread_cond_t cond;
	uint64_t seen;  /* frames since create */
	uint64_t first; /* index of entries[0] */
	size_t kept;    /* entries in use */
	size_t bytes;   /* pixel bytes they hold */
	struct core_harness_probed_frame entries[CORE_HARNESS_PROBE_KEEP];
};

/* Plane 0 has the full height. I420's two chroma planes and NV12's interleaved chroma plane have
   half the height, rounded up. Every other plane has 0 rows, and any format not named counts as a
   single plane. For example, I420 at height 5 gives 5, 3, 3, 0. */
static size_t plane_rows(enum video_format format, uint32_t plane,
			 uint32_t height)
{
	switch (format) {
	case VIDEO_FORMAT_I420:
		return plane == 0 ? height : plane < 3 ? (height + 1) / 2 : 0;
	case VIDEO_FORMAT_NV12:
		return plane == 0 ? height : plane == 1 ? (height + 1) / 2 : 0;
	default:
		return plane == 0 ? height : 0;
	}
}

/* Nulls each pointer after freeing it, so a second call on the same entry frees nothing. */
static void free_entry(struct core_harness_probed_frame *f)
{
	for (int i = 0; i < CORE_HARNESS_PROBE_PLANES; i++) {
		free(f->data[i]);
		f->data[i] = NULL;
	}
}

static size_t entry_bytes(const struct core_harness_probed_frame *f)
{
	size_t n = 0;
	for (int i = 0; i < CORE_HARNESS_PROBE_PLANES; i++)
		n += f->size[i];
	return n;
}

/* Drops the oldest entry. The lock is held. */
static void drop_oldest(struct probe *p)
{
	p->bytes -= entry_bytes(&p->entries[0]);
	free_entry(&p->entries[0]);
	/* Shifts the remaining kept-1 entries down one slot so entries[0] is again the oldest. Bumping
	   first keeps slot = index - first true for them. */
	memmove(&p->entries[0], &p->entries[1],
		(p->kept - 1) * sizeof(p->entries[0]));
	p->kept--;
	p->first++;
}

/* The planes are copied before the lock is taken, so readers are not held up while a large frame
   is copied. */
static struct obs_source_frame *probe_video(void *data,
					    struct obs_source_frame *frame)
{
	struct probe *p = data;
	/* order comes from the counter that reports also draw from, so a test can place this frame
	   relative to reports and to frames caught at other probes. */
	struct core_harness_probed_frame copy = {
		.order = core_harness_next_order(),
		.width = frame->width,
		.height = frame->height,
		.format = frame->format,
		.flip = frame->flip,
		.timestamp = frame->timestamp,
		.reserved = frame->reserved,
		.effect_flags = frame->effect_flags,
	};
	for (uint32_t i = 0; i < CORE_HARNESS_PROBE_PLANES; i++) {
		/* A plane's size is linesize times its row count. For example, 64x48 BGRA gives 256 * 48 =
		   12288 bytes for plane 0 and 0 for the others, which are then left empty. */
		size_t size = (size_t)frame->linesize[i] *
			      plane_rows(frame->format, i, frame->height);
		if (!frame->data[i] || size == 0)
			continue;
		copy.data[i] = malloc(size);
		memcpy(copy.data[i], frame->data[i], size);
		copy.linesize[i] = frame->linesize[i];
		copy.size[i] = size;
	}

	pthread_mutex_lock(&p->lock);
	/* The index is taken under the lock, so indices run without gaps in the order the frames were
	   stored. */
	copy.index = p->seen++;
	/* Evicts the oldest entries until there is a free slot and the new copy fits the byte budget.
	   Because the loop stops at kept == 0, a single frame larger than the budget is still kept,
	   alone. */
	while (p->kept > 0 &&
	       (p->kept == CORE_HARNESS_PROBE_KEEP ||
		p->bytes + entry_bytes(&copy) > CORE_HARNESS_PROBE_BYTES))
		drop_oldest(p);
	p->entries[p->kept++] = copy;
	p->bytes += entry_bytes(&copy);
	/* Wakes every core_harness_probe_wait caller so each rechecks seen against its target. */
	pthread_cond_broadcast(&p->cond);
	pthread_mutex_unlock(&p->lock);
	/* The same frame is returned unchanged, so the next filter or the core gets exactly what this
	   probe was given. */
	return frame;
}

static const char *probe_name(void *unused)
{
	(void)unused;
	return "Harness probe";
}

static void *probe_create(obs_data_t *settings, obs_source_t *source)
{
	(void)settings;
	(void)source;
	/* calloc leaves seen, first, kept and bytes at 0, and every entry's plane pointers null. */
	struct probe *p = calloc(1, sizeof(*p));
	pthread_mutex_init(&p->lock, NULL);
	pthread_cond_init(&p->cond, NULL);
	return p;
}

static void probe_destroy(void *data)
{
	struct probe *p = data;
	for (size_t i = 0; i < p->kept; i++)
		free_entry(&p->entries[i]);
	pthread_cond_destroy(&p->cond);
	pthread_mutex_destroy(&p->lock);
	free(p);
}

/* Only a source created with this filter's id yields probe data. Any other source, or NULL, makes
   the public calls return 0 or false. */
static struct probe *probe_of(obs_source_t *filter)
{
	if (!filter ||
	    strcmp(obs_source_get_id(filter), "harness_probe_filter") != 0)
		return NULL;
	return obs_obj_get_data(filter);
}

/* The count includes evicted frames, so it can exceed what core_harness_probe_frame can still
   return. */
uint64_t core_harness_probe_count(obs_source_t *probe)
{
	struct probe *p = probe_of(probe);
	if (!p)
		return 0;
	pthread_mutex_lock(&p->lock);
	uint64_t seen = p->seen;
	pthread_mutex_unlock(&p->lock);
	return seen;
}

bool core_harness_probe_wait(obs_source_t *probe, uint64_t count,
			     uint32_t timeout_ms)
{
	struct probe *p = probe_of(probe);
	if (!p)
		return false;
	struct timespec until;
	/* CLOCK_REALTIME is used because the condition was made with default attributes, and
	   pthread_cond_timedwait then measures its deadline against that clock. */
	clock_gettime(CLOCK_REALTIME, &until);
	until.tv_sec += timeout_ms / 1000;
	until.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
	/* Carries a full second out of the nanoseconds. For example, 700 ms past the second plus a 500
	   ms timeout gives 1.2e9 ns, which becomes one more second and 2e8 ns. */
	if (until.tv_nsec >= 1000000000L) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000L;
	}
	pthread_mutex_lock(&p->lock);
	int rc = 0;
	/* The loop rechecks after every wakeup, spurious or broadcast. The result is read from seen
	   rather than rc, so a frame that lands just as the wait times out still counts. */
	while (p->seen < count && rc != ETIMEDOUT)
		rc = pthread_cond_timedwait(&p->cond, &p->lock, &until);
	bool reached = p->seen >= count;
	pthread_mutex_unlock(&p->lock);
	return reached;
}

bool core_harness_probe_frame(obs_source_t *probe, uint64_t index,
			      struct core_harness_probed_frame *out)
{
	/* out is cleared first, so passing it to core_harness_probed_frame_free is harmless even when
	   false is returned. */
	memset(out, 0, sizeof(*out));
	struct probe *p = probe_of(probe);
	if (!p)
		return false;
	pthread_mutex_lock(&p->lock);
	/* True only for first <= index < first + kept. Evicted indices and ones not yet seen both give
	   false. */
	bool kept = index >= p->first && index - p->first < p->kept;
	if (kept) {
		const struct core_harness_probed_frame *f =
			&p->entries[index - p->first];
		*out = *f;
		for (int i = 0; i < CORE_HARNESS_PROBE_PLANES; i++) {
			if (!f->data[i])
				continue;
			/* The caller gets its own copy of each plane, which stays valid after the entry is
			   evicted and must be freed with core_harness_probed_frame_free. */
			out->data[i] = malloc(f->size[i]);
			memcpy(out->data[i], f->data[i], f->size[i]);
		}
	}
	pthread_mutex_unlock(&p->lock);
	return kept;
}

void core_harness_probed_frame_free(struct core_harness_probed_frame *frame)
{
	free_entry(frame);
}

void core_harness_register_probe_filter(void)
{
	/* Registered as an asynchronous video filter, so the core passes each async frame through
	   filter_video instead of rendering. */
	static struct obs_source_info info = {
		.id = "harness_probe_filter",
		.type = OBS_SOURCE_TYPE_FILTER,
		.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC,
		.get_name = probe_name,
		.create = probe_create,
		.destroy = probe_destroy,
		.filter_video = probe_video,
	};
	obs_register_source(&info);
}
