/* The scripted stand-in: devices, utilisation over time and failures of any
 * operation, read once from a script (README.md, "The script"). Everything
 * it answers follows from the script, the order of the calls and the time
 * since nvmlInit_v2. */
#include "nvml_standin.h"

#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Limits on what a script may hold; a line that would go past one of them is refused and the whole
   script becomes unusable. */
#define MAX_DEVICES 16
#define MAX_STEPS 256
#define MAX_FAILURES 32
#define MAX_WORDS 8
#define NAME_BYTES 96
#define TEXT_BYTES 128
#define LINE_BYTES 512

enum op {
	OP_INIT,
	OP_COUNT,
	OP_HANDLE,
	OP_NAME,
	OP_UTILIZATION,
	OP_MEMORY,
	/* OP_TOTAL sizes the per-operation arrays; nvmlErrorString has no op, so no script line can
	   make it fail. */
	OP_TOTAL
};

/* Indexed by enum op; the op key of a fail line must be one of these strings exactly. */
static const char *const op_names[OP_TOTAL] = {
	"nvmlInit_v2",
	"nvmlDeviceGetCount_v2",
	"nvmlDeviceGetHandleByIndex_v2",
	"nvmlDeviceGetName",
	"nvmlDeviceGetUtilizationRates",
	"nvmlDeviceGetMemoryInfo",
};

/* The handles given out are pointers into s.devices, and calls counts this device's calls per
   operation, which is what a fail line with a device compares after_calls against. */
struct nvml_layer_device {
	char name[NAME_BYTES];
	nvmlMemory_t memory;
	unsigned long calls[OP_TOTAL];
};

/* From `from_ms` after init on, `device` reports `util`. */
struct step {
	unsigned device;
	uint64_t from_ms;
	nvmlUtilization_t util;
};

/* `op` fails with `code` once `after_calls` calls of it (on `device`, or on
 * any device when it is -1) succeeded and `from_ms` passed since init. */
struct failure {
	int op;
	int device;
	unsigned long after_calls;
	uint64_t from_ms;
	nvmlReturn_t code;
	char text[TEXT_BYTES];
};

static struct {
	pthread_mutex_t lock;
	int have_script;
	int usable;
	int initialized;
	uint64_t start_ms;
	struct nvml_layer_device devices[MAX_DEVICES];
	unsigned device_count;
	/* Set by a count line, so the reported count can differ from the number of device lines. */
	long long count_override; /* -1: the number of devices */
	struct step steps[MAX_STEPS];
	unsigned step_count;
	struct failure failures[MAX_FAILURES];
	unsigned failure_count;
	unsigned long calls[OP_TOTAL];
} s = {.lock = PTHREAD_MUTEX_INITIALIZER, .count_override = -1};

/* Monotonic milliseconds, so elapsed times are not moved by changes to the wall clock; tv_sec 5
   with tv_nsec 250000000 gives 5250. */
static uint64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* ---- the script ------------------------------------------------------ */

struct word {
	const char *key;
	const char *value;
	int used;
};

struct line {
	const char *path;
	unsigned number;
	struct word words[MAX_WORDS];
	int count;
};

/* Prints "path:number: reason what" and always returns -1, so callers can return its result
   directly. */
static int refuse(const struct line *l, const char *reason, const char *what)
{
	fprintf(stderr, "nvml stand-in: %s:%u: %s%s%s\n", l->path, l->number,
		reason, what ? " " : "", what ? what : "");
	return -1;
}

/* Splits "key=value" words after the directive; "name" and "text" take
 * the rest of the line. */
