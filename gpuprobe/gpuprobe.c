/*
 * gpuprobe: publishes how busy the graphics processor is, as decimal
 * digits in UTF-16LE at the start of the named mapping
 * "MyFileMappingObject", which the front end reads. It polls every device
 * back to back until the front end ends it.
 *
 * Exit codes: 1 the mapping cannot be created; 0 it cannot be mapped; -1
 * (255) the GPU library reports a failure or no device.
 */
#include "nvml_layer.h"
#include "winobj_mapping.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define MAPPING_NAME "MyFileMappingObject"
#define MAPPING_SIZE 4096
/* Holds the digits of any unsigned 32-bit figure. */
#define DIGITS_MAX 10

/* Kept for the life of the process (and reachable at exit). */
static winobj_mapping *mapping;
static uint8_t *view;

/* The figure as decimal digits, two bytes each, then a 16-bit zero: the
 * zero ends a shorter figure before the digits of a longer earlier one. A
 * figure of up to three digits (every percentage) goes in one aligned
 * 8-byte store, so a reader never sees half of it. */
static void publish(unsigned int figure)
{
	char text[DIGITS_MAX + 1];
	int n = snprintf(text, sizeof(text), "%u", figure);
	uint8_t wide[2 * DIGITS_MAX + 2] = {0};
	for (int i = 0; i < n; i++)
		wide[2 * i] = (uint8_t)text[i];
	if (n <= 3) {
		uint64_t word;
		memcpy(&word, wide, sizeof(word));
		__atomic_store_n((uint64_t *)view, word, __ATOMIC_RELEASE);
	} else {
		memcpy(view, wide, (size_t)(2 * n + 2));
	}
}

/* Stops at the first failure, with the result the program ends with. */
static int sample_device(unsigned int index)
{
	nvmlDevice_t device;
	char name[64];
	nvmlUtilization_t utilization;
	nvmlMemory_t memory;

	if (nvmlDeviceGetHandleByIndex_v2(index, &device) != NVML_SUCCESS ||
	    nvmlDeviceGetName(device, name, sizeof(name)) != NVML_SUCCESS)
		return -1;
	nvmlReturn_t rc = nvmlDeviceGetUtilizationRates(device, &utilization);
	if (rc != NVML_SUCCESS) {
		printf("Failed to get utilization rates: %s",
		       nvmlErrorString(rc));
		return -1;
	}
	rc = nvmlDeviceGetMemoryInfo(device, &memory);
	if (rc != NVML_SUCCESS) {
		printf("Failed to get memory info: %s", nvmlErrorString(rc));
		return -1;
	}
	publish(utilization.gpu);
	return 0;
}

int main(void)
{
	if (winobj_mapping_create(MAPPING_NAME, MAPPING_SIZE, &mapping) != 0)
		return 1;
	view = winobj_mapping_map(mapping);
	if (!view) {
		winobj_mapping_close(mapping);
		return 0;
	}

	nvmlInit_v2();
	unsigned int count = 0;
	/* With no device there is nothing to publish, ever. */
	if (nvmlDeviceGetCount_v2(&count) != NVML_SUCCESS || count == 0)
		return -1;
	for (;;) {
		for (unsigned int i = 0; i < count; i++) {
			if (sample_device(i) != 0)
				return -1;
		}
	}
}
