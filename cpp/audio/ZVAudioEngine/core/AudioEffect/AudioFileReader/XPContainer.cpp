// The PCM byte ring; see XPContainer.h.
#include "XPContainer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ZVCloud {

// The selector starts at 0 and nothing here changes it, so lock() returns the mutex made here;
// mutex1_ is never created in this file.
XPContainer::XPContainer() : mutex2_(std::make_unique<std::mutex>()) {}

// UnInit takes the same lock, frees the ring and events, and returns at once when Init never
// succeeded.
XPContainer::~XPContainer() {
    UnInit();
}

// Both buffers are allocated before any member changes, so a failed call (negative capacity or
// failed allocation) leaves an existing ring and its data as they were. A successful re-Init drops
// all buffered bytes.
bool XPContainer::Init(bool events, bool overwrite, int capacity) {
    std::lock_guard<std::mutex> guard(lock());
    if (capacity < 0)
        return false;
    if (capacity == 0)
        capacity = kDefaultCapacity;
    std::unique_ptr<XPEvent> space;
    std::unique_ptr<XPEvent> data;
    if (events) {
        space = std::make_unique<XPEvent>();
        data = std::make_unique<XPEvent>();
    }
    // nothrow new yields null rather than throwing, so a capacity too large to allocate returns
    // false instead of throwing past the guard.
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[kScratchSize]);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]);
    if (!scratch || !buffer)
        return false;

    events_ = events;
    space_event_ = std::move(space);
    data_event_ = std::move(data);
    overwrite_ = overwrite;
    scratch_ = std::move(scratch);
    buffer_ = std::move(buffer);
    capacity_ = capacity;
    fill_ = 0;
    write_pos_ = 0;
    read_pos_ = 0;
    state_ = 1;
    initialised_ = true;
    return true;
}

bool XPContainer::UnInit() {
    std::lock_guard<std::mutex> guard(lock());
    if (!initialised_)
        return true;
    buffer_.reset();
    scratch_.reset();
    space_event_.reset();
    data_event_.reset();
    capacity_ = 0;
    fill_ = 0;
    write_pos_ = 0;
    read_pos_ = 0;
    initialised_ = false;
    return true;
}

int XPContainer::DataIn(const uint8_t* bytes, int length) {
    std::lock_guard<std::mutex> guard(lock());
    // A write is all or nothing and overwrite_ is not consulted: with capacity 65536 and fill
    // 65000, a 600-byte write returns 0 and stores nothing.
    if (!initialised_ || bytes == nullptr || length <= 0 || capacity_ - fill_ < length)
        return 0;
    // Wrap example: capacity 100, write_pos_ 90, length 20 puts 10 bytes at 90..99 and 10 at 0..9,
    // leaving write_pos_ at 10. Without a wrap the second copy moves 0 bytes.
    const int first = std::min(length, capacity_ - write_pos_);
    std::memcpy(buffer_.get() + write_pos_, bytes, static_cast<size_t>(first));
    std::memcpy(buffer_.get(), bytes + first, static_cast<size_t>(length - first));
    write_pos_ = (write_pos_ + length) % capacity_;
    fill_ += length;
    if (events_ && data_event_)
        data_event_->Signal();
    return length;
}

int XPContainer::DataOut(uint8_t* bytes, int length) {
    std::lock_guard<std::mutex> guard(lock());
    if (!initialised_ || bytes == nullptr || length <= 0 || fill_ == 0)
        return 0;
    // A read is partial: asking 4096 with fill_ 1000 returns 1000. The split into two copies
    // mirrors DataIn's.
    const int count = std::min(length, fill_);
    const int first = std::min(count, capacity_ - read_pos_);
    std::memcpy(bytes, buffer_.get() + read_pos_, static_cast<size_t>(first));
    std::memcpy(bytes + first, buffer_.get(), static_cast<size_t>(count - first));
    read_pos_ = (read_pos_ + count) % capacity_;
    fill_ -= count;
    // Each successful read signals space and each write signals data, but only when Init was asked
    // for events.
    if (events_ && space_event_)
        space_event_->Signal();
    return count;
}

int XPContainer::fill() const {
    std::lock_guard<std::mutex> guard(lock());
    return fill_;
}

int XPContainer::capacity() const {
    std::lock_guard<std::mutex> guard(lock());
    return capacity_;
}

}  // namespace ZVCloud
