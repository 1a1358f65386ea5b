/* A library with the management library's entries and fixed answers, in
 * place of the system's one: the layer must hand every call to it. Built
 * twice: whole, and without nvmlDeviceGetMemoryInfo (FAKE_PARTIAL). */
#include "nvml_layer.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

EXPORT nvmlReturn_t nvmlInit_v2(void) {
    return NVML_SUCCESS;
}

EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* count) {
    *count = 3;
    return NVML_SUCCESS;
}

EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    if (index >= 3)
        return 77;
    *device = (nvmlDevice_t)(uintptr_t)(0x1000 + index);
    return NVML_SUCCESS;
}

EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    snprintf(name, length, "fake gpu %u", (unsigned)((uintptr_t)device - 0x1000));
    return NVML_SUCCESS;
}

EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* u) {
    u->gpu = 40 + (unsigned)((uintptr_t)device - 0x1000);
    u->memory = 4;
    return NVML_SUCCESS;
}

#ifndef FAKE_PARTIAL
EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* m) {
    (void)device;
    m->total = 1ull << 33;
    m->free = 3;
    m->used = (1ull << 33) - 3;
    return NVML_SUCCESS;
}
#endif

EXPORT const char* nvmlErrorString(nvmlReturn_t result) {
    static char text[32];
    snprintf(text, sizeof(text), "fake error %d", result);
    return text;
}
