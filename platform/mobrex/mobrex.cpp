// Stand-in for the outside Android helper library. Deterministic: in
// scripted mode every result and event comes from mobrex_script_*; in adb
// mode devices come and go as "adb devices -l" lists them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MobrexHelper.h"
#include "mobrex_script.h"

// Passed to posix_spawnp so that adb inherits this process's environment, including the PATH used
// to look it up.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Holds everything a test can script, plus the counters it reads back. These defaults are the
// adb-mode state that applies before any reset, because mobrex_script_reset turns adbMode off on a
// fresh copy. Readers take a copy under lib().m through scriptCopy and then act on the copy
// without the lock.
struct Script {
    bool adbMode = true;
    int pollMs = 1000;
    int createFirst = MBRE_SUCCESS;
    int createLater = MBRE_SUCCESS;
    int repair = MBRE_SUCCESS;
    int start = MBRE_SUCCESS;
    int registerResult = MBRE_SUCCESS;
    bool extended = true;
    bool deliverInit = true;
    int initValue = 0;
    bool deliverConnect = true;
    int connectStatus = 0;
    bool holdCreate = false;
    std::map<std::string, std::string> adbNames;
    // Keyed by the names passed to countCall. "create" is raised directly in CreateMobrex, because
    // its value also chooses between createFirst and createLater.
    std::map<std::string, int> counts;
    // Tells "no connect request yet" apart from a request whose DeviceID was never set.
    // mobrex_script_last_connect returns -1 while this is false.
    bool haveConnect = false;
    std::string lastConnectId;
    int lastConnectUi = 0;
};

class Mobrex;

// Process-wide state shared by every library object and every script function, all guarded by m.
struct Library {
    std::mutex m;
    Script script;
    // Each new Mobrex overwrites this, and only that same object clears it on destruction. Once
    // replaced, an older object can no longer be reached by the mobrex_script_*_event functions.
    Mobrex* current = nullptr;  // the newest live library object
    // Raised in the Mobrex constructor and lowered in its destructor. Reported by
    // mobrex_script_count("live").
    int live = 0;
};

// Never destroyed: a client may stop its objects from its own static
// destructors at exit, after ours would have run.
Library& lib() {
    // A function-local static is initialised once and is thread-safe. The heap object is
    // deliberately never deleted.
    static Library* l = new Library;
    return *l;
}

void countCall(const char* what) {
    std::lock_guard<std::mutex> lk(lib().m);
    lib().script.counts[what]++;
}

// Returns a snapshot, so setters called afterwards do not affect a caller already holding it. For
// example, Start takes start, deliverInit, initValue, adbMode and pollMs from one consistent copy.
Script scriptCopy() {
    std::lock_guard<std::mutex> lk(lib().m);
    return lib().script;
}

// Allocated with malloc so that MobrexFreeString's free matches it. On allocation failure it
// returns null, which GetAdbName turns into MBRE_E_FAIL.
char* dupString(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out)
        std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// Keeps a reference for as long as it lives.