static int split(struct line *l, char *p)
{
	l->count = 0;
	for (;;) {
		while (*p == ' ' || *p == '\t')
			p++;
		if (!*p)
			return 0;
		if (l->count == MAX_WORDS)
			return refuse(l, "too many words", NULL);
		char *eq = strchr(p, '=');
		char *space = strpbrk(p, " \t");
		if (!eq || (space && space < eq))
			return refuse(l, "expected key=value at", p);
		*eq = 0;
		struct word *w = &l->words[l->count++];
		w->key = p;
		w->value = eq + 1;
		w->used = 0;
		if (!strcmp(p, "name") || !strcmp(p, "text"))
			return 0;
		p = strpbrk(eq + 1, " \t");
		if (!p)
			return 0;
		*p++ = 0;
	}
}

/* Marks the word as read so directive can refuse keys nothing asked for; with a repeated key only
   the first is read, so the second ends up refused as an unknown key. */
static const char *value(struct line *l, const char *key)
{
	for (int i = 0; i < l->count; i++) {
		if (!strcmp(l->words[i].key, key)) {
			l->words[i].used = 1;
			return l->words[i].value;
		}
	}
	return NULL;
}

/* A missing optional key leaves *out untouched, so the caller's preset value stands; the first
   character must be a digit, so "-1", "+1" and an empty value are refused. */
static int number(struct line *l, const char *key, int required, uint64_t max,
		  uint64_t *out)
{
	const char *v = value(l, key);
	if (!v) {
		if (required)
			return refuse(l, "missing", key);
		return 0;
	}
	if (*v < '0' || *v > '9')
		return refuse(l, "not a number:", key);
	char *end;
	unsigned long long n = strtoull(v, &end, 10);
	if (*end || n > max)
		return refuse(l, "out of range:", key);
	*out = n;
	return 0;
}

static int text(struct line *l, const char *key, char *out, size_t size,
		int required)
{
	const char *v = value(l, key);
	if (!v)
		return required ? refuse(l, "missing", key) : 0;
	size_t n = strlen(v);
	/* The value must leave room for the terminator: with NAME_BYTES at 96, a name has at most 95
	   characters. */
	if (n >= size)
		return refuse(l, "too long:", key);
	memcpy(out, v, n + 1);
	return 0;
}

static int operation(struct line *l, int *out)
{
	const char *v = value(l, "op");
	if (!v)
		return refuse(l, "missing", "op");
	for (int i = 0; i < OP_TOTAL; i++) {
		if (!strcmp(v, op_names[i])) {
			*out = i;
			return 0;
		}
	}
	return refuse(l, "unknown operation", v);
}

/* Devices are numbered by the order of their device lines, and util, memory and fail lines can
   only name a device whose line came earlier. */
