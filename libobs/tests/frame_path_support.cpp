#include "frame_path_support.hpp"

#include <core_test_environment.hpp>
#include <util/base.h>
#include <util/platform.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>

static auto *const env = ::testing::AddGlobalTestEnvironment(
	new CoreTestEnvironment(core_harness_config{0, 0, 0, true}));

namespace {

std::mutex log_mutex;
std::vector<std::string> log_lines;
log_handler_t previous_handler;
void *previous_param;

void log_handler(int level, const char *format, va_list args, void *param)
{
	va_list copy;
	va_copy(copy, args);
	char line[4096];
	vsnprintf(line, sizeof(line), format, copy);
	va_end(copy);
	{
		std::lock_guard<std::mutex> lock(log_mutex);
		log_lines.emplace_back(line);
	}
	if (previous_handler)
		previous_handler(level, format, args, previous_param);
	(void)param;
}

} // namespace

void CoreLog::install()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	if (previous_handler)
		return;
	base_get_log_handler(&previous_handler, &previous_param);
	base_set_log_handler(log_handler, nullptr);
}

void CoreLog::clear()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	log_lines.clear();
}

std::vector<std::string> CoreLog::lines()
{
	std::lock_guard<std::mutex> lock(log_mutex);
	return log_lines;
}

std::vector<std::string> CoreLog::matching(const std::string &pattern)
{
	std::regex re(pattern);
	std::vector<std::string> found;
	for (const std::string &line : lines()) {
		if (std::regex_match(line, re))
			found.push_back(line);
	}
	return found;
}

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
	std::unique_lock<std::mutex> lock(gate->mutex_);
	gate->ticks_++;
	gate->cond_.notify_all();
	while (gate->hold_) {
		gate->held_ = true;
		gate->cond_.notify_all();
		gate->cond_.wait(lock);
	}
	gate->held_ = false;
	(void)seconds;
}

void RenderGate::hold()
{
	std::unique_lock<std::mutex> lock(mutex_);
	hold_ = true;
	cond_.wait(lock, [this] { return held_; });
}

void RenderGate::release()
{
	std::lock_guard<std::mutex> lock(mutex_);
	hold_ = false;
	cond_.notify_all();
}

bool RenderGate::wait_ticks(uint64_t count, uint32_t timeout_ms)
{
	std::unique_lock<std::mutex> lock(mutex_);
	uint64_t target = ticks_ + count;
	return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
			      [&] { return ticks_ >= target; });
}

uint64_t core_now_ms()
{
	return os_gettime_ns() / 1000000;
}
