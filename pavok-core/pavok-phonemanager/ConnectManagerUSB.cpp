/*
 * Drives USB phone mirroring through a helper library and adb. initAndroidUSB starts a thread that
 * creates and starts the library object; the library's initialisation result then fetches the
 * device and connection managers and registers observers. Device arrivals, removals and connection
 * results each start a preparation thread, which checks for or sets up an adb reverse forward of
 * kMirrorPort and emits the resulting status. stateMutex_ guards the library objects and the
 * device list, threadsMutex_ guards the thread records, and m_mAndroidMutex serialises the reverse
 * setup. closeAndroidUSB detaches the observers, so late library calls reach nothing.
 */
#include "ConnectManagerUSB.h"

#include <MobrexHelper.h>

#include <chrono>

#include "PhoneHelper.h"

namespace {

using namespace std::chrono_literals;

// The client version and the client identifier the helper library expects.
constexpr char kMobrexClientVersion[] = "1.0.0.131";
constexpr uint32_t kMobrexClientDeviceId = 0x50564B31;

// How long the manager's destruction waits for preparation threads.
constexpr auto kThreadsShutdownWait = 5s;

// Reverse commands print nothing (or next to nothing) when they succeed.
constexpr int kReverseSuccessMaxLength = 5;

// Gives "tcp:<kMirrorPort>", used as both the phone-side and the computer-side end of the reverse
// forward.
QString portArg() {
    return QStringLiteral("tcp:%1").arg(ConnectManagerUSB::kMirrorPort);
}

// Output of adb split into lines: at LF, with a CR on either side of a line
// dropped, so that CR LF and LF CR line ends both work.
QStringList adbLines(const QString& output) {
    // For example, "a\r\nb\n" gives "a", "b" and a trailing empty line, and no later check accepts
    // the empty line.
    QStringList lines = output.split('\n');
    for (QString& line : lines) {
        while (line.startsWith('\r'))
            line.remove(0, 1);
        while (line.endsWith('\r'))
            line.chop(1);
    }
    return lines;
}

// A listed device ready for use: "<serial> device ... product:...", the
// state word "device" followed (at once, or after the "usb:" field that
// adb adds on Linux) by the product.
bool isReadyDeviceLine(const QString& line) {
    // Fast path: any line holding "device product" verbatim counts.
    if (line.contains(QLatin1String("device product")))
        return true;
    // Example: "R58M device usb:1-1 product:x" has "device" as its second field, the "usb:" field
    // is skipped, and the next field starts with "product:", so the line counts. "R58M offline
    // product:x" and the "List of devices attached" header do not.
    const QStringList fields = line.split(QRegExp("[ \t]+"), Qt::SkipEmptyParts);
    if (fields.size() < 3 || fields[1] != QLatin1String("device"))
        return false;
    int next = 2;
    if (fields[next].startsWith(QLatin1String("usb:")))
        ++next;
    // The bound check covers a line whose last field is the "usb:" one.
    return next < fields.size() && fields[next].startsWith(QLatin1String("product:"));
}

// Drops one reference of a library object, if there is one, and nulls the pointer, so a second
// call does nothing.
template <class T>
void releaseAndClear(T*& p) {
    if (p)
        p->Release();
    p = nullptr;
}

}  // namespace

// Objects the helper library calls. Each holds a pointer back to the manager
// and does nothing once detached (when the manager closes).
template <class Interface>
class ManagerObserver : public Interface {
public:
    // refs_ starts at 1, so the creator owns the first reference.
    ManagerObserver(ConnectManagerUSB* manager, const MBGUID& iid) : manager_(manager), iid_(iid) {}
    // Answers only for the base interface and the one given at construction, adding a reference
    // that the caller must release.
    MBRESULT QueryInterface(const MBGUID& iid, void** out) override {
        if (!out)
            return MBRE_E_INVALIDARG;
        *out = nullptr;
        if (!(iid == IID_IMbUnknown || iid == iid_))
            return MBRE_E_NOINTERFACE;
        AddRef();
        *out = static_cast<Interface*>(this);
        return MBRE_SUCCESS;
    }
    uint32_t AddRef() override { return ++refs_; }
    // The object deletes itself when the count reaches zero, which is why the destructor is
    // protected: it must only go through Release.
    uint32_t Release() override {
        uint32_t n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }
    // manager_ is atomic because the library may call the observer on its own thread while
    // closeAndroidUSB clears it.
    void detach() { manager_ = nullptr; }

protected:
    virtual ~ManagerObserver() = default;
    ConnectManagerUSB* manager() const { return manager_.load(); }

private:
    std::atomic<uint32_t> refs_{1};
    std::atomic<ConnectManagerUSB*> manager_;
    const MBGUID iid_;
};