template <class T>
class Ref {
public:
    Ref() = default;
    // Takes its own reference, so a raw client pointer (a callback or observer) stays alive here
    // independently of the reference the caller keeps.
    explicit Ref(T* p) : p_(p) {
        if (p_)
            p_->AddRef();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    // Copy-and-swap: the new reference is taken before tmp's destructor releases the old one.
    // Self-assignment, or assigning between two Refs to the same object, therefore never drops the
    // count to zero partway through.
    Ref& operator=(const Ref& o) {
        Ref tmp(o);
        std::swap(p_, tmp.p_);
        return *this;
    }
    ~Ref() {
        if (p_)
            p_->Release();
    }
    // Takes over a reference the caller holds.
    static Ref adopt(T* p) {
        // No AddRef here. currentMobrex, for example, has already taken the reference with
        // tryAddRef, so adopting it keeps the count exact.
        Ref r;
        r.p_ = p;
        return r;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Reference counting, and QueryInterface for the base interface alone.
template <class Interface>
class Counted : public Interface {
public:
    // Only IID_IMbUnknown succeeds. A success adds one reference, which the caller must Release.
    // *out is nulled first, so any failure leaves it null.
    MBRESULT QueryInterface(const MBGUID& iid, void** out) override {
        if (!out)
            return MBRE_E_INVALIDARG;
        *out = nullptr;
        if (!(iid == IID_IMbUnknown))
            return MBRE_E_NOINTERFACE;
        AddRef();
        *out = static_cast<Interface*>(this);
        return MBRE_SUCCESS;
    }
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        // The return value comes from the decrement itself, not from re-reading refs_, because
        // after delete this the member no longer exists.
        uint32_t n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }
    // A reference, unless the count has reached zero (the object is going).
    bool tryAddRef() {
        // compare_exchange_weak reloads n with the current value on failure. A concurrent Release
        // that reaches zero is therefore seen and the object is never revived. A count of 1
        // becomes 2 and returns true; a count of 0 returns false.
        uint32_t n = refs_.load();
        do {
            if (n == 0)
                return false;
        } while (!refs_.compare_exchange_weak(n, n + 1));
        return true;
    }

protected:
    // Virtual, so delete this in Release runs the most-derived destructor, for example ~Mobrex and
    // its stopAll.
    virtual ~Counted() = default;

private:
    // Starts at 1: the reference created by new in CreateMobrex or CreateOptions is the one handed
    // to the client.
    std::atomic<uint32_t> refs_{1};
};

// A name/value bag the client fills. Text and numbers live in separate maps, so one name can hold
// a value of each kind.
class Options final : public Counted<IMobrexOptions> {
public:
    // Both integer setters widen to int64_t, so a uint32 such as 4294967295 is stored exactly
    // instead of becoming -1.
    MBRESULT SetIntOption(const char* name, int32_t value) override {
        return setNumber(name, value);
    }
    MBRESULT SetUInt32Option(const char* name, uint32_t value) override {
        return setNumber(name, value);
    }
    MBRESULT SetTextOption(const char* name, const char* text) override {
        if (!name || !text)
            return MBRE_E_INVALIDARG;
        std::lock_guard<std::mutex> lk(m_);
        text_[name] = text;
        return MBRE_SUCCESS;
    }

    // An unknown name yields an empty string here and 0 from number, never an error.
    std::string text(const char* name) {
        std::lock_guard<std::mutex> lk(m_);
        auto it = text_.find(name);
        return it == text_.end() ? std::string() : it->second;
    }
    int64_t number(const char* name) {
        std::lock_guard<std::mutex> lk(m_);
        auto it = numbers_.find(name);
        return it == numbers_.end() ? 0 : it->second;
    }

private:
    MBRESULT setNumber(const char* name, int64_t value) {
        if (!name)
            return MBRE_E_INVALIDARG;
        std::lock_guard<std::mutex> lk(m_);
        numbers_[name] = value;
        return MBRE_SUCCESS;
    }

    std::mutex m_;
    std::map<std::string, std::string> text_;
    std::map<std::string, int64_t> numbers_;
};

// The library's callback thread: observers are called here, in order. The
// queue and its lock belong to a state the running thread shares: an
// observer may release the library's last reference from this thread, and
// the library object (with this one) is then gone while its loop still has
// to return.
class CallbackThread {
public:
    // A task is told whether it runs (false when the thread stops first).
    using Task = std::function<void(bool run)>;

    // Does nothing while a thread is already joinable. Resetting quit lets a stopped thread be
    // started again. The lambda copies the shared_ptr, so Shared outlives this CallbackThread if
    // the owner dies during a task.
    void start() {
        std::lock_guard<std::mutex> lk(shared_->m);
        if (thread_.joinable())
            return;
        shared_->quit = false;
        thread_ = std::thread([shared = shared_] { loop(*shared); });
    }

    // Stopped from its own thread (the owner going there), the thread is
    // let go: it ends once the task that stopped it returns.
    void stop() {
        // The queue and thread are moved out under the lock. Dropped tasks are then called outside
        // it, so no task code, and no Release it triggers, runs while shared_->m is held.
        std::deque<Task> dropped;
        std::thread t;
        {
            std::lock_guard<std::mutex> lk(shared_->m);
            shared_->quit = true;
            dropped.swap(shared_->queue);
            t = std::move(thread_);
        }
        shared_->cv.notify_all();
        if (t.joinable()) {
            // A thread cannot join itself. When the owner is stopped from inside a task, the
            // thread is detached and its loop returns after that task.
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
        // Each dropped task is told run=false, so a waiter such as deliverAndWait is woken with -1
        // instead of blocking forever.
        for (auto& task : dropped)
            task(false);
    }

    // False when the thread is not running or its queue is full.
    bool post(Task task) {
        {
            std::lock_guard<std::mutex> lk(shared_->m);
            // Refuses before start, after stop, and once 256 tasks are waiting. The refused task
            // is destroyed without ever being called, not even with false.
            if (!thread_.joinable() || shared_->quit || shared_->queue.size() >= kMaxQueued)
                return false;
            shared_->queue.push_back(std::move(task));
        }
        shared_->cv.notify_all();
        return true;
    }

private:
    static constexpr size_t kMaxQueued = 256;

    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Task> queue;
        bool quit = false;
    };

    static void loop(Shared& shared) {
        std::unique_lock<std::mutex> lk(shared.m);
        for (;;) {
            // quit is checked before the queue. After stop the loop returns at once; any tasks
            // still queued were already swapped out by stop.
            shared.cv.wait(lk, [&] { return shared.quit || !shared.queue.empty(); });
            if (shared.quit)
                return;
            Task task = std::move(shared.queue.front());
            shared.queue.pop_front();
            // Unlocked while the task runs, so other threads, and the task itself, can post or
            // stop.
            lk.unlock();
            task(true);
            // The task goes here, on this thread, before the lock is taken
            // again: what it holds may be the library's last reference.
            task = nullptr;
            lk.lock();
        }
    }

    // The loop only touches Shared, never this object, which is what lets it finish safely after
    // its owner has been destroyed.
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    // Guarded by shared_->m.
    std::thread thread_;
};

// Runs "adb devices -l" and returns the serials in state "device". Gives up
// (ending adb) after five seconds or when `stop` becomes true.
std::vector<std::string> listAdbDevices(const std::atomic<bool>& stop) {
    // Any failure to create the pipe or spawn adb yields an empty list, which the poller treats as
    // "no devices".
    std::vector<std::string> serials;
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of other children. dup2 in the child clears the flag on
    // fds 1 and 2.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return serials;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin comes from /dev/null, and both stdout and stderr go into the pipe. adb's error text is
    // parsed too, but its lines never match a "device" state.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    char arg0[] = "adb", arg1[] = "devices", arg2[] = "-l";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "adb", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write end so that read returns 0 (end of file) once adb exits.
    // Otherwise the loop would wait until the deadline.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return serials;
    }
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    char buf[4096];
    // Reading ends on the stop flag, after five seconds, at 64 KiB of output, or at end of file.
    while (!stop && std::chrono::steady_clock::now() < deadline && out.size() < 65536) {
        pollfd p = {fds[0], POLLIN, 0};
        // The 100 ms timeout rechecks stop and the deadline at least ten times a second.
        int n = poll(&p, 1, 100);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        ssize_t r = read(fds[0], buf, sizeof buf);
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    close(fds[0]);
    // WNOHANG returns 0 while adb is still running, for example after an early stop. It is then
    // killed and reaped, so no zombie is left. If adb has already exited, this call reaps it.
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // For each line, the first field is the serial and the second is the state; lines with fewer
    // than two fields are skipped. "emulator-5554  device product:x" gives a=0, b=13, and a state
    // of exactly "device", so "emulator-5554" is kept. The header "List of devices attached" has
    // state "of" and is skipped.
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos)
            continue;
        size_t b = line.find_first_of(" \t", a);
        if (b == std::string::npos)
            continue;
        size_t c = line.find_first_not_of(" \t", b);
        if (c == std::string::npos)
            continue;
        size_t d = line.find_first_of(" \t\r", c);
        // Only the exact word "device" matches: "offline" or "unauthorized" do not, and a trailing
        // \r is excluded because d stops at it.
        if (line.compare(c, d == std::string::npos ? std::string::npos : d - c, "device") == 0)
            serials.push_back(line.substr(a, b - a));
    }
    return serials;
}

