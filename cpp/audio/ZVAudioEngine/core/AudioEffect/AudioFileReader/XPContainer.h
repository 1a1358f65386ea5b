// The byte ring that holds one decoded player's PCM between the decoder's
// push and the engine's input-slot pull. A write is taken whole or not at
// all; a read takes what is there up to the length asked. Optionally
// signals a space event after a read and a data event after a write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZVAudioEngine/core/AudioUtil/xpevent.h"
#include "basic/ZVCModule.h"

namespace ZVCloud {

class XPContainer : public StateBase {
public:
    static constexpr int kDefaultCapacity = 65536;
    static constexpr int kScratchSize = 8192;

    XPContainer();
    ~XPContainer() override;
    XPContainer(const XPContainer&) = delete;
    XPContainer& operator=(const XPContainer&) = delete;

    // The base's hook, which the container does not use.
    virtual bool IsAsync() { return false; }
    virtual bool UnInit();
    // Capacity 0 means kDefaultCapacity; a negative one fails.
    virtual bool Init(bool events, bool overwrite, int capacity);

    // Stores all `length` bytes and returns length, or stores nothing and
    // returns 0 when they do not fit.
    int DataIn(const uint8_t* bytes, int length);
    // Takes up to `length` bytes; returns the count.
    int DataOut(uint8_t* bytes, int length);

    int fill() const;
    int capacity() const;
    bool overwrite() const { return overwrite_; }
    int state() const { return state_; }

private:
    // All below guarded by lock().
    std::mutex& lock() const { return lock_selector_ == 0 ? *mutex2_ : *mutex1_; }

    bool initialised_ = false;
    int state_ = 1;
    uint8_t lock_selector_ = 0;
    std::unique_ptr<std::mutex> mutex1_;
    std::unique_ptr<std::mutex> mutex2_;
    std::unique_ptr<XPEvent> space_event_;
    std::unique_ptr<XPEvent> data_event_;
    int write_pos_ = 0;
    int read_pos_ = 0;
    bool events_ = false;
    bool overwrite_ = false;  // stored only: writes never overwrite
    std::unique_ptr<uint8_t[]> scratch_;
    std::unique_ptr<uint8_t[]> buffer_;
    int capacity_ = 0;
    int fill_ = 0;
};

}  // namespace ZVCloud
