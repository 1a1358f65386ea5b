/*
 * Keeps a forwarding program running between a local port and a phone port on one background
 * thread, and reads its output to tell whether a phone is attached. Port and availability changes
 * are reported through ConnectManageSignalStateCallback. startPrepareIOSUSBMirror stores the
 * ports, sets both run flags and starts the thread unless one is already preparing.
 * stopPrepareIOSUSBMirror clears the flags, which ends the current run and lets the thread idle
 * and then end. threadMutex_ guards m_bIsPreparingIOS, quitting_ and thread_; the destructor sets
 * quitting_ and joins the thread.
 */
#include "USBManagerIOS.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include "PhoneHelper.h"

namespace {

// The stop flag of the forwarding program's runs.
std::atomic<bool> couldIOSShellRun{false};
// setIOSLocalPort calls that repeat the current port.
std::atomic<int> samePortCount{0};

// While forwarding is not wanted, the thread waits this long (in steps) for
// a new start before it ends.
constexpr int kIdlePollMs = 200;
// 30 steps of 200 ms: the thread idles for about six seconds before it ends.
constexpr int kIdlePolls = 30;
constexpr int kPassPauseMs = 300;

// Texts of the forwarding program's output.
const char* const kPhoneAttachedTexts[] = {"waiting for accept timeout when one device connect",
                                           "Number of available devices == 1"};
const char* const kNoPhoneTexts[] = {"waiting for accept timeout when no device connect",
                                     "Number of available devices == 0"};
// Either text makes portFailed true. That leads to one retry on the same port and then to a free
// port.
const char* const kPortFailureTexts[] = {"Address already in use", "Operation not permitted"};

template <size_t N>
bool containsAny(const QByteArray& text, const char* const (&needles)[N]) {
    for (const char* n : needles)
        if (text.contains(n))
            return true;
    return false;
}

bool portFailed(const QString& output) {
    return containsAny(output.toLocal8Bit(), kPortFailureTexts);
}

// True on passes 1, 11, 21 and so on, so messages that repeat every pass are logged once in ten.
bool loggedPass(int pass) {
    return pass % 10 == 1;
}

// A port nobody listens on now, or -1.
int findFreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose. The socket is closed before returning, so the port is only
    // known to be free at the moment of the check.
    addr.sin_port = 0;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
            PHONE_LOG("socket could listen on %d", port);
        } else {
            PHONE_LOG("prepareIOSUSBMirrorThread getsockname failed with error: %ld\n",
                      static_cast<long>(errno));
        }
    }
    close(fd);
    return port;
}

}  // namespace

USBMangerIOS* USBMangerIOS::getInstance() {
    // Function-local static: built on first use. Its destructor at exit stops and joins the
    // thread.
    static USBMangerIOS instance;
    return &instance;
}

USBMangerIOS::USBMangerIOS() = default;

USBMangerIOS::~USBMangerIOS() {
    // The flags are cleared before the lock is taken, so a running program stops and the idle loop
    // does not wait on. quitting_ then wakes pause.
    couldIOSShellRun = false;
    couldPreparingIosUSB = false;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lk(threadMutex_);
        quitting_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable())
        thread.join();
}

void USBMangerIOS::startPrepareIOSUSBMirror(int localPort, int phonePort) {
    std::lock_guard<std::mutex> lk(threadMutex_);
    localPort_ = localPort;
    phonePort_ = phonePort;
    couldPreparingIosUSB = true;
    couldIOSShellRun = true;
    PHONE_LOG("USBMangerIOS::startPrepareIOSUSBMirror m_bIsPreparingIOS=%d",
              m_bIsPreparingIOS ? 1 : 0);
    // When a thread is already preparing, only the ports and flags change; that thread reads them
    // on its next pass.
    if (m_bIsPreparingIOS || quitting_)
        return;
    // A thread that has decided to end holds no more work; let it go.
    if (thread_.joinable())
        thread_.join();
    // Set under the same lock the thread uses to decide to end, so two threads never prepare at
    // once.
    m_bIsPreparingIOS = true;
    thread_ = std::thread([this] { prepareIOSUSBMirrorThread(); });
}

void USBMangerIOS::stopPrepareIOSUSBMirror() {
    couldPreparingIosUSB = false;
    couldIOSShellRun = false;
}

void USBMangerIOS::setIOSLocalPort(int port) {
    const int old = localPort_;
    if (port != old) {
        PHONE_LOG("USBMangerIOS::setIOSLocalPort newPort=%d,oldPort=%d", port, old);
        emit ConnectManageSignalStateCallback(kLocalPortChanged, port, old, QString());
        localPort_ = port;
        return;
    }
    // Now and then the host hears the port again, in case it missed it.
    if (++samePortCount % 5 == 0) {
        // Every fifth repeat (5th, 10th, ...), counted across all ports and never reset. Both port
        // arguments are the current port.
        PHONE_LOG("USBMangerIOS::setIOSLocalPort newPort=%d,oldPort=%d", port, old);
        emit ConnectManageSignalStateCallback(kLocalPortChanged, port, port, QString());
    }
}

