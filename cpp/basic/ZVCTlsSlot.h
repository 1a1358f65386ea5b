// A thread-local slot whose values are also recorded per thread in one
// process-wide registry, so that the values of threads that ended without
// clearing them (a pending note of the log) are handed to the slot's
// cleanup function by a sweep that runs at most every 30 minutes.
#pragma once

#include <pthread.h>

#include <cstdint>

class ZVCTlsSlot {
public:
    using Cleanup = void (*)(void* value);
    // How often a set may sweep the values of ended threads.
    static constexpr uint64_t kSweepIntervalMs = 1800000;

    explicit ZVCTlsSlot(Cleanup cleanup = nullptr);
    // Forgets the recorded values without cleaning them up.
    ~ZVCTlsSlot();
    ZVCTlsSlot(const ZVCTlsSlot&) = delete;
    ZVCTlsSlot& operator=(const ZVCTlsSlot&) = delete;

    void* get() const { return pthread_getspecific(key_); }
    // Sets the calling thread's value and records it; may run the sweep.
    void set(void* value);

    // Hands every recorded value of a thread that no longer exists to its
    // slot's cleanup function and forgets it (what the periodic sweep does).
    static void SweepEndedThreads();

private:
    pthread_key_t key_;
    Cleanup cleanup_;
};
