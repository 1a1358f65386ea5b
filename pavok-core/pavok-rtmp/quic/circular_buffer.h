// A byte queue in one growing block: writes wrap around its end, and a
// write that does not fit grows the block (to twice its size or to what
// is needed) with the wrapped part moved so that the order is kept.
#pragma once

#include <cstddef>
#include <cstdint>

class CircularBuffer {
public:
    CircularBuffer() = default;
    ~CircularBuffer();
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    // False when memory ran out (nothing is written then).
    bool write(const uint8_t* data, size_t n);
    // Up to n bytes; the count.
    size_t read(uint8_t* out, size_t n);
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

private:
    uint8_t* storage_ = nullptr;
    size_t size_ = 0;
    size_t read_ = 0;
    size_t write_ = 0;
    size_t capacity_ = 0;
};