class CMobrexCallback final : public ManagerObserver<IMobrexCallback> {
public:
    explicit CMobrexCallback(ConnectManagerUSB* manager)
        : ManagerObserver(manager, IID_IMobrexCallback) {}
    MBRESULT OnAndroidServerEvent(int32_t value) override {
        if (auto* m = manager())
            m->OnAndroidServerEvent(value);
        return MBRE_SUCCESS;
    }
    MBRESULT OnInitializeResult(int32_t value) override {
        if (auto* m = manager())
            m->OnInitializeResult(value);
        return MBRE_SUCCESS;
    }
};

class CDeviceObserver final : public ManagerObserver<IDeviceObserver> {
public:
    explicit CDeviceObserver(ConnectManagerUSB* manager)
        : ManagerObserver(manager, IID_IDeviceObserver) {}
    MBRESULT OnDeviceChange(int32_t event, const char* instanceId) override {
        if (auto* m = manager())
            m->OnDeviceChange(event, QString::fromUtf8(instanceId));
        return MBRE_SUCCESS;
    }
};

class CConnectObserver final : public ManagerObserver<IConnectObserver> {
public:
    explicit CConnectObserver(ConnectManagerUSB* manager)
        : ManagerObserver(manager, IID_IConnectObserver) {}
    // While attached, every query is answered with 0; once detached, the answer is left as the
    // library set it.
    MBRESULT OnConnectQuery(int32_t, int32_t* answer) override {
        if (manager() && answer)
            *answer = 0;
        return MBRE_SUCCESS;
    }
    // Only a confirmation with value 2 gets an answer of 0; any other value is left untouched.
    MBRESULT OnConnectConfirm(int32_t value, int32_t* answer) override {
        if (manager() && answer && value == 2)
            *answer = 0;
        return MBRE_SUCCESS;
    }
    MBRESULT OnConnectResult(int32_t status, const char* deviceId) override {
        if (auto* m = manager())
            m->ConnectResultChange(status, QString::fromUtf8(deviceId));
        return MBRE_SUCCESS;
    }
};

// A function-local static, built on first use and destroyed at program exit, so the destructor's
// shutdown runs then.
ConnectManagerUSB* ConnectManagerUSB::getInstance() {
    static ConnectManagerUSB instance;
    return &instance;
}

// The startup record goes to CreateMobrex with this manager as context; the destructor sets its
// cancel flag.
ConnectManagerUSB::ConnectManagerUSB() : startup_(new MobrexStartupRecord{}) {
    startup_->progress = &ConnectManagerUSB::CreateMobrexCallback;
    startup_->context = this;
}

ConnectManagerUSB::~ConnectManagerUSB() {
    // The cancel flag is set atomically before anything else, since the startup thread may be
    // inside CreateMobrex using the record.
    __atomic_store_n(&startup_->cancel, 1, __ATOMIC_SEQ_CST);
    std::thread startup;
    {
        std::lock_guard<std::recursive_mutex> lk(stateMutex_);
        // The thread is moved out under the lock and joined outside it, because
        // InitAndroidServerImpl takes stateMutex_ on its own thread and would wait forever on a
        // joiner holding it.
        startup = std::move(startupThread_);
    }
    if (startup.joinable())
        startup.join();
    // Library objects are released only after the startup thread has ended, so that thread cannot
    // store a fresh mobrex_ after the close.
    closeAndroidUSB();
    {
        std::lock_guard<std::recursive_mutex> lk(stateMutex_);
        deviceNames_.clear();
    }
    // Preparation threads use this object: end their adb commands and let
    // them finish before it goes.
    endAllShellPrograms();
    std::unique_lock<std::mutex> lk(threadsMutex_);
    // Waits at most kThreadsShutdownWait (5 s) for threadsRunning_ to reach zero; the predicate
    // also covers spurious wakeups.
    threadsDone_.wait_for(lk, kThreadsShutdownWait, [this] { return threadsRunning_ == 0; });
    // A thread that has finished its work may still be ending: join it, so
    // nothing of it runs on after this object (at exit, after the checks the
    // process makes then). One still busy past the wait is left to itself.
    for (PrepareThread& t : prepareThreads_) {
        if (t.finished)
            t.thread.join();
        else
            t.thread.detach();
    }
    prepareThreads_.clear();
}

