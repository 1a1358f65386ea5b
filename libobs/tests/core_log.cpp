#include "core_log.hpp"

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <regex>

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
