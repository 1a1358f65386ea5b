// The inference engine's core library kmn_core as the effects SDK calls it:
// engine contexts, run modes, init parameters and the log function. This
// library is our deterministic stand-in (README.md): it runs no model.
//
// Error rule: every function returns 0 on success and a non-zero code
// otherwise: 1 for a failure the engine reports (a missing model, a call
// that kmn.ini makes fail), 3 for arguments it refuses (null out pointers,
// unknown handles or contexts, pictures of no size or over 16384 a side).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KMN_BUILDING)
#define KMN_API __attribute__((visibility("default")))
#else
#define KMN_API
#endif

// Run modes, the engine's numbers.
enum {
    KMNRUNNINGMODE_INT8_DEFAULT = -2,
    KMNRUNNINGMODE_DEFAULT = -1,
    KMNRUNNINGMODE_C = 0,
    KMNRUNNINGMODE_NEON = 1,
    KMNRUNNINGMODE_AVX = 2,
    KMNRUNNINGMODE_METAL_FP32 = 3,
    KMNRUNNINGMODE_METAL_FP16 = 4,
    KMNRUNNINGMODE_OPENCL_FP32 = 5,
    KMNRUNNINGMODE_OPENCL_FP16 = 6,
    KMNRUNNINGMODE_OPENGL = 7,
    KMNRUNNINGMODE_CUDA_FP32 = 8,
    KMNRUNNINGMODE_CUDA_FP16 = 9,
    KMNRUNNINGMODE_TRT = 10,
    KMNRUNNINGMODE_OPENVINO = 11,
    KMNRUNNINGMODE_D3D_FP32 = 12,
    KMNRUNNINGMODE_D3D_FP16 = 13,
};

// The kind of device an init parameter was made for.
enum {
    KMN_INIT_PARAM_NONE = 0,  // a zeroed record
    KMN_INIT_PARAM_CPU = 1,
    KMN_INIT_PARAM_OPENCL = 2,
    KMN_INIT_PARAM_OPENGL = 3,
    KMN_INIT_PARAM_D3D = 4,
};

typedef struct KMNInitParam {
    int32_t kind;  // KMN_INIT_PARAM_*
    int32_t device;
    void* native[2];  // device and context of the D3D form, as given
} KMNInitParam;

typedef struct KMNContextRecord* KMNContext;

// Level 3 is an error of the engine's own.
typedef void (*KMNLogFuncSimple)(int level, const char* text);

KMN_API int KMNSetLogFuncSimple(KMNLogFuncSimple func);
// Writes 1 into *supported when a model can run in `mode`, else 0.
KMN_API int KMNIsSupportModelRunningMode(int mode, int* supported);
KMN_API int KMNGetInitParam4CPU(int device, KMNInitParam* param);
KMN_API int KMNGetInitParam4OpenCL(int device, KMNInitParam* param);
KMN_API int KMNGetInitParam4OpenGL(int device, KMNInitParam* param);
KMN_API int KMNGetInitParam4D3D(int device, void* d3dDevice, void* d3dContext, KMNInitParam* param);
KMN_API int KMNInitialize(const KMNInitParam* param, KMNContext* context);
KMN_API int KMNSetParallelTaskCount(KMNContext context, int count);
KMN_API int KMNUninitialize(KMNContext context);

#ifdef __cplusplus
}
#endif
