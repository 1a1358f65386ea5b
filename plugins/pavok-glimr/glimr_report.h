// What the face-effects filter hands a host through the core's report hook
// (obs_set_report_func), for hosts that read the events' data:
//
//   "glimr_result"          data a text: "" once per filter when it first
//                           reaches the SDK (kind 0, value 0, value2 2), or
//                           the SDK's fatal message (kind 1, value its code)
//   "glimr_source_ai_face"  data a glimr_ai_face_report, each processed
//                           frame before its read-back (kind 1)
//   "glimr_source_delay"    no data; value the milliseconds from the frame's
//                           wall-clock stamp to its return (kind 1)
//   "glimr"                 data a std::map<std::string, MethodCall> (the
//                           SDK's profile); kind the chain options, value,
//                           value2 the frame size, value3 frames a second
//
// Data is valid only while the report runs. Plain C: hosts in either
// language read it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct glimr_ai_face_report {
    // The SDK's grimg::HumanSegmentResult with effect flag 4 or 8, else null.
    const void* segmentation;
    int32_t reserved;
    // The SDK's grimg::HandGestureResult with effect flag 16, else null.
    const void* gesture;
    // With effect flag 16: the frame's first plane and its size; else null
    // and 0.
    const uint8_t* pixels;
    int32_t width;
    int32_t height;
};

#ifdef __cplusplus
}
#endif
