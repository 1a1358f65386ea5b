// The base of the SDK's pipeline objects. A module carries a text id (the
// stream's id, given by the pusher or player that owns it) and publishes
// status values under integer keys; the values live in one process-wide
// registry keyed by the id, so every module carrying the same id reads the
// same values. Registration is counted: values survive until the last
// holder of an id clears it.
//
// Lock order: a module's own mutex before the registry's.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Marker listed beside ZVCModule among the bases of the SDK's modules.
class ZVIModule {};

class ZVCModule {
public:
    ZVCModule() = default;
    ZVCModule(const ZVCModule&) = delete;
    ZVCModule& operator=(const ZVCModule&) = delete;

    // Clears the id (as clearID).
    virtual ~ZVCModule();
    // Clears the old id (through the virtual clearID), then registers the
    // new one unless it is empty.
    virtual void setID(std::string id);
    virtual void clearID();
    // The id, and every status call below, are read under the module's
    // lock: a session sets its modules' ids on its own thread while theirs
    // publish status.
    virtual std::string getID();
    // False, storing nothing, while the module has no id.
    virtual bool setStatus(int key, const char* value);
    virtual bool setStatus(int key, double value);
    virtual bool setStatus(int key, int64_t value);
    // The zero value of the kind asked for when the key holds nothing or
    // another kind.
    virtual int64_t getIntStatus(int key);
    virtual double getDoubleStatus(int key);
    // A copy taken under the registry's lock, so that a reader never sees a
    // text that another thread is replacing.
    virtual std::string getStringStatus(int key);

private:
    std::string id_;
    std::mutex mutex_;
};

// The process-wide status values by id and key. Created on first use and
// never destroyed: loops and workers may read it while the process exits.
// A null id makes every operation do nothing and return false or zero.
class ZVCStatusRegistry {
public:
    static ZVCStatusRegistry& Instance();

    void registerId(const char* id);
    void unregisterId(const char* id);
    bool setInt(const char* id, int key, int64_t value);
    bool setDouble(const char* id, int key, double value);
    bool setString(const char* id, int key, const char* value);
    int64_t getInt(const char* id, int key);
    double getDouble(const char* id, int key);
    std::string getString(const char* id, int key);

    // Ids that currently have holders (for tests of the counting).
    bool isRegistered(const char* id);

private:
    ZVCStatusRegistry() = default;
    struct Impl;
    Impl& impl();
};

namespace ZVCloud {

// Base of the session's value container.
class StateBase {
public:
    virtual ~StateBase() = default;

protected:
    bool flag_ = false;
};

}  // namespace ZVCloud