class Mobrex final : public Counted<IMobrex> {
public:
    // devices_ and connections_ are members whose AddRef and Release forward here. A manager
    // reference therefore keeps this whole object alive. Each new object becomes lib().current.
    Mobrex() : devices_(this), connections_(this) {
        std::lock_guard<std::mutex> lk(lib().m);
        lib().live++;
        lib().current = this;
    }

    MBRESULT Start(IMobrexOptions*, IMobrexCallback* callback) override {
        countCall("start");
        Script s = scriptCopy();
        // A negative scripted result fails before any argument check. A non-negative one still
        // starts and is returned at the end; for example, 3 starts normally and returns 3.
        if (s.start < 0)
            return s.start;
        if (!callback)
            return MBRE_E_INVALIDARG;
        {
            std::lock_guard<std::mutex> lk(m_);
            // A second Start without Stop fails. stopAll clears started_, so start, stop, start
            // works.
            if (started_)
                return MBRE_E_FAIL;
            started_ = true;
            callback_ = Ref<IMobrexCallback>(callback);
        }
        // Started before posting, since post refuses while the thread is not running.
        thread_.start();
        if (s.deliverInit) {
            Ref<IMobrexCallback> cb(callback);
            int v = s.initValue;
            // cb is its own Ref, so the task keeps the callback alive even if Stop clears
            // callback_ first.
            thread_.post([cb, v](bool run) {
                if (run)
                    cb->OnInitializeResult(v);
            });
        }
        if (s.adbMode) {
            pollStop_ = false;
            // The poller captures this; stopAll joins it before the object can be destroyed.
            poller_ = std::thread([this, ms = s.pollMs] { pollAdb(ms); });
        }
        return s.start;
    }

