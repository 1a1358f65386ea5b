// What tests see of the inference stand-in beyond the engine's interface
// (exported by kmn_core): its call log, and a way to set what kmn.ini sets
// without a file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kmn_core.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KMN_CALL_LOG_LIMIT = 100000,  // older entries are dropped beyond it
};

typedef struct kmn_call {
    char function[48];    // e.g. "KMNHumanSegmentProcess"
    char arguments[256];  // the arguments as README.md spells them
    int result;
    uint64_t thread;       // pthread_self() of the caller
    char thread_name[16];  // its name, as pthread_getname_np gives it
} kmn_call;

// Replaces the configuration with `text` in kmn.ini's form and holds it:
// until kmn_script_reset, no kmn.ini is read. 0, or 1 (and the reason
// logged) when the text does not parse, which leaves the configuration.
KMN_API int kmn_script_set(const char* text);
// Back to the defaults, with kmn.ini read again at the next occasion.
KMN_API void kmn_script_reset(void);

// Calls logged since the last clear, oldest first.
KMN_API size_t kmn_script_call_count(void);
// Copies entry `index`; 1 when there is none.
KMN_API int kmn_script_call(size_t index, kmn_call* out);
KMN_API void kmn_script_clear_calls(void);

#ifdef __cplusplus
}
#endif
