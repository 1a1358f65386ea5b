#pragma once

namespace bgfx {
namespace detail {

// Appends one line to the call log of the recording back end.
void recordingAppend(const char* line);

}  // namespace detail
}  // namespace bgfx