    MBRESULT Stop() override {
        countCall("stop");
        // Shared with the destructor. After Stop the object can be started again.
        stopAll();
        return MBRE_SUCCESS;
    }

    MBRESULT GetDeviceManager(IDeviceManager** out) override {
        if (!out)
            return MBRE_E_INVALIDARG;
        // Returns a pointer into this object; the reference added is counted on the Mobrex itself.
        devices_.AddRef();
        *out = &devices_;
        return MBRE_SUCCESS;
    }
    MBRESULT GetConnectionManager(IConnectionManager** out) override {
        if (!out)
            return MBRE_E_INVALIDARG;
        connections_.AddRef();
        *out = &connections_;
        return MBRE_SUCCESS;
    }
    MBRESULT CreateOptions(IMobrexOptions** out) override {
        if (!out)
            return MBRE_E_INVALIDARG;
        *out = new Options;
        return MBRE_SUCCESS;
    }

    // Delivers on the callback thread and waits for the observer to return.
    int deviceEvent(int event, const std::string& id) {
        // id is copied into the lambda so it survives until the task runs. The observer is looked
        // up at run time, so a register or clear made in between takes effect.
        return deliverAndWait([this, event, id] {
            Ref<IDeviceObserver> o = deviceObserver();
            if (!o)
                return -1;
            o->OnDeviceChange(event, id.c_str());
            return 0;
        });
    }
    int serverEvent(int value) {
        return deliverAndWait([this, value] {
            Ref<IMobrexCallback> cb;
            {
                std::lock_guard<std::mutex> lk(m_);
                cb = callback_;
            }
            if (!cb)
                return -1;
            cb->OnAndroidServerEvent(value);
            return 0;
        });
    }
    int connectResult(int status, const std::string& id) {
        return deliverAndWait([this, status, id] {
            Ref<IConnectObserver> o;
            {
                std::lock_guard<std::mutex> lk(m_);
                o = connectObserver_;
            }
            if (!o)
                return -1;
            o->OnConnectResult(status, id.c_str());
            return 0;
        });
    }

private:
    // One object serves both interfaces. The single QueryInterface, AddRef and Release overrides
    // here implement those of both bases.
    class DeviceManager final : public IDeviceManager, public IDeviceManagerEx {
    public:
        explicit DeviceManager(Mobrex* owner) : owner_(owner) {}
        MBRESULT QueryInterface(const MBGUID& iid, void** out) override {
            if (!out)
                return MBRE_E_INVALIDARG;
            *out = nullptr;
            // IID_IMbUnknown yields the IDeviceManager base. IID_IDeviceManagerEx is given only
            // while script.extended is set, so a test can hide it.
            if (iid == IID_IMbUnknown) {
                *out = static_cast<IDeviceManager*>(this);
            } else if (iid == IID_IDeviceManagerEx && scriptCopy().extended) {
                *out = static_cast<IDeviceManagerEx*>(this);
            } else {
                return MBRE_E_NOINTERFACE;
            }
            AddRef();
            return MBRE_SUCCESS;
        }
        uint32_t AddRef() override { return owner_->AddRef(); }
        uint32_t Release() override { return owner_->Release(); }
        MBRESULT RegisterObserver(IDeviceObserver* observer) override {
            countCall("register");
            return owner_->setDeviceObserver(observer);
        }
        MBRESULT RegisterObserverWithOptions(IDeviceObserver* observer, IMobrexOptions*) override {
            countCall("register_ex");
            return owner_->setDeviceObserver(observer);
        }
        MBRESULT Stop() override {
            countCall("device_manager_stop");
            // clear=true ignores the scripted register result, so Stop always clears the observer
            // and succeeds.
            owner_->setDeviceObserver(nullptr, true);
            return MBRE_SUCCESS;
        }

