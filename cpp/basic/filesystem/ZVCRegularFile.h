// Opening a file the SDK writes at a path someone else may have prepared:
// only a regular file is taken, and the open never waits. A FIFO at the
// path would otherwise hold the opening thread until a reader comes (and
// then be written to), and a device (a link to /dev/full, a terminal) is
// not a file to keep. The kind is judged on the opened file, so nothing
// can be swapped in between the check and the writing.
#pragma once

#include <sys/types.h>

// open(2) of `path` with `flags` (plus O_NONBLOCK and O_CLOEXEC) and
// `mode`; the descriptor when it is a regular file, else -1 with errno set
// (EINVAL for another kind of file). Pass O_NOFOLLOW where a link's target
// must not be written. The descriptor blocks as usual: O_NONBLOCK is taken
// off again.
int zvf_open_regular_file(const char* path, int flags, mode_t mode);