// Callers hold threadsMutex_. Records whose threads set finished are joined and erased, so
// prepareThreads_ does not grow with every event.
void ConnectManagerUSB::joinFinishedPrepareThreads() {
    for (auto it = prepareThreads_.begin(); it != prepareThreads_.end();) {
        if (!it->finished) {
            ++it;
            continue;
        }
        it->thread.join();
        it = prepareThreads_.erase(it);
    }
}

bool ConnectManagerUSB::initAndroidUSB() {
    // initialised_ is read before the lock as a fast path: once the managers are set up, no new
    // startup is made.
    if (initialised_)
        return true;
    std::lock_guard<std::recursive_mutex> lk(stateMutex_);
    PHONE_LOG("ConnectManagerUSB::init");
    // A startup that is already running is not started twice, and the call still reports true.
    if (startupRunning_)
        return true;
    // A startup thread that has ended must still be joined before its std::thread is replaced;
    // assigning over a joinable thread calls std::terminate.
    if (startupThread_.joinable())
        startupThread_.join();  // finished already
    startupRunning_ = true;
    // Always returns true: a failure in the thread shows only in the log and in initialised_
    // staying false.
    startupThread_ = std::thread([this] { InitAndroidServerImpl(); });
    return true;
}

void ConnectManagerUSB::InitAndroidServerImpl() {
    // finish clears startupRunning_ on the failure and success paths, so a later initAndroidUSB
    // can start again.
    auto finish = [this] {
        std::lock_guard<std::recursive_mutex> lk(stateMutex_);
        startupRunning_ = false;
    };
    {
        std::lock_guard<std::recursive_mutex> lk(stateMutex_);
        // A library object already stored means an earlier startup succeeded. closeAndroidUSB
        // clears it, so a start after a close makes a new one.
        if (mobrex_) {
            startupRunning_ = false;
            return;
        }
    }

    int32_t serverStatus = 0;
    char serverVersion[80] = {};
    GetRunningAndroidServerVersion(&serverStatus, serverVersion, sizeof serverVersion);

    IMobrex* mobrex = nullptr;
    MBRESULT error = CreateMobrex(&mobrex, startup_.get(), kMobrexClientVersion);
    // A needs-repair answer gets one repair and one more CreateMobrex; any other failure, or a
    // second one, ends the startup.
    if (error == MBRE_NEEDS_REPAIR) {
        error = RepairMobrex(1, 0);
        if (error == MBRE_SUCCESS)
            error = CreateMobrex(&mobrex, startup_.get(), kMobrexClientVersion);
    }
    if (error != MBRE_SUCCESS || !mobrex) {
        PHONE_LOG("error != MBRE_SUCCESS");
        releaseAndClear(mobrex);
        finish();
        return;
    }

    IMobrexCallback* callback;
    {
        std::lock_guard<std::recursive_mutex> lk(stateMutex_);
        // Stored before the start: the initialisation result may arrive
        // before Start returns.
        mobrex_ = mobrex;
        // mobrex_ takes its own reference beside the local one from CreateMobrex, which is
        // released at the end.
        mobrex_->AddRef();
        // The callback object is made once and reused until closeAndroidUSB drops it.
        if (!mobrexCallback_)
            mobrexCallback_ = new CMobrexCallback(this);
        callback = mobrexCallback_;
        // A local reference keeps the callback alive through Start even if closeAndroidUSB runs
        // meanwhile.
        callback->AddRef();
    }
    IMobrexOptions* options = nullptr;
    MBRESULT status = mobrex->CreateOptions(&options);
    if (status >= 0 && options) {
        options->SetUInt32Option("DeviceID", kMobrexClientDeviceId);
        status = mobrex->Start(options, callback);
        options->Release();
    }
    if (status < 0) {
        {
            std::lock_guard<std::recursive_mutex> lk(stateMutex_);
            // mobrex_ is released only if it still holds this object, since closeAndroidUSB may
            // already have taken it.
            if (mobrex_ == mobrex)
                releaseAndClear(mobrex_);
        }
        PHONE_LOG("SdkClient FAILED");
    }
    callback->Release();
    mobrex->Release();
    finish();
}