void USBMangerIOS::setIOSPhonePort(int port) {
    // A new phone port leaves the request set until the next output chunk. That chunk ends the
    // run, and the next pass uses the new port.
    restartRequested = restartRequested || port != phonePort_;
    phonePort_ = port;
}

bool USBMangerIOS::pause(int ms) {
    std::unique_lock<std::mutex> lk(threadMutex_);
    // Returns early only when quitting_ becomes true. False tells the loops to exit.
    wake_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return quitting_; });
    return !quitting_;
}

bool USBMangerIOS::watchForwardingOutput(const char* chunk, size_t size) {
    // exchange clears the request, so one change ends only one run.
    if (restartRequested.exchange(false))
        return false;
    const QByteArray text = QByteArray::fromRawData(chunk, static_cast<int>(size));
    // A chunk with neither text keeps the state. The signal fires only on a change, e.g. false to
    // true sends kPhoneAvailability with 1.
    bool ready = phoneReady;
    if (containsAny(text, kPhoneAttachedTexts))
        ready = true;
    else if (containsAny(text, kNoPhoneTexts))
        ready = false;
    if (phoneReady.exchange(ready) != ready)
        emit ConnectManageSignalStateCallback(kPhoneAvailability, ready ? 1 : 0, 0, QString());
    return true;
}

QString USBMangerIOS::runForwardingProgram(int localPort, int phonePort) {
    return runShell({QString::fromLatin1(kForwardingProgram), QString::number(localPort),
                     QString::number(phonePort)},
                    &couldIOSShellRun, [this](const char* chunk, size_t size) {
                        return watchForwardingOutput(chunk, size);
                    });
}

void USBMangerIOS::prepareIOSUSBMirrorThread() {
    PHONE_LOG("prepareIOSUSBMirrorThread start");
    bool ended = false;
    for (int pass = 1;; ++pass) {
        if (!couldPreparingIosUSB) {
            int tryNotToQuitCount = 0;
            // Leaves the loop as soon as a start sets the flag again, or when quitting.
            while (!couldPreparingIosUSB && tryNotToQuitCount++ < kIdlePolls)
                if (!pause(kIdlePollMs))
                    break;
            PHONE_LOG("prepareIOSUSBMirrorThread tryNotToQuitCount=%d,getCouldPreparingIosUSB=%d",
                      tryNotToQuitCount, couldPreparingIosUSB ? 1 : 0);
            // Decided under the lock that starts threads, so that a start
            // never finds a thread that is about to end.
            std::lock_guard<std::mutex> lk(threadMutex_);
            if (!couldPreparingIosUSB || quitting_) {
                m_bIsPreparingIOS = false;
                ended = true;
                break;
            }
        }

        if (loggedPass(pass) && !couldIOSShellRun)
            PHONE_LOG("prepareIOSUSBMirror couldIOSShellRun == false");
        PHONE_LOG("prepareIOSUSBMirror get ios uuid !");

        // Read each pass, so a port set by startPrepareIOSUSBMirror or by the free-port fallback
        // is picked up.
        int port = localPort_;
        setIOSLocalPort(port);
        QString output = runForwardingProgram(port, phonePort_);

        if (portFailed(output)) {
            // Our own earlier program is ended and reaped by now; the port
            // may still be on its way back, so try it once more.
            if (loggedPass(pass))
                PHONE_LOG("prepareIOSUSBMirror fail: Address already in use localPort=%d", port);
            output = runForwardingProgram(port, phonePort_);
        }
        if (portFailed(output)) {
            int freePort = findFreePort();
            // When no free port is found, the pass goes on to pause and tries localPort_ again.
            if (freePort > 0) {
                PHONE_LOG("iproxy try to listen on %d", freePort);
                // This also stores the free port in localPort_, so later passes start with it.
                setIOSLocalPort(freePort);
                output = runForwardingProgram(freePort, phonePort_);
                if (portFailed(output)) {
                    PHONE_LOG("iproxy can not listen on %d", freePort);
                    if (!pause(kPassPauseMs))
                        break;
                    continue;
                }
            }
        }
        PHONE_LOG("prepareIOSUSBMirror set proxy done! localListenPort");
        if (!pause(kPassPauseMs))
            break;
    }
    // Reached only when pause saw quitting_.
    if (!ended) {
        // only when the manager is being destroyed: no new start then
        std::lock_guard<std::mutex> lk(threadMutex_);
        m_bIsPreparingIOS = false;
    }
    PHONE_LOG("prepareIOSUSBMirrorThread finish");
}
