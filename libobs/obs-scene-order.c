/*
 * A scene item's place in its scene's drawing order (the scene's list runs
 * from the bottom item to the top one), read under the scene's full lock.
 */

#include "obs-scene.h"
#include "util/threading.h"

static obs_scene_t *lock_item_scene(obs_sceneitem_t *item)
{
	obs_scene_t *scene = obs_scene_get_ref(item->parent);

	if (!scene)
		return NULL;

	pthread_mutex_lock(&scene->video_mutex);
	pthread_mutex_lock(&scene->audio_mutex);

	/* removed from the scene while we waited for it */
	if (item->parent != scene) {
		pthread_mutex_unlock(&scene->audio_mutex);
		pthread_mutex_unlock(&scene->video_mutex);
		obs_scene_release(scene);
		return NULL;
	}
	return scene;
}

static void unlock_scene(obs_scene_t *scene)
{
	pthread_mutex_unlock(&scene->audio_mutex);
	pthread_mutex_unlock(&scene->video_mutex);
	obs_scene_release(scene);
}

obs_sceneitem_t *obs_sceneitem_get_up_item(obs_sceneitem_t *item)
{
	obs_sceneitem_t *up;
	obs_scene_t *scene;

	if (!item || !(scene = lock_item_scene(item)))
		return NULL;

	up = item->next;
	unlock_scene(scene);
	return up;
}

bool obs_sceneitem_is_top_order(obs_sceneitem_t *item)
{
	obs_scene_t *scene;
	bool top;

	if (!item || !(scene = lock_item_scene(item)))
		return false;

	top = item->next == NULL;
	unlock_scene(scene);
	return top;
}

bool obs_sceneitem_is_bottom_order(obs_sceneitem_t *item)
{
	obs_scene_t *scene;
	bool bottom;

	if (!item || !(scene = lock_item_scene(item)))
		return false;

	bottom = item->prev == NULL;
	unlock_scene(scene);
	return bottom;
}