    private:
        Mobrex* owner_;
    };

    class ConnectionManager final : public IConnectionManager {
    public:
        explicit ConnectionManager(Mobrex* owner) : owner_(owner) {}
        MBRESULT QueryInterface(const MBGUID& iid, void** out) override {
            if (!out)
                return MBRE_E_INVALIDARG;
            *out = nullptr;
            if (!(iid == IID_IMbUnknown))
                return MBRE_E_NOINTERFACE;
            AddRef();
            *out = static_cast<IConnectionManager*>(this);
            return MBRE_SUCCESS;
        }
        uint32_t AddRef() override { return owner_->AddRef(); }
        uint32_t Release() override { return owner_->Release(); }
        MBRESULT ConnectDevice(IMobrexOptions* options, IConnectObserver* observer) override {
            countCall("connect");
            if (!options || !observer)
                return MBRE_E_INVALIDARG;
            // options must be an Options made by CreateOptions, since the cast does not check its
            // type.
            auto* opts = static_cast<Options*>(options);
            std::string id = opts->text("DeviceID");
            bool deliver;
            int status;
            {
                std::lock_guard<std::mutex> lk(lib().m);
                Script& s = lib().script;
                s.haveConnect = true;
                s.lastConnectId = id;
                s.lastConnectUi = static_cast<int>(opts->number("UseConnectUI"));
                // In adb mode the request is always answered, with status 0, whatever the connect
                // script says.
                deliver = s.deliverConnect || s.adbMode;
                status = s.adbMode ? 0 : s.connectStatus;
            }
            return owner_->connect(Ref<IConnectObserver>(observer), id, deliver, status);
        }
        MBRESULT GetAdbName(const char* id, char** adb_name) override {
            countCall("adb_name");
            if (!id || !adb_name)
                return MBRE_E_INVALIDARG;
            *adb_name = nullptr;
            std::string name;
            {
                std::lock_guard<std::mutex> lk(lib().m);
                const Script& s = lib().script;
                std::string key(id);
                // In adb mode, an id beginning with the four characters "ADB\" yields the rest,
                // for example "ADB\xyz" gives "xyz". Otherwise the table from
                // mobrex_script_set_adb_name is used. An empty name counts as not found.
                if (s.adbMode && key.rfind("ADB\\", 0) == 0) {
                    name = key.substr(4);
                } else {
                    auto it = s.adbNames.find(key);
                    if (it != s.adbNames.end())
                        name = it->second;
                }
            }
            if (name.empty())
                return MBRE_E_NOTFOUND;
            *adb_name = dupString(name);
            return *adb_name ? MBRE_SUCCESS : MBRE_E_FAIL;
        }

