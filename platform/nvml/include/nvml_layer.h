/*
 * Our layer in place of the GPU management library the GPU probe asks for
 * device utilisation: the seven operations the probe calls, under the
 * library's names.
 *
 * On first use the layer picks its back end once for the process:
 * - the stand-in with a script, when $PAVOK_NVML_SCRIPT names one;
 * - otherwise the system's library, loaded at run time ($PAVOK_NVML_LIBRARY,
 *   default "libnvidia-ml.so.1"), when it loads and has all seven entries;
 * - otherwise the stand-in without a script, whose device count fails.
 * README.md describes the script.
 *
 * Types and return values have the widths and meanings the system's library
 * gives them, so that its results pass through unchanged.
 */
#ifndef NVML_LAYER_H
#define NVML_LAYER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int nvmlReturn_t;

#define NVML_SUCCESS 0
#define NVML_ERROR_UNINITIALIZED 1
#define NVML_ERROR_INVALID_ARGUMENT 2
#define NVML_ERROR_INSUFFICIENT_SIZE 7
#define NVML_ERROR_LIBRARY_NOT_FOUND 12
#define NVML_ERROR_UNKNOWN 999

typedef struct nvml_layer_device *nvmlDevice_t;

/* Percent of the last sample period the device was busy. */
typedef struct nvmlUtilization_t {
	unsigned int gpu;
	unsigned int memory;
} nvmlUtilization_t;

/* Bytes of device memory. */
typedef struct nvmlMemory_t {
	unsigned long long total;
	unsigned long long free;
	unsigned long long used;
} nvmlMemory_t;

nvmlReturn_t nvmlInit_v2(void);
nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *count);
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index,
					   nvmlDevice_t *device);
nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name,
			       unsigned int length);
nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device,
					   nvmlUtilization_t *utilization);
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory);
const char *nvmlErrorString(nvmlReturn_t result);

/* Which back end this process uses: "script", "library" or "none". */
const char *nvml_layer_backend(void);

#ifdef __cplusplus
}
#endif

#endif
