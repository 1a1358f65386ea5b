// Waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace peers {

// Polls `done` until it holds (true) or `timeout` passes (false). `done` is
// asked once more after the time-out, so a condition that became true at the
// last moment is not reported as a failure.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::chrono::milliseconds poll = std::chrono::milliseconds(5));

}  // namespace peers
