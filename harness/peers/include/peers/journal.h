// The log files our logger writes, read back as text by its own decoder
// (cpp/basic/log/tests/jrnl.py), an independent reader of the file format.
#pragma once

#include <string>

namespace peers {

// The decoder's output over every file of `folder` (standard output and
// error together); empty when it printed nothing within 10 s. With
// `written_only`, the logger's memory-mapped buffer (*.mmap2) is left out:
// only what its writer has put in the log files.
std::string DecodeLogFolder(const std::string& folder, bool written_only = false);

}  // namespace peers
