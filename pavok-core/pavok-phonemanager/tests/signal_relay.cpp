#include "signal_relay.h"

#include <stdexcept>

#include "pavok-phonemanager.h"

SignalRelay::SignalRelay() {
    // by class-independent signatures, as a host that has only the C header
    // and the meta-object names does
    QObject* android = reinterpret_cast<QObject*>(getAndroidInstance());
    QObject* ios = reinterpret_cast<QObject*>(getIOSInstance());
    if (!connect(android, SIGNAL(AndroidAdbSignalStateCallback(int)), this,
                 SIGNAL(androidState(int)), Qt::QueuedConnection) ||
        !connect(ios, SIGNAL(ConnectManageSignalStateCallback(int, int, int, QString)), this,
                 SIGNAL(iosState(int, int, int, QString)), Qt::QueuedConnection))
        throw std::runtime_error("cannot connect to the managers' signals");
}
