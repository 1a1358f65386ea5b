/*
 * Keeps status values in one process-wide registry keyed by a text id and an integer key, and
 * counts how many holders registered each id. ZVCModule binds at most one id at a time and
 * forwards its typed status calls to the registry, holding its own mutex and then the registry's.
 * An id's value map is made on its first registration and erased, with all its values, when its
 * count drops to zero. Writes to an id that is not registered are refused rather than creating
 * entries. Reads return copies, and a value of another type reads as zero.
 */
#include "basic/ZVCModule.h"

#include <map>
#include <utility>
#include <variant>

// A key holds nothing, a whole number, a double or a text.
using StatusValue = std::variant<std::monostate, int64_t, double, std::string>;

// holders and values stay in step: an id is in values exactly when it is in holders, because
// registerId and unregisterId add and erase both under the same lock, and store and load never
// insert an id.
struct ZVCStatusRegistry::Impl {
    std::mutex mutex;
    // The number of registerId calls not yet matched by unregisterId. It is at least 1 while the
    // id is present.
    std::map<std::string, int> holders;
    std::map<std::string, std::map<int, StatusValue>> values;

    // Puts `value` in the key's cell of a registered id; false, storing
    // nothing, for an id without holders. The value is made before the
    // lock is taken and the cell's old value goes after it is let go.
    bool store(const char* id, int key, StatusValue value) {
        if (!id)
            return false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = values.find(id);
            if (it == values.end())
                return false;
            // operator[] makes a monostate cell the first time a key is written. Swapping leaves
            // the cell's former value in the local `value`.
            it->second[key].swap(value);
        }
        return true;
    }

    // A copy of the key's value when it holds a T; else T's zero value.
    template <class T>
    T load(const char* id, int key) {
        if (!id)
            return T();
        std::lock_guard<std::mutex> lock(mutex);
        auto it = values.find(id);
        if (it == values.end())
            return T();
        auto cell = it->second.find(key);
        if (cell == it->second.end())
            return T();
        // get_if yields null when the cell holds another alternative. For example, a double stored
        // by setDouble and read through getInt gives 0, not a converted number.
        const T* held = std::get_if<T>(&cell->second);
        return held ? *held : T();
    }
};

ZVCStatusRegistry& ZVCStatusRegistry::Instance() {
    static ZVCStatusRegistry* registry = new ZVCStatusRegistry;
    return *registry;
}

// The state is one static Impl shared by every caller, independent of the object impl() is called
// on.
ZVCStatusRegistry::Impl& ZVCStatusRegistry::impl() {
    static Impl* state = new Impl;
    return *state;
}

void ZVCStatusRegistry::registerId(const char* id) {
    if (!id)
        return;
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.holders.find(id);
    if (it == state.holders.end()) {
        // The count starts at 0 and is raised to 1 just below. values[id] makes the empty map that
        // lets store accept this id.
        it = state.holders.emplace(id, 0).first;
        state.values[id];
    }
    ++it->second;
}

void ZVCStatusRegistry::unregisterId(const char* id) {
    if (!id)
        return;
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.holders.find(id);
    if (it == state.holders.end())
        return;
    // Example: two modules register "a" (count 2). The first unregister drops the count to 1 and
    // keeps the values; the second drops it to 0 and erases them.
    if (--it->second > 0)
        return;
    state.holders.erase(it);
    state.values.erase(id);
}

bool ZVCStatusRegistry::setInt(const char* id, int key, int64_t value) {
    return impl().store(id, key, value);
}

bool ZVCStatusRegistry::setDouble(const char* id, int key, double value) {
    return impl().store(id, key, value);
}

bool ZVCStatusRegistry::setString(const char* id, int key, const char* value) {
    // A null text is stored as an empty string rather than refused, so only the id decides
    // success.
    return impl().store(id, key, std::string(value ? value : ""));
}

int64_t ZVCStatusRegistry::getInt(const char* id, int key) {
    return impl().load<int64_t>(id, key);
}

double ZVCStatusRegistry::getDouble(const char* id, int key) {
    return impl().load<double>(id, key);
}

std::string ZVCStatusRegistry::getString(const char* id, int key) {
    return impl().load<std::string>(id, key);
}

bool ZVCStatusRegistry::isRegistered(const char* id) {
    if (!id)
        return false;
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.holders.count(id) != 0;
}

ZVCModule::~ZVCModule() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!id_.empty())
        ZVCStatusRegistry::Instance().unregisterId(id_.c_str());
    id_.clear();
}

void ZVCModule::setID(std::string id) {
    // clearID runs before this lock is taken because it locks mutex_ itself and std::mutex is not
    // recursive. Between the two locks, another thread may see the module with no id.
    clearID();
    std::lock_guard<std::mutex> lock(mutex_);
    if (id.empty())
        return;
    id_ = std::move(id);
    // The id is moved into id_ first, so the registry reads the member's text.
    ZVCStatusRegistry::Instance().registerId(id_.c_str());
}

void ZVCModule::clearID() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id_.empty())
        return;
    ZVCStatusRegistry::Instance().unregisterId(id_.c_str());
    id_.clear();
}

std::string ZVCModule::getID() {
    std::lock_guard<std::mutex> lock(mutex_);
    return id_;
}

bool ZVCModule::setStatus(int key, const char* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // setID never registers an empty id, so while the module has none these calls look up the
    // empty text in the registry.
    return ZVCStatusRegistry::Instance().setString(id_.c_str(), key, value);
}

bool ZVCModule::setStatus(int key, double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ZVCStatusRegistry::Instance().setDouble(id_.c_str(), key, value);
}

bool ZVCModule::setStatus(int key, int64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ZVCStatusRegistry::Instance().setInt(id_.c_str(), key, value);
}

int64_t ZVCModule::getIntStatus(int key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ZVCStatusRegistry::Instance().getInt(id_.c_str(), key);
}

double ZVCModule::getDoubleStatus(int key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ZVCStatusRegistry::Instance().getDouble(id_.c_str(), key);
}

std::string ZVCModule::getStringStatus(int key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ZVCStatusRegistry::Instance().getString(id_.c_str(), key);
}