// Runs on the library's callback thread. It sets up the device manager, registers the device
// observer, gets the connection manager and makes the connect observer. initialised_ is set only
// after registration succeeds; objects fetched before a failure are kept for the next result.
void ConnectManagerUSB::OnInitializeResult(int value) {
    PHONE_LOG("OnInitializeResult");
    (void)value;
    std::lock_guard<std::recursive_mutex> lk(stateMutex_);
    if (initialised_ || !mobrex_)
        return;
    // A failed fetch leaves the pointer null, so a later result tries again.
    if (!deviceManager_ && mobrex_->GetDeviceManager(&deviceManager_) < 0)
        deviceManager_ = nullptr;
    if (!deviceManager_)
        return;
    if (!deviceObserver_)
        deviceObserver_ = new CDeviceObserver(this);

    MBRESULT registered;
    void* extended = nullptr;
    // When the extended interface is offered, the observer is registered with StrictModeMonitor
    // set to 0. If the options could not be made, null is passed. QueryInterface added a
    // reference, which is released below.
    if (deviceManager_->QueryInterface(IID_IDeviceManagerEx, &extended) >= 0 && extended) {
        auto* managerEx = static_cast<IDeviceManagerEx*>(extended);
        IMobrexOptions* options = nullptr;
        if (mobrex_->CreateOptions(&options) >= 0 && options)
            options->SetIntOption("StrictModeMonitor", 0);
        registered = managerEx->RegisterObserverWithOptions(deviceObserver_, options);
        if (options)
            options->Release();
        managerEx->Release();
    } else {
        registered = deviceManager_->RegisterObserver(deviceObserver_);
    }
    if (registered < 0)
        return;

    // A missing connection manager does not stop initialisation; the methods that use it check for
    // null.
    if (!connectionManager_ && mobrex_->GetConnectionManager(&connectionManager_) < 0)
        connectionManager_ = nullptr;
    if (!connectObserver_)
        connectObserver_ = new CConnectObserver(this);
    initialised_ = true;
}

void ConnectManagerUSB::OnAndroidServerEvent(int value) {
    (void)value;
    PHONE_LOG("OnAndroidServerEvent ");
}

void ConnectManagerUSB::CreateMobrexCallback(void* context, int32_t step, int32_t value) {
    (void)context;
    (void)value;
    PHONE_LOG("CreateMobrexCallback, step: %d", step);
}

// Takes every library object out under the lock and resets initialised_, then stops, detaches and
// releases them outside it.
void ConnectManagerUSB::closeAndroidUSB() {
    IDeviceManager* deviceManager;
    IConnectionManager* connectionManager;
    IMobrex* mobrex;
    CDeviceObserver* deviceObserver;
    CConnectObserver* connectObserver;
    CMobrexCallback* mobrexCallback;
    {
        std::lock_guard<std::recursive_mutex> lk(stateMutex_);
        deviceManager = deviceManager_;
        connectionManager = connectionManager_;
        mobrex = mobrex_;
        deviceObserver = deviceObserver_;
        connectObserver = connectObserver_;
        mobrexCallback = mobrexCallback_;
        deviceManager_ = nullptr;
        connectionManager_ = nullptr;
        mobrex_ = nullptr;
        deviceObserver_ = nullptr;
        connectObserver_ = nullptr;
        mobrexCallback_ = nullptr;
        initialised_ = false;
    }
    // Outside the lock: stopping waits for the library's callback thread,
    // which may be waiting for the lock.
    if (deviceManager)
        deviceManager->Stop();
    if (mobrex)
        mobrex->Stop();
    // The observers are detached after the stops, so any call the library still makes on them does
    // nothing.
    if (deviceObserver)
        deviceObserver->detach();
    if (connectObserver)
        connectObserver->detach();
    if (mobrexCallback)
        mobrexCallback->detach();
    // Each pointer held here is released once; references the library keeps leave the observers
    // alive but detached.
    releaseAndClear(deviceManager);
    releaseAndClear(connectionManager);
    releaseAndClear(mobrex);
    releaseAndClear(deviceObserver);
    releaseAndClear(connectObserver);
    releaseAndClear(mobrexCallback);
}

