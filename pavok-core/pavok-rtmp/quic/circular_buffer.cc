/*
 * A growing ring of bytes: size_ bytes are held starting at read_, write_ is where the next byte
 * goes, and both indices wrap modulo capacity_. write first grows the block when free space is
 * short, copying the held bytes unwrapped to its front, then copies in at most two pieces; read
 * copies out the same way.
 */
#include "circular_buffer.h"

#include <cstdlib>
#include <cstring>

CircularBuffer::~CircularBuffer() {
    std::free(storage_);
}

bool CircularBuffer::write(const uint8_t* data, size_t n) {
    if (n == 0)
        return true;
    if (capacity_ - size_ < n) {
        // The larger of twice the capacity and what is needed: with 10 held in 10, writing 5 gives
        // 20; then with 15 held, writing 50 gives 65.
        size_t grown = capacity_ * 2 > size_ + n ? capacity_ * 2 : size_ + n;
        uint8_t* bigger = static_cast<uint8_t*>(std::malloc(grown));
        if (!bigger)
            return false;
        // the held bytes, unwrapped, at the start of the new block
        size_t first = capacity_ - read_ < size_ ? capacity_ - read_ : size_;
        if (first)
            std::memcpy(bigger, storage_ + read_, first);
        if (size_ > first)
            std::memcpy(bigger + first, storage_, size_ - first);
        std::free(storage_);
        storage_ = bigger;
        capacity_ = grown;
        read_ = 0;
        write_ = size_;
    }
    size_t first = capacity_ - write_ < n ? capacity_ - write_ : n;
    std::memcpy(storage_ + write_, data, first);
    if (n > first)
        std::memcpy(storage_, data + first, n - first);
    write_ = (write_ + n) % capacity_;
    size_ += n;
    return true;
}

size_t CircularBuffer::read(uint8_t* out, size_t n) {
    if (n > size_)
        n = size_;
    if (n == 0)
        return 0;
    size_t first = capacity_ - read_ < n ? capacity_ - read_ : n;
    std::memcpy(out, storage_ + read_, first);
    if (n > first)
        std::memcpy(out + first, storage_, n - first);
    read_ = (read_ + n) % capacity_;
    size_ -= n;
    // Rewinding an emptied buffer lets the next write start at offset zero in one piece.
    if (size_ == 0)
        read_ = write_ = 0;
    return n;
}
