/*
 * Keyed source callbacks: the front end attaches functions to a source under
 * a key, and whoever holds the source fires the functions of a key.
 */

#include "obs-internal.h"

static size_t find_keyed_callback(obs_source_t *source, int key)
{
	for (size_t i = 0; i < source->callbacks.num; i++) {
		if (source->callbacks.array[i]->key == key)
			return i;
	}
	return DARRAY_INVALID;
}

void obs_source_add_callback(obs_source_t *source,
			     const obs_source_keyed_callback *cb)
{
	if (!obs_source_valid(source, "obs_source_add_callback"))
		return;
	if (!obs_ptr_valid(cb, "obs_source_add_callback"))
		return;

	pthread_mutex_lock(&source->callback_mutex);
	if (find_keyed_callback(source, cb->key) == DARRAY_INVALID) {
		struct obs_source_keyed_callback *copy =
			bmemdup(cb, sizeof(*cb));
		da_push_back(source->callbacks, &copy);
	}
	pthread_mutex_unlock(&source->callback_mutex);
}

void obs_source_remove_callback(obs_source_t *source, int key)
{
	if (!source)
		return;

	pthread_mutex_lock(&source->callback_mutex);
	size_t idx = find_keyed_callback(source, key);
	if (idx != DARRAY_INVALID) {
		bfree(source->callbacks.array[idx]);
		da_erase(source->callbacks, idx);
	}
	pthread_mutex_unlock(&source->callback_mutex);
}

/* Also used by source destruction, when no one else can reach the list. */
void obs_source_free_keyed_callbacks(obs_source_t *source)
{
	for (size_t i = 0; i < source->callbacks.num; i++)
		bfree(source->callbacks.array[i]);
	da_free(source->callbacks);
}

void obs_source_clear_callback(obs_source_t *source)
{
	if (!source)
		return;

	pthread_mutex_lock(&source->callback_mutex);
	obs_source_free_keyed_callbacks(source);
	pthread_mutex_unlock(&source->callback_mutex);
}

void obs_source_signal(obs_source_t *source, int key, void *data)
{
	if (!source)
		return;

	pthread_mutex_lock(&source->callback_mutex);
	size_t idx = find_keyed_callback(source, key);
	if (idx != DARRAY_INVALID) {
		struct obs_source_keyed_callback *cb =
			source->callbacks.array[idx];
		if (cb->callback)
			cb->callback(cb->param, source, data);
	}
	pthread_mutex_unlock(&source->callback_mutex);
}
