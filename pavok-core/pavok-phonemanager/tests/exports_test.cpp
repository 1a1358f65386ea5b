// The exports: callable from C, the same instances from any thread, only
// the interface visible, and the signals a host connects to by name.
#include <gtest/gtest.h>
#include <mobrex_script.h>
#include <stdlib.h>

#include <QMetaMethod>
#include <QProcess>
#include <QSignalSpy>

#include <string>
#include <thread>
#include <vector>

#include "ConnectManagerUSB.h"
#include "USBManagerIOS.h"
#include "pavok-phonemanager.h"
#include "signal_relay.h"
#include "test_support.h"

extern "C" {
// These are defined in exports_c.c with C linkage.
int call_exports_from_c(void);
void* android_instance_from_c(void);
void* ios_instance_from_c(void);
}

namespace {

using namespace std::chrono_literals;

// Each name must show up in nm's output as a defined text symbol of the shared library.
const char* const kExports[] = {"initAndroidUSB",
                                "asyncCheckAndroidUSBMirrorReady",
                                "setShouldAutoPrepareAndroidUSBMirror",
                                "getAndroidInstance",
                                "getIOSInstance",
                                "startPrepareIOSUSBMirror",
                                "stopPrepareIOSUSBMirror",
                                "isAnyIOSUSBMirrorReady",
                                "setIOSPhonePort",
                                "closeUSBManager"};

// No answers are written into FAKE_ADB_DIR, so the asynchronous check started from C reports state
// 1. It still arrives even though call_exports_from_c closes the manager right after starting it.
TEST(PhoneManagerExports, CallableFromCAndTheStateSignalArrives) {
    mobrex_script_reset();
    peers::TempDir bin;
    makeLink(fakesDir() + "/adb", bin.File("adb"));
    const std::string path = getenv("PATH");
    setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
    peers::TempDir adb;
    setenv("FAKE_ADB_DIR", adb.path().c_str(), 1);

    SignalRelay relay;
    QSignalSpy spy(&relay, &SignalRelay::androidState);
    EXPECT_EQ(call_exports_from_c(), 0);
    // the asynchronous check: no phone attached
    ASSERT_TRUE(peers::WaitUntil([&] { return spy.count() >= 1; }, 10s));
    EXPECT_EQ(spy.at(0).at(0).toInt(), 1);
    setenv("PATH", path.c_str(), 1);
}

// Eight threads race on the first instance calls and must all get the same two pointers. The C
// wrappers and ConnectManagerUSB::getInstance must agree with them.
TEST(PhoneManagerExports, SameInstancesFromEveryThread) {
    std::vector<std::thread> threads;
    std::vector<void*> android(8), ios(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            android[i] = getAndroidInstance();
            ios[i] = getIOSInstance();
        });
    for (auto& t : threads)
        t.join();
    ASSERT_NE(android[0], nullptr);
    ASSERT_NE(ios[0], nullptr);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(android[i], android[0]);
        EXPECT_EQ(ios[i], ios[0]);
    }
    EXPECT_EQ(android_instance_from_c(), android[0]);
    EXPECT_EQ(ios_instance_from_c(), ios[0]);
    EXPECT_EQ(static_cast<void*>(ConnectManagerUSB::getInstance()), android[0]);
}

// Looks signals up the way a host connecting by name would: by class name, normalised signature
// and parameter names. qobject_cast round trips confirm the meta-objects belong to those classes.
TEST(PhoneManagerExports, SignalsAreFoundByClassAndSignature) {
    struct Case {
        QObject* object;
        const char* className;
        const char* signature;
        QList<QByteArray> parameterNames;
    };
    const Case cases[] = {
        {getAndroidInstance(),
         "ConnectManagerUSB",
         "AndroidAdbSignalStateCallback(int)",
         {"state"}},
        {getIOSInstance(),
         "USBMangerIOS",
         "ConnectManageSignalStateCallback(int,int,int,QString)",
         {"type", "info1", "info2", "moreInfo"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.className);
        EXPECT_STREQ(c.object->metaObject()->className(), c.className);
        EXPECT_TRUE(c.object->inherits(c.className));
        int index = c.object->metaObject()->indexOfSignal(c.signature);
        ASSERT_GE(index, 0);
        EXPECT_EQ(c.object->metaObject()->method(index).parameterNames(), c.parameterNames);
    }
    EXPECT_EQ(qobject_cast<ConnectManagerUSB*>(static_cast<QObject*>(getAndroidInstance())),
              getAndroidInstance());
    EXPECT_EQ(qobject_cast<USBMangerIOS*>(static_cast<QObject*>(getIOSInstance())),
              getIOSInstance());
}

TEST(PhoneManagerExports, OnlyTheInterfaceIsExported) {
    QProcess nm;
    // -D reads the dynamic symbol table and -C demangles, so hidden C++ names appear readable and
    // the substring checks below can find them.
    nm.start("nm", {"-D", "--defined-only", "-C", PHONEMANAGER_LIBRARY});
    ASSERT_TRUE(nm.waitForFinished(30000));
    const QString symbols = QString::fromLocal8Bit(nm.readAllStandardOutput());
    for (const char* name : kExports) {
        SCOPED_TRACE(name);
        // Matching " T name" up to the line end requires a defined text symbol with exactly this
        // name. A C++-mangled export would demangle with its parameter list and would not match.
        EXPECT_TRUE(symbols.contains(QString(" T ") + name + "\n"));
    }
    for (const char* hidden : {"runShell", "phoneLog", "resolveProgramPath", "endAllShellPrograms",
                               "CDeviceObserver", "findFreePort"}) {
        SCOPED_TRACE(hidden);
        EXPECT_FALSE(symbols.contains(hidden));
    }
}

}  // namespace
