// A tmpfs in a mount namespace of the calling thread's own.
#include "peers/smalldisk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace peers {

SmallDisk::SmallDisk(size_t bytes) {
    // unshare gives the calling thread alone a copy of the mounts; threads
    // it starts later share it.
    if (unshare(CLONE_NEWNS) != 0) {
        error_ = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error_ = std::string("making the mounts private: ") + strerror(errno);
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
        0) {
        error_ = std::string("mounting a tmpfs: ") + strerror(errno);
        return;
    }
    mounted_ = true;
}

size_t SmallDisk::Fill() const {
    const int fd = open(File("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    // Down to single bytes, so that not even a small header fits after.
    std::vector<char> block(64 * 1024, 'f');
    size_t written = 0;
    for (size_t size = block.size(); size > 0;) {
        const ssize_t n = write(fd, block.data(), size);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            size /= 2;
        }
    }
    close(fd);
    return written;
}

SmallDisk::~SmallDisk() {
    if (mounted_)
        umount2(folder_.path().c_str(), MNT_DETACH);
}

}  // namespace peers
