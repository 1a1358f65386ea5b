// A path as a list of components (text between "/" or "\\" separators,
// empty ones dropped) and an absolute flag (a leading "/"); written back
// with "/" separators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ZVCPath {
public:
    ZVCPath() = default;
    explicit ZVCPath(const std::string& text);

    std::string str() const;
    bool isAbsolute() const { return absolute_; }
    const std::vector<std::string>& components() const { return components_; }

    bool exists() const;
    // Neither follows a symbolic link: a link is neither a file nor a
    // directory here.
    bool isFile() const;
    bool isDirectory() const;
    // Bytes; 0 when it cannot be read.
    uint64_t size() const;
    // Seconds since 1970; 0 when it cannot be read.
    int64_t modificationTime() const;
    // The entries of a directory, "." and ".." left out.
    std::vector<ZVCPath> list() const;
    ZVCPath join(const std::string& child) const;
    bool deleteFile() const;

private:
    std::vector<std::string> components_;
    bool absolute_ = false;
};
