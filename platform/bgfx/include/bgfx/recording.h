// The recording back end (renderer type Noop) draws nothing and keeps a log
// of the calls made into the layer, one line per call, so that render and
// graph logic can be checked without pixels. Lines read like the call:
//   touch(0)
//   setViewFrameBuffer(0, 3)
//   setTexture(0, s_texColor, 5, 0xffffffff)
//   setState(0x000000000121200f, 0x00000000)
//   submit(0, vs_simple+fs_simple)
//   frame() -> 2
// Handles appear as numbers (65535 for the invalid one), uniforms by name,
// programs by their shaders' names (setName) joined with '+'.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bgfx {
namespace recording {

// The lines recorded since start-up or the last clear(), oldest first. At
// most kMaxLines are kept; older lines are dropped first.
std::vector<std::string> calls();
void clear();
// Lines dropped because the log was full.
size_t dropped();

constexpr size_t kMaxLines = 100000;

}  // namespace recording
}  // namespace bgfx
