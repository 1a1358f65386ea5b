#include "core_log.hpp"

#include "log_capture.hpp"

#include <mutex>
#include <regex>

namespace {

std::mutex capture_mutex;
// Lives until the process ends: the core may log from its threads up to
// the last moment.
LogCapture *capture;

} // namespace

void CoreLog::install()
{
	std::lock_guard<std::mutex> lock(capture_mutex);
	if (!capture)
		capture = new LogCapture();
}

void CoreLog::clear()
{
	std::lock_guard<std::mutex> lock(capture_mutex);
	if (capture)
		capture->clear();
}

std::vector<std::string> CoreLog::lines()
{
	std::lock_guard<std::mutex> lock(capture_mutex);
	std::vector<std::string> texts;
	if (capture) {
		for (auto &line : capture->lines())
			texts.push_back(std::move(line.second));
	}
	return texts;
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