    private:
        Mobrex* owner_;
    };

    ~Mobrex() {
        // When the last Release comes from an observer on the callback thread, stopAll's
        // thread_.stop detaches that thread instead of joining it.
        stopAll();
        std::lock_guard<std::mutex> lk(lib().m);
        lib().live--;
        if (lib().current == this)
            lib().current = nullptr;
    }

    // The poller is joined first so it posts no further device events. The callback thread is then
    // stopped, dropping pending tasks.
    void stopAll() {
        pollStop_ = true;
        pollCv_.notify_all();
        if (poller_.joinable())
            poller_.join();
        thread_.stop();
        Ref<IMobrexCallback> cb;
        Ref<IDeviceObserver> dev;
        Ref<IConnectObserver> con;
        std::lock_guard<std::mutex> lk(m_);
        std::swap(cb, callback_);
        std::swap(dev, deviceObserver_);
        std::swap(con, connectObserver_);
        // lk was declared after the three locals, so it unlocks before they release. An observer's
        // Release that re-enters this object does not block on m_.
        started_ = false;
        // the references drop as the locals go
    }

    MBRESULT setDeviceObserver(IDeviceObserver* observer, bool clear = false) {
        // A negative scripted result refuses registration and keeps the old observer. A
        // non-negative one installs the new observer and is returned, so 1 means registered and
        // returns 1. old lets the previous observer be released after m_ is unlocked.
        int result = scriptCopy().registerResult;
        if (!clear && result < 0)
            return result;
        Ref<IDeviceObserver> old;
        {
            std::lock_guard<std::mutex> lk(m_);
            old = deviceObserver_;
            deviceObserver_ = Ref<IDeviceObserver>(observer);
        }
        return clear ? MBRE_SUCCESS : result;
    }

    Ref<IDeviceObserver> deviceObserver() {
        std::lock_guard<std::mutex> lk(m_);
        return deviceObserver_;
    }

    MBRESULT connect(Ref<IConnectObserver> observer, const std::string& id, bool deliver,
                     int status) {
        {
            std::lock_guard<std::mutex> lk(m_);
            // Stored even when no answer is delivered or the post fails, so
            // mobrex_script_connect_result can still reach it.
            connectObserver_ = observer;
        }
        // MBRE_E_NOTSTARTED covers both a thread that is not running and a full queue.
        if (deliver && !thread_.post([observer, id, status](bool run) {
                if (run)
                    observer->OnConnectResult(status, id.c_str());
            }))
            return MBRE_E_NOTSTARTED;
        return MBRE_SUCCESS;
    }

    int deliverAndWait(std::function<int()> fn) {
        struct Done {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            int result = -1;
        };
        // Done is shared by both threads, so it outlives whichever finishes last. The result is -1
        // when the task is refused or dropped by stop. A caller on the callback thread itself
        // would wait forever, because the task queues behind it.
        auto done = std::make_shared<Done>();
        bool posted = thread_.post([done, fn](bool run) {
            int r = run ? fn() : -1;
            std::lock_guard<std::mutex> lk(done->m);
            done->result = r;
            done->done = true;
            done->cv.notify_all();
        });
        if (!posted)
            return -1;
        std::unique_lock<std::mutex> lk(done->m);
        done->cv.wait(lk, [&] { return done->done; });
        return done->result;
    }

