/*
 * Implements the two log buffers declared in the header. ZVCPtrBuffer keeps its position at or
 * below its length and its length at or below its capacity: Attach and Set assert on a violation
 * and then clamp the value, and Write clamps a position past the content back to its end.
 * ZVCAutoBuffer grows one heap block with realloc, in whole multiples of its unit and never past
 * kMaxSize. Its new bytes are zeroed, so growing never exposes stale memory. Reset frees the block
 * and returns the buffer to its empty state.
 */
#include "basic/ZVCBuffer.h"

#include <cstdlib>
#include <cstring>

#include "basic/log/zvlog.h"

void ZVCPtrBuffer::Attach(void* data, size_t length, size_t capacity) {
    // With no memory, the capacity and length below become 0, so later Writes copy nothing instead
    // of writing through null.
    if (!data)
        ZVF_ASSERT(data != nullptr);
    // Clamping here keeps length ≤ capacity, which every later capacity minus position subtraction
    // relies on.
    if (length > capacity) {
        ZVF_ASSERT(length <= capacity);
        length = capacity;
    }
    data_ = static_cast<char*>(data);
    capacity_ = data ? capacity : 0;
    length_ = data ? length : 0;
    position_ = 0;
}

size_t ZVCPtrBuffer::Write(const void* bytes, size_t count, size_t position) {
    if (!data_ || !bytes) {
        ZVF_ASSERT(data_ != nullptr && bytes != nullptr);
        return 0;
    }
    if (position > length_) {
        // Writing there would leave stale bytes between the content and the
        // copy.
        ZVF_ASSERT(position <= length_);
        position = length_;
    }
    // Since position ≤ length ≤ capacity, this never underflows. With capacity 10, position 8 and
    // count 5, only 2 bytes are copied.
    size_t copied = count < capacity_ - position ? count : capacity_ - position;
    // memmove rather than memcpy, so the source may overlap this buffer's own memory.
    memmove(data_ + position, bytes, copied);
    if (position + copied > length_)
        length_ = position + copied;
    return copied;
}

size_t ZVCPtrBuffer::Write(const void* bytes, size_t count) {
    size_t copied = Write(bytes, count, position_);
    position_ += copied;
    if (position_ > length_)
        position_ = length_;
    return copied;
}

void ZVCPtrBuffer::Set(size_t position, size_t length) {
    if (!data_)
        ZVF_ASSERT(data_ != nullptr);
    if (length > capacity_) {
        ZVF_ASSERT(length <= capacity_);
        length = capacity_;
    }
    // The length is capped first, so the position is checked against the capped length and never
    // ends past the content.
    if (position > length) {
        ZVF_ASSERT(position <= length);
        position = length;
    }
    length_ = length;
    position_ = position;
}

bool ZVCAutoBuffer::Reserve(size_t size) {
    if (size <= capacity_)
        return true;
    if (size > kMaxSize) {
        zvf_assert(__FILE__, __LINE__, "", "_len <= 10 * 1024 * 1024");
        return false;
    }
    // Rounds up to a whole number of units: a size of 130 with a unit of 128 gives 256.
    size_t malloc_size = (size + unit_ - 1) / unit_ * unit_;
    // realloc on a null block allocates fresh. On failure it leaves the old block, so the buffer
    // stays as it was.
    void* grown = realloc(data_, malloc_size);
    if (!grown) {
        zvf_assert_msg(__FILE__, __LINE__, "", "grown != nullptr",
                       "_len=%llu, m_nMallocUnitSize=%llu, nMallocSize=%llu, m_nCapacity=%llu",
                       static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(unit_),
                       static_cast<unsigned long long>(malloc_size),
                       static_cast<unsigned long long>(capacity_));
        return false;
    }
    data_ = static_cast<char*>(grown);
    // Zeroes only the added range, from the old capacity up to the new one.
    memset(data_ + capacity_, 0, malloc_size - capacity_);
    capacity_ = malloc_size;
    return true;
}

bool ZVCAutoBuffer::Write(const void* bytes, size_t count) {
    if (!bytes || count == 0)
        return count == 0;
    // Both terms stay near kMaxSize, so position_ + count cannot wrap around.
    if (count > kMaxSize || !Reserve(position_ + count))
        return false;
    memcpy(data_ + position_, bytes, count);
    position_ += count;
    if (position_ > length_)
        length_ = position_;
    return true;
}

void ZVCAutoBuffer::Reset() {
    free(data_);
    data_ = nullptr;
    // The unit is kept, so a reset buffer grows again in the same steps.
    position_ = length_ = capacity_ = 0;
}