void ConnectManagerUSB::setAutoPrepare(bool on) {
    // Decides whether an arriving device is also connected through the library and recorded before
    // preparation.
    autoPrepare_ = on;
}

// Called from the device observer. Every arrival and removal starts a preparation thread; an empty
// serial makes that thread skip the per-device check.
void ConnectManagerUSB::OnDeviceChange(int event, const QString& instanceId) {
    const QByteArray id = instanceId.toUtf8();
    PHONE_LOG("ConnectManagerUSB::OnDeviceChange event=%d,bstrDeviceInstanceId=%s", event,
              id.constData());
    if (event == MBRE_DEVICE_ARRIVED) {
        // An arrival without an id still triggers a general preparation.
        if (instanceId.isEmpty()) {
            PHONE_LOG("ConnectManagerUSB::OnDeviceChange event=%d error", event);
            startPrepareThread(QString());
            return;
        }
        QString serial = getAdbNameByDeviceId(instanceId);
        if (autoPrepare_) {
            connectAndroidPhone(instanceId);
            addAndroidDeviceId(serial);
        }
        startPrepareThread(serial);
    } else if (event == MBRE_DEVICE_REMOVED) {
        QString serial = getAdbNameByDeviceId(instanceId);
        // A serial of one character or less is not removed from the list.
        if (serial.size() > 1)
            removeAndroidDeviceId(serial);
        startPrepareThread(QString());
    }
}

// Called from the connect observer. Only status 0, with a connection manager present, gets a
// per-device preparation; anything else starts a general one.
void ConnectManagerUSB::ConnectResultChange(int status, const QString& deviceId) {
    const QByteArray id = deviceId.toUtf8();
    PHONE_LOG("ConnectManagerUSB::ConnectResultChange status=%d,deviceID=%s", status,
              id.constData());
    bool haveConnectionManager;
    {
        std::lock_guard<std::recursive_mutex> lk(stateMutex_);
        haveConnectionManager = connectionManager_ != nullptr;
    }
    if (status == 0 && haveConnectionManager) {
        QString serial = getAdbNameByDeviceId(deviceId);
        if (serial.isEmpty())
            PHONE_LOG("ConnectManagerUSB::ConnectResultChange getAdbNameByDeviceId GetLength <1");
        startPrepareThread(serial);
    } else {
        startPrepareThread(QString());
    }
}

// Needs the library object, connection manager and connect observer; if any is missing or the
// options cannot be made, it returns silently. The outcome arrives later through the connect
// observer.
void ConnectManagerUSB::connectAndroidPhone(const QString& instanceId) {
    const QByteArray id = instanceId.toUtf8();
    PHONE_LOG("ConnectManagerUSB::connectAndroidPhone deviceID=%s", id.constData());
    std::lock_guard<std::recursive_mutex> lk(stateMutex_);
    if (!mobrex_ || !connectionManager_ || !connectObserver_)
        return;
    IMobrexOptions* options = nullptr;
    if (mobrex_->CreateOptions(&options) < 0 || !options)
        return;
    options->SetTextOption("DeviceID", id.constData());
    options->SetIntOption("UseConnectUI", 1);
    connectionManager_->ConnectDevice(options, connectObserver_);
    options->Release();
}

// The newest serial goes first; a duplicate is refused with false.
bool ConnectManagerUSB::addAndroidDeviceId(const QString& serial) {
    std::lock_guard<std::recursive_mutex> lk(stateMutex_);
    if (deviceNames_.contains(serial))
        return false;
    deviceNames_.prepend(serial);
    if (deviceNames_.size() > 1)
        PHONE_LOG("ConnectManagerUSB::addAndroidDeviceId androiddevice count=%d",
                  static_cast<int>(deviceNames_.size()));
    return true;
}

void ConnectManagerUSB::removeAndroidDeviceId(const QString& serial) {
    std::lock_guard<std::recursive_mutex> lk(stateMutex_);
    deviceNames_.removeOne(serial);
}

