// What the stand-in's next connects do, for tests.
#pragma once

#include "wquic.h"

struct WquicScript {
    // Reported through OnConnect and OnConnectionClose (0: none).
    int connection_error;
    // Reported through OnRequestFinish (0: none).
    int stream_error;
    const char* detail;
    // How long (ms) the library takes to report.
    int delay_ms;
    // Never report: the connect stays pending until cancelled.
    bool silent;
};

// The default: connection error 2 ("no QUIC service"), no stream error,
// reported after 10 ms.
WQUIC_API void wquic_script_reset();
WQUIC_API void wquic_script_set(const WquicScript& script);
// How many requests connected so far (the stand-in's own count).
WQUIC_API int wquic_script_connects();
