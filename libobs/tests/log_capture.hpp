// Captures the core's log lines (level and text) for the life of the
// object; earlier handlers keep receiving them.
#pragma once

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Chains into the core's log handler and keeps every line as a level and text pair, so tests can
// look for exact lines or count those with a prefix.
class LogCapture {
      public:
	// Saves the current handler and its parameter before installing this one, so the destructor
	// can put them back and every line still reaches them.
	LogCapture()
	{
		base_get_log_handler(&previous_, &previous_param_);
		base_set_log_handler(handler, this);
	}
	~LogCapture() { base_set_log_handler(previous_, previous_param_); }
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	bool has(int level, const std::string &text) const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		for (const auto &l : lines_)
			if (l.first == level && l.second == text)
				return true;
		return false;
	}

	// rfind from position 0 matches only at the start of the text, so this counts lines beginning
	// with prefix; an empty prefix counts every line.
	int count(const std::string &prefix) const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		int n = 0;
		for (const auto &l : lines_)
			n += l.second.rfind(prefix, 0) == 0;
		return n;
	}

	std::vector<std::pair<int, std::string>> lines() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return lines_;
	}

	void clear()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		lines_.clear();
	}

      private:
	// Formats from a copy because args is passed on unchanged to the previous handler afterwards.
	// Text longer than 4095 characters is cut short.
	static void handler(int level, const char *format, va_list args,
			    void *param)
	{
		auto *self = static_cast<LogCapture *>(param);
		va_list copy;
		va_copy(copy, args);
		char line[4096];
		vsnprintf(line, sizeof(line), format, copy);
		va_end(copy);
		{
			std::lock_guard<std::mutex> lock(self->mutex_);
			self->lines_.emplace_back(level, line);
		}
		if (self->previous_)
			self->previous_(level, format, args,
					self->previous_param_);
	}

	// Mutable so the const readers can lock it.
	mutable std::mutex mutex_;
	std::vector<std::pair<int, std::string>> lines_;
	log_handler_t previous_ = nullptr;
	void *previous_param_ = nullptr;
};