static int directive(struct line *l, const char *d)
{
	uint64_t n = 0;
	if (!strcmp(d, "device")) {
		if (s.device_count == MAX_DEVICES)
			return refuse(l, "too many devices", NULL);
		struct nvml_layer_device *dev = &s.devices[s.device_count];
		if (text(l, "name", dev->name, sizeof(dev->name), 1))
			return -1;
		/* Counted only after its name was read, so a refused line adds no device. */
		s.device_count++;
	} else if (!strcmp(d, "count")) {
		if (number(l, "value", 1, UINT_MAX, &n))
			return -1;
		/* A later count line replaces an earlier one. */
		s.count_override = (long long)n;
	} else if (!strcmp(d, "util")) {
		if (s.step_count == MAX_STEPS)
			return refuse(l, "too many util lines", NULL);
		struct step *st = &s.steps[s.step_count];
		uint64_t dev = 0, gpu = 0, mem = 0;
		if (number(l, "device", 1, MAX_DEVICES - 1, &dev) ||
		    number(l, "from_ms", 0, UINT64_MAX / 2, &st->from_ms) ||
		    number(l, "gpu", 1, UINT_MAX, &gpu) ||
		    number(l, "memory", 0, UINT_MAX, &mem))
			return -1;
		/* The device is checked against the devices read so far, which is why order in the script
		   matters. */
		if (dev >= s.device_count)
			return refuse(l, "no such device above", NULL);
		st->device = (unsigned)dev;
		st->util.gpu = (unsigned)gpu;
		st->util.memory = (unsigned)mem;
		s.step_count++;
	} else if (!strcmp(d, "memory")) {
		uint64_t dev = 0;
		nvmlMemory_t m = {0, 0, 0};
		if (number(l, "device", 1, MAX_DEVICES - 1, &dev) ||
		    number(l, "total", 1, UINT64_MAX, &n))
			return -1;
		m.total = n;
		if (number(l, "free", 1, UINT64_MAX, &n))
			return -1;
		m.free = n;
		if (number(l, "used", 1, UINT64_MAX, &n))
			return -1;
		m.used = n;
		if (dev >= s.device_count)
			return refuse(l, "no such device above", NULL);
		/* A second memory line for the same device replaces the first; a device with no memory
		   line reports all zeros. */
		s.devices[dev].memory = m;
	} else if (!strcmp(d, "fail")) {
		if (s.failure_count == MAX_FAILURES)
			return refuse(l, "too many fail lines", NULL);
		struct failure *f = &s.failures[s.failure_count];
		/* dev keeps UINT64_MAX when the device key is absent, which turns into -1, a failure for
		   the operation on any device. */
		uint64_t dev = UINT64_MAX, after = 0, code = 0;
		if (operation(l, &f->op) ||
		    number(l, "code", 1, INT_MAX, &code) ||
		    number(l, "device", 0, MAX_DEVICES - 1, &dev) ||
		    number(l, "after_calls", 0, ULONG_MAX, &after) ||
		    number(l, "from_ms", 0, UINT64_MAX / 2, &f->from_ms) ||
		    text(l, "text", f->text, sizeof(f->text), 1))
			return -1;
		if (code == 0)
			return refuse(l, "code 0 is success", NULL);
		if (dev != UINT64_MAX && dev >= s.device_count)
			return refuse(l, "no such device above", NULL);
		f->code = (nvmlReturn_t)code;
		f->device = dev == UINT64_MAX ? -1 : (int)dev;
		f->after_calls = (unsigned long)after;
		s.failure_count++;
	} else {
		return refuse(l, "unknown line", d);
	}
	/* After the fields of the directive were read, any word none of them used is refused. */
	for (int i = 0; i < l->count; i++) {
		if (!l->words[i].used)
			return refuse(l, "unknown key", l->words[i].key);
	}
	return 0;
}

/* Reading stops at the first refused line; blank lines and lines starting with '#' are skipped,
   trailing spaces, tabs and carriage returns are dropped, and the first word is the directive. */
static int read_script(const char *path)
{
	FILE *f = fopen(path, "r");
	struct line l = {.path = path};
	if (!f)
		return refuse(&l, "cannot be read", NULL);
	char buf[LINE_BYTES];
	int rc = 0;
	while (!rc && fgets(buf, sizeof(buf), f)) {
		l.number++;
		size_t n = strlen(buf);
		/* A chunk without a newline is a line longer than the buffer, unless it is the file's last
		   line. */
		if (n && buf[n - 1] == '\n')
			buf[--n] = 0;
		else if (!feof(f))
			rc = refuse(&l, "line too long", NULL);
		while (n && (buf[n - 1] == ' ' || buf[n - 1] == '\t' ||
			     buf[n - 1] == '\r'))
			buf[--n] = 0;
		char *p = buf + strspn(buf, " \t");
		if (rc || !*p || *p == '#')
			continue;
		char *d = p;
		p += strcspn(p, " \t");
		if (*p)
			*p++ = 0;
		rc = split(&l, p);
		if (!rc)
			rc = directive(&l, d);
	}
	if (!rc && ferror(f))
		rc = refuse(&l, "cannot be read", NULL);
	fclose(f);
	return rc;
}

void standin_reset(void)
{
	pthread_mutex_lock(&s.lock);
	s.have_script = s.usable = s.initialized = 0;
	s.start_ms = 0;
	memset(s.devices, 0, sizeof(s.devices));
	s.device_count = 0;
	s.count_override = -1;
	memset(s.steps, 0, sizeof(s.steps));
	memset(s.failures, 0, sizeof(s.failures));
	s.step_count = s.failure_count = 0;
	memset(s.calls, 0, sizeof(s.calls));
	pthread_mutex_unlock(&s.lock);
}

