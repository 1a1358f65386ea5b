/* The scripted stand-in behind the layer (README.md, "The script"). */
#ifndef NVML_STANDIN_H
#define NVML_STANDIN_H

#include "nvml_layer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the script at `path` (NULL: no script; then the stand-in reports
 * that no library is present). A script that cannot be used is reported on
 * standard error with its line; init then fails. */
void standin_setup(const char *path);
/* Forgets the script, the calls and the initialisation (tests read one
 * script after another in one process). */
void standin_reset(void);

nvmlReturn_t standin_init(void);
nvmlReturn_t standin_count(unsigned int *count);
nvmlReturn_t standin_handle(unsigned int index, nvmlDevice_t *device);
nvmlReturn_t standin_name(nvmlDevice_t device, char *name, unsigned int length);
nvmlReturn_t standin_utilization(nvmlDevice_t device, nvmlUtilization_t *u);
nvmlReturn_t standin_memory(nvmlDevice_t device, nvmlMemory_t *m);
const char *standin_error_string(nvmlReturn_t result);

#ifdef __cplusplus
}
#endif

#endif
