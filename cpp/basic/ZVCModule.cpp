#include "basic/ZVCModule.h"

#include <map>
#include <utility>

namespace {

struct Cell {
    enum Kind { kNone = 0, kInt = 1, kDouble = 2, kText = 3 };
    Kind kind = kNone;
    int64_t int_value = 0;
    double double_value = 0.0;
    std::string text;
};

}  // namespace

struct ZVCStatusRegistry::Impl {
    std::mutex mutex;
    std::map<std::string, int> holders;
    std::map<std::string, std::map<int, Cell>> values;

    // The key's cell of a registered id, or null; under the mutex.
    Cell* cellFor(const char* id, int key) {
        auto it = values.find(id);
        if (it == values.end())
            return nullptr;
        return &it->second[key];
    }
    const Cell* findCell(const char* id, int key) {
        auto it = values.find(id);
        if (it == values.end())
            return nullptr;
        auto cell = it->second.find(key);
        return cell == it->second.end() ? nullptr : &cell->second;
    }
};

ZVCStatusRegistry& ZVCStatusRegistry::Instance() {
    static ZVCStatusRegistry* registry = new ZVCStatusRegistry;
    return *registry;
}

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
    if (--it->second > 0)
        return;
    state.holders.erase(it);
    state.values.erase(id);
}

bool ZVCStatusRegistry::setInt(const char* id, int key, int64_t value) {
    if (!id)
        return false;
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(state.mutex);
    Cell* cell = state.cellFor(id, key);
    if (!cell)
        return false;
    cell->text.clear();
    cell->text.shrink_to_fit();
    cell->kind = Cell::kInt;
    cell->int_value = value;
    return true;
}

bool ZVCStatusRegistry::setDouble(const char* id, int key, double value) {
    if (!id)
        return false;
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(state.mutex);
    Cell* cell = state.cellFor(id, key);
    if (!cell)
        return false;
    cell->text.clear();
    cell->text.shrink_to_fit();
    cell->kind = Cell::kDouble;
    cell->double_value = value;
    return true;
}

bool ZVCStatusRegistry::setString(const char* id, int key, const char* value) {
    if (!id)
        return false;
    // The copy is made before the lock is taken.
    std::string text = value ? value : "";
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(state.mutex);
    Cell* cell = state.cellFor(id, key);
    if (!cell)
        return false;
    cell->kind = Cell::kText;
    cell->text.swap(text);
    return true;
}

int64_t ZVCStatusRegistry::getInt(const char* id, int key) {
    if (!id)
        return 0;
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(state.mutex);
    const Cell* cell = state.findCell(id, key);
    return cell && cell->kind == Cell::kInt ? cell->int_value : 0;
}

double ZVCStatusRegistry::getDouble(const char* id, int key) {
    if (!id)
        return 0.0;
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(state.mutex);
    const Cell* cell = state.findCell(id, key);
    return cell && cell->kind == Cell::kDouble ? cell->double_value : 0.0;
}

std::string ZVCStatusRegistry::getString(const char* id, int key) {
    if (!id)
        return std::string();
    Impl& state = impl();
    std::lock_guard<std::mutex> lock(state.mutex);
    const Cell* cell = state.findCell(id, key);
    return cell && cell->kind == Cell::kText ? cell->text : std::string();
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
    clearID();
    std::lock_guard<std::mutex> lock(mutex_);
    if (id.empty())
        return;
    id_ = std::move(id);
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
    return id_;
}

bool ZVCModule::setStatus(int key, const char* value) {
    return ZVCStatusRegistry::Instance().setString(id_.c_str(), key, value);
}

bool ZVCModule::setStatus(int key, double value) {
    return ZVCStatusRegistry::Instance().setDouble(id_.c_str(), key, value);
}

bool ZVCModule::setStatus(int key, int64_t value) {
    return ZVCStatusRegistry::Instance().setInt(id_.c_str(), key, value);
}

int64_t ZVCModule::getIntStatus(int key) {
    return ZVCStatusRegistry::Instance().getInt(id_.c_str(), key);
}

double ZVCModule::getDoubleStatus(int key) {
    return ZVCStatusRegistry::Instance().getDouble(id_.c_str(), key);
}

std::string ZVCModule::getStringStatus(int key) {
    return ZVCStatusRegistry::Instance().getString(id_.c_str(), key);
}
