// The inference engine's library kmn as the effects SDK calls it: human
// segmentation and hand-gesture recognisers over a kmn_core context. This
// library is our deterministic stand-in (README.md): masks and hands come
// from kmn.ini, not from a model. Error rule: as kmn_core.h.
//
// Pictures are in the engine's layout 6: NV12, the Y plane (width x height
// bytes, rows packed) followed by the interleaved U and V plane.
#pragma once

#include <stdint.h>

#include "kmn_core.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KMN_PIXEL_FORMAT_NV12 = 6,
    KMN_LABEL_BYTES = 64,  // label buffer of KMNGestureRecognizorGetGestureLabelInfo
};

typedef struct KMNHumanSegmentRecord* KMNHumanSegmentHandle;
typedef struct KMNGestureRecognizorRecord* KMNGestureRecognizorHandle;

// 0 when human segmentation can run in `mode`, 1 otherwise.
KMN_API int KMNHumanSegmentConfirmIsSupport(int mode);
KMN_API int KMNHumanSegmentCreate(KMNContext context, const char* modelPath, int mode,
                                  KMNHumanSegmentHandle* handle);
// Writes width x height floats, rows top first, into `mask`.
KMN_API int KMNHumanSegmentProcess(KMNHumanSegmentHandle handle, const uint8_t* pixels, int width,
                                   int height, int format, int orientation, float* mask);
KMN_API int KMNHumanSegmentDestroy(KMNHumanSegmentHandle handle);

KMN_API int KMNGestureRecognizorCreate(KMNContext context, const char* modelPath, int kind,
                                       int mode, KMNGestureRecognizorHandle* handle);
KMN_API int KMNGestureRecognizoSetScoreThreshold(KMNGestureRecognizorHandle handle,
                                                 float threshold);
KMN_API int KMNGestureRecognizorProcess(KMNGestureRecognizorHandle handle, const uint8_t* pixels,
                                        int width, int height, int format, int argument);
// The hand of the last process call in pixels: (y, x, width, height);
// width and height 0 when there is none.
KMN_API int KMNGestureRecognizorGetRect(KMNGestureRecognizorHandle handle, int32_t rect[4]);
// The label (zero-terminated, at most 63 bytes) into a buffer of
// KMN_LABEL_BYTES, and its score.
KMN_API int KMNGestureRecognizorGetGestureLabelInfo(KMNGestureRecognizorHandle handle, char* label,
                                                    double* score);
KMN_API int KMNGestureRecognizorDestroy(KMNGestureRecognizorHandle handle);

#ifdef __cplusplus
}
#endif
