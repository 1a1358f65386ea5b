/*
 * Splits text into components on "/" or "\\", dropping empty ones, and rejoins them with "/" in
 * str(). Every filesystem query rebuilds str() and calls stat or lstat on it. list and join copy
 * the path and append components.
 */
#include "basic/filesystem/ZVCPath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

// For example, "/a//b\\c/" gives absolute with {a, b, c}, written back as "/a/b/c". The loop runs
// to from == size so the piece after the last separator is read. Only a leading "/" marks a path
// absolute, and empty text gives an empty relative path.
ZVCPath::ZVCPath(const std::string& text) {
    absolute_ = !text.empty() && text[0] == '/';
    size_t from = 0;
    while (from <= text.size()) {
        size_t to = text.find_first_of("/\\", from);
        if (to == std::string::npos)
            to = text.size();
        if (to > from)
            components_.push_back(text.substr(from, to - from));
        from = to + 1;
    }
}

std::string ZVCPath::str() const {
    std::string text = absolute_ ? "/" : "";
    for (size_t i = 0; i < components_.size(); ++i) {
        if (i)
            text += "/";
        text += components_[i];
    }
    return text;
}

bool ZVCPath::exists() const {
    struct stat info;
    return lstat(str().c_str(), &info) == 0;
}

bool ZVCPath::isFile() const {
    struct stat info;
    return lstat(str().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool ZVCPath::isDirectory() const {
    struct stat info;
    return lstat(str().c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Unlike the other queries this uses stat, which follows a link to its target. An empty file also
// gives 0.
uint64_t ZVCPath::size() const {
    struct stat info;
    if (stat(str().c_str(), &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.st_size);
}

int64_t ZVCPath::modificationTime() const {
    struct stat info;
    if (lstat(str().c_str(), &info) != 0)
        return 0;
    return static_cast<int64_t>(info.st_mtime);
}

std::vector<ZVCPath> ZVCPath::list() const {
    std::vector<ZVCPath> entries;
    DIR* dir = opendir(str().c_str());
    if (!dir)
        return entries;
    // Entries come in readdir's order, which is not sorted.
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        // The name as one component, whatever characters it holds.
        ZVCPath child = *this;
        child.components_.push_back(entry->d_name);
        entries.push_back(std::move(child));
    }
    closedir(dir);
    return entries;
}

// The child is split too, so "x/y" adds two components. A leading "/" in the child is dropped and
// still appends.
ZVCPath ZVCPath::join(const std::string& child) const {
    ZVCPath joined = *this;
    ZVCPath tail(child);
    joined.components_.insert(joined.components_.end(), tail.components_.begin(),
                              tail.components_.end());
    return joined;
}

// unlink removes files and links only; a directory gives false.
bool ZVCPath::deleteFile() const {
    return unlink(str().c_str()) == 0;
}
