// iOS side of the phone connection manager: keeps the USB port-forwarding
// program running from a local TCP port to a port on the iPhone, moves the
// local port when it is taken, and follows the program's output to know
// whether a phone is attached.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class Q_DECL_EXPORT USBMangerIOS : public QObject {
    Q_OBJECT

public:
    // The forwarding program, relative to the library's folder.
    static constexpr const char* kForwardingProgram = "device/iproxy.exe";
    static constexpr int kDefaultLocalPort = 1937;

    enum SignalType {
        kLocalPortChanged = 1,
        kPhoneAvailability = 2,
    };

    static USBMangerIOS* getInstance();

    void startPrepareIOSUSBMirror(int localPort, int phonePort);
    // Stops forwarding: the forwarding program is ended at once.
    void stopPrepareIOSUSBMirror();
    void setIOSLocalPort(int port);
    void setIOSPhonePort(int port);
    bool isPhoneReady() const { return phoneReady.load(); }
    int localPort() const { return localPort_.load(); }
    int phonePort() const { return phonePort_.load(); }

signals:
    void ConnectManageSignalStateCallback(int type, int info1, int info2, QString moreInfo);

private:
    USBMangerIOS();
    ~USBMangerIOS() override;

    void prepareIOSUSBMirrorThread();
    QString runForwardingProgram(int localPort, int phonePort);
    bool watchForwardingOutput(const char* chunk, size_t size);
    // Sleeps; false when the manager is being destroyed.
    bool pause(int ms);

    std::atomic<bool> couldPreparingIosUSB{false};
    std::atomic<bool> m_bIsPreparingIOS{false};
    std::atomic<int> localPort_{kDefaultLocalPort};
    std::atomic<int> phonePort_{-1};
    std::atomic<bool> restartRequested{false};
    std::atomic<bool> phoneReady{false};

    // Guards starting and ending the preparation thread, and its sleeps.
    std::mutex threadMutex_;
    std::condition_variable wake_;
    std::thread thread_;
    bool quitting_ = false;
};
