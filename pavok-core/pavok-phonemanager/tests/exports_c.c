/* The exports called from C, through the library's own header. */
#include "pavok-phonemanager.h"

#include <stddef.h>

/* Calls every export once from C and returns how many checks failed. The checks are:
   initialisation reports true, both instances exist, and no iOS mirror is ready. */
int call_exports_from_c(void) {
    int failures = 0;
    if (!initAndroidUSB())
        failures++;
    setShouldAutoPrepareAndroidUSBMirror(true);
    asyncCheckAndroidUSBMirrorReady();
    if (getAndroidInstance() == NULL || getIOSInstance() == NULL)
        failures++;
    if (isAnyIOSUSBMirrorReady())
        failures++;
    setIOSPhonePort(62078);
    startPrepareIOSUSBMirror(1937, 62078);
    stopPrepareIOSUSBMirror();
    closeUSBManager();
    return failures;
}

void* android_instance_from_c(void) {
    return getAndroidInstance();
}

void* ios_instance_from_c(void) {
    return getIOSInstance();
}
