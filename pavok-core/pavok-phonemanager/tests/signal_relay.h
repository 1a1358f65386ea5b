// Brings the managers' signals to the test's thread, queued as a host's
// receiver on another thread gets them; QSignalSpy watches the relay.
#pragma once

#include <QObject>
#include <QString>

class SignalRelay : public QObject {
    Q_OBJECT

public:
    SignalRelay();

signals:
    void androidState(int state);
    void iosState(int type, int info1, int info2, QString moreInfo);
};
