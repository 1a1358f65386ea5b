// Shared pieces of the frame-path tests: the core's log lines, and a gate
// that holds the core's render thread at the start of a tick so that a test
// decides when pending frames may be consumed.
#pragma once

#include "core_log.hpp"

#include <obs.h>
#include <peers/gate.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class RenderGate {
      public:
	RenderGate();
	~RenderGate();

	// Returns once the render thread waits at the gate.
	void hold();
	void release();
	// Waits until the render thread started `count` more ticks; false on
	// timeout.
	bool wait_ticks(uint64_t count, uint32_t timeout_ms = 5000);

      private:
	static void tick(void *param, float seconds);

	std::mutex mutex_;
	std::condition_variable cond_;
	uint64_t ticks_ = 0;
	peers::Gate gate_;
};

// Monotonic clock of the core, in ms.
uint64_t core_now_ms();
