/*
 * The demo host plays the front end's part: it starts the core headless,
 * shows a source and prints what the core composited.
 */
#include <core_harness.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <util/base.h>

static int log_level = LOG_WARNING;

static void log_handler(int level, const char *format, va_list args, void *p)
{
	(void)p;
	if (level > log_level)
		return;
	vfprintf(stderr, format, args);
	fputc('\n', stderr);
}

int main(int argc, char **argv)
{
	int seconds = 2;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "-v"))
			log_level = LOG_DEBUG;
		else if (!strcmp(argv[i], "-t") && i + 1 < argc)
			seconds = atoi(argv[++i]);
	}
	if (seconds < 1)
		seconds = 1;
	base_set_log_handler(log_handler, NULL);

	struct core_harness_config cfg = {.width = 320, .height = 240,
					  .fps = 30};
	if (!core_harness_start(&cfg))
		return 1;
	core_harness_register_color_source();

	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "color", 0xff3366cc);
	obs_data_set_int(settings, "width", 160);
	obs_data_set_int(settings, "height", 120);
	obs_source_t *source = core_harness_show_source(
		"harness_color_source", "demo colour", settings);
	obs_data_release(settings);

	printf("core started: canvas %ux%u at %u fps, showing '%s'\n",
	       cfg.width, cfg.height, cfg.fps, obs_source_get_name(source));

	bool ok = true;
	for (int s = 0; s < seconds && ok; s++) {
		ok = core_harness_wait_frames(cfg.fps, 5000);
		struct core_harness_frame f;
		if (!ok || !core_harness_last_frame(&f))
			break;
		printf("frames %llu: %ux%u, pixel (10,10) = #%06x, "
		       "pixel (300,200) = #%06x\n",
		       (unsigned long long)core_harness_frame_count(), f.width,
		       f.height, core_harness_pixel(&f, 10, 10) & 0xffffff,
		       core_harness_pixel(&f, 300, 200) & 0xffffff);
		core_harness_frame_free(&f);
	}

	obs_source_release(source);
	long leaks = core_harness_stop();
	printf("core stopped, %ld allocations left\n", leaks);
	return ok && leaks == 0 ? 0 : 1;
}
