// A memory-mapped file: the log's buffer file. A failure closes what was
// opened, resets the object and logs the failed step (level 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ZVCMMapFile {
public:
    enum Mode { kRead, kReadWrite, kCopyOnWrite };

    ZVCMMapFile() = default;
    ~ZVCMMapFile() { close(); }
    ZVCMMapFile(const ZVCMMapFile&) = delete;
    ZVCMMapFile& operator=(const ZVCMMapFile&) = delete;

    // Maps `length` bytes from `offset` (-1: the whole file). A file that
    // does not exist is created (read-write modes only) with the size
    // `new_file_size` (0: empty); `preferred` is a hint for the address.
    // A read-write view has its disk blocks allocated before it is mapped,
    // so writing it never meets a full disk; when they cannot be had the
    // open fails ("failed setting file size").
    bool open(const std::string& path, Mode mode, int64_t length = -1, uint64_t new_file_size = 0,
              uint64_t offset = 0, void* preferred = nullptr);
    void close();

    bool isOpen() const { return data_ != nullptr; }
    char* data() const { return static_cast<char*>(data_); }
    size_t size() const { return size_; }
    // The file did not exist before open().
    bool created() const { return created_; }
    const std::string& path() const { return path_; }

private:
    void fail(const char* step);

    std::string path_;
    int fd_ = -1;
    void* data_ = nullptr;
    size_t size_ = 0;
    bool created_ = false;
};
