// Shared pieces of the frame-path tests: the core's log lines, and a gate
// that holds the core's render thread at the start of a tick so that a test
// decides when pending frames may be consumed.
#pragma once

#include <obs.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

// Every line the core logs from the moment of install; earlier handlers
// still get them.
class CoreLog {
      public:
	static void install();
	static void clear();
	static std::vector<std::string> lines();
	// Lines that match the whole pattern.
	static std::vector<std::string> matching(const std::string &pattern);
};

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
	bool hold_ = false;
	bool held_ = false;
	uint64_t ticks_ = 0;
};

// Monotonic clock of the core, in ms.
uint64_t core_now_ms();