    void pollAdb(int intervalMs) {
        // known is the previous pass's set. With known {A,B} and seen {B,C}, it posts ARRIVED
        // "ADB\C" and REMOVED "ADB\A". A list fetched while stopping is discarded.
        std::set<std::string> known;
        std::unique_lock<std::mutex> lk(pollMutex_);
        while (!pollStop_) {
            lk.unlock();
            std::vector<std::string> now = listAdbDevices(pollStop_);
            std::set<std::string> seen(now.begin(), now.end());
            if (!pollStop_) {
                for (const auto& s : seen)
                    if (!known.count(s))
                        postDeviceEvent(MBRE_DEVICE_ARRIVED, "ADB\\" + s);
                for (const auto& s : known)
                    if (!seen.count(s))
                        postDeviceEvent(MBRE_DEVICE_REMOVED, "ADB\\" + s);
                known.swap(seen);
            }
            lk.lock();
            // Waits intervalMs, or less if stopAll sets pollStop_ and notifies.
            pollCv_.wait_for(lk, std::chrono::milliseconds(intervalMs),
                             [this] { return pollStop_.load(); });
        }
    }

    void postDeviceEvent(int event, std::string id) {
        // Capturing this is sound only because stopAll stops the thread before the object goes;
        // pending tasks then get run=false. A refused post loses the event.
        thread_.post([this, event, id](bool run) {
            if (!run)
                return;
            Ref<IDeviceObserver> o = deviceObserver();
            if (o)
                o->OnDeviceChange(event, id.c_str());
        });
    }

    // Guards started_, callback_ and both observers.
    std::mutex m_;
    bool started_ = false;
    Ref<IMobrexCallback> callback_;
    Ref<IDeviceObserver> deviceObserver_;
    Ref<IConnectObserver> connectObserver_;
    DeviceManager devices_;
    ConnectionManager connections_;
    CallbackThread thread_;
    std::thread poller_;
    std::mutex pollMutex_;
    std::condition_variable pollCv_;
    std::atomic<bool> pollStop_{false};

    friend class DeviceManager;
    friend class ConnectionManager;
};

Ref<Mobrex> currentMobrex() {
    std::lock_guard<std::mutex> lk(lib().m);
    Mobrex* m = lib().current;
    // An object whose count reached zero is being destroyed (its destructor
    // waits for this lock to unlist itself): never revive it.
    if (!m || !m->tryAddRef())
        return Ref<Mobrex>();
    return Ref<Mobrex>::adopt(m);
}

}  // namespace

