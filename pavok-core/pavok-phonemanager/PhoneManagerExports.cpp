// The library's exports: plain C functions over the two managers.
#include "pavok-phonemanager.h"

#include "ConnectManagerUSB.h"
#include "PhoneHelper.h"
#include "USBManagerIOS.h"

extern "C" {

// Every export goes through the process-wide instance from getInstance, so repeated calls share
// one manager's state.
bool initAndroidUSB(void) {
    return ConnectManagerUSB::getInstance()->initAndroidUSB();
}

// The empty serial means the preparation is not tied to one adb serial.
void asyncCheckAndroidUSBMirrorReady(void) {
    ConnectManagerUSB::getInstance()->startPrepareThread(QString());
}

void setShouldAutoPrepareAndroidUSBMirror(bool on) {
    ConnectManagerUSB::getInstance()->setAutoPrepare(on);
}

ConnectManagerUSB* getAndroidInstance(void) {
    return ConnectManagerUSB::getInstance();
}

USBMangerIOS* getIOSInstance(void) {
    return USBMangerIOS::getInstance();
}

void startPrepareIOSUSBMirror(int local_port, int phone_port) {
    USBMangerIOS::getInstance()->startPrepareIOSUSBMirror(local_port, phone_port);
}

void stopPrepareIOSUSBMirror(void) {
    USBMangerIOS::getInstance()->stopPrepareIOSUSBMirror();
}

bool isAnyIOSUSBMirrorReady(void) {
    return USBMangerIOS::getInstance()->isPhoneReady();
}

void setIOSPhonePort(int port) {
    USBMangerIOS::getInstance()->setIOSPhonePort(port);
}

// Android is closed first, then iOS. Stopping iOS only clears its run flags: its current
// forwarding run ends within a poll slice, and its thread may idle a few seconds more before it
// ends.
void closeUSBManager(void) {
    ConnectManagerUSB::getInstance()->closeAndroidUSB();
    USBMangerIOS::getInstance()->stopPrepareIOSUSBMirror();
    // adb commands still running end too: nothing the manager started
    // outlives the close.
    endAllShellPrograms();
}

}  // extern "C"
