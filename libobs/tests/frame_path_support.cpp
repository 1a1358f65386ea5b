/*
 * Counts the core's ticks from a registered tick callback and lets a test hold that callback at a
 * gate until it releases it. The count is raised under the mutex and announced before the gate is
 * passed, so waiters wake even while a tick is held. The destructor releases before unregistering,
 * so a held tick can return.
 */
#include "frame_path_support.hpp"

#include <core_test_environment.hpp>
#include <util/base.h>
#include <util/platform.h>

#include <chrono>

static auto *const env = ::testing::AddGlobalTestEnvironment(
	new CoreTestEnvironment(core_harness_config{0, 0, 0, true}));

RenderGate::RenderGate()
{
	obs_add_tick_callback(tick, this);
}

RenderGate::~RenderGate()
{
	release();
	obs_remove_tick_callback(tick, this);
}

void RenderGate::tick(void *param, float seconds)
{
	auto *gate = static_cast<RenderGate *>(param);
	{
		std::lock_guard<std::mutex> lock(gate->mutex_);
		gate->ticks_++;
	}
	gate->cond_.notify_all();
	gate->gate_.Pass();
	(void)seconds;
}

void RenderGate::hold()
{
	gate_.Hold();
	gate_.WaitForWaiting(1, std::chrono::minutes(10));
}

void RenderGate::release()
{
	gate_.Release();
}

bool RenderGate::wait_ticks(uint64_t count, uint32_t timeout_ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	// The target is taken under the lock, so ticks that happened before the call don't count
	// toward `count`.
	uint64_t target = ticks_ + count;
	return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
			      [&] { return ticks_ >= target; });
}

uint64_t core_now_ms()
{
	return os_gettime_ns() / 1000000;
}