/* A script refused part way keeps what was read before the error, but usable stays 0, so
   standin_init answers NVML_ERROR_UNKNOWN and nothing else gets past the initialized check. */
void standin_setup(const char *path)
{
	standin_reset();
	s.have_script = path != NULL;
	s.usable = path && read_script(path) == 0;
}

/* ---- the operations -------------------------------------------------- */

/* Counts the call and gives the failure the script holds for it, if any. */
static nvmlReturn_t scripted(int op, int device)
{
	/* Every call that reaches here is counted, failing ones included, and counts start at zero:
	   with after_calls=2 the first two calls pass and the third and all later ones fail. The first
	   matching fail line in script order wins. */
	unsigned long all = s.calls[op]++;
	unsigned long mine = all;
	if (device >= 0)
		mine = s.devices[device].calls[op]++;
	/* Before the first successful init the elapsed time is 0, so an init failure with a nonzero
	   from_ms cannot hit before init has succeeded once. */
	uint64_t elapsed = s.initialized ? now_ms() - s.start_ms : 0;
	for (unsigned i = 0; i < s.failure_count; i++) {
		const struct failure *f = &s.failures[i];
		if (f->op != op || (f->device >= 0 && f->device != device))
			continue;
		if ((f->device >= 0 ? mine : all) < f->after_calls ||
		    elapsed < f->from_ms)
			continue;
		return f->code;
	}
	return NVML_SUCCESS;
}

static int device_index(nvmlDevice_t d)
{
	for (unsigned i = 0; i < s.device_count; i++) {
		if (d == &s.devices[i])
			return (int)i;
	}
	return -1;
}

/* Takes the lock and checks a call on a device: NVML_SUCCESS with the
 * device's index in *dev, or the result the call ends with. The caller
 * gives the lock back either way. */
static nvmlReturn_t device_call(int op, nvmlDevice_t device, const void *out,
				int *dev)
{
	pthread_mutex_lock(&s.lock);
	*dev = device_index(device);
	if (!s.initialized)
		return NVML_ERROR_UNINITIALIZED;
	if (*dev < 0 || !out)
		return NVML_ERROR_INVALID_ARGUMENT;
	return scripted(op, *dev);
}

nvmlReturn_t standin_init(void)
{
	pthread_mutex_lock(&s.lock);
	nvmlReturn_t rc;
	if (!s.have_script) {
		rc = NVML_ERROR_LIBRARY_NOT_FOUND;
	} else if (!s.usable) {
		rc = NVML_ERROR_UNKNOWN;
	} else {
		rc = scripted(OP_INIT, -1);
		/* A repeated successful init is counted but keeps the first start_ms, so the script's
		   times still run from the first init. */
		if (rc == NVML_SUCCESS && !s.initialized) {
			s.initialized = 1;
			s.start_ms = now_ms();
		}
	}
	pthread_mutex_unlock(&s.lock);
	return rc;
}

nvmlReturn_t standin_count(unsigned int *count)
{
	pthread_mutex_lock(&s.lock);
	nvmlReturn_t rc = NVML_ERROR_UNINITIALIZED;
	if (s.initialized) {
		rc = count ? scripted(OP_COUNT, -1)
			   : NVML_ERROR_INVALID_ARGUMENT;
	}
	/* With "count value=3" and one device line, three is reported, but a handle for index 1 or 2
	   fails with NVML_ERROR_INVALID_ARGUMENT. */
	if (rc == NVML_SUCCESS) {
		*count = s.count_override >= 0 ? (unsigned)s.count_override
					       : s.device_count;
	}
	pthread_mutex_unlock(&s.lock);
	return rc;
}

