// Android side of the phone connection manager: watches devices through
// the Android helper library and sets up the port reversal of port 1935
// with the Android debug bridge.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

struct IMobrex;
struct IDeviceManager;
struct IConnectionManager;
struct MobrexStartupRecord;
class CDeviceObserver;
class CConnectObserver;
class CMobrexCallback;

class Q_DECL_EXPORT ConnectManagerUSB : public QObject {
    Q_OBJECT

public:
    // The port reversed on every phone: the capture source's RTMP server.
    static constexpr int kMirrorPort = 1935;

    enum PrepareStatus {
        kReversalInPlace = 0,
        kNoDeviceReversed = 1,
        kAdbWithoutReverse = 2,
    };

    static ConnectManagerUSB* getInstance();

    // Starts the helper library's start-up once; true.
    bool initAndroidUSB();
    // Stops and releases the helper library's objects; a later
    // initAndroidUSB starts over.
    void closeAndroidUSB();
    void setAutoPrepare(bool on);
    bool isInitialised() const { return initialised_.load(); }

    // Starts a detached preparation thread for an adb serial (or none).
    void startPrepareThread(const QString& serial);
    int prepareAndroidUSBMirror();
    bool isAndroidUSBMirrorReady(const QString& serial);
    bool isAnyAndroidUSBMirrorReady();
    QStringList getAdbDevices();

    void connectAndroidPhone(const QString& instanceId);
    bool addAndroidDeviceId(const QString& serial);
    void removeAndroidDeviceId(const QString& serial);
    QStringList androidDeviceIds() const;
    QString getAdbNameByDeviceId(const QString& instanceId);

    // Called by the helper library on its own threads.
    void OnDeviceChange(int event, const QString& instanceId);
    void ConnectResultChange(int status, const QString& deviceId);
    void OnInitializeResult(int value);
    void OnAndroidServerEvent(int value);
    static void CreateMobrexCallback(void* context, int32_t step, int32_t value);

signals:
    void AndroidAdbSignalStateCallback(int state);

private:
    ConnectManagerUSB();
    ~ConnectManagerUSB() override;

    void InitAndroidServerImpl();
    void prepareAndroidUSBMirrorThread(const QString& serial, uint64_t epoch);
    QString runAdb(const QStringList& arguments, uint64_t epoch);
    bool isAndroidUSBMirrorReady(const QString& serial, uint64_t epoch);
    bool isAnyAndroidUSBMirrorReady(uint64_t epoch);
    int prepareAndroidUSBMirror(uint64_t epoch);
    QStringList getAdbDevices(uint64_t epoch);

    // Serialises the adb sequences of prepareAndroidUSBMirror.
    std::mutex m_mAndroidMutex;
    // Guards the library objects, the observers, the start-up thread and
    // the device-name list. Recursive: the library may call back into the
    // manager from inside a call the manager makes.
    mutable std::recursive_mutex stateMutex_;
    std::thread startupThread_;
    bool startupRunning_ = false;
    IDeviceManager* deviceManager_ = nullptr;
    IConnectionManager* connectionManager_ = nullptr;
    IMobrex* mobrex_ = nullptr;
    CDeviceObserver* deviceObserver_ = nullptr;
    CConnectObserver* connectObserver_ = nullptr;
    CMobrexCallback* mobrexCallback_ = nullptr;
    std::atomic<bool> initialised_{false};
    std::unique_ptr<MobrexStartupRecord> startup_;
    QStringList deviceNames_;
    std::atomic<bool> autoPrepare_{true};

    // Preparation threads; those finished are joined when the next starts,
    // and all of them on destruction.
    struct PrepareThread {
        std::thread thread;
        bool finished = false;
    };
    void joinFinishedPrepareThreads();
    std::mutex threadsMutex_;
    std::condition_variable threadsDone_;
    std::list<PrepareThread> prepareThreads_;
    int threadsRunning_ = 0;
};
