#include "bgfx/recording.h"

#include <deque>

#include "recording_log.h"

namespace bgfx {
namespace {

// The layer is used from one thread; the log needs no lock.
std::deque<std::string>& lines() {
    static std::deque<std::string> log;
    return log;
}

size_t g_dropped = 0;

}  // namespace

namespace detail {

void recordingAppend(const char* line) {
    std::deque<std::string>& log = lines();
    if (log.size() >= recording::kMaxLines) {
        log.pop_front();
        ++g_dropped;
    }
    log.emplace_back(line);
}

}  // namespace detail

namespace recording {

std::vector<std::string> calls() {
    return std::vector<std::string>(lines().begin(), lines().end());
}

void clear() {
    lines().clear();
    g_dropped = 0;
}

size_t dropped() {
    return g_dropped;
}

}  // namespace recording
}  // namespace bgfx
