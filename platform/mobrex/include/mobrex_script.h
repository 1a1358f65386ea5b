/* Scripting interface of our Android helper stand-in, for tests: says what
 * the library's next calls return and raises device and connection events
 * on the library's callback thread. Not part of the outside library's own
 * interface. */
#ifndef MOBREX_SCRIPT_H
#define MOBREX_SCRIPT_H

#if defined(MOBREX_BUILDING)
#define MOBREX_SCRIPT_API __attribute__((visibility("default")))
#else
#define MOBREX_SCRIPT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Scripted mode with the defaults: every call succeeds, the extended device
 * manager is present, the initialisation result 0 follows Start, a connect
 * request is answered with status 0, no adb names are known; counters are
 * cleared. Without a reset the library runs in adb mode (poll 1,000 ms). */
MOBREX_SCRIPT_API void mobrex_script_reset(void);

/* adb mode: after Start, "adb devices -l" (found on PATH) is polled every
 * `interval_ms`; devices in state "device" arrive as "ADB\<serial>" and leave
 * when no longer listed. */
MOBREX_SCRIPT_API void mobrex_script_use_adb(int interval_ms);

/* Results of CreateMobrex: the first call, then every later one. */
MOBREX_SCRIPT_API void mobrex_script_set_create_results(int first, int later);
MOBREX_SCRIPT_API void mobrex_script_set_repair_result(int result);
MOBREX_SCRIPT_API void mobrex_script_set_start_result(int result);
MOBREX_SCRIPT_API void mobrex_script_set_register_result(int result);
MOBREX_SCRIPT_API void mobrex_script_set_extended_device_manager(int present);
/* Whether Start is followed by OnInitializeResult(value). */
MOBREX_SCRIPT_API void mobrex_script_set_initialize_result(int deliver, int value);
/* Whether a connect request is answered, and with which status. */
MOBREX_SCRIPT_API void mobrex_script_set_connect_result(int deliver, int status);
/* While held, CreateMobrex waits (until released or the start-up record's
 * cancel flag is set). */
MOBREX_SCRIPT_API void mobrex_script_hold_create(int hold);
/* The adb serial the connection manager gives for a device instance id. */
MOBREX_SCRIPT_API void mobrex_script_set_adb_name(const char* instance_id, const char* serial);

/* Events on the callback thread; each returns once the client's observer
 * has returned: 0, or -1 when no observer is registered. */
MOBREX_SCRIPT_API int mobrex_script_device_event(int event, const char* instance_id);
MOBREX_SCRIPT_API int mobrex_script_server_event(int value);
MOBREX_SCRIPT_API int mobrex_script_connect_result(int status, const char* device_id);

/* Calls counted since the last reset: "version", "create", "repair",
 * "start", "stop", "register", "register_ex", "device_manager_stop",
 * "connect", "adb_name"; "live" is the number of library objects alive. */
MOBREX_SCRIPT_API int mobrex_script_count(const char* what);
/* The options of the last connect request; 0, or -1 when none was made. */
MOBREX_SCRIPT_API int mobrex_script_last_connect(char* device_id, int capacity,
                                                 int* use_connect_ui);

#ifdef __cplusplus
}
#endif

#endif
