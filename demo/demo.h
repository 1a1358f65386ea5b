/*
 * What the demo host's two roads share (demo.c): how a run is stopped and
 * how it ends, the core's log as the user sees it, the named-object folder
 * of the host, the output folder and PNG snapshots. demo_host.c holds the
 * phone road and the arguments; it starts the effects road
 * (effects_road.c), never the other way round.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* Exit statuses, as the usage says. A run stopped by SIGINT or SIGTERM
 * ends by that signal: the shell sees 130 or 143. */
#define DEMO_EXIT_OK 0
#define DEMO_EXIT_FAILED 1
#define DEMO_EXIT_USAGE 2

/* SIGINT and SIGTERM ask the run to stop (it shuts down what it started,
 * then prints its summary); SIGPIPE is ignored. */
void demo_catch_stop_signals(void);
bool demo_stop_requested(void);
/* Ends the process after the summary: by the stop signal when one came
 * (so that a script running the demo stops too), else with `status`. Takes
 * away the private named-object folder first. */
_Noreturn void demo_exit(int status);

/* The core's log through the demo's handler, installed before the core
 * starts (whose harness is then told to print nothing itself): with
 * `verbose` every line; else warnings and errors, but not the reports of
 * pictures or sound late or dropped under load, which are counted
 * (demo_log_summary says how many). `watch`, when given, sees every line's
 * text. */
void demo_log_start(bool verbose, void (*watch)(const char *line));
void demo_log_summary(void);

/* Named objects (the host's pipes) live in a folder of their own for this
 * run, made and set as WINOBJ_DIR, unless WINOBJ_DIR is set already: two
 * demos never meet there. False, with a line on stderr, when it cannot be
 * made. */
bool demo_objects_start(void);
/* The folder named objects live in now, for messages. */
const char *demo_objects_folder(void);

/* A folder made, or kept when it exists; false (with a line on stderr)
 * when it cannot be. */
bool demo_make_folder(const char *path);

/* Writes B, G, R, A rows (top first) as a PNG file; prints its path. */
bool demo_write_png(const char *path, uint32_t width, uint32_t height,
		    uint32_t linesize, const uint8_t *bgra);

/* Removes a folder with everything in it; false when something stayed. */
bool demo_remove_tree(const char *path);

/* The effects road: ffmpeg-made pictures through the face-effects filter
 * for `seconds`, before and after snapshots in `out_dir`, and one line of
 * figures at the end. Its exit status. */
int demo_effects_run(int seconds, const char *out_dir);