QStringList ConnectManagerUSB::androidDeviceIds() const {
    std::lock_guard<std::recursive_mutex> lk(stateMutex_);
    return deviceNames_;
}

// Asks the connection manager for the adb name first. Failing that, it takes the text after the
// last backslash: "USB\VID_1\ABC123" gives "ABC123". An id with no backslash, or one only at
// position 0, gives an empty string.
QString ConnectManagerUSB::getAdbNameByDeviceId(const QString& instanceId) {
    {
        std::lock_guard<std::recursive_mutex> lk(stateMutex_);
        if (connectionManager_) {
            char* name = nullptr;
            MBRESULT r = connectionManager_->GetAdbName(instanceId.toUtf8().constData(), &name);
            QString answer = (r >= 0 && name) ? QString::fromUtf8(name) : QString();
            // The library allocated the string, so the library's function frees it.
            MobrexFreeString(name);
            if (!answer.isEmpty())
                return answer;
        }
    }
    int slash = instanceId.lastIndexOf('\\');
    return slash >= 1 ? instanceId.mid(slash + 1) : QString();
}

void ConnectManagerUSB::startPrepareThread(const QString& serial) {
    // The epoch is captured at the call and handed to every adb command the thread runs.
    const uint64_t epoch = currentShellEpoch();
    std::lock_guard<std::mutex> lk(threadsMutex_);
    joinFinishedPrepareThreads();
    // The count rises before the thread exists, so the destructor's wait also covers a thread that
    // has not started yet.
    ++threadsRunning_;
    PrepareThread* record = &prepareThreads_.emplace_back();
    // The thread marks its record under the lock held here, so only once
    // the record holds it.
    record->thread = std::thread([this, serial, epoch, record] {
        prepareAndroidUSBMirrorThread(serial, epoch);
        std::lock_guard<std::mutex> hold(threadsMutex_);
        --threadsRunning_;
        record->finished = true;
        threadsDone_.notify_all();
    });
}

// With an initialised library and a known serial, a device that already has the reverse is
// reported at once. Otherwise the full preparation runs over all adb devices, and the status goes
// out through AndroidAdbSignalStateCallback.
void ConnectManagerUSB::prepareAndroidUSBMirrorThread(const QString& serial, uint64_t epoch) {
    int status;
    if (initialised_ && !serial.isEmpty()) {
        const QByteArray name = serial.toUtf8();
        PHONE_LOG("prepareAndroidUSBMirrorThread deviceName=%s,tryCount=%d", name.constData(), 0);
        status = isAndroidUSBMirrorReady(serial, epoch) ? kReversalInPlace
                                                        : prepareAndroidUSBMirror(epoch);
    } else {
        status = prepareAndroidUSBMirror(epoch);
    }
    emit AndroidAdbSignalStateCallback(status);
}

// Prepends "adb" and runs the command through runShell under the given epoch.
QString ConnectManagerUSB::runAdb(const QStringList& arguments, uint64_t epoch) {
    return runShell(QStringList{QStringLiteral("adb")} + arguments, nullptr, nullptr, epoch);
}

QStringList ConnectManagerUSB::getAdbDevices() {
    return getAdbDevices(currentShellEpoch());
}

QStringList ConnectManagerUSB::getAdbDevices(uint64_t epoch) {
    QStringList serials;
    const QString output = runAdb({QStringLiteral("devices"), QStringLiteral("-l")}, epoch);
    for (const QString& line : adbLines(output)) {
        if (!isReadyDeviceLine(line))
            continue;
        // The serial is the text before the first blank; one shorter than two characters is
        // dropped.
        int blank = line.indexOf(QRegExp("[ \t]"));
        if (blank >= 2)
            serials.append(line.left(blank));
    }
    return serials;
}

bool ConnectManagerUSB::isAndroidUSBMirrorReady(const QString& serial) {
    return isAndroidUSBMirrorReady(serial, currentShellEpoch());
}

