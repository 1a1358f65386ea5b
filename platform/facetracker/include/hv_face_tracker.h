// The face tracker libHVFaceTracker as the effects SDK calls it: seven plain
// C functions over a handle, an image descriptor and an array of face
// records. This library is our deterministic stand-in (README.md): it finds
// no faces in pictures, it reports the faces a script names.
//
// Error rule: functions that return int give 0 on success and a non-zero
// code otherwise; a failed hv_face_tracker_track leaves a null array and
// the count it states (0 unless a script says otherwise).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(HV_FACE_TRACKER_BUILDING)
#define HV_FACE_TRACKER_API __attribute__((visibility("default")))
#else
#define HV_FACE_TRACKER_API
#endif

// The points of one face and how sure the tracker is of each.
enum {
    HV_FACE_POINT_COUNT = 90,
};

// One tracked face, records laid out one after the other (1,168 bytes each,
// little-endian). Fields the SDK does not read keep their places as byte
// blocks.
typedef struct hv_face_record {
    float points[2 * HV_FACE_POINT_COUNT];  // x0, y0, x1, y1, ... in pixels
    uint8_t reserved0[32];
    float scores[HV_FACE_POINT_COUNT];  // per point, 0..1
    uint8_t reserved1[16];
    float reserved2;
    int32_t rect[4];  // x, y, width, height in whole pixels
    uint8_t reserved3[4];
    int32_t face_id;  // the same person keeps it across calls
    float angles[3];  // pitch, yaw, roll in degrees, as the tracker sees them
} hv_face_record;

#ifdef __cplusplus
static_assert(sizeof(hv_face_record) == 1168, "tracker face record is 1,168 bytes");
static_assert(offsetof(hv_face_record, scores) == 752, "scores at 752");
static_assert(offsetof(hv_face_record, rect) == 1132, "rectangle at 1132");
static_assert(offsetof(hv_face_record, face_id) == 1152, "identifier at 1152");
static_assert(offsetof(hv_face_record, angles) == 1156, "angles at 1156");
#else
_Static_assert(sizeof(hv_face_record) == 1168, "tracker face record is 1,168 bytes");
_Static_assert(offsetof(hv_face_record, rect) == 1132, "rectangle at 1132");
_Static_assert(offsetof(hv_face_record, face_id) == 1152, "identifier at 1152");
#endif

// The picture of one call, handed over by value: 24-bit pixels, rows packed
// (width x 3 bytes), in the order blue, green, red.
typedef struct hv_image {
    const uint8_t* pixels;
    int32_t width;
    int32_t height;
    int32_t format;  // HV_IMAGE_BGR24, the only one there is
} hv_image;

enum {
    HV_IMAGE_BGR24 = 0,
};

typedef struct hv_face_tracker* hv_face_tracker_handle;
typedef void (*hv_face_tracker_log_callback)(const char* text);

// Codes of the stand-in's own failures (a script's "error" step returns the
// code it names).
enum {
    HV_FACE_TRACKER_ERR_CONFIG = 1,     // init: the folder, config or script is unusable
    HV_FACE_TRACKER_ERR_NOT_READY = 2,  // no successful init, or after deinit
    HV_FACE_TRACKER_ERR_ARGUMENT = 3,   // null pointer, unknown handle, bad picture
};

// Log lines of later calls go to `callback` (null: nowhere).
HV_FACE_TRACKER_API void hv_face_tracker_register_callback(hv_face_tracker_log_callback callback);
// Reads `config_name` in the folder named by PAVOK_FACETRACKER_DIR when set and
// not empty, else in `model_dir`.
HV_FACE_TRACKER_API int hv_face_tracker_init(const char* model_dir, const char* config_name);
HV_FACE_TRACKER_API int hv_face_tracker_create_handle(hv_face_tracker_handle* handle);
// On success *faces holds *count records (null for 0) until
// hv_face_tracker_release_tracked_faces.
HV_FACE_TRACKER_API int hv_face_tracker_track(hv_face_tracker_handle handle, hv_image image,
                                              hv_face_record** faces, int* count);
HV_FACE_TRACKER_API void hv_face_tracker_release_tracked_faces(hv_face_record* faces);
HV_FACE_TRACKER_API void hv_face_tracker_destroy_handle(hv_face_tracker_handle handle);
HV_FACE_TRACKER_API void hv_face_tracker_deinit(void);

#ifdef __cplusplus
}
#endif