nvmlReturn_t standin_handle(unsigned int index, nvmlDevice_t *device)
{
	pthread_mutex_lock(&s.lock);
	nvmlReturn_t rc = NVML_ERROR_UNINITIALIZED;
	/* An index out of range still goes through scripted with device -1, so a handle fail line
	   without a device can fire before the range check, while a fail line with a device never
	   matches it. */
	int dev = index < s.device_count ? (int)index : -1;
	if (s.initialized) {
		rc = device ? scripted(OP_HANDLE, dev)
			    : NVML_ERROR_INVALID_ARGUMENT;
	}
	if (rc == NVML_SUCCESS && dev < 0)
		rc = NVML_ERROR_INVALID_ARGUMENT;
	if (rc == NVML_SUCCESS)
		*device = &s.devices[dev];
	pthread_mutex_unlock(&s.lock);
	return rc;
}

nvmlReturn_t standin_name(nvmlDevice_t device, char *name, unsigned int length)
{
	int dev;
	nvmlReturn_t rc = device_call(OP_NAME, device, name, &dev);
	if (rc == NVML_SUCCESS) {
		/* length must include the terminator: a name "gpu0" needs a length of at least 5, and a
		   length of 0 always gives NVML_ERROR_INSUFFICIENT_SIZE. */
		size_t n = strlen(s.devices[dev].name) + 1;
		if (n > length)
			rc = NVML_ERROR_INSUFFICIENT_SIZE;
		else
			memcpy(name, s.devices[dev].name, n);
	}
	pthread_mutex_unlock(&s.lock);
	return rc;
}

nvmlReturn_t standin_utilization(nvmlDevice_t device, nvmlUtilization_t *u)
{
	int dev;
	nvmlReturn_t rc = device_call(OP_UTILIZATION, device, u, &dev);
	if (rc == NVML_SUCCESS) {
		/* The step of this device that began last, the later line
		 * of two that begin together. */
		uint64_t elapsed = now_ms() - s.start_ms;
		/* With steps at from_ms 0 with gpu 10 and from_ms 5000 with gpu 90, a call 3000 ms after
		   init sees 10 and one at 6000 sees 90; before this device's first step both values are 0. */
		const struct step *pick = NULL;
		for (unsigned i = 0; i < s.step_count; i++) {
			const struct step *st = &s.steps[i];
			if (st->device == (unsigned)dev &&
			    st->from_ms <= elapsed &&
			    (!pick || st->from_ms >= pick->from_ms))
				pick = st;
		}
		u->gpu = pick ? pick->util.gpu : 0;
		u->memory = pick ? pick->util.memory : 0;
	}
	pthread_mutex_unlock(&s.lock);
	return rc;
}

nvmlReturn_t standin_memory(nvmlDevice_t device, nvmlMemory_t *m)
{
	int dev;
	nvmlReturn_t rc = device_call(OP_MEMORY, device, m, &dev);
	if (rc == NVML_SUCCESS)
		*m = s.devices[dev].memory;
	pthread_mutex_unlock(&s.lock);
	return rc;
}

/* Runs without the lock; a script can give an existing code such as 2 its own text, and the first
   fail line with that code supplies it. */
const char *standin_error_string(nvmlReturn_t result)
{
	/* The script's own texts first: a test names the error it expects. */
	for (unsigned i = 0; i < s.failure_count; i++) {
		if (s.failures[i].code == result)
			return s.failures[i].text;
	}
	switch (result) {
	case NVML_SUCCESS:
		return "Success";
	case NVML_ERROR_UNINITIALIZED:
		return "Uninitialized";
	case NVML_ERROR_INVALID_ARGUMENT:
		return "Invalid Argument";
	case NVML_ERROR_INSUFFICIENT_SIZE:
		return "Insufficient Size";
	case NVML_ERROR_LIBRARY_NOT_FOUND:
		return "NVML Shared Library Not Found";
	/* Any code the script does not name and the table does not list reads as "Unknown Error". */
	default:
		return "Unknown Error";
	}
}
