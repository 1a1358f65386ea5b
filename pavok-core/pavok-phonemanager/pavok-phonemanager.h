/* Exports of the phone connection manager, callable from C and C++.
 *
 * Results come back as Qt signals of the two manager objects (both QObjects,
 * meta-object class names "ConnectManagerUSB" and "USBMangerIOS"):
 *   AndroidAdbSignalStateCallback(int state)
 *       0 port reversal in place, 1 no device or none reversed,
 *       2 adb without port reversal;
 *   ConnectManageSignalStateCallback(int type, int info1, int info2,
 *                                    QString moreInfo)
 *       type 1 local port changed (new, old), type 2 phone availability
 *       (1 or 0, 0).
 * They are emitted on the library's own threads. C++ hosts include
 * ConnectManagerUSB.h and USBManagerIOS.h to connect to them. */
#ifndef PAVOK_PHONEMANAGER_H
#define PAVOK_PHONEMANAGER_H

#define PAVOK_PHONEMANAGER_API __attribute__((visibility("default")))

#ifdef __cplusplus
class ConnectManagerUSB;
class USBMangerIOS;
extern "C" {
#else
#include <stdbool.h>
typedef struct ConnectManagerUSB ConnectManagerUSB;
typedef struct USBMangerIOS USBMangerIOS;
#endif

/* Starts the Android helper library once (on a thread of its own); true. */
PAVOK_PHONEMANAGER_API bool initAndroidUSB(void);
/* Prepares the port reversal on a thread of its own; the result arrives as
 * AndroidAdbSignalStateCallback. */
PAVOK_PHONEMANAGER_API void asyncCheckAndroidUSBMirrorReady(void);
/* Whether a newly arrived Android device is connected through the helper
 * library (default true). */
PAVOK_PHONEMANAGER_API void setShouldAutoPrepareAndroidUSBMirror(bool on);
PAVOK_PHONEMANAGER_API ConnectManagerUSB* getAndroidInstance(void);
PAVOK_PHONEMANAGER_API USBMangerIOS* getIOSInstance(void);
/* Keeps the forwarding program running from local_port to the phone's
 * phone_port until stopped. */
PAVOK_PHONEMANAGER_API void startPrepareIOSUSBMirror(int local_port, int phone_port);
PAVOK_PHONEMANAGER_API void stopPrepareIOSUSBMirror(void);
PAVOK_PHONEMANAGER_API bool isAnyIOSUSBMirrorReady(void);
PAVOK_PHONEMANAGER_API void setIOSPhonePort(int port);
/* Closes the Android side and stops the iOS side; every program the manager
 * started is ended. */
PAVOK_PHONEMANAGER_API void closeUSBManager(void);

#ifdef __cplusplus
}
#endif

#endif
