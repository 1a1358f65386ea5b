/* The layer's entries: the back end is picked once per process (the
 * script, the system's library, or nothing), then every call goes to it. */
#include "nvml_layer.h"
#include "nvml_standin.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#define DEFAULT_LIBRARY "libnvidia-ml.so.1"

/* Holds the seven entries resolved from the system's library; lib.init being non-null is how the
   rest of the file tells that the library is in use, since lib is written only once all seven
   resolved. */
struct library {
	nvmlReturn_t (*init)(void);
	nvmlReturn_t (*count)(unsigned int *);
	nvmlReturn_t (*handle)(unsigned int, nvmlDevice_t *);
	nvmlReturn_t (*name)(nvmlDevice_t, char *, unsigned int);
	nvmlReturn_t (*utilization)(nvmlDevice_t, nvmlUtilization_t *);
	nvmlReturn_t (*memory)(nvmlDevice_t, nvmlMemory_t *);
	const char *(*error_string)(nvmlReturn_t);
};

/* pthread_once makes pick run a single time even when the first calls come from several threads at
   once, and every reader of backend or lib waits for it to finish. */
static pthread_once_t picked = PTHREAD_ONCE_INIT;
static const char *backend = "none";
static struct library lib;

/* All seven entries, or the library is not used. */
static int load_library(const char *path)
{
	/* RTLD_NOW resolves the library's undefined symbols before dlopen returns, so a library that
	   cannot be completed fails here rather than at a later call. */
	void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	if (!h)
		return 0;
	/* Filled on the stack and copied to lib only when complete, so a partly resolved library never
	   leaves some entries set. */
	struct library l;
	*(void **)&l.init = dlsym(h, "nvmlInit_v2");
	*(void **)&l.count = dlsym(h, "nvmlDeviceGetCount_v2");
	*(void **)&l.handle = dlsym(h, "nvmlDeviceGetHandleByIndex_v2");
	*(void **)&l.name = dlsym(h, "nvmlDeviceGetName");
	*(void **)&l.utilization = dlsym(h, "nvmlDeviceGetUtilizationRates");
	*(void **)&l.memory = dlsym(h, "nvmlDeviceGetMemoryInfo");
	*(void **)&l.error_string = dlsym(h, "nvmlErrorString");
	if (!l.init || !l.count || !l.handle || !l.name || !l.utilization ||
	    !l.memory || !l.error_string) {
		dlclose(h);
		return 0;
	}
	/* The library stays loaded for the life of the process. */
	lib = l;
	return 1;
}

static void pick(void)
{
	const char *script = getenv("PAVOK_NVML_SCRIPT");
	if (script && *script) {
		backend = "script";
		standin_setup(script);
		return;
	}
	const char *path = getenv("PAVOK_NVML_LIBRARY");
	if (load_library(path && *path ? path : DEFAULT_LIBRARY)) {
		backend = "library";
		return;
	}
	/* Neither back end: backend stays "none" and standin_init returns
	   NVML_ERROR_LIBRARY_NOT_FOUND, so every later call reports uninitialized. */
	standin_setup(NULL);
}

static int use_library(void)
{
	pthread_once(&picked, pick);
	/* lib.init is set only by a successful load_library, so this is the test for the "library"
	   back end. */
	return lib.init != NULL;
}

const char *nvml_layer_backend(void)
{
	pthread_once(&picked, pick);
	return backend;
}

nvmlReturn_t nvmlInit_v2(void)
{
	/* Each entry goes through use_library, so whichever operation the probe calls first triggers
	   the choice. */
	return use_library() ? lib.init() : standin_init();
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count)
{
	return use_library() ? lib.count(count) : standin_count(count);
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index,
					   nvmlDevice_t *device)
{
	return use_library() ? lib.handle(index, device)
			     : standin_handle(index, device);
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name,
			       unsigned int length)
{
	return use_library() ? lib.name(device, name, length)
			     : standin_name(device, name, length);
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device,
					   nvmlUtilization_t *utilization)
{
	return use_library() ? lib.utilization(device, utilization)
			     : standin_utilization(device, utilization);
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory)
{
	return use_library() ? lib.memory(device, memory)
			     : standin_memory(device, memory);
}

const char *nvmlErrorString(nvmlReturn_t result)
{
	return use_library() ? lib.error_string(result)
			     : standin_error_string(result);
}
