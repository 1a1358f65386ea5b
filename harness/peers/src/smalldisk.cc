// A tmpfs in a mount namespace of the calling thread's own.
#include "peers/smalldisk.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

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

SmallDisk::~SmallDisk() {
    if (mounted_)
        umount2(folder_.path().c_str(), MNT_DETACH);
}

}  // namespace peers
