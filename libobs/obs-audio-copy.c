/*
 * Audio copy tap: a copy of one source's audio, with its presentation volume
 * and mute state, for as many listeners as the front end registers.
 *
 * The tap takes no reference on its source, so it must learn when the
 * source goes: it listens to the source's "destroy" signal.  Each attachment
 * holds a reference on the tap itself, dropped either by a detach that
 * removed both callbacks from the living source, or by the destroy signal
 * of a source that was already on its way out.  A tap whose owner destroyed
 * it therefore stays allocated (and silent) until its last source has
 * finished with it.
 */

#include "obs-internal.h"
#include "obs-audio-controls.h"

struct copy_listener {
	obs_copy_callback_t callback;
	void *param;
};

struct obs_copy {
	pthread_mutex_t mutex;
	obs_source_t *source;

	pthread_mutex_t callback_mutex;
	DARRAY(struct copy_listener) callbacks;

	volatile long refs;
};

static void copy_release(struct obs_copy *copy)
{
	if (os_atomic_dec_long(&copy->refs) != 0)
		return;

	da_free(copy->callbacks);
	pthread_mutex_destroy(&copy->callback_mutex);
	pthread_mutex_destroy(&copy->mutex);
	bfree(copy);
}

static void copy_capture(void *param, obs_source_t *source,
			 const struct audio_data *data, bool muted)
{
	struct obs_copy *copy = param;
	float volume = source->volume;

	pthread_mutex_lock(&copy->callback_mutex);
	for (size_t i = copy->callbacks.num; i > 0; i--) {
		struct copy_listener *l = copy->callbacks.array + (i - 1);
		l->callback(l->param, data, volume, muted);
	}
	pthread_mutex_unlock(&copy->callback_mutex);
}

static void copy_source_destroyed(void *param, calldata_t *cd)
{
	struct obs_copy *copy = param;
	obs_source_t *source = calldata_ptr(cd, "source");

	/* The core dropped the source's capture callbacks before it sent
	 * this signal: only the tap's own record of the source is left. */
	pthread_mutex_lock(&copy->mutex);
	if (copy->source == source)
		copy->source = NULL;
	pthread_mutex_unlock(&copy->mutex);

	copy_release(copy);
}

/* Called with copy->mutex held; returns a reference on the old source for
 * the caller to release once the lock is dropped. */
static obs_source_t *copy_detach_locked(struct obs_copy *copy)
{
	obs_source_t *source = copy->source;

	if (!source)
		return NULL;
	copy->source = NULL;

	/* While copy->source still named it, the source cannot have been
	 * freed: its destroy signal waits for copy->mutex.  A reference
	 * fails only once its destruction has begun; the destroy signal
	 * then ends the attachment. */
	obs_source_t *ref = obs_source_get_ref(source);
	if (!ref)
		return NULL;

	obs_source_remove_audio_capture_callback(ref, copy_capture, copy);
	signal_handler_disconnect(obs_source_get_signal_handler(ref), "destroy",
				  copy_source_destroyed, copy);
	copy_release(copy);
	return ref;
}

obs_copy_t *obs_copy_create(void)
{
	struct obs_copy *copy = bzalloc(sizeof(*copy));

	if (pthread_mutex_init(&copy->mutex, NULL) != 0) {
		bfree(copy);
		return NULL;
	}
	if (pthread_mutex_init(&copy->callback_mutex, NULL) != 0) {
		pthread_mutex_destroy(&copy->mutex);
		bfree(copy);
		return NULL;
	}

	copy->refs = 1;
	return copy;
}

void obs_copy_destroy(obs_copy_t *copy)
{
	if (!copy)
		return;

	obs_copy_detach_source(copy);

	/* a dying source may still deliver a packet: nobody hears it */
	pthread_mutex_lock(&copy->callback_mutex);
	da_free(copy->callbacks);
	pthread_mutex_unlock(&copy->callback_mutex);

	copy_release(copy);
}

bool obs_copy_attach_source(obs_copy_t *copy, obs_source_t *source)
{
	obs_source_t *old;

	if (!copy || !source)
		return false;

	pthread_mutex_lock(&copy->mutex);
	old = copy_detach_locked(copy);

	os_atomic_inc_long(&copy->refs);
	signal_handler_connect(obs_source_get_signal_handler(source), "destroy",
			       copy_source_destroyed, copy);
	obs_source_add_audio_capture_callback(source, copy_capture, copy);
	copy->source = source;
	pthread_mutex_unlock(&copy->mutex);

	obs_source_release(old);
	return true;
}

void obs_copy_detach_source(obs_copy_t *copy)
{
	obs_source_t *old;

	if (!copy)
		return;

	pthread_mutex_lock(&copy->mutex);
	old = copy_detach_locked(copy);
	pthread_mutex_unlock(&copy->mutex);

	obs_source_release(old);
}

void obs_copy_add_callback(obs_copy_t *copy, obs_copy_callback_t callback,
			   void *param)
{
	struct copy_listener l = {callback, param};

	if (!obs_ptr_valid(copy, "obs_copy_add_callback"))
		return;

	pthread_mutex_lock(&copy->callback_mutex);
	da_push_back(copy->callbacks, &l);
	pthread_mutex_unlock(&copy->callback_mutex);
}

void obs_copy_remove_callback(obs_copy_t *copy, obs_copy_callback_t callback,
			      void *param)
{
	if (!obs_ptr_valid(copy, "obs_copy_remove_callback"))
		return;

	pthread_mutex_lock(&copy->callback_mutex);
	for (size_t i = 0; i < copy->callbacks.num; i++) {
		struct copy_listener *l = copy->callbacks.array + i;
		if (l->callback == callback && l->param == param) {
			da_erase(copy->callbacks, i);
			break;
		}
	}
	pthread_mutex_unlock(&copy->callback_mutex);
}
