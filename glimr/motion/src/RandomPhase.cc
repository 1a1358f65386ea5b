/*
 * Holds the one replaceable source behind a mutex; setting and drawing both take it, so a draw and
 * a swap never overlap. Example: a source giving 123456 yields 23456 / 100000 = 0.23456.
 */
#include "RandomPhase.h"

#include <mutex>
#include <random>

namespace glimr {

namespace {

std::mutex gRandomLock;
RandomPhaseSource gRandomSource;

}  // namespace

void setRandomPhaseSource(RandomPhaseSource source) {
    std::lock_guard<std::mutex> guard(gRandomLock);
    gRandomSource = std::move(source);
}

float drawRandomPhase() {
    std::lock_guard<std::mutex> guard(gRandomLock);
    uint32_t value = 0;
    if (gRandomSource) {
        value = gRandomSource();
    } else {
        std::random_device device;
        value = device();
    }
    return float(value % 100000u) / 100000.0f;
}

}  // namespace glimr
