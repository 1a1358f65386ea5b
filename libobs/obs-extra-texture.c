/*
 * Water-mask and privacy overlays: two pictures stamped onto what the core
 * sends to its outputs and encoders, after the programme is scaled to the
 * output size and before colour conversion. The main (preview) texture
 * never carries them.
 *
 * Records, images, positions and switches change only inside the graphics
 * context, which the output pass holds too: a pass sees either the old or
 * the new state, never half of it.
 */
#include "obs-internal.h"
#include "graphics/image-file.h"

#include <math.h>

enum extra_texture_type {
	EXTRA_TEXTURE_WATER_MASK = 0,
	EXTRA_TEXTURE_PRIVACY = 1,
};

struct obs_extra_texture {
	gs_image_file_t *image;
	bool active;
	float x; /* fractions of the output width and height */
	float y;
	int32_t type;
};

/* Output height at which the water mask is drawn at its own size. */
#define WATER_MASK_FULL_HEIGHT 720.0f
/* Gap between the water mask and the bottom-right corner, in pixels at
 * full size. */
#define WATER_MASK_MARGIN 40.0f

static const char *water_mask_no_core =
	"failed to init water mask texture obs null";
static const char *privacy_no_core = "failed to init privacy texture obs null";

/* ------------------------------------------------------------------------ */
/* Life cycle (graphics context held by the caller)                         */

static struct obs_extra_texture *create_record(int32_t type)
{
	struct obs_extra_texture *et = bzalloc(sizeof(*et));
	et->type = type;
	return et;
}

static void free_image(struct obs_extra_texture *et)
{
	if (et->image) {
		gs_image_file_free(et->image);
		bfree(et->image);
		et->image = NULL;
	}
}

bool obs_init_extra_textures(struct obs_core_video_mix *mix,
			     enum gs_color_format format)
{
	struct obs_core_video *video = &obs->video;
	const struct video_output_info *info =
		video_output_get_info(mix->video);

	/* the records outlive video resets, with their images */
	if (!video->water_mask)
		video->water_mask = create_record(EXTRA_TEXTURE_WATER_MASK);
	if (!video->privacy)
		video->privacy = create_record(EXTRA_TEXTURE_PRIVACY);

	/* same format as the output texture, so that high bit depths and
	 * extended ranges survive the extra pass */
	mix->extra_texture = gs_texture_create(
		info->width, info->height, format, 1, NULL, GS_RENDER_TARGET);
	return mix->extra_texture != NULL;
}

void obs_free_extra_textures(void)
{
	struct obs_core_video *video = &obs->video;
	struct obs_extra_texture *records[] = {video->water_mask,
					       video->privacy};

	obs_enter_graphics();
	for (size_t i = 0; i < 2; i++) {
		if (records[i]) {
			free_image(records[i]);
			bfree(records[i]);
		}
	}
	video->water_mask = NULL;
	video->privacy = NULL;
	obs_leave_graphics();
}

/* ------------------------------------------------------------------------ */
/* Output pass (graphics thread)                                            */

static bool drawable(const struct obs_extra_texture *et)
{
	return et && et->active && et->image && et->image->texture;
}

bool obs_extra_textures_visible(void)
{
	return drawable(obs->video.water_mask) || drawable(obs->video.privacy);
}

static void draw_extra_texture(const struct obs_extra_texture *et,
			       uint32_t width, uint32_t height)
{
	if (!drawable(et))
		return;

	gs_texture_t *tex = et->image->texture;
	const float w = (float)width;
	const float h = (float)height;
	const float tw = (float)gs_texture_get_width(tex);
	const float th = (float)gs_texture_get_height(tex);
	float px = 0.0f, py = 0.0f, sx, sy;

	if (et->type == EXTRA_TEXTURE_WATER_MASK) {
		/* smaller outputs get a proportionally smaller mask */
		const float f = fminf(1.0f, h / WATER_MASK_FULL_HEIGHT);
		if (et->x != 0.0f || et->y != 0.0f) {
			px = truncf(w * et->x);
			py = truncf(h * et->y);
		} else {
			px = truncf(w - (tw + WATER_MASK_MARGIN) * f);
			py = truncf(h - (th + WATER_MASK_MARGIN) * f);
		}
		sx = f;
		sy = f;
	} else {
		sx = w / tw;
		sy = h / th;
	}

	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_technique_t *tech = gs_effect_get_technique(effect, "Draw");
	gs_eparam_t *image = gs_effect_get_param_by_name(effect, "image");
	gs_effect_set_texture(image, tex);

	gs_matrix_push();
	gs_matrix_identity();
	gs_matrix_translate3f(px, py, 0.0f);
	gs_matrix_scale3f(sx, sy, 1.0f);

	size_t passes = gs_technique_begin(tech);
	for (size_t i = 0; i < passes; i++) {
		gs_reset_blend_state();
		gs_technique_begin_pass(tech, i);
		gs_draw_sprite(tex, 0, 0, 0);
		gs_technique_end_pass(tech);
	}
	gs_technique_end(tech);

	gs_matrix_pop();
}

