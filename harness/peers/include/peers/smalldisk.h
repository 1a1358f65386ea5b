// A tiny file system of a test's own, to see what a full disk does.
#pragma once

#include <cstddef>
#include <string>

#include "peers/files.h"

namespace peers {

// A tmpfs of `bytes` (whole pages) mounted on a fresh private folder, in a
// mount namespace of the calling thread's own (every mount in it made
// private first, so nothing reaches the rest of the machine). Paths under
// it reach the small disk from this thread and from the threads it starts
// afterwards; a file opened there is written through its descriptor by any
// thread. Needs root: `ready()` is false and `error()` says why otherwise
// (a test then skips). Unmounted when it goes; the thread keeps its
// namespace.
class SmallDisk {
public:
    explicit SmallDisk(size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ready() const { return mounted_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return folder_.path(); }
    std::string File(const std::string& name) const { return folder_.File(name); }
    // Fills the disk with the file "filler" until no byte more fits, as a
    // disk that is full before a test writes; the bytes it took. Removing
    // the file gives the room back.
    size_t Fill() const;

private:
    TempDir folder_{"small-disk"};
    bool mounted_ = false;
    std::string error_;
};

}  // namespace peers
