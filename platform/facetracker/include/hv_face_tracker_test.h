// What tests may ask the tracker stand-in beyond the tracker's own
// functions.
#pragma once

#include "hv_face_tracker.h"

#ifdef __cplusplus
extern "C" {
#endif

// How often the function of this name (one of the seven, e.g.
// "hv_face_tracker_track") was called in this process; -1 for another name.
HV_FACE_TRACKER_API int hv_face_tracker_call_count(const char* function_name);

#ifdef __cplusplus
}
#endif
