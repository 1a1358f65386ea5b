/*
 * Maps a file or a range of it. A missing file is created in the writable modes and sized, the
 * range is checked against the file, disk blocks are reserved for shared read-write views, and
 * then the view is mapped. close releases the view and the descriptor. fail keeps errno, closes,
 * removes a file this open created, and logs the step. kCopyOnWrite opens the file read-write but
 * maps it privately, so its writes stay in memory.
 */
#include "basic/filesystem/ZVCMMapFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "basic/log/zvlog.h"

bool ZVCMMapFile::open(const std::string& path, Mode mode, int64_t length, uint64_t new_file_size,
                       uint64_t offset, void* preferred) {
    // Releases any earlier view and descriptor, so an object can be reopened.
    close();
    path_ = path;
    int flags = mode == kRead ? O_RDONLY : O_RDWR;
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC);
    // O_EXCL makes only the call that really makes the file set created_. A file made by someone
    // else in between fails the open.
    if (fd_ < 0 && errno == ENOENT && mode != kRead) {
        fd_ = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        created_ = fd_ >= 0;
    }
    if (fd_ < 0) {
        fail("failed opening file");
        return false;
    }
    if (created_ && new_file_size > 0 && ftruncate(fd_, static_cast<off_t>(new_file_size)) != 0) {
        fail("failed setting file size");
        return false;
    }
    struct stat info;
    if (fstat(fd_, &info) != 0) {
        fail("failed querying file size");
        return false;
    }
    uint64_t file_size = static_cast<uint64_t>(info.st_size);
    if (offset > file_size) {
        fail("failed create mapping");
        return false;
    }
    // For example, a 153,600-byte file with offset 0 and length -1 maps 153,600 bytes. Offset 4096
    // with length 200,000 ends past the file and fails, as does any empty span.
    uint64_t span = length < 0 ? file_size - offset : static_cast<uint64_t>(length);
    if (span == 0 || offset + span > file_size) {
        fail("failed create mapping");
        return false;
    }
    // A shared writable view of a file with holes (a sparse file, or one
    // just sized) gets its blocks only when a page is first written: on a
    // full disk that write kills the process with SIGBUS. The blocks are
    // taken now instead, while a refusal is still an error to report.
    if (mode == kReadWrite) {
        int error = posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(span));
        if (error != 0) {
            errno = error;
            fail("failed setting file size");
            return false;
        }
    }
    int protection = mode == kRead ? PROT_READ : PROT_READ | PROT_WRITE;
    int sharing = mode == kReadWrite ? MAP_SHARED : MAP_PRIVATE;
    void* view = mmap(preferred, span, protection, sharing, fd_, static_cast<off_t>(offset));
    // The preferred address is only a hint: when mapping there fails, the system picks one.
    if (view == MAP_FAILED && preferred)
        view = mmap(nullptr, span, protection, sharing, fd_, static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        fail("failed mapping view");
        return false;
    }
    data_ = view;
    size_ = static_cast<size_t>(span);
    return true;
}

void ZVCMMapFile::close() {
    if (data_)
        munmap(data_, size_);
    if (fd_ >= 0)
        ::close(fd_);
    data_ = nullptr;
    size_ = 0;
    fd_ = -1;
}

// errno is saved first because close and unlink may change it. Only a file this open created is
// removed, so a failed open leaves no new file behind.
void ZVCMMapFile::fail(const char* step) {
    int error = errno;
    bool created = created_;
    close();
    created_ = false;
    if (created)
        unlink(path_.c_str());
    zvf_log(ZVLOG_ERROR, "cpp\\basic\\filesystem\\ZVCMMapFile", __LINE__, "ZVCMMapFile::open",
            "%s: %s, errno %d", step, path_.c_str(), error);
}