static void set_output_size(uint32_t width, uint32_t height)
{
	gs_enable_depth_test(false);
	gs_set_cull_mode(GS_NEITHER);
	gs_ortho(0.0f, (float)width, 0.0f, (float)height, -100.0f, 100.0f);
	gs_set_viewport(0, 0, width, height);
}

void obs_render_extra_textures(struct obs_core_video_mix *mix)
{
	gs_texture_t *target = mix->output_texture;
	const uint32_t width = gs_texture_get_width(target);
	const uint32_t height = gs_texture_get_height(target);

	/* the programme is in extra_texture, the current render target */
	gs_enable_blending(true);
	draw_extra_texture(obs->video.privacy, width, height);
	draw_extra_texture(obs->video.water_mask, width, height);

	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_technique_t *tech = gs_effect_get_technique(effect, "Draw");
	gs_eparam_t *image = gs_effect_get_param_by_name(effect, "image");

	gs_set_render_target(target, NULL);
	set_output_size(width, height);
	gs_effect_set_texture(image, mix->extra_texture);

	gs_enable_blending(false);
	size_t passes = gs_technique_begin(tech);
	for (size_t i = 0; i < passes; i++) {
		gs_technique_begin_pass(tech, i);
		gs_draw_sprite(mix->extra_texture, 0, width, height);
		gs_technique_end_pass(tech);
	}
	gs_technique_end(tech);
	gs_enable_blending(true);
}

/* ------------------------------------------------------------------------ */
/* Exports                                                                  */

/* The record of `type`, NULL before the video was initialised. Call with
 * the graphics context held. */
static struct obs_extra_texture *record(int32_t type)
{
	return type == EXTRA_TEXTURE_WATER_MASK ? obs->video.water_mask
						: obs->video.privacy;
}

static bool load_extra_texture(int32_t type, const char *path, float x, float y)
{
	if (!path || !*path) {
		blog(LOG_ERROR, "failed to init water mask texture path null");
		return false;
	}
	if (!obs->video.graphics)
		return false;

	/* nothing is drawn while the file is decoded */
	obs_enter_graphics();
	struct obs_extra_texture *et = record(type);
	if (et)
		free_image(et);
	obs_leave_graphics();
	if (!et)
		return false;

	blog(LOG_INFO, "loading water mask texture '%s'", path);
	gs_image_file_t *image = bzalloc(sizeof(*image));
	gs_image_file_init(image, path);

	obs_enter_graphics();
	gs_image_file_init_texture(image);
	bool loaded = image->loaded && image->texture;
	/* a concurrent load may have finished first: the last one wins */
	free_image(et);
	if (loaded) {
		et->image = image;
		et->x = x;
		et->y = y;
		if (type == EXTRA_TEXTURE_WATER_MASK)
			et->active = true;
	} else {
		gs_image_file_free(image);
		bfree(image);
	}
	obs_leave_graphics();

	if (!loaded) {
		blog(LOG_ERROR, "failed to load water mask texture '%s'", path);
		return false;
	}
	blog(LOG_INFO, "mask file ready");
	return true;
}

bool obs_reset_water_mask(const char *path, float x, float y)
{
	if (!obs) {
		blog(LOG_ERROR, "%s", water_mask_no_core);
		return false;
	}
	return load_extra_texture(EXTRA_TEXTURE_WATER_MASK, path, x, y);
}

bool obs_reset_privacy(const char *path, float x, float y)
{
	if (!obs) {
		blog(LOG_ERROR, "%s", privacy_no_core);
		return false;
	}
	return load_extra_texture(EXTRA_TEXTURE_PRIVACY, path, x, y);
}

bool obs_privacy_ready(bool on)
{
	if (!obs) {
		blog(LOG_ERROR, "%s", privacy_no_core);
		return false;
	}
	if (!obs->video.graphics)
		return false;

	obs_enter_graphics();
	struct obs_extra_texture *et = record(EXTRA_TEXTURE_PRIVACY);
	if (et)
		et->active = on;
	obs_leave_graphics();
	return et != NULL;
}

bool obs_update_water_mask_texture_pos(float x, float y)
{
	if (!obs) {
		blog(LOG_ERROR, "%s", water_mask_no_core);
		return false;
	}
	if (!obs->video.graphics)
		return false;

	obs_enter_graphics();
	struct obs_extra_texture *et = record(EXTRA_TEXTURE_WATER_MASK);
	if (et) {
		et->x = x;
		et->y = y;
	}
	obs_leave_graphics();
	if (et)
		blog(LOG_INFO, "obs_update_extra_texture_pos");
	return et != NULL;
}

bool obs_water_mask_ready(void)
{
	if (!obs) {
		blog(LOG_ERROR, "%s", water_mask_no_core);
		return false;
	}
	return true;
}