extern "C" {

MBRESULT GetRunningAndroidServerVersion(int32_t* status, char* version, int32_t capacity) {
    countCall("version");
    if (status)
        *status = 0;
    if (version && capacity > 0)
        std::snprintf(version, static_cast<size_t>(capacity), "%s", "");
    // Always reports that no server is running. status is set to 0 and version is cleared when
    // they are given.
    return MBRE_E_NOTFOUND;
}

MBRESULT CreateMobrex(IMobrex** out, MobrexStartupRecord* startup, const char* client_version) {
    int calls;
    {
        std::lock_guard<std::mutex> lk(lib().m);
        // Counted before the argument check, so a call with null out still uses up the "first"
        // result.
        calls = ++lib().script.counts["create"];
    }
    if (!out || !client_version)
        return MBRE_E_INVALIDARG;
    *out = nullptr;
    auto cancelled = [startup] {
        // Read with a sequentially consistent atomic load, as the start-up record requires, before
        // every wait step.
        return startup && __atomic_load_n(&startup->cancel, __ATOMIC_SEQ_CST) != 0;
    };
    if (startup && startup->progress)
        startup->progress(startup->context, 1, 0);
    // While held, rechecks every 10 ms. Cancelling returns MBRE_E_CANCELLED with *out null and
    // without progress step 2.
    for (;;) {
        if (cancelled())
            return MBRE_E_CANCELLED;
        {
            std::lock_guard<std::mutex> lk(lib().m);
            if (!lib().script.holdCreate)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    Script s = scriptCopy();
    // After set_create_results(3, 0), the first call returns MBRE_NEEDS_REPAIR and later calls
    // succeed. Any result other than MBRE_SUCCESS, positive ones included, returns without an
    // object.
    int result = calls == 1 ? s.createFirst : s.createLater;
    if (result != MBRE_SUCCESS)
        return result;
    *out = new Mobrex;
    if (startup && startup->progress)
        startup->progress(startup->context, 2, 100);
    return MBRE_SUCCESS;
}

MBRESULT RepairMobrex(int32_t, int32_t) {
    countCall("repair");
    return scriptCopy().repair;
}

void MobrexFreeString(char* text) {
    std::free(text);
}

void mobrex_script_reset(void) {
    std::lock_guard<std::mutex> lk(lib().m);
    // A fresh Script clears the counters, adb names and last connect request.
    Script s;
    s.adbMode = false;
    lib().script = s;
}

void mobrex_script_use_adb(int interval_ms) {
    std::lock_guard<std::mutex> lk(lib().m);
    lib().script.adbMode = true;
    // A non-positive interval falls back to 1000 ms.
    lib().script.pollMs = interval_ms > 0 ? interval_ms : 1000;
}

#define SCRIPT_SETTER(name, field, type)         \
    void name(type value) {                      \
        std::lock_guard<std::mutex> lk(lib().m); \
        lib().script.field = value;              \
    }
SCRIPT_SETTER(mobrex_script_set_repair_result, repair, int)
SCRIPT_SETTER(mobrex_script_set_start_result, start, int)
SCRIPT_SETTER(mobrex_script_set_register_result, registerResult, int)
#undef SCRIPT_SETTER

void mobrex_script_set_extended_device_manager(int present) {
    std::lock_guard<std::mutex> lk(lib().m);
    lib().script.extended = present != 0;
}

void mobrex_script_set_create_results(int first, int later) {
    std::lock_guard<std::mutex> lk(lib().m);
    lib().script.createFirst = first;
    lib().script.createLater = later;
}

void mobrex_script_set_initialize_result(int deliver, int value) {
    std::lock_guard<std::mutex> lk(lib().m);
    lib().script.deliverInit = deliver != 0;
    lib().script.initValue = value;
}

void mobrex_script_set_connect_result(int deliver, int status) {
    std::lock_guard<std::mutex> lk(lib().m);
    lib().script.deliverConnect = deliver != 0;
    lib().script.connectStatus = status;
}

void mobrex_script_hold_create(int hold) {
    std::lock_guard<std::mutex> lk(lib().m);
    lib().script.holdCreate = hold != 0;
}

void mobrex_script_set_adb_name(const char* instance_id, const char* serial) {
    if (!instance_id)
        return;
    std::lock_guard<std::mutex> lk(lib().m);
    // A null serial removes the mapping.
    if (serial)
        lib().script.adbNames[instance_id] = serial;
    else
        lib().script.adbNames.erase(instance_id);
}

int mobrex_script_device_event(int event, const char* instance_id) {
    // The Ref keeps the object alive while the event is delivered and waited for. It is -1 when no
    // object is current.
    Ref<Mobrex> m = currentMobrex();
    return m ? m->deviceEvent(event, instance_id ? instance_id : "") : -1;
}

int mobrex_script_server_event(int value) {
    Ref<Mobrex> m = currentMobrex();
    return m ? m->serverEvent(value) : -1;
}

int mobrex_script_connect_result(int status, const char* device_id) {
    Ref<Mobrex> m = currentMobrex();
    return m ? m->connectResult(status, device_id ? device_id : "") : -1;
}

int mobrex_script_count(const char* what) {
    if (!what)
        return 0;
    std::lock_guard<std::mutex> lk(lib().m);
    // "live" is read from Library, not from the call counters.
    if (std::strcmp(what, "live") == 0)
        return lib().live;
    auto it = lib().script.counts.find(what);
    return it == lib().script.counts.end() ? 0 : it->second;
}

int mobrex_script_last_connect(char* device_id, int capacity, int* use_connect_ui) {
    std::lock_guard<std::mutex> lk(lib().m);
    const Script& s = lib().script;
    if (!s.haveConnect)
        return -1;
    if (device_id && capacity > 0)
        std::snprintf(device_id, static_cast<size_t>(capacity), "%s", s.lastConnectId.c_str());
    if (use_connect_ui)
        *use_connect_ui = s.lastConnectUi;
    return 0;
}

}  // extern "C"
