// Byte buffers of the log: ZVCPtrBuffer over memory it does not own (a line
// on the stack, the mapped buffer file), ZVCAutoBuffer growing on the heap.
// Both report a violated precondition with zvf_assert and go on with the
// nearest sound values, never writing outside their memory.
#pragma once

#include <cstddef>
#include <cstdint>

class ZVCPtrBuffer {
public:
    ZVCPtrBuffer() = default;
    ZVCPtrBuffer(void* data, size_t length, size_t capacity) { Attach(data, length, capacity); }

    // Takes memory of `capacity` bytes holding `length` of content; the
    // position goes to 0.
    void Attach(void* data, size_t length, size_t capacity);

    // Copies at most capacity - position bytes at `position`; the length
    // becomes the larger of itself and the end of what was copied. Returns
    // the count copied.
    size_t Write(const void* bytes, size_t count, size_t position);
    // The same at the current position, which then moves behind the copy.
    size_t Write(const void* bytes, size_t count);
    // The length is capped at the capacity, the position kept within it.
    void Set(size_t position, size_t length);

    char* Ptr() const { return data_; }
    char* PosPtr() const { return data_ + position_; }
    size_t Pos() const { return position_; }
    size_t Length() const { return length_; }
    size_t Capacity() const { return capacity_; }
    size_t Free() const { return capacity_ - position_; }

private:
    char* data_ = nullptr;
    size_t position_ = 0;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

class ZVCAutoBuffer {
public:
    // Largest size the buffer grows to.
    static constexpr size_t kMaxSize = 10 * 1024 * 1024;

    explicit ZVCAutoBuffer(size_t malloc_unit = 128) : unit_(malloc_unit ? malloc_unit : 1) {}
    ~ZVCAutoBuffer() { Reset(); }
    ZVCAutoBuffer(const ZVCAutoBuffer&) = delete;
    ZVCAutoBuffer& operator=(const ZVCAutoBuffer&) = delete;

    // Appends at the position (growing as needed) and moves the position
    // behind the copy; false when the buffer cannot grow that far.
    bool Write(const void* bytes, size_t count);
    // Makes room for `size` bytes; new bytes are zero.
    bool Reserve(size_t size);
    // Frees the data and zeroes the four numbers.
    void Reset();

    char* Ptr() const { return data_; }
    size_t Pos() const { return position_; }
    size_t Length() const { return length_; }
    size_t Capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    size_t position_ = 0;
    size_t length_ = 0;
    size_t capacity_ = 0;
    size_t unit_;
};
