/*
 * What the demo host's two roads share. The rule it keeps: however a run
 * ends (its time, a failure, SIGINT or SIGTERM), what it started is stopped
 * by the run itself, in order, and the user is told how it ended: a stop
 * signal only asks, the road shuts its sources and the core down before the
 * core's X server goes, prints its summary, and the process then ends by
 * that signal.
 */
#define _GNU_SOURCE
#include "demo.h"

#include <errno.h>
#include <ftw.h>
#include <png.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/base.h>
#include <core_harness.h>
#include <winobj_mapping.h>

/* ---- stopping ---- */

static atomic_int stop_signal;

static void on_stop_signal(int sig)
{
	int none = 0;
	atomic_compare_exchange_strong(&stop_signal, &none, sig);
}

void demo_catch_stop_signals(void)
{
	struct sigaction action;
	memset(&action, 0, sizeof(action));
	action.sa_handler = on_stop_signal;
	sigemptyset(&action.sa_mask);
	sigaction(SIGINT, &action, NULL);
	sigaction(SIGTERM, &action, NULL);
	signal(SIGPIPE, SIG_IGN);
}

bool demo_stop_requested(void)
{
	return atomic_load(&stop_signal) != 0;
}

static char private_objects[64];

void demo_exit(int status)
{
	fflush(stdout);
	fflush(stderr);
	if (private_objects[0])
		demo_remove_tree(private_objects);
	int sig = atomic_load(&stop_signal);
	if (sig) {
		/* Ending by the signal, not with 128 + its number, tells a
		 * shell that runs the demo to stop its script as well. */
		signal(sig, SIG_DFL);
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, sig);
		sigprocmask(SIG_UNBLOCK, &set, NULL);
		raise(sig);
		status = 128 + sig;
	}
	exit(status);
}

/* ---- the core's log ---- */

/* What the capture library and the core log at error or warning level
 * while the machine is busy: pictures that came late or early, cached
 * frames let go, sound restarted behind. They say the machine is loaded, not
 * that something failed, and a loaded machine writes hundreds. */
static const char *const load_reports[] = {
	"video slow",
	"video fast",
	"free_async_cache when",
	"audio is lagging",
};
/* Expected in every run, never worth a line: the waiting picture the phone
 * source reads from the host's folder (the demo has none), the phone's
 * connection closing at the end of its stream, the server's stop at the
 * shutdown, the effects source saying it uses the SDK. */
static const char *const expected_lines[] = {
	"waitbgpng.png",
	"failed to read RTMP packet header",
	"server is stopped",
	"]use glimr",
};

static struct {
	bool verbose;
	void (*watch)(const char *line);
	atomic_uint_fast64_t held_back;
} logs;

static bool matches_any(const char *line, const char *const *parts,
			size_t count)
{
	for (size_t i = 0; i < count; i++) {
		if (strstr(line, parts[i]))
			return true;
	}
	return false;
}

static void log_handler(int level, const char *format, va_list args,
			void *unused)
{
	(void)unused;
	char line[4096];
	vsnprintf(line, sizeof(line), format, args);
	if (logs.watch)
		logs.watch(line);
	if (!logs.verbose) {
		if (level > LOG_WARNING ||
		    matches_any(line, expected_lines,
				sizeof(expected_lines) /
					sizeof(expected_lines[0])))
			return;
		if (matches_any(line, load_reports,
				sizeof(load_reports) /
					sizeof(load_reports[0]))) {
			atomic_fetch_add(&logs.held_back, 1);
			return;
		}
	}
	fprintf(stderr, "%s\n", line);
}

void demo_log_start(bool verbose, void (*watch)(const char *line))
{
	logs.verbose = verbose;
	logs.watch = watch;
	base_set_log_handler(log_handler, NULL);
	core_harness_set_quiet_log(true);
}

void demo_log_summary(void)
{
	uint_fast64_t held = atomic_load(&logs.held_back);
	if (held)
		fprintf(stderr,
			"core: %llu %s of pictures or sound late or dropped "
			"under load not shown (-v shows the core's log)\n",
			(unsigned long long)held,
			held == 1 ? "report" : "reports");
}

/* ---- the named-object folder ---- */

static char objects_folder[4096];

bool demo_objects_start(void)
{
	const char *set = getenv("WINOBJ_DIR");
	if (!set || !*set) {
		/* beside the default folder, which is one for all of a
		 * user's programs */
		struct stat st;
		const char *base = stat("/dev/shm", &st) == 0 &&
						   S_ISDIR(st.st_mode)
					   ? "/dev/shm"
					   : "/tmp";
		snprintf(private_objects, sizeof(private_objects),
			 "%s/pavok-demo-XXXXXX", base);
		if (!mkdtemp(private_objects)) {
			fprintf(stderr,
				"cannot make a named-object folder in %s: "
				"%s (WINOBJ_DIR names one)\n",
				base, strerror(errno));
			private_objects[0] = 0;
			return false;
		}
		setenv("WINOBJ_DIR", private_objects, 1);
	}
	int rc = winobj_folder(objects_folder, sizeof(objects_folder));
	if (rc) {
		fprintf(stderr,
			"the named-object folder %s cannot be used: %s "
			"(WINOBJ_DIR sets it)\n",
			getenv("WINOBJ_DIR"), strerror(rc));
		return false;
	}
	return true;
}

const char *demo_objects_folder(void)
{
	return objects_folder;
}

/* ---- files ---- */

bool demo_make_folder(const char *path)
{
	if (mkdir(path, 0755) != 0 && errno != EEXIST) {
		fprintf(stderr, "cannot make %s: %s\n", path, strerror(errno));
		return false;
	}
	struct stat st;
	if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
		fprintf(stderr, "%s is not a folder\n", path);
		return false;
	}
	return true;
}

bool demo_write_png(const char *path, uint32_t width, uint32_t height,
		    uint32_t linesize, const uint8_t *bgra)
{
	png_image image;
	memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	image.width = width;
	image.height = height;
	image.format = PNG_FORMAT_BGRA;
	bool ok = png_image_write_to_file(&image, path, 0, bgra,
					  (png_int_32)linesize, NULL) != 0;
	if (ok)
		printf("snapshot %s\n", path);
	return ok;
}

static int remove_entry(const char *path, const struct stat *st, int type,
			struct FTW *walk)
{
	(void)st;
	(void)walk;
	return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 ? 0 : -1;
}

bool demo_remove_tree(const char *path)
{
	/* depth first, never following a link out of the folder */
	return nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}