// Asks adb to add the same reverse with --no-rebind: an answer naming an existing socket means the
// reverse is already there. This is tried twice. A "not found" answer then gives false; otherwise
// "reverse --list" is searched for tcp and the port number.
bool ConnectManagerUSB::isAndroidUSBMirrorReady(const QString& serial, uint64_t epoch) {
    const QByteArray name = serial.toUtf8();
    const QStringList testRebind{
        QStringLiteral("-s"),          serial,    QStringLiteral("reverse"),
        QStringLiteral("--no-rebind"), portArg(), portArg()};
    auto exists = [](const QString& out) {
        return out.contains(QLatin1String("existing")) && out.contains(QLatin1String("socket"));
    };
    QString output = runAdb(testRebind, epoch);
    if (exists(output))
        return true;
    PHONE_LOG("ConnectManagerUSB::isAndroidUSBMirrorReady error 1a deviceID=%s", name.constData());
    output = runAdb(testRebind, epoch);
    if (exists(output))
        return true;
    PHONE_LOG("ConnectManagerUSB::isAndroidUSBMirrorReady error 1b deviceID=%s", name.constData());
    if (output.contains(QLatin1String("not")) && output.contains(QLatin1String("found")))
        return false;
    output = runAdb(
        {QStringLiteral("-s"), serial, QStringLiteral("reverse"), QStringLiteral("--list")}, epoch);
    // The port's digits may appear anywhere in the listing, so any output holding tcp and those
    // digits counts.
    if (output.contains(QLatin1String("tcp")) && output.contains(QString::number(kMirrorPort)))
        return true;
    PHONE_LOG("ConnectManagerUSB::isAndroidUSBMirrorReady error 2");
    return false;
}

bool ConnectManagerUSB::isAnyAndroidUSBMirrorReady() {
    return isAnyAndroidUSBMirrorReady(currentShellEpoch());
}

// Every device is checked, without stopping at the first ready one.
bool ConnectManagerUSB::isAnyAndroidUSBMirrorReady(uint64_t epoch) {
    bool ready = false;
    for (const QString& serial : getAdbDevices(epoch))
        if (isAndroidUSBMirrorReady(serial, epoch))
            ready = true;
    return ready;
}

int ConnectManagerUSB::prepareAndroidUSBMirror() {
    return prepareAndroidUSBMirror(currentShellEpoch());
}

// Returns kReversalInPlace if any device already has the reverse or one is set up now. It returns
// kAdbWithoutReverse when adb's bare "reverse" output holds none of the expected help words, and
// kNoDeviceReversed otherwise, including when no device is listed.
int ConnectManagerUSB::prepareAndroidUSBMirror(uint64_t epoch) {
    int status;
    {
        // Held across all the adb commands, so two preparation threads never remove and add the
        // reverse at the same time.
        std::lock_guard<std::mutex> lk(m_mAndroidMutex);
        if (isAnyAndroidUSBMirrorReady(epoch)) {
            status = kReversalInPlace;
        } else {
            const QStringList serials = getAdbDevices(epoch);
            if (serials.isEmpty()) {
                status = kNoDeviceReversed;
            } else {
                // Debian's adb answers a bare "reverse" with "adb: reverse
                // requires an argument"; older ones print their usage.
                const QString help = runAdb({QStringLiteral("reverse")}, epoch);
                if (!help.contains(QLatin1String("options")) &&
                    !help.contains(QLatin1String("usage")) &&
                    !help.contains(QLatin1String("reverse requires an argument"))) {
                    status = kAdbWithoutReverse;
                } else {
                    status = kNoDeviceReversed;
                    for (const QString& serial : serials) {
                        // Any old reverse is removed first so the new one is made afresh; the
                        // removal's output is ignored.
                        runAdb({QStringLiteral("-s"), serial, QStringLiteral("reverse"),
                                QStringLiteral("--remove"), portArg()},
                               epoch);
                        const QString out =
                            runAdb({QStringLiteral("-s"), serial, QStringLiteral("reverse"),
                                    portArg(), portArg()},
                                   epoch);
                        // A successful reverse prints fewer than kReverseSuccessMaxLength (5)
                        // characters and is then confirmed with the ready check. One confirmed
                        // device is enough for kReversalInPlace.
                        if (out.size() < kReverseSuccessMaxLength &&
                            isAndroidUSBMirrorReady(serial, epoch))
                            status = kReversalInPlace;
                    }
                }
            }
        }
    }
    PHONE_LOG("ConnectManagerUSB::prepareAndroidUSBMirror prepareStatus=%d", status);
    return status;
}
