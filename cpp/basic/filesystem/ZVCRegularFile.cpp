/*
 * Opens without waiting so a FIFO cannot stall it, rejects anything fstat does not call a regular
 * file, then restores blocking I/O.
 */
#include "basic/filesystem/ZVCRegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int zvf_open_regular_file(const char* path, int flags, mode_t mode) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // When F_GETFL fails, the descriptor is returned still non-blocking.
    const int status = fcntl(fd, F_GETFL);
    if (status >= 0)
        fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}
